#!/bin/sh
# Builds the release packages of every target of targets.txt into dist/:
# for each Linux target a .tar.gz, a .deb and an .rpm; for Windows a .zip
# and an .msi; a container image of every Linux target; an SBOM;
# SHA256SUMS; and, when keys are given, signatures and the APT and YUM
# repositories (dist/apt, dist/yum).
# A version that a package format cannot carry gets no package of that
# format, and one line saying so.
#
# The version is $QUORVANE_RELEASE_VERSION when it is set (make release
# VERSION=<text>), else the name of the v<version> tag at HEAD without the
# "v", and then only from a work tree with nothing uncommitted.
#
# The same commit gives the same dist/, byte for byte, from any folder, at
# any time, whatever the umask, time zone or locale: the release's time is
# $SOURCE_DATE_EPOCH, else the commit's time.
#
# Signing, each optional (make release SIGNING_KEY=... etc. set these):
#   QUORVANE_SIGNING_KEY                  OpenSSH private key (Ed25519, no
#                                         passphrase, or its .pub with the key
#                                         in ssh-agent): SHA256SUMS.sig
#   QUORVANE_AUTHENTICODE_PKCS12          PKCS#12 file: Authenticode on the
#                                         Windows executable and the .msi
#   QUORVANE_AUTHENTICODE_PASSWORD_FILE   its password, in a file; or
#   QUORVANE_AUTHENTICODE_PASSWORD        its password, in the environment
#   QUORVANE_OPENPGP_KEY                  OpenPGP secret key (no passphrase;
#                                         armored or binary): the .rpm files
#                                         and the repositories' metadata
#   QUORVANE_REPOSITORY                   the repositories as published last
#                                         time (holding apt/ and yum/): their
#                                         packages go in beside this release's
set -eu
cd "$(dirname "$0")/.."

refuse() {
    echo "make release: $1" >&2
    exit 1
}

# Nothing of the builder's own settings reaches the release.
umask 022
LC_ALL=C.UTF-8 TZ=UTC
export LC_ALL TZ
unset LANG LANGUAGE

if [ "${QUORVANE_RELEASE_VERSION+set}" != set ]; then
    git rev-parse --verify -q HEAD >/dev/null ||
        refuse "not a git checkout with commits; give the version: make release VERSION=<text>"
    [ -z "$(git status --porcelain)" ] ||
        refuse "the work tree has uncommitted changes; commit them, or give the version: make release VERSION=<text>"
    # The highest version when HEAD has several tags.
    tag=$(git tag --points-at HEAD --list 'v?*' --sort=-version:refname | head -n 1)
    [ -n "$tag" ] ||
        refuse "HEAD has no tag of the form v<version>; tag it (git tag v1.2.3), or give the version: make release VERSION=<text>"
    QUORVANE_RELEASE_VERSION=${tag#v}
    export QUORVANE_RELEASE_VERSION
fi

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
        refuse "not a git checkout: give the release's time, SOURCE_DATE_EPOCH=<seconds since 1970>"
fi
case $SOURCE_DATE_EPOCH in
'' | *[!0-9]*) refuse "SOURCE_DATE_EPOCH must be a whole number of seconds" ;;
esac
export SOURCE_DATE_EPOCH

signing_key=${QUORVANE_SIGNING_KEY:-}
pkcs12=${QUORVANE_AUTHENTICODE_PKCS12:-}
[ -z "$signing_key" ] || [ -r "$signing_key" ] || refuse "cannot read the signing key $signing_key"
openpgp_key=${QUORVANE_OPENPGP_KEY:-}
repository=${QUORVANE_REPOSITORY:-}
[ -z "$pkcs12" ] || [ -r "$pkcs12" ] || refuse "cannot read the Authenticode certificate $pkcs12"
[ -z "$openpgp_key" ] || [ -r "$openpgp_key" ] || refuse "cannot read the OpenPGP key $openpgp_key"
if [ -n "$repository" ]; then
    [ -n "$openpgp_key" ] || refuse "REPOSITORY= needs OPENPGP_KEY=: the repositories are signed anew"
    [ -d "$repository/apt" ] && [ -d "$repository/yum" ] ||
        refuse "REPOSITORY=$repository must hold the published apt/ and yum/ folders"
fi

work=$(mktemp -d)
# The OpenPGP key lives only in a GnuPG home of the release's own, in
# $work; its agent goes with it.
trap '[ ! -d "$work/gnupg" ] || GNUPGHOME=$work/gnupg gpgconf --kill all; rm -rf "$work"' EXIT

# osslsigncode reads the password from a file, never from its command line.
if [ -n "$pkcs12" ]; then
    password_file=${QUORVANE_AUTHENTICODE_PASSWORD_FILE:-}
    if [ -z "$password_file" ]; then
        password_file=$work/authenticode-password
        (umask 077 && printf '%s' "${QUORVANE_AUTHENTICODE_PASSWORD:-}" >"$password_file")
    fi
    [ -r "$password_file" ] || refuse "cannot read the Authenticode password file $password_file"
fi

if [ -n "$openpgp_key" ]; then
    GNUPGHOME=$work/gnupg
    export GNUPGHOME
    mkdir -m 700 "$GNUPGHOME"
    gpg --batch --quiet --import "$openpgp_key" >"$work/gpg.log" 2>&1 ||
        refuse "cannot import the OpenPGP key $openpgp_key"
    openpgp_fingerprint=$(gpg --batch --with-colons --list-secret-keys |
        awk -F: '$1 == "fpr" { print $10; exit }')
    [ -n "$openpgp_fingerprint" ] || refuse "$openpgp_key holds no OpenPGP secret key"
fi

# OpenPGP signatures made at the release's time; a key with a passphrase
# fails here rather than asking for it.
openpgp_options="--batch --no-tty --pinentry-mode error --faked-system-time $SOURCE_DATE_EPOCH! --digest-algo SHA512"
openpgp_sign() {
    # shellcheck disable=SC2086 # one word an option
    gpg $openpgp_options --local-user "$openpgp_fingerprint" "$@" >>"$work/gpg.log" 2>&1 ||
        { cat "$work/gpg.log" >&2; refuse "OpenPGP signing failed (the key must have no passphrase and be older than the release)"; }
}

# rpmsign runs gpg with these options, and the same GnuPG home.
rpm_sign() {
    rpmsign --addsign --define "__gpg $(command -v gpg)" --define "_gpg_name $openpgp_fingerprint" \
        --define "_gpg_path $GNUPGHOME" --define "_gpg_sign_cmd_extra_args $openpgp_options" \
        "$1" </dev/null >>"$work/gpg.log" 2>&1 ||
        { cat "$work/gpg.log" >&2; refuse "signing $1 failed (the key must have no passphrase and be older than the release)"; }
}

# A rebuild that checks a published release (make verify-release) packs
# that release's signed files, from $QUORVANE_ADOPT_SIGNED (<preset>/ for an
# executable, by name for a package), wherever one is the file just built
# with signatures added; so that the files that pack them, and their
# checksums, can be compared whole. It may also ask for the repositories,
# unsigned ($QUORVANE_UNSIGNED_REPOSITORIES). Nothing else changes.
adopt=${QUORVANE_ADOPT_SIGNED:-}
adopt_signed() {
    if [ -n "$adopt" ] && [ -f "$1" ] && python3 tools/signatures.py same "$1" "$2"; then
        cp "$1" "$2"
    fi
}

# Authenticode, in place; the time is the release's, and there is no time
# stamp authority (its answer would differ on every run).
authenticode() {
    osslsigncode sign -pkcs12 "$pkcs12" -readpass "$password_file" -h sha256 \
        -n "Quorvane Agent" -i "https://quorvane.example/agent" -time "$SOURCE_DATE_EPOCH" \
        -in "$1" -out "$work/signed" >"$work/osslsigncode.log" 2>&1 ||
        { cat "$work/osslsigncode.log" >&2; refuse "Authenticode signing of $1 failed"; }
    mv "$work/signed" "$1"
}

# CPack's archives keep the builder's user and the file system's order of
# files (CMake 3.25); made again from their contents, they keep neither:
# sorted, owned by root, times clamped to the release's, modes as built.
normalise_archive() {
    unpacked=$work/unpacked
    rm -rf "$unpacked"
    mkdir "$unpacked"
    case $1 in
    *.tar.gz)
        tar -xzf "$1" -C "$unpacked"
        # shellcheck disable=SC2046 # one word a member; none has blanks
        tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --clamp-mtime --owner=0 --group=0 \
            --numeric-owner --format=gnu -C "$unpacked" -cf - $(ls -A "$unpacked") |
            gzip -9n >"$1" ;;
    *.zip)
        unzip -q "$1" -d "$unpacked"
        find "$unpacked" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
        archive=$(pwd)/$1
        rm "$archive"
        # -X: no extra fields (owner, extended times); -D: no folder entries.
        (cd "$unpacked" && find . -type f | sed 's|^\./||' | sort |
            zip -X -D -9 -q -@ "$archive") ;;
    esac
}

rm -rf dist
mkdir -p dist
# Every target of targets.txt, in its order; all that differs between them
# is in the table and in what their builds make.
targets=$(sed -n 's/^\([a-z][^[:space:]]*\).*/\1/p' targets.txt)
builds=
for target in $targets; do
    preset=release-$target
    build=build/$preset
    builds="$builds $build"
    log=build/$preset.log
    rm -rf "$build/packages" "$build/installer"
    # Linked afresh each time, so that what is signed is what was built.
    rm -f "$build/quorvane-agent" "$build/quorvane-agent.exe"
    cmake -C cmake/ReleaseVersion.cmake --preset "$preset" >"$log" 2>&1 &&
        cmake --build --preset "$preset" --parallel "${JOBS:-2}" >>"$log" 2>&1 ||
        { cat "$log" >&2; refuse "the $target build failed; log: $log"; }
    # A Windows executable is signed before it is packed: the .zip and the
    # .msi carry the signed file.
    if [ -f "$build/quorvane-agent.exe" ] && [ -n "$pkcs12" ]; then
        authenticode "$build/quorvane-agent.exe"
    elif [ -f "$build/quorvane-agent.exe" ]; then
        adopt_signed "$adopt/$target/quorvane-agent.exe" "$build/quorvane-agent.exe"
    fi
    cpack --preset "$preset" >>"$log" 2>&1 ||
        { cat "$log" >&2; refuse "packing for $target failed; log: $log"; }
    cmake --build --preset "$preset" --target installers >>"$log" 2>&1 ||
        { cat "$log" >&2; refuse "the installers of $target failed; log: $log"; }
    for msi in "$build/installer/"*.msi; do
        [ -f "$msi" ] || continue
        [ -z "$pkcs12" ] || authenticode "$msi"
        cp "$msi" dist/
    done
    # Each package this version cannot be, on a line of its own.
    cat "$build/packages-skipped.txt"
    for package in "$build/packages/"quorvane-agent[-_]*; do
        normalise_archive "$package"
        cp "$package" dist/
    done
done

# One image for every Linux target, of the agents just built.
python3 tools/image.py dist || exit 1

for rpm in dist/*.rpm; do
    [ -f "$rpm" ] || continue
    if [ -n "$openpgp_key" ]; then
        rpm_sign "$rpm"
    else
        adopt_signed "$adopt/${rpm#dist/}" "$rpm"
    fi
done
if [ -n "$openpgp_key" ]; then
    # The public key, for apt's signed-by= (binary) and dnf's gpgkey= (armored).
    gpg --batch --export-options export-minimal --export "$openpgp_fingerprint" \
        >dist/quorvane-archive-keyring.gpg
    gpg --batch --export-options export-minimal --armor --export "$openpgp_fingerprint" \
        >dist/quorvane-archive-keyring.asc
    # It says why on its own line when it refuses.
    python3 tools/repositories.py dist "$(pwd)/dist/quorvane-archive-keyring.gpg" \
        ${repository:+"$repository"} || exit 1
    release=dist/apt/dists/stable/Release
    openpgp_sign --clearsign --output "${release%Release}InRelease" "$release"
    openpgp_sign --detach-sign --armor --output "$release.gpg" "$release"
    openpgp_sign --detach-sign --armor --output dist/yum/repodata/repomd.xml.asc \
        dist/yum/repodata/repomd.xml
elif [ -n "${QUORVANE_UNSIGNED_REPOSITORIES:-}" ]; then
    python3 tools/repositories.py dist || exit 1
fi

# shellcheck disable=SC2086 # one word a build folder
python3 tools/sbom.py dist $builds || refuse "the SBOM could not be written"
# Every file, the repositories' included, by its path in dist/.
(cd dist && find . -type f | sed 's|^\./||' | sort | xargs -d '\n' sha256sum -- >"$work/SHA256SUMS" &&
    mv "$work/SHA256SUMS" SHA256SUMS)

if [ -n "$signing_key" ]; then
    ssh-keygen -q -Y sign -f "$signing_key" -n file dist/SHA256SUMS >"$work/ssh-keygen.log" 2>&1 ||
        { cat "$work/ssh-keygen.log" >&2; refuse "signing SHA256SUMS failed"; }
fi
# What is unsigned, on one line.
unsigned=
[ -n "$signing_key" ] || unsigned="$unsigned, SHA256SUMS (no SIGNING_KEY given)"
[ -n "$pkcs12" ] || unsigned="$unsigned, the Windows files (no AUTHENTICODE_PKCS12 given)"
[ -n "$openpgp_key" ] ||
    unsigned="$unsigned, the .rpm files and no APT or YUM repositories (no OPENPGP_KEY given)"
[ -z "$unsigned" ] || echo "make release: unsigned: ${unsigned#, }"
ls dist

#!/bin/sh
# Builds the release packages of every target into dist/: for Linux on
# x86-64 and 64-bit ARM a .tar.gz, a .deb and an .rpm; for Windows a .zip
# and an .msi; and SHA256SUMS. A version that a package format cannot carry
# gets no package of that format, and one line saying so.
#
# The version is $QUORVANE_RELEASE_VERSION when it is set (make release
# VERSION=<text>), else the name of the v<version> tag at HEAD without the
# "v", and then only from a work tree with nothing uncommitted.
set -eu
cd "$(dirname "$0")/.."

refuse() {
    echo "make release: $1" >&2
    exit 1
}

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

rm -rf dist
mkdir -p dist
for target in native windows linux-arm64; do
    preset=release-$target
    log=build/$preset.log
    rm -rf "build/$preset/packages" "build/$preset/installer"/*.msi
    cmake -C cmake/ReleaseVersion.cmake --preset "$preset" >"$log" 2>&1 &&
        cmake --build --preset "$preset" --parallel "${JOBS:-2}" >>"$log" 2>&1 &&
        cpack --preset "$preset" >>"$log" 2>&1 ||
        { cat "$log" >&2; refuse "the $target build failed; log: $log"; }
    if [ "$target" = windows ] && [ ! -s "build/$preset/packages-skipped.txt" ]; then
        cmake --build --preset "$preset" --target windows_installer >>"$log" 2>&1 ||
            { cat "$log" >&2; refuse "the Windows installer failed; log: $log"; }
        cp "build/$preset/installer/"*.msi dist/
    fi
    # Each package this version cannot be, on a line of its own.
    cat "build/$preset/packages-skipped.txt"
    cp "build/$preset/packages/"quorvane-agent[-_]* dist/
done
(cd dist && sha256sum -- * >SHA256SUMS)
ls dist

#!/bin/sh
# Builds the release packages of every target into dist/: the Linux .tar.gz
# for x86-64 and 64-bit ARM, the Windows .zip, and SHA256SUMS.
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
    rm -rf "build/$preset/packages"
    cmake -C cmake/ReleaseVersion.cmake --preset "$preset" >"build/$preset.log" 2>&1 &&
        cmake --build --preset "$preset" --parallel "${JOBS:-2}" >>"build/$preset.log" 2>&1 &&
        cpack --preset "$preset" >>"build/$preset.log" 2>&1 ||
        { cat "build/$preset.log" >&2; refuse "the $target build failed; log: build/$preset.log"; }
    cp "build/$preset/packages/"quorvane-agent-* dist/
done
(cd dist && sha256sum quorvane-agent-* >SHA256SUMS)
ls dist

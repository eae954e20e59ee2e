#!/usr/bin/env bash
# Builds the station's Debian package, build/pellix-print_<version>_<arch>.deb, with Debian's own
# tools (debhelper and dpkg-buildpackage) from the release build in build/release: a build
# already there is reused, a missing one is made (only the installed programs).
# The version is the build's own (PELLIX_APP_VERSION, which its version note carries); the top
# entry of debian/changelog and the metainfo's latest release must name the same one.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

tools/setup.sh
cmake --preset release >/dev/null
version="$(sed -n 's/^PELLIX_APP_VERSION:STRING=//p' build/release/CMakeCache.txt)"
changelog_version="$(dpkg-parsechangelog -l debian/changelog -S Version)"
if [ "$changelog_version" != "$version" ]; then
    echo "package: the build is version $version but debian/changelog's top entry is" \
         "$changelog_version; add an entry for $version (dch -v $version)." >&2
    exit 1
fi
metainfo=packaging/linux/fr.pellix.PellixPrint.metainfo.xml
if ! grep -q "<release version=\"$version\"" "$metainfo"; then
    echo "package: $metainfo has no <release version=\"$version\">; add it first." >&2
    exit 1
fi

# dpkg-buildpackage writes next to the tree it builds: a copy of debian/ below build/ keeps all of
# it inside the clone. debian/rules finds the sources through PELLIX_SOURCE.
work="$top/build/deb"
rm -rf "$work"
mkdir -p "$work/pellix-print"
cp -r debian "$work/pellix-print/"
# No debug symbols package unless DEB_BUILD_OPTIONS is given (even empty): it takes longer to
# make than everything else, and shops never install it.
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS-noautodbgsym}"
(cd "$work/pellix-print" && PELLIX_SOURCE="$top" dpkg-buildpackage -b -us -uc)

arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
deb="pellix-print_${version}_${arch}.deb"
rm -f build/pellix-print_*.deb
cp "$work/$deb" "build/$deb"
echo "package: build/$deb"

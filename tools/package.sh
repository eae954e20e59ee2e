#!/usr/bin/env bash
# Builds the station's Debian packages, build/pellix-print_<version>_<arch>.deb and its debug
# symbols build/pellix-print-dbgsym_<version>_<arch>.deb, with Debian's own tools (debhelper and
# dpkg-buildpackage) from the release build in build/release: a build already there is reused
# when its flags are dpkg-buildflags' (the "release" preset's), a missing one is made (only the
# installed programs).
#
# The version is the sources' own: PELLIX_APP_VERSION in CMakeLists.txt. The top entry of
# debian/changelog and the metainfo's latest release must name the same one, and the build is
# configured with it, whatever an older configuration of build/release holds.
#
# The package enrols the machine in the apt repository whose public keyring is
# PELLIX_APT_KEYRING (default packaging/linux/apt/pellix-print-archive-keyring.pgp) at
# PELLIX_APT_URI (default https://apt.pellix.fr/debian); see README, "Publishing a release".
# DEB_BUILD_OPTIONS is honoured (parallel=N, noopt, nocheck).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

version="$(sed -n 's/^set(PELLIX_APP_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt)"
if [ -z "$version" ]; then
    echo "package: no set(PELLIX_APP_VERSION \"...\") in CMakeLists.txt." >&2
    exit 1
fi
changelog_version="$(dpkg-parsechangelog -l debian/changelog -S Version)"
if [ "$changelog_version" != "$version" ]; then
    echo "package: the sources are version $version (CMakeLists.txt) but debian/changelog's top" \
         "entry is $changelog_version; add an entry for $version at the top of" \
         "debian/changelog." >&2
    exit 1
fi
metainfo=packaging/linux/fr.pellix.PellixPrint.metainfo.xml
if ! grep -q "<release version=\"$version\"" "$metainfo"; then
    echo "package: $metainfo has no <release version=\"$version\">; add it first." >&2
    exit 1
fi

tools/setup.sh
# The cached version of an older configuration gives way to the sources'.
cmake --preset release -DPELLIX_APP_VERSION="$version" >/dev/null

# dpkg-buildpackage writes next to the tree it builds: a copy of debian/ below build/ keeps all of
# it inside the clone. debian/rules finds the sources and the build through PELLIX_SOURCE and
# PELLIX_BUILD_DIR.
work="$top/build/deb"
rm -rf "$work"
mkdir -p "$work/pellix-print"
cp -r debian "$work/pellix-print/"
keyring="${PELLIX_APT_KEYRING-}"
[ -z "$keyring" ] && [ -f packaging/linux/apt/pellix-print-archive-keyring.pgp ] &&
    keyring="$top/packaging/linux/apt/pellix-print-archive-keyring.pgp"
if [ -z "$keyring" ]; then
    echo "package: no repository keyring (PELLIX_APT_KEYRING): the package enrols no apt" \
         "repository." >&2
fi
(cd "$work/pellix-print" &&
    PELLIX_SOURCE="$top" PELLIX_BUILD_DIR="$top/build/release" \
    PELLIX_APT_KEYRING="$keyring" \
    PELLIX_APT_URI="${PELLIX_APT_URI:-https://apt.pellix.fr/debian}" \
    dpkg-buildpackage -b -us -uc -j"$(nproc)")

arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
rm -f build/pellix-print_*.deb build/pellix-print-dbgsym_*.deb
cp "$work/pellix-print_${version}_${arch}.deb" build/
# debhelper names the debug symbols package .ddeb; it is an ordinary .deb.
for ddeb in "$work"/pellix-print-dbgsym_"${version}"_"${arch}".*deb; do
    if [ -e "$ddeb" ]; then
        cp "$ddeb" "build/pellix-print-dbgsym_${version}_${arch}.deb"
    fi
done
echo "package: build/pellix-print_${version}_${arch}.deb"

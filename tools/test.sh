#!/usr/bin/env bash
# Installs what is missing, builds the debug configuration (and the release configuration that
# tools/run-station.sh starts, whose optimised warnings differ) and runs every test, then builds
# every other configuration of CMakePresets.json so that each one a person may build by hand
# still builds. The tests run inside a private D-Bus session with its own unlocked
# gnome-keyring (the Secret Service of the saved connections), so no person's keyring is touched.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

tools/setup.sh
cmake --preset release
cmake --build --preset release
cmake --preset debug
cmake --build --preset debug

export QT_QPA_PLATFORM=offscreen
# The tests draw with the declared fonts only (tools/debian-packages.txt), whatever else the machine
# has: label goldens and screenshots depend on the project and its packages alone.
export FONTCONFIG_FILE="$top/tests/fonts/fonts.conf"
keyring_home="$(mktemp -d)"
trap 'rm -rf "$keyring_home"' EXIT
export HOME_FOR_KEYRING="$keyring_home"
dbus-run-session -- bash -c '
    set -euo pipefail
    export XDG_DATA_HOME="$HOME_FOR_KEYRING/data" XDG_RUNTIME_DIR="$HOME_FOR_KEYRING/run"
    mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    printf "pellix-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    ctest --preset debug -j2
'

# The fuzz targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) read each input of their
# corpora once: an input that once brought a parser down keeps being tried. Only the targets and
# what they link are built.
cmake --preset fuzz
cmake --build --preset fuzz
tools/fuzz.sh --replay

# The benchmarks (optimised at -O3) and the sanitizer configurations are built, not run here:
# their figures and reports are read by hand (README: building by hand).
for preset in bench asan tsan; do
    cmake --preset "$preset"
    cmake --build --preset "$preset"
done

# The Debian package and its debug symbols, made from the release build above (nothing is
# compiled again), then lintian, then the apt repository end to end (tools/test-repository.sh):
# installed from a signed repository on a loopback HTTP server, started from the PATH, its
# launcher and metainfo checked where they were installed, upgraded to the next version by apt
# and by PackageKit (a private system bus), Release files that apt must refuse, and purged.
# Packages can only be installed as root (CI runs as root).
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
"${sudo[@]}" tools/test-repository.sh
lintian --fail-on error build/pellix-print_*.deb

# A short soak (README: exactly once under chaos): 50 labels from the debug station while it is
# killed and restarted and the instance, the printer and the keyring fail under it; it fails on
# a double print, a lost job or a report that contradicts the printed labels (about 2 minutes).
# Half on the virtual printer, half through the real libusb on the emulated printer, whose
# faults are then played at the USB level.
tools/soak.sh --build-dir build/debug --jobs 25 --seed 1
tools/soak.sh --build-dir build/debug --jobs 25 --seed 2 --emulated-printer

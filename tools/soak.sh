#!/usr/bin/env bash
# Exactly once under chaos: the real station (the debug build, which has the test hooks, on
# the virtual printer) prints distinct labels from two pellix-sim instances for N jobs or M
# minutes while a fault schedule drawn from the seed kills it, fails the instances' answers,
# unplugs the printer and restarts the Secret Service; a person confirms the paper, archives
# results held for verification and switches the active instance. With
# the faults off, the checker reads each label's job number from the printed dots and compares
# with the instance's reports. Exit status 1 on a double print, a lost job, a report that
# contradicts the printer, an unreadable label or an exit of the station nobody asked for.
#
#   tools/soak.sh [--jobs N | --minutes M] [--seed S] [--speedup K] [--no-build] [--keep]
#                 [--build-dir DIR] [--emulated-printer] [--verbose] [-- DRIVER_OPTION...]
#
# --emulated-printer: the station prints through the real libusb to the emulated RealWriter 130B
# (pellix-emulated-printer, umockdev) instead of the virtual printer; the printer faults are
# played at the USB level.
#
# The station and pellix-sim come from build/debug (built here unless --no-build); --build-dir
# runs those of another tree that has the test hooks (build/memrun, the memory run's release
# build) without building anything.
# Driver options (tools/soak/soak.py): --kill-rate, --instance-fault-rate, --printer-fault-rate,
# --switch-rate (chances per queued job), --archive-after SECONDS, --drain-seconds SECONDS,
# --instances N.
# The working folder (labels, printer output, events, logs) is removed unless --keep or a
# failure; tools/soak/check.py FOLDER reads a kept one again.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

jobs=0
minutes=0
seed=1
speedup=10
build=1
build_dir="$top/build/debug"
keep=0
emulated=0
driver=()
while [ $# -gt 0 ]; do
    case "$1" in
    --jobs) jobs="$2"; shift 2 ;;
    --minutes) minutes="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --speedup) speedup="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    --keep) keep=1; shift ;;
    --build-dir) build_dir="$(cd "$2" && pwd)"; build=0; shift 2 ;;
    --emulated-printer) emulated=1; shift ;;
    --verbose) driver+=(--verbose); shift ;;
    --) shift; driver+=("$@"); break ;;
    *) echo "usage: tools/soak.sh [--jobs N | --minutes M] [--seed S] [--speedup K]" \
        "[--no-build] [--keep] [--build-dir DIR] [--emulated-printer] [--verbose]" \
        "[-- DRIVER_OPTION...]" >&2; exit 2 ;;
    esac
done
[ "$jobs" != 0 ] || [ "$minutes" != 0 ] || jobs=50

if [ "$build" -eq 1 ]; then
    tools/setup.sh
    cmake --preset debug >/dev/null
    cmake --build --preset debug --target pellix_print pellix-sim pellix-emulated-printer
fi
station="$build_dir/pellix_print/host/pellix_print"
sim="$build_dir/tools/pellix-sim/pellix-sim"
# Debian's own Python, which has python3-pil, before any other on the PATH.
python="$( [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || command -v python3 || true)"
[ -n "$python" ] || { echo "soak: python3 is not installed" >&2; exit 1; }
for tool in secret-tool dbus-run-session dbus-send gnome-keyring-daemon; do
    command -v "$tool" >/dev/null || { echo "soak: $tool is not installed" >&2; exit 1; }
done
usb="$build_dir/tests/support/emulated_printer/pellix-emulated-printer"
if [ "$emulated" -eq 1 ]; then
    command -v umockdev-wrapper >/dev/null || { echo "soak: umockdev is not installed" >&2; exit 1; }
    driver+=(--emulated-printer "$usb")
else
    usb=""
fi
for program in "$station" "$sim" $usb; do
    [ -x "$program" ] || { echo "soak: $program is not built" >&2; exit 1; }
done

work="$(mktemp -d /tmp/pellix-soak.XXXXXX)"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
export XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

status=0
dbus-run-session -- "$python" "$top/tools/soak/soak.py" --work "$work" --station "$station" \
    --sim "$sim" --jobs "$jobs" --minutes "$minutes" --seed "$seed" --speedup "$speedup" \
    "${driver[@]}" || status=$?
if [ "$keep" -eq 1 ] || [ "$status" -ne 0 ]; then
    echo "soak: working folder kept: $work" >&2
else
    rm -rf "$work"
fi
exit "$status"

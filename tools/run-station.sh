#!/usr/bin/env bash
# Installs what is missing, builds the station and starts it.
#   tools/run-station.sh           the station, printing on the USB label printer
#   tools/run-station.sh --demo    the station with a simulated Pellix instance and the virtual
#                                  label printer: no real instance or printer is needed
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

demo=0
station_args=()
for argument in "$@"; do
    case "$argument" in
    --demo) demo=1 ;;
    *) station_args+=("$argument") ;;
    esac
done

tools/setup.sh
cmake --preset release
cmake --build --preset release
tools/install-desktop.sh "$top/build/release/pellix_print/host/pellix_print"

station="$top/build/release/pellix_print/host/pellix_print"
if [ "$demo" -eq 0 ]; then
    exec "$station" "${station_args[@]}"
fi

demo_dir="${XDG_CACHE_HOME:-$HOME/.cache}/pellix-print-demo"
mkdir -p "$demo_dir/printer"
sim="$top/build/release/tools/pellix-sim/pellix-sim"
"$sim" --port 8443 --ca-out "$demo_dir/ca.pem" \
    --job "$top/tests/data/labels/accept/DanRVP_php-zpl-to-pdf_test.pdf" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do
    [ -s "$demo_dir/ca.pem" ] && break
    sleep 0.1
done
echo "Demo: printed labels are written to $demo_dir/printer"
demo_station=("$station" --virtual-printer "$demo_dir/printer" --trust-ca "$demo_dir/ca.pem"
    --secure-store-service pellix-print-demo "${station_args[@]}")
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    "${demo_station[@]}"
else
    # No desktop session (a server, a container): a private session bus with its own keyring,
    # kept in the demo folder, holds the demo's saved connections.
    export DEMO_DIR="$demo_dir"
    dbus-run-session -- bash -c '
        export XDG_DATA_HOME="$DEMO_DIR/data"
        mkdir -p "$XDG_DATA_HOME"
        printf "pellix-demo" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
        exec "$@"' demo-station "${demo_station[@]}"
fi

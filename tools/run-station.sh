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
# The simulator writes a fresh pairing link at each start; the station is handed it, so the
# confirmation of the connection is the first thing on screen.
rm -f "$demo_dir/ca.pem" "$demo_dir/link.txt"
sim="$top/build/release/tools/pellix-sim/pellix-sim"
"$sim" --port 8443 --control-port 8444 --ca-out "$demo_dir/ca.pem" \
    --link-out "$demo_dir/link.txt" \
    --job "$top/tests/data/labels/accept/DanRVP_php-zpl-to-pdf_test.pdf" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
    [ -s "$demo_dir/ca.pem" ] && [ -s "$demo_dir/link.txt" ] && break
    kill -0 "$sim_pid" 2>/dev/null || { echo "Demo: the simulated instance did not start" >&2; exit 1; }
    sleep 0.1
done
if ! [ -s "$demo_dir/link.txt" ]; then
    echo "Demo: the simulated instance wrote no pairing link" >&2
    exit 1
fi
link="$(head -n 1 "$demo_dir/link.txt")"
for argument in "${station_args[@]}"; do
    # A link given by hand is the one the station gets.
    case "$argument" in pellixprint:*) link="" ;; esac
done
echo "Demo: printed labels are written to $demo_dir/printer"
demo_station=("$station" --virtual-printer "$demo_dir/printer" --trust-ca "$demo_dir/ca.pem"
    --secure-store-service pellix-print-demo "${station_args[@]}" ${link:+"$link"})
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

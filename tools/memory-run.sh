#!/usr/bin/env bash
# The station's memory over a day of printing: a station paired with the simulated instance prints
# real labels on the virtual label printer, and its resident memory is read at given numbers of
# printed labels. A measurement, not a test: nothing is asserted and CI does not run it.
#
#   tools/memory-run.sh [--labels N] [--at "0 10 100 250 500"] [--out FILE] [--no-build]
#                       [--keep-alive] [--list-limit N] [--trim] [--heaptrack]
#                       [--station PROGRAM] [-- STATION_ENV=VALUE...]
#
# The station is built as the release configuration with the test hooks (in build/memrun), whose
# only difference is that PELLIX_TEST_AUTOMATIC=1 confirms the paper and switches automatic
# printing on at start, as the operator would. The pairing is made beforehand by the script (the
# station finds it in its saved state, on the virtual printer). Everything runs with its own HOME,
# XDG folders and a private D-Bus session with its own gnome-keyring, so no person's keyring or
# files are touched. The station prints one label per polling cycle (5 s), so 500 labels take
# about 45 minutes.
#
# Each line of the report (standard output, and FILE with --out): the number of labels reported
# to the instance, the seconds since the start, then VmRSS, VmHWM, RssAnon and RssFile of the
# station in KiB, and the same VmRSS for each helper process it started (none today).
#
# --keep-alive makes the simulated instance keep its connections open between requests (by
# default it closes each one after its answer, as some servers do). --list-limit N makes it list
# only its N newest jobs (by default it lists every job ever queued, so the listing the station
# reads each cycle grows with the run; the limit tells the station's own growth from the
# listing's). --trim ends with one more line, read after the station's allocator was made to give
# back what it holds free (malloc_trim(0), called through gdb). --heaptrack runs the station under
# heaptrack (the working folder, with its file, is kept). --station runs another build of the
# station (one with the test hooks). NAME=VALUE after -- go to the station's environment
# (MALLOC_ARENA_MAX=2...).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

labels=500
checkpoints="0 10 100 250 500"
out=""
build=1
heaptrack=0
keep_alive=0
list_limit=0
trim=0
station=""
station_env=()
while [ $# -gt 0 ]; do
    case "$1" in
    --labels) labels="$2"; shift 2 ;;
    --at) checkpoints="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    --heaptrack) heaptrack=1; shift ;;
    --keep-alive) keep_alive=1; shift ;;
    --list-limit) list_limit="$2"; shift 2 ;;
    --trim) trim=1; shift ;;
    --station) station="$2"; build=0; shift 2 ;;
    --) shift; station_env=("$@"); break ;;
    *) echo "usage: tools/memory-run.sh [--labels N] [--at \"0 10 100\"] [--out FILE]" \
        "[--no-build] [--keep-alive] [--list-limit N] [--trim] [--heaptrack] [--station PROGRAM]" \
        "[-- NAME=VALUE...]" >&2; exit 2 ;;
    esac
done

if [ "$build" -eq 1 ]; then
    tools/setup.sh
    cmake --preset release -B build/memrun -DPELLIX_TEST_HOOKS=ON >/dev/null
    cmake --build build/memrun --target pellix_print pellix-sim
fi
station="${station:-$top/build/memrun/pellix_print/host/pellix_print}"
sim="$top/build/memrun/tools/pellix-sim/pellix-sim"
for tool in curl jq secret-tool dbus-run-session gnome-keyring-daemon \
    $([ "$heaptrack" -eq 1 ] && echo heaptrack) $([ "$trim" -eq 1 ] && echo gdb); do
    command -v "$tool" >/dev/null || { echo "memory-run: $tool is not installed" >&2; exit 1; }
done
for program in "$station" "$sim"; do
    [ -x "$program" ] || { echo "memory-run: $program is not built" >&2; exit 1; }
done

work="$(mktemp -d /tmp/pellix-memory-run.XXXXXX)"
export MEMRUN_WORK="$work" MEMRUN_TOP="$top" MEMRUN_STATION="$station" MEMRUN_SIM="$sim"
export MEMRUN_LABELS="$labels" MEMRUN_AT="$checkpoints" MEMRUN_OUT="$out"
export MEMRUN_HEAPTRACK="$heaptrack" MEMRUN_KEEP_ALIVE="$keep_alive" MEMRUN_TRIM="$trim"
export MEMRUN_LIST_LIMIT="$list_limit"
export MEMRUN_STATION_ENV="${station_env[*]:-}"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
export XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" \
    "$work/printer"
chmod 700 "$XDG_RUNTIME_DIR"
if [ "$heaptrack" -eq 0 ]; then
    trap 'rm -rf "$work"' EXIT
fi

dbus-run-session -- bash -c '
set -euo pipefail
printf "pellix-memory-run" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
work="$MEMRUN_WORK"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# 1. The simulated instance, on free ports.
sim_args=(--port 0 --control-port 0 --ca-out "$work/ca.pem")
[ "$MEMRUN_KEEP_ALIVE" = 1 ] && sim_args+=(--keep-alive)
sim_args+=(--list-limit "$MEMRUN_LIST_LIMIT")
"$MEMRUN_SIM" "${sim_args[@]}" >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 1 100); do
    grep -q "^Lien de connexion" "$work/sim.out" 2>/dev/null && break
    sleep 0.1
done
instance="$(sed -n "s/^Pellix simulé : //p" "$work/sim.out")"
control="$(sed -n "s|^Contrôle : \(http://[^/]*\)/control/state|\1|p" "$work/sim.out")"
[ -n "$instance" ] && [ -n "$control" ] || { echo "memory-run: the simulator did not start" >&2; exit 1; }

# 2. Paired beforehand, as the station would pair from a link; the saved state names the
#    virtual printer. The entry is the one the station reads from the Secret Service.
token="$(curl -sf -X POST -H "Content-Type: application/json" \
    -d "{\"kind\": \"token\", \"device_name\": \"Poste mémoire\"}" "$control/control/pairings" |
    jq -r .pairing_token)"
connection="$(curl -sf --cacert "$work/ca.pem" -X POST -H "Content-Type: application/json" \
    -d "{\"pairing_token\": \"$token\", \"platform\": \"windows\"}" \
    "$instance/api/v2/print/pairings" | jq -c --arg url "$instance" ".data + {url: \$url}")"
document="$(jq -cn --argjson c "$connection" "{connections: [\$c],
    active: (\$c.url + \"/\" + \$c.device_id), printer: \"/virtual/usb/1-1:1.0\", pending: null,
    archived_reports: []}")"
service="pellix-memory-run"
printf "%s" "$document" | secret-tool store --label="Pellix Print memory run" \
    xdg:schema org.qt.keychain user pellix_print_connections_v1 server "$service" type plaintext

# 3. The station, printing automatically on the virtual printer.
launcher=()
if [ "$MEMRUN_HEAPTRACK" = 1 ]; then
    launcher=(heaptrack -o "$work/heaptrack")
fi
env PELLIX_TEST_AUTOMATIC=1 $MEMRUN_STATION_ENV "${launcher[@]}" "$MEMRUN_STATION" \
    --virtual-printer "$work/printer" --trust-ca "$work/ca.pem" \
    --secure-store-service "$service" >"$work/station.out" 2>"$work/station.err" &
pids+=($!)
launched=$!
station_pid=$launched
if [ "$MEMRUN_HEAPTRACK" = 1 ]; then
    for _ in $(seq 1 100); do
        station_pid="$(pgrep -n -P "$launched" -x pellix_print || true)"
        [ -n "$station_pid" ] && break
        sleep 0.1
    done
fi

started=$(date +%s)
labels=(); for pdf in "$MEMRUN_TOP"/tests/data/labels/accept/*.pdf; do labels+=("$pdf"); done
queued=0
printed() {
    curl -sf "$control/control/state" |
        jq "[.jobs[] | select(.status != \"queued\" and .status != \"claimed\" and .status != \"printing\")] | length"
}
submitted() {
    curl -sf "$control/control/state" | jq "[.jobs[] | select(.status == \"submitted_to_device\")] | length"
}
kib() { awk -v k="$1" "\$1 == k\":\" {print \$2}" "/proc/$2/status"; }
report() {
    local line
    line="$(printf "%4s labels  %5ds  VmRSS %7s  VmHWM %7s  RssAnon %7s  RssFile %7s" "$1" \
        $(( $(date +%s) - started )) "$(kib VmRSS "$station_pid")" "$(kib VmHWM "$station_pid")" \
        "$(kib RssAnon "$station_pid")" "$(kib RssFile "$station_pid")")"
    for child in $(pgrep -P "$station_pid" || true); do
        line+="  helper $child $(tr "\0" " " <"/proc/$child/cmdline" | cut -c1-40) VmRSS $(kib VmRSS "$child")"
    done
    echo "$line"
    [ -z "$MEMRUN_OUT" ] || echo "$line" >>"$MEMRUN_OUT"
}
alive() {
    kill -0 "$station_pid" 2>/dev/null || { echo "memory-run: the station ended" >&2; cat "$work/station.err" >&2; exit 1; }
}

# Paired and idle: the station has listed the (empty) queue a few times.
for _ in $(seq 1 150); do
    alive
    [ "$(curl -sf "$control/control/state" | jq .requests)" -ge 3 ] && break
    sleep 0.2
done
[ -z "$MEMRUN_OUT" ] || echo "# memory run of $MEMRUN_LABELS labels, $(date -u +%FT%TZ), station pid $station_pid" >>"$MEMRUN_OUT"

# 4. Labels are queued a few at a time (as a shop sends them), round-robin over the real labels;
#    at each checkpoint nothing more is queued until it is printed and one idle cycle has passed.
for at in $MEMRUN_AT; do
    [ "$at" -le "$MEMRUN_LABELS" ] || continue
    last_progress=$(date +%s); last_count=-1
    while :; do
        alive
        done_count="$(printed)"
        [ "$done_count" -ge "$at" ] && break
        if [ "$done_count" -ne "$last_count" ]; then
            last_count=$done_count; last_progress=$(date +%s)
        elif [ $(( $(date +%s) - last_progress )) -gt 120 ]; then
            echo "memory-run: no label printed for 2 minutes; the station says:" >&2
            tail -n 20 "$work/station.err" >&2
            report "$done_count"
            exit 1
        fi
        while [ "$queued" -lt "$at" ] && [ $(( queued - done_count )) -lt 3 ]; do
            pdf="${labels[$(( queued % ${#labels[@]} ))]}"
            queued=$(( queued + 1 ))
            curl -sf -X POST -H "Content-Type: application/json" \
                -d "{\"pdf_path\": \"$pdf\", \"order_number\": \"MEM-$queued\", \"carrier\": \"Colissimo\"}" \
                "$control/control/jobs" >/dev/null
        done
        sleep 0.5
    done
    sleep 6
    report "$at"
done
if [ "$MEMRUN_TRIM" = 1 ]; then
    gdb -p "$station_pid" -batch -ex "call (int) malloc_trim(0)" >/dev/null 2>&1 || true
    report "$done_count, trimmed,"
fi
echo "memory-run: $(submitted) of $queued labels sent to the printer, $(ls "$work/printer" | grep -c "\.png$" || true) pictures" >&2
if [ "$MEMRUN_HEAPTRACK" = 1 ]; then
    kill "$station_pid" 2>/dev/null || true
    wait "$launched" 2>/dev/null || true
    echo "memory-run: heaptrack file: $(ls "$work"/heaptrack* 2>/dev/null | head -1)" >&2
fi
' memory-run

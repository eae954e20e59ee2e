#!/usr/bin/env bash
# Runs the libFuzzer targets of the fuzz preset (build them first: cmake --preset fuzz &&
# cmake --build --preset fuzz).
#
#   tools/fuzz.sh --list                      the targets
#   tools/fuzz.sh --replay [TARGET...]        each input of the corpora once (CI); fails on the
#                                             first crash, hang or sanitizer report
#   tools/fuzz.sh TARGET [SECONDS] [-- OPTION...]
#                                             a campaign of SECONDS (default 600) on one target,
#                                             one process; extra libFuzzer options after --
#
# A campaign starts from fuzz/corpus/TARGET (and, for pdf_label, the real labels of tests/data)
# and keeps what it learns in build/fuzz-runs/TARGET/corpus, outside the repository; a crash or
# hang is written there too (crash-*, timeout-*, oom-*). To keep a finding, copy the input into
# fuzz/corpus/TARGET beside a test that shows the fault.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

binaries="build/fuzz/fuzz"
targets=(codec tspl invitation api_answers saved_state secret_service pdf_label update_signature
    version_note update_request helper_arguments release_feed)

# Per target: the time one input may take (s), the memory a run may hold (MB), the longest input
# a campaign makes (bytes).
# A campaign's inputs stay small, for speed; longer seeds are read cut to that length (the replay
# reads them whole).
limits() {
    case "$1" in
    pdf_label) echo "30 4096 262144" ;;
    version_note) echo "10 2048 16384" ;;
    *) echo "10 2048 4096" ;;
    esac
}

# The seed inputs of a target: its corpus and, for the PDF check, the real labels.
seeds() {
    echo "fuzz/corpus/$1"
    if [ "$1" = pdf_label ]; then
        echo tests/data/labels/accept
        echo tests/data/labels/refuse
    fi
}

binary() {
    local path="$binaries/fuzz_$1"
    if [ ! -x "$path" ]; then
        echo "fuzz: $path is missing; build the fuzz preset first." >&2
        exit 2
    fi
    echo "$path"
}

known() {
    local name
    for name in "${targets[@]}"; do
        [ "$name" = "$1" ] && return 0
    done
    echo "fuzz: unknown target '$1' (tools/fuzz.sh --list)" >&2
    exit 2
}

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# LeakSanitizer reads one suppression file: the fuzz targets' own, with the tests' appended.
cat fuzz/lsan.supp tests/lsan.supp >build/fuzz-lsan.supp
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$top/build/fuzz-lsan.supp:print_suppressions=0}"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

replay() {
    local name="$1" path seeds_of inputs=() timeout rss length
    path="$(binary "$name")"
    read -r timeout rss length < <(limits "$name")
    mapfile -t seeds_of < <(seeds "$name")
    mapfile -t inputs < <(find "${seeds_of[@]}" -type f ! -name '*.md' | sort)
    local started=$SECONDS
    "$path" -timeout="$timeout" -rss_limit_mb="$rss" "${inputs[@]}" >"build/fuzz-replay-$name.log" 2>&1 || {
        tail -n 60 "build/fuzz-replay-$name.log" >&2
        echo "fuzz: $name failed on its corpus (build/fuzz-replay-$name.log)" >&2
        return 1
    }
    echo "fuzz: $name replayed ${#inputs[@]} inputs in $((SECONDS - started)) s"
}

case "${1:-}" in
--list)
    printf '%s\n' "${targets[@]}"
    ;;
--replay)
    shift
    chosen=("$@")
    [ ${#chosen[@]} -eq 0 ] && chosen=("${targets[@]}")
    for name in "${chosen[@]}"; do
        known "$name"
        replay "$name"
    done
    ;;
"" | -h | --help)
    sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
    ;;
*)
    name="$1"
    known "$name"
    shift
    seconds=600
    if [ $# -gt 0 ] && [ "$1" != -- ]; then
        seconds="$1"
        shift
    fi
    [ "${1:-}" = -- ] && shift
    path="$(binary "$name")"
    read -r timeout rss length < <(limits "$name")
    mapfile -t seeds_of < <(seeds "$name")
    work="build/fuzz-runs/$name"
    mkdir -p "$work/corpus"
    exec "$path" "$work/corpus" "${seeds_of[@]}" -max_total_time="$seconds" -timeout="$timeout" \
        -rss_limit_mb="$rss" -max_len="$length" -artifact_prefix="$work/" -print_final_stats=1 \
        "$@"
    ;;
esac

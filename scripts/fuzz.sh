#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) into build-fuzz and
# runs each for FUZZ_SECONDS (default 60) on a copy of its seed corpus.
# --ci: a few seconds per target. --campaign: each target until 10 million
# executions or 30 minutes (FUZZ_RUNS, FUZZ_SECONDS), then the inputs that
# reached new coverage are merged into the seed corpus under fuzz/corpus/.
# ONLY_TARGETS="a b" runs only those; FUZZ_TIMEOUT (default 10 s) is how long one
# input may take before it counts as a hang (raise it on a machine busy with
# other work, where a slow turn is not a hang). Crash inputs land in
# build-fuzz/findings/<target>/. Exit status 1 when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

SECONDS_PER_TARGET=${FUZZ_SECONDS:-60}
RUNS=${FUZZ_RUNS:--1}
MERGE=0
case "${1:-}" in
  --ci) SECONDS_PER_TARGET=${FUZZ_SECONDS:-5} ;;
  --campaign)
    SECONDS_PER_TARGET=${FUZZ_SECONDS:-1800}
    RUNS=${FUZZ_RUNS:-10000000}
    MERGE=1
    ;;
esac
TARGETS=(fuzz_request_decoder fuzz_gunzip fuzz_config fuzz_dsn fuzz_trace_headers fuzz_http_parser)
if [ -n "${ONLY_TARGETS:-}" ]; then
  read -r -a TARGETS <<<"$ONLY_TARGETS"
fi
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACTION_FUZZ=ON -DACTION_BENCHMARKS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
ninja -C "$BUILD" -j"${FUZZ_JOBS:-2}" "${TARGETS[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
found=0
summary=()
for t in "${TARGETS[@]}"; do
  seeds=$ROOT/fuzz/corpus/${t#fuzz_}
  work=$BUILD/corpus/$t
  findings=$BUILD/findings/$t
  mkdir -p "$work" "$findings"
  log=$BUILD/findings/$t.log
  rc=0
  # The seeds are read, never written: new inputs go to the work corpus.
  "$BUILD/fuzz/$t" -max_total_time="$SECONDS_PER_TARGET" -runs="$RUNS" -max_len=65536 -timeout="${FUZZ_TIMEOUT:-10}" \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1 || rc=$?
  execs=$(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}')
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  crashes=$(find "$findings" -maxdepth 1 -type f | wc -l)
  if [ "$MERGE" = 1 ] && [ "$rc" -eq 0 ]; then
    # Only inputs that add coverage join the checked-in seeds.
    before=$(find "$seeds" -type f | wc -l)
    "$BUILD/fuzz/$t" -merge=1 -max_len=65536 -timeout="${FUZZ_TIMEOUT:-10}" "$seeds" "$work" >>"$log" 2>&1 || rc=$?
    added=$(($(find "$seeds" -type f | wc -l) - before))
    cov="$cov seeds_added=$added"
  fi
  summary+=("$(printf '%-22s execs=%-10s %s findings=%s rc=%s' "$t" "${execs:-?}" "$cov" "$crashes" "$rc")")
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    found=1
    grep -m5 -E 'ERROR|runtime error|SUMMARY' "$log" || true
  fi
done
printf '%s\n' "${summary[@]}"
exit $found

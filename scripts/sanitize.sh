#!/usr/bin/env bash
# Sanitizer runs with g++:
#   asan: build-asan (-DACTION_SANITIZE=ON), every CTest test (unit and process)
#         but the reliability scenarios, whose memory bounds are for Release
#         builds (ASan's quarantine alone passes them);
#   tsan: build-tsan (-DACTION_TSAN=ON), the concurrency-heavy test binaries.
# Starts MariaDB and etcd on free loopback ports as scripts/test.sh does.
# Usage: scripts/sanitize.sh [asan|tsan]... (default: both). Prints the wall
# time of each part; exit status 1 when any part failed.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
source scripts/lib.sh

PARTS=("$@")
if [ ${#PARTS[@]} -eq 0 ]; then
  PARTS=(asan tsan)
fi
JOBS=${SANITIZE_JOBS:-2}
# -O1 without debug information: about half the compile time of a debug-info
# build; reports still name the functions, and SANITIZE_OPT brings lines back.
OPT=${SANITIZE_OPT:--O1 -DNDEBUG}
# Binaries whose tests run threads against each other: breaker, shedder and
# request chain (timeout stage included), SQL pool, worker pool, fibers, HTTP server
# and shutdown, balancer. Tests that run gRPC threads are left out: Debian's
# gRPC and Abseil are not built with TSan, which then cannot see their
# locking and reports their hand-offs.
# TSAN_TARGETS (space separated) replaces the list.
read -r -a TSAN_TARGETS <<<"${TSAN_TARGETS:-platform_breaker_test platform_shedding_test platform_chain_test \
platform_sql_db_test platform_exec_test platform_fiber_test platform_http_test platform_stat_test platform_core_test \
platform_discov_p2c_test}"


WORK=$(mktemp -d /tmp/action-sanitize.XXXXXX)
cleanup() {
  stop_pidfile "$WORK/mysql/mariadbd.pid"
  stop_pidfile "$WORK/etcd/etcd.pid"
  rm -rf "$WORK"
}
trap cleanup EXIT

MYSQL_PORT=$(free_port)
start_mariadb "$WORK/mysql" "$MYSQL_PORT"
ETCD_PORT=$(free_port)
ETCD_PEER_PORT=$(free_port)
start_etcd "$WORK/etcd" "$ETCD_PORT" "$ETCD_PEER_PORT"
export ACTION_TEST_MYSQL_HOST=127.0.0.1
export ACTION_TEST_MYSQL_PORT=$MYSQL_PORT
export ACTION_TEST_ETCD=127.0.0.1:$ETCD_PORT
export ACTION_TEST_SCHEMA=$ROOT/etc/schema.sql
# Tests that find a server missing fail instead of skipping: both were
# started above.
export ACTION_TEST_REQUIRE="mysql etcd"

status=0
report=()
run_part() {
  local part=$1 start=$SECONDS rc=0
  case $part in
    asan)
      cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="$OPT" \
        -DCMAKE_C_FLAGS_RELEASE="$OPT" -DACTION_SANITIZE=ON -DACTION_BENCHMARKS=OFF \
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
      local built=$SECONDS
      ninja -C build-asan -j"$JOBS" || rc=$?
      report+=("asan build: $((SECONDS - built)) s")
      if [ $rc -eq 0 ]; then
        local tested=$SECONDS
        ACTION_TEST_BIN_DIR=$ROOT/build-asan \
          ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
          UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
          ctest --test-dir build-asan --output-on-failure -j2 --timeout 600 -LE reliability ${CTEST_EXTRA:-} || rc=$?
        report+=("asan tests: $((SECONDS - tested)) s")
      fi
      ;;
    tsan)
      cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="$OPT" \
        -DCMAKE_C_FLAGS_RELEASE="$OPT" -DACTION_TSAN=ON -DACTION_BENCHMARKS=OFF \
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
      local built=$SECONDS
      ninja -C build-tsan -j"$JOBS" "${TSAN_TARGETS[@]}" || rc=$?
      report+=("tsan build: $((SECONDS - built)) s")
      if [ $rc -eq 0 ]; then
        local tested=$SECONDS
        for t in "${TSAN_TARGETS[@]}"; do
          local bin
          bin=$(find build-tsan -type f -name "$t" -perm -u+x | head -n1)
          echo "== tsan $t"
          ACTION_TEST_BIN_DIR=$ROOT/build-tsan TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
            timeout 900 "$bin" --gtest_brief=1 || rc=$?
        done
        report+=("tsan tests: $((SECONDS - tested)) s")
      fi
      ;;
    *)
      echo "unknown part $part" >&2
      rc=2
      ;;
  esac
  report+=("$part: rc=$rc, $((SECONDS - start)) s in all")
  if [ $rc -ne 0 ]; then
    status=1
  fi
}

for p in "${PARTS[@]}"; do
  run_part "$p"
done
printf '%s\n' "${report[@]}"
exit $status

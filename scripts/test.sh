#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, starts a local MariaDB
# and etcd on free loopback ports, runs CTest, stops what it started, then
# runs each fuzz target briefly, and the tests again in an ASan+UBSan build
# and the concurrency-heavy ones in a TSan build.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
source scripts/lib.sh

bash scripts/install-deps.sh

BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} ${CMAKE_EXTRA:-} >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

WORK=$(mktemp -d /tmp/action-test.XXXXXX)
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
export ACTION_TEST_BIN_DIR=$ROOT/$BUILD

cd "$BUILD"
ctest --output-on-failure -j2 --timeout 300 ${CTEST_EXTRA:-}

# Every fuzz target for a few seconds on its seed corpus (clang build in
# build-fuzz); SKIP_FUZZ=1 leaves them out of a quick local run.
cd "$ROOT"
if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh --ci
fi

# The sanitizer builds take longer than everything above together;
# SKIP_SANITIZE=1 leaves them out of a quick local run.
if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  bash scripts/sanitize.sh asan tsan
fi

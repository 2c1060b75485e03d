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

# Every tracked C++ file as clang-format makes it (the repository's
# .clang-format); the check names the files that differ.
bash scripts/format-check.sh

BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  ${CMAKE_EXTRA:-} >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

# The same tree compiled (not linked) by clang, whose thread-safety analysis
# proves the locking written on members and functions; any warning fails it.
# SKIP_CLANG=1 leaves it out of a quick local run.
if [ "${SKIP_CLANG:-0}" != 1 ]; then
  CLANG_BUILD=${CLANG_BUILD_DIR:-build-clang}
  cmake -S . -B "$CLANG_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  # The objects of the default build: targets left out of it on purpose
  # (the compile-failure test of platform/curl) stay out.
  mapfile -t objects < <(ninja -C "$CLANG_BUILD" -t inputs all | grep '\.o$')
  ninja -C "$CLANG_BUILD" -j"$(nproc)" "${objects[@]}"
fi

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
# Tests that find one of these missing fail instead of skipping: this script
# started the servers, and install-deps.sh brought the tools.
export ACTION_TEST_REQUIRE="mysql etcd tools"

# The answers the process tests receive, checked against docs/openapi.yaml
# below.
export ACTION_TEST_ANSWERS=$WORK/answers
mkdir -p "$ACTION_TEST_ANSWERS"

cd "$BUILD"
ctest --output-on-failure -j2 --timeout 300 ${CTEST_EXTRA:-}

# The API document: valid OpenAPI, and true of every answer the tests saw; a
# full run must have seen each documented route answer.
cd "$ROOT"
# Debian's interpreter: its python3-jsonschema and python3-yaml are the ones
# install-deps.sh provides.
swagger-cli validate docs/openapi.yaml
if [ -z "${CTEST_EXTRA:-}" ]; then
  /usr/bin/python3 tests/openapi/check_answers.py docs/openapi.yaml "$ACTION_TEST_ANSWERS" --every-route
else
  /usr/bin/python3 tests/openapi/check_answers.py docs/openapi.yaml "$ACTION_TEST_ANSWERS"
fi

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

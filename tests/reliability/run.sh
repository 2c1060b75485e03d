#!/usr/bin/env bash
# Failure and hostile-input scenarios against the built service:
#
#   bash tests/reliability/run.sh            # short mode, about a minute and a half
#   bash tests/reliability/run.sh --long     # longer phases, 10k idle connections and a soak
#
# Starts its own MariaDB, etcd, Action peer and service instances on free loopback
# ports in a temporary folder, prints one "FIGURE" line per scenario, exits 1
# when a check failed and stops everything it started. BUILD_DIR (or
# ACTION_TEST_BIN_DIR) names the build folder, default build. In --long mode
# SOAK_SECONDS sets the soak (default 1800) and IDLE_CONNECTIONS the idle
# connection count (default 10000). ONLY=a,b runs only the named scenarios;
# LOG_DEVFULL=1 points the log files at /dev/full instead of mounting a full tmpfs.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
source "$ROOT/scripts/lib.sh"

LONG=0
for arg in "$@"; do
  case $arg in
    --long) LONG=1 ;;
    *) echo "usage: $0 [--long]" >&2; exit 2 ;;
  esac
done

BUILD=${BUILD_DIR:-${ACTION_TEST_BIN_DIR:-$ROOT/build}}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
for bin in cmd/action/api/action tools/actionpeer/actionpeer; do
  if [ ! -x "$BUILD/$bin" ]; then
    echo "missing $BUILD/$bin: build the targets action and actionpeer first" >&2
    exit 2
  fi
done

WORK=$(mktemp -d /tmp/action-reliability.XXXXXX)
cleanup() {
  # MariaDB may have been restarted by a scenario: stop whatever pid the file names now.
  local f=$WORK/mysql/mariadbd.pid
  if [ -f "$f" ]; then
    local pid
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if mountpoint -q "$WORK/s4/logs" 2>/dev/null; then umount "$WORK/s4/logs" || true; fi
  if [ -z "${KEEP_WORK:-}" ]; then rm -rf "$WORK"; else echo "kept $WORK"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

if [ "$LONG" = 1 ]; then
  ulimit -n $((${IDLE_CONNECTIONS:-10000} + 4096))
fi

MYSQL_PORT=$(free_port)
start_mariadb "$WORK/mysql" "$MYSQL_PORT"
sql() { mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$MYSQL_PORT" -uroot "$@"; }
sql <"$ROOT/etc/schema.sql"
seed_actions 50 4 | sql

REL_WORK=$WORK REL_BUILD=$BUILD REL_MYSQL_PORT=$MYSQL_PORT REL_MYSQL_DIR=$WORK/mysql REL_LONG=$LONG \
  REL_SOAK_SECONDS=${SOAK_SECONDS:-1800} REL_IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-10000} REL_ONLY=${ONLY:-} \
  REL_LOG_DEVFULL=${LOG_DEVFULL:-} \
  python3 "$HERE/reliability.py"

#!/usr/bin/env bash
# Peak memory of one large list answer (as root):
#
#   bash bench/large_answer.sh                         # 100,000 and 1,000,000 rows
#   ROWS="100000" BINARIES="old/action build-bench/cmd/action/api/action" bash bench/large_answer.sh
#
# Seeds action.action with ROWS rows (made by the database itself), starts each service binary of
# BINARIES on the table in turn, sends one GET /get-actions {} (every row) and prints the answer's
# size and the process's peak resident memory (VmHWM) before and after it. MAX_ROWS sets the
# service's Mysql.MaxRows (default 0, no bound). The service runs on SERVICE_CPU, MariaDB on DB_CPU.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source bench/lib.sh

ROWS=${ROWS:-100000 1000000}
BUILD=${BUILD_DIR:-build-bench}
BINARIES=${BINARIES:-$BUILD/cmd/action/api/action}
MAX_ROWS=${MAX_ROWS:-0}
SERVICE_CPU=${SERVICE_CPU:-0}
DB_CPU=${DB_CPU:-1}

if [ "$BINARIES" = "$BUILD/cmd/action/api/action" ] && [ ! -x "$BINARIES" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD" -j2 action
fi

WORK=$(mktemp -d /tmp/large-answer.XXXXXX)
SERVICE_PID=
cleanup() {
  [ -z "$SERVICE_PID" ] || kill "$SERVICE_PID" 2>/dev/null || true
  stop_pidfile "$WORK/mysql/mariadbd.pid"
}
trap cleanup EXIT

MYSQL_PORT=$(free_port)
sql() { mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$MYSQL_PORT" -uroot "$@"; }
start_mariadb "$WORK/mysql" "$MYSQL_PORT" 2>/dev/null
taskset -a -p -c "$DB_CPU" "$(cat "$WORK/mysql/mariadbd.pid")" >/dev/null
sql <etc/schema.sql

# seed COUNT: rows row-1 .. row-COUNT with every column filled (data about 200 bytes).
seed() {
  sql -D action -e "TRUNCATE action.action;
    INSERT INTO action.action SELECT concat('row-', seq), concat('u', seq % 20000), concat('user ', seq % 20000),
      'seeded subject', concat('type-', seq % 50), concat('10.0.', seq % 5000 div 250, '.', seq % 250),
      'login', concat('o', seq % 1000), 'console', 'seeded object', '/login?from=bench',
      date_format(timestamp'2023-01-01 00:00:00' + interval (seq * 63) second, '%Y-%m-%d %H:%i:%s'),
      repeat('d', 200)
    FROM seq_1_to_$1;"
}

for rows in $ROWS; do
  seed "$rows"
  for bin in $BINARIES; do
    port=$(free_port)
    {
      service_yaml "$port" "root:@tcp(127.0.0.1:$MYSQL_PORT)/action?charset=utf8mb4" 1 "$WORK/logs" "  MaxRows: $MAX_ROWS"
      echo "Timeout: 300000"
    } >"$WORK/action-api.yaml"
    taskset -c "$SERVICE_CPU" "$bin" -f "$WORK/action-api.yaml" >/dev/null 2>"$WORK/service.err" &
    SERVICE_PID=$!
    for _ in $(seq 1 100); do
      curl -fs "http://127.0.0.1:$port/from/you" >/dev/null && break
      sleep 0.1
    done
    # A small list first, so that the pools and caches a request needs anyway are in place.
    curl -fs -X GET -H 'Content-Type: application/json' -d '{"id":"row-1"}' "http://127.0.0.1:$port/get-actions" >/dev/null
    before=$(hwm_kb "$SERVICE_PID")
    start=$(date +%s.%N)
    out=$(curl -fs -X GET -H 'Content-Type: application/json' -d '{}' -o "$WORK/answer.json" \
      -w '%{size_download}' "http://127.0.0.1:$port/get-actions")
    took=$(echo "$(date +%s.%N) - $start" | bc)
    after=$(hwm_kb "$SERVICE_PID")
    printf '%s rows, %s: answer %s bytes (%.1f MiB, md5 %s), %.2f s; peak RSS %.1f MiB before, %.1f MiB after (%.2fx the answer above the start)\n' \
      "$rows" "$bin" "$out" "$(echo "$out / 1048576" | bc -l)" "$(md5sum <"$WORK/answer.json" | cut -c1-12)" "$took" \
      "$(echo "$before / 1024" | bc -l)" "$(echo "$after / 1024" | bc -l)" "$(echo "($after - $before) * 1024 / $out" | bc -l)"
    kill "$SERVICE_PID"
    wait "$SERVICE_PID" 2>/dev/null || true
    SERVICE_PID=
  done
done

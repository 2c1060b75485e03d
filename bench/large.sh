#!/usr/bin/env bash
# Large-table benchmark: GET /get-actions and GET /get-actions-by-ip against a table of a million rows,
# beside the same selective queries on a 100-row table. One command (as root):
#
#   bash bench/large.sh                    # 3 rounds of 10 s per target at 16 connections
#   ROWS=1000000 ROUNDS=3 SECONDS_PER_ROUND=10 CONNECTIONS=16 SERVICE_CPU=9 LOAD_CPU=10 bash bench/large.sh
#
# Seeds three tables with rows made from their number alone (row n is the same in each table):
# action.action (ROWS rows), mid.action (MID_ROWS rows) and small.action (100 rows). Then, for each
# target, starts a fresh service on that table, checks the answer, runs ROUNDS wrk rounds (SCAN_ROUNDS of
# SCAN_SECONDS, 1 of 30 s, where every statement reads the whole large table) and records
# the requests per second, p50/p99, the CPU per request of the service, of MariaDB and of the Action
# peer, and the service's peak RSS. GET /get-actions {} (every row) gets EVERY_ROUNDS rounds of
# EVERY_SECONDS each at EVERY_CONNECTIONS connections (default 2): one answer over a million rows is
# about 320 MB, which the service holds whole (about three times over) while it answers: 16 at once
# would take more memory than a shared machine has. Last, the peak RSS of one GET /get-actions {} on
# a fresh service over MID_ROWS and ROWS rows, beside the answer's size.
# MODES lists the values of Mysql.IndexedFilters to run the GetActions targets under ("off on").
# The service runs on SERVICE_CPU, wrk, MariaDB and the peer on LOAD_CPU (DB_CPU moves MariaDB).
# BUILD_DIR picks the build folder (default build-bench, built here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source bench/lib.sh

ROWS=${ROWS:-1000000}
MID_ROWS=${MID_ROWS:-100000}
ROUNDS=${ROUNDS:-3}
DUR=${SECONDS_PER_ROUND:-10}
CONNS=${CONNECTIONS:-16}
# A statement that reads the whole table takes most of a second: fewer, longer rounds.
SCAN_ROUNDS=${SCAN_ROUNDS:-1}
SCAN_SECONDS=${SCAN_SECONDS:-30}
EVERY_ROUNDS=${EVERY_ROUNDS:-1}
EVERY_SECONDS=${EVERY_SECONDS:-30}
EVERY_CONNECTIONS=${EVERY_CONNECTIONS:-2}
MODES=${MODES:-off on}
SERVICE_CPU=${SERVICE_CPU:-0}
LOAD_CPU=${LOAD_CPU:-1}
DB_CPU=${DB_CPU-$LOAD_CPU}
BUILD=${BUILD_DIR:-build-bench}
# The table and its indexes stay in memory, as they would on a database server sized for them.
BUFFER_POOL=${BUFFER_POOL:-1073741824}
# PROFILE=1: after each target on the large table with indexed filters on, one more round of
# PROFILE_SECONDS under perf; the top PROFILE_ENTRIES entries of the service and MariaDB follow the table.
PROFILE=${PROFILE:-0}
PROFILE_SECONDS=${PROFILE_SECONDS:-5}
PROFILE_ENTRIES=${PROFILE_ENTRIES:-8}

if [ ! -x "$BUILD/cmd/action/api/action" ] || [ ! -x "$BUILD/tools/actionpeer/actionpeer" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD" -j2 action actionpeer
fi

WORK=$(mktemp -d /tmp/bench-large.XXXXXX)
RESULTS=$WORK/results.tsv
: >"$RESULTS"
PIDS=()
SERVICE_PID=
stop_service() {
  if [ -n "$SERVICE_PID" ]; then
    kill "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
    SERVICE_PID=
  fi
}
cleanup() {
  stop_service
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  stop_pidfile "$WORK/mysql/mariadbd.pid"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

MYSQL_PORT=$(free_port)
PEER_PORT=$(free_port)
HTTP_PORT=$(free_port)
sql() { mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$MYSQL_PORT" -uroot "$@"; }

start_mariadb "$WORK/mysql" "$MYSQL_PORT"
DB_PID=$(cat "$WORK/mysql/mariadbd.pid")
# Threads made later (one per connection) inherit the affinity.
[ -z "$DB_CPU" ] || taskset -a -p -c "$DB_CPU" "$DB_PID" >/dev/null
sql -e "SET GLOBAL innodb_buffer_pool_size = $BUFFER_POOL"
sql <etc/schema.sql

# seed DB COUNT: rows 1..COUNT into DB.action (made like action.action). 20,000 subjects, 50 subject
# types, 5,000 IPs and 50,000 objects, each row on the number modulo that count; execute dates one
# per 63 s over two years from 2023-01-01, in an order scattered over the ids; about 200 bytes of data.
seed() {
  local db=$1 count=$2
  [ "$db" = action ] || echo "CREATE DATABASE \`$db\`; CREATE TABLE \`$db\`.\`action\` LIKE \`action\`.\`action\`;"
  cat <<SQL
USE \`$db\`;
INSERT INTO \`action\` (id, subject_id, subject_name, subject_description, subject_type, ip, subject_action,
                      object_id, object_name, object_description, request_url, execute_date, data)
SELECT CONCAT('r', LPAD(seq, 7, '0')), CONCAT('u', seq % 20000), CONCAT('user ', seq % 20000), 'seeded subject',
       CONCAT('type', seq % 50), CONCAT('10.0.', (seq % 5000) DIV 256, '.', (seq % 5000) % 256),
       ELT(1 + seq % 4, 'login', 'read', 'write', 'logout'), CONCAT('o', seq % 50000),
       CONCAT('object ', seq % 50000), 'seeded object', CONCAT('/api/v1/objects/o', seq % 50000),
       DATE_FORMAT(TIMESTAMP('2023-01-01') + INTERVAL ((seq * 7919) % 1000000) * 63 SECOND, '%Y-%m-%d %H:%i:%s'),
       CONCAT('{"seq":', seq, ',"note":"', REPEAT('x', 180), '"}')
FROM seq_1_to_$count;
SQL
}
start=$(date +%s.%N)
seed action "$ROWS" | sql
seeded=$(date +%s.%N)
{
  seed mid "$MID_ROWS"
  seed small 100
} | sql
echo "seeded $(sql -N -e 'SELECT COUNT(*) FROM action.action') rows into action.action in" \
  "$(python3 -c "print(f'{$seeded - $start:.1f}')") s; $(sql -N -e 'SELECT COUNT(*) FROM mid.action') into" \
  "mid.action, $(sql -N -e 'SELECT COUNT(*) FROM small.action') into small.action"

# The peer reads the large table, as the service's GetActions does.
taskset -c "$LOAD_CPU" "$BUILD/tools/actionpeer/actionpeer" --listen "127.0.0.1:$PEER_PORT" --mysql-host 127.0.0.1 \
  --mysql-port "$MYSQL_PORT" --mysql-user root --mysql-db action >"$WORK/peer.log" 2>&1 &
PEER_PID=$!
PIDS+=("$PEER_PID")

# start_service DB MODE: a fresh service over DB.action with Mysql.IndexedFilters MODE (off, on or -
# for the default), so that its peak RSS is the target's own.
start_service() {
  local indexed=
  [ "$2" = - ] || indexed="  IndexedFilters: $2"
  {
    service_yaml "$HTTP_PORT" "root:@tcp(127.0.0.1:$MYSQL_PORT)/$1?charset=utf8mb4" "$PEER_PORT" "$WORK/logs" "$indexed"
    echo "Timeout: 300000"
  } >"$WORK/action-api.yaml"
  taskset -c "$SERVICE_CPU" "$BUILD/cmd/action/api/action" -f "$WORK/action-api.yaml" \
    >"$WORK/service.out" 2>"$WORK/service.err" &
  SERVICE_PID=$!
  for _ in $(seq 1 100); do
    if curl -fs "http://127.0.0.1:$HTTP_PORT/from/you" >/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "the service does not answer; see $WORK/service.err" >&2
  return 1
}

# ask PATH BODY: one request; prints "ROWS BYTES" of the answer, or fails unless it is a success.
ask() {
  local out=$WORK/answer bytes total
  bytes=$(curl -s -X GET -H 'Content-Type: application/json' -d "$2" -o "$out" -w '%{size_download}' \
    "http://127.0.0.1:$HTTP_PORT$1")
  if ! head -c 200 "$out" | grep -q '"success":true'; then
    echo "unexpected answer to $1 $2: $(head -c 300 "$out")" >&2
    return 1
  fi
  total=$(grep -o -m1 '"total":[0-9]*' "$out" | cut -d: -f2 || true)
  rm -f "$out"
  echo "${total:--} $bytes"
}

# measure NAME MODE TABLE PATH BODY ROUNDS SECONDS CONNECTIONS: rows "round NAME MODE TABLE rows bytes conns rps p50_us p99_us
# service_us db_us peer_us bad" and, last, "rss NAME MODE TABLE kB".
measure() {
  local name=$1 mode=$2 table=$3 path=$4 body=$5 rounds=$6 dur=$7 conns=$8
  local answer tck
  tck=$(getconf CLK_TCK)
  start_service "$table" "$mode"
  answer=$(ask "$path" "$body")
  ask "$path" "$body" >/dev/null  # every connection's first statement prepares it
  for _ in $(seq 1 "$rounds"); do
    local s0 d0 p0 s1 d1 p1 requests duration_us p50_us p99_us errors bad
    s0=$(cpu_ticks "$SERVICE_PID") d0=$(cpu_ticks "$DB_PID") p0=$(cpu_ticks "$PEER_PID")
    bench_wrk "$LOAD_CPU" "$conns" "$dur" 300s "http://127.0.0.1:$HTTP_PORT$path" GET "$body"
    s1=$(cpu_ticks "$SERVICE_PID") d1=$(cpu_ticks "$DB_PID") p1=$(cpu_ticks "$PEER_PID")
    python3 - "$name" "$mode" "$table" $answer "$conns" "$requests" "$duration_us" "$p50_us" "$p99_us" \
      "$((s1 - s0))" "$((d1 - d0))" "$((p1 - p0))" "$tck" "$((errors + bad))" >>"$RESULTS" <<'PY'
import sys
name, mode, table, rows, size, conns, req, dur, p50, p99, s, d, p, tck, bad = sys.argv[1:]
req = max(int(req), 1)
us = lambda ticks: f"{int(ticks) * 1e6 / int(tck) / req:.1f}"
print("\t".join(["round", name, mode, table, rows, size, conns, f"{req * 1e6 / int(dur):.1f}", p50, p99,
                 us(s), us(d), us(p), bad]))
PY
    echo "  $name [$mode, $table]: $(tail -1 "$RESULTS" | cut -f8) req/s, service $(tail -1 "$RESULTS" | cut -f11) us/req," \
      "database $(tail -1 "$RESULTS" | cut -f12) us/req"
  done
  printf 'rss\t%s\t%s\t%s\t%s\n' "$name" "$mode" "$table" "$(hwm_kb "$SERVICE_PID")" >>"$RESULTS"
  if [ "$PROFILE" = 1 ] && [ "$table" = action ] && [ "$mode" != off ]; then
    profile "$name [$mode]" "$path" "$body" "$conns"
  fi
  stop_service
}

# profile NAME PATH BODY CONNECTIONS: one more wrk round of PROFILE_SECONDS with perf sampling the
# service and MariaDB; their top entries (by binary and function) go to profiles.txt.
profile() {
  local name=$1 slug sp dp requests duration_us p50_us p99_us errors bad
  slug=$(tr -c 'A-Za-z0-9\n' _ <<<"$name")
  taskset -c "$LOAD_CPU" perf record -F 499 -g -p "$SERVICE_PID" -o "$WORK/perf-service-$slug.data" >/dev/null 2>&1 &
  sp=$!
  taskset -c "$LOAD_CPU" perf record -F 499 -g -p "$DB_PID" -o "$WORK/perf-db-$slug.data" >/dev/null 2>&1 &
  dp=$!
  sleep 0.5
  bench_wrk "$LOAD_CPU" "$4" "$PROFILE_SECONDS" 300s "http://127.0.0.1:$HTTP_PORT$2" GET "$3"
  kill -INT "$sp" "$dp"
  wait "$sp" "$dp" || true
  for who in service db; do
    echo "== $name, $who ($requests requests)"
    perf report -i "$WORK/perf-$who-$slug.data" --stdio --no-children --sort dso,symbol -g none --percent-limit 2 \
      -q 2>/dev/null | sed 's/[ -]*$//' | grep -v '^$' | head -n "$PROFILE_ENTRIES"
  done >>"$WORK/profiles.txt"
}

# peak_rss TABLE MODE: one GET /get-actions {} on a fresh service; "peak NAME TABLE rows bytes base_kB peak_kB".
peak_rss() {
  local table=$1 mode=$2 base answer
  start_service "$table" "$mode"
  ask /get-actions '{"id":"r0000001"}' >/dev/null
  base=$(rss_kb "$SERVICE_PID")
  answer=$(ask /get-actions '{}')
  printf 'peak\t%s\t%s\t%s\t%s\t%s\n' "$mode" "$table" "${answer// /$'\t'}" "$base" "$(hwm_kb "$SERVICE_PID")" >>"$RESULTS"
  stop_service
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $ROUNDS rounds of ${DUR}s at $CONNS connections;" \
  "service on CPU $SERVICE_CPU, wrk and the peer on CPU $LOAD_CPU, MariaDB on CPU ${DB_CPU:-any}"
# Filter values that match rows in every table: row 42 holds r0000042, u42, 10.0.0.42, o42 and type42.
SELECTIVE=(
  'id|{"id":"r0000042"}'
  'subjectId|{"subjectId":"u42"}'
  'ip|{"ip":"10.0.0.42"}'
  'objectId|{"objectId":"o42"}'
  'subjectType + executeDate|{"subjectType":"type42","executeDate":"2023-01-08 00:00:00"}'
)
for mode in $MODES; do
  for table in action small; do
    rounds=$ROUNDS seconds=$DUR
    [ "$mode" != off ] || [ "$table" != action ] || rounds=$SCAN_ROUNDS seconds=$SCAN_SECONDS
    for target in "${SELECTIVE[@]}"; do
      measure "GET /get-actions ${target%%|*}" "$mode" "$table" /get-actions "${target#*|}" "$rounds" "$seconds" "$CONNS"
    done
  done
  measure "GET /get-actions {}" "$mode" action /get-actions '{}' "$EVERY_ROUNDS" "$EVERY_SECONDS" "$EVERY_CONNECTIONS"
done
measure "GET /get-actions-by-ip" - action /get-actions-by-ip '{"ip":"10.0.0.42"}' "$ROUNDS" "$DUR" "$CONNS"
for mode in $MODES; do
  peak_rss mid "$mode"
  peak_rss action "$mode"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
python3 - "$RESULTS" <<'PY'
import statistics
import sys

rounds, rss, order, peaks = {}, {}, [], []
for line in open(sys.argv[1]):
    f = line.rstrip("\n").split("\t")
    if f[0] == "rss":
        rss[tuple(f[1:4])] = int(f[4])
    elif f[0] == "peak":
        peaks.append(f[1:])
    else:
        key = tuple(f[1:4])
        if key not in rounds:
            rounds[key] = []
            order.append(key)
        rounds[key].append(f[4:])
head = (f"{'target':<44}{'indexed':<10}{'table':<8}{'rows':>8}{'answer kB':>11}{'conns':>6}{'req/s':>9}{'p50 ms':>9}"
        f"{'p99 ms':>9}{'service us':>11}{'db us':>9}{'peer us':>9}{'RSS MB':>8}{'rounds':>7}{'bad':>5}")
print(head)
print("-" * len(head))
for key in order:
    rs = rounds[key]
    med = lambda i: statistics.median(float(r[i]) for r in rs)
    name, mode, table = key
    print(f"{name:<44}{mode:<10}{table:<8}{rs[0][0]:>8}{int(rs[0][1]) / 1024:>11.1f}{rs[0][2]:>6}{med(3):>9.1f}"
          f"{med(4) / 1e3:>9.2f}{med(5) / 1e3:>9.2f}{med(6):>11.1f}{med(7):>9.1f}{med(8):>9.1f}"
          f"{rss[key] / 1024:>8.1f}{len(rs):>7}{int(max(float(r[9]) for r in rs)):>5}")
print()
print("peak RSS of one GET /get-actions {} on a fresh service:")
for mode, table, rows, size, base, peak in peaks:
    grown = (int(peak) - int(base)) * 1024
    print(f"  {mode}, {table} ({rows} rows): answer {int(size) / 2**20:.1f} MiB; RSS {int(base) / 1024:.1f} MiB "
          f"before, peak {int(peak) / 1024:.1f} MiB: {grown / max(int(size), 1):.2f} x the answer")
PY
if [ -f "$WORK/profiles.txt" ]; then
  echo
  echo "profiles (perf, share of samples by binary and function):"
  cat "$WORK/profiles.txt"
fi
echo "work folder: $WORK"

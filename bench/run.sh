#!/usr/bin/env bash
# Benchmark of the service against nginx on this machine, reproducible with one command (as root):
#
#   bash bench/run.sh                 # 3 rounds of 10 s per target
#   ROUNDS=3 SECONDS_PER_ROUND=5 CONNECTIONS=50 DB_CONNECTIONS=64 bash bench/run.sh
#
# Starts a local MariaDB seeded with 100 rows, the local Action peer, nginx serving the same fixed
# body as GET /from/you, and the service with the full request chain and a file access log. The
# server under test runs on CPU 0, wrk and MariaDB on CPU 1. Targets alternate round by round with nginx.
# The routes that call the Action peer alternate with the gRPC client's own cost of their call and
# GET /from/you instead. Prints the table, the routes' bounds, the database ceiling, the
# idle-connection probe and the start-up time.
# BUILD_DIR picks the build folder (default build-bench, built here when missing).
# TARGETS=a,b runs only the named parts, of from-you, get-actions, get-actions-by-ip, add-actions,
# dbceiling, idle and startup (default all), and tracing (only when named: GET /from/you with tracing
# and metrics off against a second instance that samples every request into the file exporter and
# records metrics). PERF_OUT=DIR records each round of the service with
# perf (perf.data files in DIR, top entries printed after the round); such a run's CPU figures
# include perf's own sampling.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source bench/lib.sh

ROUNDS=${ROUNDS:-3}
DUR=${SECONDS_PER_ROUND:-10}
CONNS=${CONNECTIONS:-50}
# /get-actions is compared with the database ceiling at 64 connections.
DB_CONNS=${DB_CONNECTIONS:-64}
# MariaDB runs on the load generator's core, as a database on another host would
# leave the service's core to the service; DB_CPU= (empty) leaves it unpinned,
# sharing CPU 0 with the server under test.
# SERVICE_CPU and LOAD_CPU move the layout to other cores (for a run beside other work).
SERVICE_CPU=${SERVICE_CPU:-0}
LOAD_CPU=${LOAD_CPU:-1}
DB_CPU=${DB_CPU-$LOAD_CPU}
IDLE=${IDLE_CONNECTIONS:-10000}
BUILD=${BUILD_DIR:-build-bench}
TARGETS=${TARGETS:-from-you,get-actions,get-actions-by-ip,add-actions,dbceiling,idle,startup}
want() { [[ ",$TARGETS," == *",$1,"* ]]; }
PERF_OUT=${PERF_OUT:-}
[ -z "$PERF_OUT" ] || mkdir -p "$PERF_OUT"

if [ ! -x "$BUILD/cmd/action/api/action" ] || [ ! -x "$BUILD/tools/actionpeer/actionpeer" ] ||
  [ ! -x "$BUILD/bench/dbceiling" ] || [ ! -x "$BUILD/bench/rpcceiling" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD" -j2 action actionpeer dbceiling rpcceiling
fi
ulimit -n $((IDLE + 1024))

WORK=$(mktemp -d /tmp/bench.XXXXXX)
RESULTS=$WORK/results.tsv
: >"$RESULTS"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  stop_pidfile "$WORK/mysql/mariadbd.pid"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

MYSQL_PORT=$(free_port)
PEER_PORT=$(free_port)
HTTP_PORT=$(free_port)
NGINX_PORT=$(free_port)
sql() { mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$MYSQL_PORT" -uroot "$@"; }

# Database: 100 rows in action.action; the peer writes to its own copy so that
# POST /add-actions rounds do not grow the table GET /get-actions reads.
start_mariadb "$WORK/mysql" "$MYSQL_PORT"
# Threads made later (one per connection) inherit the affinity.
[ -z "$DB_CPU" ] || taskset -a -p -c "$DB_CPU" "$(cat "$WORK/mysql/mariadbd.pid")" >/dev/null
sql <etc/schema.sql
{
  seed_actions 100 10
  echo "CREATE DATABASE peer; CREATE TABLE peer.action LIKE action.action;"
  echo "INSERT INTO peer.action SELECT * FROM action.action;"
} | sql
echo "seeded rows: $(sql -N -e 'SELECT COUNT(*) FROM action.action')"

"$BUILD/tools/actionpeer/actionpeer" --listen "127.0.0.1:$PEER_PORT" --mysql-host 127.0.0.1 \
  --mysql-port "$MYSQL_PORT" --mysql-user root --mysql-db peer >"$WORK/peer.log" 2>&1 &
PIDS+=($!)

# nginx: one process (no master), the same body and an access log file like the service's.
mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<NGINX
daemon off;
master_process off;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log $WORK/nginx/access.log;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /from/you {
      default_type application/json;
      return 200 '{"success":true,"code":200,"msg":"OK","data":null}';
    }
  }
}
NGINX
taskset -c "$SERVICE_CPU" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")

service_config() { # PORT
  service_yaml "$1" "root:@tcp(127.0.0.1:$MYSQL_PORT)/action?charset=utf8mb4" "$PEER_PORT" "$WORK/logs"
}
service_config "$HTTP_PORT" >"$WORK/action-api.yaml"
taskset -c "$SERVICE_CPU" "$BUILD/cmd/action/api/action" -f "$WORK/action-api.yaml" >"$WORK/service.out" 2>"$WORK/service.err" &
SERVICE_PID=$!
PIDS+=("$SERVICE_PID")

wait_http() { # PORT
  for _ in $(seq 1 100); do
    if curl -fs "http://127.0.0.1:$1/from/you" >/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}
wait_http "$HTTP_PORT"
wait_http "$NGINX_PORT"

# db_mark: MariaDB's CPU in microseconds and its prepared statements executed so far.
db_mark() {
  local ticks stmts
  ticks=$(cpu_ticks "$(cat "$WORK/mysql/mariadbd.pid")")
  stmts=$(sql -N -e "SHOW GLOBAL STATUS LIKE 'Com_stmt_execute'" | awk '{print $2}')
  echo "$((ticks * 1000000 / $(getconf CLK_TCK))) $stmts"
}
# db_record TARGET BEFORE AFTER: the database's CPU per statement of one round, where it ran any.
db_record() {
  local b=($2) a=($3)
  [ $((a[1] - b[1])) -gt 0 ] || return 0
  printf 'dbcpu\t%s\t%s\t%s\n' "$1" "$((a[0] - b[0]))" "$((a[1] - b[1]))" >>"$RESULTS"
}

# round TARGET CEILING PID PORT PATH METHOD BODY [UNIQUE_PREFIX]
round() {
  local target=$1 ceiling=$2 pid=$3 port=$4 path=$5 method=$6 body=$7 unique=${8:-}
  local before after requests duration_us p50_us p99_us errors bad db_before=""
  [ -z "${DB_MEASURE:-}" ] || db_before=$(db_mark)
  local perf_pid="" perf_data=""
  if [ -n "$PERF_OUT" ] && { [ "$pid" = "$SERVICE_PID" ] || [ "$pid" = "${TRACED_PID:-}" ]; }; then
    perf_data=$PERF_OUT/$(tr -c 'A-Za-z0-9\n' '_' <<<"$target")-$(date +%s).data
    taskset -c "$LOAD_CPU" perf record -q -F 2999 -g -p "$pid" -o "$perf_data" -- sleep "$DUR" 2>/dev/null &
    perf_pid=$!
  fi
  before=$(cpu_ticks "$pid")
  bench_wrk "$LOAD_CPU" "${ROUND_CONNS:-$CONNS}" "$DUR" 5s "http://127.0.0.1:$port$path" "$method" "$body" "$unique"
  after=$(cpu_ticks "$pid")
  if [ -n "$perf_pid" ]; then
    wait "$perf_pid" || true
    echo "  perf top entries of $target ($perf_data):"
    perf report -q -i "$perf_data" -g none --no-children --sort dso --percent-limit 0.5 2>/dev/null |
      sed -e 's/  */ /g' -e '/^ *$/d' -e 's/^/    /'
    perf report -q -i "$perf_data" -g none --no-children --sort dso,symbol --percent-limit 0.7 2>/dev/null |
      sed -e 's/  */ /g' -e '/^ *$/d' | cut -c1-150 | head -30 | sed 's/^/    /' || true
  fi
  [ -z "$db_before" ] || db_record "$target" "$db_before" "$(db_mark)"
  local tck
  tck=$(getconf CLK_TCK)
  python3 - "$target" "$ceiling" "$requests" "$duration_us" "$p50_us" "$p99_us" "$((after - before))" "$tck" \
    "$((errors + bad))" >>"$RESULTS" <<'PY'
import sys
t, c, req, dur, p50, p99, ticks, tck, bad = sys.argv[1:]
req = max(int(req), 1)
print("\t".join(["round", t, c, f"{req * 1e6 / int(dur):.1f}", p50, p99,
                 f"{int(ticks) * 1e6 / int(tck) / req:.1f}", bad]))
PY
  printf 'rss\t%s\t%s\n' "$target" "$(hwm_kb "$pid")" >>"$RESULTS"
  echo "  $target: $(awk -F'\t' -v t="$target" '$1=="round" && $2==t {l=$4" req/s, cpu "$7" us/req"} END {print l}' "$RESULTS")"
}

# pair NAME PATH METHOD BODY [BESIDE...]: the service target and nginx, alternating; BESIDE (a command)
# runs after each pair of rounds.
pair() {
  local name=$1 path=$2 method=$3 body=$4
  shift 4
  local ceiling="nginx (beside $path)"
  echo "== $name"
  for _ in $(seq 1 "$ROUNDS"); do
    round "$name" "$ceiling" "$SERVICE_PID" "$HTTP_PORT" "$path" "$method" "$body"
    round "$ceiling" - "$NGINX_PID" "$NGINX_PORT" /from/you GET ""
    [ $# -eq 0 ] || "$@"
  done
}

# ceiling_round TARGET CALL ID_PREFIX: the gRPC client's own cost of CALL (rpcceiling) pinned to CPU 0
# like the service, at the same concurrency, as a round row without latencies.
ceiling_round() {
  local target=$1 call=$2 prefix=$3 line calls_per_s="" cpu_us_per_call="" failed=""
  line=$(taskset -c "$SERVICE_CPU" "$BUILD/bench/rpcceiling" --target "127.0.0.1:$PEER_PORT" --seconds "$DUR" \
    --threads "$CONNS" --calls "$call" --id-prefix "$prefix")
  # "call=NAME threads=N calls_per_s=X cpu_us_per_call=Y failed=F"
  for field in $line; do
    case $field in
      calls_per_s=*) calls_per_s=${field#*=} ;;
      cpu_us_per_call=*) cpu_us_per_call=${field#*=} ;;
      failed=*) failed=${field#*=} ;;
    esac
  done
  printf 'round\t%s\t-\t%s\t0\t0\t%s\t%s\n' "$target" "$calls_per_s" "$cpu_us_per_call" "$failed" >>"$RESULTS"
  echo "  $target: $calls_per_s calls/s, cpu $cpu_us_per_call us/call"
}

# db_round TARGET: the database ceiling pinned to CPU 0 like the service, the best of 2 and DB_CONNS
# threads, as a round row whose rate is statements per second.
db_round() {
  local target=$1 best db_before
  db_before=$(db_mark)
  best=$(taskset -c "$SERVICE_CPU" "$BUILD/bench/dbceiling" --port "$MYSQL_PORT" --seconds "$DUR" --threads 2,"$DB_CONNS" |
    awk '{sub("statements_per_s=", "", $2); if ($2 + 0 > best + 0) best = $2} END {print best}')
  db_record "$target" "$db_before" "$(db_mark)"
  printf 'round\t%s\t-\t%s\t0\t0\t0\t0\n' "$target" "$best" >>"$RESULTS"
  echo "  $target: $best statements/s"
}

# rpc_trio NAME PATH METHOD BODY CALL [UNIQUE]: a route that makes one CALL to the Action peer, the
# gRPC client's own cost of that call and GET /from/you, alternating: the parts of the route's bound
# (2 x /from/you + the client's cost) measured in the same minutes as the route.
rpc_trio() {
  local name=$1 path=$2 method=$3 body=$4 call=$5 unique=${6:-}
  echo "== $name"
  for r in $(seq 1 "$ROUNDS"); do
    round "$name" - "$SERVICE_PID" "$HTTP_PORT" "$path" "$method" "$body" "${unique:+$unique-r$r}"
    ceiling_round "gRPC client $call (beside $path)" "$call" "rpc$$-$call-r$r"
    round "GET /from/you (beside $path)" - "$SERVICE_PID" "$HTTP_PORT" /from/you GET ""
  done
  printf 'bound\t%s\t%s\t%s\n' "$name" "GET /from/you (beside $path)" "gRPC client $call (beside $path)" >>"$RESULTS"
}

# tracing_rounds: GET /from/you on the service as configured above (no Telemetry key, so no trace is
# sampled, and no metrics listener, so no metrics are recorded) and on a second instance on the same CPU
# with every request sampled into the file exporter and the metrics listener started, alternating.
tracing_rounds() {
  local port metrics_port spans="$WORK/spans.json" off="GET /from/you, tracing off" on="GET /from/you, tracing on"
  port=$(free_port)
  metrics_port=$(free_port)
  {
    service_yaml "$port" "root:@tcp(127.0.0.1:$MYSQL_PORT)/action?charset=utf8mb4" "$PEER_PORT" "$WORK/logs-traced"
    cat <<YAML
Telemetry:
  Endpoint: $spans
  Batcher: file
  Sampler: 1.0
Prometheus:
  Host: 127.0.0.1
  Port: $metrics_port
YAML
  } >"$WORK/traced.yaml"
  taskset -c "$SERVICE_CPU" "$BUILD/cmd/action/api/action" -f "$WORK/traced.yaml" >"$WORK/traced.out" 2>"$WORK/traced.err" &
  TRACED_PID=$!
  PIDS+=("$TRACED_PID")
  wait_http "$port"
  echo "== GET /from/you, tracing off and on"
  for _ in $(seq 1 "$ROUNDS"); do
    round "$off" - "$SERVICE_PID" "$HTTP_PORT" /from/you GET ""
    # A round writes a few hundred MB of spans: the file keeps only the last round's.
    : >"$spans"
    round "$on" "$off" "$TRACED_PID" "$port" /from/you GET ""
    echo "    spans in the file after the round: $(wc -l <"$spans")"
  done
  printf 'cost\t%s\t%s\n' "$on" "$off" >>"$RESULTS"
  echo "  traced instance: $(curl -fs "http://127.0.0.1:$metrics_port/debug/requests" | tr '\n' ' ')"
}

ADD_BODY='{"id":"__ID__","subjectId":"u1","subjectName":"alice","subjectDescription":"","subjectType":"user",'
ADD_BODY+='"subjectAction":"login","objectId":"o1","objectName":"console","objectDescription":"","ip":"10.0.0.1",'
ADD_BODY+='"requestUrl":"/login","executeDate":"2024-03-05 14:07:09","data":"{}"}'

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $ROUNDS rounds of ${DUR}s, $CONNS connections ($DB_CONNS for /get-actions), wrk on CPU $LOAD_CPU, MariaDB on CPU ${DB_CPU:-any}"
want from-you && pair "GET /from/you" /from/you GET ""
# /get-actions is set against the database ceiling of the same minutes.
DB_CEILING="database ceiling (beside /get-actions)"
if want get-actions; then
  DB_MEASURE=1 ROUND_CONNS=$DB_CONNS pair "GET /get-actions (100 rows)" /get-actions GET '{}' db_round "$DB_CEILING"
  printf 'dbbound\t%s\t%s\n' "GET /get-actions (100 rows)" "$DB_CEILING" >>"$RESULTS"
fi
want get-actions-by-ip && rpc_trio "GET /get-actions-by-ip" /get-actions-by-ip GET '{"ip":"10.0.0.1"}' GetActionsByIp
want add-actions && rpc_trio "POST /add-actions" /add-actions POST "$ADD_BODY" AddActions "bench$$"
[[ ",$TARGETS," != *",tracing,"* ]] || tracing_rounds
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
python3 bench/probe.py table "$RESULTS"

if want dbceiling; then
  echo
  echo "database ceiling (same GetActions statement, prepared, every filter empty; MariaDB on CPU ${DB_CPU:-any}):"
  "$BUILD/bench/dbceiling" --port "$MYSQL_PORT" --seconds "$DUR" --threads 1,2 | sed 's/^/  /'
fi

if want idle; then
  echo
  # A fresh instance whose 24 s read deadline (Timeout 30000) outlives the probe;
  # with the default 3 s it closes idle connections after 2.4 s.
  IDLE_PORT=$(free_port)
  { service_config "$IDLE_PORT"; echo "Timeout: 30000"; } >"$WORK/idle.yaml"
  taskset -c "$SERVICE_CPU" "$BUILD/cmd/action/api/action" -f "$WORK/idle.yaml" >"$WORK/idle.out" 2>&1 &
  IDLE_PID=$!
  PIDS+=("$IDLE_PID")
  wait_http "$IDLE_PORT"
  echo "idle keep-alive connections against a fresh service (Timeout 30000):"
  python3 bench/probe.py idle "$IDLE_PID" "$IDLE_PORT" "$IDLE" | sed 's/^/  /'
fi

if want startup; then
  echo
  START_PORT=$(free_port)
  service_config "$START_PORT" >"$WORK/startup.yaml"
  python3 bench/probe.py startup 5 -- "$BUILD/cmd/action/api/action" -f "$WORK/startup.yaml" | sed 's/^/  /'
fi
echo
# Both servers write one access-log line per request to a file: the counts show that they did.
echo "access log lines: nginx $(wc -l <"$WORK/nginx/access.log") ($WORK/nginx/access.log)," \
  "service $(cat "$WORK"/logs/access.log* 2>/dev/null | wc -l) ($WORK/logs)"
echo "work folder: $WORK"

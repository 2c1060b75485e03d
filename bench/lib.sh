# Helpers of the benchmark scripts, sourced after scripts/lib.sh from the repository's root.

# cpu_ticks PID: the process's user + system CPU so far, in clock ticks (all threads).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# hwm_kb PID, rss_kb PID: the process's peak and current resident set size.
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# bench_wrk CPU CONNECTIONS SECONDS TIMEOUT URL METHOD BODY [UNIQUE_PREFIX]: one round of wrk (one thread)
# with bench/wrk.lua on CPU. Sets requests, duration_us, p50_us, p99_us, errors and bad; reports the
# first bad answer on standard error; prints wrk's output and fails when it gave no figures.
bench_wrk() {
  local cpu=$1 conns=$2 secs=$3 timeout=$4 url=$5 method=$6 body=$7 unique=${8:-} out line
  out=$(BENCH_METHOD=$method BENCH_BODY=$body BENCH_UNIQUE_ID=$unique \
    taskset -c "$cpu" wrk -t1 -c"$conns" -d"${secs}s" --timeout "$timeout" -s bench/wrk.lua "$url" 2>&1)
  line=$(grep '^BENCH ' <<<"$out") || {
    echo "$out" >&2
    return 1
  }
  grep '^first bad answer' <<<"$out" >&2 || true
  eval "$(sed 's/^BENCH //' <<<"$line")"
}

# service_yaml PORT DATA_SOURCE PEER_PORT LOG_PATH [MYSQL_LINES]: the service's configuration in the
# benchmarks: the full default request chain, no load shedding, logs in files under LOG_PATH, the
# local Action peer; MYSQL_LINES are further keys of the Mysql section (indented by two blanks).
service_yaml() {
  cat <<YAML
Name: action-api
Host: 127.0.0.1
Port: $1
CpuThreshold: 0
Log:
  Mode: file
  Path: $4
Mysql:
  DataSource: $2
${5:-}
CacheRedis: []
Auth:
  AccessSecret: bench-secret
  AccessExpire: 3600
  TovuTokenExpire: 3600
ActionRpc:
  Endpoints:
    - 127.0.0.1:$3
  NonBlock: true
YAML
}

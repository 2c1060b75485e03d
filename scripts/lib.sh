# Shared helpers for the scripts: free ports and local servers in temporary
# folders, started as the current user (root on the target machines).

free_port() {
  python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

# start_mariadb DIR PORT: initialises a data folder and starts mariadbd on
# 127.0.0.1:PORT; returns when it answers.
start_mariadb() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  mariadb-install-db --no-defaults --user="$(id -un)" --datadir="$dir/data" \
    --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve >"$dir/install.log" 2>&1
  mariadbd --no-defaults --user="$(id -un)" --datadir="$dir/data" --socket="$dir/sock" \
    --pid-file="$dir/pid" --bind-address=127.0.0.1 --port="$port" --skip-name-resolve \
    --skip-log-bin --innodb-buffer-pool-size=64M --log-error="$dir/err" &
  echo $! >"$dir/mariadbd.pid"
  for _ in $(seq 1 100); do
    if mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$port" -uroot -e 'SELECT 1' >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.2
  done
  echo "mariadb did not start; see $dir/err" >&2
  return 1
}

stop_pidfile() {
  local f=$1
  if [ -f "$f" ]; then
    kill "$(cat "$f")" 2>/dev/null || true
    wait "$(cat "$f")" 2>/dev/null || true
    rm -f "$f"
  fi
}

# start_etcd DIR CLIENT_PORT PEER_PORT
start_etcd() {
  local dir=$1 cport=$2 pport=$3
  mkdir -p "$dir"
  etcd --name t --data-dir "$dir/data" --logger=zap --log-outputs="$dir/log" \
    --listen-client-urls "http://127.0.0.1:$cport" --advertise-client-urls "http://127.0.0.1:$cport" \
    --listen-peer-urls "http://127.0.0.1:$pport" --initial-advertise-peer-urls "http://127.0.0.1:$pport" \
    --initial-cluster "t=http://127.0.0.1:$pport" >/dev/null 2>&1 &
  echo $! >"$dir/etcd.pid"
  for _ in $(seq 1 100); do
    if ETCDCTL_API=3 etcdctl --endpoints="127.0.0.1:$cport" endpoint health >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.2
  done
  echo "etcd did not start; see $dir/log" >&2
  return 1
}

# seed_actions COUNT IPS: INSERT text for COUNT rows of action.action, spread
# over IPS addresses 10.0.0.0 .. 10.0.0.(IPS-1); pipe it into the client.
seed_actions() {
  local count=$1 ips=$2 i sep
  echo "INSERT INTO action.action (id,subject_id,subject_name,subject_description,subject_type,ip,"
  echo "subject_action,object_id,object_name,object_description,request_url,execute_date,data) VALUES"
  for i in $(seq 1 "$count"); do
    sep=$([ "$i" -lt "$count" ] && echo , || echo \;)
    printf "('seed-%03d','u%d','user %d','seeded subject','user','10.0.0.%d','login','o%d','console','seeded object',%s\n" \
      "$i" "$((i % 7))" "$((i % 7))" "$((i % ips))" "$((i % 5))" "'/login','2024-03-05 14:07:$((i % 6))0','{}')$sep"
  done
}

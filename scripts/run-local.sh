#!/usr/bin/env bash
# Builds and runs the service on port 8888 with a local MariaDB (database and
# table `action` from etc/schema.sql) and a local Action peer. Ctrl-C or
# SIGTERM stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

bash scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target action actionpeer

WORK=${ACTION_LOCAL_DIR:-/tmp/action-local}
mkdir -p "$WORK"
MYSQL_PORT=${ACTION_LOCAL_MYSQL_PORT:-$(free_port)}
PEER_PORT=${ACTION_LOCAL_PEER_PORT:-$(free_port)}
HTTP_PORT=${ACTION_LOCAL_HTTP_PORT:-8888}

PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  stop_pidfile "$WORK/mysql/mariadbd.pid"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

if [ ! -d "$WORK/mysql/data" ]; then rm -rf "$WORK/mysql"; fi
start_mariadb "$WORK/mysql" "$MYSQL_PORT"
mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$MYSQL_PORT" -uroot < etc/schema.sql

"$BUILD/tools/actionpeer/actionpeer" --listen "127.0.0.1:$PEER_PORT" \
  --mysql-host 127.0.0.1 --mysql-port "$MYSQL_PORT" --mysql-user root --mysql-db action &
PIDS+=($!)

cat >"$WORK/action-api.yaml" <<YAML
Name: action-api
Host: 0.0.0.0
Port: $HTTP_PORT
Mysql:
  DataSource: root:@tcp(127.0.0.1:$MYSQL_PORT)/action?charset=utf8mb4&collation=utf8mb4_general_nopad_ci
CacheRedis: []
Auth:
  AccessSecret: local-secret
  AccessExpire: 3600
  TovuTokenExpire: 3600
ActionRpc:
  Endpoints:
    - 127.0.0.1:$PEER_PORT
  NonBlock: true
YAML

echo "MariaDB on 127.0.0.1:$MYSQL_PORT, Action peer on 127.0.0.1:$PEER_PORT, config $WORK/action-api.yaml"
"$BUILD/cmd/action/api/action" -f "$WORK/action-api.yaml" &
PIDS+=($!)
wait "${PIDS[-1]}"

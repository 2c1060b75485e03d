#!/usr/bin/env bash
# Checks the deployment files with the tools that consume them:
#
#   bash deploy/check.sh prometheus          # promtool: rule syntax, rule unit tests, the scrape example
#   bash deploy/check.sh systemd BINARY      # systemd-analyze verify and security, systemd-sysusers
#
# Any warning of the tools counts as a failure: systemd-analyze verify exits 0
# on unknown keys and values it ignores.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)

need() {
  command -v "$1" >/dev/null || { echo "$1 is missing: run scripts/install-deps.sh" >&2; exit 1; }
}

case ${1:-} in
  prometheus)
    need promtool
    promtool check rules "$HERE/prometheus/recording.rules.yml" "$HERE/prometheus/alerts.rules.yml"
    promtool test rules "$HERE/prometheus/tests/alerts_test.yml"
    promtool check config "$HERE/prometheus/prometheus.example.yml"
    ;;
  systemd)
    need systemd-analyze
    need systemd-sysusers
    binary=${2:?usage: $0 systemd BINARY}
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # The unit names the installed binary; the check runs against the built one.
    sed "s#/usr/local/bin/action #$binary #" "$HERE/systemd/action-api.service" >"$work/action-api.service"
    grep -q "ExecStart=$binary " "$work/action-api.service"
    systemd-analyze verify "$work/action-api.service" 2>"$work/verify.err" || { cat "$work/verify.err" >&2; exit 1; }
    if [ -s "$work/verify.err" ]; then
      cat "$work/verify.err" >&2
      exit 1
    fi
    # Exposure 2.0 or less ("OK" in the tool's words).
    systemd-analyze security --offline=yes --threshold=20 "$work/action-api.service" >"$work/security.out" ||
      { tail -3 "$work/security.out" >&2; exit 1; }
    tail -1 "$work/security.out"
    mkdir -p "$work/root/etc"
    systemd-sysusers --root="$work/root" - <"$HERE/systemd/action-api.sysusers.conf"
    user=$(sed -n 's/^User=//p' "$HERE/systemd/action-api.service")
    grep -q "^$user:" "$work/root/etc/passwd" || { echo "sysusers does not create $user" >&2; exit 1; }
    ;;
  *)
    echo "usage: $0 prometheus | systemd BINARY" >&2
    exit 2
    ;;
esac

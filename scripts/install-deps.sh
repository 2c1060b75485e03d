#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent: apt-get update runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  clang clang-format libclang-rt-14-dev
  libboost1.81-dev libboost-context1.81-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler libabsl-dev
  libmariadb-dev mariadb-server mariadb-client
  libyaml-cpp-dev libtomlplusplus-dev rapidjson-dev libfmt-dev
  libcurl4-openssl-dev zlib1g-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgoogle-perftools-dev libjemalloc-dev
  # Opened at run time, not linked: the HTTP client and the CPU profiler.
  libcurl4 libgoogle-perftools4
  etcd-server etcd-client
  prometheus
  # systemd-analyze and systemd-sysusers check the unit in deploy/systemd.
  systemd
  wrk nginx-light
  python3 procps iproute2
  # Checks of docs/openapi.yaml against the live answers.
  python3-jsonschema python3-yaml
)
# Test tooling Debian does not package, from npm at a fixed version: the
# OpenAPI document validator.
NPM_TOOLS=(@apidevtools/swagger-cli@4.0.4)
NPM_BINS=(swagger-cli)

install_npm_tools() {
  local b
  for b in "${NPM_BINS[@]}"; do
    if ! command -v "$b" >/dev/null 2>&1; then
      if ! command -v npm >/dev/null 2>&1; then
        $SUDO apt-get install -y -qq --no-install-recommends npm
      fi
      echo "installing: ${NPM_TOOLS[*]}"
      $SUDO npm install -g --no-fund --no-audit "${NPM_TOOLS[@]}"
      return
    fi
  done
}
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  install_npm_tools
  exit 0
fi

echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
# Packages whose maintainer scripts would start system services are not wanted
# running: the scripts start their own instances in temporary folders.
printf '#!/bin/sh\nexit 101\n' > /tmp/policy-rc.d.$$
$SUDO install -m 0755 /tmp/policy-rc.d.$$ /usr/sbin/policy-rc.d 2>/dev/null || true
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
$SUDO rm -f /usr/sbin/policy-rc.d /tmp/policy-rc.d.$$
install_npm_tools

#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent: apt-get update runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  clang clang-format libclang-rt-14-dev
  libboost1.81-dev libboost-context1.81-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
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
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
$SUDO apt-get update -qq
# Packages whose maintainer scripts would start system services are not wanted
# running: the scripts start their own instances in temporary folders.
printf '#!/bin/sh\nexit 101\n' > /tmp/policy-rc.d.$$
$SUDO install -m 0755 /tmp/policy-rc.d.$$ /usr/sbin/policy-rc.d 2>/dev/null || true
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
$SUDO rm -f /usr/sbin/policy-rc.d /tmp/policy-rc.d.$$

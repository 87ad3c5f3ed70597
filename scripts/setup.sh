#!/usr/bin/env bash
# Installs every Debian package that building, testing, checking style, benchmarking and
# fuzzing need.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  # Building: CMake presets with Ninja, g++ for every build but the fuzz and tidy ones.
  cmake ninja-build g++
  # The libraries kvd-dump links: zone rules (kvd/timefmt), %q quoting (kvd/cli).
  libabsl-dev libicu-dev
  # The test suite: GoogleTest; zone files for the time tests; protoc encodes reference
  # headers (header_decode_test); node is the reference for number text (json_number_test).
  libgtest-dev tzdata protobuf-compiler nodejs
  # clang: scripts/fuzz.sh (with libFuzzer and the sanitizer runtimes), and the compile
  # database of scripts/style.sh.
  clang libclang-rt-14-dev
  # scripts/valgrind.sh.
  valgrind
  # scripts/style.sh: formatting and the naming check.
  clang-format-14 clang-tidy-14
  # scripts/ci.d/40-install.sh: the Debian package's dependencies (dpkg-shlibdeps, and
  # file, which CPack uses to find the binaries), and the manual page checks.
  dpkg-dev file groff-base mandoc
  # Where the bash completion is installed (pkg-config's completionsdir), and the install
  # check's loading of it as a user's shell does; pkg-config reads it.
  bash-completion pkg-config
  # bench/run.sh: jq and a printer built on simdjson (bench/simdjson_pretty.cc) as the
  # peers of the JSON scenarios, GNU time for peak memory. The simdjson printer is a
  # bench-only peer; nothing kvd ships links it.
  jq libsimdjson-dev time
  # For the tests only: promtool checks the -prom output and the manual page's alert rules,
  # and a node exporter serves the output over HTTP as a host's would. The tests start
  # their own exporter; the package's service is kept from starting (below).
  prometheus prometheus-node-exporter
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# node may come from outside Debian on some machines; any working node serves the tests.
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
read -r -a missing <<<"${missing[*]}"

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  # Packages that ship a service (the Prometheus server, the node exporter) would start it
  # on installing: a server on ports of its own that nothing here asks for. A policy that
  # refuses every start keeps them stopped while apt runs.
  policy=/usr/sbin/policy-rc.d
  added_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    added_policy=1
  fi
  status=0
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" || status=$?
  if [ -n "$added_policy" ]; then $sudo rm -f "$policy"; fi
  exit "$status"
fi

#!/usr/bin/env bash
# Installs what is missing, builds kvd-dump, and lists the example queue file: whole, then
# resumed from the example consumer's position file.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target kvd-dump >/dev/null

run() {
  echo "\$ kvd-dump $*"
  TZ=UTC build/release/kvd/cmd/kvd-dump "$@"
  echo
}
run -file examples/orders.billing.push.1.log
run -file examples/orders.billing.push.1.log -pos examples/orders.billing.push.1.pos -header=false

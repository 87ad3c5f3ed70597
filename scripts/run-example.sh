#!/usr/bin/env bash
# Installs what is missing, builds the commands, lists the example queue file (whole, then
# resumed from the example consumer's position file), checks the damaged example file with
# its consumer's position file, shows the last records of the intact one as JSON Lines, and
# its consumer's position (read only: nothing is written).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target kvd-dump kvd-check kvd-tail kvd-pos >/dev/null

run() {
  echo "\$ kvd-dump $*"
  TZ=UTC build/release/kvd/dump/kvd-dump "$@"
  echo
}
run -file examples/orders.billing.push.1.log
run -file examples/orders.billing.push.1.log -pos examples/orders.billing.push.1.pos -header=false

# kvd-check's status tells what it found (4: damage), so it is shown rather than fatal.
echo "\$ kvd-check examples/orders.billing.push.2.log"
status=0
TZ=UTC build/release/kvd/check/kvd-check examples/orders.billing.push.2.log || status=$?
echo "status $status"

echo
echo "\$ kvd-tail -n 3 -json examples/orders.billing.push.1.log"
build/release/kvd/tail/kvd-tail -n 3 -json examples/orders.billing.push.1.log
echo
echo "\$ kvd-pos examples/orders.billing.push.1.log"
build/release/kvd/pos/kvd-pos examples/orders.billing.push.1.log

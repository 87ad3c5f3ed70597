#!/usr/bin/env bash
# Writes the example queue files and position files under examples/ (or the directory
# given), byte for byte the same every time, so that the README's listing and check report
# can be reproduced. The files are written by make-queue, the test support's queue file
# writer; the second one is then damaged the way crashes damage queue files.
#   scripts/make-example.sh [dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/examples}"

bash "$root/scripts/setup.sh"
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target make-queue)

payloads=(
  '{"order":1042,"customer":{"name":"Zoë Ng","tier":"gold"},"items":[{"sku":"A-17","qty":2,"price":9.50},{"sku":"B-3","qty":1,"price":120}],"note":"gift <wrap>"}'
  'ping from billing-7'
  '[1, 2.50, 1e21, "caf\u00e9"]'
  '{"event":"refund","order":1042,"amount":-9.5,"at":"2025-12-15T12:30:00Z"}'
  ''
  '{"order":1043,"status":"pending"}'
)

# Created 2025-12-15T12:00:00Z, outdated a day later. The consumer has processed the
# first three records and stands at the fourth.
"$root/build/release/kvd/testing/make-queue" \
  -out "$out/orders.billing.push.1.log" -version 1 -max-count 1000 -created 1765800000 -outdate 1765886400 \
  -pos "$out/orders.billing.push.1.pos" -pos-after 3 -pos-events 3 \
  -- "${payloads[@]}"

# A queue whose file went through a crash: eight records, then a run of zeros over the
# fifth record's prefix (a block the crash left unwritten) and the last record cut short
# (an append that never finished). Its consumer has processed the first two records.
damaged=(
  '{"order":1044,"status":"created","total":31.5}'
  '{"order":1044,"status":"paid"}'
  '{"order":1045,"status":"created","total":8}'
  'ping from billing-7'
  '{"order":1045,"status":"paid"}'
  '{"order":1044,"status":"shipped","carrier":"~post~"}'
  '{"order":1046,"status":"created","total":120}'
  '{"order":1045,"status":"shipped","carrier":"~post~"}'
)
log="$out/orders.billing.push.2.log"
"$root/build/release/kvd/testing/make-queue" \
  -out "$log" -version 1 -max-count 1000 -created 1765800000 -outdate 1765886400 \
  -pos "$out/orders.billing.push.2.pos" -pos-after 2 -pos-events 2 \
  -- "${damaged[@]}"
# The fifth record starts after the 23-byte header block and four records of 6 bytes of
# framing each.
fifth=$((23 + 4 * 6 + ${#damaged[0]} + ${#damaged[1]} + ${#damaged[2]} + ${#damaged[3]}))
head -c 10 /dev/zero | dd of="$log" bs=1 seek="$fifth" conv=notrunc status=none
truncate -s -12 "$log"

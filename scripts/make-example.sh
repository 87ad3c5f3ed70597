#!/usr/bin/env bash
# Writes the example queue file and position file under examples/, byte for byte the same
# every time, so that the README's listing can be reproduced.
set -euo pipefail
out="${1:-$(dirname "$0")/../examples}"
queue="$out/orders.billing.push.1.log"
pos="$out/orders.billing.push.1.pos"

varint() {
  local v=$1
  while ((v >= 128)); do
    printf "\\x$(printf %02x $(((v & 127) | 128)))"
    v=$((v >> 7))
  done
  printf "\\x$(printf %02x "$v")"
}

be32() { printf "\\x$(printf %02x $((($1 >> 24) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $(($1 & 255)))"; }
be64() { be32 $((($1 >> 32) & 0xFFFFFFFF)); be32 $(($1 & 0xFFFFFFFF)); }

header() {
  # version 1, maxCount 1000, createdTime 2025-12-15T12:00:00Z, outdateTime a day later.
  printf '\x08'; varint 1
  printf '\x50'; varint 1000
  printf '\xa0\x01'; varint 1765800000
  printf '\xa8\x01'; varint 1765886400
}

record() {
  printf '~'; be32 "$(printf %s "$1" | wc -c)"; printf '~'; printf %s "$1"
}

payloads=(
  '{"order":1042,"customer":{"name":"Zoë Ng","tier":"gold"},"items":[{"sku":"A-17","qty":2,"price":9.50},{"sku":"B-3","qty":1,"price":120}],"note":"gift <wrap>"}'
  'ping from billing-7'
  '[1, 2.50, 1e21, "caf\u00e9"]'
  '{"event":"refund","order":1042,"amount":-9.5,"at":"2025-12-15T12:30:00Z"}'
  ''
  '{"order":1043,"status":"pending"}'
)

h=$(header | od -An -tx1 | wc -w)
{
  be32 "$h"
  header
  for p in "${payloads[@]}"; do record "$p"; done
} >"$queue"

# The consumer has processed the first three records and stands at the fourth.
offset=$((4 + h))
for p in "${payloads[@]:0:3}"; do offset=$((offset + 6 + $(printf %s "$p" | wc -c))); done
{ be64 "$offset"; be32 3; } >"$pos"

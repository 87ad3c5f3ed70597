#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
#   scripts/test.sh          debug build
#   scripts/test.sh asan     the same tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   scripts/test.sh json-portable   the JSON tests alone, with the scan that does without SSE2
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"

bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"

#!/usr/bin/env bash
# CI: the JSON component's tests with its portable string scan, the one a processor
# without SSE2 gets, so that it keeps compiling and passing where the other is chosen.
# Builds only the JSON test program and what it links.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/test.sh json-portable

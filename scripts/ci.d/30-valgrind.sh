#!/usr/bin/env bash
# CI: the tests that run the kvd-dump binary, with the binary under Valgrind.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/valgrind.sh

#!/usr/bin/env bash
# CI: formatting and the naming rule (scripts/style.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/style.sh

#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for the given number of seconds, 60 by default, starting from the seed
# corpora in fuzz/corpus/. Inputs that reach new code are kept in build/fuzz/corpus/, an
# input that makes a target fail in build/fuzz/artifacts/. Fails when any target fails.
#   scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build build/fuzz

targets=(header_fuzzer queue_file_fuzzer pretty_json_fuzzer options_fuzzer zone_fuzzer)
work=build/fuzz
mkdir -p "$work/artifacts"

# The targets write the files they read (queue files, zone data) in a directory of their
# own under TMPDIR; in memory when there is a tmpfs, and removed at the end.
tmp_root=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then tmp_root=/dev/shm; fi
scratch=$(mktemp -d "$tmp_root/kvd-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failed=()
report=()
for target in "${targets[@]}"; do
  corpus="$work/corpus/$target"
  log="$work/$target.log"
  mkdir -p "$corpus"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$work/artifacts/$target-")
  # absl keeps every zone it has loaded for the life of the process, and this target
  # loads one per input: the heap grows by design, and checking for leaks after every
  # input would cost most of the run.
  if [ "$target" = zone_fuzzer ]; then options+=(-detect_leaks=0); fi

  echo "== $target: $seconds s"
  if TMPDIR="$scratch" "$work/fuzz/$target" "${options[@]}" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    failed+=("$target")
    tail -n 80 "$log"
  fi
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$last")
  report+=("$(printf '%-20s %-6s %10s execs  %6s edges  %7s features  %6s inputs' \
    "$target" "$result" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}")")
done

echo
echo "Fuzzing, $seconds s per target (edges: coverage points reached; features: libFuzzer's"
echo "finer coverage signal; inputs: size of the working corpus):"
printf '  %s\n' "${report[@]}"
if ((${#failed[@]})); then
  echo "failed: ${failed[*]} (inputs in $work/artifacts/, logs in $work/*.log)"
  exit 1
fi

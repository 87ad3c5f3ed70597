#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for the given number of seconds, 60 by default, starting from the seed
# corpora in fuzz/corpus/. Inputs that reach new code are kept in build/fuzz/corpus/, an
# input that makes a target fail in build/fuzz/artifacts/. Fails when any target fails.
# The seed corpora are written by fuzz/make_corpus.cc; after changing it, run
#   cmake --build build/dev --target make-corpus && build/dev/make-corpus
#   scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

work=build/fuzz
# Every target that fuzz/CMakeLists.txt defines, as the build lists them.
mapfile -t targets <"$work/fuzz/fuzzers.txt"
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
  options=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/$target-")
  # absl keeps every zone it has loaded for the life of the process, and the zone target
  # loads one per input: its heap grows by design, by up to 50 MB a second. So it runs in
  # slices, each a fresh process that goes on from the corpus so far, and without the
  # leak check after every input, which would only report that growth.
  slice=$seconds
  if [ "$target" = zone_fuzzer ]; then
    options+=(-detect_leaks=0)
    slice=10
  fi

  echo "== $target: $seconds s"
  result=ok
  : >"$log"
  for ((left = seconds; left > 0; left -= slice)); do
    if ! TMPDIR="$scratch" "$work/fuzz/$target" -max_total_time=$((left < slice ? left : slice)) "${options[@]}" \
      "$corpus" "fuzz/corpus/$target" >>"$log" 2>&1; then
      result=FAILED
      failed+=("$target")
      tail -n 80 "$log"
      break
    fi
  done
  execs=$(awk '/stat::number_of_executed_units/ {n += $2} END {print n}' "$log")
  rss=$(awk '/stat::peak_rss_mb/ {if ($2 > m) m = $2} END {print m}' "$log")
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  edges=$(sed -n 's/.*Loaded 1 modules *(\([0-9]*\) inline 8-bit counters).*/\1/p' "$log" | tail -n 1)
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$last")
  report+=("$(printf '%-20s %-6s %10s execs  %11s edges  %6s features  %5s inputs  %5s MB peak' \
    "$target" "$result" "${execs:-?}" "${cov:-?}/${edges:-?}" "${ft:-?}" "${corp:-?}" "${rss:-?}")")
done

echo
echo "Fuzzing, $seconds s per target. Edges: coverage points reached, of all in the code the"
echo "target links; features: libFuzzer's finer coverage signal; inputs: the working corpus;"
echo "peak: resident memory."
printf '  %s\n' "${report[@]}"
if ((${#failed[@]})); then
  echo "failed: ${failed[*]} (inputs in $work/artifacts/, logs in $work/*.log)"
  exit 1
fi

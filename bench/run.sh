#!/usr/bin/env bash
# Builds kvd-dump and kvd-check in release mode, generates the benchmark queue files (fixed
# seed) and measures each scenario side by side with the tool a user would otherwise reach
# for (for kvd-check: cat reading the same bytes, and kvd-dump listing the same file): the
# two commands alternate, RUNS times each (default 5), and the medians are compared. Peak
# resident memory comes from GNU time, in a separate run.
#
#   bench/run.sh                 everything
#   RUNS=9 bench/run.sh          more runs per command
#   BENCH_DIR=/some/dir ...      where the generated files go (default build/bench-data)
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${RUNS:-5}"
data="${BENCH_DIR:-$PWD/build/bench-data}"

bash scripts/setup.sh >/dev/null
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
kvd="$PWD/build/bench/kvd/cmd/kvd-dump"
check="$PWD/build/bench/kvd/check/kvd-check"
gen="$PWD/build/bench/bench/gen_queue"
minimal="$PWD/build/bench/bench/min-listing"

mkdir -p "$data/quarter" "$data/many"
generate() {  # kind dir [--records N]
  local marker="$2/.$1${4:+-$4}"
  [ -e "$marker" ] && return
  "$gen" "$@"
  touch "$marker"
}
echo "generating benchmark files in $data ..." >&2
generate text-small "$data"
generate text-small "$data/quarter" --records 250000
generate text-large "$data"
generate json "$data"
generate json-big "$data"
generate json-deep "$data"
generate many "$data/many"

small="$data/bench.text.small.1.log"
quarter="$data/quarter/bench.text.small.1.log"
large="$data/bench.text.large.1.log"
objects="$data/bench.json.objects.1.log"
jsonl="$data/json.jsonl"
big="$data/bench.json.big.1.log"
deep="$data/bench.json.deep.1.log"
many="$data/many"

# Wall time of one run of a shell command, in microseconds. EPOCHREALTIME costs no
# process of its own, so the clock adds nothing to what it measures.
elapsed_us() {
  local start end
  start=${EPOCHREALTIME/./}
  eval "$1"
  end=${EPOCHREALTIME/./}
  echo $((end - start))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Medians of two commands run alternately; prints "<first µs> <second µs>".
side_by_side() {
  local a=() b=() i
  for ((i = 0; i < runs; i++)); do
    a+=("$(elapsed_us "$1")")
    b+=("$(elapsed_us "$2")")
  done
  echo "$(printf '%s\n' "${a[@]}" | median) $(printf '%s\n' "${b[@]}" | median)"
}

# Peak resident set of a command in KiB, output discarded. A status other than 0 is no
# failure here (kvd-check's says what it found); GNU time then writes a line about it
# before the figure.
peak_kib_of() {
  local f
  f=$(mktemp)
  /usr/bin/time -f %M -o "$f" "$@" >/dev/null || true
  tail -n 1 "$f"
  rm -f "$f"
}
peak_kib() { peak_kib_of "$kvd" "$@"; }

row() { printf '%-44s %10s %10s %9s %-12s %10s %-10s\n' "$@"; }
verdict() { awk -v v="$1" -v limit="$2" -v dir="$3" 'BEGIN { ok = (dir == "max") ? v <= limit : v >= limit; print ok ? "ok" : "MISSED" }'; }
sec() { awk -v us="$1" 'BEGIN { printf "%.3f", us / 1e6 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

echo
echo "kvd-dump benchmark: $runs alternating runs per command, medians; $(nproc) cores; $(date -u +%Y-%m-%dT%H:%MZ)"
echo
row "scenario" "kvd-dump s" "peer s" "ratio" "target" "peak RSS" "target"

versus_cat() {  # label file
  local label=$1 file=$2 target=$3 times kib r
  kib=$(peak_kib -pretty=false -file "$file")
  times=$(side_by_side "\"$kvd\" -pretty=false -file '$file' >/dev/null" "cat '$file' >/dev/null")
  r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.2f", x[1] / x[2] }')
  row "$label, >/dev/null vs cat" "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x" "<= ${target}x $(verdict "$r" "$target" max)" "$(mib "$kib")" "<= 16 MiB $(verdict "$kib" 16384 max)"
  times=$(side_by_side "\"$kvd\" -pretty=false -file '$file' | cat >/dev/null" "cat '$file' | cat >/dev/null")
  r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.2f", x[1] / x[2] }')
  row "$label, | cat vs cat | cat" "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x" "<= ${target}x $(verdict "$r" "$target" max)" "" ""
}

versus_cat "(a) 1,000,000 x 100 B text" "$small" 4
versus_cat "(b) 256 MiB of 4 KiB text" "$large" 2

# The least work that lists the same bytes (bench/min_listing.cc). It formats header times
# in UTC only, so both run with TZ=UTC; and it must list exactly what kvd-dump lists, or
# its times would mean nothing.
for file in "$small" "$large"; do
  if ! cmp -s <(TZ=UTC "$kvd" -pretty=false -file "$file") <(TZ=UTC "$minimal" "$file"); then
    echo "bench: min-listing and kvd-dump list $file differently" >&2
    exit 1
  fi
done
versus_minimal() {  # label file target
  local label=$1 file=$2 target=$3 times r
  times=$(side_by_side "TZ=UTC \"$kvd\" -pretty=false -file '$file' >/dev/null" "TZ=UTC \"$minimal\" '$file' >/dev/null")
  r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.2f", x[1] / x[2] }')
  row "$label, >/dev/null vs least work" "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x" "<= ${target}x $(verdict "$r" "$target" max)" "" ""
  times=$(side_by_side "TZ=UTC \"$kvd\" -pretty=false -file '$file' | cat >/dev/null" "TZ=UTC \"$minimal\" '$file' | cat >/dev/null")
  r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.2f", x[1] / x[2] }')
  row "$label, | cat vs least work" "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x" "<= ${target}x $(verdict "$r" "$target" max)" "" ""
}
versus_minimal "(a) 1,000,000 x 100 B text" "$small" 1.15
versus_minimal "(b) 256 MiB of 4 KiB text" "$large" 1.15

times=$(side_by_side "\"$kvd\" -file '$objects' >/dev/null" "jq -S . '$jsonl' >/dev/null")
r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.1f", x[2] / x[1] }')
row "(c) 200,000 JSON objects vs jq -S ." "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x fast" ">= 20x $(verdict "$r" 20 min)" "$(mib "$(peak_kib -file "$objects")")" ""

for pair in "(d) one 10 MiB JSON payload:$big" "(e) 10000 nested arrays:$deep"; do
  label=${pair%%:*}
  file=${pair#*:}
  times=$(side_by_side "\"$kvd\" -file '$file' >/dev/null" "true")
  kib=$(peak_kib -file "$file")
  payload_kib=$(($(stat -c %s "$file") / 1024))
  if [ "$label" = "(d) one 10 MiB JSON payload" ]; then
    x=$(awk -v k="$kib" -v p="$payload_kib" 'BEGIN { printf "%.1f", k / p }')
    row "$label" "$(sec "${times% *}")" "" "" "" "$(mib "$kib")" "${x}x payload, <= 10x $(verdict "$x" 10 max)"
  else
    row "$label" "$(sec "${times% *}")" "" "" "" "$(mib "$kib")" ""
  fi
done

times=$(side_by_side "\"$kvd\" -pretty=false -file '$small' >/dev/null" "\"$kvd\" -pretty=false -file '$quarter' >/dev/null")
r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.2f", x[1] / x[2] }')
row "linear: 1,000,000 vs 250,000 records" "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x" "<= 4.4x $(verdict "$r" 4.4 max)" "" ""

echo
row "kvd-check scenario" "check s" "peer s" "ratio" "target" "peak RSS" "target"

times=$(side_by_side "\"$check\" '$small' >/dev/null" "cat '$small' >/dev/null")
r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.2f", x[1] / x[2] }')
kib=$(peak_kib_of "$check" "$small")
row "(f) 1,000,000 x 100 B text vs cat" "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x" "<= 1.5x $(verdict "$r" 1.5 max)" "$(mib "$kib")" "<= 16 MiB $(verdict "$kib" 16384 max)"

times=$(side_by_side "\"$check\" -stats '$objects' >/dev/null" "\"$kvd\" -file '$objects' >/dev/null")
r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.2f", x[1] / x[2] }')
kib=$(peak_kib_of "$check" -stats "$objects")
largest=$kib
row "(g) -stats, 200,000 JSON vs kvd-dump" "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x" "<= 0.5x $(verdict "$r" 0.5 max)" "$(mib "$kib")" "<= 16 MiB $(verdict "$kib" 16384 max)"

# Peak memory with -stats, which hands every payload over whole: the largest files, then
# directories, which may cost no more than their largest file. The allowance covers the
# list of names a directory brings and the noise of measuring resident memory.
allowance=512
for pair in "1,000,000 x 100 B text:$small" "256 MiB of 4 KiB text:$large" "one 10 MiB JSON payload:$big" "10000 nested arrays:$deep"; do
  kib=$(peak_kib_of "$check" -stats "${pair#*:}")
  if ((kib > largest)); then largest=$kib; fi
  row "(h) -stats, ${pair%%:*}" "" "" "" "" "$(mib "$kib")" "<= 16 MiB $(verdict "$kib" 16384 max)"
done
directory_row() {  # label dir peak-of-its-largest-file
  local kib
  kib=$(peak_kib_of "$check" -stats "$2")
  row "$1" "" "" "" "" "$(mib "$kib")" "<= $(mib "$3") + 0.5 $(verdict "$kib" $(($3 + allowance)) max)"
}
directory_row "(i) -stats, the bench directory (5 files)" "$data" "$largest"
biggest=$(stat -c '%s %n' "$many"/*.log | sort -n | tail -n 1 | cut -d ' ' -f 2-)
directory_row "(j) -stats, 1,000 files vs the largest" "$many" "$(peak_kib_of "$check" -stats "$biggest")"

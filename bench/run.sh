#!/usr/bin/env bash
# Builds kvd-dump, kvd-check and kvd-tail in release mode, generates the benchmark queue
# files (fixed seed) and measures each scenario side by side with the tool a user would
# otherwise reach for (cat, jq, simdjson-pretty: a sorted, indented printer on simdjson; for
# kvd-check: cat reading the same bytes, and kvd-dump listing the same file; for kvd-tail:
# jq, and kvd-check's scan) or with the least work that does the same (min-listing, head
# -c): the two commands alternate, RUNS times each (default 5), and the medians are
# compared. Peak resident memory comes from GNU time, in a separate run. kvd-tail's rows
# also time records on their way through -f (tail-latency) and count the wakeups of a
# follower that waits.
#
#   bench/run.sh                 everything
#   RUNS=9 bench/run.sh          more runs per command
#   BENCH_DIR=/some/dir ...      where the generated files go (default build/bench-data)
#   BENCH_ONLY=tail bench/run.sh the kvd-tail rows alone
#   BENCH_ONLY=listing ...       kvd-dump's listing rows alone, (a) and (b) against cat and
#                                the least work
#   BENCH_ONLY=pretty ...        the pretty-printer's peak memory on its eleven shapes alone
#   BENCH_ONLY=c ...             row (c) alone, the pretty-printer against jq and
#                                simdjson-pretty on 200,000 objects
#   BENCH_ONLY=queue-tail ...    kvd-tail over a queue of 1,000 files against one file of
#                                the same records
#   BENCH_ONLY=queue-check ...   kvd-check's queue summary on 1,000 files alone
#   BENCH_ONLY=completion ...    bash completion of a queue operand, a QUEUE name and a
#                                position file in a directory of 10,000 queue files
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${RUNS:-5}"
data="${BENCH_DIR:-$PWD/build/bench-data}"
only="${BENCH_ONLY:-}"

bash scripts/setup.sh >/dev/null
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
kvd="$PWD/build/bench/kvd/dump/kvd-dump"
check="$PWD/build/bench/kvd/check/kvd-check"
gen="$PWD/build/bench/bench/gen_queue"
minimal="$PWD/build/bench/bench/min-listing"
simdjson="$PWD/build/bench/bench/simdjson-pretty"
tail="$PWD/build/bench/kvd/tail/kvd-tail"
latency="$PWD/build/bench/bench/tail-latency"

mkdir -p "$data/quarter" "$data/many" "$data/resync" "$data/breaks" "$data/names" "$data/shapes" "$data/queue"
generate() {  # kind dir [--records N]
  local marker="$2/.$1${4:+-$4}"
  [ -e "$marker" ] && return
  "$gen" "$@"
  touch "$marker"
}
echo "generating benchmark files in $data ..." >&2
# kvd-tail's queue row needs its queue alone.
generate queue "$data/queue"
generate queue-large "$data/queue"
if [[ $only == queue-tail ]]; then
  :
# Row (c) needs the objects alone; the other files take most of the generating.
elif [[ $only != c ]]; then
  generate text-small "$data"
  generate text-small "$data/quarter" --records 250000
  generate text-large "$data"
fi
# Data generated before the objects held coordinates and readings lacks them.
if ! head -c 4096 "$data/json.jsonl" 2>/dev/null | grep -q '"readings"'; then rm -f "$data/.json" "$data/.json-big"; fi
if [[ $only != queue-tail ]]; then
  generate json "$data"
  # Data generated before json-big wrote the document on its own as well lacks that file.
  [ -e "$data/json.big.json" ] || rm -f "$data/.json-big"
  generate json-big "$data"
fi
if [[ $only != c && $only != queue-tail ]]; then
  generate json-deep "$data"
  generate json-nested "$data"
  generate json-shapes "$data/shapes"
  generate many "$data/many"
  generate resync "$data/resync"
  generate breaks "$data/breaks"
  generate names "$data/names"
fi

small="$data/bench.text.small.1.log"
quarter="$data/quarter/bench.text.small.1.log"
large="$data/bench.text.large.1.log"
objects="$data/bench.json.objects.1.log"
jsonl="$data/json.jsonl"
big="$data/bench.json.big.1.log"
bigjson="$data/json.big.json"
deep="$data/bench.json.deep.1.log"
nested="$data/bench.json.nested.1.log"
many="$data/many"
hostile="$data/resync/bench.resync.hostile.1.log"
same_size="$data/resync/bench.resync.clean.1.log"
breaks="$data/breaks/bench.breaks.many.1.log"
names="$data/names"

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

row() { printf '%-44s %10s %10s %9s %-12s %10s %-27s %s\n' "$@"; }
verdict() { awk -v v="$1" -v limit="$2" -v dir="$3" 'BEGIN { ok = (dir == "max") ? v <= limit : v >= limit; print ok ? "ok" : "MISSED" }'; }
sec() { awk -v us="$1" 'BEGIN { printf "%.3f", us / 1e6 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# The kvd-tail rows: catching up against the least work and the peers, peak memory on
# every file, the delay of a record on its way through -f, and the cost of waiting.
tail_rows() {
  local times r kib x form worst worst_form file label pair
  echo
  row "kvd-tail scenario" "tail s" "peer s" "ratio" "target" "peak RSS" "target" ""

  # kvd-tail lists the records as min-listing does, only without the six header lines
  # before them and the total after them; those few hundred bytes are all the difference
  # in work, so min-listing stays the least work for the same record lines.
  if ! cmp -s <("$tail" -n +1 -pretty=false "$small") <(TZ=UTC "$minimal" "$small" | sed '1,6d;$d'); then
    echo "bench: kvd-tail -n +1 -pretty=false and min-listing list $small differently" >&2
    exit 1
  fi
  times=$(side_by_side "\"$tail\" -n +1 -pretty=false '$small' >/dev/null" "TZ=UTC \"$minimal\" '$small' >/dev/null")
  r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.2f", x[1] / x[2] }')
  row "-n +1 -pretty=false, 100 B text vs least" "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x" "<= 1.15x $(verdict "$r" 1.15 max)" "" ""

  # The payloads of -json must be the documents jq reads, or the race means nothing; the
  # first thousand tell.
  if ! cmp -s <("$tail" -n +1 -json "$objects" | head -n 1000 | jq -c .payload) <(head -n 1000 "$jsonl" | jq -c .); then
    echo "bench: kvd-tail -json's payloads of $objects are not the documents of $jsonl" >&2
    exit 1
  fi
  times=$(side_by_side "\"$tail\" -n +1 -json '$objects' >/dev/null" "jq -c . '$jsonl' >/dev/null")
  r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.1f", x[2] / x[1] }')
  row "-json, 200,000 JSON objects vs jq -c ." "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x fast" ">= 10x $(verdict "$r" 10 min)" "" ""

  # Both take a few tens of milliseconds, most of it starting the process: more runs, so
  # that the medians hold still.
  times=$(runs=$((runs * 3)) side_by_side "\"$tail\" -n 10 '$small' >/dev/null" "\"$check\" '$small' >/dev/null")
  r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.2f", x[1] / x[2] }')
  row "-n 10, 1,000,000 x 100 B vs kvd-check" "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x" "<= 1.2x $(verdict "$r" 1.2 max)" "" ""

  # Peak memory on each file in every output and start, and following it: -f ends when a
  # short-lived process has (after catching up, whatever the order), or with -count. The
  # 1,000 and 100,000 files of the directories are small files of the same records.
  # Damaged files end with status 4 and a diagnostic, which is not the figure.
  tail_peak() { peak_kib_of "$tail" "$@" 2>/dev/null; }
  follow_peak() {
    local p kib
    sleep 0.2 &
    p=$!
    kib=$(tail_peak -f -pid "$p" "$@")
    wait "$p"
    echo "$kib"
  }
  for pair in "1,000,000 x 100 B text:$small" "256 MiB of 4 KiB text:$large" "200,000 JSON objects:$objects" \
    "one 10 MiB JSON payload:$big" "10000 nested arrays:$deep" "2,500 arrays 1,000 deep:$nested" \
    "resync, hostile:$hostile" "resync, clean:$same_size" "2,000,000 breaks:$breaks"; do
    label=${pair%%:*}
    file=${pair#*:}
    worst=0
    for form in "-n 10" "-n +1" "-n +1 -pretty=false" "-n +1 -json" "-n +1 -raw" "-f -n +1" "-f -n +1 -json"; do
      # shellcheck disable=SC2086 # the forms are several words on purpose
      if [[ $form == -f* ]]; then kib=$(follow_peak ${form#-f } "$file"); else kib=$(tail_peak $form "$file"); fi
      if ((kib > worst)); then
        worst=$kib
        worst_form=$form
      fi
    done
    if [[ $file == "$big" ]]; then
      x=$(awk -v k="$worst" -v p="$(($(stat -c %s "$bigjson") / 1024))" 'BEGIN { printf "%.1f", k / p }')
      row "peak, $label" "" "" "" "" "$(mib "$worst")" "${x}x payload, <= 3x $(verdict "$x" 3 max)" "worst: $worst_form"
    else
      row "peak, $label" "" "" "" "" "$(mib "$worst")" "<= 16 MiB $(verdict "$worst" 16384 max)" "worst: $worst_form"
    fi
  done
  kib=$(tail_peak -f -count 1000000 -n +1 "$small")
  row "peak, -f until -count 1000000, 100 B text" "" "" "" "" "$(mib "$kib")" "<= 16 MiB $(verdict "$kib" 16384 max)" ""
  for form in "-n +1 -json" "-f -n +1 -json"; do
    # shellcheck disable=SC2086 # the forms are several words on purpose
    if [[ $form == -f* ]]; then kib=$(follow_peak ${form#-f } "$big"); else kib=$(tail_peak $form "$big"); fi
    x=$(awk -v k="$kib" -v p="$(($(stat -c %s "$bigjson") / 1024))" 'BEGIN { printf "%.1f", k / p }')
    row "$form, one 10 MiB JSON payload" "" "" "" "" "$(mib "$kib")" "${x}x payload, <= 3x $(verdict "$x" 3 max)" ""
  done

  # From the writer's write() returning to the line on kvd-tail's pipe (bench/tail_latency.cc).
  local figures median p99 most
  for form in -raw -json; do
    figures=$("$latency" "$tail" "$form" 1000 3)
    read -r median p99 most <<<"$figures"
    row "latency -f $form: median of 1,000 in 3 s" "" "" "$median ms" "<= 5 ms $(verdict "$median" 5 max)" "" ""
    row "latency -f $form: 99th percentile" "" "" "$p99 ms" "<= 50 ms $(verdict "$p99" 50 max)" "" "" "largest $most ms"
  done

  # Waiting costs nothing while nothing is written: the voluntary context switches of a
  # follower over 10 idle seconds, once it has printed the last records into a pipe and
  # waits; with -poll for comparison, which wakes up as often as it is told. Both wait at
  # the same time, so the row takes 10 seconds, not 20.
  local idle pids=() before=() after=() i
  idle=$(mktemp -d)
  "$gen" text-small "$idle" --records 100
  switches() { awk '/^voluntary_ctxt_switches/ { s += $2 } END { print s }' /proc/"$1"/task/*/status; }
  for form in "" "-poll 1s"; do
    mkfifo "$idle/out${#pids[@]}"
    cat "$idle/out${#pids[@]}" >"$idle/lines${#pids[@]}" &
    # shellcheck disable=SC2086 # the form is two words on purpose
    "$tail" -f -raw $form "$idle/bench.text.small.1.log" >"$idle/out${#pids[@]}" &
    pids+=($!)
  done
  for i in 0 1; do
    for ((tries = 0; tries < 100; tries++)); do
      (($(wc -l <"$idle/lines$i") >= 10)) && break
      sleep 0.1
    done
  done
  sleep 0.5
  for i in 0 1; do before+=("$(switches "${pids[$i]}")"); done
  sleep 10
  for i in 0 1; do after+=("$(switches "${pids[$i]}")"); done
  kill "${pids[@]}"
  wait
  rm -rf "$idle"
  r=$((after[0] - before[0]))
  row "idle 10 s, -f: voluntary context switches" "" "" "$r" "<= 2 $(verdict "$r" 2 max)" "" ""
  row "idle 10 s, -f -poll 1s: the same" "" "" "$((after[1] - before[1]))" "(none)" "" ""
}

# kvd-tail over a queue of 1,000 files of 1,000 records (of 100 and of 1,000 bytes) against
# the same records in one file: the queue's files cost no more than their opening, the
# directory listed once. The small files take a few tens of milliseconds, so more runs, that
# the medians hold still.
queue_tail_rows() {
  local size queue joined times r kib kib_joined what
  echo
  row "kvd-tail over a queue" "queue s" "file s" "ratio" "target" "peak RSS" "target" "file RSS"
  for size in text large; do
    queue="$data/queue/bench.queue.$size" joined="$data/queue/bench.joined.$size.1.log"
    if ! cmp -s <("$tail" -n +1 -raw "$queue") <("$tail" -n +1 -raw "$joined"); then
      echo "bench: kvd-tail reads the queue $queue and the file $joined differently" >&2
      exit 1
    fi
    times=$(runs=$((runs * 3)) side_by_side "\"$tail\" -n +1 -pretty=false '$queue' >/dev/null" \
      "\"$tail\" -n +1 -pretty=false '$joined' >/dev/null")
    r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.2f", x[1] / x[2] }')
    kib=$(peak_kib_of "$tail" -n +1 -pretty=false "$queue")
    kib_joined=$(peak_kib_of "$tail" -n +1 -pretty=false "$joined")
    what="1,000 files of 106 KB vs one"
    [[ $size == large ]] && what="1,000 files of 1 MB vs one"
    row "-n +1 -pretty=false, $what" "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x" "<= 1.05x $(verdict "$r" 1.05 max)" "$(mib "$kib")" "<= 16 MiB $(verdict "$kib" 16384 max)" "$(mib "$kib_joined")"
  done
}

if [[ $only == queue-tail ]]; then
  echo
  echo "kvd-tail over a queue: $((runs * 3)) alternating runs per command, medians; $(nproc) cores; $(date -u +%Y-%m-%dT%H:%MZ)"
  queue_tail_rows
  exit 0
fi

c_rows() {
  times=$(side_by_side "\"$kvd\" -file '$objects' >/dev/null" "jq -S . '$jsonl' >/dev/null")
  r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.1f", x[2] / x[1] }')
  row "(c) 200,000 float/escape objects vs jq -S ." "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x fast" ">= 20x $(verdict "$r" 20 min)" "$(mib "$(peak_kib -file "$objects")")" ""

  # simdjson-pretty prints the documents that kvd-dump lists, without the record lines; it
  # must print exactly kvd-dump's indented text, or its times would mean nothing.
  documents_of() { grep -v -E '^(#[0-9]+ offset=[0-9]+ length=[0-9]+|Total messages: [0-9]+)$'; }
  for pair in "$objects:$jsonl" "$big:$bigjson"; do
    if ! cmp -s <("$kvd" -header=false -file "${pair%%:*}" | documents_of) <("$simdjson" "${pair#*:}"); then
      echo "bench: simdjson-pretty prints ${pair#*:} differently from kvd-dump's listing of ${pair%%:*}" >&2
      exit 1
    fi
  done

  times=$(side_by_side "\"$kvd\" -file '$objects' >/dev/null" "\"$simdjson\" '$jsonl' >/dev/null")
  r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.2f", x[2] / x[1] }')
  row "(c) 200,000 float/escape objects vs simdjson" "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x fast" ">= 1.6x $(verdict "$r" 1.6 min)" "" "" "$(mib "$(peak_kib_of "$simdjson" "$jsonl")")"
}

# The pretty-printer's peak memory on one 10 MiB payload of each shape, in kvd-dump's
# listing and kvd-tail's (both print it with the same printer), against the payload: the
# record is in memory whole, and the printer may hold twice as much again at most.
pretty_rows() {
  local shape file payload kib x
  echo
  row "pretty-printer, one 10 MiB payload" "" "" "" "" "peak RSS" "target" ""
  for shape in "digits:5 million one-digit numbers" "towers:arrays 1,000 deep side by side" \
    "members:one object of 600,000 members" "empty:3.5 million empty objects" "strings:2.6 million short strings" \
    "floats:560,000 doubles of full precision" "tiny:1.2 million members, short keys" \
    "deep:objects 9,999 deep side by side" "same:1.7 million members, one key" \
    "alternate:1.7 million members, two keys by turns" \
    "escaped:730,000 keys with escapes"; do
    file="$data/shapes/bench.shape.${shape%%:*}.1.log"
    payload=$(($(stat -c %s "$file") / 1024))
    for form in kvd-dump kvd-tail; do
      if [[ $form == kvd-dump ]]; then kib=$(peak_kib -file "$file"); else kib=$(peak_kib_of "$tail" -n +1 "$file"); fi
      x=$(awk -v k="$kib" -v p="$payload" 'BEGIN { printf "%.2f", k / p }')
      row "$form, ${shape#*:}" "" "" "" "" "$(mib "$kib")" "${x}x payload, <= 3x $(verdict "$x" 3 max)" ""
    done
  done
}

# kvd-check over a queue of 1,000 files (the sizes of row (j)) whose consumer stands at the
# end of file 500: the queue given as a queue, which ends with its summary (the line, the
# JSON object, the metrics' backlog), against the same files named one by one, which have
# none, at most 5% more; and its peak memory against the largest file's, as a directory's
# may be (row (j)). Both take some 25 ms, so more runs, that the medians hold still.
queue_check_rows() {
  local qdir="$data/queue-check" times r kib alone form size memory
  if [ ! -e "$qdir/.ready" ]; then
    rm -rf "$qdir"
    mkdir -p "$qdir"
    "$gen" many "$qdir"
    size=$(stat -c %s "$qdir/bench.many.small.500.log")
    # Offset (8 bytes) and processed events (4 bytes), big-endian: 200 records in file 500.
    perl -e 'print pack("q>L>", $ARGV[0], 200)' "$size" >"$qdir/bench.many.small.500.pos"
    touch "$qdir/.ready"
  fi
  local queue="$qdir/bench.many.small"
  echo
  row "kvd-check queue, 1,000 files" "queue s" "files s" "ratio" "target" "peak RSS" "target" ""
  alone=$(peak_kib_of "$check" "$(stat -c '%s %n' "$qdir"/*.log | sort -n | tail -n 1 | cut -d ' ' -f 2-)")
  for form in "" "-json" "-q -prom -"; do
    # shellcheck disable=SC2086 # the form is words on purpose
    times=$(runs=$((runs * 3)) side_by_side "\"$check\" $form '$queue' >/dev/null" "\"$check\" $form '$qdir'/*.log >/dev/null")
    r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.2f", x[1] / x[2] }')
    # shellcheck disable=SC2086
    kib=$(peak_kib_of "$check" $form "$queue")
    # The metrics' own bound is row (p)'s.
    if [[ $form == *-prom* ]]; then
      memory="<= 16 MiB $(verdict "$kib" 16384 max)"
    else
      memory="<= $(mib "$alone") + 0.5 $(verdict "$kib" $((alone + 512)) max)"
    fi
    row "summary ${form:-text} vs the files named" "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x" "<= 1.05x $(verdict "$r" 1.05 max)" \
      "$(mib "$kib")" "$memory"
  done
}

# Bash completion in a directory of 10,000 queue files (100 queues of 100 files, a space in
# every name), timed inside one bash: the completion function alone, as readline waits for
# it, with COMP_WORDS as bash sets them; RUNS * 3 runs a case, the median against 50 ms.
completion_rows() {
  local cdir="$data/completion" script="$PWD/build/bench/completion/kvd" q n label words ms
  if [ ! -e "$cdir/.ready" ]; then
    rm -rf "$cdir"
    mkdir -p "$cdir"
    for q in $(seq 1 100); do
      for n in $(seq 1 100); do : >"$cdir/orders $q.billing.push.$n.log"; done
    done
    touch "$cdir/orders 1.billing.push.1.pos" "$cdir/.ready"
  fi
  echo
  row "completion, 10,000 queue files" "median ms" "" "" "target" "offered" "" ""
  local -a cases=(
    "queue operand, nothing typed|tail|"
    "QUEUE names and files, orders 5 typed|tail|orders\\ 5"
    "kvd-check's operand, nothing typed|check|"
    "position files after -pos|check|-pos|"
  )
  local c
  for c in "${cases[@]}"; do
    IFS='|' read -ra words <<<"$c|"
    label=${words[0]}
    # The words after the label, the last one as typed so far.
    read -r ms n < <(cd "$cdir" && bash --norc --noprofile -c '
      . "$1" && runs=$2 && shift 2
      COMP_WORDS=("$@") COMP_CWORD=$(($# - 1))
      for ((i = 0; i < runs; i++)); do
        t0=$EPOCHREALTIME
        _kvd_complete_kvd
        t1=$EPOCHREALTIME
        times+=($((${t1/./} - ${t0/./})))
      done
      printf "%d\n" "${times[@]}" | sort -n |
        awk -v n="${#COMPREPLY[@]}" "{ v[NR] = \$1 } END { printf \"%.1f %d\\n\", v[int((NR + 1) / 2)] / 1000, n }"
      ' bash "$script" $((runs * 3)) kvd "${words[@]:1}")
    row "$label" "$ms" "" "" "<= 50 ms $(verdict "$ms" 50 max)" "$n" "" ""
  done
}

if [[ $only == completion ]]; then
  echo
  echo "completion benchmark: $((runs * 3)) runs a case, medians; $(nproc) cores; $(date -u +%Y-%m-%dT%H:%MZ)"
  completion_rows
  exit 0
fi

if [[ $only == pretty ]]; then
  echo
  echo "pretty-printer memory: $(date -u +%Y-%m-%dT%H:%MZ)"
  pretty_rows
  exit 0
fi

if [[ $only == c ]]; then
  echo
  echo "kvd-dump row (c): $runs alternating runs per command, medians; $(nproc) cores; $(date -u +%Y-%m-%dT%H:%MZ)"
  echo
  row "scenario" "kvd-dump s" "peer s" "ratio" "target" "peak RSS" "target" "peer RSS"
  c_rows
  exit 0
fi

if [[ $only == tail ]]; then
  echo
  echo "kvd-tail benchmark: $runs alternating runs per command, medians; $(nproc) cores; $(date -u +%Y-%m-%dT%H:%MZ)"
  tail_rows
  exit 0
fi

if [[ $only == queue-check ]]; then
  echo
  echo "kvd-check queue benchmark: $((runs * 3)) alternating runs per command, medians; $(nproc) cores; $(date -u +%Y-%m-%dT%H:%MZ)"
  queue_check_rows
  exit 0
fi

echo
echo "kvd-dump benchmark: $runs alternating runs per command, medians; $(nproc) cores; $(date -u +%Y-%m-%dT%H:%MZ)"
echo
row "scenario" "kvd-dump s" "peer s" "ratio" "target" "peak RSS" "target" "peer RSS"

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
if [[ $only == listing ]]; then exit 0; fi

c_rows

times=$(side_by_side "\"$kvd\" -file '$big' >/dev/null" "\"$simdjson\" '$bigjson' >/dev/null")
r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.2f", x[1] / x[2] }')
kib=$(peak_kib -file "$big")
x=$(awk -v k="$kib" -v p="$(($(stat -c %s "$bigjson") / 1024))" 'BEGIN { printf "%.1f", k / p }')
row "(d) one 10 MiB JSON payload vs simdjson" "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x" "<= 0.8x $(verdict "$r" 0.8 max)" "$(mib "$kib")" "${x}x payload, <= 3x $(verdict "$x" 3 max)" "$(mib "$(peak_kib_of "$simdjson" "$bigjson")")"

times=$(side_by_side "\"$kvd\" -file '$deep' >/dev/null" "true")
kib=$(peak_kib -file "$deep")
row "(e) 10000 nested arrays" "$(sec "${times% *}")" "" "" "" "$(mib "$kib")" "<= 32 MiB $(verdict "$kib" 32768 max)"

# 2,500 arrays nested 1,000 deep: the indented form is 1000 times the document. The least
# work that writes as many bytes is head -c from /dev/zero, and the ratio is of rates: the
# yardstick's time over kvd-dump's. The form's size follows from the shape: each of the
# 999 outer levels of an element adds its bracket, a line break and its child's
# indentation before the child and a line break, its own indentation and its bracket after
# it; each element comes with its indentation, a line break and, all but the last, a
# comma. The few hundred bytes beyond it are the header and record lines.
bytes=$("$kvd" -file "$nested" | wc -c)
indented=$(awk 'BEGIN { e = 2; for (k = 0; k < 999; k++) e += 10 + 4 * k; printf "%.0f", 4 + 2500 * (3 + e) + 2499 }')
whole=$(awk -v n="$bytes" -v p="$indented" 'BEGIN { print (n >= p && n < p + 1024) ? 1 : 0 }')
times=$(side_by_side "\"$kvd\" -file '$nested' >/dev/null" "head -c $bytes /dev/zero >/dev/null")
r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.2f", x[2] / x[1] }')
kib=$(peak_kib -file "$nested")
rate="MISSED"
if ((whole)); then rate=$(verdict "$r" 0.5 min); fi
row "(f) 2,500 arrays 1,000 deep vs head -c" "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x rate" ">= 0.5x $rate" "$(mib "$kib")" "<= 32 MiB $(verdict "$kib" 32768 max)"
if ((!whole)); then
  echo "    kvd-dump printed $bytes bytes, not the whole indented form ($indented bytes and the header)"
fi

times=$(side_by_side "\"$kvd\" -pretty=false -file '$small' >/dev/null" "\"$kvd\" -pretty=false -file '$quarter' >/dev/null")
r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.2f", x[1] / x[2] }')
row "linear: 1,000,000 vs 250,000 records" "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x" "<= 4.4x $(verdict "$r" 4.4 max)" "" ""

echo
row "kvd-check scenario" "check s" "peer s" "ratio" "target" "peak RSS" "target" ""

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
for pair in "1,000,000 x 100 B text:$small" "256 MiB of 4 KiB text:$large" "one 10 MiB JSON payload:$big" "10000 nested arrays:$deep" \
  "2,500 arrays 1,000 deep:$nested"; do
  kib=$(peak_kib_of "$check" -stats "${pair#*:}")
  if ((kib > largest)); then largest=$kib; fi
  row "(h) -stats, ${pair%%:*}" "" "" "" "" "$(mib "$kib")" "<= 16 MiB $(verdict "$kib" 16384 max)"
done
directory_row() {  # label dir peak-of-its-largest-file
  local kib
  kib=$(peak_kib_of "$check" -stats "$2")
  row "$1" "" "" "" "" "$(mib "$kib")" "<= $(mib "$3") + 0.5 $(verdict "$kib" $(($3 + allowance)) max)"
}
directory_row "(i) -stats, the bench directory ($(find "$data" -maxdepth 1 -name '*.log' | wc -l) files)" "$data" "$largest"
biggest=$(stat -c '%s %n' "$many"/*.log | sort -n | tail -n 1 | cut -d ' ' -f 2-)
directory_row "(j) -stats, 1,000 files vs the largest" "$many" "$(peak_kib_of "$check" -stats "$biggest")"

# Damage followed by a plausible record prefix every 6 bytes, none of them the start of
# intact records, against a clean file of 4 KiB records of the same size: the search for
# intact records may cost no more than a few plain checks, whatever the bytes. The check
# says status 4. With -salvage the damaged file is scanned twice, once more to copy what is
# intact (here the header alone), so twice the limit.
times=$(side_by_side "\"$check\" '$hostile' >/dev/null || true" "\"$check\" '$same_size' >/dev/null")
r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.2f", x[1] / x[2] }')
kib=$(peak_kib_of "$check" "$hostile")
row "(k) resync: hostile vs clean, same size" "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x" "<= 4x $(verdict "$r" 4 max)" "$(mib "$kib")" "<= 16 MiB $(verdict "$kib" 16384 max)"
copies="$data/resync-copies"
times=$(side_by_side "rm -rf '$copies'; \"$check\" -salvage '$copies' '$hostile' >/dev/null || true" \
  "rm -rf '$copies'; \"$check\" -salvage '$copies' '$same_size' >/dev/null")
r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.2f", x[1] / x[2] }')
kib=$(rm -rf "$copies" && peak_kib_of "$check" -salvage "$copies" "$hostile")
rm -rf "$copies"
row "(l) resync -salvage: hostile vs clean" "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x" "<= 8x $(verdict "$r" 8 max)" "$(mib "$kib")" "<= 16 MiB $(verdict "$kib" 16384 max)"

# The report of a file with 2,000,000 breaks, the first 1,000 of them with 4 KiB of bytes
# on either side: written as it goes, never gathered whole, it takes no more memory than a
# report of one break; and the JSON report, which shows no bytes, no more either.
for form in "-context 4096" "-json" "-context 4096 -stats"; do
  # shellcheck disable=SC2086 # the form is two words on purpose
  kib=$(peak_kib_of "$check" $form "$breaks")
  row "(m) 2,000,000 breaks, $form" "" "" "" "" "$(mib "$kib")" "<= 16 MiB $(verdict "$kib" 16384 max)"
done

# A directory of 100,000 queue files holds its names while it is checked: the bound the
# manual page states, about 200 bytes a file over one file's check.
kib=$(peak_kib_of "$check" -q "$names")
kib_names=$kib
alone=$(peak_kib_of "$check" -q "$names/bench.names.small.1.log")
per=$(awk -v k="$kib" -v a="$alone" 'BEGIN { printf "%.0f", (k - a) * 1024 / 100000 }')
row "(n) a directory of 100,000 files" "" "" "" "" "$(mib "$kib")" "${per} B a file, <= 200 $(verdict "$per" 200 max)"

# -prom on the bench directory, the metrics written to a file on the same disk, as a
# textfile directory would hold them: at most 5% more than the check alone. Both take a few
# tens of milliseconds, so more runs, that the medians hold still. The 1,000 small files
# show the other extreme, with no target: some 2 KiB of metrics each, 2 MB in all, whose
# writing and renaming over the last run's take a few milliseconds beside a check of some
# 25. With 100,000 files the metrics gather at most 150 bytes a file beyond the names, a
# buffer of 1 MiB included; their text, some 200 MB, is written as it is made.
prom_file="$PWD/build/bench/kvd-check.prom"
prom_row() {  # label dir [target]
  local times r kib verdict_text="(none)"
  times=$(runs=$((runs * 3)) side_by_side "\"$check\" -q -prom '$prom_file' '$2'" "\"$check\" -q '$2'")
  r=$(awk -v t="$times" 'BEGIN { split(t, x, " "); printf "%.2f", x[1] / x[2] }')
  kib=$(peak_kib_of "$check" -q -prom "$prom_file" "$2")
  [[ -n ${3:-} ]] && verdict_text="<= ${3}x $(verdict "$r" "$3" max)"
  row "$1" "$(sec "${times% *}")" "$(sec "${times#* }")" "${r}x" "$verdict_text" "$(mib "$kib")" "<= 16 MiB $(verdict "$kib" 16384 max)"
}
prom_row "(o) -prom, the bench directory vs without" "$data" 1.05
prom_row "(p) -prom, 1,000 files vs without" "$many"
with=$(peak_kib_of "$check" -q -prom "$prom_file" "$names")
extra=$(awk -v w="$with" -v k="$kib_names" 'BEGIN { printf "%.0f", (w - k) * 1024 / 100000 }')
row "(q) -prom, a directory of 100,000 files" "" "" "" "" "$(mib "$with")" "+${extra} B a file, <= 150 $(verdict "$extra" 150 max)"
rm -f "$prom_file"
queue_check_rows
completion_rows

pretty_rows
tail_rows
queue_tail_rows

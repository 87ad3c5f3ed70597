#!/usr/bin/env bash
# Checks the style of the tracked C++ files: formatting against .clang-format, names
# against the naming rule in .clang-tidy (only clang-tidy's readability-identifier-naming),
# and the queue library's layers (base, then format, then analysis) in its includes.
# Quiet when all is well; otherwise prints what clang-format would change and every name
# that breaks the rule, grouped by file, and exits 1.
#   scripts/style.sh                 every check
#   scripts/style.sh format          formatting only (fast: no compile database needed)
#   scripts/style.sh names           names only, after checking that .clang-tidy holds the
#                                    fixed names of scripts/fixed-names.txt
#   scripts/style.sh layers          the library's includes only (fast)
#   scripts/style.sh tidy-config     writes scripts/fixed-names.txt's names into .clang-tidy
# To fix the formatting of a file: clang-format-14 -i <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
what="${1:-all}"
case "$what" in
  all | format | names | layers | tidy-config) ;;
  *)
    echo "usage: scripts/style.sh [format|names|layers|tidy-config]" >&2
    exit 2
    ;;
esac

bash scripts/setup.sh >/dev/null
# Version 14 is pinned: another version formats some constructs differently.
clang_format="${CLANG_FORMAT:-clang-format-14}"
clang_tidy="${CLANG_TIDY:-clang-tidy-14}"
for tool in "$clang_format" "$clang_tidy"; do
  command -v "$tool" >/dev/null || { echo "style: $tool not found" >&2; exit 2; }
done
jobs="${JOBS:-$(nproc)}"
status=0

check_format() {
  local files f out changed=()
  mapfile -t files < <(git ls-files -- '*.h' '*.cc')
  for f in "${files[@]}"; do
    if ! "$clang_format" --dry-run -Werror "$f" >/dev/null 2>&1; then
      changed+=("$f")
    fi
  done
  ((${#changed[@]})) || return 0
  local lines=0 n
  for f in "${changed[@]}"; do
    out=$("$clang_format" "$f" | diff -u --label "a/$f" --label "b/$f" "$f" - || true)
    n=$(($(grep -c '^-' <<<"$out") - 1))
    lines=$((lines + n))
    echo "$out"
  done
  echo
  echo "format: ${#changed[@]} files, $lines lines differ from $clang_format's layout ($clang_format -i <file> fixes them):"
  printf '  %s\n' "${changed[@]}"
  echo
  return 1
}

# Constants declared with a k prefix (kMaxSize): camelBack lets it through, the rule does
# not. Prints "file line column message" like the clang-tidy findings.
k_prefixed() {
  { git grep -n -E '\b(constexpr|const)\b[^=;(]*\bk[A-Z][A-Za-z0-9_]*' -- '*.h' '*.cc' || true; } |
    awk '{
      split($0, f, ":"); file = f[1]; line = f[2]
      text = substr($0, length(file) + length(line) + 3)
      decl = text; sub(/[={;(].*/, "", decl)
      # The declared name is the last k-name before the initialiser.
      name = ""; at = 0; rest = decl; off = 0
      while (match(rest, /(^|[^A-Za-z0-9_])k[A-Z][A-Za-z0-9_]*/)) {
        start = substr(rest, RSTART, 1) == "k" ? RSTART : RSTART + 1
        name = substr(rest, start, RSTART + RLENGTH - start); at = off + start
        off += RSTART + RLENGTH - 1; rest = substr(rest, RSTART + RLENGTH)
      }
      if (name != "") printf "%s %s %d constant \047%s\047 has a k prefix\n", file, line, at, name
    }'
}

# The fixed names as the one pattern that .clang-tidy gives every naming rule they escape.
fixed_names_pattern() {
  local names
  names=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' scripts/fixed-names.txt)
  if grep -v -x -E '[A-Za-z_][A-Za-z0-9_]*' <<<"$names" >&2; then
    echo "scripts/fixed-names.txt: the lines above are not names" >&2
    return 1
  fi
  echo "^($(paste -s -d '|' <<<"$names"))\$"
}

# .clang-tidy with the fixed names written into each IgnoredRegexp option that lists names
# (value '^(...)$'); clang-tidy 14 reads no YAML aliases, which would say them once.
tidy_config() {
  local pattern
  pattern=$(fixed_names_pattern) || return 1
  awk -v pattern="$pattern" '
    /IgnoredRegexp, value: \047\^\(/ { sub(/value: \047[^\047]*\047/, "value: \047" pattern "\047") }
    { print }' .clang-tidy
}

check_tidy_config() {
  local config
  config=$(tidy_config) || return 1
  diff -u --label a/.clang-tidy --label b/.clang-tidy .clang-tidy - <<<"$config" && return 0
  echo
  echo "names: .clang-tidy does not let through the names of scripts/fixed-names.txt; scripts/style.sh tidy-config writes them"
  return 1
}

check_names() {
  check_tidy_config || return 1
  # The tidy preset only configures: clang-tidy needs the compile database of every source,
  # tests, benchmarks and fuzz targets included, not a build.
  cmake --preset tidy >/dev/null
  local db=build/tidy/compile_commands.json units
  mapfile -t units < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$db" | sort -u)
  logs=$(mktemp -d)
  trap 'rm -rf "$logs"' EXIT
  # One clang-tidy per translation unit, $jobs at a time; each writes its own log, and a
  # line to "failed" when it fails (naming findings alone do not make it fail).
  printf '%s\n' "${units[@]}" |
    xargs -P "$jobs" -I{} sh -c \
      '"$1" -p build/tidy --quiet --header-filter="$2" "$3" >"$4/$(echo "$3" | tr / _).log" 2>&1 ||
        echo "$3 (status $?)" >>"$4/failed"' \
      sh "$clang_tidy" "^$root/(kvd|tests|fuzz|bench)/" {} "$logs"

  # A file that does not compile is checked no further: show why.
  if [ -e "$logs/failed" ]; then
    echo "names: clang-tidy failed on:"
    sed "s|^$root/|  |" "$logs/failed"
    cat "$logs"/*.log | grep -E '^[^ ].*: (error|fatal error): |^Error |not found' | sort -u | sed "s|^$root/||" || true
    return 1
  fi

  # A header is checked once per file that includes it: keep each finding once, in file and
  # line order, grouped by file.
  local findings
  findings=$({
    cat "$logs"/*.log |
      sed -n "s|^$root/\([^:]*\):\([0-9]*\):\([0-9]*\): warning: \(.*\) \[readability-identifier-naming\]$|\1 \2 \3 \4|p"
    k_prefixed
  } | sort -u | sort -k1,1 -k2,2n -k3,3n)
  [ -n "$findings" ] || return 0
  awk '{
      file = $1; line = $2; col = $3
      $1 = $2 = $3 = ""; sub(/^ +/, "")
      if (file != last) { print file; last = file }
      printf "  %s:%s  %s\n", line, col, $0
    }' <<<"$findings"
  echo
  echo "names: $(wc -l <<<"$findings") names in $(cut -d' ' -f1 <<<"$findings" | sort -u | wc -l) files break the naming rule (.clang-tidy)"
  return 1
}

# A layer of the queue library includes only itself, the layers below it and the
# byte-level coding; nothing of it includes a component or a command.
check_layers() {
  local layer allowed found="" below="coding"
  for layer in base format analysis; do
    below="$below|$layer"
    allowed=":[0-9]+:#include \"kvd/($below)/"
    found+=$(git grep -n -E "^#include \"kvd/" -- "kvd/$layer/" | grep -v -E "$allowed" || true)
  done
  [ -n "$found" ] || return 0
  echo "$found"
  echo
  echo "layers: these includes reach above their layer (base, format, analysis; see kvd/CMakeLists.txt)"
  return 1
}

if [ "$what" = tidy-config ]; then
  config=$(tidy_config)
  printf '%s\n' "$config" >.clang-tidy
  exit 0
fi
if [ "$what" = all ] || [ "$what" = format ]; then check_format || status=1; fi
if [ "$what" = all ] || [ "$what" = layers ]; then check_layers || status=1; fi
if [ "$what" = all ] || [ "$what" = names ]; then check_names || status=1; fi
exit $status

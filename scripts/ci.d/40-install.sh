#!/usr/bin/env bash
# Installs the release build into a scratch prefix and checks what a user gets: the
# installed tree, the commands, the manual pages, a project of its own built against the
# installed library, and the Debian package, whose library is built against once more.
# The commands are those the build defined (kvd-commands.txt, from cmake/Commands.cmake);
# each is checked for its program, usage text and manual page, and kvd-dump, kvd-check and
# kvd-pos for what they do too; so is kvd, which runs them, and their bash completion,
# loaded as bash-completion loads it. Leaves nothing behind but the release build.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
example="$root/examples/orders.billing.push.1.log"
damaged="$root/examples/orders.billing.push.2.log"

fail() {
  echo "40-install: $*" >&2
  exit 1
}

# Runs a command quietly; shows its output only when it fails.
quiet() {
  local out
  out="$("$@" 2>&1)" || fail "$* failed:"$'\n'"$out"
}

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
mapfile -t commands <build/release/kvd-commands.txt
((${#commands[@]})) || fail "the build defined no commands"
programs=(kvd "${commands[@]/#/kvd-}")
# What each program brings: itself, its manual page and its completion, under the prefix.
completions=share/bash-completion/completions
command_files=()
for p in "${programs[@]}"; do command_files+=("bin/$p" "share/man/man1/$p.1" "$completions/$p"); done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
quiet cmake --install build/release --prefix "$prefix"

echo "-- installed tree"
for f in "${command_files[@]}" lib/libkvd.a \
  include/kvd/format/queue_file.h include/kvd/format/record_io.h include/kvd/coding/coding.h \
  lib/cmake/kvd/kvdConfig.cmake lib/cmake/kvd/kvdConfigVersion.cmake lib/cmake/kvd/kvdTargets.cmake; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
for p in "${programs[@]}"; do [ -x "$prefix/bin/$p" ] || fail "bin/$p is not executable"; done
# The commands' own pieces are not part of the library, and test support (its library,
# headers and tools such as make-queue) is no part of what users get.
for d in "${commands[@]}"; do [ ! -e "$prefix/include/kvd/$d" ] || fail "the headers of kvd/$d were installed"; done
[ ! -e "$prefix/include/kvd/testing" ] || fail "the test support's headers were installed"
if compgen -G "$prefix/lib/libkvd_*" >/dev/null; then fail "the commands' or the test support's libraries were installed"; fi
[ "$(ls "$prefix/bin" | tr '\n' ' ')" = "$(printf '%s\n' "${programs[@]}" | sort | tr '\n' ' ')" ] ||
  fail "bin/ holds other than ${programs[*]}: $(ls "$prefix/bin" | tr '\n' ' ')"
# An installed header that includes one left behind breaks every consumer that uses it.
for h in $(find "$prefix/include/kvd" -name '*.h'); do
  for inc in $(sed -n 's/^#include "\(kvd\/[^"]*\)"$/\1/p' "$h"); do
    [ -f "$prefix/include/$inc" ] || fail "$(basename "$h") includes $inc, which is not installed"
  done
done

echo "-- installed commands' usage texts"
declare -A usage
for p in "${programs[@]}"; do
  usage[$p]="$("$prefix/bin/$p" -h 2>&1)" || fail "$p -h failed"
  [ "$(head -n 1 <<<"${usage[$p]}")" = "Usage of $p:" ] || fail "unexpected usage text: ${usage[$p]}"
done

echo "-- installed kvd"
# It finds its subcommands beside itself, whatever PATH says.
PATH=/usr/bin:/bin "$prefix/bin/kvd" check -q "$example" || fail "installed kvd check failed on $example (status $?)"
[ "$("$prefix/bin/kvd" --version)" = "$("$prefix/bin/kvd-check" --version | sed 's/^kvd-check/kvd/')" ] ||
  fail "kvd --version differs from the commands' version"
status=0
typo="$("$prefix/bin/kvd" tali 2>&1)" || status=$?
[ "$status" = 2 ] && [ "$typo" = "kvd: unknown command 'tali'; did you mean tail?" ] ||
  fail "installed kvd tali gave status $status: $typo"

echo "-- installed bash completion"
# As bash-completion finds it when a command is first completed: by the command's name in
# the completions directory under a data directory of XDG_DATA_DIRS.
for p in "${programs[@]}"; do
  spec="$(XDG_DATA_DIRS="$prefix/share" bash --norc --noprofile -c \
    ". /usr/share/bash-completion/bash_completion && __load_completion $p && complete -p $p")" ||
    fail "bash-completion does not load the completion of $p"
  [[ $spec == "complete -F "*" $p" ]] || fail "bash-completion loaded for $p: $spec"
done
offered="$(cd "$root/examples" && bash --norc --noprofile -c \
  ". '$prefix/$completions/kvd' && COMP_WORDS=(kvd tail -pos ord) COMP_CWORD=3 && _kvd_complete_kvd && printf '%s\n' \"\${COMPREPLY[@]}\"" | sort -u)"
[ "$offered" = "$(printf '%s\n' orders.billing.push orders.billing.push.1.log orders.billing.push.1.pos \
  orders.billing.push.2.log orders.billing.push.2.pos)" ] || fail "kvd tail -pos ord completes to: $offered"

echo "-- installed kvd-dump"
total="$(TZ=UTC "$prefix/bin/kvd-dump" -file "$example" -header=false | tail -n 1)"
[ "$total" = "Total messages: 6" ] || fail "installed kvd-dump listed: $total"

echo "-- installed kvd-check"
"$prefix/bin/kvd-check" -q "$example" || fail "installed kvd-check finds fault with $example (status $?)"
status=0
report="$("$prefix/bin/kvd-check" -json "$damaged")" || status=$?
[ "$status" = 4 ] || fail "installed kvd-check gave status $status for $damaged, not 4"
grep -q '"records":4,' <<<"$report" || fail "installed kvd-check did not count 4 intact records: $report"

echo "-- installed kvd-pos"
copy="$work/$(basename "$example")"
cp "$example" "${example%.log}.pos" "$work/"
"$prefix/bin/kvd-pos" "$copy" >/dev/null || fail "installed kvd-pos finds fault with the example's position (status $?)"
plan="$("$prefix/bin/kvd-pos" -set +1 "$copy" | tail -n 1)"
[ "$plan" = "dry run: nothing written; add -write to apply" ] || fail "installed kvd-pos planned: $plan"
before="$(od -An -tx1 "${copy%.log}.pos")"
# Just copied, the file is new: -idle 0 lets the write past the guard.
undo="$("$prefix/bin/kvd-pos" -set +1 -idle 0 -write "$copy" | sed -n 's/^  undo  *//p')" ||
  fail "installed kvd-pos did not write"
[ "$(od -An -tx1 "${copy%.log}.pos")" != "$before" ] || fail "installed kvd-pos left the position as it was"
PATH="$prefix/bin:$PATH" sh -c "$undo" >/dev/null || fail "the undo line failed: $undo"
[ "$(od -An -tx1 "${copy%.log}.pos")" = "$before" ] || fail "the undo line did not give back the old position"

# Lints a manual page and checks that every option the usage text $2 lists has its own
# tagged paragraph in it.
check_manual_page() {
  local man="$1" usage="$2" warnings entries opt
  warnings="$(groff -man -ww -z "$man" 2>&1)"
  [ -z "$warnings" ] || fail "groff warns about $(basename "$man"): $warnings"
  mandoc -Tlint "$man" || fail "mandoc -Tlint finds fault with $(basename "$man")"
  entries="$(grep -A1 '^\.TP' "$man")"
  for opt in $(sed -n 's/^  -\([a-z]*\).*/\1/p' <<<"$usage"); do
    grep -Eq "^\.B[IR]? \\\\-$opt( |$)" <<<"$entries" || fail "$(basename "$man") has no entry for -$opt"
  done
}
echo "-- manual pages"
for p in "${programs[@]}"; do check_manual_page "$prefix/share/man/man1/$p.1" "${usage[$p]}"; done

# Builds tests/consumer against the kvd package under $1, counts the example's records and
# verifies the damaged example through the library's scan.
consumer_counts() {
  local pkg_prefix="$1" build="$2"
  quiet cmake -S tests/consumer -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$pkg_prefix"
  grep -qx "kvd_DIR:PATH=$pkg_prefix/lib/cmake/kvd" "$build/CMakeCache.txt" ||
    fail "the consumer found another kvd package: $(grep '^kvd_DIR' "$build/CMakeCache.txt")"
  quiet cmake --build "$build"
  local count
  count="$("$build/kvd-count" "$example")" || fail "kvd-count failed"
  [ "$count" = 6 ] || fail "kvd-count counted $count records, not 6"
  local verdict
  verdict="$("$build/kvd-verify" "$damaged")" || fail "kvd-verify failed"
  [ "$verdict" = "4 damaged 2" ] || fail "kvd-verify found '$verdict', not '4 damaged 2'"
}

echo "-- consumer project against the install prefix"
consumer_counts "$prefix" "$work/consumer"

echo "-- Debian package"
quiet cpack --config build/release/CPackConfig.cmake -G DEB -B "$work/pkg"
debs=("$work"/pkg/*.deb)
[ "${#debs[@]}" = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb="${debs[0]}"
contents="$(dpkg-deb --contents "$deb" | awk '{print $NF}')"
for f in "${command_files[@]/#/./usr/}" ./usr/lib/libkvd.a \
  ./usr/include/kvd/format/queue_file.h ./usr/lib/cmake/kvd/kvdConfig.cmake; do
  grep -qx "$f" <<<"$contents" || fail "$f is not in $(basename "$deb")"
done
[ "$(dpkg-deb --field "$deb" Package)" = kvd-dump ] || fail "wrong package name"
[ "$(dpkg-deb --field "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "wrong architecture"
depends="$(dpkg-deb --field "$deb" Depends)"
for lib in 'libc6' 'libstdc\+\+6' 'libicu[0-9]+' 'libabsl[0-9]+'; do
  grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
echo "Depends: $depends"

echo "-- consumer project against the package's files"
dpkg-deb -x "$deb" "$work/deb-root"
consumer_counts "$work/deb-root/usr" "$work/consumer-deb"

echo "40-install: ok"

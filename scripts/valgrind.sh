#!/usr/bin/env bash
# Runs the tests that start the commands' programs (the end-to-end tests, the hostile sizes
# and a listing of a growing queue file) with the programs under Valgrind's memcheck, and
# the in-process tests of kvd-tail and of the record cursor it follows a file with, whose
# test programs run under memcheck themselves. An invalid read or write, a jump on
# uninitialised memory or a leak makes the program exit with status 99, which fails the
# test that ran it; the report is printed at the end.
#   scripts/valgrind.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# Memcheck runs the programs of scripts/test.sh's debug build: after scripts/test.sh, as in
# CI, there is nothing left to build here. The end-to-end test program depends on every
# command's program.
build=build/dev
cmake --preset dev >/dev/null
cmake --build --preset dev --target e2e_test dump_test tail_test format_test

logs="$PWD/$build/valgrind-logs"
rm -rf "$logs"
mkdir -p "$logs"

# Debian's valgrind is a shell script around valgrind.bin. That shell would replace a
# PWD that does not name the working directory and complain when the directory has been
# removed, and the end-to-end tests rely on both reaching the binary unchanged.
valgrind=$(command -v valgrind.bin || command -v valgrind)
memcheck="$valgrind --tool=memcheck -q --error-exitcode=99 --leak-check=full
  --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible
  --track-origins=yes --log-file=$logs/%p.log"
export KVD_DUMP_PREFIX="$memcheck"

# Every test of the end-to-end program starts a program; of kvd-dump's tests, those named.
# One run of them all, so that they share the cores to the end.
e2e=$(ctest --test-dir "$build" -N -L '^e2e_test$' | sed -n 's/^ *Test *#[0-9]*: //p' | sed 's/\./\\./g' | paste -s -d '|')
[ -n "$e2e" ] || { echo "valgrind: no end-to-end tests found in $build" >&2; exit 1; }
tests="^($e2e|RobustnessTest\.HostileSizes|LiveQueueTest\.ListingsByTheBinary)"
status=0
ctest --test-dir "$build" --output-on-failure -R "$tests" -j "$(nproc)" || status=1

# The in-process programs, but for the read-back of 10 MiB lines by node, which takes
# minutes under memcheck and writes its lines as the program's other tests do.
$memcheck "$build/tests/tail_test" --gtest_brief=1 --gtest_filter='-RecordLineTest.EveryLineReadsBackToThePayload' ||
  status=1
$memcheck "$build/tests/format_test" --gtest_brief=1 --gtest_filter='RecordCursorTest.*' || status=1

# With -q a clean run leaves its log empty.
runs=$(find "$logs" -type f | wc -l)
dirty=$(find "$logs" -type f -size +0)
if [ -n "$dirty" ]; then
  for log in $dirty; do
    echo "== $log"
    cat "$log"
  done
  status=1
fi
if ((runs == 0)); then
  echo "valgrind: no run of a program was seen"
  status=1
fi
echo "valgrind: $runs runs of the programs, $(wc -w <<<"$dirty") with reports"
exit $status

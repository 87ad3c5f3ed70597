#!/usr/bin/env bash
# Runs the tests that start the kvd-dump and kvd-check binaries (the end-to-end tests, the
# hostile sizes and a listing of a growing queue file) with the binaries under Valgrind's
# memcheck. An
# invalid read or write, a jump on uninitialised memory or a leak makes the binary exit
# with status 99, which fails the test that ran it; the report is printed at the end.
#   scripts/valgrind.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# The preset builds only kvd-dump and the two test programs that start it; its test preset
# selects the tests that do.
build=build/valgrind
cmake --preset valgrind >/dev/null
cmake --build --preset valgrind

logs="$PWD/$build/valgrind-logs"
rm -rf "$logs"
mkdir -p "$logs"

# Debian's valgrind is a shell script around valgrind.bin. That shell would replace a
# PWD that does not name the working directory and complain when the directory has been
# removed, and the end-to-end tests rely on both reaching the binary unchanged.
valgrind=$(command -v valgrind.bin || command -v valgrind)
export KVD_DUMP_PREFIX="$valgrind --tool=memcheck -q --error-exitcode=99 --leak-check=full
  --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible
  --track-origins=yes --log-file=$logs/%p.log"

status=0
ctest --preset valgrind -j "$(nproc)" || status=1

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
  echo "valgrind: no run of kvd-dump was seen"
  status=1
fi
echo "valgrind: $runs runs of kvd-dump and kvd-check, $(wc -w <<<"$dirty") with reports"
exit $status

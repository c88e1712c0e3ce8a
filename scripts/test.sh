#!/usr/bin/env bash
# Builds and runs every test: the include and format checks, the normal build, the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, and a short run of each fuzzer. Installs
# what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh all

jobs=$(nproc)

# Every test that a run skipped, with the reason it gave, gathered from each run's log and shown
# once at the end (a test such as the one of real packets is skipped when its data is missing).
skipped=$(mktemp)
list_skips() {
  awk '/^\[ RUN      \] / { test = $4 }
       / Skipped$/ { getline reason; print test ": " (reason == "" ? "(no reason given)" : reason) }' \
    "$1/Testing/Temporary/LastTest.log" 2>/dev/null >>"$skipped" || true
}
tests_ran=0
tell_skips() {
  if [ "$tests_ran" -eq 0 ]; then
    :
  elif [ -s "$skipped" ]; then
    echo "== skipped tests"
    sort -u "$skipped"
  else
    echo "== no test was skipped"
  fi
  rm -f "$skipped"
}
trap tell_skips EXIT
run_tests() {
  local dir=$1 status=0
  shift
  rm -f "$dir/Testing/Temporary/LastTest.log"
  tests_ran=1
  "$@" ctest --test-dir "$dir" --output-on-failure -j"$jobs" || status=$?
  list_skips "$dir"
  return "$status"
}

echo "== include graph"
python3 scripts/check_includes.py

# The project's own C++ sources as .clang-format has them: any drift fails the run. Build trees,
# fuzz output and benchmark inputs hold none of them.
echo "== clang-format"
find rt msgfile screens packet capture shell tests fuzz bench examples \
  \( -name '*.cpp' -o -name '*.h' \) -type f -print0 | sort -z |
  xargs -0 clang-format --dry-run --Werror
echo "every source as .clang-format has it"

# The tests have a build directory of their own: build/ is the program's alone, for
# scripts/example.sh and the install commands, which then build nothing of the tests.
echo "== build and test"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build build-test -j"$jobs"
run_tests build-test

echo "== build and test under ASan+UBSan"
# Built without the 32-byte compares, so that their 16-byte forms run the whole suite as well.
cmake -S . -B build-asan -DMSGSIFT_SANITIZE=ON -DMSGSIFT_WIDE_COMPARES=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DBUILD_TESTING=ON >/dev/null
cmake --build build-asan -j"$jobs"
run_tests build-asan env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

if [ -x scripts/fuzz.sh ]; then
  echo "== short fuzz runs"
  scripts/fuzz.sh --short
fi

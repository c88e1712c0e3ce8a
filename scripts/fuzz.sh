#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz and runs each of them, as many at once as there are processors.
#
#   scripts/fuzz.sh --short     each target for 25 seconds (MSGSIFT_FUZZ_SECONDS to change)
#   scripts/fuzz.sh --long N    each target for N seconds
#   scripts/fuzz.sh --report N  the evidence table: --long N, then every hostile-input, fault and
#                               terminal-safety case through the built program (the 1 GB capture
#                               included), each with what it must give and what it gave
#   scripts/fuzz.sh --build     build only
#
# Every target starts from its saved seeds (fuzz/corpus/<name>) and the shared corpus
# (../shared/corpus), both read in place; what it finds goes to fuzz-out/<mode>/<name>/, which
# is emptied first. The targets run from a copy of their binaries there, so that a rebuild does
# not touch a run in progress. Any crash, leak, undefined behaviour, time-out (10 s per input) or memory
# overrun (2 GB) makes the script fail. The last lines are a table of the figures of each run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode=${1:---short}
case "$mode" in
  --short) seconds=${MSGSIFT_FUZZ_SECONDS:-25} ;;
  --long | --report) seconds=${2:?"$mode needs a number of seconds"} ;;
  --build) seconds=0 ;;
  *) echo "usage: scripts/fuzz.sh [--short | --long SECONDS | --report SECONDS | --build]" >&2
     exit 2 ;;
esac

jobs=$(nproc)
CXX=${MSGSIFT_FUZZ_CXX:-clang++} cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMSGSIFT_SANITIZE=ON -DMSGSIFT_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" >/dev/null
[ "$mode" = --build ] && exit 0
outdir=$root/fuzz-out/${mode#--}
rm -rf "$outdir"
mkdir -p "$outdir/bin"
cp build-fuzz/fuzz/*_fuzz "$outdir/bin/"

# Inputs as large as each target can use: a line reader and a capture need room for a line
# that is too long (32,767 bytes).
max_len_of() {
  case "$1" in
    line_reading | capture) echo 40000 ;;
    packet) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local name=$1
  local out=$outdir/$name
  mkdir -p "$out/corpus"
  local dict=()
  [ -f "$root/fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
  local seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds+=("$root/fuzz/corpus/$name")
  [ -d "$root/../shared/corpus" ] && seeds+=("$(cd "$root/../shared/corpus" && pwd)")
  # Paths are absolute: targets that work on files move into a scratch directory of their own.
  set +e
  (cd "$out" && "$outdir/bin/${name}_fuzz" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len="$(max_len_of "$name")" -print_final_stats=1 \
    -artifact_prefix="$out/" "${dict[@]}" "$out/corpus" "${seeds[@]}") >"$out/log" 2>&1
  echo $? >"$out/rc"
  set -e
}

names=()
for target in "$outdir"/bin/*_fuzz; do
  name=$(basename "$target")
  names+=("${name%_fuzz}")
done

echo "fuzzing ${#names[@]} targets for ${seconds} s each, $jobs at a time"
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" &
done
wait

failed=0
printf '%-16s %12s %8s %14s %8s %8s  %s\n' target executions seconds corpus cov ft result
for name in "${names[@]}"; do
  out=$outdir/$name
  log=$out/log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$last")
  findings=$(find "$out" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | wc -l)
  result=clean
  if [ "$(cat "$out/rc")" -ne 0 ] || [ "$findings" -ne 0 ]; then
    result="FAILED (exit $(cat "$out/rc"), $findings findings; see $log)"
    failed=1
  fi
  printf '%-16s %12s %8s %14s %8s %8s  %s\n' "$name" "${runs:-?}" "${time:-?}" "${corp:-?}" \
    "${cov:-?}" "${ft:-?}" "$result"
done
if [ "$mode" = --report ]; then
  echo
  echo "== hostile input, faults and terminal safety through the built program"
  cmake -S . -B build-report -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
  cmake --build build-report -j"$jobs" --target msgsift msgsift_tests >/dev/null
  set +e
  MSGSIFT_LONG_TESTS=1 build-report/tests/msgsift_tests \
    --gtest_filter='Hostile*:Faults*:TerminalSafety*' >fuzz-out/report/cases.log 2>&1
  cases_rc=$?
  set -e
  echo "| case | expected | seen |"
  echo "|---|---|---|"
  sed -n 's/^TABLE| /| /p' fuzz-out/report/cases.log
  grep -E '^\[  FAILED  \] [A-Za-z]+\.' fuzz-out/report/cases.log | sort -u || true
  [ "$cases_rc" -ne 0 ] && failed=1
fi
if [ "$failed" -ne 0 ]; then
  for name in "${names[@]}"; do
    if [ "$(cat "$outdir/$name/rc")" -ne 0 ]; then
      echo "== $name"
      grep -E -A12 'fuzz check failed|ERROR: |SUMMARY' "$outdir/$name/log" | head -40
    fi
  done
  exit 1
fi

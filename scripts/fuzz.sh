#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) twice and runs each of them, as many at once as there are
# processors: build-fuzz-cov has coverage instrumentation alone and is the one that explores;
# build-fuzz adds AddressSanitizer + UndefinedBehaviorSanitizer, and every input a target kept
# (and every seed) is run once more under it when the exploring is done.
#
#   scripts/fuzz.sh --short           each target for 25 seconds (MSGSIFT_FUZZ_SECONDS to change)
#   scripts/fuzz.sh --long N          each target for N seconds
#   scripts/fuzz.sh --campaign TOTAL  all targets side by side until they have run TOTAL inputs
#                                     in all (say 100000000), in rounds of MSGSIFT_FUZZ_ROUND
#                                     seconds (600); TOTAL with an s, m or h (say 6h) is a time
#   scripts/fuzz.sh --report N        the evidence table: --long N, then every hostile-input, fault
#                                     and terminal-safety case through the built program (the 1 GB
#                                     capture included), each with what it must give and what it
#                                     gave
#   scripts/fuzz.sh --build           build only
#
# Every target starts from its saved seeds (fuzz/corpus/<name>) and the shared corpus
# (../shared/corpus), both read in place; what it finds goes to fuzz-out/<mode>/<name>/, which
# is emptied first. The targets run from a copy of their binaries there, so that a rebuild does
# not touch a run in progress, and work on files in a scratch directory on tmpfs when /dev/shm is
# one. Any crash, leak, undefined behaviour, time-out (10 s per input) or memory overrun (2 GB), in
# the exploring or in the run under the sanitizers, makes the script fail. The last lines are a
# table of the figures of each target: executions, seconds, executions per second of the
# coverage-only build, corpus, coverage, features, and the outcome.
#
# MSGSIFT_FUZZ_TARGETS (names separated by blanks, say "capture packet") runs only those
# targets; MSGSIFT_FUZZ_JOBS sets how many run at once.
#
# A campaign's rounds each start from the corpus found so far; the executions counted include the
# run of that corpus at the start of every round (a second or two of a round of ten minutes).
# A campaign to a total runs a first round of a minute, then rounds as long as the rest should
# take at the rate seen (at most MSGSIFT_FUZZ_ROUND seconds each). On 15 cores the seven targets
# side by side run about 240,000 inputs a second in all, so 100000000 takes some seven minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage="usage: scripts/fuzz.sh [--short | --long SECONDS | --campaign TOTAL | --report SECONDS"
usage+=" | --build]"
mode=${1:---short}
seconds=0
campaign_runs=0
campaign_seconds=0
case "$mode" in
  --short) seconds=${MSGSIFT_FUZZ_SECONDS:-25} ;;
  --long | --report) seconds=${2:?"$mode needs a number of seconds"} ;;
  --campaign)
    total=${2:?"--campaign needs a total of executions (say 100000000) or a time (say 6h)"}
    case "$total" in
      *[0-9]s) campaign_seconds=${total%s} ;;
      *[0-9]m) campaign_seconds=$((${total%m} * 60)) ;;
      *[0-9]h) campaign_seconds=$((${total%h} * 3600)) ;;
      *) campaign_runs=$total ;;
    esac
    [[ "$campaign_runs$campaign_seconds" =~ ^[0-9]+$ ]] || { echo "$usage" >&2; exit 2; }
    ;;
  --build) ;;
  *) echo "$usage" >&2
     exit 2 ;;
esac

jobs=${MSGSIFT_FUZZ_JOBS:-$(nproc)}
build_jobs=$((jobs < 8 ? jobs : 8))
cxx=${MSGSIFT_FUZZ_CXX:-clang++}
CXX=$cxx cmake -S . -B build-fuzz-cov -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMSGSIFT_SANITIZE=OFF -DMSGSIFT_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz-cov -j"$build_jobs" >/dev/null
CXX=$cxx cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMSGSIFT_SANITIZE=ON -DMSGSIFT_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j"$build_jobs" >/dev/null
[ "$mode" = --build ] && exit 0
outdir=$root/fuzz-out/${mode#--}
rm -rf "$outdir"
mkdir -p "$outdir/bin" "$outdir/bin-asan"
cp build-fuzz-cov/fuzz/*_fuzz "$outdir/bin/"
cp build-fuzz/fuzz/*_fuzz "$outdir/bin-asan/"

# The targets' scratch directories go under one of this run's own, removed at the end even when
# a target died and could not remove its own.
if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] && [ -w /dev/shm ]; then
  scratch=$(mktemp -d /dev/shm/msgsift-fuzz-run-XXXXXX)
else
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/msgsift-fuzz-run-XXXXXX")
fi
export MSGSIFT_FUZZ_SCRATCH=$scratch
# Stops the targets this script started, by the process ids they left, when it is interrupted.
# SIGKILL: inside a run the program under test takes SIGINT and SIGTERM as its own signals.
stop_targets() {
  local file
  for file in "$outdir"/*/pid; do
    [ -f "$file" ] && kill -KILL "$(cat "$file")" 2>/dev/null
  done
  wait 2>/dev/null || true
}
trap 'stop_targets; exit 130' INT TERM
trap 'rm -rf "$scratch"' EXIT

# Runs a target binary in the directory given first, output to the file given second, and
# leaves its exit code in the file given third; its process id stays in pid meanwhile.
run_target() {
  local dir=$1 log=$2 rc_file=$3
  shift 3
  (cd "$dir" && exec "$@") >"$log" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/pid"
  local rc=0
  wait "$pid" || rc=$?
  rm -f "$dir/pid"
  echo "$rc" >"$rc_file"
}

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

seeds_of() {
  [ -d "$root/fuzz/corpus/$1" ] && echo "$root/fuzz/corpus/$1"
  [ -d "$root/../shared/corpus" ] && (cd "$root/../shared/corpus" && pwd)
  true
}

# One exploring run of a target for the given seconds; its log is log.<round>.
explore() {
  local name=$1 time=$2 round=$3
  local out=$outdir/$name
  mkdir -p "$out/corpus"
  local dict=()
  [ -f "$root/fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
  local seeds
  mapfile -t seeds < <(seeds_of "$name")
  # Paths are absolute: targets that work on files move into a scratch directory of their own.
  run_target "$out" "$out/log.$round" "$out/rc.$round" "$outdir/bin/${name}_fuzz" \
    -max_total_time="$time" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len_of "$name")" \
    -print_final_stats=1 -artifact_prefix="$out/" "${dict[@]}" "$out/corpus" "${seeds[@]}"
}

# Every input the target kept, and every seed, once under the sanitizers.
replay() {
  local name=$1
  local out=$outdir/$name
  mkdir -p "$out/asan-new"
  local seeds
  mapfile -t seeds < <(seeds_of "$name")
  run_target "$out" "$out/asan.log" "$out/asan.rc" "$outdir/bin-asan/${name}_fuzz" -runs=0 \
    -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len_of "$name")" \
    -artifact_prefix="$out/asan-" "$out/asan-new" "$out/corpus" "${seeds[@]}"
}

# Runs "$@" (a function and its arguments before the target's name) for every target, as many
# at once as there are jobs.
for_each_target() {
  for name in "${names[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    "$@" "$name" &
  done
  wait
}

names=()
for target in "$outdir"/bin/*_fuzz; do
  name=$(basename "$target")
  name=${name%_fuzz}
  if [ -n "${MSGSIFT_FUZZ_TARGETS:-}" ] && [[ " $MSGSIFT_FUZZ_TARGETS " != *" $name "* ]]; then
    continue
  fi
  names+=("$name")
done
[ ${#names[@]} -gt 0 ] || { echo "no target named in MSGSIFT_FUZZ_TARGETS" >&2; exit 2; }

explore_round() { explore "$3" "$1" "$2"; }

# A figure of a target summed over every round so far: the last number that the sed expression
# takes out of each round's log.
sum_over_rounds() {
  local sum=0 n
  for log in "$outdir/$1"/log.*; do
    n=$(sed -n "$2" "$log" | tail -1)
    sum=$((sum + ${n:-0}))
  done
  echo "$sum"
}
executions_of() { sum_over_rounds "$1" 's/^stat::number_of_executed_units: *//p'; }
seconds_of() { sum_over_rounds "$1" 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p'; }

round_failed() {
  local name
  for name in "${names[@]}"; do
    [ "$(cat "$outdir/$name/rc.$1")" -ne 0 ] && return 0
  done
  return 1
}

if [ "$mode" = --campaign ]; then
  round_seconds=${MSGSIFT_FUZZ_ROUND:-600}
  if [ "$campaign_runs" -gt 0 ]; then
    echo "campaign: ${#names[@]} targets side by side, $jobs at a time," \
      "until $campaign_runs executions in all"
  else
    echo "campaign: ${#names[@]} targets side by side, $jobs at a time, for $campaign_seconds s"
  fi
  round=0
  spent=0
  done_runs=0
  while :; do
    round=$((round + 1))
    time=$round_seconds
    if [ "$campaign_seconds" -gt 0 ]; then
      left=$((campaign_seconds - spent))
      [ "$left" -lt "$time" ] && time=$left
    elif [ "$done_runs" -eq 0 ]; then
      # A first minute to learn the rate.
      [ "$time" -gt 60 ] && time=60
    else
      # The rest at the rate seen so far, with a tenth more, but at least a minute.
      guess=$(((campaign_runs - done_runs) * spent * 11 / (done_runs * 10) + 1))
      [ "$guess" -lt 60 ] && guess=60
      [ "$guess" -lt "$time" ] && time=$guess
    fi
    start=$(date +%s)
    for_each_target explore_round "$time" "$round"
    spent=$((spent + $(date +%s) - start))
    done_runs=0
    line=""
    for name in "${names[@]}"; do
      runs=$(executions_of "$name")
      done_runs=$((done_runs + runs))
      line+=" $name $runs"
    done
    echo "round $round ($time s): $done_runs executions in all after $spent s;$line"
    round_failed "$round" && break
    if [ "$campaign_seconds" -gt 0 ]; then
      [ "$spent" -ge "$campaign_seconds" ] && break
    else
      [ "$done_runs" -ge "$campaign_runs" ] && break
    fi
  done
  rounds=$round
else
  echo "fuzzing ${#names[@]} targets for ${seconds} s each, $jobs at a time"
  for_each_target explore_round "$seconds" 1
  rounds=1
fi

echo "running what they kept under ASan+UBSan"
for_each_target replay

failed=0
total_runs=0
printf '%-16s %12s %8s %8s %14s %8s %8s  %s\n' target executions seconds exec/s corpus cov ft result
for name in "${names[@]}"; do
  out=$outdir/$name
  log=$out/log.$rounds
  runs=$(executions_of "$name")
  time=$(seconds_of "$name")
  total_runs=$((total_runs + runs))
  rate=$((time > 0 ? runs / time : 0))
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$last")
  findings=$(find "$out" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' -o -name 'asan-*' \) | wc -l)
  rc=0
  for r in $(seq 1 "$rounds"); do
    [ "$(cat "$out/rc.$r")" -ne 0 ] && rc=$(cat "$out/rc.$r")
  done
  result=clean
  if [ "$rc" -ne 0 ] || [ "$findings" -ne 0 ]; then
    result="FAILED (exit $rc, $findings findings; see $out/log.*)"
    failed=1
  elif [ "$(cat "$out/asan.rc")" -ne 0 ]; then
    result="FAILED under ASan+UBSan (exit $(cat "$out/asan.rc"); see $out/asan.log)"
    failed=1
  fi
  printf '%-16s %12s %8s %8s %14s %8s %8s  %s\n' "$name" "$runs" "$time" "$rate" "${corp:-?}" \
    "${cov:-?}" "${ft:-?}" "$result"
done
echo "executions in all: $total_runs"
if [ "$mode" = --report ]; then
  echo
  echo "== hostile input, faults and terminal safety through the built program"
  cmake -S . -B build-report -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
  cmake --build build-report -j"$build_jobs" --target msgsift msgsift_tests >/dev/null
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
    for log in "$outdir/$name"/log.* "$outdir/$name/asan.log"; do
      if grep -qE 'fuzz check failed|ERROR: |SUMMARY' "$log"; then
        echo "== $name ($(basename "$log"))"
        grep -E -A12 'fuzz check failed|ERROR: |SUMMARY' "$log" | head -40
      fi
    done
  done
  exit 1
fi

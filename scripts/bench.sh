#!/usr/bin/env bash
# Builds the optimised program, the benchmark tools and the coverage-only fuzz targets, then runs
# every benchmark in one go: instructions per input byte under callgrind at 1, 16 and 64 MB;
# whole-process runs side by side with the floor program (bench/floor.cpp) and with cp of the same
# input at 64 MB and 1 GB, on the disk (bench/out/) and on a tmpfs (/dev/shm), at least 15 pairs
# each with the load average; a 3 KB capture against the floor and --version against /bin/true,
# 400 pairs each; peak memory at 1 MB, 64 MB and 1 GB; packet archives (64 MB deflated against
# unzip -p alone, stored against the unpacked run, with peak memory and temporary space; a zip64
# member of 4 GiB + 1; 100,000 members), the capture and packet fuzzers, the tty run under tmux,
# then the microbenchmarks; it ends with every target beside its figure and whether it is met.
# Not part of the tests.
#
#   scripts/bench.sh [--quick] [harness options]
#   scripts/bench.sh --compare OLD_BINARY
#
# --quick skips the 1 GB runs and the microbenchmarks; --archives-only runs the packet archive
# benchmarks alone. Inputs and results go to bench/out/
# (about 7 GB with the 1 GB runs; never committed); the runs on tmpfs take up to 4.3 GB more
# there while a 1 GB input's runs last (--no-tmpfs leaves them out, --tmpfs DIR puts them
# elsewhere). Other options go to bench/harness.py.
# --compare runs OLD_BINARY and the program built here on the 16 MB and 64 MB inputs, the
# archives when made, and every packet of ../shared/corpus, and checks that standard output,
# standard error, exit codes and written files are the same (bench/compare.py); nothing is timed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
if ! command -v python3 >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq python3 >/dev/null
fi

quick=0
archives_only=0
compare=
harness_args=()
while [ $# -gt 0 ]; do
  arg=$1
  shift
  case "$arg" in
    --compare)
      [ $# -gt 0 ] || { echo "bench: --compare needs the old binary" >&2; exit 2; }
      compare=$1
      shift
      ;;
    --quick) quick=1 ;;
    --archives-only) archives_only=1 quick=1 harness_args+=("$arg") ;;
    *) harness_args+=("$arg") ;;
  esac
done
[ $quick -eq 1 ] && harness_args+=(--no-big)

build_dir=build-bench
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DMSGSIFT_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
# At most four jobs: the benchmarks run on machines shared with other work.
cmake --build "$build_dir" -j"$(($(nproc) < 4 ? $(nproc) : 4))" >/dev/null

if [ -n "$compare" ]; then
  exec python3 bench/compare.py --old "$compare" --new "$build_dir/msgsift" \
    --gen "$build_dir/bench/gen_inputs" --out bench/out
fi

# The fuzz targets as scripts/fuzz.sh builds them; without clang the fuzzer figures are not run.
fuzz_args=()
if [ $archives_only -eq 1 ]; then
  :
elif scripts/fuzz.sh --build; then
  fuzz_args=(--fuzz-bin build-fuzz-cov/fuzz)
else
  echo "bench: the fuzz targets did not build; their figures are left out" >&2
fi

mkdir -p bench/out
echo "== machine: $(nproc) cores, $(uname -sr), $(date -u +%Y-%m-%dT%H:%MZ)," \
  "commit $(git rev-parse --short HEAD 2>/dev/null || echo none)," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
python3 bench/harness.py --bin "$build_dir/msgsift" --gen "$build_dir/bench/gen_inputs" \
  --floor "$build_dir/bench/floor" \
  --out bench/out --json bench/out/results.json "${fuzz_args[@]}" "${harness_args[@]}"

if [ $quick -eq 0 ]; then
  echo
  echo "== microbenchmarks"
  "$build_dir/bench/msgsift_micro" --benchmark_min_time=0.2 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true
fi

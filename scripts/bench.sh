#!/usr/bin/env bash
# Builds the optimised program and the benchmark tools, then runs every benchmark in one go:
# whole-process runs side by side with cp of the same input (and /bin/true for start-up), peak
# memory at 1 GB, the tty run under tmux, then the microbenchmarks. Not part of the tests.
#
#   scripts/bench.sh [--quick] [harness options]
#
# --quick skips the 1 GB runs and the microbenchmarks. Inputs and results go to bench/out/
# (about 7 GB with the 1 GB runs; never committed). Other options go to bench/harness.py.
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
harness_args=()
for arg in "$@"; do
  if [ "$arg" = "--quick" ]; then quick=1; else harness_args+=("$arg"); fi
done
[ $quick -eq 1 ] && harness_args+=(--no-big)

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMSGSIFT_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

mkdir -p bench/out
echo "== machine: $(nproc) cores, $(uname -sr), $(date -u +%Y-%m-%dT%H:%MZ), commit $(git rev-parse --short HEAD 2>/dev/null || echo none)"
python3 bench/harness.py --bin "$build/msgsift" --gen "$build/bench/gen_inputs" --out bench/out \
  --json bench/out/results.json "${harness_args[@]}"

if [ $quick -eq 0 ]; then
  echo
  echo "== microbenchmarks"
  "$build/bench/msgsift_micro" --benchmark_min_time=0.2 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true
fi

#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing and benchmarking need.
# Packages already present are left alone, so a machine that has them needs no network.
set -euo pipefail

packages=(
  cmake g++ make            # the build
  libgtest-dev libgmock-dev # unit and end-to-end tests
  libbenchmark-dev          # microbenchmarks
  clang libclang-rt-14-dev  # libFuzzer and the sanitizer runtimes
  libvterm-dev tmux         # checking what the terminal really shows
  groff-base man-db         # linting the manual page
  util-linux mount e2fsprogs time  # unshare, loop mounts and a small ext4 for real file-system faults;
                                   # /usr/bin/time for peak memory
  zip                       # the reply-packet example
  python3                   # the include-graph check and the example packet's generator
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "bootstrap: installing ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

#!/usr/bin/env bash
# Installs the Debian packages that a job needs, by name. Packages already present are left alone,
# so a machine that has them needs no network.
#
#   scripts/bootstrap.sh program   building and installing the program, running the example
#   scripts/bootstrap.sh all       that, and the tests, the fuzzers, the benchmarks and the package
#                                  (also with no argument)
set -euo pipefail

program=(
  cmake g++ make            # the build; nothing else is needed to build, install or run it
)
tools=(
  libgtest-dev libgmock-dev # unit and end-to-end tests
  libbenchmark-dev          # microbenchmarks
  clang libclang-rt-14-dev  # libFuzzer and the sanitizer runtimes
  libvterm-dev pkg-config tmux  # checking what the terminal really shows
  locales                   # localedef and the locale sources: runs in an ISO-8859-1 locale
  groff-base man-db         # linting the manual page
  util-linux mount e2fsprogs time  # unshare, loop mounts and a small ext4 for real file-system faults;
                                   # /usr/bin/time for peak memory
  dpkg-dev file lintian     # the Debian package: its dependencies, and Debian's checks of it
  zip unzip                 # the packet and reply-packet examples the README shows
  python3                   # the include-graph check and the example packet's generator
  valgrind                  # instructions per input byte in the benchmarks (callgrind)
)

case "${1:-all}" in
  program) packages=("${program[@]}") ;;
  all) packages=("${program[@]}" "${tools[@]}") ;;
  *) echo "usage: scripts/bootstrap.sh [program | all]" >&2
     exit 2 ;;
esac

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

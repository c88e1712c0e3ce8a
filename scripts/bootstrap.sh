#!/usr/bin/env bash
# Installs the Debian packages that a job needs, by name. Packages already present are left alone,
# so a machine that has them needs no network.
#
#   scripts/bootstrap.sh program   building and installing the program, running the example
#   scripts/bootstrap.sh package   that, and building the Debian package (scripts/package.sh)
#   scripts/bootstrap.sh all       both, and the tests, the fuzzers, the benchmarks and the checks
#                                  of the package (also with no argument)
set -euo pipefail

program=(
  cmake g++ make            # the build; with the line below, nothing else is needed to build,
                            # install or run it
  zlib1g-dev                # packet archives: zlib inflates their members, linked in
)
package=(
  debhelper dpkg-dev        # dpkg-buildpackage and debhelper's cmake support
  build-essential           # what dpkg-buildpackage takes every package to build with
  zip                       # the package's own test, run as it is built, makes a packet archive
)
tools=(
  libgtest-dev libgmock-dev # unit and end-to-end tests
  libbenchmark-dev          # microbenchmarks
  clang libclang-rt-14-dev  # libFuzzer and the sanitizer runtimes
  libvterm-dev pkg-config tmux  # checking what the terminal really shows
  multimail                 # a real QWK reader opening what a capture wrote, in tmux
  locales                   # localedef and the locale sources: runs in an ISO-8859-1 locale
  groff-base man-db         # linting the manual page
  util-linux mount e2fsprogs time  # unshare, loop mounts and a small ext4 for real file-system faults;
                                   # /usr/bin/time for peak memory
  lintian devscripts        # Debian's checks of the package: lintian, hardening-check
  file                      # what the README's line-ends section has it say of a capture
  zip unzip                 # the packet and reply-packet examples the README shows
  python3                   # the include-graph check and the example packet's generator
  clang-format              # the sources' layout, checked against .clang-format
  valgrind                  # instructions per input byte in the benchmarks (callgrind)
)

case "${1:-all}" in
  program) packages=("${program[@]}") ;;
  package) packages=("${program[@]}" "${package[@]}") ;;
  all) packages=("${program[@]}" "${package[@]}" "${tools[@]}") ;;
  *) echo "usage: scripts/bootstrap.sh [program | package | all]" >&2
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

# Another program (an apt-get of its own, the daily upgrades) may hold the package manager's locks
# for minutes. Given a timeout, apt waits for dpkg's locks itself; the lock of the package lists
# that `apt-get update` takes it never waits for, so a run that found a lock held is tried again
# until the same time has passed. The messages are read in the C locale.
lock_wait=600
apt_get() {
  local log status deadline=$((SECONDS + lock_wait)) told=
  log=$(mktemp)
  while :; do
    status=0
    "${sudo_cmd[@]}" env LC_ALL=C DEBIAN_FRONTEND=noninteractive \
      apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" 2>"$log" || status=$?
    if [ "$status" -eq 0 ] || ! grep -q '^E: Could not get lock' "$log" ||
       [ "$SECONDS" -ge "$deadline" ]; then
      cat "$log" >&2
      rm -f "$log"
      return "$status"
    fi
    [ -n "$told" ] ||
      echo "bootstrap: waiting up to ${lock_wait} s: $(grep -m1 '^E: Could not get lock' "$log" | cut -c4-)" >&2
    told=1
    sleep 2
  done
}
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

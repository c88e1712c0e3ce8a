#!/usr/bin/env bash
# Builds the Debian packages, msgsift and its debug symbols, with `dpkg-buildpackage -us -uc -b`
# on a clean copy of the checkout in a scratch directory, so that nothing of the build lands in
# the checkout or beside it, and moves the packages, their .changes and .buildinfo files and the
# build's log into OUTDIR. Installs what the build needs that is missing first.
#
#   scripts/package.sh OUTDIR
#
# The copy holds what a commit of the work tree would: the files git tracks, as they are now, and
# the new ones it does not ignore (no build directories, no benchmark inputs). Its files get the
# time of the copy: what the package holds takes its times from debian/changelog.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 1 ]; then
  echo "usage: scripts/package.sh OUTDIR" >&2
  exit 2
fi
mkdir -p "$1"
out=$(cd "$1" && pwd)
scripts/bootstrap.sh package
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "package.sh: $PWD is not a git checkout; in an unpacked source package," \
    "run dpkg-buildpackage -us -uc -b there instead" >&2
  exit 1
fi

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
src=$scratch/msgsift-$version
mkdir "$src"
# Tracked files removed from the work tree are left out.
git ls-files -z --cached --others --exclude-standard --deduplicate |
  while IFS= read -r -d '' file; do
    if [ -e "$file" ] || [ -L "$file" ]; then printf '%s\0' "$file"; fi
  done |
  tar --null --no-recursion -T - -cf - | tar -x -m -f - -C "$src"

(cd "$src" && dpkg-buildpackage -us -uc -b -Jauto) 2>&1 | tee "$scratch/build.log"

shopt -s nullglob
made=("$scratch"/*.deb "$scratch"/*.changes "$scratch"/*.buildinfo)
mv -f "${made[@]}" "$scratch/build.log" "$out"/
echo "package.sh: in $out:"
for file in "${made[@]}"; do echo "  ${file##*/}"; done

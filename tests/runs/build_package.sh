#!/bin/sh
# The package tests' two builds of the Debian package, each by scripts/package.sh into OUTDIR
# (emptied first). The second is made after the first and differs from it in what a build must
# not depend on and is easy to change here: a scratch directory elsewhere and deeper, the umask,
# the time zone and the locale. Their packages must hold the same bytes.
#
#   tests/runs/build_package.sh first|second OUTDIR
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
out=$2
rm -rf "$out"
mkdir -p "$out"
case $1 in
  first) exec "$top/scripts/package.sh" "$out" ;;
  second)
    scratch=$out/scratch/of/the/second/build
    mkdir -p "$scratch"
    umask 0002
    TMPDIR=$scratch TZ=XST-14 LC_ALL=C.UTF-8 "$top/scripts/package.sh" "$out"
    rm -rf "$out/scratch"
    ;;
  *) echo "usage: tests/runs/build_package.sh first|second OUTDIR" >&2
     exit 2 ;;
esac

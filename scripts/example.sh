#!/usr/bin/env bash
# Builds msgsift and runs it on the bundled example capture in a scratch directory, then shows
# the message file it wrote. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target msgsift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/*.txt "$work"/ 2>/dev/null || true
cd "$work"
if [ -f CAPTURE.TXT ]; then
  "$OLDPWD"/build/msgsift MYBBS CAPTURE.TXT </dev/null | tr '\r' '\n' | iconv -f CP437 -t UTF-8
  echo
  echo "== MYBBS.msg ($(stat -c %s MYBBS.msg) bytes):"
  od -A d -c MYBBS.msg | head -40
else
  "$OLDPWD"/build/msgsift </dev/null | tr '\r' '\n' | iconv -f CP437 -t UTF-8
fi

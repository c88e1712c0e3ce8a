#!/usr/bin/env bash
# Builds msgsift and runs it on the bundled examples in a scratch directory: converts
# examples/CAPTURE.TXT into MYBBS.msg, then picks messages from examples/messages.dat with keys
# piped in, and shows what each run wrote. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
scripts/bootstrap.sh program
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$(nproc)" --target msgsift >/dev/null
msgsift=$top/build/msgsift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/CAPTURE.TXT examples/messages.dat "$work"/
cd "$work"

# The screen text, redirected: code page 437 with CR LF line ends, shown here as UTF-8.
show() { tr -d '\r' | iconv -f CP437 -t UTF-8; }

# The senders of the messages in a message file, found by walking its block counts.
senders() {
  local offset=128 size blocks
  size=$(stat -c %s "$1")
  while [ "$offset" -lt "$size" ]; do
    blocks=$(dd if="$1" bs=1 skip=$((offset + 116)) count=6 2>/dev/null | tr -d ' ')
    printf '   %s\n' "$(dd if="$1" bs=1 skip=$((offset + 46)) count=25 2>/dev/null)"
    offset=$((offset + 128 * blocks))
  done
}

echo "== msgsift MYBBS CAPTURE.TXT"
"$msgsift" MYBBS CAPTURE.TXT </dev/null | show
echo "== exit code ${PIPESTATUS[0]}; MYBBS.msg is $(stat -c %s MYBBS.msg) bytes, messages from:"
senders MYBBS.msg
echo "== its first message header and text block:"
od -A x -t x1z -j 128 -N 256 MYBBS.msg

echo
echo "== printf ' yn\\033' | msgsift MYBBS    (Space keeps, y keeps, n ignores, Escape stops)"
printf ' yn\033' | "$msgsift" MYBBS | show
echo "== exit code ${PIPESTATUS[1]}; MYBBS.msg is $(stat -c %s MYBBS.msg) bytes, kept messages from:"
senders MYBBS.msg
echo
echo "To browse the packet yourself at a terminal (80 x 25 or larger):"
echo "  cd \"\$(mktemp -d)\" && cp '$top/examples/messages.dat' . && '$msgsift' MYBBS"

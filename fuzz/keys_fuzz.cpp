// Fuzzes the key decoder: any bytes, with timeouts anywhere, give only well-formed keys, never
// leave a sequence pending after a timeout, and never make an Escape out of nothing.
//
// Input: the first byte chooses where timeouts fall (after every n-th byte; 0: only at the end)
// and, by its lowest bit, whether a cursor position report is expected; the rest is fed to the
// decoder as terminal bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "rt/console/keys.h"

namespace {

using msgsift::fuzz::check;

// Takes every ready key; counts the lone Escapes.
void drain(msgsift::KeyDecoder& decoder, std::size_t& escapes_out) {
  while (decoder.has_key()) {
    const std::string key = decoder.take_key();
    const bool one_byte = key.size() == 1 && key[0] != '\0' && key[0] != '\x7f';
    const bool extended = key.size() == 2 && key[0] == '\0' && key[1] != '\0';
    check(one_byte || extended, "a key is one byte, or 0 and a scan code", key);
    if (key == "\x1b") ++escapes_out;
  }
  int row = 0;
  int column = 0;
  if (decoder.take_cursor_report(row, column)) {
    check(row >= 1 && column >= 1, "a cursor report names a cell");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::size_t timeout_every = data[0] >> 1;
  msgsift::KeyDecoder decoder;
  decoder.expect_cursor_report((data[0] & 1) != 0);
  std::size_t esc_bytes = 0;
  std::size_t escapes_out = 0;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 27) ++esc_bytes;
    decoder.feed(data[i]);
    if (timeout_every != 0 && i % timeout_every == 0) {
      decoder.expire();
      check(!decoder.partial(), "nothing is pending after a timeout");
    }
    drain(decoder, escapes_out);
  }
  decoder.expire();
  check(!decoder.partial(), "nothing is pending after the last timeout");
  drain(decoder, escapes_out);
  check(escapes_out <= esc_bytes, "every Escape key comes from an ESC byte");
  return 0;
}

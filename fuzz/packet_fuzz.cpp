// A whole packet selection on any messages.dat, in a scratch directory, with a scripted key
// stream. The input is the packet, optionally followed by the separator "\nKEYS:" and the keys;
// without it every message is kept (y) until the keys run out.
//
// Whatever the packet holds: the run ends with 0, or with 255 and "Overflow" or "Type mismatch"
// (a block count that does not read as a 16-bit count); messages.dat is not changed; the message
// file is the lead block followed by blocks of the packet, in the packet's order, each copied
// unchanged but for the number field of a header (zeros past the packet's end); and no other
// file appears.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "packet/packet.h"

namespace {

using msgsift::fuzz::check;

constexpr std::size_t kMaxInput = 16384;
constexpr std::size_t kBlock = 128;
constexpr std::string_view kSeparator = "\nKEYS:";

// Whether `block` is `source` as it is, or as a kept header: "      1" in its number field.
bool same_block(std::string_view block, std::string_view source) {
  if (block == source) return true;
  return block[0] == source[0] && block.substr(1, 7) == "      1" &&
         block.substr(8) == source.substr(8);
}

// Whether every byte of `bytes` is 0, compared in large pieces: a comparison that finds its
// bytes equal costs the fuzzer's hooks nothing.
bool all_zeros(std::string_view bytes) {
  static const std::string kZeros(65536, '\0');
  for (std::size_t at = 0; at < bytes.size(); at += kZeros.size()) {
    const std::string_view piece = bytes.substr(at, kZeros.size());
    if (piece != std::string_view(kZeros).substr(0, piece.size())) return false;
  }
  return true;
}

// Every block after the lead block matches a block of the packet (as it is, or as a kept header
// with "      1" in its number field) at a 128-byte boundary after the packet's first block, each
// later than the one before: the selection reads front to back and steps back only within the
// message it is at. Past the packet's end every block reads as zeros; a header is only ever kept
// from inside the packet (one that ends at the packet's end ends the pass), so from the first
// block taken from past the end on, the rest of the file is zeros.
void check_blocks_come_from_packet(std::string_view written, std::string_view packet) {
  std::string last_block(kBlock, '\0');  // the packet's last block, zeros past its end
  if (const std::size_t whole = packet.size() / kBlock * kBlock; whole < packet.size())
    last_block.replace(0, packet.size() - whole, packet.substr(whole));
  const auto packet_block = [&](std::size_t offset) {
    return offset + kBlock <= packet.size() ? packet.substr(offset, kBlock)
                                            : std::string_view(last_block);
  };
  std::size_t next = kBlock;  // the first offset the next block may come from
  std::size_t at = kBlock;
  for (; at < written.size(); at += kBlock) {
    const std::string_view block = written.substr(at, kBlock);
    std::size_t offset = next;
    while (offset < packet.size() && !same_block(block, packet_block(offset))) offset += kBlock;
    if (offset >= packet.size()) break;  // none matches inside the packet
    next = offset + kBlock;
  }
  check(all_zeros(written.substr(std::min(at, written.size()))),
        "a written block that is no block of the packet",
        written.substr(std::min(at, written.size()), kBlock));
}

// Where the last separator in `input` starts, or npos: what input.rfind(kSeparator) gives. That
// one compares the separator at every position from the back, and each comparison that finds its
// bytes unequal goes through the fuzzer's comparison hooks (thousands an input); here the line
// feeds are found by the C library and only they are compared.
std::size_t last_separator(std::string_view input) {
  if (input.size() < kSeparator.size()) return std::string_view::npos;
  std::size_t end = input.size() - kSeparator.size() + 1;  // the candidates lie below this
  while (end > 0) {
    const void* found = memrchr(input.data(), kSeparator[0], end);
    if (found == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - input.data());
    if (input.substr(at, kSeparator.size()) == kSeparator) return at;
    end = at;
  }
  return std::string_view::npos;
}

}  // namespace

namespace {

int one_input(std::string_view input) {
  if (input.size() > kMaxInput) return -1;
  std::string packet(input);
  std::string keys(64, 'y');
  if (const std::size_t cut = last_separator(input); cut != std::string::npos) {
    packet = input.substr(0, cut);
    keys = input.substr(cut + kSeparator.size());
  }
  msgsift::fuzz::put_file("messages.dat", packet);

  const msgsift::fuzz::Outcome outcome = msgsift::fuzz::run_body(
      [&](msgsift::Session& session) {
        msgsift::select_from_packet(session.files, session.console, "FUZZ");
      },
      keys);

  msgsift::fuzz::check_ending(outcome, {"Overflow", "Type mismatch"});
  check(msgsift::fuzz::get_file("messages.dat") == packet, "messages.dat was changed");
  const msgsift::fuzz::Listing files;
  files.check_only({"MESSAGES.DAT", "FUZZ.MSG"});
  const auto written = files.file_any_case("FUZZ.msg");
  check(written.has_value(), "no message file");
  std::string lead(kBlock, ' ');
  lead.replace(0, 4, "FUZZ");
  check(written->size() >= kBlock && written->compare(0, kBlock, lead) == 0, "no lead block",
        *written);
  check(written->size() % kBlock == 0, "a message file that is not whole blocks");
  check_blocks_come_from_packet(*written, packet);
  return 0;
}

}  // namespace

MSGSIFT_FUZZ_FILES_TARGET(one_input)

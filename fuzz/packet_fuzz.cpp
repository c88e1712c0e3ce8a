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
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "packet/packet.h"

namespace {

using msgsift::fuzz::check;

constexpr std::size_t kMaxInput = 16384;
constexpr std::size_t kBlock = 128;
constexpr std::string_view kSeparator = "\nKEYS:";

// The packet's 128-byte block at offset, zeros past its end.
std::string packet_block_at(const std::string& packet, std::size_t offset) {
  std::string block(kBlock, '\0');
  if (offset < packet.size())
    block.replace(0, std::min(kBlock, packet.size() - offset), packet, offset, kBlock);
  return block;
}

// Every block after the lead block matches a block of the packet (as it is, or as a kept header
// with "      1" in its number field) at a 128-byte boundary after the packet's first block, each
// later than the one before: the selection reads front to back and steps back only within the
// message it is at.
void check_blocks_come_from_packet(const std::string& written, const std::string& packet) {
  std::size_t next = kBlock;  // the first offset the next block may come from
  for (std::size_t at = kBlock; at < written.size(); at += kBlock) {
    const std::string block = written.substr(at, kBlock);
    bool found = false;
    // Past the end of the packet every block reads as zeros.
    const std::size_t last = std::max(next, packet.size() + kBlock);
    for (std::size_t offset = next; offset <= last && !found; offset += kBlock) {
      std::string source = packet_block_at(packet, offset);
      std::string as_header = source;
      as_header.replace(1, 7, "      1");
      if (block == source || block == as_header) {
        found = true;
        next = offset + kBlock;
        if (offset >= packet.size()) next = offset;  // zeros may repeat
      }
    }
    check(found, "a written block that is no block of the packet", block);
  }
}

}  // namespace

namespace {

int one_input(std::string_view input) {
  if (input.size() > kMaxInput) return -1;
  std::string packet(input);
  std::string keys(64, 'y');
  if (const std::size_t cut = input.rfind(kSeparator); cut != std::string::npos) {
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
  const auto written = msgsift::fuzz::get_file_any_case("FUZZ.msg");
  check(written.has_value(), "no message file");
  std::string lead(kBlock, ' ');
  lead.replace(0, 4, "FUZZ");
  check(written->size() >= kBlock && written->compare(0, kBlock, lead) == 0, "no lead block",
        *written);
  check(written->size() % kBlock == 0, "a message file that is not whole blocks");
  check_blocks_come_from_packet(*written, packet);
  const auto names = msgsift::fuzz::upper_directory_names();
  check(names.size() == msgsift::fuzz::directory_names().size(), "one file under two names");
  for (const std::string& name : names) {
    check(name == "MESSAGES.DAT" || name == "FUZZ.MSG", "a file that the selection does not write",
          name);
  }
  return 0;
}

}  // namespace

MSGSIFT_FUZZ_FILES_TARGET(one_input)

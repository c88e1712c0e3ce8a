// Data safety and the command line through the built program: what a run does to the files
// around it, what it makes of its options, and what it says when it ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/packet-builder.h"
#include "shell/screens.h"
#include "support/process.h"

namespace msgsift {
namespace {

using testing::lead_block;
using testing::mask_location;
using testing::packet;
using testing::packet_message;
using testing::PacketMessage;
using testing::read_file;
using testing::run_msgsift;
using testing::ScratchDir;
using testing::write_file;

std::string lines_stream(const std::vector<Text>& lines) {
  std::string out;
  for (const Text& line : lines) out += line + "\r\n";
  return out;
}
// Functions, not constants: the boxes are constants of another file, made in an order of their
// own.
std::string sign_off() {
  return lines_stream(kSignOffBox);
}

std::string report(const std::string& message) {
  return "\r\n" + message + " in module MSGSIFT  at address ####:####\r\n";
}

// ---- The block count is read before the empty line --------------------------------------------

TEST(PacketBlockCount, ACountThatIsNoNumberFailsRightUnderTheHeaderLines) {
  struct Case {
    std::string field;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"+%    ", "Type mismatch"},
      {"99999 ", "Overflow"},
      {"-99999", "Overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("block count \"" + c.field + "\"");
    ScratchDir dir;
    const PacketMessage m = packet_message("Ann Author", "Hello\xE3", c.field);
    const std::string bytes = packet({m});
    write_file(dir / "messages.dat", bytes);
    const testing::RunResult r = run_msgsift({"XX"}, "y", dir.path());
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(mask_location(r.output), sign_off() + lines_stream(kTitleBox) + "From: " + m.from() +
                                           "\r\n  To: " + m.to() + "\r\nSubj: " + m.subject() +
                                           "\r\n" + report(c.failure));
    EXPECT_EQ(read_file(dir / "messages.dat"), bytes);
    EXPECT_EQ(read_file(dir / "XX.msg"), lead_block("XX"));
  }
}

}  // namespace
}  // namespace msgsift

// Data safety and the command line through the built program: what a run does to the files
// around it, what it makes of its options, and what it says when it ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures/packet-builder.h"
#include "shell/screens.h"
#include "support/process.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using testing::lead_block;
using testing::mask_location;
using testing::packet;
using testing::packet_message;
using testing::PacketMessage;
using testing::read_file;
using testing::run_msgsift;
using testing::ScratchDir;
using testing::write_file;

using Files = std::map<std::string, std::string>;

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

// Everything in dir, its directories walked: a file's bytes and its number of hard links, a
// symbolic link's target, so that nothing can change unseen.
Files snapshot(const fs::path& dir) {
  Files all;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      all[name] = "link to " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      all[name] = "directory";
    } else {
      all[name] =
          read_file(it->path()) + " (links " + std::to_string(fs::hard_link_count(*it)) + ")";
    }
  }
  return all;
}

// A capture of one message, CR LF line ends.
const std::string kCapture = "=====\r\nFrom: ANN\r\nSubj: ONE\r\n-----\r\nHello\r\n";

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

// ---- Slips that must not cost the earlier message file ----------------------------------------

// The capture is opened before the message file is emptied: a run that fails at its input leaves
// every file as it was, and when both the capture and the BBS id are wrong, the capture's
// failure is the one reported. Once the input is open, the message file is emptied as before.
TEST(DataSafety, ACaptureThatCannotBeOpenedLeavesEveryFileAsItWas) {
  struct Case {
    std::vector<std::string> arguments;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {{"MYBBS", "NOPE.TXT"}, "File not found"},
      {{"LONGBBSNAME", "NOPE.TXT"}, "File not found"},
      {{"MYBBS", "CA|P.TXT"}, "Bad file name"},
      {{"MYBBS", ""}, "Bad file name or number"},
      {{"MYBBS", "NODIR/CAPTURE.TXT"}, "Path not found"},
      {{"MYBBS", "D:CAPTURE.TXT"}, "Device unavailable"},
      {{"MYBBS", "CAPDIR"}, "Path/File access error"},
      // The input is open; the message file's name fails before anything is emptied.
      {{"LONGBBSNAME", "CAPTURE.TXT"}, "Bad file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ScratchDir dir;
    write_file(dir / "MYBBS.msg", "an earlier message file");
    write_file(dir / "CAPTURE.TXT", kCapture);
    fs::create_directory(dir / "CAPDIR");
    const Files before = snapshot(dir.path());
    const testing::RunResult r = run_msgsift(c.arguments, "", dir.path());
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(mask_location(r.output), sign_off() + report(c.failure));
    EXPECT_EQ(snapshot(dir.path()), before);
  }
  // A work file that cannot be made fails after the message file was emptied, as it always did.
  ScratchDir dir;
  write_file(dir / "MYBBS.msg", "an earlier message file");
  write_file(dir / "CAPTURE.TXT", kCapture);
  fs::create_directory(dir / "temp.rcs");
  Files expected = snapshot(dir.path());
  expected["MYBBS.msg"] = " (links 1)";
  const testing::RunResult r = run_msgsift({"MYBBS", "CAPTURE.TXT"}, "", dir.path());
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(mask_location(r.output), sign_off() + report("Path/File access error"));
  EXPECT_EQ(snapshot(dir.path()), expected);
}

}  // namespace
}  // namespace msgsift

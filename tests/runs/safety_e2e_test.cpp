// Data safety and the command line through the built program: what a run does to the files
// around it, what it makes of its options, and what it says when it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixtures/packet-builder.h"
#include "screens/screens.h"
#include "support/process.h"
#include "support/screens.h"
#include "support/spawn.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using testing::lead_block;
using testing::lines_stream;
using testing::mask_location;
using testing::packet;
using testing::packet_message;
using testing::PacketMessage;
using testing::read_file;
using testing::run_msgsift;
using testing::run_msgsift_with_errors;
using testing::ScratchDir;
using testing::sign_off_stream;
using testing::usage_stream;
using testing::write_file;

using Files = std::map<std::string, std::string>;

std::string report(const std::string& message) {
  return "\r\n" + message + " in module MSGSIFT  at address ####:####\r\n";
}

// Everything in dir, its directories walked: a file's bytes and its number of hard links, a
// symbolic link's target, so that nothing can change unseen.
Files snapshot(const fs::path& dir) {
  Files all;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().lexically_relative(dir).string();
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

// The bytes that kCapture gives, written by a conversion under the DOS name CAP.TXT.
struct Reference {
  std::string screen;
  std::string msg_file;
};
Reference reference_conversion(const std::string& capture, const std::string& bbs_id) {
  ScratchDir dir;
  write_file(dir / "CAP.TXT", capture);
  const testing::RunResult r = run_msgsift({bbs_id, "CAP.TXT"}, "", dir.path());
  EXPECT_EQ(r.exit_code, 0) << "the reference run failed";
  return {r.output, read_file(dir / (bbs_id + ".msg"))};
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
    EXPECT_EQ(mask_location(r.output), sign_off_stream() + lines_stream(title_box()) +
                                           "From: " + m.from() + "\r\n  To: " + m.to() +
                                           "\r\nSubj: " + m.subject() + "\r\n" + report(c.failure));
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
    EXPECT_EQ(mask_location(r.output), sign_off_stream() + report(c.failure));
    EXPECT_EQ(snapshot(dir.path()), before);
  }
  // A work file that cannot be opened fails before the message file is emptied.
  ScratchDir dir;
  write_file(dir / "MYBBS.msg", "an earlier message file");
  write_file(dir / "CAPTURE.TXT", kCapture);
  fs::create_directory(dir / "temp.rcs");
  const Files expected = snapshot(dir.path());
  const testing::RunResult r = run_msgsift({"MYBBS", "CAPTURE.TXT"}, "", dir.path());
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(mask_location(r.output), sign_off_stream() + report("Path/File access error"));
  EXPECT_EQ(snapshot(dir.path()), expected);
}

// An output that is an input under another name, through a symbolic link or as a hard link, is
// refused with "File already open" before anything is emptied, and nothing on disk changes.
TEST(DataSafety, AnOutputThatIsAnInputIsRefused) {
  const std::string packet_bytes =
      packet({packet_message("One", "a\xE3"), packet_message("Two", "b\xE3"),
              packet_message("Three", "c\xE3")});
  struct Case {
    std::string what;
    std::vector<std::string> arguments;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"packet: MYBBS.msg a symbolic link to messages.dat",
       {"MYBBS"},
       [](const fs::path& d) { fs::create_symlink("messages.dat", d / "MYBBS.msg"); }},
      {"packet: MYBBS.msg a hard link of messages.dat",
       {"MYBBS"},
       [](const fs::path& d) { fs::create_hard_link(d / "messages.dat", d / "MYBBS.msg"); }},
      {"packet: mybbs.msg, found in any letter case, a link to messages.dat",
       {"MYBBS"},
       [](const fs::path& d) { fs::create_symlink("messages.dat", d / "mybbs.msg"); }},
      {"packet: a link to messages.dat in another directory",
       {"SUB/MYBBS"},
       [](const fs::path& d) {
         fs::create_directory(d / "sub");
         fs::create_symlink("../messages.dat", d / "sub" / "MYBBS.msg");
       }},
      {"capture: XX.msg a symbolic link to the capture",
       {"XX", "CAPTURE.TXT"},
       [](const fs::path& d) { fs::create_symlink("CAPTURE.TXT", d / "XX.msg"); }},
      {"capture: XX.msg a hard link of the capture",
       {"XX", "CAPTURE.TXT"},
       [](const fs::path& d) { fs::create_hard_link(d / "CAPTURE.TXT", d / "XX.msg"); }},
      {"capture: the capture a symbolic link to XX.msg",
       {"XX", "LINK.TXT"},
       [](const fs::path& d) {
         write_file(d / "XX.msg", kCapture);
         fs::create_symlink("XX.msg", d / "LINK.TXT");
       }},
      {"capture by its Linux path: a hard link of XX.msg",
       {"XX", "session-2024-01.log"},
       [](const fs::path& d) {
         write_file(d / "XX.msg", kCapture);
         fs::create_hard_link(d / "XX.msg", d / "session-2024-01.log");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file(dir / "messages.dat", packet_bytes);
    write_file(dir / "CAPTURE.TXT", kCapture);
    c.make(dir.path());
    const Files before = snapshot(dir.path());
    const testing::RunResult r = run_msgsift(c.arguments, "yyyyy", dir.path());
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(mask_location(r.output), sign_off_stream() + report("File already open"));
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// temp.rcs is the program's own scratch file: one that is a symbolic link, in any spelling and
// wherever it leads, fails with "Path/File access error" before anything is emptied.
TEST(DataSafety, TheWorkFileIsNeverOpenedThroughALink) {
  struct Case {
    std::string link;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"temp.rcs", "keep.txt"},          {"Temp.rcs", "keep.txt"}, {"TEMP.RCS", "keep.txt"},
      {"temp.rcs", "not-there-yet.txt"},  // a link that leads nowhere makes nothing either
      {"temp.rcs", "CAPTURE.TXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " -> " + c.target);
    ScratchDir dir;
    write_file(dir / "keep.txt", "somebody else's file\r\n");
    write_file(dir / "XX.msg", "an earlier message file");
    write_file(dir / "CAPTURE.TXT", kCapture);
    fs::create_symlink(c.target, dir / c.link);
    const Files before = snapshot(dir.path());
    const testing::RunResult r = run_msgsift({"XX", "CAPTURE.TXT"}, "", dir.path());
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(mask_location(r.output), sign_off_stream() + report("Path/File access error"));
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// The message file and the inputs still follow links, to wherever they lead.
TEST(DataSafety, TheMessageFileAndTheInputsStillFollowLinks) {
  const Reference reference = reference_conversion(kCapture, "XX");
  ScratchDir dir;
  fs::create_directory(dir / "store");
  write_file(dir / "store" / "capture.txt", kCapture);
  write_file(dir / "store" / "XX.msg", "an earlier message file");
  fs::create_symlink("store/capture.txt", dir / "CAPTURE.TXT");
  fs::create_symlink("store/XX.msg", dir / "XX.msg");
  const testing::RunResult r = run_msgsift({"XX", "CAPTURE.TXT"}, "", dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, reference.screen);
  EXPECT_EQ(read_file(dir / "store" / "XX.msg"), reference.msg_file);
  EXPECT_TRUE(fs::is_symlink(dir / "XX.msg"));
  EXPECT_EQ(read_file(dir / "store" / "capture.txt"), kCapture);
}

// ---- Options --------------------------------------------------------------------------------

TEST(CommandLineOptions, DashOptionsAreOptionsAndUnknownOnesAreRefused) {
  const auto refused = [](const std::string& option) {
    return "msgsift: unknown option '" + option + "' (msgsift --help shows the usage)\n";
  };
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string output;
    std::string errors;
    std::set<std::string> files;  // what the run leaves in an empty directory
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, usage_stream(), "", {}},
      {{"-?"}, 0, usage_stream(), "", {}},
      {{"--help"}, 0, usage_stream(), "", {}},
      {{"-h", "MYBBS"}, 0, usage_stream(), "", {}},
      {{"-V"}, 0, "msgsift " MSGSIFT_VERSION "\n", "", {}},
      {{"--version"}, 0, "msgsift " MSGSIFT_VERSION "\n", "", {}},
      {{"-x"}, 2, "", refused("-x"), {}},
      {{"-H"}, 2, "", refused("-H"), {}},
      {{"-v"}, 2, "", refused("-v"), {}},
      {{"--frobnicate"}, 2, "", refused("--frobnicate"), {}},
      {{"--"}, 2, "", refused("--"), {}},
      {{"-x", "CAPTURE.TXT"}, 2, "", refused("-x"), {}},
      // A lone dash and a dash before a digit are parameters: packet selection.
      {{"-"},
       0,
       sign_off_stream() + sign_off_stream(),
       "msgsift: kept 0 of 0 messages in -.msg\n",
       {"-.msg", "messages.dat"}},
      {{"-1"},
       0,
       sign_off_stream() + sign_off_stream(),
       "msgsift: kept 0 of 0 messages in -1.msg\n",
       {"-1.msg", "messages.dat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ScratchDir dir;
    const testing::RunWithErrors run = run_msgsift_with_errors(c.arguments, "", dir.path());
    EXPECT_EQ(run.result.exit_code, c.exit_code);
    EXPECT_EQ(run.result.output, c.output);
    EXPECT_EQ(run.errors, c.errors);
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      files.insert(entry.path().filename());
    }
    EXPECT_EQ(files, c.files);
  }
}

// ---- What the run achieved ------------------------------------------------------------------

// "kept K of N": N counts the messages that were shown and answered with a key, so a run ended
// by Escape counts the message Escape ignored, and a run whose keys ran out does not count the
// message left waiting for one.
TEST(Summary, PacketSelectionSaysHowManyOfTheAnsweredMessagesItKept) {
  std::vector<PacketMessage> five;
  for (const char* from : {"One", "Two", "Three", "Four", "Five"}) {
    five.push_back(packet_message(from, std::string(from) + "\xE3"));
  }
  struct Case {
    std::string keys;
    std::vector<PacketMessage> messages;
    std::string errors;
  };
  const std::vector<Case> cases = {
      {"yny", five, "msgsift: kept 2 of 3 messages in MYBBS.msg\n"},
      {"ny\x1b", five, "msgsift: kept 1 of 3 messages in MYBBS.msg\n"},
      {"yY yn", five, "msgsift: kept 4 of 5 messages in MYBBS.msg\n"},
      {"\x1b", five, "msgsift: kept 0 of 1 message in MYBBS.msg\n"},
      {"y", {five[0]}, "msgsift: kept 1 of 1 message in MYBBS.msg\n"},
      {"", {}, "msgsift: kept 0 of 0 messages in MYBBS.msg\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("keys \"" + c.keys + "\"");
    ScratchDir dir;
    write_file(dir / "messages.dat", packet(c.messages));
    const testing::RunWithErrors run = run_msgsift_with_errors({"mybbs"}, c.keys, dir.path());
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.errors, c.errors);
    EXPECT_EQ(run.result.output.find("msgsift:"), std::string::npos);
  }
}

TEST(Summary, CaptureConversionSaysHowManyMessagesItWrote) {
  const std::string three = kCapture + kCapture + kCapture;
  struct Case {
    std::string name;
    std::string capture;
    std::string errors;
  };
  const std::vector<Case> cases = {
      {"CAPTURE.TXT", three, "msgsift: wrote 3 messages to MYBBS.msg\n"},
      {"CAPTURE.TXT", kCapture, "msgsift: wrote 1 message to MYBBS.msg\n"},
      {"CAPTURE.TXT", "no start marker\r\nanywhere\r\n",
       "msgsift: wrote 0 messages to MYBBS.msg\n"},
      // Unix line ends: the capture is one long line, and the cause and the mend are named.
      {"capture.log", "=====\nFrom: ANN\nSubj: ONE\n-----\nHello\n",
       "msgsift: wrote 0 messages to MYBBS.msg\n"
       "msgsift: capture.log has Unix line ends; convert it with: sed 's/$/\\r/' capture.log > "
       "CRLF.TXT\n"},
      {"CRLF.TXT", "=====\nSubj: ONE\n-----\nHello\n",
       "msgsift: wrote 0 messages to MYBBS.msg\n"
       "msgsift: CRLF.TXT has Unix line ends; convert it with: sed 's/$/\\r/' CRLF.TXT > "
       "CRLF2.TXT\n"},
      {"odd'name.log", "=====\nSubj: ONE\n-----\nHello\n",
       "msgsift: wrote 0 messages to MYBBS.msg\n"
       "msgsift: odd'name.log has Unix line ends; convert it with: sed 's/$/\\r/' "
       "'odd'\\''name.log' > CRLF.TXT\n"},
      // A lone line feed inside a message that was written is no sign of anything.
      {"CAPTURE.TXT", kCapture + "a line\nwith a line feed\r\n",
       "msgsift: wrote 1 message to MYBBS.msg\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir / c.name, c.capture);
    const testing::RunWithErrors run = run_msgsift_with_errors({"MYBBS", c.name}, "", dir.path());
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.errors, c.errors);
    EXPECT_EQ(run.result.output.find("msgsift:"), std::string::npos);
  }
}

// A message file already there in another letter case is the one written, and the summary names
// it as it is spelled on disk, in both modes.
TEST(Summary, NamesTheMessageFileAsItIsSpelledOnDisk) {
  struct Case {
    std::vector<std::string> arguments;
    std::string keys;
    std::string errors;
  };
  const std::vector<Case> cases = {
      {{"MYBBS"}, "y", "msgsift: kept 1 of 1 message in mybbs.MSG\n"},
      {{"MYBBS", "CAPTURE.TXT"}, "", "msgsift: wrote 1 message to mybbs.MSG\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.size() == 1 ? "packet" : "capture");
    ScratchDir dir;
    write_file(dir / "messages.dat", packet({packet_message("One", "Hello\xE3")}));
    write_file(dir / "CAPTURE.TXT", kCapture);
    write_file(dir / "mybbs.MSG", "earlier");
    const testing::RunWithErrors run = run_msgsift_with_errors(c.arguments, c.keys, dir.path());
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.errors, c.errors);
    EXPECT_FALSE(fs::exists(dir / "MYBBS.msg"));
    EXPECT_GT(fs::file_size(dir / "mybbs.MSG"), 256u);
  }
}

// A BBS id with a directory part writes the message file in that directory (found without regard
// to letter case), and the summary names it as written: the directory part as typed, then the
// file as it is spelled there, in both modes.
TEST(Summary, NamesAMessageFileInADirectoryByItsDirectoryAsTyped) {
  struct Case {
    std::vector<std::string> arguments;
    std::string keys;
    std::string earlier;  // a message file in Sub before the run, or ""
    std::string written;  // the message file the run writes, under the run's directory
    std::string errors;
  };
  const std::vector<Case> cases = {
      {{"sub/X", "CAPTURE.TXT"}, "", "", "Sub/X.msg", "msgsift: wrote 1 message to sub/X.msg\n"},
      {{"sub/x"}, "y", "", "Sub/X.msg", "msgsift: kept 1 of 1 message in sub/X.msg\n"},
      {{"./sub/X", "CAPTURE.TXT"},
       "",
       "",
       "Sub/X.msg",
       "msgsift: wrote 1 message to ./sub/X.msg\n"},
      // A backslash typed is shown doubled, as in any outside text, so that no name can pass for
      // an escape.
      {{"sub\\X", "CAPTURE.TXT"},
       "",
       "",
       "Sub/X.msg",
       "msgsift: wrote 1 message to sub\\\\X.msg\n"},
      {{"sub/deep/X", "CAPTURE.TXT"},
       "",
       "",
       "Sub/Deep/X.msg",
       "msgsift: wrote 1 message to sub/deep/X.msg\n"},
      {{"SUB/mybbs", "CAPTURE.TXT"},
       "",
       "mybbs.MSG",
       "Sub/mybbs.MSG",
       "msgsift: wrote 1 message to SUB/mybbs.MSG\n"},
      {{"sub/MYBBS"},
       "y",
       "mybbs.MSG",
       "Sub/mybbs.MSG",
       "msgsift: kept 1 of 1 message in sub/mybbs.MSG\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    ScratchDir dir;
    fs::create_directories(dir / "Sub/Deep");
    write_file(dir / "messages.dat", packet({packet_message("One", "Hello\xE3")}));
    write_file(dir / "CAPTURE.TXT", kCapture);
    if (!c.earlier.empty()) write_file(dir / "Sub" / c.earlier, "earlier");
    const testing::RunWithErrors run = run_msgsift_with_errors(c.arguments, c.keys, dir.path());
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.errors, c.errors);
    ASSERT_TRUE(fs::is_regular_file(dir / c.written));
    EXPECT_GT(fs::file_size(dir / c.written), 256u);
    EXPECT_FALSE(fs::exists(dir / "X.msg"));
    EXPECT_FALSE(fs::exists(dir / "Sub/MYBBS.msg"));
  }
}

// Nothing is said after a failure report, nor when no mode ran; and the summary changes nothing
// on standard output.
TEST(Summary, NothingIsSaidAfterAFailureOrWhenNoModeRan) {
  // A packet whose one message fails at its block count.
  const PacketMessage bad = packet_message("X", "x\xE3", "+%    ");
  const std::string bad_screen = lines_stream(title_box()) + "From: " + bad.from() +
                                 "\r\n  To: " + bad.to() + "\r\nSubj: " + bad.subject() + "\r\n";
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string output;  // the whole standard output, location masked
  };
  const std::vector<Case> cases = {
      {{"MYBBS", "MISSING.TXT"}, 255, sign_off_stream() + report("File not found")},
      {{"MYBBS"}, 255, sign_off_stream() + bad_screen + report("Type mismatch")},
      {{}, 0, usage_stream()},
      {{"ABC.X"}, 0, sign_off_stream() + usage_stream()},
      {{"A", "B", "C", "D", "E"},
       0,
       sign_off_stream() + "Too Many Parameters!\r\n" + usage_stream()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ScratchDir dir;
    write_file(dir / "messages.dat", packet({bad}));
    const testing::RunWithErrors run = run_msgsift_with_errors(c.arguments, "y", dir.path());
    EXPECT_EQ(run.result.exit_code, c.exit_code);
    EXPECT_EQ(mask_location(run.result.output), c.output);
    EXPECT_EQ(run.errors, "");
  }
}

// ---- A capture given by its Linux path --------------------------------------------------------

// The second argument, as typed, names an existing file that no DOS name can reach: that file is
// the capture. The same names, missing, fail as they always did.
TEST(CaptureByLinuxPath, AnExistingFileIsFoundByThePathAsTyped) {
  const Reference reference = reference_conversion(kCapture, "MYBBS");
  ScratchDir dir;
  const fs::path base = dir / "work";
  fs::create_directories(base / "Downloads-from-the-board");
  fs::create_directories(dir / "elsewhere");
  write_file(base / "Downloads-from-the-board" / "capture.txt", kCapture);
  write_file(base / "session-2024-01.log", kCapture);
  write_file(base / "jan.2024.log", kCapture);
  write_file(base / "Mixed.Case.Capture", kCapture);
  write_file(dir / "elsewhere" / "board.capture.log", kCapture);
  write_file(base / "my capture.txt", kCapture);

  struct Case {
    std::string capture;
    std::string failure;  // "" when the capture is found
  };
  const std::string absolute = (dir / "elsewhere" / "board.capture.log").string();
  const std::vector<Case> cases = {
      {"Downloads-from-the-board/capture.txt", ""},
      {"./Downloads-from-the-board/capture.txt", ""},
      {"session-2024-01.log", ""},
      {"jan.2024.log", ""},
      {"Mixed.Case.Capture", ""},
      {"../elsewhere/board.capture.log", ""},
      {absolute, ""},
      // The same names, missing: the DOS rules and their failures.
      {"Downloads-from-the-board/missing.txt", "Path not found"},
      {"No-such-directory-here/capture.txt", "Path not found"},
      {"session-2024-02.log", "Bad file name"},
      {"jan.2025.log", "Bad file name"},
      {"mixed.case.capture", "Bad file name"},  // letter case is kept
      {"../elsewhere/board.capture.txt", "Bad file name"},
      {(dir / "elsewhere" / "missing.capture.log").string(), "Bad file name"},
      {(dir / "no-such-directory" / "x.txt").string(), "Path not found"},
      // A blank in the name: the file is found all the same; missing, the blank splits the
      // command tail as the DOS rules always did.
      {"my capture.txt", ""},
      {"my capture.log", "File not found"},
      // A directory is no capture.
      {"Downloads-from-the-board", "File not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capture);
    write_file(base / "MYBBS.msg", "an earlier message file");
    fs::remove(base / "Temp.rcs");
    const Files before = snapshot(dir.path());
    const testing::RunWithErrors run = run_msgsift_with_errors({"MYBBS", c.capture}, "", base);
    if (c.failure.empty()) {
      EXPECT_EQ(run.result.exit_code, 0) << run.result.output;
      EXPECT_EQ(run.result.output, reference.screen);
      EXPECT_EQ(read_file(base / "MYBBS.msg"), reference.msg_file);
      EXPECT_EQ(run.errors, "msgsift: wrote 1 message to MYBBS.msg\n");
      // Only the outputs changed; the work file keeps its DOS name in the current directory.
      Files expected = before;
      expected["work/MYBBS.msg"] = reference.msg_file + " (links 1)";
      expected["work/Temp.rcs"] = " (links 1)";
      EXPECT_EQ(snapshot(dir.path()), expected);
    } else {
      EXPECT_EQ(run.result.exit_code, 255);
      EXPECT_EQ(mask_location(run.result.output), sign_off_stream() + report(c.failure));
      EXPECT_EQ(snapshot(dir.path()), before);
    }
  }
}

// A path of `length` bytes under `dir`, relative to it: directories of long names, then the file
// name `leaf`.
std::string long_relative_path(std::size_t length, const std::string& leaf) {
  std::string path;
  for (int n = 1;; ++n) {
    const std::string part = "a-directory-with-a-long-name-" + std::to_string(n) + "/";
    // Room is left for a last directory of at least one character.
    if (path.size() + part.size() + 2 + leaf.size() > length) break;
    path += part;
  }
  path += std::string(length - path.size() - 1 - leaf.size(), 'd') + "/";
  return path + leaf;
}

// However long its path and whatever bytes its directories hold, an existing capture is found by
// the second argument as typed, and the parameters after it still arrive: in the command tail it
// is one short word. A second argument that is no existing file keeps the DOS rules and their
// failures, which the cut command tail and the blanks make as they always did.
TEST(CaptureByLinuxPath, AnyLengthAndAnyBytesAndTheMarkersAfterIt) {
  const Reference reference = reference_conversion(kCapture, "MYBBS");
  const std::string long_path = long_relative_path(200, "capture.txt");
  ASSERT_EQ(long_path.size(), 200u);
  const std::string long_directory = long_path.substr(0, long_path.rfind('/'));
  const std::string missing_long_path = long_directory + "/missing-capture.txt";
  const std::string blank_directory = "notes; jan = 2024/my downloads";

  struct Case {
    std::vector<std::string> arguments;  // after the BBS id
    int exit_code = 0;
    std::string output;  // the whole standard output, location masked; "" when the capture is found
  };
  const std::string too_many = sign_off_stream() + "Too Many Parameters!\r\n" + usage_stream();
  const std::vector<Case> cases = {
      {{long_path}, 0, ""},
      {{"./" + long_path}, 0, ""},
      {{long_path, "#"}, 0, ""},
      {{long_path, "#", "*"}, 0, ""},
      {{blank_directory + "/capture.txt"}, 0, ""},
      {{blank_directory + "/capture.txt", "#", "*"}, 0, ""},
      {{"../work/" + blank_directory + "/capture.txt", "#"}, 0, ""},
      // Missing: the tail is cut inside the long path, and its first directory has no DOS name.
      {{missing_long_path}, 255, sign_off_stream() + report("Path not found")},
      {{missing_long_path, "#", "*"}, 255, sign_off_stream() + report("Path not found")},
      // Missing, with blanks: each blank splits the command tail.
      {{blank_directory + "/missing.txt"}, 0, too_many},
      {{"my downloads/capture.txt"}, 255, sign_off_stream() + report("File not found")},
      // A directory is no capture, however it is named.
      {{long_directory}, 255, sign_off_stream() + report("Path not found")},
      {{blank_directory}, 0, too_many},
  };
  ScratchDir dir;
  const fs::path base = dir / "work";
  fs::create_directories(base / long_directory);
  fs::create_directories(base / blank_directory);
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"MYBBS"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(::testing::PrintToString(arguments));
    // The capture's markers are the ones the command line gives.
    const std::string start = c.arguments.size() > 1 ? c.arguments[1] : "=";
    const std::string end = c.arguments.size() > 2 ? c.arguments[2] : "-";
    const std::string capture =
        start + start + "\r\nFrom: ANN\r\nSubj: ONE\r\n" + end + end + "\r\nHello\r\n";
    write_file(base / long_path, capture);
    write_file(base / blank_directory / "capture.txt", capture);
    write_file(base / "MYBBS.msg", "an earlier message file");
    fs::remove(base / "Temp.rcs");
    const Files before = snapshot(dir.path());
    const testing::RunWithErrors run = run_msgsift_with_errors(arguments, "", base);
    EXPECT_EQ(run.result.exit_code, c.exit_code);
    if (c.output.empty()) {
      EXPECT_EQ(run.result.output, reference.screen);
      EXPECT_EQ(read_file(base / "MYBBS.msg"), reference.msg_file);
      EXPECT_EQ(run.errors, "msgsift: wrote 1 message to MYBBS.msg\n");
      Files expected = before;
      expected["work/MYBBS.msg"] = reference.msg_file + " (links 1)";
      expected["work/Temp.rcs"] = " (links 1)";
      EXPECT_EQ(snapshot(dir.path()), expected);
    } else {
      EXPECT_EQ(mask_location(run.result.output), c.output);
      EXPECT_EQ(run.errors, "");
      EXPECT_EQ(snapshot(dir.path()), before);
    }
  }
}

// ---- The line-ends hint ---------------------------------------------------------------------

// The capture's bytes in another form: line ends of another system, or UTF-16.
std::string without_cr(const std::string& crlf) {
  std::string out;
  for (const char ch : crlf) {
    if (ch != '\r') out += ch;
  }
  return out;
}
std::string lf_cr(const std::string& crlf) {
  std::string out;
  for (std::size_t at = 0; at < crlf.size(); ++at) {
    if (crlf.compare(at, 2, "\r\n") == 0) {
      out += "\n\r";
      ++at;
    } else {
      out += crlf[at];
    }
  }
  return out;
}
std::string utf16(const std::string& text, bool little_endian, bool mark) {
  std::string out = mark ? (little_endian ? "\xFF\xFE" : "\xFE\xFF") : "";
  for (const char ch : text) {
    out += little_endian ? std::string{ch, '\0'} : std::string{'\0', ch};
  }
  return out;
}
// The capture again and again, until it has at least `size` bytes.
std::string repeated(const std::string& capture, std::size_t size) {
  std::string out;
  while (out.size() < size) out += capture;
  return out;
}

// A capture that line reading cannot read as it was meant (lone LF or LF CR line ends, UTF-16
// text) gives one long line: no message when it is short, failure 5 when that line has 32,767
// bytes or more. Either way, after the closing line or after the failure report on standard
// output, standard error names what was seen and the command that converts it; that command
// gives a capture that converts. A capture of CR LF lines gets no hint, not even after a
// failure 5 of its own.
TEST(LineEndsHint, WhatWasSeenAndItsMendFollowTheEndOrTheFailure) {
  const std::size_t long_size = 40 * 1024;
  const std::string long_path = long_relative_path(200, "capture.log");
  struct Case {
    std::string label;
    std::string name;  // the capture, as typed
    std::string capture;
    bool fails;        // failure 5, else a normal end with no message
    std::string hint;  // the line on standard error after the end; "" for none
    std::size_t messages_after_mend;
    std::size_t shown_before_failure = 0;  // messages on the screen before the failure report
  };
  // The screen of one message of kCapture, between the two sign-off screens.
  const std::string reference_screen = reference_conversion(kCapture, "MYBBS").screen;
  const std::string message_screen = reference_screen.substr(
      sign_off_stream().size(), reference_screen.size() - 2 * sign_off_stream().size());
  const std::string unix_hint =
      "msgsift: capture.log has Unix line ends; convert it with: sed 's/$/\\r/' capture.log > "
      "CRLF.TXT\n";
  const std::string lf_cr_hint =
      "msgsift: capture.log has LF CR line ends (a line feed before each carriage return); "
      "convert it with: tr '\\n\\r' '\\r\\n' < capture.log > CRLF.TXT\n";
  const std::string utf16_hint =
      "msgsift: capture.log is UTF-16 text (bytes 0 between its letters); convert it with: "
      "iconv -f UTF-16 -t CP437 capture.log > CRLF.TXT\n";
  const std::vector<Case> cases = {
      {"lone LF", "capture.log", without_cr(kCapture + kCapture), false, unix_hint, 2},
      {"lone LF, 40 KiB", "capture.log", without_cr(repeated(kCapture, long_size)), true, unix_hint,
       long_size / kCapture.size() + 1},
      {"LF CR", "capture.log", lf_cr(kCapture + kCapture), false, lf_cr_hint, 2},
      {"LF CR, 40 KiB", "capture.log", lf_cr(repeated(kCapture, long_size)), true, lf_cr_hint,
       long_size / kCapture.size() + 1},
      {"UTF-16LE with its mark", "capture.log", utf16(kCapture + kCapture, true, true), false,
       utf16_hint, 2},
      {"UTF-16LE", "capture.log", utf16(kCapture, true, false), false,
       "msgsift: capture.log is UTF-16 text (bytes 0 between its letters); convert it with: "
       "iconv -f UTF-16LE -t CP437 capture.log > CRLF.TXT\n",
       1},
      {"UTF-16BE", "capture.log", utf16(kCapture, false, false), false,
       "msgsift: capture.log is UTF-16 text (bytes 0 between its letters); convert it with: "
       "iconv -f UTF-16BE -t CP437 capture.log > CRLF.TXT\n",
       1},
      {"UTF-16LE with its mark, lone LF, 80 KiB", "capture.log",
       utf16(without_cr(repeated(kCapture, long_size)), true, true), true,
       "msgsift: capture.log is UTF-16 text (bytes 0 between its letters) with Unix line ends; "
       "convert it with: iconv -f UTF-16 -t CP437 capture.log | sed 's/$/\\r/' > CRLF.TXT\n",
       long_size / kCapture.size() + 1},
      // The capture as typed, quoted for the shell where it must be.
      {"lone LF, a 200-byte path", long_path, without_cr(kCapture), false,
       "msgsift: " + long_path + " has Unix line ends; convert it with: sed 's/$/\\r/' " +
           long_path + " > CRLF.TXT\n",
       1},
      {"lone LF, blanks in the path", "my downloads/a capture.log", without_cr(kCapture), false,
       "msgsift: my downloads/a capture.log has Unix line ends; convert it with: sed 's/$/\\r/' "
       "'my downloads/a capture.log' > CRLF.TXT\n",
       1},
      // Named in the command by a path that the command cannot take for its options.
      {"lone LF, a name that begins with a dash", "-n.log", without_cr(kCapture), false,
       "msgsift: -n.log has Unix line ends; convert it with: sed 's/$/\\r/' ./-n.log > "
       "CRLF.TXT\n",
       1},
      {"UTF-16LE, a name that begins with a dash", "--x.log", utf16(kCapture, true, false), false,
       "msgsift: --x.log is UTF-16 text (bytes 0 between its letters); convert it with: "
       "iconv -f UTF-16LE -t CP437 ./--x.log > CRLF.TXT\n",
       1},
      {"CR LF", "capture.log", kCapture + kCapture, false, "", 0},
      {"CR LF, a line of 40 KiB", "capture.log", kCapture + std::string(long_size, 'x') + "\r\n",
       true, "", 0},
      // A lone LF in an earlier line explains no later failure, before the first message or after.
      {"a lone LF, then a line of 40 KiB", "capture.log",
       "a line\nwith a line feed\r\n" + std::string(long_size, 'x') + "\r\n" + kCapture, true, "",
       0},
      {"a lone LF, a message written, then a line of 40 KiB", "capture.log",
       "a line\nwith a line feed\r\n" + kCapture + kCapture + std::string(long_size, 'x') + "\r\n",
       true, "", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    fs::create_directories((dir / c.name).parent_path());
    write_file(dir / c.name, c.capture);
    const testing::RunWithErrors run = run_msgsift_with_errors({"MYBBS", c.name}, "", dir.path());
    if (c.fails) {
      EXPECT_EQ(run.result.exit_code, 255);
      std::string screen = sign_off_stream();
      for (std::size_t n = 0; n < c.shown_before_failure; ++n) screen += message_screen;
      EXPECT_EQ(mask_location(run.result.output), screen + report("Illegal function call"));
      EXPECT_EQ(run.errors, c.hint);
    } else if (!c.hint.empty()) {
      EXPECT_EQ(run.result.exit_code, 0);
      EXPECT_EQ(run.result.output, sign_off_stream() + sign_off_stream());
      EXPECT_EQ(run.errors, "msgsift: wrote 0 messages to MYBBS.msg\n" + c.hint);
    } else {
      EXPECT_EQ(run.result.exit_code, 0);
      EXPECT_EQ(run.errors, "msgsift: wrote 2 messages to MYBBS.msg\n");
    }
    if (c.hint.empty()) continue;
    // The mend the hint names, run as it stands.
    const std::string command = c.hint.substr(c.hint.find("convert it with: ") + 17);
    ASSERT_EQ(testing::shell("cd " + testing::shell_quoted(dir.path()) + " && " + command).status,
              0);
    const testing::RunWithErrors mended =
        run_msgsift_with_errors({"MYBBS", "CRLF.TXT"}, "", dir.path());
    EXPECT_EQ(mended.result.exit_code, 0);
    EXPECT_EQ(mended.errors, "msgsift: wrote " + std::to_string(c.messages_after_mend) + " " +
                                 (c.messages_after_mend == 1 ? "message" : "messages") +
                                 " to MYBBS.msg\n");
  }
}

}  // namespace
}  // namespace msgsift

namespace msgsift {
namespace {

// A shell command line run in dir with the built msgsift first on PATH, standard input from the
// file "keys" there: its exit status and what went to standard error.
struct ShellRun {
  int status = -1;
  std::string errors;
};
ShellRun run_in_shell(const fs::path& dir, const std::string& command) {
  static const ScratchDir bin;
  if (!fs::exists(bin / "msgsift")) fs::create_symlink(testing::kMsgsift, bin / "msgsift");
  const testing::ShellOutput ran = testing::shell(
      "cd " + testing::shell_quoted(dir) + " && PATH=" + testing::shell_quoted(bin.path()) +
      ":\"$PATH\" && export PATH && { " + command + "; } <keys 2>err.log >/dev/null; echo $?");
  return {ran.text.empty() ? -1 : std::stoi(ran.text), read_file(dir / "err.log")};
}

// Writes a zip archive that holds `bytes` as `member`, with Python's zipfile.
bool make_zip(const fs::path& archive, const std::string& member, const std::string& bytes) {
  ScratchDir staging;
  write_file(staging / "member", bytes);
  return testing::shell(
             "python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], \"w\", "
             "zipfile.ZIP_DEFLATED).write(sys.argv[2], arcname=sys.argv[3])' " +
             testing::shell_quoted(archive) + " " + testing::shell_quoted(staging / "member") +
             " " + member + " 2>&1")
             .status == 0;
}

// A capture that is no text, or one read from a stream, gets a hint that fits it: a packet is
// named as msgsift picks from one, a gzip file is piped through zcat, a file of controls is told
// it is no text, and a capture read from a pipe, a FIFO or a descriptor (which cannot be read
// again) gets its mend as a pipeline into msgsift, fed by "..." (whatever wrote it). A name that
// begins with a dash is written ./-name in every command. Each command the hint gives, "..."
// made the command that wrote the capture, then does what the hint says.
TEST(CaptureHint, FitsACaptureThatIsNoTextOrAStream) {
  if (!testing::have_command("python3") || !testing::have_command("gzip"))
    GTEST_SKIP() << "no python3 or gzip";
  const std::string two = kCapture + kCapture;
  const std::string packet_bytes =
      packet({packet_message("ANN", testing::lines_text({"one"})), packet_message("BOB", "")});
  const std::string stars = "*****\r\nFrom: ANN\r\n+++++\r\nHello\r\n";
  // Bytes 0 and other controls, and some text with line feeds, as an executable has them.
  std::string controls = std::string(
                             "\x7F"
                             "ELF\x02\x01\x01",
                             7) +
                         std::string(2000, '\0');
  controls += "=====\nFrom: ANN\n-----\nHello\n";
  struct Case {
    std::string label;
    std::function<bool(const fs::path&)> make;  // false: the tools for it are missing
    std::string run;                            // the command line that meets the hint
    std::string hint;                           // its line on standard error
    std::string producer;                       // what "..." stands for in the mend
    std::string mended;                         // standard error after the mend
  };
  const std::string wrote_two = "msgsift: wrote 2 messages to MYBBS.msg\n";
  const std::string kept_two = "msgsift: kept 2 of 2 messages in MYBBS.msg\n";
  const auto file = [](const std::string& name, const std::string& bytes) {
    return [name, bytes](const fs::path& d) {
      write_file(d / name, bytes);
      return true;
    };
  };
  const auto zipped = [packet_bytes](const std::string& name) {
    return [name, packet_bytes](const fs::path& d) {
      return make_zip(d / name, "MESSAGES.DAT", packet_bytes);
    };
  };
  const auto gzipped = [](const std::string& name, const std::string& bytes) {
    return [name, bytes](const fs::path& d) {
      write_file(d / "plain", bytes);
      return testing::shell("gzip -c " + testing::shell_quoted(d / "plain") + " > " +
                            testing::shell_quoted(d / name))
                 .status == 0;
    };
  };
  const std::vector<Case> cases = {
      {"a QWK packet", zipped("MYBBS.QWK"), "msgsift MYBBS MYBBS.QWK",
       "msgsift: MYBBS.QWK is a QWK packet (a zip archive), not a capture: msgsift MYBBS.QWK "
       "picks messages from it",
       "", kept_two},
      {"a QWK packet whose name begins with a dash", zipped("-1.QWK"), "msgsift MYBBS -1.QWK",
       "msgsift: -1.QWK is a QWK packet (a zip archive), not a capture: msgsift ./-1.QWK picks "
       "messages from it",
       "", "msgsift: kept 2 of 2 messages in -1.msg\n"},
      {"a zip archive of another name", zipped("packet.zip"), "msgsift mybbs packet.zip",
       "msgsift: packet.zip is a zip archive, not a capture; a QWK packet is picked from by a "
       "name that ends in .QWK: cp -n packet.zip mybbs.QWK && msgsift mybbs.QWK",
       "", kept_two},
      {"a gzip file", gzipped("capture.gz", two), "msgsift MYBBS capture.gz",
       "msgsift: capture.gz is compressed with gzip; convert what it holds with: zcat capture.gz "
       "| msgsift MYBBS /dev/stdin",
       "", wrote_two},
      {"a gzip file whose name begins with a dash, other markers", gzipped("-n.gz", stars + stars),
       "msgsift MYBBS -n.gz '*' '+'",
       "msgsift: -n.gz is compressed with gzip; convert what it holds with: zcat ./-n.gz | "
       "msgsift MYBBS /dev/stdin '*' +",
       "", wrote_two},
      {"a file of controls", file("data.bin", controls), "msgsift MYBBS data.bin",
       "msgsift: data.bin is not a text file (many of its bytes are controls that text never "
       "holds, byte 0 among them); a capture is the text that a terminal program recorded",
       "", ""},
      {"Unix line ends from a pipe", file("capture.log", without_cr(two)),
       "cat capture.log | msgsift MYBBS /dev/stdin",
       "msgsift: /dev/stdin has Unix line ends; convert it on its way in: ... | sed 's/$/\\r/' | "
       "msgsift MYBBS /dev/stdin",
       "cat capture.log", wrote_two},
      {"LF CR line ends by a descriptor", file("capture.log", lf_cr(two)),
       "msgsift MYBBS /dev/fd/3 3<capture.log",
       "msgsift: /dev/fd/3 has LF CR line ends (a line feed before each carriage return); convert "
       "it on its way in: ... | tr '\\n\\r' '\\r\\n' | msgsift MYBBS /dev/stdin",
       "cat capture.log", wrote_two},
      {"UTF-16 with Unix line ends from a FIFO",
       [&two](const fs::path& d) {
         write_file(d / "capture.log", utf16(without_cr(two), true, true));
         return testing::shell("mkfifo " + testing::shell_quoted(d / "CAP.FIFO")).status == 0;
       },
       "cat capture.log > CAP.FIFO & msgsift MYBBS CAP.FIFO",
       "msgsift: CAP.FIFO is UTF-16 text (bytes 0 between its letters) with Unix line ends; "
       "convert it on its way in: ... | iconv -f UTF-16 -t CP437 | sed 's/$/\\r/' | msgsift "
       "MYBBS /dev/stdin",
       "cat capture.log", wrote_two},
      {"a gzip file by a descriptor", gzipped("capture.gz", two),
       "msgsift MYBBS /proc/self/fd/0 <capture.gz",
       "msgsift: /proc/self/fd/0 is compressed with gzip; convert what it holds with: ... | zcat "
       "| msgsift MYBBS /dev/stdin",
       "cat capture.gz", wrote_two},
      {"a QWK packet from a pipe", zipped("packet.zip"),
       "cat packet.zip | msgsift MYBBS /dev/stdin",
       "msgsift: /dev/stdin is a zip archive, not a capture; a QWK packet is picked from by a "
       "name that ends in .QWK: ... > MYBBS.QWK && msgsift MYBBS.QWK",
       "cat packet.zip", kept_two},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    write_file(dir / "keys", "yy");
    ASSERT_TRUE(c.make(dir.path())) << "could not make the capture";
    const ShellRun ran = run_in_shell(dir.path(), c.run);
    EXPECT_EQ(ran.status, 0);
    const std::string closing = "msgsift: wrote 0 messages to MYBBS.msg\n";
    EXPECT_EQ(ran.errors, closing + c.hint + "\n");
    if (c.mended.empty()) continue;
    std::string mend = c.hint.substr(c.hint.rfind(": ") + 2);
    if (const std::size_t dots = mend.find("..."); dots != std::string::npos) {
      mend.replace(dots, 3, c.producer);
    }
    if (const std::size_t picks = mend.find(" picks "); picks != std::string::npos) {
      mend.resize(picks);
    }
    fs::remove(dir / "MYBBS.msg");
    const ShellRun mended = run_in_shell(dir.path(), mend);
    EXPECT_EQ(mended.status, 0) << mend;
    EXPECT_EQ(mended.errors, c.mended) << mend;
  }
}

}  // namespace
}  // namespace msgsift

namespace msgsift {
namespace {

// The message file moved away while the run goes on (renamed, its directory renamed, or another
// file put in its place): the run ends normally, the file moved holds the messages, and the
// closing line names the file as it was opened and says that this name no longer leads to it.
// Both modes, each waiting on an input that the test holds (a capture FIFO, piped keys).
TEST(Summary, ClosingLineSaysWhenTheMessageFileWasMovedAway) {
  const std::string moved = " (moved or renamed during the run: that name no longer leads to it)";
  struct Case {
    std::string what;
    bool packet;
    std::string bbs_id;                           // with a directory part when the file is in one
    std::function<void(const fs::path&)> change;  // made while the run waits
    std::string where_now;                        // the file written, afterwards
    std::string closing;
  };
  const std::vector<Case> cases = {
      {"capture, renamed", false, "ABC",
       [](const fs::path& d) { fs::rename(d / "ABC.msg", d / "kept.msg"); }, "kept.msg",
       "msgsift: wrote 2 messages to ABC.msg" + moved},
      {"capture, another file put in its place", false, "ABC",
       [](const fs::path& d) {
         fs::rename(d / "ABC.msg", d / "kept.msg");
         write_file(d / "ABC.msg", "another");
       },
       "kept.msg", "msgsift: wrote 2 messages to ABC.msg" + moved},
      {"capture, untouched", false, "ABC", [](const fs::path&) {}, "ABC.msg",
       "msgsift: wrote 2 messages to ABC.msg"},
      {"packet, renamed", true, "ABC",
       [](const fs::path& d) { fs::rename(d / "ABC.msg", d / "kept.msg"); }, "kept.msg",
       "msgsift: kept 2 of 2 messages in ABC.msg" + moved},
      {"packet, its directory renamed", true, "sub/ABC",
       [](const fs::path& d) { fs::rename(d / "sub", d / "elsewhere"); }, "elsewhere/ABC.msg",
       "msgsift: kept 2 of 2 messages in sub/ABC.msg" + moved},
  };
  const std::vector<PacketMessage> messages = {packet_message("ANN", testing::lines_text({"one"})),
                                               packet_message("BOB", testing::lines_text({"two"}))};
  const std::string converted = reference_conversion(kCapture + kCapture, "ABC").msg_file;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ScratchDir streams;
    fs::create_directories((dir / c.bbs_id).parent_path());
    int input[2];  // what the run waits on: the keys, or the capture FIFO (both ends the test's)
    std::vector<std::string> args = {c.bbs_id};
    if (c.packet) {
      write_file(dir / "messages.dat", packet(messages));
      ASSERT_EQ(pipe(input), 0);
    } else {
      ASSERT_EQ(mkfifo((dir / "CAP.FIFO").c_str(), 0644), 0);
      input[0] = open("/dev/null", O_RDONLY);
      input[1] = open((dir / "CAP.FIFO").c_str(), O_RDWR);
      args.push_back("CAP.FIFO");
    }
    const int out = open("/dev/null", O_WRONLY);
    const int err = open((streams / "err").c_str(), O_WRONLY | O_CREAT, 0644);
    const pid_t pid = testing::start_msgsift(args, dir.path(), {input[0], out, err});
    close(input[0]);
    close(out);
    close(err);
    // The first message goes before the change, the second after it. (A capture FIFO is taken
    // as open at its first byte.)
    const std::string each = c.packet ? "y" : kCapture;
    ASSERT_EQ(write(input[1], each.data(), each.size()), static_cast<ssize_t>(each.size()));
    const fs::path msg = fs::weakly_canonical(dir / (c.bbs_id + ".msg"));
    ASSERT_TRUE(testing::wait_until_open(pid, msg));
    c.change(dir.path());
    ASSERT_EQ(write(input[1], each.data(), each.size()), static_cast<ssize_t>(each.size()));
    close(input[1]);
    const testing::Ended ended = testing::wait_for_end(pid, std::chrono::seconds(10));
    EXPECT_EQ(ended.exit_code, 0);
    EXPECT_EQ(read_file(streams / "err"), c.closing + "\n");
    const std::string written = read_file(dir / c.where_now);
    if (c.packet) {
      EXPECT_EQ(written, lead_block(c.bbs_id == "ABC" ? "ABC" : "SUB/ABC") + messages[0].kept() +
                             messages[1].kept());
    } else {
      EXPECT_EQ(written, converted);
    }
  }
}

}  // namespace
}  // namespace msgsift

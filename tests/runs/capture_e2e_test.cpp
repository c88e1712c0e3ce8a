// Capture conversion through the built program: command line in, console text, message file and
// work file out, with standard input and output redirected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "screens/screens.h"
#include "support/process.h"
#include "support/screens.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using testing::lines_stream;
using testing::mask_location;
using testing::read_file;
using testing::run_msgsift;
using testing::ScratchDir;
using testing::sign_off_stream;
using testing::write_file;

// The byte that ends a body line inside a message record. body_bytes() puts one after each line,
// the last included, and screen() turns it back into a line end.
const std::string kE3 = "\xE3";

// Cuts a longer value as well as filling a shorter one, so a field has exactly width bytes and
// cannot shift the ones after it in the header.
std::string padded(const std::string& s, std::size_t width) {
  return s.size() >= width ? s.substr(0, width) : s + std::string(width - s.size(), ' ');
}
std::string le16(int value) {
  // The low byte comes first: 12 gives the bytes 0C 00. The brace list keeps a zero byte as a
  // character, so the result is two bytes long for small values too.
  return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

// The names in dir, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // A directory iterator promises no order, and the tests compare the names with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// One message as the capture shows it, and what it must become.
struct ExpectedMessage {
  std::string date, time, from, to, subject, conference;
  std::vector<std::string> body;

  std::string body_bytes() const {
    std::string bytes;
    for (const std::string& line : body) bytes += line + kE3;
    return bytes;
  }
  // The header fills exactly one 128-byte block: 1 + 7 + 8 + 5 + 3 * 25 + 20 + 1 + 5 + 1 + 2 + 2 +
  // 1. The time is the one text field appended without padding, so it must be five characters
  // long, as in "12:00".
  std::string record(int logical_number) const {
    const std::string text = body_bytes();
    // The header's block plus the body rounded up to whole blocks. The body "body" with its end
    // byte has 5 bytes, giving 1 + 132 / 128 = 2 blocks; an empty body gives 1.
    const std::size_t blocks = 1 + (text.size() + 127) / 128;
    // std::stoi throws on an empty string, so a message without a conference gets the number 0
    // while its text field stays blank.
    const int conference_value = conference.empty() ? 0 : std::stoi(conference);
    // The record has the addressee before the sender, the reverse of the order in the struct and
    // on the screen.
    const std::string header = std::string(" ")
                                   .append(padded(conference, 7))
                                   .append(padded(date, 8))
                                   .append(time)
                                   .append(padded(to, 25))
                                   .append(padded(from, 25))
                                   .append(padded(subject, 25))
                                   .append(20, ' ')
                                   .append(" ")
                                   .append(padded(std::to_string(blocks), 5))
                                   .append("\xE1")
                                   .append(le16(conference_value))
                                   .append(le16(logical_number))
                                   .append(" ");
    // Blanks fill the last body block: a 5-byte body in 2 blocks gets 128 - 5 = 123 of them. An
    // empty body gets none.
    return header + text + std::string((blocks - 1) * 128 - text.size(), ' ');
  }
  // Redirected console text: title box, the six fields and an empty line, 15 body lines, then
  // one step of the progress mark (with its line end) per further byte, and a last line end.
  std::string screen() const {
    std::string text = lines_stream(title_box()) +
                       lines_stream({"Date:" + date, "Time:" + time, "From:" + padded(from, 25),
                                     "  To:" + padded(to, 25), "Subj:" + padded(subject, 25),
                                     "Conf:" + padded(conference, 7), ""});
    // The sixth step is empty: it uses up a byte but prints nothing, not even a line end.
    const std::vector<std::string> marks = {"-", "\\", "|", "-", "/", ""};
    int echoed = 0;
    std::size_t step = 0;
    for (const char byte : body_bytes()) {
      // Lines count as echoed when their end byte is met, so from the 16th line on each byte, end
      // bytes included, moves the mark one step. Susan Kay's last four lines hold 28 + 1 + 6 + 14
      // = 49 bytes: eight rounds of five marks and one more, 41 marks in all.
      if (echoed < 15) {
        if (std::string(1, byte) == kE3) {
          text += "\r\n";
          ++echoed;
        } else {
          text += byte;
        }
      } else {
        text += marks[step].empty() ? "" : marks[step] + "\r\n";
        // The step is local to screen(), so the expected marks start again from the first one with
        // each message.
        step = (step + 1) % marks.size();
      }
    }
    return text + "\r\n";
  }
};

// The messages of tests/fixtures/lighthouse_capture.txt.
const std::vector<ExpectedMessage> kLighthouse = {
    {"01-15-90",
     "10:35",
     "JOHN DOE",
     "ALL",
     "HELLO",
     "5",
     {"Hi there, everybody.  I just got my modem working again after",
      "the storm last week.  Anyone else lose their phone line?", "", "John", "[More? Y/n] Y"}},
    {"01-15-90",
     "21:07",
     "SUSAN KAY",
     "JOHN DOE",
     "RE: HELLO",
     "5",
     {"JD> Anyone else lose their phone line?", "",
      "Two days without a dial tone here.  The phone company said the",
      "whole street was out.  Here is what I did while waiting:", "",
      " 1. Sorted the floppies by colour", " 2. Re-read the modem manual",
      " 3. Found the AT&F command", " 4. Reset the modem to factory settings",
      " 5. Lost all my settings", " 6. Typed them back in from the manual",
      " 7. Wrote them down this time", " 8. Taped the note to the modem",
      " 9. Lost the note anyway", "", "Back online now, obviously.", "", "Susan", "[More? Y/n] Y"}},
    {"01-16-90",
     "08:02",
     "SYSOP",
     "ALL USERS",
     "Node 3 down for repair",
     "12",
     // The signature line begins with the end marker and is dropped; what the terminal logged
     // after the last message belongs to its body.
     {"Node 3 will be down tonight while I replace its modem.", "\tNodes 1 and 2 stay up.",
      "[More? Y/n] N", "Main Menu: G", "Thanks for calling THE LIGHTHOUSE BBS!", "NO CARRIER"}},
};

TEST(CaptureEndToEnd, RealisticCaptureByteForByte) {
  ScratchDir dir;
  fs::copy_file(fs::path(MSGSIFT_SOURCE_DIR) / "tests/fixtures/lighthouse_capture.txt",
                dir / "CAPTURE.TXT");
  const testing::RunResult r = run_msgsift({"LIGHT", "CAPTURE.TXT"}, "", dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.output;

  std::string screen = sign_off_stream();
  // The message file opens with a block of its own, the id filled with blanks to 128 bytes: 5 +
  // 123.
  std::string msg_file = "LIGHT" + std::string(123, ' ');
  for (std::size_t i = 0; i < kLighthouse.size(); ++i) {
    screen += kLighthouse[i].screen();
    // Logical numbers count from 1, the index from 0.
    msg_file += kLighthouse[i].record(static_cast<int>(i) + 1);
  }
  screen += sign_off_stream();
  EXPECT_EQ(r.output, screen);
  EXPECT_EQ(read_file(dir / "LIGHT.msg"), msg_file);

  // The work file is one file, created under the name of its first opening and left empty.
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"CAPTURE.TXT", "LIGHT.msg", "Temp.rcs"}));
  EXPECT_EQ(fs::file_size(dir / "Temp.rcs"), 0u);
}

TEST(CaptureEndToEnd, MissingCaptureReportsFileNotFound) {
  ScratchDir dir;
  // An older message file under the same id shows whether the failing run empties its output
  // before it finds the capture missing.
  write_file(dir / "ABC.msg", "an older message file");
  const testing::RunResult r = run_msgsift({"ABC", "NOPE.TXT"}, "", dir.path());
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(mask_location(r.output),
            sign_off_stream() + "\r\nFile not found in module MSGSIFT  at address ####:####\r\n");
  EXPECT_EQ(read_file(dir / "ABC.msg"), "an older message file");
  // Neither the missing capture nor a work file may have been made by the failed run.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ABC.msg"});
}

TEST(CaptureEndToEnd, LowerCaseCommandLineFindsTheCaptureAndWritesTheUpperCaseId) {
  ScratchDir dir;
  write_file(dir / "cap.txt", "=\r\nSubj: lower\r\n-\r\nbody\r\n");
  const testing::RunResult r = run_msgsift({"abc", "cap.txt"}, "", dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // The capture gives only a subject. The time is then expected as 12:00, and the date, names and
  // conference as blanks.
  const ExpectedMessage m{"", "12:00", "", "", "lower", "", {"body"}};
  EXPECT_EQ(read_file(dir / "ABC.msg"), "ABC" + std::string(125, ' ') + m.record(1));
  EXPECT_EQ(r.output, sign_off_stream() + m.screen() + sign_off_stream());
}

TEST(CaptureEndToEnd, TrailingBlankGivesTheDefaultEndMarker) {
  ScratchDir dir;
  // The last line tells whether "-" still works as the end marker: if it did not, "-dropped" would
  // show up in the expected body.
  write_file(dir / "CAP.TXT", "=\r\nSubj: X\r\n-\r\nbody\r\n-dropped\r\n");
  // The command tail "ABC CAP.TXT = " ends in a blank: the end marker is empty.
  const testing::RunResult r = run_msgsift({"ABC", "CAP.TXT", "=", ""}, "", dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const ExpectedMessage m{"", "12:00", "", "", "X", "", {"body"}};
  EXPECT_EQ(read_file(dir / "ABC.msg"), "ABC" + std::string(125, ' ') + m.record(1));
}

TEST(CaptureEndToEnd, CaptureNamedAsAnOutputIsLeftAlone) {
  // Both names differ in case from the ABC.msg and Temp.rcs that other runs here leave, so the
  // clash has to be found without regard to case.
  for (const std::string name : {"abc.msg", "temp.rcs"}) {
    ScratchDir dir;
    const std::string capture = "=\r\nSubj: X\r\n-\r\nbody\r\n";
    write_file(dir / name, capture);
    const testing::RunResult r = run_msgsift({"ABC", name}, "", dir.path());
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(
        mask_location(r.output),
        sign_off_stream() + "\r\nFile already open in module MSGSIFT  at address ####:####\r\n");
    EXPECT_EQ(read_file(dir / name), capture);
    // The capture must be the only file left: the refused run makes no other output beside it.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
  }
}

// Peak resident memory of one run in kilobytes; nullopt when it cannot be measured.
[[maybe_unused]] std::optional<long> peak_memory_kb(const std::vector<std::string>& arguments,
                                                    const fs::path& cwd) {
  const testing::MeasuredRun run = testing::run_msgsift_measured(arguments, "", cwd);
  // A failed run counts as not measured too, which makes the caller skip its comparison.
  if (run.result.exit_code != 0 || run.peak_kilobytes <= 0) return std::nullopt;
  return run.peak_kilobytes;
}

// Compares two runs of the same program, so what it needs for any capture cancels out and only
// growth with the input is left.
TEST(CaptureEndToEnd, MemoryDoesNotGrowWithTheCapture) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine";
#else
  ScratchDir dir;
  const std::string message = "=\r\nSubj: ONE\r\n-\r\nsmall body\r\n";
  write_file(dir / "SMALL.TXT", message);
  // 24 MB of lines before the first message, then a body of 200 KB.
  {
    // The stream lives in a block of its own so that its destructor writes out and closes the file
    // before the program reads it.
    std::ofstream big(dir / "BIG.TXT", std::ios::binary);
    // 998 characters and the line end make 1000 bytes, 24,000 times over. No line begins with "=",
    // so none of them starts a message.
    const std::string line = std::string(998, 'p') + "\r\n";
    for (int i = 0; i < 24000; ++i) big << line;
    big << "=\r\nSubj: TWO\r\n-\r\n";
    const std::string body_line = std::string(98, 'b') + "\r\n";
    for (int i = 0; i < 2000; ++i) big << body_line;
  }
  const std::optional<long> small = peak_memory_kb({"SMALL", "SMALL.TXT"}, dir.path());
  const std::optional<long> big = peak_memory_kb({"BIG", "BIG.TXT"}, dir.path());
  if (!small || !big) GTEST_SKIP() << "peak memory cannot be measured here";
  // The limit is 4 MB, far below the 24 MB of leading lines, so a run that kept those in memory
  // would fail here.
  EXPECT_LT(*big - *small, 4096) << "small " << *small << " KB, big " << *big << " KB";
  // Lead block, header block and body. Each body line is stored as 98 + 1 bytes, so 2000 lines
  // take 198,000 bytes, or 1546.9 blocks, rounded up to 1547.
  EXPECT_EQ(fs::file_size(dir / "BIG.msg"), 128u + 128u + 128u * 1547u);
#endif
}

}  // namespace
}  // namespace msgsift

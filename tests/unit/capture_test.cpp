// Capture conversion in process: the header tag rules, the reading loop and the messages written.
#include "capture/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/header.h"
#include "rt/console/console.h"
#include "rt/session/session.h"
#include "screens/screens.h"
#include "support/dirs.h"
#include "support/process.h"
#include "support/screens.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using testing::lines_stream;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

const std::string kE3 = "\xE3";  // the line end inside message text

// ---- Header lines ---------------------------------------------------------------------------

struct LineCase {
  std::vector<std::string> lines;  // the lines of one fresh section, in order
  HeaderFields expected;
};

HeaderFields fields(std::string date, std::string time, std::string from, std::string to,
                    std::string subject, std::string conference) {
  return HeaderFields{date, time, from, to, subject, conference};
}
const HeaderFields kFresh{};

TEST(HeaderLine, TagRules) {
  const std::vector<LineCase> cases = {
      {{"Date: 01-15-90  10:35"}, fields("01-15-90", "10:35", "", "", "", "")},
      {{"Time: 10:35"}, fields("", "10:35", "", "", "", "")},
      {{"Time: 10:3"}, fields("", "12:00", "", "", "", "")},
      {{"Time: 10:35", "Time: 10.35"}, fields("", "10:35", "", "", "", "")},  // no colon: unchanged
      {{"Time: 10:35", "Time: 1035:"}, fields("", "12:00", "", "", "", "")},  // unusable: default
      {{"Date: 1-5-90"}, fields("", "12:00", "", "", "", "")},
      {{"Date: 01-15-1990"}, fields("01-15-19", "12:00", "", "", "", "")},
      {{"date: 01-15-90"}, fields("01-15-90", "12:00", "", "", "", "")},
      // The date step takes the text after the tag unchanged and looks at its first colon.
      {{"Date: 01-15-90  Time: 10:35"}, fields("01-15-90", "10:35", "", "", "", "")},
      {{"Date: 01-15-90  10:35  Time: 11:40"}, fields("01-15-90", "11:40", "", "", "", "")},
      {{"To: ALL"}, fields("", "12:00", "", "ALL", "", "")},
      {{"To:ALL"}, fields("", "12:00", "", "LL", "", "")},
      {{"  To: ALL"}, fields("", "12:00", "", "ALL", "", "")},
      {{"From: A B  To: C D"}, fields("", "12:00", "A B", "C D", "", "")},
      {{"From: JOHN DOE          Msg #12"}, fields("", "12:00", "JOHN DOE", "", "", "")},
      // "TO:" fires anywhere, even without the two blanks the value is taken after.
      {{"Subj: REPLY TO: ALL"}, fields("", "12:00", "", ": REPLY TO: ALL", "REPLY TO: ALL", "")},
      {{"Subj: AUTO: PARTS"}, fields("", "12:00", "", ": AUTO: PARTS", "AUTO: PARTS", "")},
      {{"Subj: RE: HELLO"}, fields("", "12:00", "", "", "RE: HELLO", "")},
      {{"Subj:  HELLO"}, fields("", "12:00", "", "", " HELLO", "")},
      {{"Subj:   HELLO"}, fields("", "12:00", "", "", "", "")},
      {{"Subj: A\tB"}, fields("", "12:00", "", "", "A", "")},
      {{"Subj: A\nB"}, fields("", "12:00", "", "", "A", "")},
      {{"Subj: A\rB"}, fields("", "12:00", "", "", "A", "")},
      // Two blanks are looked for first, wherever a tab stands.
      {{"Subj: A\tB  C"}, fields("", "12:00", "", "", "A\tB", "")},
      {{"Subj: HELLO "}, fields("", "12:00", "", "", "HELLO ", "")},
      {{"Subj:"}, fields("", "12:00", "", "", "", "")},
      {{"Conf: 5 (General)"}, fields("", "12:00", "", "", "", "5")},
      {{"Conf: 5", "Conf:"}, fields("", "12:00", "", "", "", "5")},  // empty value: unchanged
      {{"Conf: General 2 (4)"}, fields("", "12:00", "", "", "", "24")},
      {{"Conf: 12 Chat 1990"}, fields("", "12:00", "", "", "", "121990")},
      {{"Conf: General"}, fields("", "12:00", "", "", "", "")},
      // A later line of the section overrides an earlier one.
      {{"From: FIRST", "From: SECOND"}, fields("", "12:00", "SECOND", "", "", "")},
      // Windows that would start before the value's first character start at it.
      {{"Time: 9:35"}, fields("", "12:00", "", "", "", "")},
      {{"Time:9:35"}, fields("", "12:00", "", "", "", "")},
      {{"Time: :35"}, fields("", "12:00", "", "", "", "")},
      {{"Time: 10:35", "Time: 9:35"}, fields("", "12:00", "", "", "", "")},
      {{"Date: 01-15-90  9:35"}, fields("01-15-90", "12:00", "", "", "", "")},
      {{"Date:1-15-90"}, fields("1-15-90", "12:00", "", "", "", "")},
      {{"Date:-15-90"}, fields("-15-90", "12:00", "", "", "", "")},
      {{"Date: 1-15-90"}, fields(" 1-15-90", "12:00", "", "", "", "")},
      // A line that is only the tag "TO:" gives an empty addressee.
      {{"To: BOB", "TO:"}, fields("", "12:00", "", "", "", "")},
      {{"to:"}, fields("", "12:00", "", "", "", "")},
      // Lines without any tag change nothing.
      {{"", "Msg #12 of 40", "DATE", "Conf 5"}, kFresh},
  };
  for (const LineCase& c : cases) {
    HeaderFields got;
    for (const std::string& line : c.lines) parse_header_line(got, line);
    const std::string where =
        "lines: \"" + c.lines.front() + "\" (" + std::to_string(c.lines.size()) + " in all)";
    EXPECT_EQ(got.date, c.expected.date) << where;
    EXPECT_EQ(got.time, c.expected.time) << where;
    EXPECT_EQ(got.from, c.expected.from) << where;
    EXPECT_EQ(got.to, c.expected.to) << where;
    EXPECT_EQ(got.subject, c.expected.subject) << where;
    EXPECT_EQ(got.conference_digits, c.expected.conference_digits) << where;
  }
}

TEST(HeaderLine, KeepDigitsAndExtractValue) {
  EXPECT_EQ(keep_digits("a1b2 c3\xB3"
                        "9"),
            "1239");
  EXPECT_EQ(keep_digits(""), "");
  // The tag is found in any case and the value keeps the line's case.
  EXPECT_EQ(extract_value("xx from: Jane Roe", "FROM:"), "Jane Roe");
  // Without the tag: the line less its first four characters.
  EXPECT_EQ(extract_value("To: ALL", "  TO:"), "ALL");
  EXPECT_EQ(extract_value("TO:", "  TO:"), "");
}

// ---- Conversions ----------------------------------------------------------------------------

using testing::InDirectory;

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The entries of dir whose names are name without regard to letter case.
std::vector<fs::path> entries_named(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (upper(entry.path().filename().string()) == upper(name)) found.push_back(entry.path());
  }
  return found;
}

// The content of the one file of that name (in any case); nullopt when there is none.
std::optional<std::string> file_named(const fs::path& dir, const std::string& name) {
  const std::vector<fs::path> found = entries_named(dir, name);
  EXPECT_LE(found.size(), 1u) << name;
  if (found.empty()) return std::nullopt;
  return read_file(found.front());
}

std::string crlf_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

struct Conversion {
  int exit_code = -1;
  std::string console;                   // the redirected console output
  std::optional<std::string> msg_file;   // ABC.msg
  std::optional<std::string> work_file;  // temp.rcs
};

struct Markers {
  std::string start = "=";
  std::string end = "-";
};

// Converts capture (written as CAP.TXT) into ABC.msg in a fresh directory. prepare runs in that
// directory before the conversion; after, if given, runs inside the session once it returns.
Conversion convert(const std::string& capture, const Markers& markers = {},
                   const std::function<void(const fs::path&)>& prepare = {},
                   const std::string& capture_name = "CAP.TXT",
                   const std::function<void(Session&)>& after = {}) {
  ScratchDir dir;
  write_file(dir / "CAP.TXT", capture);
  if (prepare) prepare(dir.path());
  Conversion result;
  {
    InDirectory in(dir.path());
    result.exit_code = run_session(
        [&](Session& session) {
          convert_capture(session.files, session.console, "ABC", capture_name, markers.start,
                          markers.end);
          if (after) after(session);
        },
        SessionOptions{.console = {.captured_output = &result.console, .scripted_keys = ""}});
  }
  result.msg_file = file_named(dir.path(), "ABC.msg");
  result.work_file = file_named(dir.path(), "temp.rcs");
  return result;
}

const std::string kLead = "ABC" + std::string(125, ' ');

// The messages after the lead block, each cut at the block count its header gives.
std::vector<std::string> messages_of(const std::string& msg_file) {
  std::vector<std::string> messages;
  EXPECT_GE(msg_file.size(), 128u);
  EXPECT_EQ(msg_file.substr(0, 128), kLead);
  std::size_t at = 128;
  while (at + 128 <= msg_file.size()) {
    const int blocks = std::stoi(msg_file.substr(at + 116, 6));
    EXPECT_GE(blocks, 1);
    const std::size_t size = static_cast<std::size_t>(blocks) * 128;
    EXPECT_LE(at + size, msg_file.size()) << "message cut short";
    messages.push_back(msg_file.substr(at, size));
    at += size;
  }
  EXPECT_EQ(at, msg_file.size()) << "bytes after the last whole message";
  return messages;
}

std::string padded(const std::string& s, std::size_t width) {
  return s.size() >= width ? s.substr(0, width) : s + std::string(width - s.size(), ' ');
}

// What the console shows of one message's header, redirected: title box, six lines, empty line.
std::string header_screen(const std::string& date, const std::string& time, const std::string& from,
                          const std::string& to, const std::string& subject,
                          const std::string& conference) {
  return lines_stream(title_box()) +
         crlf_lines({"Date:" + date, "Time:" + time, "From:" + padded(from, 25),
                     "  To:" + padded(to, 25), "Subj:" + padded(subject, 25),
                     "Conf:" + padded(conference, 7), ""});
}

std::string field(const std::string& message, int position, int width) {
  return message.substr(static_cast<std::size_t>(position - 1), static_cast<std::size_t>(width));
}
std::string le16(int value) {
  return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

const std::vector<std::string> kNineLines = {"=====",
                                             "Date: 01-15-90  10:35",
                                             "From: JOHN DOE          Msg #12",
                                             "  To: ALL",
                                             "Subj: HELLO",
                                             "Conf: 5 (General)",
                                             "-----",
                                             "Hi there",
                                             "Bye"};

TEST(CaptureConversion, NineLineExampleByteForByte) {
  const Conversion r = convert(crlf_lines(kNineLines));
  ASSERT_EQ(r.exit_code, kExitNormal) << r.console;

  const std::string header = std::string(" ") + "5      " + "01-15-90" + "10:35" +
                             padded("ALL", 25) + padded("JOHN DOE", 25) + padded("HELLO", 25) +
                             std::string(12, ' ') + std::string(8, ' ') + " 2    " + "\xE1" +
                             std::string("\x05\x00", 2) + std::string("\x01\x00", 2) + " ";
  ASSERT_EQ(header.size(), 128u);
  const std::string text_block = "Hi there" + kE3 + "Bye" + kE3 + std::string(115, ' ');
  ASSERT_EQ(text_block.size(), 128u);

  ASSERT_TRUE(r.msg_file.has_value());
  EXPECT_EQ(r.msg_file->substr(128, 128), header);
  EXPECT_EQ(r.msg_file->substr(256), text_block);
  EXPECT_EQ(*r.msg_file, kLead + header + text_block);
  EXPECT_EQ(r.work_file, "");
  EXPECT_EQ(r.console, header_screen("01-15-90", "10:35", "JOHN DOE", "ALL", "HELLO", "5") +
                           "Hi there\r\nBye\r\n\r\n");
}

TEST(CaptureConversion, BodyIsGatheredInTheWorkFile) {
  // A line the reader refuses (32,767 bytes) ends the run before the last flush, so the work
  // file is left as the reader filled it.
  const std::string capture = crlf_lines(kNineLines) + std::string(32767, 'x') + "\r\n";
  const Conversion r = convert(capture);
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_NE(r.console.find("Illegal function call"), std::string::npos) << r.console;
  EXPECT_EQ(r.work_file, "Hi there" + kE3 + "Bye" + kE3);
  EXPECT_EQ(r.msg_file, kLead);
}

TEST(CaptureConversion, BlockCountFollowsTheBodyLength) {
  struct Case {
    std::vector<std::string> body_lines;
    std::size_t body_bytes;
    std::string block_count;
    std::size_t fill;
  };
  const std::vector<Case> cases = {
      // An empty body still gets one text block, all blanks.
      {{}, 0, " 2    ", 128},
      {{std::string(126, 'a')}, 127, " 2    ", 1},
      {{std::string(127, 'b')}, 128, " 2    ", 0},
      {{std::string(128, 'c')}, 129, " 3    ", 127},
      {{"", std::string(9, 'd')}, 11, " 2    ", 117},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = {"=", "Subj: SIZE", "-"};
    lines.insert(lines.end(), c.body_lines.begin(), c.body_lines.end());
    const Conversion r = convert(crlf_lines(lines));
    ASSERT_EQ(r.exit_code, kExitNormal) << c.body_bytes;
    const std::vector<std::string> messages = messages_of(*r.msg_file);
    ASSERT_EQ(messages.size(), 1u);
    const std::string& m = messages[0];
    EXPECT_EQ(field(m, 117, 6), c.block_count) << c.body_bytes;
    EXPECT_EQ(m.size(), 128 + c.body_bytes + c.fill) << c.body_bytes;
    std::string body;
    for (const std::string& line : c.body_lines) body += line + kE3;
    EXPECT_EQ(m.substr(128), body + std::string(c.fill, ' ')) << c.body_bytes;
    EXPECT_EQ(r.work_file, "");
  }
}

TEST(CaptureConversion, TwoMessagesWithLogicalNumbersOneAndTwo) {
  const std::string capture =
      crlf_lines({"CONNECT 2400", "Preamble line never written", "=", "Subj: FIRST", "-", "one",
                  "=", "Subj: SECOND", "-", "two", std::string(200, 't')});
  const Conversion r = convert(capture);
  ASSERT_EQ(r.exit_code, kExitNormal);
  const std::vector<std::string> messages = messages_of(*r.msg_file);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(field(messages[0], 126, 2), le16(1));
  EXPECT_EQ(field(messages[1], 126, 2), le16(2));
  EXPECT_EQ(field(messages[0], 72, 25), padded("FIRST", 25));
  EXPECT_EQ(field(messages[1], 72, 25), padded("SECOND", 25));
  EXPECT_EQ(messages[0].substr(128), "one" + kE3 + std::string(124, ' '));
  EXPECT_EQ(field(messages[1], 117, 6), " 3    ");
  EXPECT_EQ(r.msg_file->find("Preamble"), std::string::npos);
  EXPECT_EQ(r.work_file, "");
}

TEST(CaptureConversion, EveryCallStartsWithItsOwnCount) {
  const std::string capture = crlf_lines({"=", "-", "=", "-"});
  for (int call = 0; call < 2; ++call) {
    const Conversion r = convert(capture);
    const std::vector<std::string> messages = messages_of(*r.msg_file);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(field(messages[0], 126, 2), le16(1)) << "call " << call;
    EXPECT_EQ(field(messages[1], 126, 2), le16(2)) << "call " << call;
  }
}

TEST(CaptureConversion, LongBodyEchoesFifteenLinesThenTheProgressMark) {
  std::vector<std::string> lines = {"=", "Date: 01-15-90  10:35", "Subj: TWENTY", "-"};
  std::vector<std::string> body;
  for (int i = 1; i <= 19; ++i)
    body.push_back("Line " + std::string(i < 10 ? "0" : "") + std::to_string(i));
  body.push_back("Last20");  // 7 bytes with its line end: 39 bytes after the echo
  lines.insert(lines.end(), body.begin(), body.end());

  // Redirected, the screen sees only the placements: the last one is the mark's place.
  Cursor cursor_after{};
  const Conversion r = convert(crlf_lines(lines), {}, {}, "CAP.TXT", [&](Session& session) {
    cursor_after = console_screen(session.console).cursor();
  });
  ASSERT_EQ(r.exit_code, kExitNormal);

  std::string expected = header_screen("01-15-90", "10:35", "", "", "TWENTY", "");
  for (int i = 0; i < 15; ++i) expected += body[static_cast<std::size_t>(i)] + "\r\n";
  const std::vector<std::string> marks = {"-", "\\", "|", "-", "/", ""};
  for (int byte = 0; byte < 39; ++byte) {
    const std::string& mark = marks[static_cast<std::size_t>(byte % 6)];
    if (!mark.empty()) expected += mark + "\r\n";
  }
  expected += "\r\n";
  EXPECT_EQ(r.console, expected);

  EXPECT_EQ(cursor_after.row, 22);
  EXPECT_EQ(cursor_after.column, 1);

  std::string all_lines;
  for (const std::string& line : body) all_lines += line + kE3;
  const std::vector<std::string> messages = messages_of(*r.msg_file);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].substr(128, all_lines.size()), all_lines);
}

TEST(CaptureConversion, MarkerLinesInsideABody) {
  // A body line beginning with "-" is dropped; one beginning with "=" opens a new section, so
  // the lines after it are header lines, not body.
  const std::string capture =
      crlf_lines({"=", "Subj: ONE", "-", "kept", "--- tear line", "=== not a rule ===", "Subj: TWO",
                  "header line, not body", "-", "second body"});
  const Conversion r = convert(capture);
  const std::vector<std::string> messages = messages_of(*r.msg_file);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].substr(128), "kept" + kE3 + std::string(123, ' '));
  EXPECT_EQ(field(messages[1], 72, 25), padded("TWO", 25));
  EXPECT_EQ(messages[1].substr(128, 12), "second body" + kE3);
}

TEST(CaptureConversion, ControlBytesInTheCapture) {
  // 0 is dropped, a lone 13 ends a line, a 10 stays in the line, 26 ends the capture.
  const std::string capture = "=\r\nSubj: CTRL\r\n-\r\nA" + std::string(1, '\0') + "B\r\nC\rD\r\n" +
                              "G\nH\x07\x0c\r\nE\x1a" + "F\r\n=\r\nSubj: NEVER\r\n-\r\n";
  const Conversion r = convert(capture);
  ASSERT_EQ(r.exit_code, kExitNormal);
  const std::vector<std::string> messages = messages_of(*r.msg_file);
  ASSERT_EQ(messages.size(), 1u);
  const std::string body = "AB" + kE3 + "C" + kE3 + "D" + kE3 + "G\nH\x07\x0c" + kE3 + "E" + kE3;
  EXPECT_EQ(messages[0].substr(128, body.size()), body);
  // The echo passes body bytes on unchanged; redirected, a 10 goes out as 13 10.
  EXPECT_EQ(r.console, header_screen("", "12:00", "", "", "CTRL", "") +
                           "AB\r\nC\r\nD\r\nG\r\nH\x07\x0c\r\nE\r\n\r\n");
}

TEST(CaptureConversion, NoStartMarkerGivesTheLeadBlockAlone) {
  for (const std::string& capture :
       {std::string(), crlf_lines({"CONNECT 2400", "Welcome!", "-----", "Goodbye"})}) {
    const Conversion r = convert(capture, {}, [](const fs::path& dir) {
      write_file(dir / "ABC.msg", "an older message file");
      write_file(dir / "temp.rcs", "left over from an earlier run, longer than the capture");
    });
    EXPECT_EQ(r.exit_code, kExitNormal);
    EXPECT_EQ(r.msg_file, kLead);
    EXPECT_EQ(r.work_file, "");
    EXPECT_EQ(r.console, "");
  }
}

TEST(CaptureConversion, ClosingLineIsParsedAndEmptySectionsGiveEmptyFields) {
  const Conversion r = convert(crlf_lines({"=", "-Date: 01-15-90", "=", "-", "="}));
  ASSERT_EQ(r.exit_code, kExitNormal);
  const std::vector<std::string> messages = messages_of(*r.msg_file);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(field(messages[0], 9, 8), "01-15-90");
  // Nothing carries over: the second section had no header lines and no body, and its one text
  // block is blanks.
  const std::string& empty = messages[1];
  EXPECT_EQ(empty.size(), 256u);
  EXPECT_EQ(field(empty, 1, 16), std::string(16, ' '));
  EXPECT_EQ(field(empty, 17, 5), "12:00");
  EXPECT_EQ(field(empty, 22, 101), std::string(95, ' ') + " 2    ");
  EXPECT_EQ(empty.substr(128), std::string(128, ' '));
  EXPECT_EQ(field(empty, 123, 6), "\xE1" + le16(0) + le16(2) + " ");
  EXPECT_EQ(r.console, header_screen("01-15-90", "12:00", "", "", "", "") + "\r\n" +
                           header_screen("", "12:00", "", "", "", "") + "\r\n");
}

TEST(CaptureConversion, FieldsAreFittedInTheFileAndOnTheScreen) {
  struct Case {
    std::string conf_line;
    std::string number;  // positions 2-8
    std::string binary;  // positions 124-125
  };
  const std::vector<Case> cases = {
      {"Conf: 5 (General)", "5      ", le16(5)},
      {"Subj: no conference", "       ", le16(0)},
      {"Conf: 32767", "32767  ", le16(32767)},
      // Above 32,767 the binary field keeps the low 16 bits of the value.
      {"Conf: 40000", "40000  ", le16(40000)},
      {"Conf: 12 Chat 1990", "121990 ", le16(121990 & 0xFFFF)},
      {"Conf: 123456789", "1234567", le16(1234567 & 0xFFFF)},
  };
  const std::string long_from = "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234";
  for (const Case& c : cases) {
    const Conversion r =
        convert(crlf_lines({"=", "From: " + long_from, "  To: BOB", c.conf_line, "-"}));
    ASSERT_EQ(r.exit_code, kExitNormal) << c.conf_line << r.console;
    const std::vector<std::string> messages = messages_of(*r.msg_file);
    ASSERT_EQ(messages.size(), 1u);
    const std::string& m = messages[0];
    EXPECT_EQ(field(m, 2, 7), c.number) << c.conf_line;
    EXPECT_EQ(field(m, 124, 2), c.binary) << c.conf_line;
    EXPECT_EQ(field(m, 9, 8), std::string(8, ' '));  // no date: left blank
    EXPECT_EQ(field(m, 22, 25), padded("BOB", 25));
    EXPECT_EQ(field(m, 47, 25), long_from.substr(0, 25));
    const std::string subject = c.conf_line.rfind("Subj:", 0) == 0 ? "no conference" : "";
    EXPECT_EQ(r.console, header_screen("", "12:00", long_from, "BOB", subject, c.number) + "\r\n")
        << c.conf_line;
  }
}

TEST(CaptureConversion, CaptureEndingInsideAHeaderSection) {
  const std::vector<std::string> complete = {"=", "Subj: WHOLE", "-", "body"};
  for (const std::string& tail : {std::string("=\r\n"), std::string("=\r\nDate: 01-15-90\r\n"),
                                  std::string("=\r\nFrom: CUT OFF WHILE TYP")}) {
    const Conversion r = convert(crlf_lines(complete) + tail);
    EXPECT_EQ(r.exit_code, kExitNormal) << r.console;
    const std::vector<std::string> messages = messages_of(*r.msg_file);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(field(messages[0], 72, 25), padded("WHOLE", 25));
    EXPECT_EQ(r.work_file, "");
    EXPECT_EQ(r.console, header_screen("", "12:00", "", "", "WHOLE", "") + "body\r\n\r\n");
  }
}

TEST(CaptureConversion, MarkersThatCouldCloseASectionOnItsOwnLine) {
  struct Case {
    Markers markers;
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::string>> messages;  // subject, body
  };
  const std::vector<Case> cases = {
      // The same marker opens and, on a later line, closes a section.
      {{"=", "="},
       {"=", "Subj: ONE", "=", "body one", "=", "Subj: TWO", "=", "body two"},
       {{"ONE", "body one" + kE3}, {"TWO", "body two" + kE3}}},
      // An empty end marker means the default "-".
      {{"=", ""},
       {"=", "Subj: ONE", "-", "body", "-dropped", "x"},
       {{"ONE", "body" + kE3 + "x" + kE3}}},
      // Two characters never close a section: the capture ends inside it.
      {{"=", "--"}, {"=", "Subj: ONE", "--", "-", "body"}, {}},
      // Two characters never open one either.
      {{"==", "-"}, {"==", "Subj: ONE", "-", "body"}, {}},
      // Other one-character markers take the place of the defaults.
      {{"*", "+"},
       {"*", "Subj: STAR", "+", "= not a marker", "- nor this", "+dropped"},
       {{"STAR", "= not a marker" + kE3 + "- nor this" + kE3}}},
  };
  for (const Case& c : cases) {
    const Conversion r = convert(crlf_lines(c.lines), c.markers);
    const std::string label = "markers \"" + c.markers.start + "\" \"" + c.markers.end + "\"";
    EXPECT_EQ(r.exit_code, kExitNormal) << label << r.console;
    const std::vector<std::string> messages = messages_of(*r.msg_file);
    ASSERT_EQ(messages.size(), c.messages.size()) << label;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(field(messages[i], 72, 25), padded(c.messages[i].first, 25)) << label;
      EXPECT_EQ(messages[i].substr(128, c.messages[i].second.size()), c.messages[i].second)
          << label;
    }
    EXPECT_EQ(r.work_file, "") << label;
  }
}

TEST(CaptureConversion, CaptureThatIsAnOutputIsRefusedBeforeAnythingIsWritten) {
  for (const std::string name : {"ABC.MSG", "abc.msg", "TEMP.RCS", "./Temp.rcs"}) {
    const Conversion r = convert(
        crlf_lines(kNineLines), {},
        [](const fs::path& dir) {
          write_file(dir / "ABC.msg", crlf_lines(kNineLines));
          write_file(dir / "temp.rcs", crlf_lines(kNineLines));
        },
        name);
    EXPECT_EQ(r.exit_code, kExitFailure) << name;
    EXPECT_EQ(testing::mask_location(r.console),
              "\r\nFile already open in module MSGSIFT  at address ####:####\r\n")
        << name;
    EXPECT_EQ(r.msg_file, crlf_lines(kNineLines)) << name;
    EXPECT_EQ(r.work_file, crlf_lines(kNineLines)) << name;
  }
}

TEST(CaptureConversion, CaptureThatCannotBeOpened) {
  struct Case {
    std::string name;
    std::string message;
  };
  for (const Case& c :
       std::vector<Case>{{"NOPE.TXT", "File not found"}, {"", "Bad file name or number"}}) {
    const Conversion r = convert(
        "", {}, [](const fs::path& dir) { write_file(dir / "ABC.msg", "an older message file"); },
        c.name);
    EXPECT_EQ(r.exit_code, kExitFailure);
    EXPECT_EQ(testing::mask_location(r.console),
              "\r\n" + c.message + " in module MSGSIFT  at address ####:####\r\n");
    EXPECT_EQ(r.msg_file, "an older message file") << "the capture is opened first";
    EXPECT_EQ(r.work_file, std::nullopt) << "the work file is not touched";
  }
}

// A capture named by its Linux path that names no file by the time it is opened (removed, or
// made a directory, after the command line was read) fails as a name that names no file, before
// the work file is made or the message file emptied.
TEST(CaptureConversion, CapturePathThatNamesNoFileWhenOpened) {
  for (const std::string path : {"gone.log", "a directory"}) {
    SCOPED_TRACE(path);
    ScratchDir dir;
    write_file(dir / "ABC.msg", "an older message file");
    fs::create_directory(dir / "a directory");
    std::string console;
    {
      InDirectory in(dir.path());
      EXPECT_EQ(run_session(
                    [&](Session& session) {
                      CaptureTally tally;
                      convert_capture(session.files, session.console, "ABC", CaptureName{"", path},
                                      "=", "-", tally);
                    },
                    SessionOptions{.console = {.captured_output = &console, .scripted_keys = ""}}),
                kExitFailure);
    }
    EXPECT_EQ(testing::mask_location(console),
              "\r\nBad file name in module MSGSIFT  at address ####:####\r\n");
    EXPECT_EQ(file_named(dir.path(), "ABC.msg"), "an older message file");
    EXPECT_EQ(file_named(dir.path(), "temp.rcs"), std::nullopt);
  }
}

std::string body_of_lines(int lines, int width, char fill) {
  std::string capture;
  for (int i = 0; i < lines; ++i)
    capture += std::string(static_cast<std::size_t>(width), fill) + "\r\n";
  return capture;
}

TEST(CaptureConversion, BodiesBeyondSixteenBitsAreCopiedWhole) {
  // 40 lines of 999 bytes and their line ends: 40,000 bytes, 313 text blocks.
  const Conversion r = convert(crlf_lines({"=", "Subj: LONG", "-"}) + body_of_lines(40, 999, 'L'));
  ASSERT_EQ(r.exit_code, kExitNormal);
  const std::vector<std::string> messages = messages_of(*r.msg_file);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(field(messages[0], 117, 6), " 314  ");
  std::string body;
  for (int i = 0; i < 40; ++i) body += std::string(999, 'L') + kE3;
  EXPECT_EQ(messages[0].substr(128), body + std::string(64, ' '));
}

TEST(CaptureConversion, BodyOverTheBlockLimitFailsBeforeItsHeader) {
  // 4,200 lines of 1,000 bytes with their line ends: more than 32,766 text blocks.
  const std::string first = crlf_lines({"=", "Subj: FITS", "-", "small"});
  const std::string capture =
      first + crlf_lines({"=", "Subj: TOO BIG", "-"}) + body_of_lines(4200, 999, 'B');
  const Conversion r = convert(capture);
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_NE(r.console.find("\r\nOverflow in module MSGSIFT "), std::string::npos);
  const std::vector<std::string> messages = messages_of(*r.msg_file);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(field(messages[0], 72, 25), padded("FITS", 25));
}

}  // namespace
}  // namespace msgsift

namespace msgsift {
namespace {

std::string capture_screen_row(const ScreenModel& screen, int row) {
  std::string text;
  for (int column = 1; column <= kScreenColumns; ++column) {
    text.push_back(static_cast<char>(screen.cell(row, column)));
  }
  return text;
}

std::string row_of(const std::string& text) {
  return text + std::string(80 - text.size(), ' ');
}

// The screen a message leaves: its fields, fifteen body lines from row 8, and the progress mark
// that every further byte moves at row 22, column 1.
TEST(CaptureScreen, FieldsFifteenLinesAndTheProgressMark) {
  ScratchDir dir;
  std::string capture =
      "=====\r\nDate: 01-15-90  10:35\r\nFrom: JOHN DOE\r\n  To: ALL\r\n"
      "Subj: HELLO\r\nConf: 5 (General)\r\n-----\r\n";
  for (int i = 1; i <= 20; ++i) capture += "Body line " + std::to_string(100 + i) + ".\r\n";
  write_file(dir / "CAP.TXT", capture);
  const fs::path saved = fs::current_path();
  fs::current_path(dir.path());
  SessionOptions options;
  options.console.model_output = true;
  ScreenModel screen;
  options.final_screen = &screen;
  run_session(
      [&](Session& session) {
        convert_capture(session.files, session.console, "ABC", "CAP.TXT", "=", "-");
      },
      options);
  fs::current_path(saved);

  EXPECT_EQ(capture_screen_row(screen, 1).substr(0, 40), row_of("Date:01-15-90").substr(0, 40));
  EXPECT_EQ(capture_screen_row(screen, 1).substr(40), title_box()[0]);
  EXPECT_EQ(capture_screen_row(screen, 2).substr(0, 40), row_of("Time:10:35").substr(0, 40));
  EXPECT_EQ(capture_screen_row(screen, 3).substr(0, 40), row_of("From:JOHN DOE").substr(0, 40));
  EXPECT_EQ(capture_screen_row(screen, 4), row_of("  To:ALL" + std::string(22, ' ')));
  EXPECT_EQ(capture_screen_row(screen, 5), row_of("Subj:HELLO" + std::string(20, ' ')));
  EXPECT_EQ(capture_screen_row(screen, 6), row_of("Conf:5      "));
  EXPECT_EQ(capture_screen_row(screen, 7), row_of(""));
  for (int i = 1; i <= 14; ++i) {
    EXPECT_EQ(capture_screen_row(screen, 7 + i),
              row_of("Body line " + std::to_string(100 + i) + "."));
  }
  // Lines 16 to 20 are 5 x 15 bytes: 75 steps of the six-step cycle end on its third mark, "|",
  // written over the first column of line 15.
  EXPECT_EQ(capture_screen_row(screen, 22), row_of("|ody line 115."));
  EXPECT_EQ(capture_screen_row(screen, 23), row_of(""));
  EXPECT_EQ(screen.cursor().row, 24);
  EXPECT_EQ(screen.cursor().column, 1);
  // Every line is in the message file all the same.
  EXPECT_NE(read_file(dir / "ABC.msg").find("Body line 120.\xE3"), std::string::npos);
}

}  // namespace
}  // namespace msgsift

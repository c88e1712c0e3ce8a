// Hostile and malformed input through the built program: captures of random bytes, lines too
// long to read, bodies too large for a message, control bytes in the line rules; packets with
// every kind of bad block count and cut at every byte; names that the name rules reject.
//
// Each case must end with its documented result or a clear failure report and exit code 255,
// and the message file must then hold only whole messages: nothing of a message whose input the
// program rejects reaches it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fixtures/packet-builder.h"
#include "screens/screens.h"
#include "support/process.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::kBlock;
using testing::lead_block;
using testing::mask_location;
using testing::packet_block;
using testing::packet_message;
using testing::PacketMessage;
using testing::padded;
using testing::read_file;
using testing::run_msgsift;
using testing::RunResult;
using testing::ScratchDir;
using testing::write_file;

const std::string kE3 = "\xE3";

// The message of the run's failure report, "" when it wrote none.
std::string failure_of(const RunResult& r) {
  const std::string masked = mask_location(r.output);
  const std::string tail = " in module MSGSIFT  at address ####:####\r\n";
  const std::size_t end = masked.rfind(tail);
  if (end == std::string::npos) return "";
  const std::size_t start = masked.rfind("\r\n", end);
  return start == std::string::npos ? "" : masked.substr(start + 2, end - start - 2);
}

// "<exit code> <failure message>" ("0" alone after a normal end), as the tables below state
// what they expect.
std::string ending(const RunResult& r) {
  const std::string failure = failure_of(r);
  return std::to_string(r.exit_code) + (failure.empty() ? "" : " " + failure);
}

// One row of the evidence table that scripts/fuzz.sh --report gathers: the input, what the run
// must give, and what it gave.
void table_row(const std::string& what, const std::string& expected, const std::string& seen) {
  std::printf("TABLE| %s | %s | %s |\n", what.c_str(), expected.c_str(), seen.c_str());
}

// The message file as the table tells it: `description` when it is `expected`.
std::string as_told(const std::string& file, const std::string& expected,
                    const std::string& description) {
  return file == expected ? description : "other bytes (" + std::to_string(file.size()) + " bytes)";
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "no file" : text;
}

std::string le16(int value) {
  return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

// What a capture message becomes in the message file.
std::string capture_record(const std::string& from, const std::string& subject,
                           const std::vector<std::string>& body, int logical_number) {
  std::string text;
  for (const std::string& line : body) text += line + kE3;
  const std::size_t blocks = 1 + (text.size() + kBlock - 1) / kBlock;
  const std::string header = " " + std::string(7, ' ') + std::string(8, ' ') + "12:00" +
                             padded("", 25) + padded(from, 25) + padded(subject, 25) +
                             std::string(20, ' ') + padded(" " + std::to_string(blocks), 6) +
                             "\xE1" + le16(0) + le16(logical_number) + " ";
  return header + text + std::string((blocks - 1) * kBlock - text.size(), ' ');
}

// "" when `file` is the lead block of `bbs_id` followed by whole capture messages: each header's
// block count covers its text exactly, every text ends with a line end and less than a block of
// blank fill, and the logical numbers run 1, 2, 3. Otherwise what is wrong.
std::string whole_messages_fault(const std::string& file, const std::string& bbs_id,
                                 int* messages = nullptr) {
  if (file.size() < kBlock || file.substr(0, kBlock) != lead_block(bbs_id)) return "no lead block";
  if (file.size() % kBlock != 0) return "not whole blocks";
  std::size_t at = kBlock;
  int logical = 0;
  while (at < file.size()) {
    const std::string header = file.substr(at, kBlock);
    const int blocks = std::atoi(header.substr(117, 5).c_str());
    if (header[116] != ' ' || blocks < 1) return "bad block count at " + std::to_string(at);
    if (header.substr(125, 2) != le16(++logical)) return "logical number out of order";
    const std::size_t text_size = static_cast<std::size_t>(blocks - 1) * kBlock;
    if (at + kBlock + text_size > file.size()) return "message cut short at " + std::to_string(at);
    const std::string text = file.substr(at + kBlock, text_size);
    const std::size_t last = text.find_last_not_of(' ');
    if (text_size > 0 && (last == std::string::npos || text.substr(last, 1) != kE3 ||
                          text_size - last - 1 >= kBlock)) {
      return "text not ended by a line end and blank fill at " + std::to_string(at);
    }
    at += kBlock + text_size;
  }
  if (messages != nullptr) *messages = logical;
  return "";
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  return testing::count_of(haystack, needle);
}

// Converts `capture` (as CAP.TXT) into ABC.msg in a fresh directory.
struct Conversion {
  RunResult run;
  std::string message_file;
  std::set<std::string> names;
  std::optional<std::string> work_file;
};

Conversion convert(const std::string& capture) {
  ScratchDir dir;
  write_file(dir / "CAP.TXT", capture);
  Conversion c;
  c.run = run_msgsift({"ABC", "CAP.TXT"}, "", dir.path());
  c.message_file = read_file(dir / "ABC.msg");
  c.names = names_in(dir.path());
  if (fs::exists(dir / "Temp.rcs")) c.work_file = read_file(dir / "Temp.rcs");
  EXPECT_EQ(read_file(dir / "CAP.TXT"), capture) << "the capture was changed";
  return c;
}

const std::string kFirstMessage = "=====\r\nFrom: FIRST\r\nSubj: ONE\r\n-----\r\nfirst body\r\n";

// --- Captures ------------------------------------------------------------------------------

TEST(HostileCapture, RandomBinaryBytes) {
  std::mt19937 random(20240601);
  std::string bytes(1 << 20, '\0');
  for (char& ch : bytes) ch = static_cast<char>(random() & 0xFF);
  std::string no_end_byte = bytes;  // the same without byte 26, so all of it is read
  for (char& ch : no_end_byte) {
    if (ch == '\x1a') ch = 'Z';
  }
  for (const std::string* capture : {&bytes, &no_end_byte}) {
    SCOPED_TRACE(capture == &bytes ? "random bytes" : "random bytes without byte 26");
    const Conversion c = convert(*capture);
    EXPECT_EQ(ending(c.run), "0");
    int messages = 0;
    EXPECT_EQ(whole_messages_fault(c.message_file, "ABC", &messages), "");
    // Every message written was shown, with its title box.
    EXPECT_EQ(count_of(c.run.output, title_box()[0]), static_cast<std::size_t>(messages));
    EXPECT_EQ(c.work_file, std::string());
    EXPECT_EQ(c.names, (std::set<std::string>{"ABC.msg", "CAP.TXT", "Temp.rcs"}));
    if (capture == &no_end_byte) {
      EXPECT_GT(messages, 0) << "the random capture opened no message";
    }
    const std::string fault = whole_messages_fault(c.message_file, "ABC");
    table_row(capture == &bytes ? "capture: 1 MB of random bytes"
                                : "capture: 1 MB of random bytes, no byte 26",
              "0; lead block and whole messages; temp.rcs empty",
              ending(c.run) + "; " + (fault.empty() ? "lead block and " : fault + "; ") +
                  std::to_string(messages) + " whole messages; temp.rcs " +
                  (c.work_file == std::string() ? "empty" : "not empty"));
  }
}

// A line of 32,767 bytes or more cannot be read: the run fails with "Illegal function call"
// wherever the line stands, and the message file holds exactly the messages before it.
TEST(HostileCapture, LineTooLongToReadEndsTheRunWithTheWholeMessagesBeforeIt) {
  const std::string first_only = convert(kFirstMessage).message_file;
  ASSERT_EQ(first_only, lead_block("ABC") + capture_record("FIRST", "ONE", {"first body"}, 1));
  const std::string second_header = "=====\r\nFrom: SECOND\r\n";
  struct Case {
    const char* where;
    std::size_t length;
    std::string before, after;
    std::string ending;
    std::string message_file;
  };
  const Case cases[] = {
      {"before the first message", 40000, "", "\r\n" + kFirstMessage, "255 Illegal function call",
       lead_block("ABC")},
      {"in a header section", 40000, kFirstMessage + second_header, "\r\n-----\r\nbody\r\n",
       "255 Illegal function call", first_only},
      {"in a body", 40000, kFirstMessage + second_header + "-----\r\n", "\r\nmore\r\n",
       "255 Illegal function call", first_only},
      {"in a body", 32767, kFirstMessage + second_header + "-----\r\n", "\r\n",
       "255 Illegal function call", first_only},
      {"in a body", 32766, kFirstMessage + second_header + "-----\r\n", "\r\n", "0",
       first_only + capture_record("SECOND", "", {std::string(32766, 'L')}, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const Conversion run = convert(c.before + std::string(c.length, 'L') + c.after);
    EXPECT_EQ(ending(run.run), c.ending);
    EXPECT_EQ(run.message_file, c.message_file);
    const std::string file = c.message_file == first_only          ? "the first message only"
                             : c.message_file == lead_block("ABC") ? "lead block only"
                                                                   : "both messages";
    table_row("capture: line of " + std::to_string(c.length) + " bytes " + c.where,
              c.ending + "; " + file,
              ending(run.run) + "; " + as_told(run.message_file, c.message_file, file));
  }
}

// Bytes that the line rules give a meaning to, inside a message: a NUL is dropped, a lone
// carriage return ends a line, and a byte 26 ends the capture there.
TEST(HostileCapture, NulsLoneCarriageReturnsAndAByte26) {
  const std::string capture = "=====\r\nFrom: NUL\0 TEST\r\nSubj: LONE\rCR\r\n-----\r\n"s +
                              "A\0B\r\nx\ry\r\n\0\r\nend\x1a"s + kFirstMessage;
  const Conversion c = convert(capture);
  const std::string expected =
      lead_block("ABC") + capture_record("NUL TEST", "LONE", {"AB", "x", "y", "", "end"}, 1);
  EXPECT_EQ(ending(c.run), "0");
  EXPECT_EQ(c.message_file, expected);
  table_row("capture: NULs, a lone CR and a byte 26 inside a message",
            "0; one message, NULs dropped, CR ends a line, nothing after the 26",
            ending(c.run) + "; " +
                as_told(c.message_file, expected,
                        "one message, NULs dropped, CR ends a line, nothing after the 26"));
}

// One run of the binary with its peak memory; the ending as ending() gives it.
struct MeasuredEnding {
  std::string ending;
  long peak_kilobytes = -1;
};

MeasuredEnding measured_run(const std::vector<std::string>& args, const fs::path& dir) {
  const testing::MeasuredRun run = testing::run_msgsift_measured(args, "", dir);
  return {ending(run.result), run.peak_kilobytes};
}

// A body larger than a message can describe (its block count would pass 32,767) is gathered in
// the work file as it is read, with memory that does not grow with it, and is refused with
// "Overflow" before its header reaches the message file. 8 MB always; 1 GB when
// MSGSIFT_LONG_TESTS=1.
TEST(HostileCapture, BodyTooLargeForAMessageIsStreamedAndRefusedBeforeItsHeader) {
  const char* long_tests = std::getenv("MSGSIFT_LONG_TESTS");
  const bool gigabyte = long_tests != nullptr && std::string(long_tests) == "1";
  const std::size_t body_bytes = gigabyte ? (std::size_t{1} << 30) : (std::size_t{8} << 20);
  ScratchDir dir;
  write_file(dir / "SMALL.TXT", kFirstMessage);
  {
    std::ofstream out(dir / "BIG.TXT", std::ios::binary);
    out << kFirstMessage << "=====\r\nFrom: HUGE\r\n-----\r\n";
    const std::string line = std::string(32000 - 2, 'b') + "\r\n";
    for (std::size_t written = 0; written < body_bytes; written += line.size()) out << line;
  }
  const MeasuredEnding small = measured_run({"SMALL", "SMALL.TXT"}, dir.path());
  const MeasuredEnding big = measured_run({"BIG", "BIG.TXT"}, dir.path());
  ASSERT_GT(small.peak_kilobytes, 0) << "peak memory could not be measured";
  ASSERT_GT(big.peak_kilobytes, 0) << "peak memory could not be measured";
  EXPECT_EQ(small.ending, "0");
  EXPECT_EQ(big.ending, "255 Overflow");
  const std::string first_only = lead_block("BIG") + read_file(dir / "SMALL.msg").substr(kBlock);
  EXPECT_EQ(read_file(dir / "BIG.msg"), first_only);
#if !defined(__SANITIZE_ADDRESS__)  // the address sanitizer keeps freed memory in quarantine
  EXPECT_LT(big.peak_kilobytes - small.peak_kilobytes, 16 * 1024);
#endif
  table_row("capture: one body of " + std::to_string(body_bytes >> 20) + " MB",
            "255 Overflow; the message before it only; peak memory as for a small capture",
            big.ending + "; " +
                as_told(read_file(dir / "BIG.msg"), first_only, "the message before it only") +
                "; peak " + std::to_string(big.peak_kilobytes) + " KB (small capture " +
                std::to_string(small.peak_kilobytes) + " KB)");
}

// --- Packets -------------------------------------------------------------------------------

std::string kept_header(const PacketMessage& m) {
  return m.kept().substr(0, kBlock);
}

// Selects from `packet` into ABC.msg with the keys given, in a fresh directory.
struct Selection {
  RunResult run;
  std::string message_file;
  std::string packet_after;
};

Selection select(const std::string& packet, const std::string& keys) {
  ScratchDir dir;
  write_file(dir / "messages.dat", packet);
  Selection s;
  s.run = run_msgsift({"ABC"}, keys, dir.path());
  s.message_file = read_file(dir / "ABC.msg");
  s.packet_after = read_file(dir / "messages.dat");
  return s;
}

TEST(HostilePacket, BadBlockCounts) {
  const std::string zeros(kBlock, '\0');
  const PacketMessage next = packet_message("Next", "after" + kE3);
  auto target = [](const std::string& count) {
    return packet_message("Target", "text\xE3", count);
  };
  // What the run gives when the target's blocks are those of a normal one-block message.
  auto one_block = [&](const std::string& count) { return target(count).kept() + next.kept(); };
  // The target takes `blocks` blocks of the packet, whatever they hold: its own text, the next
  // message, then zeros past the end of the packet.
  auto takes = [&](const std::string& count, std::size_t blocks) {
    std::string taken = target(count).blocks + next.bytes();
    taken.resize(blocks * kBlock, '\0');
    return kept_header(target(count)) + taken;
  };
  struct Case {
    std::string count;
    std::string ending;
    std::string kept;  // after the lead block
  };
  const Case cases[] = {
      {"      ", "0", one_block("      ")}, {"0", "0", one_block("0")},
      {"-5", "0", one_block("-5")},         {"-32767", "0", one_block("-32767")},
      {"&HFFFF", "0", one_block("&HFFFF")}, {"xyz", "0", one_block("xyz")},
      {"1E3", "0", takes("1E3", 999)},      {"32768", "0", takes("32768", 32767)},
      {"99999", "255 Overflow", ""},        {"-32768", "255 Overflow", ""},
      {"1.5%", "255 Type mismatch", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("block count \"" + c.count + "\"");
    const std::string packet = packet_block() + target(c.count).bytes() + next.bytes();
    const Selection s = select(packet, "yyyy");
    EXPECT_EQ(ending(s.run), c.ending);
    EXPECT_EQ(s.message_file.size(), kBlock + c.kept.size());
    EXPECT_TRUE(s.message_file == lead_block("ABC") + c.kept) << "the kept blocks differ";
    EXPECT_EQ(s.packet_after, packet);
    const std::string file = std::to_string(c.kept.size() / kBlock) + " blocks kept";
    table_row("packet: block count \"" + c.count + "\"", c.ending + "; " + file,
              ending(s.run) + "; " + as_told(s.message_file, lead_block("ABC") + c.kept, file));
  }
}

// A header with no text (block count 1, as some writers give an empty body) is kept as its header
// alone; the next message is read from its own header, in step.
TEST(HostilePacket, BlockCountOfOneIsAHeaderAlone) {
  const PacketMessage target = packet_message("Target", "", "1");
  const PacketMessage next = packet_message("Next", "after" + kE3);
  const std::string packet = packet_block() + target.bytes() + next.bytes();
  const Selection s = select(packet, "yyyy");
  const std::string expected = lead_block("ABC") + kept_header(target) + next.kept();
  EXPECT_EQ(ending(s.run), "0");
  EXPECT_EQ(testing::count_of(s.run.output, testing::kPrompt), 2u);
  EXPECT_EQ(s.message_file, expected);
  table_row("packet: block count \"1\"", "0; 2 prompts; the header alone, then the next message",
            ending(s.run) + "; " +
                std::to_string(testing::count_of(s.run.output, testing::kPrompt)) + " prompts; " +
                as_told(s.message_file, expected, "the header alone, then the next message"));
}

// A two-message packet cut after every byte: a message is shown and kept only when its whole
// header is there; its missing text bytes are copied as zeros; the run always ends normally.
TEST(HostilePacket, CutAtEveryByte) {
  const PacketMessage first = packet_message("First", "Hello" + kE3 + "World" + kE3);
  const PacketMessage second = packet_message("Second", std::string(200, 's') + kE3);
  const std::string whole = packet_block() + first.bytes() + second.bytes();
  ASSERT_EQ(whole.size(), 6 * kBlock);
  const std::size_t second_at = kBlock + first.bytes().size();
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    const std::string packet = whole.substr(0, cut);
    std::string kept;
    std::size_t shown = 0;
    for (const auto& [m, at] : {std::pair{&first, kBlock}, std::pair{&second, second_at}}) {
      if (cut < at + kBlock) break;
      ++shown;
      std::string bytes = m->kept().substr(0, std::min(m->kept().size(), cut - at));
      bytes.resize(m->kept().size(), '\0');
      kept += bytes;
    }
    const Selection s = select(packet, "yy");
    ASSERT_EQ(ending(s.run), "0");
    ASSERT_EQ(count_of(s.run.output, testing::kPrompt), shown);
    ASSERT_TRUE(s.message_file == lead_block("ABC") + kept);
    ASSERT_EQ(s.packet_after, packet);
  }
  table_row("packet of two messages cut after each of its 0 to 768 bytes",
            "0; whole headers shown and kept, missing text as zeros",
            "769 of 769 cuts as expected");
}

// Files of the wrong kind: a packet or a capture that is a directory is refused as a file the
// program may not use, before anything is written, and nothing is changed.
TEST(HostileFiles, DirectoryInPlaceOfAFile) {
  {
    SCOPED_TRACE("messages.dat a directory");
    ScratchDir dir;
    fs::create_directory(dir / "messages.dat");
    write_file(dir / "ABC.msg", "an earlier message file");
    const RunResult r = run_msgsift({"ABC"}, "yyyy", dir.path());
    EXPECT_EQ(ending(r), "255 Path/File access error");
    EXPECT_TRUE(fs::is_directory(dir / "messages.dat"));
    // messages.dat is opened first, so the message file is not reached.
    EXPECT_EQ(read_file(dir / "ABC.msg"), "an earlier message file");
    table_row(
        "messages.dat is a directory", "255 Path/File access error; ABC.msg untouched",
        ending(r) + "; ABC.msg " +
            (read_file(dir / "ABC.msg") == "an earlier message file" ? "untouched" : "changed"));
  }
  {
    SCOPED_TRACE("capture a directory");
    ScratchDir dir;
    fs::create_directory(dir / "CAPDIR");
    write_file(dir / "ABC.msg", "an earlier message file");
    const RunResult r = run_msgsift({"ABC", "CAPDIR"}, "", dir.path());
    EXPECT_EQ(ending(r), "255 Path/File access error");
    // The capture is opened first, so the message file is not reached.
    EXPECT_EQ(read_file(dir / "ABC.msg"), "an earlier message file");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"ABC.msg", "CAPDIR"}));
    table_row(
        "the capture is a directory",
        "255 Path/File access error; ABC.msg untouched; files: ABC.msg, CAPDIR",
        ending(r) + "; ABC.msg " +
            (read_file(dir / "ABC.msg") == "an earlier message file" ? "untouched" : "changed") +
            "; files: " + joined(names_in(dir.path())));
  }
}

// --- Names ---------------------------------------------------------------------------------

// Every byte that the name rules reject (those below 32 that a command line can carry, and
// " + , : ; < = > [ ] |), in the BBS id and in the capture name.
TEST(HostileNames, RejectedCharacters) {
  std::string rejected = "\"+,:;<=>[]|";
  for (int byte = 1; byte < 32; ++byte) {
    if (byte != 13) rejected.push_back(static_cast<char>(byte));  // 13 ends the command tail
  }
  std::size_t as_bbs_id = 0;
  std::size_t as_capture = 0;
  for (const char ch : rejected) {
    const std::string name = std::string("AB") + ch + "C";
    SCOPED_TRACE("byte " + std::to_string(static_cast<unsigned char>(ch)));
    {
      // Packet selection opens messages.dat (creating it) before the message file's name fails.
      ScratchDir dir;
      const RunResult r = run_msgsift({name}, "", dir.path());
      EXPECT_EQ(ending(r), "255 Bad file name");
      EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"messages.dat"}));
      if (ending(r) == "255 Bad file name" && joined(names_in(dir.path())) == "messages.dat")
        ++as_bbs_id;
    }
    {
      ScratchDir dir;
      const RunResult r = run_msgsift({"ABC", name + ".TXT"}, "", dir.path());
      EXPECT_EQ(ending(r), "255 Bad file name");
      EXPECT_TRUE(names_in(dir.path()).empty());
      if (ending(r) == "255 Bad file name" && names_in(dir.path()).empty()) ++as_capture;
    }
  }
  const std::string count = std::to_string(rejected.size());
  table_row("BBS id holding one of the " + count + " rejected bytes",
            "255 Bad file name; only messages.dat created",
            std::to_string(as_bbs_id) + " of " + count + " so");
  table_row("capture name holding one of the " + count + " rejected bytes",
            "255 Bad file name; no file made", std::to_string(as_capture) + " of " + count + " so");
}

// A capture name that the name rules reject fails where the capture is opened, as for a capture
// that does not exist: before the message file is reached, which keeps what it held.
TEST(HostileNames, BadCaptureNameLeavesTheMessageFileAsItWas) {
  for (const std::string capture : {"MISSING.TXT", "CA|P.TXT", "CAP.TXT.TXT", ""}) {
    SCOPED_TRACE("capture name \"" + capture + "\"");
    ScratchDir dir;
    write_file(dir / "ABC.msg", "an earlier message file");
    // An empty capture name is given by a trailing blank.
    const RunResult r = run_msgsift(capture.empty() ? std::vector<std::string>{"ABC", ""}
                                                    : std::vector<std::string>{"ABC", capture},
                                    "", dir.path());
    EXPECT_EQ(ending(r), capture == "MISSING.TXT" ? "255 File not found"
                         : capture.empty()        ? "255 Bad file name or number"
                                                  : "255 Bad file name");
    EXPECT_EQ(read_file(dir / "ABC.msg"), "an earlier message file");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"ABC.msg"}));
    table_row(
        "capture name \"" + capture + "\", ABC.msg holding an earlier file",
        std::string(capture == "MISSING.TXT" ? "255 File not found"
                    : capture.empty()        ? "255 Bad file name or number"
                                             : "255 Bad file name") +
            "; ABC.msg as it was",
        ending(r) + "; ABC.msg " +
            (read_file(dir / "ABC.msg") == "an earlier message file" ? "as it was" : "changed"));
  }
}

TEST(HostileNames, NineLetterBbsIdFailsEightLettersWork) {
  for (const std::string mode : {"packet", "capture"}) {
    SCOPED_TRACE(mode);
    for (const std::string id : {"ABCDEFGHI", "ABCDEFGH"}) {
      ScratchDir dir;
      write_file(dir / "CAP.TXT", kFirstMessage);
      std::vector<std::string> args{id};
      if (mode == "capture") args.push_back("CAP.TXT");
      const RunResult r = run_msgsift(args, "y", dir.path());
      std::set<std::string> expected_names{"CAP.TXT"};
      if (mode == "packet") expected_names.insert("messages.dat");
      if (mode == "capture" && id.size() == 8) expected_names.insert("Temp.rcs");
      const std::string expected_ending = id.size() == 9 ? "255 Bad file name" : "0";
      if (id.size() == 8) expected_names.insert(id + ".msg");
      EXPECT_EQ(ending(r), expected_ending);
      EXPECT_EQ(names_in(dir.path()), expected_names);
      table_row(std::to_string(id.size()) + "-letter BBS id, " + mode,
                expected_ending + "; files: " + joined(expected_names),
                ending(r) + "; files: " + joined(names_in(dir.path())));
    }
  }
}

}  // namespace
}  // namespace msgsift

// Packet selection through the built program: `msgsift BBSID` in a scratch directory, keys as
// bytes on standard input, the console text on standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fixtures/packet-builder.h"
#include "screens/screens.h"
#include "support/process.h"
#include "support/screens.h"

namespace msgsift {
namespace {

using testing::count_of;
using testing::kBlock;
using testing::kEndOfLine;
using testing::kPrompt;
using testing::lead_block;
using testing::packet;
using testing::packet_block;
using testing::packet_message;
using testing::PacketMessage;
using testing::read_file;
using testing::run_msgsift;
using testing::ScratchDir;
using testing::screen_start;
using testing::sign_off_stream;
using testing::write_file;

namespace fs = std::filesystem;

const std::string kPromptLine = kPrompt + "\r\n";

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Two messages whose screens are worked out by hand: a short text whose trailing blanks fill
// the rows below it, and a header with no text.
const PacketMessage kGreeting = packet_message("Ann Author", "Hello\xE3World\xE3");
const PacketMessage kNoText = packet_message("Bob Blank", "");
const PacketMessage kThird = packet_message("Cy Third", "Bye\xE3");

std::string greeting_screen() {
  return screen_start(kGreeting) + "Hello\r\nWorld\r\n" + std::string(80, ' ') + "\r\n" +
         std::string(36, ' ') + "\r\n" + kPromptLine;
}
std::string no_text_screen() {
  return screen_start(kNoText) + kPromptLine;
}

TEST(PacketEndToEnd, KeysOnStandardInputChooseTheMessages) {
  ScratchDir dir;
  const std::string bytes = packet({kGreeting, kNoText});
  write_file(dir / "messages.dat", bytes);
  const auto result = run_msgsift({"abc"}, "n ", dir.path());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output,
            sign_off_stream() + greeting_screen() + no_text_screen() + sign_off_stream());
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"ABC.msg", "messages.dat"}));
  EXPECT_EQ(read_file(dir / "ABC.msg"), lead_block("ABC") + kNoText.kept());
  EXPECT_EQ(read_file(dir / "messages.dat"), bytes);
}

TEST(PacketEndToEnd, InputRunningOutEndsTheRunWithWhatWasKept) {
  ScratchDir dir;
  write_file(dir / "messages.dat", packet({kGreeting, kNoText, kThird}));
  const auto result = run_msgsift({"abc"}, "y", dir.path());
  EXPECT_EQ(result.exit_code, 0);
  // The run ends inside the key wait: no second sign-off screen.
  EXPECT_EQ(result.output, sign_off_stream() + greeting_screen() + no_text_screen());
  EXPECT_EQ(read_file(dir / "ABC.msg"), lead_block("ABC") + kGreeting.kept());
}

TEST(PacketEndToEnd, MissingPacketIsCreatedEmpty) {
  ScratchDir dir;
  const auto result = run_msgsift({"abc"}, "", dir.path());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, sign_off_stream() + sign_off_stream());
  EXPECT_EQ(read_file(dir / "messages.dat"), "");
  EXPECT_EQ(read_file(dir / "ABC.msg"), lead_block("ABC"));
}

// The messages of a packet read independently of the program: each header and as many text
// blocks as its block count says.
std::vector<std::string> split_messages(const std::string& packet_bytes) {
  std::vector<std::string> messages;
  std::size_t at = kBlock;
  while (at + kBlock <= packet_bytes.size()) {
    const int count = std::atoi(packet_bytes.substr(at + 116, 6).c_str());
    const std::size_t size = kBlock * static_cast<std::size_t>(count < 1 ? 2 : count);
    std::string message = packet_bytes.substr(at, size);
    message.resize(size, '\0');
    messages.push_back(message);
    at += size;
  }
  return messages;
}

TEST(PacketEndToEnd, RealPacketsAreCopiedBlockForBlock) {
#ifndef MSGSIFT_CORPUS_DIR
  GTEST_SKIP() << "no corpus directory configured";
#else
  const fs::path corpus = MSGSIFT_CORPUS_DIR;
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  int packets = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    const std::string name = entry.path().filename();
    if (!name.ends_with("-messages.dat")) continue;
    SCOPED_TRACE(name);
    ++packets;
    const std::string original = read_file(entry.path());
    const std::vector<std::string> messages = split_messages(original);
    ASSERT_FALSE(messages.empty());

    ScratchDir dir;
    fs::create_symlink(fs::absolute(entry.path()), dir / "messages.dat");
    const auto result = run_msgsift({"corpus"}, std::string(messages.size(), 'y'), dir.path());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(count_of(result.output, kPrompt), messages.size());

    std::string expected = lead_block("CORPUS");
    for (std::string m : messages) {
      // Every header is shown with its 25 stored bytes.
      EXPECT_NE(result.output.find("From: " + m.substr(46, 25) + "\r\n  To: " + m.substr(21, 25)),
                std::string::npos);
      m.replace(1, 7, "      1");
      expected += m;
    }
    EXPECT_EQ(read_file(dir / "CORPUS.msg"), expected);
    EXPECT_TRUE(fs::is_symlink(dir / "messages.dat"));
    EXPECT_EQ(read_file(entry.path()), original);
  }
  EXPECT_GT(packets, 0);
#endif
}

// The peak resident size of one run with these keys, in kilobytes; the run must end normally.
long peak_kilobytes(const std::string& bbs_id, const std::string& keys, const fs::path& dir) {
  const testing::MeasuredRun run = testing::run_msgsift_measured({bbs_id}, keys, dir);
  EXPECT_EQ(run.result.exit_code, 0);
  return run.peak_kilobytes;
}

TEST(PacketEndToEnd, MemoryStaysFlatWhateverThePacketSize) {
  ScratchDir small;
  write_file(small / "messages.dat", packet({kGreeting}));
  const long small_peak = peak_kilobytes("SMALL", "y", small.path());

  // Four messages of 32,768 blocks each (16 MB), every text byte a line end so that the screens
  // stay short; all of them kept.
  constexpr int kMessages = 4;
  constexpr std::size_t kTextBlocks = 32767;
  ScratchDir big;
  {
    std::ofstream out(big / "messages.dat", std::ios::binary);
    const PacketMessage m = packet_message("Big", "", "32768");
    const std::string text_block(kBlock, kEndOfLine);
    out << packet_block();
    for (int i = 0; i < kMessages; ++i) {
      out << m.header;
      for (std::size_t b = 0; b < kTextBlocks; ++b) out << text_block;
    }
  }
  const long big_peak = peak_kilobytes("BIG", std::string(kMessages, 'y'), big.path());

  ASSERT_GT(small_peak, 0) << "peak memory could not be measured";
  ASSERT_GT(big_peak, 0) << "peak memory could not be measured";
  const std::uintmax_t packet_size = fs::file_size(big / "messages.dat");
  EXPECT_EQ(fs::file_size(big / "BIG.msg"), packet_size);
  // Holding the packet, or the message file, in memory would add at least 16 MB.
  EXPECT_LT(big_peak - small_peak, 8 * 1024) << small_peak << " KB then " << big_peak << " KB";
}

}  // namespace
}  // namespace msgsift

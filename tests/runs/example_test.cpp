// The bundled examples (examples/CAPTURE.TXT, examples/messages.dat) run through the built
// program, so that a change that breaks them, or that makes the README's account of them wrong,
// shows here. scripts/example.sh runs the same two commands.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_msgsift;
using testing::ScratchDir;
using testing::write_file;

const fs::path kExamples = fs::path(MSGSIFT_SOURCE_DIR) / "examples";
constexpr std::size_t kBlock = 128;

std::string padded(const std::string& s, std::size_t width) {
  return s.size() >= width ? s.substr(0, width) : s + std::string(width - s.size(), ' ');
}

int le16(const std::string& header, std::size_t offset) {
  return static_cast<unsigned char>(header[offset]) | static_cast<unsigned char>(header[offset + 1])
                                                          << 8;
}

struct Record {
  std::string header;  // 128 bytes
  std::string text;    // the text blocks
};

// Splits a QWK message file (after its first block) into records by their block counts.
std::vector<Record> records_of(const std::string& file) {
  std::vector<Record> records;
  std::size_t at = kBlock;
  while (at + kBlock <= file.size()) {
    Record r;
    r.header = file.substr(at, kBlock);
    const int blocks = std::atoi(r.header.substr(116, 6).c_str());
    if (blocks < 1) break;
    r.text = file.substr(at + kBlock, (static_cast<std::size_t>(blocks) - 1) * kBlock);
    records.push_back(r);
    at += static_cast<std::size_t>(blocks) * kBlock;
  }
  return records;
}

// The lines of a message text: up to the first blank fill, split at byte 227.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at = text.find('\xE3'); at != std::string::npos; at = text.find('\xE3', start)) {
    lines.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  EXPECT_EQ(text.find_first_not_of(' ', start), std::string::npos) << "fill is not all blanks";
  return lines;
}

fs::path find_ignoring_case(const fs::path& dir, const std::string& upper_name) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == upper_name) return entry.path();
  }
  return {};
}

TEST(Example, CaptureUsesCarriageReturnLineEnds) {
  const std::string capture = read_file(kExamples / "CAPTURE.TXT");
  ASSERT_FALSE(capture.empty());
  for (std::size_t at = capture.find('\n'); at != std::string::npos;
       at = capture.find('\n', at + 1)) {
    ASSERT_TRUE(at > 0 && capture[at - 1] == '\r') << "lone LF at byte " << at;
  }
  EXPECT_EQ(capture.substr(capture.size() - 2), "\r\n");
}

TEST(Example, CaptureBecomesTwoMessages) {
  ScratchDir dir;
  write_file(dir / "CAPTURE.TXT", read_file(kExamples / "CAPTURE.TXT"));
  const auto result = run_msgsift({"MYBBS", "CAPTURE.TXT"}, "", dir.path());
  ASSERT_EQ(result.exit_code, 0) << result.output;

  const std::string msg = read_file(dir / "MYBBS.msg");
  ASSERT_EQ(msg.size(), 6 * kBlock);  // lead block, 3 + 2 blocks
  EXPECT_EQ(msg.substr(0, kBlock), padded("MYBBS", kBlock));
  const auto records = records_of(msg);
  ASSERT_EQ(records.size(), 2u);

  const Record& first = records[0];
  EXPECT_EQ(first.header.substr(0, 8), " 1      ");  // status, conference text in the number
  EXPECT_EQ(first.header.substr(8, 8), "01-15-90");
  EXPECT_EQ(first.header.substr(16, 5), "10:35");
  EXPECT_EQ(first.header.substr(21, 25), padded("ALL", 25));
  EXPECT_EQ(first.header.substr(46, 25), padded("JOHN DOE", 25));
  EXPECT_EQ(first.header.substr(71, 25), padded("Club meeting Saturday", 25));
  EXPECT_EQ(first.header.substr(116, 7), " 3    \xE1");
  EXPECT_EQ(le16(first.header, 123), 1);  // conference
  EXPECT_EQ(le16(first.header, 125), 1);  // logical number
  EXPECT_EQ(
      lines_of(first.text),
      (std::vector<std::string>{
          "The user group meets Saturday at 2 PM", "in the back room of the public library.", "",
          "Bring a blank disk if you want a copy", "of the club's shareware collection.", "John"}));

  const Record& second = records[1];
  EXPECT_EQ(second.header.substr(8, 13), "01-15-9018:02");
  EXPECT_EQ(second.header.substr(21, 25), padded("JOHN DOE", 25));
  EXPECT_EQ(second.header.substr(46, 25), padded("MARY SMITH", 25));
  EXPECT_EQ(second.header.substr(71, 25), padded("Re: Club meeting Saturday", 25));
  EXPECT_EQ(second.header.substr(116, 6), " 2    ");
  EXPECT_EQ(le16(second.header, 125), 2);
  EXPECT_EQ(lines_of(second.text),
            (std::vector<std::string>{"Count me in. I'll bring the swap box.", "Mary"}));

  // The preamble before the first header section is not part of any message.
  EXPECT_EQ(msg.find("Reading new messages"), std::string::npos);
  const fs::path work = find_ignoring_case(dir.path(), "TEMP.RCS");
  ASSERT_FALSE(work.empty()) << "temp.rcs is not left behind";
  EXPECT_EQ(fs::file_size(work), 0u);
}

// The committed packet is exactly what its generator writes.
TEST(Example, PacketMatchesItsGenerator) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  ScratchDir dir;
  const std::string command = "python3 '" + (kExamples / "make_packet.py").string() + "' '" +
                              (dir / "OUT.DAT").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_file(dir / "OUT.DAT"), read_file(kExamples / "messages.dat"))
      << "run python3 examples/make_packet.py and commit examples/messages.dat";
}

TEST(Example, PacketSelectionKeepsWhatTheKeysSay) {
  const std::string packet = read_file(kExamples / "messages.dat");
  ASSERT_EQ(packet.size() % kBlock, 0u);
  const auto messages = records_of(packet);
  ASSERT_EQ(messages.size(), 5u);
  ASSERT_EQ(messages[1].text.size(), 4 * kBlock) << "the multi-block message";

  ScratchDir dir;
  write_file(dir / "messages.dat", packet);
  // Space keeps the first, y the second, n ignores the third, Escape ignores the fourth and stops.
  const auto result = run_msgsift({"MYBBS"}, " yn\x1b", dir.path());
  ASSERT_EQ(result.exit_code, 0) << result.output;

  auto kept = [](Record r) {
    r.header.replace(1, 7, "      1");
    return r.header + r.text;
  };
  EXPECT_EQ(read_file(dir / "MYBBS.msg"),
            padded("MYBBS", kBlock) + kept(messages[0]) + kept(messages[1]));
  EXPECT_EQ(read_file(dir / "messages.dat"), packet);

  const std::string& out = result.output;
  std::size_t prompts = 0;
  for (std::size_t at = out.find("Press <y> or <Space> to keep"); at != std::string::npos;
       at = out.find("Press <y> or <Space> to keep", at + 1))
    ++prompts;
  EXPECT_EQ(prompts, 4u);
  EXPECT_NE(out.find("From: TOM BAKER"), std::string::npos);
  EXPECT_EQ(out.find("SUE PARK"), std::string::npos) << "shown after Escape";
  // The long message shows its first 15 lines only.
  EXPECT_NE(out.find("Parking is behind the building."), std::string::npos);
  EXPECT_EQ(out.find("Please use the side door"), std::string::npos);
}

}  // namespace
}  // namespace msgsift

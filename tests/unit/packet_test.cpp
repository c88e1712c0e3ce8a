// Packet selection run in-process: small packets in a scratch directory, scripted keys, and the
// redirected console stream captured.
#include "packet/packet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fixtures/packet-builder.h"
#include "rt/console/console.h"
#include "rt/session/session.h"
#include "support/dirs.h"
#include "support/process.h"

namespace msgsift {
namespace {

using namespace std::string_literals;
using testing::count_of;
using testing::kBlock;
using testing::kEndOfLine;
using testing::kPrompt;
using testing::lead_block;
using testing::lines_text;
using testing::mask_location;
using testing::packet;
using testing::packet_block;
using testing::packet_message;
using testing::PacketMessage;
using testing::read_file;
using testing::ScratchDir;
using testing::screen_start;
using testing::write_file;

namespace fs = std::filesystem;

// The captured stream ends each line with carriage return and line feed, so expectations that run
// past the prompt need both bytes after it.
const std::string kPromptLine = kPrompt + "\r\n";

// Needed for the two-byte "\r\n": the count constructor of std::string repeats a single char only.
std::string repeated(std::size_t n, const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

using testing::InDirectory;

// Outcome of one run. The defaults are those of a run that never finished, so a test that expects
// 0 and true cannot pass on an untouched result.
struct Selection {
  int exit_code = -1;
  bool returned = false;  // the pass ended by itself rather than by the keys running out
  std::string output;
};

// select_from_packet("ABC") in dir, with these keys and then the end of input.
Selection select_in(const ScratchDir& dir, const std::string& keys) {
  // The pass gets the name "ABC" and no path, so the working directory decides which messages.dat
  // and ABC.msg it uses. The scratch directory must stay current until run_session is done.
  InDirectory here(dir.path());
  Selection s;
  s.exit_code = run_session(
      [&](Session& session) {
        // Control may not come back from this call: a block count that overflows ends the run
        // inside it, and the next line is then skipped. That is how returned tells the two endings
        // apart.
        select_from_packet(session.files, session.console, "ABC");
        s.returned = true;
      },
      SessionOptions{.console = {.captured_output = &s.output, .scripted_keys = keys}});
  return s;
}

// Reads the whole result file, so call it after select_in has returned. A kept message is expected
// as a copy behind the lead block.
std::string message_file(const ScratchDir& dir) {
  return read_file(dir / "ABC.msg");
}

// With no message to show there is no prompt, so the empty key script is enough. ABC.msg is filled
// beforehand to prove that old contents are replaced rather than added to.
TEST(PacketSelection, EmptyOrMissingPacketLeavesTheLeadBlockOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> packet;
  };
  const Case cases[] = {
      {"missing", std::nullopt}, {"empty", ""}, {"packet block only", packet_block()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // A missing packet and an empty one are different starting points: nullopt writes no file at
    // all, "" writes one of zero bytes.
    if (c.packet) write_file(dir / "messages.dat", *c.packet);
    write_file(dir / "ABC.msg", "an earlier message file, to be emptied");
    const Selection s = select_in(dir, "");
    EXPECT_EQ(s.exit_code, 0);
    EXPECT_TRUE(s.returned);
    EXPECT_EQ(s.output, "");
    EXPECT_EQ(message_file(dir), lead_block("ABC"));
    ASSERT_TRUE(fs::exists(dir / "messages.dat"));
    // For the missing case this expects a file that the run itself created, with nothing in it.
    // The other two cases must keep their bytes.
    EXPECT_EQ(read_file(dir / "messages.dat"), c.packet.value_or(""));
  }
}

TEST(PacketSelection, TheFirstKeyKeepsOrIgnoresTheMessage) {
  // A block is 128 bytes, so 200 letters take two text blocks. The count field at offset 116, six
  // bytes wide, includes the header block, hence 3.
  const PacketMessage m = packet_message("Ann Author", std::string(200, 'q'));
  ASSERT_EQ(m.header.substr(116, 6), " 3    ");
  const std::string bytes = packet({m});
  struct Case {
    std::string keys;
    bool kept;
  };
  // Only y, Y and the space keep. The two-key entries show that the first key decides and the
  // second is left unread. The NUL entry needs the s suffix, since a plain literal would convert
  // to an empty string.
  const Case cases[] = {{"y", true},   {"Y", true},   {" ", true},    {"n", false},
                        {"N", false},  {"\r", false}, {"\0"s, false}, {"\x1b", false},
                        {"ny", false}, {"yn", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    ScratchDir dir;
    write_file(dir / "messages.dat", bytes);
    const Selection s = select_in(dir, c.keys);
    EXPECT_EQ(s.exit_code, 0);
    EXPECT_TRUE(s.returned);
    EXPECT_EQ(count_of(s.output, kPrompt), 1u);
    EXPECT_EQ(message_file(dir), lead_block("ABC") + (c.kept ? m.kept() : ""));
    // Selecting must leave the packet as it was, whether the message is kept or ignored.
    EXPECT_EQ(read_file(dir / "messages.dat"), bytes);
  }
}

TEST(PacketSelection, EscapeIgnoresTheMessageAndEndsThePass) {
  const PacketMessage first = packet_message("First", "one");
  const PacketMessage second = packet_message("Second", "two");
  const PacketMessage third = packet_message("Third", "three");
  ScratchDir dir;
  write_file(dir / "messages.dat", packet({first, second, third}));
  // The hex escape ends before the last y, because y is no hex digit: the keys are y, Escape, y.
  // The last one would keep the third message if the pass ever asked for it.
  const Selection s = select_in(dir, "y\x1by");
  EXPECT_EQ(s.exit_code, 0);
  EXPECT_TRUE(s.returned);
  EXPECT_EQ(count_of(s.output, kPrompt), 2u);
  EXPECT_EQ(s.output.find(third.from()), std::string::npos);
  EXPECT_EQ(message_file(dir), lead_block("ABC") + first.kept());
}

// Messages of every block count a header can give, one after another: each must take exactly
// its own blocks, or every later message comes out of step.
TEST(PacketSelection, EveryBlockCountTakesItsOwnBlocks) {
  // The third argument of packet_message overrides the count field, which lets a header carry
  // blanks, letters or a negative number in place of a count.
  const std::vector<PacketMessage> messages = {
      packet_message("One text block", "alpha"),
      packet_message("Header only", ""),
      packet_message("Blank count", "gamma", "      "),
      packet_message("Three text blocks", std::string(300, 'd')),
      packet_message("Not a number", "epsilon", "xyz"),
      packet_message("Negative count", "zeta", "-7"),
      packet_message("Last one", "eta"),
  };
  // These checks pin the fixture itself: one text block counts as 2, no text as 1, and 300 bytes
  // fill three blocks of 128. If the builder changed, the cases below would no longer cover what
  // they claim.
  ASSERT_EQ(messages[0].header.substr(116, 6), " 2    ");
  ASSERT_EQ(messages[1].header.substr(116, 6), " 1    ");
  ASSERT_EQ(messages[1].blocks, "");
  ASSERT_EQ(messages[3].blocks.size(), 3 * kBlock);
  struct Case {
    std::string keys;
    std::vector<bool> kept;
  };
  // The alternating scripts put an ignored message before a kept one and the reverse, so passing
  // over a message must advance by its blocks just as copying does.
  const Case cases[] = {
      {"yyyyyyy", {true, true, true, true, true, true, true}},
      {"nynynyn", {false, true, false, true, false, true, false}},
      {"ynynyny", {true, false, true, false, true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    ScratchDir dir;
    write_file(dir / "messages.dat", packet(messages));
    const Selection s = select_in(dir, c.keys);
    EXPECT_EQ(s.exit_code, 0);
    EXPECT_TRUE(s.returned);
    std::string expected = lead_block("ABC");
    std::size_t at = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (c.kept[i]) expected += messages[i].kept();
      // The search resumes where the previous sender was found, so a message shown out of order
      // fails even though its name is somewhere in the output.
      at = s.output.find("From: " + messages[i].from(), at);
      EXPECT_NE(at, std::string::npos) << "message " << i << " not shown in order";
    }
    EXPECT_EQ(count_of(s.output, kPrompt), messages.size());
    EXPECT_EQ(message_file(dir), expected);
  }
}

TEST(PacketSelection, HeaderOnlyMessageShowsNoText) {
  const PacketMessage empty = packet_message("Header only", "");
  const PacketMessage next = packet_message("Next", "more");
  ScratchDir dir;
  write_file(dir / "messages.dat", packet({empty, next}));
  const Selection s = select_in(dir, "yn");
  // Compares everything up to and including the first prompt line, so any text between the header
  // part and the prompt would show as a difference.
  EXPECT_EQ(s.output.substr(0, s.output.find(kPromptLine) + kPromptLine.size()),
            screen_start(empty) + kPromptLine);
  EXPECT_EQ(message_file(dir), lead_block("ABC") + empty.kept());
}

TEST(PacketSelection, FortyLinesShowTheFirstFifteen) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 40; ++i)
    lines.push_back("Line " + std::string(i < 10 ? "0" : "") + std::to_string(i));
  const PacketMessage long_one = packet_message("Forty lines", lines_text(lines));
  // Each line is seven characters and an end-of-line byte: 40 * 8 = 320 bytes, which need three
  // blocks. The first fifteen lines take 120 bytes and so end inside the first block, leaving two
  // blocks the preview does not need.
  ASSERT_EQ(long_one.blocks.size(), 3 * kBlock);
  const PacketMessage next = packet_message("After it", "x");
  ScratchDir dir;
  write_file(dir / "messages.dat", packet({long_one, next}));
  const Selection s = select_in(dir, "yy");

  std::string shown = screen_start(long_one);
  for (int i = 0; i < 15; ++i) shown += lines[static_cast<std::size_t>(i)] + "\r\n";
  shown += kPromptLine;
  EXPECT_EQ(s.output.substr(0, shown.size()), shown);
  // The blocks past the budget were still read: the next message follows in step.
  EXPECT_EQ(s.output.substr(shown.size(), screen_start(next).size()), screen_start(next));
  EXPECT_EQ(message_file(dir), lead_block("ABC") + long_one.kept() + next.kept());
}

// What follows the empty line for one message: its preview, then the prompt.
TEST(PacketSelection, PreviewWritesEachByteOnItsOwn) {
  // Here shown is only the part after screen_start, with the prompt line at its end.
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // Ten lines end in 13, ten in 10 and seventeen in the end-of-line byte. The first twenty cost
  // nothing, so all of them appear and then fifteen of the last kind: 35 lines on the screen.
  std::string mixed_lines;
  std::string mixed_shown;
  for (int i = 1; i <= 10; ++i) {
    mixed_lines += "r" + std::to_string(i) + "\r";
    mixed_shown += "r" + std::to_string(i) + "\r\n";
  }
  for (int i = 1; i <= 10; ++i) {
    mixed_lines += "n" + std::to_string(i) + "\n";
    mixed_shown += "n" + std::to_string(i) + "\r\n";
  }
  for (int i = 1; i <= 17; ++i) {
    mixed_lines += "e" + std::to_string(i) + kEndOfLine;
    // The sixteenth and seventeenth lines are in the message but past the budget, so they belong
    // only to the input.
    if (i <= 15) mixed_shown += "e" + std::to_string(i) + "\r\n";
  }
  // Appended to a text, this uses up the fifteen lines at once, so the blanks that pad the block
  // are not shown.
  const std::string budget(15, kEndOfLine);
  // The literals are split where a letter such as d or e would otherwise be read as part of the
  // hex escape before it, and the s suffix keeps the embedded NUL. In the last case "Hi" and its
  // end-of-line byte leave 128 - 3 = 125 blanks, shown as a full row of 80 and then 45.
  const Case cases[] = {
      {"control bytes reach the console unchanged; 10 and 13 do not count",
       "a\rb\nc\x0c"
       "d\x07"
       "e\tf\x1b[0m\x1d\x00g"s +
           budget,
       "a\r\nb\r\nc\x0c"
       "d\x07"
       "e\tf\x1b[0m\x1d\x00g"s +
           repeated(15, "\r\n") + kPromptLine},
      {"only byte 227 counts against the fifteen lines", mixed_lines, mixed_shown + kPromptLine},
      {"a long line wraps only when the row is full", std::string(100, 'x') + budget,
       std::string(80, 'x') + "\r\n" + std::string(20, 'x') + repeated(15, "\r\n") + kPromptLine},
      {"the blanks after the last line are shown too", "Hi"s + kEndOfLine,
       "Hi\r\n" + std::string(80, ' ') + "\r\n" + std::string(45, ' ') + "\r\n" + kPromptLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PacketMessage m = packet_message("Preview", c.text);
    ScratchDir dir;
    write_file(dir / "messages.dat", packet({m}));
    const Selection s = select_in(dir, "y");
    EXPECT_EQ(s.output, screen_start(m) + c.shown);
    EXPECT_EQ(message_file(dir), lead_block("ABC") + m.kept());
  }
}

// Two rules meet here: a header that is not complete ends the pass without a prompt, while a
// complete header is shown and its missing text is read as zeros.
TEST(PacketSelection, ShortPacketsReadAsZerosAndEndThePass) {
  const PacketMessage whole = packet_message("Whole", "complete");
  const PacketMessage three = packet_message("Three blocks", std::string(300, 't'));
  const PacketMessage empty = packet_message("Header only", "");
  const std::string zeros(kBlock, '\0');
  struct Case {
    const char* name;
    std::string packet;
    std::string keys;
    // Number of prompts expected. Each script holds exactly that many keys, so one prompt too many
    // would run out of keys and leave returned false.
    std::size_t shown;
    std::string kept;
  };
  // The first message has a header and three text blocks, 512 bytes. The cut leaves 2 * 128 + 50 =
  // 306 of them; 78 zeros complete the third block and one block of zeros stands for the fourth.
  const Case cases[] = {
      {"cut inside a message's text", packet_block() + three.bytes().substr(0, 2 * kBlock + 50),
       "y", 1, three.kept().substr(0, 2 * kBlock + 50) + std::string(78, '\0') + zeros},
      {"cut inside its last header", packet_block() + whole.bytes() + three.header.substr(0, 60),
       "y", 1, whole.kept()},
      {"last header ends at the end of the file, header only",
       packet_block() + whole.bytes() + empty.header, "yy", 2, whole.kept() + empty.kept()},
      {"last header ends at the end of the file, its text missing",
       packet_block() + whole.bytes() + three.header, "yy", 2,
       whole.kept() + three.kept().substr(0, kBlock) + zeros + zeros + zeros},
      {"cut inside the packet block", packet_block().substr(0, 100), "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir / "messages.dat", c.packet);
    const Selection s = select_in(dir, c.keys);
    EXPECT_EQ(s.exit_code, 0);
    EXPECT_TRUE(s.returned);
    EXPECT_EQ(count_of(s.output, kPrompt), c.shown);
    EXPECT_EQ(message_file(dir), lead_block("ABC") + c.kept);
  }
}

TEST(PacketSelection, LargestBlockCountIsCopiedLikeAnyOther) {
  // 32,768 blocks: the header and 32,767 text blocks, of which the packet holds only the first.
  const std::string first = std::string(15, kEndOfLine) + std::string(kBlock - 15, 'z');
  const PacketMessage huge = packet_message("Huge", first, "32768");
  const PacketMessage next = packet_message("Never reached", "x");
  for (const std::string keys : {"y", "n"}) {
    SCOPED_TRACE(keys);
    ScratchDir dir;
    write_file(dir / "messages.dat", packet({huge, next}));
    const Selection s = select_in(dir, keys);
    EXPECT_EQ(s.exit_code, 0);
    EXPECT_TRUE(s.returned);
    // This is the whole output, not a prefix: the blocks of the second message count as text of
    // the first, so it is never offered, even when the first is ignored.
    EXPECT_EQ(s.output, screen_start(huge) + repeated(15, "\r\n") + kPromptLine);
    const std::string written = message_file(dir);
    if (keys == "n") {
      EXPECT_EQ(written, lead_block("ABC"));
      continue;
    }
    // The lead block plus 32,768 message blocks, 4,194,432 bytes. An assertion is used because the
    // substr calls below need a file of this length.
    ASSERT_EQ(written.size(), kBlock * (1 + 32768));
    EXPECT_EQ(written.substr(0, 3 * kBlock), lead_block("ABC") + huge.kept());
    // The next message's blocks and then zeros past the end of the packet.
    EXPECT_EQ(written.substr(3 * kBlock, next.bytes().size()), next.bytes());
    EXPECT_EQ(written.find_first_not_of('\0', 3 * kBlock + next.bytes().size()), std::string::npos);
  }
}

TEST(PacketSelection, BlockCountBeyondTheLargestEndsTheRunWithOverflow) {
  // One more than the largest count accepted above.
  const PacketMessage m = packet_message("Too big", "x", "32769");
  ScratchDir dir;
  write_file(dir / "messages.dat", packet({m}));
  const Selection s = select_in(dir, "y");
  EXPECT_EQ(s.exit_code, 255);
  // The run ends inside select_from_packet, so the line that sets returned is not reached.
  EXPECT_FALSE(s.returned);
  EXPECT_NE(
      mask_location(s.output).find("\r\nOverflow in module MSGSIFT  at address ####:####\r\n"),
      std::string::npos)
      << s.output;
  // The lead block is already in the file when the run breaks off, and nothing of the message
  // follows it.
  EXPECT_EQ(message_file(dir), lead_block("ABC"));
}

// The packet is read ahead into the message file's room, where kept messages are committed in
// place; a message file whose writes are not buffered (a link to /dev/null) has no room, so
// every message goes through the packet's own buffer and is written by plain writes, as do
// messages larger than the room in any run. Packets of many messages of every size, some larger
// than the room, some cut short by the end of the packet, with keys that keep, pass over and
// stop: the screen is the same either way, and the message file holds the lead block and the
// kept messages as the packet has them.
TEST(PacketSelection, ReadAheadAndPlainReadsGiveTheSameRun) {
  // A fixed seed makes the trials repeat from run to run, so a failing trial number can be run
  // again.
  std::mt19937 random(28);
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    std::vector<PacketMessage> messages;
    std::size_t bytes = 0;
    // Packets grow to at least 900 KB, so that reading ahead has to go through the room more than
    // once.
    while (bytes < 900 * 1024) {
      std::vector<std::string> lines(random() % 40);
      for (std::string& line : lines)
        line.assign(random() % 90, static_cast<char>('a' + random() % 26));
      std::string text = lines_text(lines);
      if (random() % 25 == 0)
        text.append(300 * 1024 + random() % 4096, 'L');  // larger than the room
      messages.push_back(packet_message("Sender " + std::to_string(messages.size()), text));
      bytes += messages.back().bytes().size();
    }
    // The last message has 318 bytes of text, three blocks, so there is text to cut in the trials
    // that shorten the packet.
    messages.push_back(
        packet_message("Last", lines_text({"the last message", std::string(300, 'z')})));
    std::string keys;
    // One key for each message. Four of the six choices keep: y, Y and the space, which is listed
    // twice; n and q pass over.
    for (std::size_t i = 0; i < messages.size(); ++i) keys += "yYn q "[random() % 6];
    // Trials 1, 4, 7 and 10 stop about two thirds of the way through, and the keys after that
    // point stay unread.
    if (trial % 3 == 1) keys[messages.size() * 2 / 3] = '\x1b';
    std::string whole = packet(messages);
    // Some packets end inside the last message's text.
    if (trial % 4 == 2) {
      // Removes between 1 byte and all but one of the last message's text bytes, so its header
      // stays whole and it is still offered.
      whole.resize(whole.size() - 1 - random() % (messages.back().blocks.size() - 1));
      // Keeps the shortened message so that its zero filling reaches the file. In trial 10 the
      // Escape comes earlier, and the pass ends before this key.
      keys.back() = 'y';
    }

    ScratchDir dir;
    write_file(dir / "messages.dat", whole);
    const Selection read_ahead = select_in(dir, keys);
    EXPECT_EQ(read_ahead.exit_code, 0);
    ScratchDir unbuffered;
    write_file(unbuffered / "messages.dat", whole);
    // What is written to this link cannot be read back, so this run is compared by its screen
    // output alone; the file contents are checked on the other run.
    fs::create_symlink("/dev/null", unbuffered / "ABC.msg");
    const Selection plain = select_in(unbuffered, keys);
    EXPECT_EQ(plain.exit_code, 0);
    ASSERT_EQ(read_ahead.output, plain.output);

    // The kept messages, as many as the keys reached, cut where the packet ends, with zeros for
    // the blocks past its end.
    std::string kept = lead_block("ABC");
    // Starts behind the packet block, which is not part of any message.
    std::size_t at = kBlock;
    // A message counts only if its whole header block lies inside the packet, the same limit at
    // which the pass stops offering messages.
    for (std::size_t i = 0; i < messages.size() && at + kBlock <= whole.size(); ++i) {
      const std::string message = messages[i].kept();
      if (keys[i] == 'y' || keys[i] == 'Y' || keys[i] == ' ') {
        // Takes what the packet still holds of this message; the resize then fills it to full
        // length with zeros. A message that lies wholly inside the packet passes through
        // unchanged.
        std::string copy = message.substr(0, std::min(message.size(), whole.size() - at));
        copy.resize(message.size(), '\0');
        kept += copy;
      }
      // Advances for ignored messages too, since they occupy their blocks in the packet all the
      // same.
      at += message.size();
      if (keys[i] == '\x1b') break;
    }
    // Comparing to a bool keeps a mismatch from printing two strings of many hundred kilobytes.
    EXPECT_EQ(message_file(dir) == kept, true);
  }
}

TEST(PacketSelection, PacketFoundInAnyLetterCase) {
  const PacketMessage m = packet_message("Upper case", "found");
  ScratchDir dir;
  write_file(dir / "Messages.DAT", packet({m}));
  const Selection s = select_in(dir, "y");
  EXPECT_EQ(s.exit_code, 0);
  EXPECT_EQ(message_file(dir), lead_block("ABC") + m.kept());
  // A packet that was not found would be created as messages.dat, as the missing case above shows,
  // so an extra name here reveals a failed lookup. The set makes the directory order irrelevant.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"ABC.msg", "Messages.DAT"}));
}

}  // namespace
}  // namespace msgsift

namespace msgsift {
namespace {

// The screen as the last run left it.
ScreenModel screen_after_run;

// Rows and columns count from 1 and last is included. The text comes from the shared
// screen_after_run, so select_on_screen must have run first in the same test.
std::string screen_row(int row, int first = 1, int last = kScreenColumns) {
  std::string text;
  for (int column = first; column <= last; ++column) {
    text.push_back(static_cast<char>(screen_after_run.cell(row, column)));
  }
  return text;
}

// select_from_packet("ABC") in dir with its output on the screen model alone.
void select_on_screen(const ScratchDir& dir, const std::string& keys) {
  InDirectory here(dir.path());
  SessionOptions options;
  options.console.model_output = true;
  options.console.scripted_keys = keys;
  // The final screen goes into the shared model that screen_row reads, and the next run replaces
  // it.
  options.final_screen = &screen_after_run;
  run_session([&](Session& session) { select_from_packet(session.files, session.console, "ABC"); },
              options);
}

TEST(PacketScreen, HeaderLinesFifteenTextLinesAndThePromptOnRow23) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 40; ++i) lines.push_back("Line " + std::to_string(i));
  const PacketMessage m = packet_message("Forty lines", lines_text(lines));
  ScratchDir dir;
  write_file(dir / "messages.dat", packet({m}));
  select_on_screen(dir, "n");

  // The title box starts at column 41, so the header lines are compared over the first 40 columns
  // only, padded with blanks and cut to that width.
  const std::string pad40(40, ' ');
  EXPECT_EQ(screen_row(1, 1, 40), ("From: " + m.from() + pad40).substr(0, 40));
  EXPECT_EQ(screen_row(2, 1, 40), ("  To: " + m.to() + pad40).substr(0, 40));
  EXPECT_EQ(screen_row(3, 1, 40), ("Subj: " + m.subject() + pad40).substr(0, 40));
  for (int row = 1; row <= 3; ++row) {
    EXPECT_EQ(screen_row(row, 41), title_box()[static_cast<std::size_t>(row - 1)]);
  }
  EXPECT_EQ(screen_row(4), std::string(80, ' '));
  for (int i = 0; i < 15; ++i) {
    const std::string& line = lines[static_cast<std::size_t>(i)];
    EXPECT_EQ(screen_row(5 + i), line + std::string(80 - line.size(), ' '));
  }
  for (int row = 20; row <= 22; ++row) EXPECT_EQ(screen_row(row), std::string(80, ' ')) << row;
  EXPECT_EQ(screen_row(23), kPrompt + std::string(80 - kPrompt.size(), ' '));
  // The prompt ends its own line, which leaves the cursor at the start of the row below it.
  EXPECT_EQ(screen_after_run.cursor().row, 24);
  EXPECT_EQ(screen_after_run.cursor().column, 1);
}

TEST(PacketScreen, FormFeedInTheTextClearsTheTitleBoxToo) {
  // The literal is split after the form feed because the a of "after" is a hex digit and would
  // join the escape.
  const PacketMessage m = packet_message("Clearing", lines_text({"before\x0C"
                                                                 "after",
                                                                 "next"}));
  ScratchDir dir;
  write_file(dir / "messages.dat", packet({m}));
  select_on_screen(dir, "n");
  // The form feed blanks the whole screen and sends the cursor to the top left, so the text goes
  // on in row 1. Full-width rows are compared to show that the box from column 41 on is gone as
  // well.
  EXPECT_EQ(screen_row(1), "after" + std::string(75, ' '));
  EXPECT_EQ(screen_row(2), "next" + std::string(76, ' '));
  EXPECT_EQ(screen_row(3), std::string(80, ' '));
  // The prompt keeps its fixed row 23 although the text now ends near the top of the screen.
  EXPECT_EQ(screen_row(23, 1, static_cast<int>(kPrompt.size())), kPrompt);
}

}  // namespace
}  // namespace msgsift

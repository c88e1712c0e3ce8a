#include "packet/packet.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "msgfile/msgfile.h"
#include "rt/console/bulk.h"
#include "rt/console/console.h"
#include "rt/files/files.h"
#include "screens/screens.h"

namespace msgsift {

namespace {

// The packet is stepped back in, so it must be a regular file that can be read; it is held with a
// shared lock and read only as far as it reached when it was opened, so that bytes a download
// still in progress appends can never turn text into headers. The screen written into it would
// destroy it, so it is neither standard output nor standard error. Where others can write, a
// second spelling beside it may be a packet planted there to be taken for the user's own, so two
// of them are refused.
constexpr OpenRules kPacketRules{.one_spelling = true,
                                 .lock = FileLock::Shared,
                                 .regular_only = true,
                                 .needs_read = true,
                                 .fixed_length = true,
                                 .apart_from = ApartFrom::OutputStreams};

// The screen budget: the text starts on row 5 and stops once row 20 is reached, so at most 15
// text lines are shown.
constexpr int kFirstTextRow = 5;
constexpr int kBudgetEnd = 20;

constexpr int kPromptRow = 23;
constexpr std::string_view kPrompt =
    "Press <y> or <Space> to keep (Any other key to ignore this note.)";
constexpr char kKeptNumber[] = "      1";
constexpr int kEscape = 27;

// How many text blocks a message is read, shown and copied with. A header with no text
// (text_blocks 0) has none. A blank or non-numeric block count (text_blocks below 0) is taken as
// one block, so such a message still takes one block from the packet. The count is 32-bit so
// that the largest count a header can name, 32,767, ends like any other.
std::int32_t blocks_to_copy(Integer text_blocks) {
  if (text_blocks < 0) return 1;
  return text_blocks;
}

// The head of a message's screen, made ready at the first message: the title box and the three
// header lines, each its label and then the header's field as stored. From column 1, where the
// title box leaves the cursor, a field never needs the line end that the item-fit rule would put
// before it, so each label and its field go out as one line.
const PreparedLines& message_head() {
  constexpr std::size_t kLabel = 6;
  static const Text from = Text("From: ") + Text(header_fields::kFrom.width, ' ');
  static const Text to = Text("  To: ") + Text(header_fields::kTo.width, ' ');
  static const Text subject = Text("Subj: ") + Text(header_fields::kSubject.width, ' ');
  static const PreparedLines head = [] {
    std::vector<PlacedLine> lines(title_box_rows().begin(), title_box_rows().end());
    const std::size_t first = lines.size();
    lines.push_back({1, 1, from});
    lines.push_back({0, 0, to});
    lines.push_back({0, 0, subject});
    const LineField fields[] = {{first, kLabel, from.size() - kLabel},
                                {first + 1, kLabel, to.size() - kLabel},
                                {first + 2, kLabel, subject.size() - kLabel}};
    return prepare_lines(lines, fields);
  }();
  return head;
}

// Clears the screen and writes the title box and the header lines of `header`.
void show_message_head(Console& console, const MessageHeader& header) {
  const std::string_view bytes = header.bytes;
  const auto field = [&](HeaderField f) {
    return bytes.substr(static_cast<std::size_t>(f.position - 1),
                        static_cast<std::size_t>(f.width));
  };
  const std::string_view values[] = {field(header_fields::kFrom), field(header_fields::kTo),
                                     field(header_fields::kSubject)};
  console_clear(console);
  console_write_prepared(console, message_head(), values);
}

// The prompt at its row, made ready at the first message.
const PreparedLines& prompt_line() {
  static const PlacedLine line[] = {{kPromptRow, 1, kPrompt}};
  static const PreparedLines prompt = prepare_lines(line);
  return prompt;
}

// A message's text as the preview shows it, while the budget lasts: a line-end byte ends the row
// and uses one line of the budget; every other byte goes to the console on its own, so control
// bytes act and a one-byte write never wraps before the row is full.
void show_text(Console& console, std::string_view bytes, int& shown_lines) {
  if (shown_lines >= kBudgetEnd) return;
  int lines_left = kBudgetEnd - shown_lines;
  console_show_text(console, bytes, static_cast<char>(kLineEnd), lines_left);
  shown_lines = kBudgetEnd - lines_left;
}

// The zeros that reads past the end of the packet give.
constexpr std::size_t kZeroRun = 4096;
constexpr char kZeros[kZeroRun] = {};

// Reads a message's text blocks, `count` bytes from the position, as the block reads do: `each`
// is given the bytes in runs as the packet's buffer holds them, then the zeros of the blocks that
// lie past the end of the packet, for which nothing is read again once the end was met.
template <typename Each>
void read_text_run(Files& files, std::int64_t count, const Each& each) {
  while (count > 0) {
    const std::string_view bytes = file_read_view(
        files, kPacketFile, static_cast<std::size_t>(std::min<std::int64_t>(count, 1 << 20)));
    if (bytes.empty()) break;
    each(bytes);
    count -= static_cast<std::int64_t>(bytes.size());
  }
  for (; count > 0; count -= static_cast<std::int64_t>(kZeroRun)) {
    each(std::string_view(kZeros,
                          static_cast<std::size_t>(std::min<std::int64_t>(count, kZeroRun))));
  }
}

// The packet read ahead into the message file's room at its position (the files' staging: bytes
// staged there are no part of the message file until they are committed), so that a kept
// message is committed where it was read and never copied. From its start the room holds
// `passed_` bytes of messages that were not kept, then the packet's bytes not yet taken up to
// `held_`; those from `read_` on are the zeros of blocks that lie past the packet's end. A kept
// message that follows one not kept is moved to the room's start first, the one copy left.
// When the room cannot hold a message (one larger than the buffer, a message file whose writes
// are not buffered), the bytes read ahead are given back to the packet and the message goes
// through the packet's buffer as before.
class ReadAhead {
 public:
  static constexpr std::size_t kNoRoom = static_cast<std::size_t>(-1);

  explicit ReadAhead(Files& files) : files_(files) {}

  // Makes the room hold the next `count` bytes of the packet, reading on as far as it reaches,
  // with zeros past the packet's end. Returns how many of them are the packet's own, or kNoRoom
  // when the room cannot hold them.
  std::size_t hold(std::size_t count) {
    // The room is asked for again after any operation on the message file, which may have moved
    // it, and when it is too small. The bytes of messages not kept make way when they are all
    // that is in the way.
    if (room_.size() < passed_ + count)
      room_ = file_stage(files_, kMsgFile, held_, passed_ + count);
    if (room_.size() < passed_ + count && passed_ > 0) {
      std::memmove(room_.data(), room_.data() + passed_, held_ - passed_);
      held_ -= passed_;
      read_ = read_ > passed_ ? read_ - passed_ : 0;
      passed_ = 0;
      room_ = file_stage(files_, kMsgFile, held_, count);
    }
    if (room_.size() < passed_ + count) return kNoRoom;
    if (held_ - passed_ < count && read_ == held_) {
      held_ += file_read_into(files_, kPacketFile, room_.subspan(held_));
      read_ = held_;
    }
    if (held_ - passed_ < count) {
      std::memset(room_.data() + held_, 0, passed_ + count - held_);
      held_ = passed_ + count;
    }
    return std::min(count, read_ > passed_ ? read_ - passed_ : 0);
  }
  // The `count` bytes held.
  std::string_view held(std::size_t count) const { return {room_.data() + passed_, count}; }
  // The held message of `count` bytes is kept: moved to the room's start when it is not there,
  // given `header` and committed.
  void keep(std::size_t count, const Text& header) {
    if (room_.size() < passed_ + count)
      room_ = file_stage(files_, kMsgFile, held_, passed_ + count);
    if (passed_ > 0) std::memmove(room_.data(), room_.data() + passed_, count);
    std::memcpy(room_.data(), header.data(), kBlockSize);
    file_commit(files_, kMsgFile, count);
    room_ = {};
    held_ -= count;
    read_ = read_ > count ? read_ - count : 0;
  }
  // The held message of `count` bytes is passed over.
  void pass(std::size_t count) { passed_ += count; }
  // Sends the message file's bytes written so far (file_send); the room is asked for again.
  void send() {
    file_send(files_, kMsgFile);
    room_ = {};
  }
  // The bytes read ahead go back to the packet, but for the first `taken` of the message: its
  // position is set to the first byte after them, and the room holds nothing any more.
  void give_back(std::size_t taken) {
    const std::size_t from = passed_ + taken;
    if (from < read_) {
      file_seek(files_, kPacketFile,
                file_position(files_, kPacketFile) - static_cast<std::int64_t>(read_ - from));
    }
    passed_ = held_ = read_ = 0;
    room_ = {};
  }

 private:
  Files& files_;
  std::span<char> room_;
  std::size_t passed_ = 0;
  std::size_t held_ = 0;
  std::size_t read_ = 0;
};

// Polls until a key comes; the first key decides.
Text wait_for_key(Console& console) {
  Text key;
  while (text_length(key) == 0) key = key_poll(console);
  return key;
}

// y or Y (the key in upper case is "Y") or a blank.
bool keeps(const Text& key) {
  return key.size() == 1 && (key[0] == 'y' || key[0] == 'Y' || key[0] == ' ');
}

}  // namespace

void select_from_packet(Files& files, Console& console, const Text& bbs_id) {
  PacketTally tally;
  select_from_packet(files, console, bbs_id, tally);
}

void select_from_packet(Files& files, Console& console, const Text& bbs_id, PacketTally& tally) {
  // Both files are open before the message file is emptied, so that a failure of either opening
  // leaves every file as it was (but a missing packet, made empty when it is opened). The message
  // file must be a file of its own: one that is the packet, under another name or by a link,
  // would destroy the packet before it is read.
  file_open(files, FileMode::Binary, kPacketFile, "messages.dat", kPacketRules);
  file_open_all(files, {{FileMode::Binary, kMsgFile, text_concat(bbs_id, ".msg"), kMsgRules}});
  browse_packet(files, console, bbs_id, tally);
}

void browse_packet(Files& files, Console& console, const Text& bbs_id, PacketTally& tally) {
  const Text out_name = text_concat(bbs_id, ".msg");
  file_empty(files, kMsgFile);
  tally.msg_file = file_entry_name(files, kMsgFile);

  // The packet's first block describes the packet, not a message: it is read and set aside.
  Text packet_block(kBlockSize, ' ');
  file_read_text(files, kPacketFile, packet_block);

  file_write_text(files, kMsgFile, make_lead_block(bbs_id));

  MessageHeader header;
  const Text kept_number = kKeptNumber;
  ReadAhead ahead(files);
  for (;;) {
    // Only a read that comes up short ends the packet: a header that ends exactly at the end of
    // the file is still a message.
    const std::size_t header_read = ahead.hold(kBlockSize);
    if (header_read == ReadAhead::kNoRoom) {
      ahead.give_back(0);
      file_read_text(files, kPacketFile, header.bytes);
      if (file_at_end(files, kPacketFile)) break;
    } else {
      if (header_read < kBlockSize) break;
      header.bytes.assign(ahead.held(kBlockSize));
    }

    show_message_head(console, header);
    set_header_field(header, header_fields::kNumber, kept_number);
    // The block count is read before the empty line below the header lines, so a count that is
    // not a number fails right under them.
    const std::int32_t blocks = blocks_to_copy(header_text_blocks(header));
    const std::size_t message_bytes = kBlockSize + static_cast<std::size_t>(blocks) * kBlockSize;
    console_write_line(console, "");

    // Every block of the message is read, even once the budget is spent, so that the preview
    // has passed over the whole message: into the room, or else through the packet's buffer.
    const bool staged =
        header_read != ReadAhead::kNoRoom && ahead.hold(message_bytes) != ReadAhead::kNoRoom;
    int shown_lines = kFirstTextRow;
    std::int64_t resume_at = 0;
    if (staged) {
      show_text(console, ahead.held(message_bytes).substr(kBlockSize), shown_lines);
    } else {
      if (header_read != ReadAhead::kNoRoom) ahead.give_back(kBlockSize);
      resume_at = file_position(files, kPacketFile);
      read_text_run(files, static_cast<std::int64_t>(message_bytes - kBlockSize),
                    [&](std::string_view bytes) { show_text(console, bytes, shown_lines); });
    }

    console_write_prepared(console, prompt_line());
    // Before the run waits for a key, the lead block and every message kept so far go to the
    // message file, so that a run killed or crashed in the wait leaves them as Escape would.
    // A key that is there already means no wait: piped keys then send in large writes.
    if (!key_waiting(console)) ahead.send();
    const Text key = wait_for_key(console);

    const bool keep = keeps(key);
    ++tally.answered;
    if (staged) {
      if (keep) {
        ahead.keep(message_bytes, header.bytes);
      } else {
        ahead.pass(message_bytes);
      }
    } else {
      // Back to the message's first text block: its blocks are copied when it is kept, and
      // passed over when it is not.
      file_seek(files, kPacketFile, resume_at);
      if (keep) file_write_text(files, kMsgFile, header.bytes);
      read_text_run(files, static_cast<std::int64_t>(message_bytes - kBlockSize),
                    [&](std::string_view bytes) {
                      if (keep) file_write_text(files, kMsgFile, bytes);
                    });
    }
    if (keep) ++tally.kept;

    if (key.size() == 1 && key[0] == kEscape) break;
  }
  // Mail written to a file that is gone is lost: that is no success.
  if (!file_has_name(files, kMsgFile)) {
    fail_run(
        FailureCode::FileNotFound,
        std::string(out_name) + " was removed during the run; the messages kept in it are lost");
  }
}

}  // namespace msgsift

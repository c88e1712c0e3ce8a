// The capture's fast path: see staging.h for its contract.
#include "capture/staging.h"

#include <algorithm>

namespace msgsift {
namespace {

// Room asked of the message file's buffer for a message: the header's slot and a body of a few
// lines, more when a body needs it.
constexpr std::size_t kStageRoom = 16 * 1024;
// A message with no body line yet: its header's slot and the one text block of blanks that an
// empty body is given.
constexpr std::size_t kEmptyMessage = 2 * kBlockSize;

}  // namespace

void LineReader::refill(bool restart) {
  catch_up();
  finder_ = ByteFinder(file_input_view(files_, capture_file_, restart), kLineBytes);
}

void LineReader::catch_up() {
  if (taken_ > 0) file_input_skip(files_, capture_file_, taken_);
  taken_ = 0;
  finder_ = ByteFinder();
}

void StagedMessage::start() {
  room_ = file_stage(files_, msg_file_, 0, kStageRoom);
  staging_ = room_.size() >= kEmptyMessage;
  staged_ = kBlockSize;
}

void StagedMessage::leave(const std::function<void(std::string_view line_and_end)>& write_line) {
  if (!staging_) return;
  staging_ = false;
  std::string_view body(room_.data() + kBlockSize, staged_ - kBlockSize);
  while (!body.empty()) {
    const std::size_t end = body.find(static_cast<char>(kLineEnd));
    write_line(body.substr(0, end + 1));
    body.remove_prefix(end + 1);
  }
}

bool StagedMessage::write(const std::function<std::int64_t(std::int64_t body_length)>& fill,
                          const std::function<MessageHeader(std::int64_t body_length)>& begin,
                          const std::function<void(std::string_view body)>& show) {
  if (!staging_) return false;
  const auto body_length = static_cast<std::int64_t>(staged_ - kBlockSize);
  const std::int64_t total = kBlockSize + body_length + fill(body_length);
  if (!file_reserve(files_, work_file_, body_length) || !file_reserve(files_, msg_file_, total)) {
    return false;
  }
  const MessageHeader header = begin(body_length);
  char* const slot = room_.data();
  std::copy(header.bytes.begin(), header.bytes.end(), slot);
  std::fill(slot + staged_, slot + total, ' ');
  file_commit(files_, msg_file_, static_cast<std::size_t>(total));
  // The bytes stay where they were staged until the message file is used again.
  show(std::string_view(slot + kBlockSize, staged_ - kBlockSize));
  return true;
}

}  // namespace msgsift

// Packet selection from a packet archive: the archive is a numbered file, its member list read
// with the zip format's reading (packet/zip.h) through that file, and MESSAGES.DAT a decoded
// numbered file made from it (packet/member.h). Every byte of the archive is read through the
// numbered files, so their windows, stop checks, errors and rules apply.
#include "packet/qwk_archive.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "packet/member.h"
#include "packet/zip.h"
#include "rt/base/failure.h"
#include "rt/base/shown.h"

namespace msgsift {
namespace {

constexpr std::string_view kSuffix = ".QWK";
constexpr std::string_view kMessagesMember = "MESSAGES.DAT";
constexpr std::string_view kControlMember = "CONTROL.DAT";
constexpr int kArchiveFile = 3;
// CONTROL.DAT while its BBS id is read, and closed again.
constexpr int kControlFile = 4;
// The line of CONTROL.DAT that holds "serial,BBSID".
constexpr int kBbsIdLine = 5;
// CONTROL.DAT is read no further than this: its first lines are all that is wanted.
constexpr std::size_t kControlLimit = 64 * 1024;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;

// The archive is only read, as far as it reached when it was opened, by this run and any other
// at once; but the screen written into it would destroy it, so it is neither standard output nor
// standard error.
OpenRules archive_rules(const std::string& path) {
  return {.lock = FileLock::Shared,
          .regular_only = true,
          .read_only = true,
          .small_window = true,
          .fixed_length = true,
          .shown_name = path,
          .apart_from = ApartFrom::OutputStreams};
}

// The archive's bytes, as zip reading asks for them, through its numbered file.
class ArchiveBytes final : public zip::Source {
 public:
  explicit ArchiveBytes(Files& files)
      : files_(files), length_(static_cast<std::uint64_t>(file_length(files, kArchiveFile))) {}
  std::uint64_t length() override { return length_; }
  void read(std::uint64_t offset, std::size_t size, std::string& into) override {
    into.clear();
    if (offset >= length_) return;
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, length_ - offset));
    file_seek(files_, kArchiveFile, static_cast<std::int64_t>(offset + 1));
    while (into.size() < size) {
      const std::string_view bytes = file_read_view(files_, kArchiveFile, size - into.size());
      if (bytes.empty()) break;
      into.append(bytes);
    }
  }

 private:
  Files& files_;
  std::uint64_t length_;
};

// What the member list holds of a packet: the last entry of each name that matters.
struct Members {
  std::optional<zip::Entry> messages;
  std::optional<zip::Entry> control;
};

Members read_member_list(Files& files, const std::string& path) {
  ArchiveBytes bytes(files);
  Members found;
  const zip::Fault fault = zip::read_members(bytes, [&](const zip::Entry& entry) {
    const Text name = text_upper(entry.name);
    if (name == kMessagesMember) found.messages = entry;
    if (name == kControlMember) found.control = entry;
  });
  if (fault != zip::Fault::None) {
    const std::string why = fault == zip::Fault::NoEndRecord
                                ? " is not a whole zip archive (cut short, or no zip at all)"
                                : " is not whole: its list of members cannot be read";
    fail_run(FailureCode::BadFileMode, shown(path) + why + "; download the packet again");
  }
  return found;
}

// Where a member's bytes lie, once it is one that can be read: not encrypted, stored or deflated,
// its packed bytes inside the archive.
MemberPlace place_of(Files& files, const std::string& path, const zip::Entry& entry) {
  MemberPlace place{
      .archive = kArchiveFile, .entry = entry, .shown = shown(path) + ": " + shown(entry.name)};
  if (entry.encrypted()) {
    fail_run(FailureCode::PermissionDenied,
             place.shown + " is encrypted; unpack it with its password first");
  }
  if (entry.method != kStored && entry.method != kDeflated) {
    fail_run(FailureCode::BadFileMode,
             place.shown + " is packed by a method that msgsift cannot unpack (method " +
                 std::to_string(entry.method) + "); unpack it first");
  }
  ArchiveBytes bytes(files);
  switch (zip::data_offset(bytes, entry, place.data)) {
    case zip::Fault::None:
      break;
    case zip::Fault::DataOutside:
      fail_run(FailureCode::DiskMediaError,
               place.shown + " is damaged: its packed data runs past the archive's end");
    default:
      fail_run(FailureCode::DiskMediaError,
               place.shown + " is damaged: its header is not where the archive says");
  }
  return place;
}

// Whether a BBS id from outside the command line names a message file that packet selection can
// open here: printable ASCII that a DOS name allows, a single word without a dot or a separator,
// whose "BBSID.msg" passes the file-name rules (so no more than 8 characters).
bool plain_bbs_id(const Text& id) {
  if (id.empty()) return false;
  for (const char c : id) {
    if (c <= ' ' || c > '~') return false;
  }
  if (id.find_first_of("./\\") != Text::npos) return false;
  return full_file_name(id + ".msg").has_value();
}

// The BBS id that CONTROL.DAT's fifth line gives: the text after its first comma, blanks
// trimmed; empty when the line is not there.
std::string control_bbs_id(std::string_view control) {
  std::size_t at = 0;
  for (int line = 1; line < kBbsIdLine; ++line) {
    const std::size_t end = control.find_first_of("\r\n", at);
    if (end == std::string_view::npos) return "";
    at = end + 1;
    if (control[end] == '\r' && at < control.size() && control[at] == '\n') ++at;
  }
  if (at >= control.size()) return "";
  const std::size_t end = std::min(control.find_first_of("\r\n", at), control.size());
  std::string_view line = control.substr(at, end - at);
  if (const std::size_t comma = line.find(','); comma != std::string_view::npos) {
    line = line.substr(comma + 1);
  }
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const std::size_t last = line.find_last_not_of(" \t");
  return std::string(line.substr(first, last - first + 1));
}

// The first bytes of CONTROL.DAT, read as a decoded file of its own and closed again.
std::string read_control(Files& files, const MemberPlace& place) {
  open_member(files, kControlFile, place, false);
  std::string control;
  while (control.size() < kControlLimit) {
    const std::string_view bytes =
        file_read_view(files, kControlFile, kControlLimit - control.size());
    if (bytes.empty()) break;
    control.append(bytes);
  }
  file_close(files, kControlFile);
  return control;
}

Text bbs_id_of(Files& files, const std::string& path, const Members& members) {
  const Text leaf = file_entry_name(files, kArchiveFile);
  const Text stem = leaf.substr(0, leaf.size() - kSuffix.size());
  const Text from_name = text_upper(stem);
  if (plain_bbs_id(from_name)) return from_name;
  const std::string cause = shown(path) + ": no BBS id: \"" + shown(stem) + "\" is not one";
  if (!members.control) {
    fail_run(FailureCode::BadFileName, cause + ", and there is no CONTROL.DAT to name it");
  }
  const std::string named =
      control_bbs_id(read_control(files, place_of(files, path, *members.control)));
  const Text from_control = text_upper(named);
  if (plain_bbs_id(from_control)) return from_control;
  if (named.empty()) {
    fail_run(FailureCode::BadFileName, cause + ", and CONTROL.DAT names none on its fifth line");
  }
  fail_run(FailureCode::BadFileName,
           cause + ", and neither is \"" + shown(named) + "\" that CONTROL.DAT names");
}

// Opens the packet at `path` as the archive's numbered file: a name that leads to no file fails
// 53, a directory 75, each with a note that names it.
void open_archive(Files& files, const std::string& path) {
  if (file_open_existing(files, FileMode::Binary, kArchiveFile, path, archive_rules(path))) return;
  if (file_path_kind(path) == PathKind::Directory) {
    fail_run(FailureCode::PathFileAccessError,
             shown(path) + " is a directory, not a packet: name the packet file itself");
  }
  fail_run(FailureCode::FileNotFound,
           shown(path) + " is not there (no such file, or a link that leads nowhere)");
}

}  // namespace

bool is_packet_archive_name(const std::string& path) {
  return path.size() >= kSuffix.size() &&
         text_upper(path.substr(path.size() - kSuffix.size())) == kSuffix;
}

void select_from_packet_archive(Files& files, Console& console, const std::string& path,
                                Text& bbs_id, PacketTally& tally) {
  open_archive(files, path);
  const Members members = read_member_list(files, path);
  if (!members.messages) {
    fail_run(FailureCode::FileNotFound, shown(path) + " holds no MESSAGES.DAT");
  }
  const MemberPlace messages = place_of(files, path, *members.messages);
  bbs_id = bbs_id_of(files, path, members);

  // The message file is held before a byte of the member is read, so that a second run here
  // fails at once; a missing one is made only once the packet is known to be sound, so that a
  // refused packet leaves nothing behind.
  const Text msg_name = text_concat(bbs_id, ".msg");
  const bool there = file_open_own(files, FileMode::Binary, kMsgFile, msg_name, kMsgRules, false);
  check_member(files, messages);
  if (!there) file_open_own(files, FileMode::Binary, kMsgFile, msg_name, kMsgRules, true);
  open_member(files, kPacketFile, messages, true);
  browse_packet(files, console, bbs_id, tally);
}

}  // namespace msgsift

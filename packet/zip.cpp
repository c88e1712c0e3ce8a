// The zip format's records, read field by field from the archive's bytes: see zip.h.
#include "packet/zip.h"

#include <algorithm>
#include <string_view>

namespace msgsift::zip {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054B50;      // PK\5\6
constexpr std::uint32_t kLocatorSignature = 0x07064B50;  // PK\6\7
constexpr std::uint32_t kEnd64Signature = 0x06064B50;    // PK\6\6
constexpr std::uint32_t kEntrySignature = 0x02014B50;    // PK\1\2
constexpr std::uint32_t kLocalSignature = 0x04034B50;    // PK\3\4
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kEntrySize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint32_t kNo32 = 0xFFFFFFFF;

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2))
                                                       << 16;
}
std::uint64_t le64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4))
                                                       << 32;
}

// Where the member list lies and how many entries it holds.
struct List {
  std::uint64_t start = 0;  // in the archive, the shift applied
  std::uint64_t size = 0;
  std::uint64_t entries = 0;
  bool zip64 = false;       // the count is the zip64 end record's, else a 16-bit one
  std::uint64_t shift = 0;  // bytes before the archive proper
};

// The end record's offset: the last one in the archive's tail whose comment ends the archive.
// An archive without a comment has it in its last 22 bytes, and only those are read then.
bool find_end_record(Source& source, std::uint64_t length, std::uint64_t& at, std::string& tail) {
  if (length < kEndSize) return false;
  source.read(length - kEndSize, kEndSize, tail);
  if (tail.size() == kEndSize && le32(tail, 0) == kEndSignature && le16(tail, 20) == 0) {
    at = length - kEndSize;
    return true;
  }
  const std::uint64_t span = std::min<std::uint64_t>(length, kEndSize + kMaxComment);
  const std::uint64_t from = length - span;
  source.read(from, static_cast<std::size_t>(span), tail);
  if (tail.size() != span) return false;
  for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    if (tail[i] != 'P' || le32(tail, i) != kEndSignature) continue;
    if (i + kEndSize + le16(tail, i + 20) == tail.size()) {
      at = from + i;
      return true;
    }
  }
  return false;
}

// The zip64 end record before the end record at `end_at`, into the list; false when there is
// no locator. ListOutside when the locator points nowhere.
bool read_zip64_end(Source& source, std::uint64_t end_at, List& list, Fault& fault,
                    std::uint64_t& records_start) {
  if (end_at < kLocatorSize) return false;
  std::string locator;
  source.read(end_at - kLocatorSize, kLocatorSize, locator);
  if (locator.size() != kLocatorSize || le32(locator, 0) != kLocatorSignature) return false;
  const std::uint64_t locator_at = end_at - kLocatorSize;
  if (le32(locator, 4) != 0 || le32(locator, 16) > 1) {
    fault = Fault::ListOutside;
    return true;
  }
  // Where the locator says, or, in an archive with bytes before it, right before the locator.
  std::string record;
  const std::uint64_t said = le64(locator, 8);
  std::uint64_t record_at = said;
  if (said <= locator_at && locator_at - said >= kEnd64Size) {
    source.read(said, kEnd64Size, record);
  }
  if (record.size() != kEnd64Size || le32(record, 0) != kEnd64Signature) {
    record.clear();
    if (locator_at >= kEnd64Size) {
      record_at = locator_at - kEnd64Size;
      source.read(record_at, kEnd64Size, record);
    }
    if (record.size() != kEnd64Size || le32(record, 0) != kEnd64Signature) {
      fault = Fault::ListOutside;
      return true;
    }
  }
  if (le32(record, 16) != 0 || le32(record, 20) != 0) {
    fault = Fault::ListOutside;  // a split archive
    return true;
  }
  list.entries = le64(record, 32);
  list.size = le64(record, 40);
  list.start = le64(record, 48);
  list.zip64 = true;
  records_start = record_at;
  return true;
}

// Where the member list is, from the end records.
Fault locate_list(Source& source, List& list) {
  const std::uint64_t length = source.length();
  std::uint64_t end_at = 0;
  std::string tail;
  if (!find_end_record(source, length, end_at, tail)) return Fault::NoEndRecord;
  // The record's fields, the tail let go.
  const std::string end =
      tail.substr(static_cast<std::size_t>(end_at - (length - tail.size())), kEndSize);
  std::string().swap(tail);
  if (le16(end, 4) != 0 || le16(end, 6) != 0) return Fault::ListOutside;  // a split archive
  list.entries = le16(end, 10);
  list.size = le32(end, 12);
  list.start = le32(end, 16);
  std::uint64_t records_start = end_at;
  Fault fault = Fault::None;
  if (read_zip64_end(source, end_at, list, fault, records_start) && fault != Fault::None) {
    return fault;
  }
  // The list ends where the end records begin.
  if (list.size > records_start) return Fault::ListOutside;
  const std::uint64_t found_start = records_start - list.size;
  if (found_start < list.start) return Fault::ListOutside;
  list.shift = found_start - list.start;
  if (list.shift != 0 && list.entries > 0) {
    // The offset as given may hold the list after all, with bytes between it and the end
    // records; only when it does not are the offsets shifted.
    std::string first;
    source.read(list.start, 4, first);
    if (first.size() == 4 && le32(first, 0) == kEntrySignature &&
        list.start + list.size <= records_start) {
      list.shift = 0;
    }
  }
  list.start += list.shift;
  return Fault::None;
}

// The 64-bit fields of an entry's zip64 extra field for those of its 32-bit ones that read
// 0xFFFFFFFF. False when one is missing.
bool read_zip64_fields(std::string_view extra, std::uint32_t size32, std::uint32_t packed32,
                       std::uint32_t offset32, Entry& entry) {
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const std::uint16_t id = le16(extra, at);
    const std::uint16_t length = le16(extra, at + 2);
    if (at + 4 + length > extra.size()) break;
    if (id == kZip64Extra) {
      const std::string_view field = extra.substr(at + 4, length);
      std::size_t next = 0;
      const auto take = [&](std::uint64_t& into) {
        if (next + 8 > field.size()) return false;
        into = le64(field, next);
        next += 8;
        return true;
      };
      return (size32 != kNo32 || take(entry.size)) &&
             (packed32 != kNo32 || take(entry.packed_size)) &&
             (offset32 != kNo32 || take(entry.local_offset));
    }
    at += 4 + length;
  }
  return size32 != kNo32 && packed32 != kNo32 && offset32 != kNo32;
}

// The member list's bytes, read on from its start, each part of an entry straight from the
// source: nothing more of the list is held than the entry being read.
class ListReader {
 public:
  ListReader(Source& source, std::uint64_t start, std::uint64_t end)
      : source_(source), at_(start), end_(end) {}
  // The next `count` bytes of the list, or false when the list ends first. The bytes last
  // until the next take.
  bool take(std::size_t count, std::string_view& bytes) {
    if (count > end_ - at_) return false;
    source_.read(at_, count, held_);
    if (held_.size() != count) return false;
    at_ += count;
    bytes = held_;
    return true;
  }
  // Passes over the next `count` bytes, unread; false when the list ends first.
  bool skip(std::size_t count) {
    if (count > end_ - at_) return false;
    at_ += count;
    return true;
  }
  bool at_end() const { return at_ == end_; }

 private:
  Source& source_;
  std::uint64_t at_;  // the offset of the list's next byte
  std::uint64_t end_;
  std::string held_;
};

}  // namespace

Fault read_members(Source& source, const std::function<void(const Entry&)>& each) {
  List list;
  if (const Fault fault = locate_list(source, list); fault != Fault::None) return fault;
  ListReader reader(source, list.start, list.start + list.size);
  std::uint64_t count = 0;
  Entry entry;
  while (!reader.at_end()) {
    std::string_view fixed;
    if (!reader.take(kEntrySize, fixed) || le32(fixed, 0) != kEntrySignature) {
      return Fault::BrokenList;
    }
    // Its fields are taken before the next take reads over them.
    entry.flags = le16(fixed, 8);
    entry.method = le16(fixed, 10);
    entry.crc = le32(fixed, 16);
    const std::uint32_t packed32 = le32(fixed, 20);
    const std::uint32_t size32 = le32(fixed, 24);
    const std::uint16_t name_length = le16(fixed, 28);
    const std::uint16_t extra_length = le16(fixed, 30);
    const std::uint16_t comment_length = le16(fixed, 32);
    const std::uint32_t offset32 = le32(fixed, 42);
    std::string_view bytes;
    if (!reader.take(name_length, bytes)) return Fault::BrokenList;
    entry.name.assign(bytes);
    if (!reader.take(extra_length, bytes)) return Fault::BrokenList;
    entry.size = size32;
    entry.packed_size = packed32;
    entry.local_offset = offset32;
    if (!read_zip64_fields(bytes, size32, packed32, offset32, entry)) return Fault::BrokenList;
    if (!reader.skip(comment_length)) return Fault::BrokenList;
    if (entry.local_offset > UINT64_MAX - list.shift) return Fault::BrokenList;
    entry.local_offset += list.shift;
    ++count;
    if (!entry.name.empty() && entry.name.back() == '/') continue;
    each(entry);
  }
  // A 16-bit count is the number of entries modulo 65,536 (some archivers write no zip64 end
  // record for more).
  const bool counted = list.zip64 ? count == list.entries : (count & 0xFFFF) == list.entries;
  return counted ? Fault::None : Fault::BrokenList;
}

Fault data_offset(Source& source, const Entry& entry, std::uint64_t& data) {
  std::string local;
  source.read(entry.local_offset, kLocalSize, local);
  if (local.size() != kLocalSize || le32(local, 0) != kLocalSignature) return Fault::NoLocalHeader;
  const std::uint64_t start =
      entry.local_offset + kLocalSize + le16(local, 26) + std::uint64_t{le16(local, 28)};
  const std::uint64_t length = source.length();
  if (start > length || entry.packed_size > length - start) return Fault::DataOutside;
  data = start;
  return Fault::None;
}

}  // namespace msgsift::zip

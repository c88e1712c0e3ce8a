// The zip format as a packet's archive uses it: the member list found from the archive's end, and
// where a member's packed bytes lie. Pure format work over a source of bytes: nothing here opens,
// reads or inflates a file itself, so that any bytes at all can be given to it (the fuzzer does).
//
// The format, as read here:
// - The end record ("PK\5\6", 22 bytes and a comment of up to 65,535 bytes) is the one whose
//   comment reaches the archive's last byte exactly. It is looked for in the archive's last
//   65,557 bytes, from the end backwards, so a comment that itself holds the end record's
//   signature is passed over unless that false record's own comment would end the archive too.
//   An archive cut short by any number of bytes, even the last one, has no such record.
// - A zip64 end locator ("PK\6\7", 20 bytes) right before the end record points to the zip64 end
//   record ("PK\6\6"), whose 64-bit count, size and offset of the member list then stand for the
//   end record's own.
// - The member list ("PK\1\2" entries) ends where the end records begin. When the offset that
//   the end record gives does not hold it but the place right before the end records does, the
//   archive has bytes before it (a stub prepended to the archive), and every offset is shifted by
//   that many bytes, the members' own included.
// - An entry's sizes and local header offset are its 32-bit fields, or those of its zip64 extra
//   field (id 1) for each field that reads 0xFFFFFFFF, in the order size, packed size, offset.
//   Sizes are those of the member list: a member that has a data descriptor after its data, and
//   zeros in its local header, is found by them all the same.
// - A member's packed bytes follow its local header ("PK\3\4", 30 bytes, its name and its extra
//   field, whose lengths may differ from those in the member list).
// - Entries of directories (a name that ends in "/") are not members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace msgsift::zip {

// The bytes of an archive, read at offsets.
class Source {
 public:
  virtual ~Source() = default;
  // The archive's length in bytes.
  virtual std::uint64_t length() = 0;
  // Up to `size` bytes at `offset` into `into`, which is made as long as the bytes read: fewer
  // than `size` only where the archive ends.
  virtual void read(std::uint64_t offset, std::size_t size, std::string& into) = 0;
};

// One member as the member list describes it.
struct Entry {
  std::string name;  // as stored, letter case and all
  std::uint16_t flags = 0;
  std::uint16_t method = 0;  // 0 stored, 8 deflated, others as the format numbers them
  std::uint32_t crc = 0;
  std::uint64_t packed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;  // of its local header in the archive, any shift applied

  bool encrypted() const { return (flags & kEncrypted) != 0; }
  static constexpr std::uint16_t kEncrypted = 0x0001 | 0x0040;  // traditional or strong
};

enum class Fault {
  None,
  // No end record reaches the archive's end: it was cut short, or it is not a zip archive.
  NoEndRecord,
  // The end records place the member list, or a zip64 end record, outside the archive, or the
  // archive is one part of several (a split archive).
  ListOutside,
  // An entry of the member list cannot be read: a wrong signature, lengths that run past the
  // list's end, a zip64 field that is missing, or a count of entries that the list does not hold.
  BrokenList,
  // A member's local header is not where the member list says, or its packed bytes run past the
  // archive's end.
  NoLocalHeader,
  DataOutside,
};

// Reads the member list and gives each member to `each`, in the list's order (so that, of two
// members with one name, the later one is given last). Directory entries are left out. Returns
// the first fault met; the members given before it were read whole.
Fault read_members(Source& source, const std::function<void(const Entry&)>& each);

// The offset in the archive of the member's first packed byte, into `data`; the member's packed
// bytes lie inside the archive.
Fault data_offset(Source& source, const Entry& entry, std::uint64_t& data);

}  // namespace msgsift::zip

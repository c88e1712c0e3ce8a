// The zip format's reading (packet/zip.h) on archives laid out byte by byte here, each changed in
// one way: what it finds, and the fault it names for each kind of damage to the member list.
#include "packet/zip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace msgsift {
namespace {

// Low byte first, as the format stores every number: 0x0201 goes out as 01 02. Bits above the
// lowest 16 are dropped.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8 & 0xFF);
}
// The low half goes first, so 0x04034B50 comes out as the bytes 50 4B 03 04, "PK" and two more.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// Where the parts of a laid-out archive begin.
struct Layout {
  std::string bytes;
  // Runs parallel to the members passed in, folders included, so an index here can differ from one
  // in what the reader reports.
  std::vector<std::size_t> locals;
  std::size_t list = 0;
  std::size_t end = 0;  // the end record
};

// Stored members, their member list, (with zip64) the zip64 end record and locator, the end
// record and its comment.
Layout lay_out(const std::vector<std::pair<std::string, std::string>>& members, bool zip64 = false,
               const std::string& comment = "") {
  // The offsets recorded here count from the archive's own first byte, so a stub put before the
  // bytes later makes each of them too small by the stub's length.
  Layout l;
  std::string& z = l.bytes;
  for (const auto& [name, data] : members) {
    l.locals.push_back(z.size());
    put32(z, 0x04034B50);
    put16(z, 20);
    put16(z, 0);
    put16(z, 0);
    put32(z, 0);
    put32(z, 0);  // CRC: not read here
    // Packed and unpacked size are the same number because the members are stored as they are.
    put32(z, static_cast<std::uint32_t>(data.size()));
    put32(z, static_cast<std::uint32_t>(data.size()));
    put16(z, static_cast<std::uint32_t>(name.size()));
    put16(z, 0);
    z += name + data;
  }
  l.list = z.size();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [name, data] = members[i];
    std::string extra;
    if (zip64) {
      put16(extra, 1);
      put16(extra, 24);
      // Unpacked size, packed size, local offset: the order is fixed, and these 24 bytes after the
      // 4 of tag and length make the extra field 28 bytes long.
      put64(extra, data.size());
      put64(extra, data.size());
      put64(extra, l.locals[i]);
    }
    // All ones in a 32-bit field sends the reader to the zip64 extra field for the real value.
    const std::uint32_t none = 0xFFFFFFFF;
    put32(z, 0x02014B50);
    put16(z, 45);
    put16(z, 45);
    put16(z, 0);
    put16(z, 0);
    put32(z, 0);
    put32(z, 0);
    put32(z, zip64 ? none : static_cast<std::uint32_t>(data.size()));
    put32(z, zip64 ? none : static_cast<std::uint32_t>(data.size()));
    put16(z, static_cast<std::uint32_t>(name.size()));
    put16(z, static_cast<std::uint32_t>(extra.size()));
    put16(z, 0);
    put16(z, 0);
    put16(z, 0);
    put32(z, 0);
    put32(z, zip64 ? none : static_cast<std::uint32_t>(l.locals[i]));
    z += name + extra;
  }
  // Taken before the zip64 records are added, since the size covers the entries alone.
  const std::size_t list_size = z.size() - l.list;
  if (zip64) {
    // Kept for the locator, which follows the 56-byte record and has to point back at its start.
    const std::size_t end64 = z.size();
    put32(z, 0x06064B50);
    // The record's length without its signature and this field: 56 - 12.
    put64(z, 44);
    put16(z, 45);
    put16(z, 45);
    put32(z, 0);
    put32(z, 0);
    put64(z, members.size());
    put64(z, members.size());
    put64(z, list_size);
    put64(z, l.list);
    put32(z, 0x07064B50);
    put32(z, 0);
    put64(z, end64);
    put32(z, 1);
  }
  l.end = z.size();
  put32(z, 0x06054B50);
  put16(z, 0);
  put16(z, 0);
  put16(z, zip64 ? 0xFFFF : static_cast<std::uint32_t>(members.size()));
  put16(z, zip64 ? 0xFFFF : static_cast<std::uint32_t>(members.size()));
  put32(z, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(list_size));
  put32(z, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(l.list));
  put16(z, static_cast<std::uint32_t>(comment.size()));
  z += comment;
  return l;
}

class Bytes final : public zip::Source {
 public:
  explicit Bytes(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t length() override { return bytes_.size(); }
  void read(std::uint64_t offset, std::size_t size, std::string& into) override {
    // A read at or past the end gives nothing and one that crosses it gives what is there. Without
    // the test, substr would throw for an offset beyond the end.
    into = offset >= bytes_.size() ? "" : bytes_.substr(offset, size);
  }

 private:
  std::string bytes_;
};

struct Read {
  zip::Fault fault;
  std::vector<zip::Entry> members;
};

// Entries reported before a fault was met stay in members, so check the fault before relying on
// them.
Read read(const std::string& bytes) {
  Bytes source(bytes);
  Read r;
  r.fault = zip::read_members(source, [&](const zip::Entry& e) { r.members.push_back(e); });
  return r;
}

// The folder stands between the two files, so CONTROL.DAT is the second member reported but has
// the third local header. 300 bytes need both bytes of a 16-bit length.
const std::vector<std::pair<std::string, std::string>> kMembers = {
    {"MESSAGES.DAT", std::string(300, 'm')}, {"sub/", ""}, {"CONTROL.DAT", "c"}};

TEST(Zip, ReadsEveryLayoutOfTheSameMembers) {
  const Layout plain = lay_out(kMembers);
  const Layout wide = lay_out(kMembers, true, "a comment");
  const std::string stub = "#!/bin/sh\nexit 0\n";
  // Bytes between the member list and the end records, the list's offset right.
  std::string gap = plain.bytes;
  // The list now ends 4 bytes before the end record. A reader that took that distance for a stub
  // would move every offset by 4; the expected shift is 0.
  gap.insert(plain.end, "junk");
  for (const auto& [what, bytes, shift] :
       std::vector<std::tuple<std::string, std::string, std::size_t>>{
           {"plain", plain.bytes, 0},
           {"zip64 with a comment", wide.bytes, 0},
           {"a stub before it", stub + plain.bytes, stub.size()},
           {"a stub before a zip64 one", stub + wide.bytes, stub.size()},
           {"bytes before the end record", gap, 0}}) {
    SCOPED_TRACE(what);
    const Read r = read(bytes);
    ASSERT_EQ(r.fault, zip::Fault::None);
    ASSERT_EQ(r.members.size(), 2u) << "the folder is no member";
    EXPECT_EQ(r.members[0].name, "MESSAGES.DAT");
    EXPECT_EQ(r.members[0].size, 300u);
    // Reported offsets count from the start of the whole input: behind the 17-byte stub the first
    // header is at 17, not 0.
    EXPECT_EQ(r.members[0].local_offset, plain.locals[0] + shift);
    EXPECT_EQ(r.members[1].name, "CONTROL.DAT");
    EXPECT_EQ(r.members[1].local_offset, plain.locals[2] + shift);
    Bytes source(bytes);
    std::uint64_t data = 0;
    ASSERT_EQ(zip::data_offset(source, r.members[0], data), zip::Fault::None);
    // In the plain layout the data begins at 42, after a 30-byte header and a 12-byte name.
    EXPECT_EQ(bytes.substr(data, 300), std::string(300, 'm'));
  }
}

TEST(Zip, NamesEachFaultOfTheMemberList) {
  const Layout plain = lay_out(kMembers);
  const Layout wide = lay_out(kMembers, true);
  // Overwrites without changing the length, so the offsets in the layout still hold for the
  // changed bytes.
  const auto changed = [](std::string bytes, std::size_t at, const std::string& with) {
    return bytes.replace(at, with.size(), with);
  };
  struct Case {
    std::string what;
    std::string bytes;
    zip::Fault fault;
  };
  // Offsets into the end record: 4 is the disk number, 10 the entry count, 12 the list's size, 20
  // the comment's length. Into a list entry: 28 is the name's length, 30 the extra field's. In the
  // last case the locator is the 20 bytes before the end record, its pointer 12 before it, and the
  // zip64 record starts 76 before it. The pointer becomes 257, inside the first member's data, and
  // the record's signature is spoilt too, so it cannot be recognised in its usual place either.
  const std::vector<Case> cases = {
      {"empty", "", zip::Fault::NoEndRecord},
      {"cut by one byte", plain.bytes.substr(0, plain.bytes.size() - 1), zip::Fault::NoEndRecord},
      {"a comment longer than what follows", changed(plain.bytes, plain.end + 20, "\x01"),
       zip::Fault::NoEndRecord},
      {"one entry more than the list holds", changed(plain.bytes, plain.end + 10, "\x04"),
       zip::Fault::BrokenList},
      {"a list longer than the archive", changed(plain.bytes, plain.end + 12, "\xff\xff\xff"),
       zip::Fault::ListOutside},
      {"a split archive", changed(plain.bytes, plain.end + 4, "\x01"), zip::Fault::ListOutside},
      {"an entry without its signature", changed(plain.bytes, plain.list, "PK\x01\x03"),
       zip::Fault::BrokenList},
      {"a name that runs past the list", changed(plain.bytes, plain.list + 28, "\xff\x7f"),
       zip::Fault::BrokenList},
      {"a zip64 size without its extra field",
       changed(wide.bytes, wide.list + 30, std::string(2, '\0')), zip::Fault::BrokenList},
      {"a zip64 locator that points nowhere",
       changed(changed(wide.bytes, wide.end - 12, "\x01\x01"), wide.end - 76, "XX"),
       zip::Fault::ListOutside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.bytes).fault, c.fault);
  }
}

TEST(Zip, FindsWhereAMembersBytesAreOrNamesWhyNot) {
  const Layout plain = lay_out(kMembers);
  Bytes whole(plain.bytes);
  zip::Entry entry = read(plain.bytes).members.at(0);
  std::uint64_t data = 0;
  // Each case changes its own copy of a good entry, so one field alone accounts for the fault.
  zip::Entry moved = entry;
  moved.local_offset += 1;
  EXPECT_EQ(zip::data_offset(whole, moved, data), zip::Fault::NoLocalHeader);
  zip::Entry too_big = entry;
  // The data starts at 42, so a packed size equal to the whole archive's 605 bytes would end at
  // 647, past its end.
  too_big.packed_size = plain.bytes.size();
  EXPECT_EQ(zip::data_offset(whole, too_big, data), zip::Fault::DataOutside);
}

}  // namespace
}  // namespace msgsift

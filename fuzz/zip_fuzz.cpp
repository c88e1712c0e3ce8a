// The zip format's reading (packet/zip.h) on any bytes as an archive: it ends, with a fault or
// with the members it read, and keeps its promises: each member given lies inside the archive
// (its local header found where the member list says, its packed bytes before the archive's
// end, as data_offset tells), and the work is bounded by the archive's size (a few reads per
// entry, every entry at least 46 bytes of the list).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "packet/zip.h"

namespace {

using msgsift::fuzz::check;
namespace zip = msgsift::zip;

constexpr std::size_t kMaxInput = 1 << 17;

// The archive's bytes from memory, every read counted.
class Bytes final : public zip::Source {
 public:
  explicit Bytes(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t length() override { return bytes_.size(); }
  void read(std::uint64_t offset, std::size_t size, std::string& into) override {
    ++reads;
    into.clear();
    if (offset >= bytes_.size()) return;
    into.assign(bytes_.substr(static_cast<std::size_t>(offset), size));
  }
  std::size_t reads = 0;

 private:
  std::string_view bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return -1;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Bytes bytes(input);
  std::size_t members = 0;
  const zip::Fault fault = zip::read_members(bytes, [&](const zip::Entry& entry) {
    ++members;
    check(entry.name.empty() || entry.name.back() != '/', "a directory given as a member",
          entry.name);
    std::uint64_t at = 0;
    if (zip::data_offset(bytes, entry, at) == zip::Fault::None) {
      check(at <= input.size() && entry.packed_size <= input.size() - at,
            "packed bytes past the archive's end", input);
      check(at >= entry.local_offset + 30, "packed bytes inside their local header", input);
    }
  });
  check(members * 46 <= input.size(), "more members than the archive has room for", input);
  // Finding the end record, the zip64 records and the list's place: a handful of reads. Then
  // three for each entry of the list, and one more for each member's local header.
  check(bytes.reads <= 8 + 4 * (input.size() / 46), "more reads than the archive's entries need",
        input);
  if (fault == zip::Fault::None) {
    check(input.size() >= 22, "an archive shorter than its end record", input);
  }
  return 0;
}

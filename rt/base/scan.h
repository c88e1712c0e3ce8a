// The one byte scanner: where in a run of bytes the first one that needs care stands.
//
// Text is mostly ordinary bytes; the few that end a line or move the cursor are found many at
// a time with the processor's byte compares (32 at a time where it has AVX2, else 16), and only
// they are looked at one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace msgsift {

// A set of control bytes (0 to 31), with at most one other byte beside them.
class ByteSet {
 public:
  constexpr ByteSet(std::initializer_list<unsigned char> controls, int other = -1) : other_(other) {
    for (const unsigned char byte : controls) controls_ |= std::uint32_t{1} << byte;
  }
  // The same set with `other` as its other byte (-1: none).
  constexpr ByteSet with_other(int other) const {
    ByteSet set = *this;
    set.other_ = other;
    return set;
  }
  constexpr bool has(unsigned char byte) const {
    return byte < 32 ? (controls_ >> byte & 1) != 0 : byte == other_;
  }
  constexpr std::uint32_t controls() const { return controls_; }
  constexpr int other() const { return other_; }

 private:
  std::uint32_t controls_ = 0;
  int other_ = -1;
};

// The offset of the first byte of `bytes` that is in `set`; bytes.size() when there is none.
std::size_t find_first_in(std::string_view bytes, const ByteSet& set);

inline std::size_t find_first_in(const unsigned char* bytes, std::size_t size, const ByteSet& set) {
  return find_first_in(std::string_view(reinterpret_cast<const char*>(bytes), size), set);
}

}  // namespace msgsift

// The one byte scanner: where in a run of bytes the first one that needs care stands.
//
// Text is mostly ordinary bytes; the few that end a line or move the cursor are found many at a
// time with the processor's byte compares (32 at a time where it has AVX2, else 16): every
// control byte and the set's other byte is a candidate, and only candidates are looked at one
// by one. Short runs (a line, a row of the screen) are scanned inline.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace msgsift {

// A set of control bytes (0 to 31), with at most one other byte beside them.
class ByteSet {
 public:
  constexpr ByteSet() = default;
  constexpr ByteSet(std::initializer_list<unsigned char> controls, int other = -1) : other_(other) {
    for (const unsigned char byte : controls) controls_ |= std::uint32_t{1} << byte;
    make_rows();
  }
  // For the wide compares: by a byte's low four bits, which of the two rows of controls (0 to 15:
  // bit 1, 16 to 31: bit 2) hold a member with those bits; 16 bytes.
  const std::uint8_t* rows_by_low_bits() const { return rows_; }
  // The same set with `byte` too: a control byte joins the controls, any other byte becomes the
  // other byte.
  constexpr ByteSet with(unsigned char byte) const {
    ByteSet set = *this;
    if (byte < 32) {
      set.controls_ |= std::uint32_t{1} << byte;
    } else {
      set.other_ = byte;
    }
    set.make_rows();
    return set;
  }
  constexpr bool has(unsigned char byte) const {
    return byte < 32 ? (controls_ >> byte & 1) != 0 : byte == other_;
  }
  constexpr int other() const { return other_; }

 private:
  constexpr void make_rows() {
    for (int low = 0; low < 16; ++low) {
      rows_[low] = static_cast<std::uint8_t>(((controls_ >> low) & 1) |
                                             ((controls_ >> (low + 16)) & 1) << 1);
    }
  }

  std::uint32_t controls_ = 0;
  int other_ = -1;
  alignas(16) std::uint8_t rows_[16] = {};
};

// Whether the 32-byte compares (AVX2) are used, here and by the other scans and copies that have
// them: where the processor has them, unless the build turns them off (MSGSIFT_WIDE_COMPARES=OFF,
// as the sanitizer suite is built, so that the 16-byte paths run the whole suite too). Asked of
// the processor once; inline, since the scans ask at every call.
inline bool have_wide_compares() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(MSGSIFT_NO_WIDE_COMPARES)
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
#else
  return false;
#endif
}

// The same for a long run of bytes (64 or more): the wide compares, where the processor has them.
std::size_t find_first_in_long(std::string_view bytes, const ByteSet& set);

// The offset of the first byte of `bytes` that is in `set`; bytes.size() when there is none.
inline std::size_t find_first_in(std::string_view bytes, const ByteSet& set) {
  if (bytes.size() >= 64) return find_first_in_long(bytes, set);
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen at a time. The last sixteen bytes are read as one piece that may overlap the bytes
  // already looked at.
  if (bytes.size() >= 16) {
    const __m128i thirty_one = _mm_set1_epi8(31);
    const __m128i other = _mm_set1_epi8(static_cast<char>(set.other()));
    for (;;) {
      const bool last = i + 16 >= bytes.size();
      const std::size_t at = last ? bytes.size() - 16 : i;
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + at));
      __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(v, thirty_one), v);
      if (set.other() >= 0) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, other));
      // In the overlapping last piece, the bytes before i were looked at already.
      for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)) >> (i - at); mask != 0;
           mask &= mask - 1) {
        const std::size_t found = i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (set.has(static_cast<unsigned char>(bytes[found]))) return found;
      }
      if (last) return bytes.size();
      i += 16;
    }
  }
#endif
  for (; i < bytes.size(); ++i) {
    if (set.has(static_cast<unsigned char>(bytes[i]))) return i;
  }
  return bytes.size();
}

// The members of a set in a run of bytes, for finding one after another: the run is looked at in
// pieces of 1 KiB, each once, in one pass of the wide compares, and the members are handed out in
// order from the masks it leaves.
class ByteFinder {
 public:
  ByteFinder() = default;
  ByteFinder(std::string_view bytes, const ByteSet& set) : bytes_(bytes), set_(set) {}
  std::string_view bytes() const { return bytes_; }
  // The offset of the first member at or after `from`; bytes().size() when there is none.
  std::size_t next(std::size_t from) {
    while (from < bytes_.size()) {
      const std::size_t block = from / 64;
      if (block < first_ || block >= first_ + kBlocks) {
        first_ = block;
        members_of_blocks(bytes_, first_ * 64, set_, members_);
      }
      const std::uint64_t ahead = members_[block - first_] >> (from % 64);
      if (ahead != 0) return from + static_cast<std::size_t>(__builtin_ctzll(ahead));
      from = (block + 1) * 64;
    }
    return bytes_.size();
  }

  // Blocks of 64 bytes looked at in one go: 1 KiB of the run.
  static constexpr std::size_t kBlocks = 16;
  // Bit i of members[k] set for every member of the set at offset `from` + 64 k + i (none past
  // the end of the bytes), for k up to kBlocks.
  static void members_of_blocks(std::string_view bytes, std::size_t from, const ByteSet& set,
                                std::uint64_t* members);

 private:
  std::string_view bytes_;
  ByteSet set_;
  std::size_t first_ = static_cast<std::size_t>(-1) / 2;  // the first block of members_
  std::uint64_t members_[kBlocks] = {};
};

inline std::size_t find_first_in(const unsigned char* bytes, std::size_t size, const ByteSet& set) {
  return find_first_in(std::string_view(reinterpret_cast<const char*>(bytes), size), set);
}

}  // namespace msgsift

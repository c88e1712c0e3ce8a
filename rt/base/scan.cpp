#include "rt/base/scan.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MSGSIFT_WIDE_SCAN 1
#endif

namespace msgsift {
namespace {

#if defined(MSGSIFT_WIDE_SCAN)
// The members among 32 bytes, exactly: a control byte is looked up by its low four bits in the
// set's rows, and the row its high bits name; the other byte is compared. Only high bits 0 and 1
// name a row, so a byte of 32 or more is in no row and needs no compare of its own.
struct WideSet {
  __m256i by_low, row_bit, nibble, zero, ones, other;
  bool has_other;
};

__attribute__((target("avx2"))) inline WideSet wide_set(const ByteSet& set) {
  return {_mm256_broadcastsi128_si256(
              _mm_load_si128(reinterpret_cast<const __m128i*>(set.rows_by_low_bits()))),
          _mm256_setr_epi8(1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                           1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
          _mm256_set1_epi8(0x0F),
          _mm256_setzero_si256(),
          _mm256_set1_epi8(-1),
          _mm256_set1_epi8(static_cast<char>(set.other())),
          set.other() >= 0};
}

__attribute__((target("avx2"))) inline std::uint32_t members_of_32(const char* bytes,
                                                                   const WideSet& w) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
  const __m256i in_rows = _mm256_shuffle_epi8(w.by_low, _mm256_and_si256(v, w.nibble));
  const __m256i row =
      _mm256_shuffle_epi8(w.row_bit, _mm256_and_si256(_mm256_srli_epi16(v, 4), w.nibble));
  __m256i hit =
      _mm256_andnot_si256(_mm256_cmpeq_epi8(_mm256_and_si256(in_rows, row), w.zero), w.ones);
  if (w.has_other) hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, w.other));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
}

// Thirty-two bytes at a time. Returns where it stopped: at a member, or where fewer than 32
// bytes are left.
__attribute__((target("avx2"))) std::size_t find_wide(std::string_view bytes, const ByteSet& set) {
  const WideSet w = wide_set(set);
  std::size_t from = 0;
  for (; from + 32 <= bytes.size(); from += 32) {
    if (const std::uint32_t mask = members_of_32(bytes.data() + from, w); mask != 0) {
      return from + static_cast<std::size_t>(__builtin_ctz(mask));
    }
  }
  return from;
}

// The members of `count` whole blocks of 64 bytes from `bytes`; returns count.
__attribute__((target("avx2"))) std::size_t members_wide(const char* bytes, std::size_t count,
                                                         const ByteSet& set,
                                                         std::uint64_t* members) {
  const WideSet w = wide_set(set);
  for (std::size_t k = 0; k < count; ++k) {
    const char* const block = bytes + 64 * k;
    members[k] = members_of_32(block, w) | std::uint64_t{members_of_32(block + 32, w)} << 32;
  }
  return count;
}
#endif

// Sixteen at a time up to the last sixteen or fewer bytes, which the inline scan takes.
std::size_t find_narrow(std::string_view bytes, std::size_t from, const ByteSet& set) {
  for (; from + 64 <= bytes.size(); from += 48) {
    const std::size_t found = find_first_in(bytes.substr(from, 48), set);
    if (found < 48) return from + found;
  }
  return from + find_first_in(bytes.substr(from), set);
}

// Bit i set for every byte of the 64 at `bytes` that is a control byte or the set's other byte.
std::uint64_t candidates(const char* bytes, const ByteSet& set) {
  std::uint64_t mask = 0;
#if defined(__SSE2__)
  const __m128i thirty_one = _mm_set1_epi8(31);
  const __m128i other = _mm_set1_epi8(static_cast<char>(set.other()));
  for (int part = 0; part < 4; ++part) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
    __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(v, thirty_one), v);
    if (set.other() >= 0) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, other));
    mask |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(hit))} << (16 * part);
  }
#else
  for (int i = 0; i < 64; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 32 || byte == set.other()) mask |= std::uint64_t{1} << i;
  }
#endif
  return mask;
}

}  // namespace

void ByteFinder::members_of_blocks(std::string_view bytes, std::size_t from, const ByteSet& set,
                                   std::uint64_t* members) {
  const std::size_t left = bytes.size() - from;
  const std::size_t whole = std::min(kBlocks, left / 64);
  std::size_t k = 0;
#if defined(MSGSIFT_WIDE_SCAN)
  if (have_wide_compares()) k = members_wide(bytes.data() + from, whole, set, members);
#endif
  for (; k < whole; ++k) {
    // Candidates found many at a time; each looked at on its own.
    const std::size_t block = from + 64 * k;
    std::uint64_t mask = 0;
    for (std::uint64_t c = candidates(bytes.data() + block, set); c != 0; c &= c - 1) {
      const int i = __builtin_ctzll(c);
      if (set.has(static_cast<unsigned char>(bytes[block + static_cast<std::size_t>(i)]))) {
        mask |= std::uint64_t{1} << i;
      }
    }
    members[k] = mask;
  }
  if (k < kBlocks) {
    // The last bytes, fewer than a block; no block after them is asked for.
    const std::size_t block = from + 64 * k;
    std::uint64_t mask = 0;
    for (std::size_t i = block; i < bytes.size(); ++i) {
      if (set.has(static_cast<unsigned char>(bytes[i]))) mask |= std::uint64_t{1} << (i - block);
    }
    members[k] = mask;
  }
}

std::size_t find_first_in_long(std::string_view bytes, const ByteSet& set) {
#if defined(MSGSIFT_WIDE_SCAN)
  if (have_wide_compares()) {
    const std::size_t from = find_wide(bytes, set);
    if (from + 32 <= bytes.size()) return from;
    return from + find_first_in(bytes.substr(from), set);
  }
#endif
  return find_narrow(bytes, 0, set);
}

}  // namespace msgsift

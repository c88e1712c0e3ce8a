#include "rt/base/scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MSGSIFT_WIDE_SCAN 1
#endif

namespace msgsift {
namespace {

// The scalar test of the bytes from `from` on; the answer for them all.
std::size_t find_slowly(std::string_view bytes, std::size_t from, const ByteSet& set) {
  for (; from < bytes.size(); ++from) {
    if (set.has(static_cast<unsigned char>(bytes[from]))) return from;
  }
  return bytes.size();
}

#if defined(MSGSIFT_WIDE_SCAN)
// Thirty-two bytes at a time, exactly: a control byte's membership is looked up by its low
// nibble in a table of which of the two rows of controls (0-15, 16-31) hold it. Returns where
// it stopped: at a member, or where fewer than 32 bytes are left.
__attribute__((target("avx2"))) std::size_t find_wide(std::string_view bytes, std::size_t from,
                                                      const ByteSet& set) {
  alignas(32) unsigned char rows_of[32] = {};
  for (int low = 0; low < 16; ++low) {
    unsigned char rows = 0;
    if ((set.controls() >> low & 1) != 0) rows |= 1;
    if ((set.controls() >> (low + 16) & 1) != 0) rows |= 2;
    rows_of[low] = rows_of[low + 16] = rows;
  }
  alignas(32) unsigned char row_bit[32] = {1, 2};  // high nibble 0 and 1; controls only
  for (int i = 0; i < 16; ++i) row_bit[i + 16] = row_bit[i];
  const __m256i by_low = _mm256_load_si256(reinterpret_cast<const __m256i*>(rows_of));
  const __m256i by_high = _mm256_load_si256(reinterpret_cast<const __m256i*>(row_bit));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  const bool has_other = set.other() >= 0;
  const __m256i other = _mm256_set1_epi8(static_cast<char>(set.other()));
  for (; from + 32 <= bytes.size(); from += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes.data() + from));
    const __m256i low = _mm256_shuffle_epi8(by_low, _mm256_and_si256(v, nibble));
    // Bytes from 128 up have their top bit set, which makes the shuffle give 0: no row.
    const __m256i high =
        _mm256_shuffle_epi8(by_high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    const __m256i below_32 = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(31)), v);
    __m256i hit =
        _mm256_andnot_si256(_mm256_cmpeq_epi8(_mm256_and_si256(low, high), zero), below_32);
    if (has_other) hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, other));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
    if (mask != 0) return from + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  return from;
}

bool have_wide_compares() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

std::size_t find_first_in(std::string_view bytes, const ByteSet& set) {
  std::size_t i = 0;
#if defined(MSGSIFT_WIDE_SCAN)
  if (have_wide_compares()) {
    i = find_wide(bytes, 0, set);
    if (i + 32 <= bytes.size()) return i;
  }
#endif
#if defined(__SSE2__)
  // Sixteen at a time: every control byte and the other byte are candidates, and each candidate
  // is looked at on its own.
  const __m128i thirty_one = _mm_set1_epi8(31);
  const bool has_other = set.other() >= 0;
  const __m128i other = _mm_set1_epi8(static_cast<char>(set.other()));
  while (i + 16 <= bytes.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(v, thirty_one), v);
    if (has_other) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, other));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (set.has(static_cast<unsigned char>(bytes[at]))) return at;
      mask &= mask - 1;
    }
    i += 16;
  }
#endif
  return find_slowly(bytes, i, set);
}

}  // namespace msgsift

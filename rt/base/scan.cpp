#include "rt/base/scan.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MSGSIFT_WIDE_SCAN 1
#endif

namespace msgsift {
namespace {

#if defined(MSGSIFT_WIDE_SCAN)
// Thirty-two bytes at a time, as sixteen are scanned inline. Returns where it stopped: at a
// member, or where fewer than 32 bytes are left.
__attribute__((target("avx2"))) std::size_t find_wide(std::string_view bytes, const ByteSet& set) {
  const __m256i thirty_one = _mm256_set1_epi8(31);
  const bool has_other = set.other() >= 0;
  const __m256i other = _mm256_set1_epi8(static_cast<char>(set.other()));
  std::size_t from = 0;
  for (; from + 32 <= bytes.size(); from += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes.data() + from));
    __m256i hit = _mm256_cmpeq_epi8(_mm256_min_epu8(v, thirty_one), v);
    if (has_other) hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, other));
    for (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hit)); mask != 0;
         mask &= mask - 1) {
      const std::size_t at = from + static_cast<std::size_t>(__builtin_ctz(mask));
      if (set.has(static_cast<unsigned char>(bytes[at]))) return at;
    }
  }
  return from;
}

bool have_wide_compares() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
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

}  // namespace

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

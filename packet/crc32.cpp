// The CRC-32 of zip members: see crc32.h.
//
// How the folding works. The CRC of a message M is the remainder of M(x) * x^32 modulo the
// polynomial P, bits taken in the zip format's order (each byte's lowest bit first, the
// highest power of x). So any message that is M modulo P gives the same CRC; and a block of 128
// bits that stands D bits before the end of a longer stretch can be replaced by a value of at
// most 128 bits that is the block times x^D modulo P, added (xor) to the bits D further on.
// Folding four blocks at once, each 512 bits on, and then the four into one, each 128 bits on,
// leaves one block and fewer than 16 bytes after it: a short message whose CRC is the whole
// message's, worked out by zlib.
//
// In a 128-bit value loaded from the message, bit m stands for x^(127 - m) (counted from the
// block's end): its low 64 bits are the earlier half, x^127 to x^64, its high 64 bits x^63 to
// x^0. A constant of the fold is x^n modulo P in the same reflected order and shifted left by
// one, so that its bit i stands for x^(32 - i); the carry-less product of a half (bit j for
// x^(63 - j)) and a constant then has bit j + i for x^(95 - j - i), which is 32 powers below the
// block's own order. So the low half, 64 powers above the high one, is multiplied by
// x^(D + 32) and the high half by x^(D - 32), and the sum of the two products is the block
// times x^D, in the order of the block D bits on.
#include "packet/crc32.h"

#define ZLIB_CONST
#include <zlib.h>

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace msgsift {
namespace {

std::uint32_t zlib_crc32(std::uint32_t crc, const unsigned char* bytes, std::size_t size) {
  return static_cast<std::uint32_t>(crc32_z(crc, bytes, static_cast<z_size_t>(size)));
}

#if defined(__x86_64__)

// x^n modulo the CRC-32 polynomial, in the reflected order (bit 31 for x^0, bit 0 for x^31),
// shifted left by one: a constant of the fold.
constexpr std::uint64_t fold_constant(int n) {
  std::uint32_t r = 0x80000000u;                                                // x^0
  for (int i = 0; i < n; ++i) r = (r >> 1) ^ ((r & 1) != 0 ? 0xEDB88320u : 0);  // times x
  return std::uint64_t{r} << 1;
}
// Four blocks at once: each one 512 bits on.
constexpr std::uint64_t kBy512Low = fold_constant(512 + 32);
constexpr std::uint64_t kBy512High = fold_constant(512 - 32);
// One block onto the next, 128 bits on.
constexpr std::uint64_t kBy128Low = fold_constant(128 + 32);
constexpr std::uint64_t kBy128High = fold_constant(128 - 32);

bool processor_folds() {
  return __builtin_cpu_supports("pclmul") != 0;
}

__attribute__((target("pclmul"))) inline __m128i load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// `block` times x^D modulo P, added to `next`, the block D bits on: `by` holds the constants
// for D, the low half's in its low 64 bits.
__attribute__((target("pclmul"))) inline __m128i fold(__m128i block, __m128i by, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(block, by, 0x00);
  const __m128i high = _mm_clmulepi64_si128(block, by, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// At least 64 bytes.
__attribute__((target("pclmul"))) std::uint32_t folded_crc32(std::uint32_t crc,
                                                             const unsigned char* p,
                                                             std::size_t size) {
  const __m128i by512 =
      _mm_set_epi64x(static_cast<long long>(kBy512High), static_cast<long long>(kBy512Low));
  const __m128i by128 =
      _mm_set_epi64x(static_cast<long long>(kBy128High), static_cast<long long>(kBy128Low));
  // The CRC's register (the inverse of the CRC so far) is added to the first 32 bits, as
  // shifting it in with them would do.
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x1 = load(p + 16);
  __m128i x2 = load(p + 32);
  __m128i x3 = load(p + 48);
  p += 64;
  size -= 64;
  for (; size >= 64; p += 64, size -= 64) {
    x0 = fold(x0, by512, load(p));
    x1 = fold(x1, by512, load(p + 16));
    x2 = fold(x2, by512, load(p + 32));
    x3 = fold(x3, by512, load(p + 48));
  }
  x0 = fold(x0, by128, x1);
  x0 = fold(x0, by128, x2);
  x0 = fold(x0, by128, x3);
  for (; size >= 16; p += 16, size -= 16) x0 = fold(x0, by128, load(p));
  // The folded block and the last bytes: a message whose register starts at zero, since the
  // one before was added in already.
  unsigned char last[32];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x0);
  std::memcpy(last + 16, p, size);
  return zlib_crc32(0xFFFFFFFFu, last, 16 + size);
}

#endif

}  // namespace

bool member_crc32_folds() {
#if defined(__x86_64__)
  static const bool folds = processor_folds();
  return folds;
#else
  return false;
#endif
}

std::uint32_t member_crc32(std::uint32_t crc, const unsigned char* bytes, std::size_t size) {
#if defined(__x86_64__)
  if (size >= 64 && member_crc32_folds()) return folded_crc32(crc, bytes, size);
#endif
  return zlib_crc32(crc, bytes, size);
}

}  // namespace msgsift

// The CRC-32 of zip members, as zlib's crc32_z gives it, faster where the processor can fold the
// bytes with carry-less multiplication.
//
// The contract: member_crc32(crc, bytes, size) equals zlib's crc32_z(crc, bytes, size) for every
// crc, every size and every alignment of `bytes`, so that a CRC may be carried from one piece
// to the next whatever the pieces are. On an x86-64 processor with PCLMULQDQ (asked of the
// processor once, at the first call, never at the program's start) a piece of 64 bytes or more
// is folded 64 bytes at a time, some four times as fast as zlib; everything else, and every piece
// on any other processor, goes to zlib's crc32_z itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace msgsift {

// The CRC of the bytes before, 0 to begin with, carried on over `size` bytes more.
std::uint32_t member_crc32(std::uint32_t crc, const unsigned char* bytes, std::size_t size);

// Whether member_crc32 folds here: false where it is zlib's crc32_z throughout.
bool member_crc32_folds();

}  // namespace msgsift

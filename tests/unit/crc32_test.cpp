// The members' CRC-32 is zlib's for every length, alignment and starting value, and carried over
// pieces of any sizes.
#include "packet/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace msgsift {
namespace {

std::uint32_t zlib_crc(std::uint32_t crc, const unsigned char* bytes, std::size_t size) {
  return static_cast<std::uint32_t>(crc32_z(crc, bytes, size));
}

TEST(MemberCrc32, TheCheckValueOfTheFormat) {
  const std::string nine = "123456789";
  EXPECT_EQ(member_crc32(0, reinterpret_cast<const unsigned char*>(nine.data()), 9), 0xCBF43926u);
  const std::string long_one(1000, 'a');
  EXPECT_EQ(member_crc32(0, reinterpret_cast<const unsigned char*>(long_one.data()), 1000),
            zlib_crc(0, reinterpret_cast<const unsigned char*>(long_one.data()), 1000));
}

// Every length around the fold's steps (16 and 64 bytes) and some long ones, at each of 16
// alignments, from three starting values.
TEST(MemberCrc32, EqualsZlibsAtEveryLengthAndAlignment) {
  std::mt19937 random(1990);
  std::vector<unsigned char> bytes((1 << 20) + 64);
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (const std::size_t n : {1000u, 4095u, 4096u, 4097u, 32768u, 65543u, 1u << 20}) {
    lengths.push_back(n);
  }
  for (const std::uint32_t start : {0u, 0xFFFFFFFFu, 0x5A17C3E1u}) {
    for (std::size_t align = 0; align < 16; ++align) {
      for (const std::size_t n : lengths) {
        const unsigned char* at = bytes.data() + align;
        ASSERT_EQ(member_crc32(start, at, n), zlib_crc(start, at, n))
            << "length " << n << " at " << align << " from " << start;
      }
    }
  }
  // Bytes that are all zeros or all ones fold as well as random ones.
  for (const unsigned char fill : {0x00, 0xFF}) {
    const std::vector<unsigned char> same(5000, fill);
    EXPECT_EQ(member_crc32(0, same.data(), same.size()), zlib_crc(0, same.data(), same.size()));
  }
}

TEST(MemberCrc32, CarriedOverPiecesOfAnySize) {
  std::mt19937 random(28);
  std::vector<unsigned char> bytes(3 << 20);
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  const std::uint32_t whole = zlib_crc(0, bytes.data(), bytes.size());
  for (int round = 0; round < 20; ++round) {
    std::uint32_t crc = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t most = round % 2 == 0 ? 200 : 300000;
      const std::size_t n = std::min<std::size_t>(random() % most, bytes.size() - at);
      crc = member_crc32(crc, bytes.data() + at, n);
      at += n;
    }
    ASSERT_EQ(crc, whole) << "round " << round;
  }
}

#if defined(__x86_64__)
// The fold is taken wherever the processor has carry-less multiplication, as asked of the
// compiler's own look at the processor.
TEST(MemberCrc32, FoldsWhereTheProcessorCan) {
  EXPECT_EQ(member_crc32_folds(), __builtin_cpu_supports("pclmul") != 0);
}
#endif

}  // namespace
}  // namespace msgsift

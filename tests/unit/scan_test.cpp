// The byte scanner against the plain loop it stands for: every size around the widths it works in,
// sets of a few control bytes with and without another byte, and bytes that are mostly members,
// mostly other control bytes or mostly text.
#include "rt/base/scan.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace msgsift {
namespace {

std::size_t first_member(std::string_view bytes, std::size_t from, const ByteSet& set) {
  for (; from < bytes.size(); ++from) {
    if (set.has(static_cast<unsigned char>(bytes[from]))) return from;
  }
  return bytes.size();
}

TEST(ByteScanner, FindsWhatTheLoopFinds) {
  const ByteSet sets[] = {
      ByteSet{0, 10, 13, 26}, ByteSet{9, 10, 11, 12, 13}.with(227),
      ByteSet{7, 9, 28, 31},  ByteSet{}.with(200),
      ByteSet{0}.with(1),
  };
  std::mt19937 random(5);
  for (const ByteSet& set : sets) {
    for (int kind = 0; kind < 3; ++kind) {
      for (std::size_t size = 0; size < 300; size += 1 + size / 40) {
        std::string bytes(size, '\0');
        for (char& b : bytes) {
          const unsigned pick = random() % 100;
          // Mostly text, mostly control bytes, or text with a member now and then.
          if (kind == 0) b = static_cast<char>(pick < 3 ? random() % 32 : 32 + random() % 224);
          if (kind == 1) b = static_cast<char>(random() % 32);
          if (kind == 2) b = static_cast<char>(pick < 2 ? 13 : pick < 4 ? 200 : 'x');
        }
        SCOPED_TRACE("kind " + std::to_string(kind) + ", size " + std::to_string(size));
        ASSERT_EQ(find_first_in(bytes, set), first_member(bytes, 0, set));
        // One member after another, as a line reader asks for them.
        ByteFinder finder(bytes, set);
        for (std::size_t from = 0; from <= size;) {
          const std::size_t expected = first_member(bytes, from, set);
          ASSERT_EQ(finder.next(from), expected) << "from " << from;
          from = expected + 1 + random() % 3;
        }
      }
    }
  }
}

TEST(ByteScanner, ALongRunAcrossItsPieces) {
  // Members far apart, past the pieces the finder looks at in one go.
  std::string bytes(20000, 'a');
  const std::vector<std::size_t> at = {0, 63, 64, 4095, 4096, 4097, 8191, 12000, 19999};
  for (const std::size_t i : at) bytes[i] = '\r';
  const ByteSet set{13};
  ByteFinder finder(bytes, set);
  std::vector<std::size_t> found;
  for (std::size_t from = 0;; ++from) {
    from = finder.next(from);
    if (from == bytes.size()) break;
    found.push_back(from);
  }
  EXPECT_EQ(found, at);
  EXPECT_EQ(find_first_in(std::string_view(bytes).substr(1), set), 62u);
  EXPECT_EQ(finder.next(8192), 12000u);
  EXPECT_EQ(finder.next(100), 4095u);  // back before the piece looked at last
}

}  // namespace
}  // namespace msgsift

// The message file layout: the header's field table, the lead block and the block-count rules.
#include "msgfile/msgfile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rt/session/session.h"

namespace msgsift {
namespace {

// Runs body as a whole run with redirected console output; gives the exit code and the output.
struct SessionResult {
  int exit_code;
  std::string output;
};
SessionResult run_in_session(const std::function<void()>& body) {
  std::string out;
  const int code =
      run_session([&](Session&) { body(); },
                  SessionOptions{.console = {.captured_output = &out, .scripted_keys = ""}});
  return {code, out};
}

TEST(MessageHeaderLayout, FieldsTileTheBlockInTableOrder) {
  using namespace header_fields;
  const std::vector<HeaderField> table = {
      kStatus,   kNumber,    kDate,       kTime,   kTo,         kFrom,          kSubject,
      kPassword, kReference, kBlockCount, kActive, kConference, kLogicalNumber, kNetTag};
  int next = 1;
  for (const HeaderField& field : table) {
    EXPECT_EQ(field.position, next);
    next += field.width;
  }
  EXPECT_EQ(next, kBlockSize + 1);
  // The 0-based offsets the layout is known by elsewhere.
  EXPECT_EQ(kNumber.position - 1, 1);
  EXPECT_EQ(kBlockCount.position - 1, 116);
  EXPECT_EQ(kConference.position - 1, 123);
  EXPECT_EQ(kLogicalNumber.position - 1, 125);
}

TEST(MessageHeaderLayout, SetFieldOverlaysOnlyItsOwnPositions) {
  MessageHeader header;
  ASSERT_EQ(header.bytes, std::string(128, ' '));

  // A longer value is cut at the field's width; the neighbours keep their bytes.
  set_header_field(header, header_fields::kTime, "10:35:59");
  set_header_field(header, header_fields::kDate, "01-15-90");
  EXPECT_EQ(header.bytes.substr(8, 8), "01-15-90");
  EXPECT_EQ(header.bytes.substr(16, 5), "10:35");
  EXPECT_EQ(header.bytes[21], ' ');
  EXPECT_EQ(header_field(header, header_fields::kTime), "10:35");

  // A shorter value leaves the rest of the field as it was.
  set_header_field(header, header_fields::kDate, "XY");
  EXPECT_EQ(header_field(header, header_fields::kDate), "XY-15-90");
  set_header_field(header, header_fields::kDate, "");
  EXPECT_EQ(header_field(header, header_fields::kDate), "XY-15-90");

  // Binary fields take their two bytes; the last position is reachable.
  set_header_field(header, header_fields::kLogicalNumber, std::string("\x02\x01", 2));
  set_header_field(header, header_fields::kNetTag, "*");
  EXPECT_EQ(header.bytes.substr(125, 3), std::string("\x02\x01*", 3));
  EXPECT_EQ(header.bytes.size(), 128u);
}

TEST(LeadBlock, IsTheIdOverBlanks) {
  EXPECT_EQ(make_lead_block("ABC"), "ABC" + std::string(125, ' '));
  EXPECT_EQ(make_lead_block(""), std::string(128, ' '));
  const std::string long_id(130, 'Q');
  EXPECT_EQ(make_lead_block(long_id), std::string(128, 'Q'));
}

TEST(BlockCount, IsOnePlusTheTextBlocks) {
  struct Case {
    std::int64_t bytes;
    Integer blocks;
  };
  for (const Case& c : std::vector<Case>{{0, 1},
                                         {1, 2},
                                         {11, 2},
                                         {127, 2},
                                         {128, 2},
                                         {129, 3},
                                         {32767, 257},
                                         {40000, 314},
                                         {32766LL * 128, 32767}}) {
    EXPECT_EQ(block_count_for_text(c.bytes), c.blocks) << c.bytes << " bytes";
  }
}

// The count in whole numbers for every length that fits is the single-precision quotient's, as
// the record format has always counted it.
TEST(BlockCount, EveryLengthThatFitsCountsAsInSinglePrecision) {
  for (std::int64_t n = 0; n <= 32766LL * 128; ++n) {
    const float x = static_cast<float>(static_cast<double>(n) / 128);
    const double whole = std::trunc(static_cast<double>(x));
    const auto single =
        static_cast<Integer>(static_cast<double>(x) == whole ? whole + 1 : whole + 2);
    ASSERT_EQ(block_count_for_text(n), single) << n << " bytes";
  }
}

TEST(BlockCount, BeyondSixteenBitsFailsWithOverflow) {
  const SessionResult r = run_in_session([] { block_count_for_text(32766LL * 128 + 1); });
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_NE(r.output.find("Overflow in module MSGSIFT "), std::string::npos) << r.output;
}

TEST(BlockCount, StoredAsIntegerTextOverSixBlanks) {
  EXPECT_EQ(block_count_field(1), " 1    ");
  EXPECT_EQ(block_count_field(3), " 3    ");
  EXPECT_EQ(block_count_field(257), " 257  ");
  EXPECT_EQ(block_count_field(32767), " 32767");
}

TEST(BlockCount, ReadFromAHeaderAsTextBlocks) {
  struct Case {
    std::string field;
    Integer text_blocks;
  };
  for (const Case& c : std::vector<Case>{{" 3    ", 2},
                                         {" 1    ", 0},
                                         {"      ", -1},  // damaged: reads as 0 blocks
                                         {"XYZ   ", -1},  // not a number
                                         {"  12  ", 11},
                                         {"3.5   ", 2}}) {  // 2.5 rounds to the even 2
    MessageHeader header;
    set_header_field(header, header_fields::kBlockCount, c.field);
    EXPECT_EQ(header_text_blocks(header), c.text_blocks) << '"' << c.field << '"';
  }
}

TEST(BlockCount, ReadStraightFromTheDigitsAsTheNumberReadingDoes) {
  // Fields of blanks, digits and the bytes number reading gives a meaning: the count read from a
  // header is the number text_to_number reads in the field, less one, rounded, failing alike.
  static const char kBytes[] = {' ', ' ', ' ', '0', '1', '7', '9', '3', '\t', '\n', '.', '-',
                                '+', 'E', 'D', '&', 'H', 'O', '%', '!', '#',  'x',  '\0'};
  std::uint32_t state = 12345;
  const auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  for (int trial = 0; trial < 3000; ++trial) {
    std::string field(6, ' ');
    // Mostly the common form, blanks, digits, blanks; every other byte now and then.
    for (char& ch : field) {
      const std::uint32_t pick = next() % 100;
      ch = pick < 40   ? ' '
           : pick < 85 ? static_cast<char>('0' + next() % 10)
                       : kBytes[next() % sizeof kBytes];
    }
    SCOPED_TRACE('"' + field + '"');
    Integer read = 0;
    Integer plain = 0;
    const SessionResult by_header = run_in_session([&] {
      MessageHeader header;
      set_header_field(header, header_fields::kBlockCount, field);
      read = header_text_blocks(header);
    });
    const SessionResult by_number =
        run_in_session([&] { plain = real_to_int(text_to_number(Text(field)) - 1.0); });
    ASSERT_EQ(by_header.exit_code, by_number.exit_code);
    if (by_header.exit_code == kExitNormal) {
      ASSERT_EQ(read, plain);
    }
  }
}

TEST(BlockCount, ReadValueBeyondSixteenBitsFailsWithOverflow) {
  const SessionResult r = run_in_session([] {
    MessageHeader header;
    set_header_field(header, header_fields::kBlockCount, "999999");
    header_text_blocks(header);
  });
  EXPECT_EQ(r.exit_code, kExitFailure);
  EXPECT_NE(r.output.find("Overflow"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace msgsift

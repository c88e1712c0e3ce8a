// Texts, integers, reals and the conversions between them.
#include "rt/base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "rt/session/session.h"

namespace msgsift {
namespace {

using namespace std::string_literals;

// Runs body as a whole run with captured output. Returns the captured output when the run ended
// with the failure exit code, and the empty text when it ended normally.
std::string failure_of(const std::function<void()>& body) {
  // The run writes its report into this string instead of a screen, so a failure inside the body
  // can be examined as text.
  std::string out;
  SessionOptions options;
  options.console.captured_output = &out;
  const int code = run_session([&](Session&) { body(); }, options);
  // A normal end gives the empty text even if the body itself printed something, so an empty
  // result means "did not fail".
  if (code == kExitNormal) return "";
  // EXPECT is needed here because the ASSERT macros return without a value and so work only in
  // functions that return void.
  EXPECT_EQ(code, kExitFailure);
  EXPECT_FALSE(out.empty()) << "a failed run printed no report";
  return out;
}

// A substring search, because a report wraps its message in line ends, the module name and an
// address.
bool mentions(const std::string& output, const std::string& message) {
  return output.find(message) != std::string::npos;
}

// The bare messages serve the tests that pass no Site and so check the kind of failure but not its
// location. In the table below they belong to codes 5, 6 and 13 in this order.
const std::string kIllegal = "Illegal function call";
const std::string kOverflow = "Overflow";
const std::string kMismatch = "Type mismatch";

// --- Failures ------------------------------------------------------------------------------------

struct FailingCall {
  // Identifies the case when an expectation fails; the check itself does not use it.
  const char* name;
  int code;
  // Takes the location as a parameter so that the test can hand the same one to the operation and
  // to failure_report.
  std::function<void(Site)> call;
};

// Every failing call reports its failure with the location of the caller, not of the operation.
TEST(TextFailures, EachRaisesItsCodeAtTheCallersLocation) {
  // Most entries sit one step outside a limit: positions count from 1, so start 0 fails, and 32767
  // bytes plus one more exceed the longest text. Where two arguments are bad at once, as in
  // text_mid("", 0, -1), both give code 5, so the case does not show which is checked first.
  const std::vector<FailingCall> cases = {
      {"concat to 32768", 5, [](Site w) { text_concat(Text(32767, 'a'), "b", w); }},
      {"left -1", 5, [](Site w) { text_left("ABC", -1, w); }},
      {"right -1", 5, [](Site w) { text_right("ABC", -1, w); }},
      {"mid start 0", 5, [](Site w) { text_mid("ABCDE", 0, 2, w); }},
      {"mid count -1", 5, [](Site w) { text_mid("ABCDE", 2, -1, w); }},
      {"mid count -1 before start", 5, [](Site w) { text_mid("", 0, -1, w); }},
      {"find start 0", 5, [](Site w) { text_find(0, "ABC", "A", w); }},
      {"find start 0 in empty", 5, [](Site w) { text_find(0, "", "", w); }},
      {"find start -5", 5, [](Site w) { text_find(-5, "ABC", "", w); }},
      {"repeat of empty", 5, [](Site w) { text_repeat(3, "", w); }},
      {"repeat 0 of empty", 5, [](Site w) { text_repeat(0, "", w); }},
      {"repeat -1", 5, [](Site w) { text_repeat(-1, "X", w); }},
      {"overwrite start 0", 5,
       [](Site w) {
         // The operation changes its target in place, so each of these cases needs a variable of
         // its own rather than a literal.
         Text t = "AAAAA";
         text_overwrite(t, 0, 1, "X", w);
       }},
      {"overwrite count -1", 5,
       [](Site w) {
         Text t = "AAAAA";
         text_overwrite(t, 1, -1, "X", w);
       }},
      {"overwrite past end", 5,
       [](Site w) {
         // Position 6 is one past the end of a five-byte target.
         Text t = "AAAAA";
         text_overwrite(t, 6, 1, "X", w);
       }},
      {"overwrite empty", 5,
       [](Site w) {
         // An empty target has no position 1, so even a request to replace nothing fails.
         Text t;
         text_overwrite(t, 1, 0, "", w);
       }},
      {"char 256", 5, [](Site w) { char_text(256, w); }},
      {"char -1", 5, [](Site w) { char_text(-1, w); }},
      {"int 32767.5", 6, [](Site w) { real_to_int(32767.5, w); }},
      {"int -32768.6", 6, [](Site w) { real_to_int(-32768.6, w); }},
      {"int 40000", 6, [](Site w) { real_to_int(40000.0, w); }},
      {"int NaN", 6, [](Site w) { real_to_int(std::nan(""), w); }},
      {"int infinity", 6, [](Site w) { real_to_int(-std::numeric_limits<Real>::infinity(), w); }},
      {"number 1E400", 6, [](Site w) { text_to_number("1E400", w); }},
      {"number 40000%", 13, [](Site w) { text_to_number("40000%", w); }},
      {"number &H10000%", 13, [](Site w) { text_to_number("&H10000%", w); }},
  };
  for (const FailingCall& c : cases) {
    // The whole report is compared, address included, so a call that dropped the Site it was given
    // and reported another address would fail the test.
    const Site here = Site::current();
    const std::string out = failure_of([&] { c.call(here); });
    EXPECT_TRUE(mentions(out, failure_report(c.code, here))) << c.name << ": " << out;
  }
}

// The target lives outside the run and is captured by reference, so its contents can be read after
// the failure. Both bad arguments are tried, a start past the end and a negative count from a
// valid start, since either check must come before the first byte is written.
TEST(TextFailures, FailedOverwriteLeavesTargetUnchanged) {
  Text target = "AAAAA";
  EXPECT_TRUE(mentions(failure_of([&] { text_overwrite(target, 6, 1, "XYZ"); }), kIllegal));
  EXPECT_EQ(target, "AAAAA");
  EXPECT_TRUE(mentions(failure_of([&] { text_overwrite(target, 2, -1, "XYZ"); }), kIllegal));
  EXPECT_EQ(target, "AAAAA");
}

// --- Texts ---------------------------------------------------------------------------------------

TEST(TextFind, Table) {
  struct Case {
    int start;
    Text s, pattern;
    int expected;
  };
  // The result is a position in the whole text, not counted from the start: "C" sought from 4 in
  // "ABCABC" is at 6. An empty pattern is found at the start itself as long as that lies within
  // the text, so 2 in "AB" gives 2 and 3 gives 0. The zero-byte case shows that the search goes by
  // length and does not stop at a zero.
  const std::vector<Case> cases = {
      {1, "AB", "", 1},
      {2, "AB", "", 2},
      {3, "AB", "", 0},
      {1, "", "", 0},
      {1, "", "A", 0},
      {4, "ABCABC", "C", 6},
      {1, "ABCABC", "C", 3},
      {1, "ABC", "ABCD", 0},
      {1, "ABC", "a", 0},
      {5, "ABC ", " ", 0},
      {4, "ABC ", " ", 4},
      {2, "ABCABC", "ABC", 4},
      {5, "ABCABC", "BC", 5},
      {6, "ABCABC", "BC", 0},
      {1, "AAAB", "AAB", 2},
      {1, "x\0y\0z"s, "\0z"s, 4},
      {1, "\xE3\xE3"s, "\xE3"s, 1},
      {100, "ABC", "A", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_find(c.start, c.s, c.pattern), c.expected)
        << "start " << c.start << " in '" << c.s << "' for '" << c.pattern << "'";
  }
  // Without a start the search begins at position 1.
  EXPECT_EQ(text_find("ABCABC", "CA"), 3);
  EXPECT_EQ(text_find("", ""), 0);
}

TEST(TextSlices, LeftRightMid) {
  // A count beyond the length gives the whole text; of the counts, only negative ones are
  // failures, as the table of failing calls shows.
  EXPECT_EQ(text_left("ABC", 5), "ABC");
  EXPECT_EQ(text_left("ABC", 0), "");
  EXPECT_EQ(text_left("ABC", 2), "AB");
  EXPECT_EQ(text_left("", 3), "");
  EXPECT_EQ(text_right("ABC", 2), "BC");
  EXPECT_EQ(text_right("ABC", 9), "ABC");
  EXPECT_EQ(text_right("ABC", 0), "");
  EXPECT_EQ(text_right("A\0B"s, 2), "\0B"s);

  struct Case {
    Text s;
    int start, count;
    Text expected;
  };
  // A start past the end gives the empty text here, while text_overwrite fails for the same
  // position. The count may run past the end: from 4 for 10 in "ABCDE" gives "DE".
  const std::vector<Case> cases = {
      {"ABCDE", 2, 3, "BCD"}, {"ABCDE", 4, 10, "DE"}, {"ABCDE", 6, 1, ""},
      {"ABCDE", 5, 0, ""},    {"ABCDE", 5, 1, "E"},   {"ABCDE", 1, 32767, "ABCDE"},
      {"", 1, 1, ""},         {"", 7, 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_mid(c.s, c.start, c.count), c.expected)
        << "'" << c.s << "' from " << c.start << " for " << c.count;
  }
}

TEST(TextOverwrite, ReplacesInPlaceWithoutChangingLength) {
  struct Case {
    int start, count;
    Text source, expected;
  };
  // The number of bytes replaced is the smallest of the count, the source length and the room left
  // from the start. From 4 for 5 with "XYZ" that is the smallest of 5, 3 and 2, so two bytes
  // change and "AAAXY" results.
  const std::vector<Case> cases = {
      {2, 2, "XYZ", "AXYAA"},   {4, 5, "XYZ", "AAAXY"}, {1, 5, "", "AAAAA"},
      {1, 0, "XYZ", "AAAAA"},   {5, 1, "XYZ", "AAAAX"}, {2, 9, "X", "AXAAA"},
      {1, 5, "12345", "12345"},
  };
  for (const Case& c : cases) {
    Text target = "AAAAA";
    text_overwrite(target, c.start, c.count, c.source);
    EXPECT_EQ(target, c.expected) << "from " << c.start << " for " << c.count << " with "
                                  << c.source;
  }
}

// Guards against an assignment that shares storage: an overwrite in place would then change both
// variables.
TEST(TextOverwrite, CopiesAreIndependent) {
  Text original = "AAAAA";
  Text copy;
  text_assign(copy, original);
  text_overwrite(copy, 1, 1, "Z");
  EXPECT_EQ(copy, "ZAAAA");
  EXPECT_EQ(original, "AAAAA");
}

TEST(TextRepeat, FirstByteOnly) {
  EXPECT_EQ(text_repeat(3, "AB"), "AAA");
  EXPECT_EQ(text_repeat(0, "X"), "");
  // The s suffix keeps the zero byte in the literal; without it the text would be empty, and
  // repeating an empty text is a failure.
  EXPECT_EQ(text_repeat(2, "\0Q"s), "\0\0"s);
  EXPECT_EQ(text_repeat(32767, "\xCD").size(), 32767u);
}

TEST(TextCase, UpperAndEqual) {
  // Only a to z change. The neighbours of the letter ranges, "`", "{", "@" and "[", are tried
  // because an off-by-one in the range would alter them, and the bytes above 127 must pass as they
  // are whatever the locale.
  EXPECT_EQ(text_upper("abc{z"), "ABC{Z");
  EXPECT_EQ(text_upper("`az{@AZ["), "`AZ{@AZ[");
  EXPECT_EQ(text_upper("\x84\x81\xE3 x\0y"s), "\x84\x81\xE3 X\0Y"s);
  EXPECT_EQ(text_upper(""), "");

  // Length counts, trailing blanks included, and so do bytes after a zero: a comparison of C
  // strings would call "A\0B" and "A" equal.
  EXPECT_FALSE(text_equal("A", "a"));
  EXPECT_FALSE(text_equal("AB", "AB "));
  EXPECT_TRUE(text_equal("", ""));
  EXPECT_FALSE(text_equal("", " "));
  EXPECT_FALSE(text_equal("A\0B"s, "A"));
  EXPECT_TRUE(text_equal("A\0B"s, "A\0B"s));
}

TEST(TextConcat, JoinsUpToTheLimit) {
  EXPECT_EQ(text_concat("AB", "\0C"s), "AB\0C"s);
  EXPECT_EQ(text_concat("", ""), "");
  // 32000 and 767 make exactly 32767 bytes, the longest text; the two halves of 16384 below make
  // 32768 and fail.
  EXPECT_EQ(text_concat(Text(32000, 'a'), Text(767, 'b')).size(), 32767u);
  EXPECT_TRUE(
      mentions(failure_of([] { text_concat(Text(16384, 'a'), Text(16384, 'b')); }), kIllegal));
}

TEST(TextRelease, EmptiesTheVariable) {
  Text v(1000, 'x');
  text_release(v);
  // A released variable stays usable as an empty text.
  EXPECT_EQ(text_length(v), 0);
  EXPECT_EQ(text_length(Text(32767, 'x')), 32767);
}

// --- Conversions ---------------------------------------------------------------------------------

TEST(TextConversions, CharText) {
  EXPECT_EQ(char_text(227), "\xE3"s);
  // The result is one zero byte, not the empty text, which is why the expected literal needs its
  // suffix.
  EXPECT_EQ(char_text(0), "\0"s);
  EXPECT_EQ(char_text(255), "\xFF"s);
  EXPECT_EQ(char_text(65), "A");
}

TEST(TextConversions, IntToText) {
  // A number that is not negative has a blank where the minus sign would stand, so the width is
  // the same for both signs.
  EXPECT_EQ(int_to_text(0), " 0");
  EXPECT_EQ(int_to_text(12), " 12");
  EXPECT_EQ(int_to_text(-1), "-1");
  EXPECT_EQ(int_to_text(32767), " 32767");
  EXPECT_EQ(int_to_text(-32768), "-32768");
  EXPECT_EQ(int_to_text(100), " 100");
}

TEST(TextConversions, IntToLittleEndianBytes) {
  // Two bytes, low one first, in two's complement: 258 is 1 * 256 + 2 and gives 02 01, and -2 is
  // FFFE and gives FE FF.
  EXPECT_EQ(int_to_le_bytes(1), "\x01\x00"s);
  EXPECT_EQ(int_to_le_bytes(-1), "\xFF\xFF"s);
  EXPECT_EQ(int_to_le_bytes(258), "\x02\x01"s);
  EXPECT_EQ(int_to_le_bytes(-2), "\xFE\xFF"s);
  EXPECT_EQ(int_to_le_bytes(-32768), "\x00\x80"s);
  EXPECT_EQ(int_to_le_bytes(0), "\x00\x00"s);
}

TEST(TextConversions, RealToIntRoundsHalfToEven) {
  // The range is checked after rounding: -32768.5 goes to the even -32768 and fits, while 32767.5
  // would go to 32768 and is an overflow in the failure table. Adding one half and cutting would
  // break 0.49999999999999994, because that sum is already 1.0 as a double.
  const std::vector<std::pair<Real, Integer>> cases = {
      {0.5, 0},
      {1.5, 2},
      {2.5, 2},
      {-2.5, -2},
      {3.5, 4},
      {-3.5, -4},
      {-0.5, 0},
      {0.49999999999999994, 0},  // just below one half: must not round up
      {2.5000000000000004, 3},
      {-1.25, -1},
      {1.75, 2},
      {32767.4, 32767},
      {-32768.5, -32768},
      {-32768.0, -32768},
      {12.0, 12},
  };
  for (const auto& [x, expected] : cases) EXPECT_EQ(real_to_int(x), expected) << x;
}

TEST(TextConversions, RealsAndSingles) {
  // The fraction is cut toward zero, so -2.75 gives -2 and not -3. Comparing a real with its
  // truncation, as below, tells whether it is whole.
  EXPECT_EQ(real_trunc(-2.75), -2.0);
  EXPECT_EQ(real_trunc(2.75), 2.0);
  EXPECT_EQ(real_trunc(3.0), 3.0);
  EXPECT_TRUE(real_equal(3.0, real_trunc(3.0)));
  EXPECT_FALSE(real_equal(3.5, real_trunc(3.5)));
  EXPECT_TRUE(real_equal(0.0, -0.0));

  // A single holds 24 significant bits, so 16777217, which is 2^24 + 1, lies halfway between two
  // singles and goes to the even 16777216.
  EXPECT_EQ(real_to_single(16777217.0), 16777216.0f);
  EXPECT_EQ(real_to_single(16777219.0), 16777220.0f);  // halfway: to the even neighbour
  EXPECT_EQ(real_to_single(0.1), 0.1f);
  EXPECT_EQ(real_to_single(std::numeric_limits<Single>::max()), std::numeric_limits<Single>::max());
  // A value too large for a single becomes infinity; no failure is raised, unlike in real_to_int.
  EXPECT_EQ(real_to_single(-1e300), -std::numeric_limits<Single>::infinity());

  EXPECT_EQ(long_to_real(-2147483648LL), -2147483648.0);
  EXPECT_EQ(long_to_real(2147483647LL), 2147483647.0);
}

// --- Reading numbers -----------------------------------------------------------------------------

struct NumberCase {
  Text text;
  Real expected;
};

// Reads each text in a run of its own, so an unexpected failure shows up as a report and the
// remaining cases still run. Values are compared exactly, which lets the rounding cases detect an
// error in the last bit.
void expect_numbers(const std::vector<NumberCase>& cases) {
  for (const NumberCase& c : cases) {
    std::string shown;
    for (unsigned char ch : c.text) {
      // Bytes outside printable ASCII appear as their number, a carriage return as <13>, to keep
      // the failure messages readable.
      shown += (ch >= 32 && ch < 127) ? std::string(1, static_cast<char>(ch))
                                      : std::string("<").append(std::to_string(ch)).append(">");
    }
    // A value that no case expects, so a reading that never assigned its result cannot pass for 0.
    Real value = -12345.678;
    const std::string out = failure_of([&] { value = text_to_number(c.text); });
    EXPECT_EQ(out, "") << "'" << shown << "' failed";
    EXPECT_EQ(value, c.expected) << "'" << shown << "'";
  }
}

TEST(TextToNumber, DecimalForm) {
  // Blanks, tabs and line ends are skipped even between digits, so "1\r\n2\t3" is 123. Reading
  // stops at the first byte that cannot continue the number, and an exponent without digits is
  // dropped: "2E+-3" is 2. Text with no number at its start gives 0, not a failure, and so does a
  // value too small for a real.
  expect_numbers({
      {" 12   ", 12},
      {"5      ", 5},
      {"      ", 0},
      {"", 0},
      {"1 2", 12},
      {"- 3", -3},
      {"+7", 7},
      {"12abc", 12},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1.2.3", 1.2},
      {"1E3", 1000},
      {"1d3", 1000},
      {"1e-2", 0.01},
      {"1 E 3", 1000},
      {"2.5D+1", 25},
      {"2E", 2},
      {"2E+", 2},
      {"2E+-3", 2},
      {"12-5", 12},
      {"\t\n\r7", 7},
      {"1\r\n2\t3", 123},
      {"+-3", 0},
      {"--3", 0},
      {"abc", 0},
      {".", 0},
      {"E5", 0},
      {"0.1", 0.1},
      {"000000000000000000000000000012", 12},
      {"3.14159265358979323846", 3.14159265358979323846},
      {"123456789012345678", 123456789012345678.0},
      {"1E-400", 0},
      {"-1E-99999999999999999999", 0},
      {"0E99999999999", 0},
      {"4.9406564584124654E-324", std::numeric_limits<Real>::denorm_min()},
      {"1.7976931348623158E308", std::numeric_limits<Real>::max()},
      // Only a blank, tab or line feed comes before the prefix test; after a carriage return
      // the decimal form meets "&" and reads nothing.
      {"\r&H10", 0},
      // Library spellings that are no numbers here.
      {"inf", 0},
      {"nan", 0},
      {"0x1F", 0},
      {"1,5", 1},
  });
}

TEST(TextToNumber, LeadingZerosAndTheNineteenDigitRule) {
  // Near 7.4E19 neighbouring doubles are 16384 apart, so 74000000000000040960 is 8192 above the
  // expected value and 8192 below the next one.
  expect_numbers({
      // Zeros before the first non-zero digit are no significant digits.
      {"0.0000000000000000000000001234567890123456789", 1.234567890123456789e-25},
      // The 20th digit, after the ".", is dropped: 2^53 + 1 exactly, halfway, goes to the even
      // 2^53. The full digit string would round up to 2^53 + 2.
      {"9007199254740993.0001", 9007199254740992.0},
      // The 20th digit, before the ".", counts as a zero: 74000000000000040960 lies exactly
      // halfway between two doubles and goes to the even one; with its 9 it would round up.
      {"74000000000000040969", 74000000000000032768.0},
      {"74000000000000040969.9", 74000000000000032768.0},
  });
}

TEST(TextToNumber, TheWindowOf255Bytes) {
  // With 253 blanks between them, "1" and "2" are bytes 1 and 255 of the window and both are read;
  // one more blank pushes the "2" out. The "&H" prefix does not count either: 254 zeros and a "1"
  // fill the window exactly.
  const Text blanks253(253, ' ');
  expect_numbers({
      {"1" + blanks253 + "2", 12},
      {"1" + blanks253 + " 2", 1},
      // Blanks skipped before the number do not count; a carriage return there does.
      {"   1" + blanks253 + "2", 12},
      {"\r1" + blanks253 + "2", 1},
      {"40000" + Text(250, ' ') + "%", 40000},
      {"&H" + Text(254, '0') + "1", 1},
      {"&H" + Text(255, '0') + "1", 0},
  });
  // With 249 blanks the "%" is byte 255 and is seen, so 40000 is out of its range; with 250, in
  // the table above, the mark goes unseen and the number stands.
  EXPECT_TRUE(
      mentions(failure_of([] { text_to_number("40000" + Text(249, ' ') + "%"); }), kMismatch));
}

TEST(TextToNumber, OverflowOnlyWhenRoundingGivesInfinity) {
  // The last text has 251 digits, and its exponent still falls within the window; 1E250 alone
  // would fit, but with E60 it is 1E310.
  for (const Text& s : {"1E400"s, "1.7976931348623159E308"s, "-1E309"s, "1E99999999999999999999"s,
                        Text("1").append(250, '0').append("E60")}) {
    EXPECT_TRUE(mentions(failure_of([&] { text_to_number(s); }), kOverflow)) << s.substr(0, 40);
  }
  // Only the first 255 bytes are seen: 1 and 254 zeros.
  expect_numbers({{Text("1").append(400, '0'), 1e254}});
}

TEST(TextToNumber, PrefixedForms) {
  // Without a sign or mark, a value from 8000 to FFFF reads as a negative 16-bit number and a
  // larger one as a signed 32-bit number, so &HFFFF is -1 and &H10000 is 65536. After a minus the
  // digits are taken as a plain magnitude: &H-FFFF is -65535. A blank directly after the prefix
  // ends the reading with 0.
  expect_numbers({
      {"&H1F", 31},
      {"&hff", 255},
      {"&HFFFF", -1},
      {"&H8000", -32768},
      {"&H7FFF", 32767},
      {"&H10000", 65536},
      {"&HFFFFFFFF", -1},
      {"&H80000000", -2147483648.0},
      {"&H-1", -1},
      {"&H+1F", 31},
      {"&H-8000", -32768},
      {"&H-FFFF", -65535},
      {"&17", 15},
      {"&O17", 15},
      {"&o17", 15},
      {"&-17", -15},
      {"&177777", -1},
      {"&777777", 262143},
      {"&H 1F", 0},
      {"&8", 0},
      {"&O8", 0},
      {"&H1G", 1},
      {"&HaBc", 2748},
      {"&", 0},
      {"&H", 0},
      {"&H-", 0},
      {" \t\n&H10", 16},
      {"&H10 %", 16},
      // Beyond 32 bits the digits wrap.
      {"&H123456789", 0x23456789},
      {"&H100000001", 1},
  });
}

TEST(TextToNumber, TypeMarks) {
  // A mark changes how prefixed digits are read: &HFFFF% is -1 but &HFFFF& is 65535. It takes
  // effect only where reading stops, so in "12-%" the minus hides it and the result is 12.
  expect_numbers({
      {"12%", 12},
      {"12 %", 12},
      {"12\r%", 12},
      {"-32768%", -32768},
      {"32767%", 32767},
      {"40000&", 40000},
      {"2147483647&", 2147483647},
      {"-2147483648&", -2147483648.0},
      {"12#", 12},
      {"12!", 12},
      {"1.5#", 1.5},
      {"1E2!", 100},
      {"%", 0},
      {"&", 0},
      {"  %", 0},
      {"abc%", 0},
      {"12-%", 12},
      {"&HFFFF%", -1},
      {"&HFFFF&", 65535},
      {"&H-8000%", -32768},
      {"&H7FFFFFFF&", 2147483647},
      {"&H-80000000&", -2147483648.0},
      {"&H%", 0},
      {"&H&", 0},
      {"&%", 0},
      {"&HFFFF@", -1},
      {"12@", 12},
      {"-1.2345@", -1.2345},
      {"@", 0},
      {"1234567890123456789@", 1234567890123456789.0},
  });
  // "%" and "&" refuse a point or an exponent even when the value is whole, as in "12.%" and
  // "1E2%", and "@" takes four decimals but not five. A sign without digits before a mark fails,
  // while the mark alone, in the table above, gives 0.
  for (const Text s :
       {"40000%", "1.5%",        "12.%",        "-32769%",      "32768%",   "1E2%",     "-%",
        ".%",     "40000 \r\n%", "2147483648&", "-2147483649&", "1.0&",     "&H10000%", "&H-8001%",
        "&H-%",   "&H-&",        "&HFFFFFFFF&", "&HFFFFFFFF%",  "1.23456@", "1E2@",     "1D@"}) {
    EXPECT_TRUE(mentions(failure_of([&] { text_to_number(s); }), kMismatch)) << s;
  }
}

// --- The command tail ----------------------------------------------------------------------------

TEST(TextArguments, CommandTail) {
  // Joined with single blanks: the empty arguments give the blanks of "  abc  def ".
  EXPECT_EQ(argument_text({"", "", "abc", "", "def", ""}), "ABC  DEF ");
  // The result is in upper case. Leading blanks are removed but trailing ones stay, as the case
  // above shows.
  EXPECT_EQ(argument_text({"bbs", "cap.txt", "=", "-"}), "BBS CAP.TXT = -");
  EXPECT_EQ(argument_text({}), "");
  EXPECT_EQ(argument_text({"   ", ""}), "");
  // A tab is not a blank here and is kept at the front.
  EXPECT_EQ(argument_text({"\tx"}), "\tX");
  // A carriage return or a zero byte ends the whole tail, so the arguments after it are lost as
  // well.
  EXPECT_EQ(argument_text({"ab\rcd", "ef"}), "AB");
  EXPECT_EQ(argument_text({"ab\0cd"s, "ef"}), "AB");
  EXPECT_EQ(argument_text({"\x84z{"}), "\x84Z{");
  EXPECT_EQ(argument_text({Text(200, 'x')}), Text(126, 'X'));
  // The joining blank takes one of the 126 bytes: 100 + 1 + 25.
  EXPECT_EQ(argument_text({Text(100, 'a'), Text(100, 'b')}), Text(100, 'A') + " " + Text(25, 'B'));
  // The 126 bytes are those of the tail, leading blanks included.
  EXPECT_EQ(argument_text({"", Text(130, 'q')}), Text(125, 'Q'));
}

}  // namespace
}  // namespace msgsift

// Texts, integers and reals, and every conversion between them.
#include "rt/base/text.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "rt/base/failure.h"

namespace msgsift {

namespace {

// Bytes that the decimal form of a number skips wherever they stand.
bool is_decimal_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes skipped at the very start, before the test for the "&" prefix; a carriage return is not
// among them.
bool is_leading_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

unsigned char to_upper_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

// No more than this many bytes of a number are examined, skipped bytes included.
constexpr std::size_t kNumberWindow = 255;
// Digits that enter the value of a decimal number, counted from the first non-zero one.
constexpr std::size_t kSignificantDigits = 19;
// An exponent is accumulated only up to this magnitude: any written exponent beyond it gives
// infinity or zero all the same, and the sum with the digit scale stays far inside an int.
constexpr int kExponentClamp = 100000;

// The bytes of s that a number may take: from pos up to end, which is bounded both by the window
// counted from the number's first byte and by the end of s.
struct Window {
  const Text& s;
  std::size_t pos;
  std::size_t end;

  bool at_end() const { return pos >= end; }
  unsigned char peek() const { return static_cast<unsigned char>(s[pos]); }
};

Window make_window(const Text& s, std::size_t begin) {
  return Window{s, begin, std::min(s.size(), begin + kNumberWindow)};
}

// What the decimal form took from the text.
struct DecimalNumber {
  bool negative = false;
  bool took_anything = false;  // a sign, digit, "." or exponent letter
  int digit_count = 0;         // mantissa digits, leading zeros included
  int fraction_digits = 0;     // mantissa digits written after the "."
  bool has_point = false;
  bool has_exponent_letter = false;
  std::string significant;  // the significant digits that enter the value, at most 19
  int scale = 0;            // value = significant * 10^(scale + exponent)
  int exponent = 0;         // the written exponent, clamped
};

// Steps the window past the blanks of the decimal form.
void skip_decimal_blanks(Window& w) {
  while (!w.at_end() && is_decimal_blank(w.peek())) ++w.pos;
}

DecimalNumber scan_decimal(Window& w) {
  DecimalNumber n;
  skip_decimal_blanks(w);
  if (!w.at_end() && (w.peek() == '+' || w.peek() == '-')) {
    n.negative = w.peek() == '-';
    n.took_anything = true;
    ++w.pos;
  }
  // Mantissa: digits and at most one ".". Leading zeros carry no weight; past 19 significant
  // digits, a digit before the "." counts as a zero and one after it is dropped.
  for (;;) {
    skip_decimal_blanks(w);
    if (w.at_end()) break;
    const unsigned char c = w.peek();
    if (c == '.' && !n.has_point) {
      n.has_point = true;
      n.took_anything = true;
      ++w.pos;
      continue;
    }
    if (!is_digit(c)) break;
    n.took_anything = true;
    ++n.digit_count;
    if (n.has_point) ++n.fraction_digits;
    const bool started = !n.significant.empty();
    if (!started && c == '0') {
      if (n.has_point) --n.scale;  // a zero between the "." and the first non-zero digit
    } else if (n.significant.size() < kSignificantDigits) {
      n.significant.push_back(static_cast<char>(c));
      if (n.has_point) --n.scale;
    } else if (!n.has_point) {
      ++n.scale;  // beyond the significant digits, before the ".": a zero
    }
    ++w.pos;
  }
  // Exponent: "E" or "D" in either case, an optional sign, then digits (none means 0).
  if (!w.at_end() && (to_upper_byte(w.peek()) == 'E' || to_upper_byte(w.peek()) == 'D')) {
    n.has_exponent_letter = true;
    n.took_anything = true;
    ++w.pos;
    skip_decimal_blanks(w);
    bool exponent_negative = false;
    if (!w.at_end() && (w.peek() == '+' || w.peek() == '-')) {
      exponent_negative = w.peek() == '-';
      ++w.pos;
    }
    int magnitude = 0;
    for (;;) {
      skip_decimal_blanks(w);
      if (w.at_end() || !is_digit(w.peek())) break;
      magnitude = std::min(kExponentClamp, magnitude * 10 + (w.peek() - '0'));
      ++w.pos;
    }
    n.exponent = exponent_negative ? -magnitude : magnitude;
  }
  return n;
}

// The value of a scanned decimal number, rounded once to the nearest double. Fails 6 when it
// would round to infinity.
Real decimal_value(const DecimalNumber& n, const Site& where) {
  if (n.significant.empty()) return 0.0;
  // The digits are validated already; only this rebuilt form, digits and an exponent with no
  // point, sign or blank (so that no locale has a say), reaches the C library's conversion,
  // which rounds once to the nearest double. (std::from_chars gives the same doubles, but its
  // part of the C++ library also needs the maths library loaded at every start.)
  std::string form = n.significant;
  form.push_back('e');
  form += std::to_string(n.scale + n.exponent);
  const double value = std::strtod(form.c_str(), nullptr);
  // Out of range either way: infinity when it overflows; zero, always positive, when the
  // digits (the first of which is not 0) lie below the smallest double.
  if (std::isinf(value)) fail_run(FailureCode::Overflow, where);
  if (value == 0.0) return 0.0;
  return n.negative ? -value : value;
}

// Checks the type mark at the window's position after a decimal number. Fails 13 when the mark
// does not fit the number.
void check_decimal_mark(Window& w, const DecimalNumber& n, Real value, const Site& where) {
  skip_decimal_blanks(w);
  if (w.at_end() || !n.took_anything) return;
  const unsigned char mark = w.peek();
  const bool whole = n.digit_count > 0 && !n.has_point && !n.has_exponent_letter;
  if (mark == '%') {
    if (!whole || value < -32768.0 || value > 32767.0) fail_run(FailureCode::TypeMismatch, where);
  } else if (mark == '&') {
    if (!whole || value < -2147483648.0 || value > 2147483647.0) {
      fail_run(FailureCode::TypeMismatch, where);
    }
  } else if (mark == '@') {
    // A fixed-point mark: at most four digits after the ".", and no exponent.
    if (n.has_exponent_letter || n.fraction_digits > 4) fail_run(FailureCode::TypeMismatch, where);
  }
}

// The "&H", "&O" and "&" forms. `pos` is the position of the "&".
Real read_prefixed(const Text& s, std::size_t pos, const Site& where) {
  ++pos;
  unsigned base = 8;
  if (pos < s.size()) {
    const unsigned char kind = to_upper_byte(static_cast<unsigned char>(s[pos]));
    if (kind == 'H') {
      base = 16;
      ++pos;
    } else if (kind == 'O') {
      ++pos;
    }
  }
  Window w = make_window(s, pos);
  bool took_anything = false;
  bool negative = false;
  if (!w.at_end() && (w.peek() == '+' || w.peek() == '-')) {
    negative = w.peek() == '-';
    took_anything = true;
    ++w.pos;
  }
  // Digits wrap modulo 2^32: only the low 32 bits of the written number are kept.
  std::uint32_t magnitude = 0;
  bool has_digit = false;
  for (; !w.at_end(); ++w.pos) {
    const unsigned char c = to_upper_byte(w.peek());
    unsigned digit = 0;
    if (is_digit(c)) {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    if (digit >= base) break;
    magnitude = magnitude * base + digit;
    has_digit = true;
  }
  took_anything = took_anything || has_digit;
  // The 32-bit two's-complement value of the digits with their sign.
  const std::uint32_t bits = negative ? 0u - magnitude : magnitude;
  const auto as_long = static_cast<std::int32_t>(bits);
  const auto as_integer = static_cast<std::int16_t>(static_cast<std::uint16_t>(bits & 0xFFFFu));
  // The range conditions of the marks look at the sign applied to the digits' value.
  const std::int64_t signed_value =
      negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);

  if (took_anything && !w.at_end()) {
    const unsigned char mark = w.peek();
    if (mark == '%') {
      if (!has_digit || signed_value < -32768 || signed_value > 65535) {
        fail_run(FailureCode::TypeMismatch, where);
      }
      return as_integer;
    }
    if (mark == '&') {
      if (!has_digit || signed_value < std::numeric_limits<std::int32_t>::min() ||
          signed_value > std::numeric_limits<std::int32_t>::max()) {
        fail_run(FailureCode::TypeMismatch, where);
      }
      return as_long;
    }
  }
  // Upper 16 bits all zero: the lower 16 bits as a signed 16-bit integer; else the 32-bit value.
  if ((bits & 0xFFFF0000u) == 0) return as_integer;
  return as_long;
}

}  // namespace

// --- Texts ---------------------------------------------------------------------------------------

void text_assign(Text& target, const Text& source) {
  target = source;
}

Text text_concat(const Text& a, const Text& b, Site where) {
  if (a.size() + b.size() > static_cast<std::size_t>(kMaxTextLength)) {
    fail_run(FailureCode::IllegalFunctionCall, where);
  }
  Text result;
  result.reserve(a.size() + b.size());
  result += a;
  result += b;
  return result;
}

int text_length(const Text& s) {
  return static_cast<int>(s.size());
}

bool text_equal(const Text& a, const Text& b) {
  return a == b;
}

Text text_upper(const Text& s) {
  Text result = s;
  for (char& c : result) c = static_cast<char>(to_upper_byte(static_cast<unsigned char>(c)));
  return result;
}

Text text_left(const Text& s, int n, Site where) {
  if (n < 0) fail_run(FailureCode::IllegalFunctionCall, where);
  return s.substr(0, std::min(static_cast<std::size_t>(n), s.size()));
}

Text text_right(const Text& s, int n, Site where) {
  if (n < 0) fail_run(FailureCode::IllegalFunctionCall, where);
  const std::size_t k = std::min(static_cast<std::size_t>(n), s.size());
  return s.substr(s.size() - k);
}

Text text_mid(const Text& s, int start, int count, Site where) {
  if (count < 0) fail_run(FailureCode::IllegalFunctionCall, where);
  if (start < 1) fail_run(FailureCode::IllegalFunctionCall, where);
  const auto first = static_cast<std::size_t>(start - 1);
  if (first >= s.size()) return Text();
  return s.substr(first, std::min(static_cast<std::size_t>(count), s.size() - first));
}

int text_find(int start, const Text& s, const Text& pattern, Site where) {
  if (start < 1) fail_run(FailureCode::IllegalFunctionCall, where);
  if (s.empty()) return 0;
  const auto first = static_cast<std::size_t>(start - 1);
  if (pattern.empty()) return first < s.size() ? start : 0;
  if (first >= s.size()) return 0;
  const std::size_t found = s.find(pattern, first);
  return found == Text::npos ? 0 : static_cast<int>(found) + 1;
}

int text_find(const Text& s, const Text& pattern, Site where) {
  return text_find(1, s, pattern, where);
}

Text text_repeat(int n, const Text& s, Site where) {
  if (s.empty()) fail_run(FailureCode::IllegalFunctionCall, where);
  // A count that would make a text longer than any text may be is out of range as well.
  if (n < 0 || n > kMaxTextLength) fail_run(FailureCode::IllegalFunctionCall, where);
  return Text(static_cast<std::size_t>(n), s[0]);
}

void text_overwrite(Text& target, int start, int count, const Text& source, Site where) {
  if (start < 1 || count < 0) fail_run(FailureCode::IllegalFunctionCall, where);
  const auto first = static_cast<std::size_t>(start - 1);
  if (first >= target.size()) fail_run(FailureCode::IllegalFunctionCall, where);
  const std::size_t k =
      std::min({static_cast<std::size_t>(count), target.size() - first, source.size()});
  std::copy_n(source.begin(), k, target.begin() + static_cast<std::ptrdiff_t>(first));
}

void text_release(Text& v) {
  Text().swap(v);
}

// --- Conversions ---------------------------------------------------------------------------------

Text char_text(int code, Site where) {
  if (code < 0 || code > 255) fail_run(FailureCode::IllegalFunctionCall, where);
  return Text(1, static_cast<char>(static_cast<unsigned char>(code)));
}

Text int_to_text(Integer n) {
  const int value = n;  // wide enough for the magnitude of -32768
  Text result(1, value < 0 ? '-' : ' ');
  result += std::to_string(value < 0 ? -value : value);
  return result;
}

Text int_to_le_bytes(Integer n) {
  const auto bits = static_cast<std::uint16_t>(n);
  Text result(2, '\0');
  result[0] = static_cast<char>(static_cast<unsigned char>(bits & 0xFFu));
  result[1] = static_cast<char>(static_cast<unsigned char>(bits >> 8));
  return result;
}

Real text_to_number(const Text& s, Site where) {
  // Only blanks, tabs and line feeds come before the test for the "&" prefix.
  std::size_t pos = 0;
  while (pos < s.size() && is_leading_blank(static_cast<unsigned char>(s[pos]))) ++pos;
  if (pos < s.size() && s[pos] == '&') return read_prefixed(s, pos, where);

  Window w = make_window(s, pos);
  const DecimalNumber n = scan_decimal(w);
  const Real value = decimal_value(n, where);
  check_decimal_mark(w, n, value, where);
  return value;
}

Text argument_text(const std::vector<std::string>& arguments) {
  // The command tail as one line: the arguments joined with single blanks, and no more than the
  // bytes such a tail can hold.
  constexpr std::size_t kTailLimit = kCommandTailLimit;
  std::string tail;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) tail.push_back(' ');
    tail += arguments[i];
    if (tail.size() >= kTailLimit) break;
  }
  if (tail.size() > kTailLimit) tail.resize(kTailLimit);

  std::size_t first = 0;
  while (first < tail.size() && tail[first] == ' ') ++first;
  Text result;
  for (std::size_t i = first; i < tail.size(); ++i) {
    const auto c = static_cast<unsigned char>(tail[i]);
    if (c == '\r' || c == '\0') break;
    result.push_back(static_cast<char>(to_upper_byte(c)));
  }
  return result;
}

Real long_to_real(std::int64_t n) {
  return static_cast<Real>(n);
}

Single real_to_single(Real x) {
  // Beyond the largest single the value either still rounds down to it or goes to infinity; the
  // boundary is the midpoint between the largest single and 2^128, which rounds to infinity.
  constexpr Real kLargest = std::numeric_limits<Single>::max();
  const Real kInfinityFrom = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
  if (std::isfinite(x) && std::fabs(x) > kLargest) {
    const Single big = std::fabs(x) >= kInfinityFrom ? std::numeric_limits<Single>::infinity()
                                                     : std::numeric_limits<Single>::max();
    return x < 0 ? -big : big;
  }
  return static_cast<Single>(x);
}

Real real_trunc(Real x) {
  return std::trunc(x);
}

bool real_equal(Real x, Real y) {
  return x == y;
}

Integer real_to_int(Real x, Site where) {
  // Round to nearest with halfway cases going to the even neighbour. The fraction x - trunc(x)
  // is exact for every double, so the comparisons with 0.5 are exact too.
  Real rounded = std::trunc(x);
  const Real fraction = std::fabs(x - rounded);
  const Real step = x < 0 ? -1.0 : 1.0;
  // A fraction of one half leaves |x| below 2^52, so that `rounded` is a whole number that an
  // int64 holds exactly, and its parity is that of the integer.
  if (fraction > 0.5 || (fraction == 0.5 && static_cast<std::int64_t>(rounded) % 2 != 0)) {
    rounded += step;
  }
  // The range test comes after rounding; a NaN fails it as well.
  if (!(rounded >= -32768.0 && rounded <= 32767.0)) fail_run(FailureCode::Overflow, where);
  return static_cast<Integer>(rounded);
}

}  // namespace msgsift

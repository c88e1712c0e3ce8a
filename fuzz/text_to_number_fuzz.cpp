// text_to_number on any text: it gives a number or ends the run with "Overflow" or "Type
// mismatch", nothing else; and on the plain forms that other code can read too it gives exactly
// their value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "rt/base/text.h"

namespace {

using msgsift::fuzz::check;

constexpr std::size_t kMaxInput = 600;  // past the 255 bytes that the reading looks at

bool is_digit(char ch) {
  return ch >= '0' && ch <= '9';
}
bool is_hex_digit(char ch) {
  return is_digit(ch) || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f');
}

// Leading blanks, tabs and line feeds are skipped by both forms.
std::size_t after_leading_blanks(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
  return i;
}

// The value that a plain whole number of up to 15 digits (a sign, digits, then a byte that can
// be neither part of a number nor a type mark) must give: every such number is exact.
std::optional<double> plain_whole_number(const std::string& s) {
  std::size_t i = after_leading_blanks(s);
  const std::size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t digits_start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  const std::size_t digits = i - digits_start;
  if (digits == 0 || digits > 15) return std::nullopt;
  // The number must end the text or be followed by a byte that no rule looks at.
  if (i < s.size()) {
    const char next = s[i];
    if (next == '.' || next == 'E' || next == 'e' || next == 'D' || next == 'd' || next == '%' ||
        next == '&' || next == '!' || next == '#' || next == '@' || next == ' ' || next == '\t' ||
        next == '\n' || next == '\r' || is_digit(next)) {
      return std::nullopt;
    }
  }
  return std::strtod(s.substr(start, i - start).c_str(), nullptr);
}

// &H with one to four hexadecimal digits and no sign, then the end of the text: the 16-bit
// two's-complement reading of the digits.
std::optional<double> short_hexadecimal(const std::string& s) {
  std::size_t i = after_leading_blanks(s);
  if (s.size() < i + 3 || s[i] != '&' || (s[i + 1] != 'H' && s[i + 1] != 'h')) return std::nullopt;
  const std::string digits = s.substr(i + 2);
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  for (char ch : digits) {
    if (!is_hex_digit(ch)) return std::nullopt;
  }
  const long value = std::strtol(digits.c_str(), nullptr, 16);
  return static_cast<double>(static_cast<std::int16_t>(static_cast<std::uint16_t>(value)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return -1;
  const std::string text(reinterpret_cast<const char*>(data), size);
  double value = 0;
  bool returned = false;
  const msgsift::fuzz::Outcome outcome = msgsift::fuzz::run_body([&] {
    value = msgsift::text_to_number(text);
    returned = true;
  });
  msgsift::fuzz::check_ending(outcome, {"Overflow", "Type mismatch"});
  check(returned == (outcome.exit_code == 0), "a result and a failure at once", text);
  if (!returned) return 0;
  check(std::isfinite(value), "a number that is not finite", text);
  if (const auto expected = plain_whole_number(text))
    check(value == *expected, "a plain whole number read wrongly", text);
  if (const auto expected = short_hexadecimal(text))
    check(value == *expected, "a short &H number read wrongly", text);
  return 0;
}

// The tag rules of a capture's header lines.
#include "capture/header.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace msgsift {
namespace {

// The digits of text, in order, into `digits` (never longer than the text itself).
void keep_digits_into(Text& digits, std::string_view text) {
  digits.clear();
  for (const char ch : text) {
    if (ch >= '0' && ch <= '9') digits.push_back(ch);
  }
}

// extract_value with the tag found at position p of the upper-cased line (0: not found), as a
// view of the line.
std::string_view value_at(std::string_view line, int p) {
  // Without the tag the value is the line less its first four characters; a line as short as
  // "TO:" has none.
  const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(line.size()) - p - 4;
  std::string_view value = line;
  value.remove_prefix(value.size() - std::min<std::size_t>(value.size(), count < 0 ? 0 : count));
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (value.empty()) return {};

  // The first separator of the list two blanks, tab, line feed, carriage return that occurs
  // ends the value, wherever the others stand: one pass notes the first of each, and two blanks
  // end it at once, being first in the list. Only the bytes up to a blank can be separators:
  // they are found sixteen at a time, and looked at one by one in order.
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t tab = kNone;
  std::size_t line_feed = kNone;
  std::size_t carriage_return = kNone;
  const char* const bytes = value.data();
  const std::size_t size = value.size();
  // Notes the byte at i (at most a blank); true when two blanks begin there.
  const auto two_blanks_at = [&](std::size_t i) {
    const auto ch = static_cast<unsigned char>(bytes[i]);
    if (ch == ' ') return i + 1 < size && bytes[i + 1] == ' ';
    if (ch == '\t') {
      tab = std::min(tab, i);
    } else if (ch == '\n') {
      line_feed = std::min(line_feed, i);
    } else if (ch == '\r') {
      carriage_return = std::min(carriage_return, i);
    }
    return false;
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' ');
  const auto up_to_blank_of_16 = [&](const char* from) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, blank), v)));
  };
  for (; i + 16 <= size; i += 16) {
    for (unsigned mask = up_to_blank_of_16(bytes + i); mask != 0; mask &= mask - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (two_blanks_at(at)) return value.substr(0, at);
    }
  }
  // The value is the end of the line: its last bytes, fewer than sixteen, are read as the sixteen
  // bytes that end the line whenever the line has them (a value shorter than sixteen included),
  // the bytes before i left out.
  if (i < size && line.size() >= 16) {
    const std::size_t skip = 16 - (size - i);
    for (unsigned mask = up_to_blank_of_16(bytes + size - 16) & (~0u << skip); mask != 0;
         mask &= mask - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask)) - skip;
      if (two_blanks_at(at)) return value.substr(0, at);
    }
    i = size;
  }
#endif
  for (; i < size; ++i) {
    if (static_cast<unsigned char>(bytes[i]) <= ' ' && two_blanks_at(i)) return value.substr(0, i);
  }
  for (const std::size_t at : {tab, line_feed, carriage_return}) {
    if (at != kNone) return value.substr(0, at);
  }
  return value;
}

// Where each tag first stands in the upper-cased line, 1-based; 0 where it does not. Every tag
// ends in a colon, so one pass over the line's colons finds the first of each; the letters
// before a colon are upper-cased as they are compared, so the line itself is never copied.
struct TagPositions {
  int date = 0;
  int time = 0;
  int from = 0;
  int to = 0;
  int two_blanks_to = 0;  // "  TO:", where the addressee is taken from
  int subject = 0;
  int conference = 0;
};

// `count` bytes from `at` as one little-endian number, the first byte lowest.
std::uint32_t bytes_word(const char* at, std::size_t count) {
  std::uint32_t word = 0;
  std::memcpy(&word, at, count);
  return word;
}

// The letters of an upper-case tag (without its colon) as bytes_word reads them.
constexpr std::uint32_t letters_word(std::string_view letters) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    word |= static_cast<std::uint32_t>(static_cast<unsigned char>(letters[i])) << (8 * i);
  }
  return word;
}

// Clearing bit 5 of a byte makes a lower-case letter upper-case; the only bytes it turns into an
// upper-case letter are that letter and its lower-case form, so a word of letters compared under
// this mask matches them in any letter case and nothing else.
constexpr std::uint32_t kUpperMask4 = 0xDFDFDFDFu;
constexpr std::uint32_t kUpperMask2 = 0xDFDFu;

TagPositions find_tags(std::string_view line) {
  TagPositions at;
  const char* const bytes = line.data();
  const auto note = [](int& position, std::size_t start) {
    if (position == 0) position = static_cast<int>(start + 1);
  };
  const auto at_colon = [&](std::size_t colon) {
    // The four letters before the colon tell a five-character tag; the two before it "TO:".
    if (colon >= 4) {
      switch (bytes_word(bytes + colon - 4, 4) & kUpperMask4) {
        case letters_word("DATE"):
          note(at.date, colon - 4);
          break;
        case letters_word("TIME"):
          note(at.time, colon - 4);
          break;
        case letters_word("FROM"):
          note(at.from, colon - 4);
          break;
        case letters_word("SUBJ"):
          note(at.subject, colon - 4);
          break;
        case letters_word("CONF"):
          note(at.conference, colon - 4);
          break;
        default:
          break;
      }
    }
    if (colon >= 2 && (bytes_word(bytes + colon - 2, 2) & kUpperMask2) == letters_word("TO")) {
      note(at.to, colon - 2);
      if (colon >= 4 && bytes[colon - 4] == ' ' && bytes[colon - 3] == ' ') {
        note(at.two_blanks_to, colon - 4);
      }
    }
  };
  // The colons in order, sixteen bytes at a time; the last sixteen of a line of sixteen or more
  // are read as one piece that may overlap the bytes already looked at.
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i colons = _mm_set1_epi8(':');
  const auto colons_of_16 = [&](std::size_t from) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + from));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, colons)));
  };
  for (; i + 16 <= line.size(); i += 16) {
    for (unsigned mask = colons_of_16(i); mask != 0; mask &= mask - 1) {
      at_colon(i + static_cast<std::size_t>(__builtin_ctz(mask)));
    }
  }
  if (i < line.size() && line.size() >= 16) {
    const std::size_t from = line.size() - 16;
    for (unsigned mask = colons_of_16(from) & (~0u << (i - from)); mask != 0; mask &= mask - 1) {
      at_colon(from + static_cast<std::size_t>(__builtin_ctz(mask)));
    }
    i = line.size();
  }
#endif
  for (; i < line.size(); ++i) {
    if (bytes[i] == ':') at_colon(i);
  }
  return at;
}

}  // namespace

void parse_header_line(HeaderFields& fields, std::string_view line) {
  const TagPositions at = find_tags(line);

  if (const int p = at.date; p > 0) {
    // All the text after the tag, unchanged.
    const std::string_view value = line.substr(static_cast<std::size_t>(p) + 4);
    // A date when the next dash after the first stands three on: the two bytes between are no
    // dashes, and the third is one.
    const std::size_t dash = value.find('-');
    if (dash != std::string_view::npos && dash + 3 < value.size() && value[dash + 1] != '-' &&
        value[dash + 2] != '-' && value[dash + 3] == '-') {
      // Two characters of month before the first dash; a shorter month starts at the value's start.
      fields.date.assign(value.substr(dash < 2 ? 0 : dash - 2, 8));
    }
    if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
      normalise_time(fields, value, static_cast<int>(colon) + 1);
    }
  }

  if (at.time > 0) {
    const std::string_view value = value_at(line, at.time);
    if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
      normalise_time(fields, value, static_cast<int>(colon) + 1);
    }
  }

  if (at.from > 0) fields.from.assign(value_at(line, at.from));

  // Fires on "TO:" anywhere, but the value is taken after "  TO:".
  if (at.to > 0) fields.to.assign(value_at(line, at.two_blanks_to));

  if (at.subject > 0) fields.subject.assign(value_at(line, at.subject));

  if (at.conference > 0) {
    const std::string_view value = value_at(line, at.conference);
    if (!value.empty()) keep_digits_into(fields.conference_digits, value);
  }
}

Text extract_value(std::string_view line, std::string_view tag) {
  return Text(value_at(line, text_find(text_upper(Text(line)), Text(tag))));
}

Text keep_digits(std::string_view text) {
  Text digits;
  keep_digits_into(digits, text);
  return digits;
}

void normalise_time(HeaderFields& fields, std::string_view value, int c) {
  // Hours, colon and minutes; a colon at the value's first or second character starts the
  // window at the value's start.
  const std::size_t start = c - 2 < 1 ? 0 : static_cast<std::size_t>(c - 3);
  // The digits of the window, at most five of them.
  char digits[5];
  std::size_t count = 0;
  for (const char ch : start < value.size() ? value.substr(start, 5) : std::string_view()) {
    if (ch >= '0' && ch <= '9') digits[count++] = ch;
  }
  if (count == 4) {
    const char time[] = {digits[0], digits[1], ':', digits[2], digits[3]};
    fields.time.assign(time, sizeof time);
  } else {
    fields.time = "12:00";
  }
}

}  // namespace msgsift

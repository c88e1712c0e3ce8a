// The cells' code-page-437 bytes in the character set of the user's locale.
//
// In a UTF-8 locale every byte is its glyph in UTF-8 (cp437.h). In any other codeset a byte is
// shown as the codeset's own character for its glyph where the codeset has one as a single
// printable byte (so é, ü, £ and ½ in ISO-8859-1); a box-drawing glyph (and the few others the
// line-drawing set holds exactly: ▒ ° ± · π ≤ ≥ £) that the codeset lacks is shown through the
// terminal's line-drawing set (DEC special graphics), its double lines as single ones; every
// other byte is "?". Each byte is one character, one terminal column, in every codeset: cells
// stay where they are whatever the character set, and no entry holds a control byte.
//
// A character set made without the line-drawing set (for a stream, which carries no control
// sequences) shows those glyphs as "?" too.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "rt/base/shown.h"  // locale_codeset

namespace msgsift {

// The bytes that switch the terminal's character set to the line-drawing set and back to ASCII.
inline constexpr std::string_view kEnterLineDrawing = "\x1b(0";
inline constexpr std::string_view kLeaveLineDrawing = "\x1b(B";

class CharacterSet {
 public:
  // For a codeset as the C library names it ("UTF-8", "ISO-8859-1", "ANSI_X3.4-1968"). A
  // codeset that cannot be converted to is taken as ASCII.
  CharacterSet(std::string_view codeset, bool line_drawing);
  // The UTF-8 character set, the one built by default.
  static const CharacterSet& utf8();

  bool is_utf8() const { return utf8_; }
  // What the terminal is sent for this byte's cell: the character (one to three bytes), or,
  // when line_drawing(byte), the byte that stands for it in the line-drawing set.
  std::string_view text(unsigned char byte) const {
    const Entry& e = entries_[byte];
    return {e.bytes.data(), e.size};
  }
  bool line_drawing(unsigned char byte) const { return entries_[byte].line_drawing; }
  // Whether any byte is shown through the line-drawing set.
  bool uses_line_drawing() const { return uses_line_drawing_; }

  // Appends code-page-437 bytes of a stream as this character set shows them: tab, carriage
  // return and line feed as they are, every other byte as text(byte). Only for a character set
  // made without the line-drawing set.
  void append_stream(std::string_view bytes, std::string& out) const;

 private:
  CharacterSet();  // UTF-8

  struct Entry {
    std::array<char, 3> bytes{};
    unsigned char size = 0;
    bool line_drawing = false;
  };
  std::array<Entry, 256> entries_{};
  bool utf8_ = true;
  bool uses_line_drawing_ = false;
};

}  // namespace msgsift

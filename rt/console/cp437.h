// Code page 437 as the terminal shows it: every cell byte has one Unicode glyph, sent in UTF-8
// (or, in another codeset, as charset.h makes it).
//
// Bytes 1-31 and 127 are their graphic glyphs (a smiling face, a heart, arrows, a house), never
// control characters, so no byte of message text can act on the user's terminal. Bytes 0 and 255
// show as blanks. Used by the terminal backend for output and, the other way round, for typed
// non-ASCII characters.
#pragma once

#include <string>
#include <string_view>

namespace msgsift {

// The Unicode code point of the glyph shown for this byte.
char32_t cp437_code_point(unsigned char byte);
// The glyph of this byte in UTF-8: one to three bytes, never a control character.
std::string_view cp437_utf8(unsigned char byte);
// Appends the UTF-8 form of a code point (up to U+10FFFF; anything else becomes U+FFFD).
void append_utf8(std::string& out, char32_t code_point);
// The byte 128-255 whose glyph is this code point (U+00A0, the no-break space, gives 255);
// -1 when code page 437 has no such upper-half glyph.
int cp437_byte_for(char32_t code_point);

}  // namespace msgsift

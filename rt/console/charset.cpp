#include "rt/console/charset.h"

#include <iconv.h>

#include <utility>

#include "rt/base/shown.h"
#include "rt/console/cp437.h"

namespace msgsift {

namespace {

// The line-drawing set's stand-ins, by code-page-437 byte. The box pieces keep their shape, a
// double line becoming a single one (the set has single lines only); the rest are exact.
constexpr std::pair<unsigned char, char> kLineDrawing[] = {
    {177, 'a'},  // ▒
    {179, 'x'},  // │
    {180, 'u'},  // ┤
    {181, 'u'},  // ╡
    {182, 'u'},  // ╢
    {183, 'k'},  // ╖
    {184, 'k'},  // ╕
    {185, 'u'},  // ╣
    {186, 'x'},  // ║
    {187, 'k'},  // ╗
    {188, 'j'},  // ╝
    {189, 'j'},  // ╜
    {190, 'j'},  // ╛
    {191, 'k'},  // ┐
    {192, 'm'},  // └
    {193, 'v'},  // ┴
    {194, 'w'},  // ┬
    {195, 't'},  // ├
    {196, 'q'},  // ─
    {197, 'n'},  // ┼
    {198, 't'},  // ╞
    {199, 't'},  // ╟
    {200, 'm'},  // ╚
    {201, 'l'},  // ╔
    {202, 'v'},  // ╩
    {203, 'w'},  // ╦
    {204, 't'},  // ╠
    {205, 'q'},  // ═
    {206, 'n'},  // ╬
    {207, 'v'},  // ╧
    {208, 'v'},  // ╨
    {209, 'w'},  // ╤
    {210, 'w'},  // ╥
    {211, 'm'},  // ╙
    {212, 'm'},  // ╘
    {213, 'l'},  // ╒
    {214, 'l'},  // ╓
    {215, 'n'},  // ╫
    {216, 'n'},  // ╪
    {217, 'j'},  // ┘
    {218, 'l'},  // ┌
    {156, '}'},  // £
    {227, '{'},  // π
    {241, 'g'},  // ±
    {242, 'z'},  // ≥
    {243, 'y'},  // ≤
    {248, 'f'},  // °
    {250, '~'},  // ·
};

// A byte the terminal shows as a character of its own: not a C0 control, DEL, or an 8-bit
// control (which a terminal in an 8-bit codeset may act on).
bool printable_byte(unsigned char byte) {
  return byte >= 0x20 && byte != 0x7F && (byte < 0x80 || byte >= 0xA0);
}

// The glyph of a code-page-437 byte as one printable byte of the codeset, if it has one. Only a
// single byte is taken: in the codesets of more than one byte a character, the characters of
// several bytes are those a terminal shows two columns wide.
bool convert_glyph(iconv_t cd, unsigned char byte, char& converted) {
  const std::string_view utf8 = cp437_utf8(byte);
  char in_bytes[4];
  utf8.copy(in_bytes, utf8.size());
  char* in = in_bytes;
  std::size_t in_left = utf8.size();
  char out_bytes[16];
  char* out = out_bytes;
  std::size_t out_left = sizeof out_bytes;
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (::iconv(cd, &in, &in_left, &out, &out_left) == static_cast<std::size_t>(-1)) return false;
  // A codeset with shift states ends in its initial state.
  if (::iconv(cd, nullptr, nullptr, &out, &out_left) == static_cast<std::size_t>(-1)) return false;
  if (in_left != 0 || out - out_bytes != 1) return false;
  converted = out_bytes[0];
  return printable_byte(static_cast<unsigned char>(converted));
}

}  // namespace

CharacterSet::CharacterSet() {
  for (int b = 0; b < 256; ++b) {
    const std::string_view glyph = cp437_utf8(static_cast<unsigned char>(b));
    Entry& e = entries_[static_cast<std::size_t>(b)];
    glyph.copy(e.bytes.data(), e.bytes.size());
    e.size = static_cast<unsigned char>(glyph.size());
  }
}

const CharacterSet& CharacterSet::utf8() {
  static const CharacterSet set;
  return set;
}

CharacterSet::CharacterSet(std::string_view codeset, bool line_drawing) : CharacterSet() {
  if (names_utf8(codeset)) return;
  utf8_ = false;
  const std::string to(codeset);
  const iconv_t none = reinterpret_cast<iconv_t>(-1);
  const iconv_t cd = ::iconv_open(to.c_str(), "UTF-8");
  std::array<bool, 256> native{};
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    char converted = '?';
    if (cd != none) {
      native[byte] = convert_glyph(cd, byte, converted);
    } else if (cp437_code_point(byte) < 0x7F) {
      converted = static_cast<char>(cp437_code_point(byte));  // taken as ASCII
      native[byte] = true;
    }
    Entry& e = entries_[byte];
    e.bytes[0] = native[byte] ? converted : '?';
    e.size = 1;
  }
  if (cd != none) ::iconv_close(cd);
  if (!line_drawing) return;
  for (const auto& [byte, stand_in] : kLineDrawing) {
    if (native[byte]) continue;
    Entry& e = entries_[byte];
    e.bytes[0] = stand_in;
    e.line_drawing = true;
    uses_line_drawing_ = true;
  }
}

void CharacterSet::append_stream(std::string_view bytes, std::string& out) const {
  for (const char ch : bytes) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte == 9 || byte == 10 || byte == 13) {
      out += ch;
    } else {
      out += text(byte);
    }
  }
}

}  // namespace msgsift

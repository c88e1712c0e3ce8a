#include "rt/base/shown.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdlib>

namespace msgsift {
namespace {

// The codeset part of a locale name: "en_US.ISO-8859-1@euro" gives "ISO-8859-1".
std::string_view codeset_in_name(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return {};
  name.remove_prefix(dot + 1);
  return name.substr(0, name.find('@'));
}

// The codeset name in capitals, without its dashes and underscores: "iso_8859-1" is "ISO88591".
std::string folded(std::string_view codeset) {
  std::string out;
  for (const char ch : codeset) {
    if (ch != '-' && ch != '_') out += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
  }
  return out;
}

// The length of the valid UTF-8 sequence at the start of `bytes` that encodes a character other
// than a C1 control, else 0: overlong forms, surrogates, code points past U+10FFFF and sequences
// cut short are not valid.
std::size_t utf8_character(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  char32_t code = 0;
  char32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    least = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (at(i) & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  if (code <= 0x9F) return 0;  // a C1 control
  return length;
}

// Goes through `bytes` a piece at a time: `text(piece)` for printable text, `escaped(byte)` for a
// byte that is a control or no text in `encoding`.
template <typename Text, typename Escaped>
void each_piece(std::string_view bytes, Encoding encoding, const Text& text,
                const Escaped& escaped) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    if (byte >= 0x20 && byte < 0x7F) {
      length = 1;
    } else if (byte >= 0x80) {
      switch (encoding) {
        case Encoding::Utf8:
          length = utf8_character(bytes.substr(i));
          break;
        case Encoding::SingleByte:
          length = byte >= 0xA0 ? 1 : 0;
          break;
        case Encoding::Ascii:
          break;
      }
    }
    if (length == 0) {
      escaped(byte);
      ++i;
    } else {
      text(bytes.substr(i, length));
      i += length;
    }
  }
}

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

// The letter of C's escape for a control byte, or 0 when C has none.
char escape_letter(unsigned char byte) {
  switch (byte) {
    case 0x1B:
      return 'e';
    case 0x07:
      return 'a';
    case 0x08:
      return 'b';
    case 0x09:
      return 't';
    case 0x0A:
      return 'n';
    case 0x0B:
      return 'v';
    case 0x0C:
      return 'f';
    case 0x0D:
      return 'r';
    default:
      return 0;
  }
}

// The escape of a byte that is no text: C's letter for it where C has one, else "\\xHH".
void append_escape(std::string& out, unsigned char byte) {
  if (const char letter = escape_letter(byte)) {
    out += '\\';
    out += letter;
  } else {
    append_hex(out, byte);
  }
}

// A byte that stands for itself in a shell word outside quotes.
bool plain_in_shell(unsigned char byte) {
  const bool letter = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
  const bool digit = byte >= '0' && byte <= '9';
  return letter || digit ||
         std::string_view("._/+,:@%=-").find(static_cast<char>(byte)) != std::string_view::npos;
}

}  // namespace

std::string locale_codeset() {
  // The environment's locale is taken for the moment of the asking and the program's own put
  // back: texts are compared and upper-cased byte by byte, in the C locale.
  const std::string own = ::setlocale(LC_CTYPE, nullptr);
  if (::setlocale(LC_CTYPE, "") != nullptr) {
    std::string codeset = ::nl_langinfo(CODESET);
    ::setlocale(LC_CTYPE, own.c_str());
    return codeset;
  }
  // The locale named is not installed: its name still tells what the terminal was set up for.
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* name = std::getenv(variable);
    if (name == nullptr || *name == '\0') continue;
    const std::string_view codeset = codeset_in_name(name);
    if (!codeset.empty()) return std::string(codeset);
    break;
  }
  return ::nl_langinfo(CODESET);
}

bool names_utf8(std::string_view codeset) {
  return folded(codeset) == "UTF8";
}

Encoding encoding_of(std::string_view codeset) {
  if (names_utf8(codeset)) return Encoding::Utf8;
  // The 8-bit codesets, in which every byte from 160 on is a character of its own. Any other
  // (ASCII, and those that take several bytes for a character) has no character of one such byte.
  const std::string name = folded(codeset);
  for (const std::string_view family :
       {"ISO8859", "KOI8", "CP125", "WINDOWS125", "TIS620", "GEORGIANPS", "PT154"}) {
    if (name.starts_with(family)) return Encoding::SingleByte;
  }
  return Encoding::Ascii;
}

Encoding locale_encoding() {
  return encoding_of(locale_codeset());
}

Encoding encoding_for(std::string_view bytes) {
  for (const char ch : bytes) {
    if (static_cast<unsigned char>(ch) >= 0x80) return locale_encoding();
  }
  return Encoding::Ascii;
}

std::string shown(std::string_view outside, Encoding encoding) {
  bool cut = false;
  if (outside.size() > kShownLimit) {
    std::size_t end = kShownLimit;
    // Not inside a character: back to the start of the one the limit falls in.
    if (encoding == Encoding::Utf8) {
      for (int back = 0;
           back < 3 && end > 0 && (static_cast<unsigned char>(outside[end]) & 0xC0) == 0x80;
           ++back) {
        --end;
      }
    }
    outside = outside.substr(0, end);
    cut = true;
  }
  std::string out;
  out.reserve(outside.size() + 8);
  each_piece(
      outside, encoding,
      [&](std::string_view text) {
        if (text == "\\") {
          out += "\\\\";
        } else {
          out += text;
        }
      },
      [&](unsigned char byte) { append_escape(out, byte); });
  if (cut) out += "...";
  return out;
}

std::string shown(std::string_view outside) {
  return shown(outside, encoding_for(outside));
}

std::string controls_escaped(std::string_view line, Encoding encoding) {
  std::string out;
  out.reserve(line.size());
  each_piece(
      line, encoding, [&](std::string_view text) { out += text; },
      [&](unsigned char byte) { append_escape(out, byte); });
  return out;
}

std::string controls_escaped(std::string_view line) {
  return controls_escaped(line, encoding_for(line));
}

std::string shell_word(std::string_view name, Encoding encoding) {
  bool plain = !name.empty();
  bool controls = false;
  each_piece(
      name, encoding,
      [&](std::string_view text) {
        if (text.size() > 1 || !plain_in_shell(static_cast<unsigned char>(text[0]))) {
          plain = false;
        }
      },
      [&](unsigned char) { controls = true; });
  if (plain && !controls) return std::string(name);
  if (!controls) {
    std::string quoted = "'";
    for (const char ch : name) {
      if (ch == '\'') {
        quoted += "'\\''";
      } else {
        quoted += ch;
      }
    }
    return quoted + "'";
  }
  std::string quoted = "$'";
  each_piece(
      name, encoding,
      [&](std::string_view text) {
        if (text == "\\" || text == "'") quoted += '\\';
        quoted += text;
      },
      [&](unsigned char byte) { append_hex(quoted, byte); });
  return quoted + "'";
}

std::string shell_word(std::string_view name) {
  return shell_word(name, encoding_for(name));
}

}  // namespace msgsift

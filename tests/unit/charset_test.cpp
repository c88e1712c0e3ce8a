// The cells' code-page-437 bytes in the locale's character set: the table of every byte in
// UTF-8, ISO-8859-1 and ASCII, the stream form for a terminal that cannot show the screen, the
// terminal names that cannot show it, and the codeset read from the environment.
#include "rt/console/charset.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/console/cp437.h"
#include "rt/console/tty.h"

namespace msgsift {
namespace {

constexpr std::string_view kLatin1 = "ISO-8859-1";
constexpr std::string_view kAscii = "ANSI_X3.4-1968";  // the C locale's codeset

// The one code point of a UTF-8 text, or -1 when it holds none or more than one.
std::int64_t only_code_point(std::string_view utf8) {
  if (utf8.empty()) return -1;
  const auto lead = static_cast<unsigned char>(utf8[0]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (utf8.size() != length) return -1;
  std::int64_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i)
    cp = cp << 6 | (static_cast<unsigned char>(utf8[i]) & 0x3F);
  return cp;
}

bool control_byte(unsigned char b) {
  return b < 0x20 || b == 0x7F || (b >= 0x80 && b < 0xA0);
}

// What each byte becomes: in UTF-8 its glyph; in ISO-8859-1 and ASCII the codeset's own byte
// for it, its stand-in in the line-drawing set (a letter there), or "?".
struct Landmark {
  int byte;
  std::string_view utf8;
  std::string_view latin1;  // "LD x": x in the line-drawing set
  std::string_view ascii;
};
const Landmark kLandmarks[] = {
    {0, " ", " ", " "},         {1, "☺", "?", "?"},         {7, "•", "?", "?"},
    {20, "¶", "\xB6", "?"},     {27, "←", "?", "?"},        {32, " ", " ", " "},
    {63, "?", "?", "?"},        {65, "A", "A", "A"},        {126, "~", "~", "~"},
    {127, "⌂", "?", "?"},       {129, "ü", "\xFC", "?"},    {130, "é", "\xE9", "?"},
    {156, "£", "\xA3", "LD }"}, {171, "½", "\xBD", "?"},    {176, "░", "?", "?"},
    {177, "▒", "LD a", "LD a"}, {179, "│", "LD x", "LD x"}, {181, "╡", "LD u", "LD u"},
    {189, "╜", "LD j", "LD j"}, {197, "┼", "LD n", "LD n"}, {201, "╔", "LD l", "LD l"},
    {205, "═", "LD q", "LD q"}, {206, "╬", "LD n", "LD n"}, {213, "╒", "LD l", "LD l"},
    {219, "█", "?", "?"},       {225, "ß", "\xDF", "?"},    {227, "π", "LD {", "LD {"},
    {241, "±", "\xB1", "LD g"}, {248, "°", "\xB0", "LD f"}, {250, "·", "\xB7", "LD ~"},
    {254, "■", "?", "?"},       {255, " ", " ", " "},
};

std::string shown(const CharacterSet& set, unsigned char byte) {
  const std::string text(set.text(byte));
  return set.line_drawing(byte) ? "LD " + text : text;
}

TEST(CharacterSet, EveryByteInUtf8Latin1AndAscii) {
  const CharacterSet utf8("UTF-8", true);
  const CharacterSet latin1(kLatin1, true);
  const CharacterSet ascii(kAscii, true);
  EXPECT_TRUE(utf8.is_utf8());
  EXPECT_FALSE(latin1.is_utf8());
  EXPECT_FALSE(utf8.uses_line_drawing());
  EXPECT_TRUE(latin1.uses_line_drawing());
  EXPECT_TRUE(CharacterSet("utf8", true).is_utf8()) << "the name as a locale may spell it";

  for (const Landmark& l : kLandmarks) {
    const auto b = static_cast<unsigned char>(l.byte);
    EXPECT_EQ(shown(utf8, b), l.utf8) << l.byte;
    EXPECT_EQ(shown(latin1, b), l.latin1) << l.byte;
    EXPECT_EQ(shown(ascii, b), l.ascii) << l.byte;
  }

  int latin1_native = 0;
  int ascii_native = 0;
  for (int i = 0; i < 256; ++i) {
    const auto b = static_cast<unsigned char>(i);
    const char32_t glyph = cp437_code_point(b);
    // UTF-8: the glyph as today, one code point, no control character.
    EXPECT_EQ(utf8.text(b), cp437_utf8(b)) << i;
    EXPECT_EQ(only_code_point(utf8.text(b)), static_cast<std::int64_t>(glyph)) << i;
    EXPECT_FALSE(utf8.line_drawing(b)) << i;
    // ISO-8859-1 and ASCII: one byte a cell, never a control byte (so never a byte of a control
    // sequence), and the byte is the glyph itself whenever the codeset has it.
    for (const CharacterSet* set : {&latin1, &ascii}) {
      const bool is_latin1 = set == &latin1;
      const std::string_view text = set->text(b);
      ASSERT_EQ(text.size(), 1u) << i;
      const auto out = static_cast<unsigned char>(text[0]);
      EXPECT_FALSE(control_byte(out)) << i;
      const char32_t limit = is_latin1 ? 0x100 : 0x7F;
      if (set->line_drawing(b)) {
        EXPECT_GE(glyph, limit) << i << ": the codeset has it";
        EXPECT_NE(std::string_view("afgjklmnqtuvwxyz{}~").find(text[0]), std::string_view::npos)
            << i;
      } else if (glyph < limit) {
        EXPECT_EQ(out, glyph) << i;
        ++(is_latin1 ? latin1_native : ascii_native);
      } else {
        EXPECT_EQ(text, "?") << i;
      }
    }
  }
  // ASCII: the printable bytes and the two blanks; ISO-8859-1 has 54 glyphs more: the accented
  // letters, currency, fractions and signs of the upper half, and the pilcrow and section sign.
  EXPECT_EQ(ascii_native, 95 + 2);
  EXPECT_EQ(latin1_native, 95 + 2 + 54);
}

// Without the line-drawing set (for a stream) the box characters are "?" too; tab, CR and LF
// stay what they are and every other byte is one character of the codeset, so that message
// text cannot command the terminal.
TEST(CharacterSet, StreamFormCarriesNoControl) {
  const std::string hostile =
      "\x1b]52;c;aGk=\x07\x1b[2J\x9b"
      "31m\x0e\x0fok\t\xc9\xcd\xbb\x82\r\n";
  struct Case {
    std::string_view codeset;
    std::string expected;
  };
  const Case cases[] = {
      {kAscii, "?]52;c;aGk=??[2J?31m??ok\t????\r\n"},
      {kLatin1,
       "?]52;c;aGk=??[2J\xA2"
       "31m??ok\t???\xE9\r\n"},
      {"UTF-8", "←]52;c;aGk=•←[2J¢31m♫☼ok\t╔═╗é\r\n"},
  };
  for (const Case& c : cases) {
    const CharacterSet set(c.codeset, false);
    EXPECT_FALSE(set.uses_line_drawing()) << c.codeset;
    std::string out;
    set.append_stream(hostile, out);
    EXPECT_EQ(out, c.expected) << c.codeset;
  }
}

// The terminals that cannot place a cursor are told by name; the others get the screen.
TEST(CharacterSet, TerminalNamesThatCannotShowTheScreen) {
  EXPECT_FALSE(terminal_can_show_screen(nullptr));
  for (const char* name : {"", "dumb", "unknown"}) {
    EXPECT_FALSE(terminal_can_show_screen(name)) << name;
  }
  for (const char* name : {"xterm-256color", "xterm", "screen", "tmux-256color", "linux", "vt100",
                           "dumb-emacs-ansi"}) {
    EXPECT_TRUE(terminal_can_show_screen(name)) << name;
  }
}

// Sets environment variables for the life of the object, then puts them back.
class Environment {
 public:
  Environment(std::initializer_list<std::pair<const char*, const char*>> settings) {
    for (const auto& [name, value] : settings) {
      const char* old = getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value != nullptr) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The codeset comes from LC_ALL, else LC_CTYPE, else LANG; a locale that is not installed still
// names its codeset; the program's own locale is not changed by the looking.
TEST(CharacterSet, CodesetOfTheEnvironment) {
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    std::string codeset;
  };
  const Case cases[] = {
      {"C.UTF-8", nullptr, nullptr, "UTF-8"},
      {"C", nullptr, "C.UTF-8", std::string(kAscii)},
      {nullptr, nullptr, "C.UTF-8", "UTF-8"},
      {nullptr, "C.UTF-8", "C", "UTF-8"},
      {"", nullptr, "C.UTF-8", "UTF-8"},
      {nullptr, nullptr, nullptr, std::string(kAscii)},
      {"xx_NOWHERE.ISO-8859-1@euro", nullptr, "C.UTF-8", "ISO-8859-1"},
      {nullptr, nullptr, "xx_NOWHERE.UTF-8", "UTF-8"},
      {nullptr, nullptr, "xx_NOWHERE", std::string(kAscii)},
  };
  for (const Case& c : cases) {
    const Environment env{{"LC_ALL", c.lc_all}, {"LC_CTYPE", c.lc_ctype}, {"LANG", c.lang}};
    EXPECT_EQ(locale_codeset(), c.codeset)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-") << " "
        << (c.lang ? c.lang : "-");
  }
  EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
}

}  // namespace
}  // namespace msgsift

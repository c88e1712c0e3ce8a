// Outside bytes as the notes show them: every byte 0-255 in each encoding, UTF-8 sequences valid
// and not, the cut of a long value, and the shell words of suggested commands.
#include "rt/base/shown.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace msgsift {
namespace {

using namespace std::string_literals;

// Whether a text holds a byte that a terminal may act on: a C0 control, DEL or a byte 128-159,
// which is a C1 control of its own and the second byte of one in UTF-8 (no text in these tests
// holds such a byte inside another character).
bool holds_control(std::string_view text) {
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte <= 0x9F)) return true;
  }
  return false;
}

TEST(Shown, EveryByteAloneInEveryEncoding) {
  for (const Encoding encoding : {Encoding::Utf8, Encoding::SingleByte, Encoding::Ascii}) {
    for (int b = 0; b < 256; ++b) {
      const std::string byte(1, static_cast<char>(b));
      const std::string out = shown(byte, encoding);
      EXPECT_FALSE(holds_control(out)) << "byte " << b;
      const bool printable =
          (b >= 0x20 && b < 0x7F && b != '\\') || (encoding == Encoding::SingleByte && b >= 0xA0);
      if (printable) {
        EXPECT_EQ(out, byte) << "byte " << b;
      } else if (b != '\\') {
        EXPECT_EQ(out[0], '\\') << "byte " << b;
      }
    }
  }
}

TEST(Shown, Escapes) {
  struct Case {
    std::string in;
    Encoding encoding;
    std::string out;
  };
  const Case cases[] = {
      {"1,\x1b]0;pwned\a", Encoding::Utf8, "1,\\e]0;pwned\\a"},
      {"\x1b#8", Encoding::Utf8, "\\e#8"},
      {"\x1bP", Encoding::Ascii, "\\eP"},
      {"a\tb\nc\rd\be\vf\fg", Encoding::Utf8, "a\\tb\\nc\\rd\\be\\vf\\fg"},
      {"\0x\x7f"s, Encoding::Utf8, "\\x00x\\x7f"},
      {"back\\slash", Encoding::Utf8, "back\\\\slash"},
      {"\x9b"
       "2J",
       Encoding::SingleByte, "\\x9b2J"},
      {"\x8e"
       "BC",
       Encoding::Ascii, "\\x8eBC"},
      {"\xc3\x84"
       "BC.QWK",
       Encoding::Utf8,
       "\xc3\x84"
       "BC.QWK"},  // Ä, valid UTF-8
      {"\xc3\x84"
       "BC",
       Encoding::Ascii, "\\xc3\\x84BC"},
      {"\xc3\x84"
       "BC",
       Encoding::SingleByte,
       "\xc3\\x84"
       "BC"},  // Ã, then a C1 byte
      {"\xc2\x9b"
       "2J",
       Encoding::Utf8, "\\xc2\\x9b2J"},                              // U+009B, a C1 control
      {"\xc2\xa0", Encoding::Utf8, "\xc2\xa0"},                      // U+00A0 is text
      {"\xc0\xaf", Encoding::Utf8, "\\xc0\\xaf"},                    // overlong
      {"\xed\xa0\x80", Encoding::Utf8, "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", Encoding::Utf8, "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xe2\x82", Encoding::Utf8, "\\xe2\\x82"},                    // cut short
      {"\xe2\x82\xac", Encoding::Utf8, "\xe2\x82\xac"},              // €
      {"\xf0\x9f\x98\x80", Encoding::Utf8, "\xf0\x9f\x98\x80"},      // an emoji
  };
  for (const Case& c : cases) EXPECT_EQ(shown(c.in, c.encoding), c.out) << c.out;
}

TEST(Shown, LongValuesAreCutAtACharacter) {
  EXPECT_EQ(shown(std::string(kShownLimit, 'a'), Encoding::Utf8), std::string(kShownLimit, 'a'));
  EXPECT_EQ(shown(std::string(kShownLimit + 1, 'a'), Encoding::Utf8),
            std::string(kShownLimit, 'a') + "...");
  // A two-byte character across the limit is left out whole.
  const std::string across = std::string(kShownLimit - 1, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(shown(across, Encoding::Utf8), std::string(kShownLimit - 1, 'a') + "...");
  // Escapes lengthen what is shown, not what is cut.
  EXPECT_EQ(shown(std::string(300, '\x1b'), Encoding::Utf8).size(), 2 * kShownLimit + 3);
}

// The last guard of a line: what shown() made passes as it is, backslashes and all; a control
// that got into the line raw is escaped as shown() escapes it.
TEST(Shown, ControlsEscapedLeavesShownTextAsItIsAndEscapesTheRest) {
  for (const Encoding encoding : {Encoding::Utf8, Encoding::SingleByte, Encoding::Ascii}) {
    for (int b = 0; b < 256; ++b) {
      const std::string byte(1, static_cast<char>(b));
      const std::string raw = "a\\" + byte + "z";
      const std::string safe = shown(raw, encoding);
      EXPECT_EQ(controls_escaped(safe, encoding), safe) << "byte " << b;
      // The byte as shown() shows it, and every backslash left single.
      const std::string guarded = controls_escaped(raw, encoding);
      EXPECT_FALSE(holds_control(guarded)) << "byte " << b;
      EXPECT_EQ(guarded, "a\\" + (b == '\\' ? byte : shown(byte, encoding)) + "z") << "byte " << b;
    }
  }
  EXPECT_EQ(controls_escaped("msgsift: \x1b]0;pwned\a", Encoding::Utf8), "msgsift: \\e]0;pwned\\a");
}

TEST(Shown, ShellWords) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"capture.log", "capture.log"},
      {"/media/usb/CAP-1.TXT", "/media/usb/CAP-1.TXT"},
      {"session one.log", "'session one.log'"},
      {"it's.log", "'it'\\''s.log'"},
      {"", "''"},
      {"caf\xc3\xa9.log", "'caf\xc3\xa9.log'"},
      {"a\x1b]0;x\a.log", "$'a\\x1b]0;x\\x07.log'"},
      {"it's\n\\.log", "$'it\\'s\\x0a\\\\.log'"},
      {"\x9b"
       "2J.log",
       "$'\\x9b2J.log'"},
  };
  for (const Case& c : cases) {
    const std::string word = shell_word(c.in, Encoding::Utf8);
    EXPECT_EQ(word, c.out);
    EXPECT_FALSE(holds_control(word)) << c.out;
  }
}

// What bash makes of the $'...' and '...' words: the very bytes of the name.
TEST(Shown, ShellWordsNameTheFile) {
  std::string every;
  for (int b = 1; b < 256; ++b) every += static_cast<char>(b);
  for (const std::string& name : {every, "plain"s, "a b'c"s}) {
    const std::string command = "printf %s " + shell_word(name, Encoding::Utf8);
    std::string out;
    FILE* pipe = ::popen(("bash -c " + shell_word(command, Encoding::Ascii)).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ASSERT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(out, name);
  }
}

TEST(Shown, EncodingOfCodesets) {
  EXPECT_EQ(encoding_of("UTF-8"), Encoding::Utf8);
  EXPECT_EQ(encoding_of("utf8"), Encoding::Utf8);
  EXPECT_EQ(encoding_of("ISO-8859-1"), Encoding::SingleByte);
  EXPECT_EQ(encoding_of("KOI8-R"), Encoding::SingleByte);
  EXPECT_EQ(encoding_of("ANSI_X3.4-1968"), Encoding::Ascii);
  EXPECT_EQ(encoding_of("EUC-JP"), Encoding::Ascii);
  EXPECT_EQ(encoding_of(""), Encoding::Ascii);
}

// Text without a byte from 128 on is shown without asking the locale: each way gives what every
// encoding gives, for every byte below 128 alone and in texts, long ones cut included.
TEST(Shown, TextBelow128IsTheSameInEveryEncoding) {
  std::vector<std::string> texts = {
      "",        "BENCH.msg", "a\\b",      "tab\there",
      "\x1b[2J", "it's",      "$HOME/x y", std::string(250, 'a') + "\x7f"};
  for (int b = 0; b < 0x80; ++b) texts.emplace_back(1, static_cast<char>(b));
  for (const std::string& text : texts) {
    EXPECT_EQ(encoding_for(text), Encoding::Ascii) << text;
    for (const Encoding encoding : {Encoding::Utf8, Encoding::SingleByte, Encoding::Ascii}) {
      EXPECT_EQ(shown(text), shown(text, encoding)) << text;
      EXPECT_EQ(controls_escaped(text), controls_escaped(text, encoding)) << text;
      EXPECT_EQ(shell_word(text), shell_word(text, encoding)) << text;
    }
  }
  // A byte from 128 on anywhere: the locale's encoding, as before.
  for (const std::string& text : {"\x80"s, "caf\xc3\xa9"s, std::string(300, 'a') + "\xff"}) {
    EXPECT_EQ(encoding_for(text), locale_encoding()) << text;
    EXPECT_EQ(shown(text), shown(text, locale_encoding())) << text;
  }
}

}  // namespace
}  // namespace msgsift

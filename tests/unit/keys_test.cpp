// The key decoder: terminal bytes, as they arrive in reads and pauses, to key_poll results.
#include "rt/console/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace msgsift {
namespace {

// A pause longer than the sequence timeout between two reads.
const std::string kPause = "<pause>";

std::string scan(int code) {
  return std::string{'\0', static_cast<char>(code)};
}
std::string byte(int b) {
  return std::string(1, static_cast<char>(b));
}

struct Case {
  const char* what;
  std::vector<std::string> reads;  // fed in turn; kPause stands for the timeout passing
  std::vector<std::string> keys;   // every key that comes out, in order
};

// Feeds the reads and, at the end, lets the timeout pass once more, as the poll loop would.
std::vector<std::string> decode(const std::vector<std::string>& reads) {
  KeyDecoder decoder;
  std::vector<std::string> keys;
  auto drain = [&] {
    while (decoder.has_key()) keys.push_back(decoder.take_key());
  };
  for (const std::string& read : reads) {
    if (read == kPause) {
      decoder.expire();
    } else {
      for (const char ch : read) decoder.feed(static_cast<unsigned char>(ch));
    }
    drain();
  }
  decoder.expire();
  drain();
  EXPECT_FALSE(decoder.partial());
  return keys;
}

const std::vector<Case> kCases = {
    // Character keys.
    {"letters and digits as typed", {"aZ5 ~"}, {"a", "Z", "5", " ", "~"}},
    {"Enter", {"\r"}, {byte(13)}},
    {"Ctrl-J stays 10", {"\n"}, {byte(10)}},
    {"Backspace as DEL", {"\x7f"}, {byte(8)}},
    {"Backspace as BS", {"\b"}, {byte(8)}},
    {"Tab", {"\t"}, {byte(9)}},
    {"Ctrl-A, Ctrl-C, Ctrl-Z", {"\x01\x03\x1a"}, {byte(1), byte(3), byte(26)}},
    {"Ctrl-Space is the PC's Ctrl-2", {std::string(1, '\0')}, {scan(3)}},
    {"Ctrl-backslash to Ctrl-underscore",
     {"\x1c\x1d\x1e\x1f"},
     {byte(28), byte(29), byte(30), byte(31)}},

    // Escape alone, and Escape with Alt.
    {"lone Escape after the timeout", {"\x1b", kPause}, {byte(27)}},
    {"Escape, pause, x: two keys", {"\x1b", kPause, "x"}, {byte(27), "x"}},
    {"ESC x within the timeout: Alt-X", {"\x1b", "x"}, {scan(45)}},
    {"Alt-Q, Alt-M, Alt-A",
     {"\x1bq\x1bm\x1b"
      "a"},
     {scan(16), scan(50), scan(30)}},
    {"Alt with a capital is the same key", {"\x1bX"}, {scan(45)}},
    {"Alt-1 to Alt-0, Alt-minus, Alt-equals",
     {"\x1b"
      "1\x1b"
      "9\x1b"
      "0\x1b-\x1b="},
     {scan(120), scan(128), scan(129), scan(130), scan(131)}},
    {"Alt with a shifted digit is that digit's key", {"\x1b!\x1b)"}, {scan(120), scan(129)}},
    {"Alt-Enter, Alt-Backspace, Alt-Tab",
     {"\x1b\r\x1b\x7f\x1b\t"},
     {scan(28), scan(14), scan(165)}},
    {"Escape pressed twice", {"\x1b\x1b", kPause}, {byte(27), byte(27)}},
    {"Escape, then Up at once", {"\x1b\x1b[A"}, {byte(27), scan(72)}},
    {"ESC [ that times out is a lone Escape", {"\x1b[", kPause}, {byte(27)}},
    {"ESC O that times out is a lone Escape", {"\x1bO", kPause}, {byte(27)}},

    // Cursor and editing keys, CSI and SS3 forms.
    {"arrows, CSI", {"\x1b[A\x1b[B\x1b[C\x1b[D"}, {scan(72), scan(80), scan(77), scan(75)}},
    {"arrows, SS3", {"\x1bOA\x1bOB\x1bOC\x1bOD"}, {scan(72), scan(80), scan(77), scan(75)}},
    {"Home and End, CSI and SS3",
     {"\x1b[H\x1b[F\x1bOH\x1bOF"},
     {scan(71), scan(79), scan(71), scan(79)}},
    {"the ~ keys",
     {"\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~\x1b[7~\x1b[8~"},
     {scan(71), scan(82), scan(83), scan(79), scan(73), scan(81), scan(71), scan(79)}},
    {"Shift-Tab", {"\x1b[Z"}, {scan(15)}},
    {"keypad 5", {"\x1b[E\x1b[G"}, {scan(76), scan(76)}},
    {"keypad Enter and digits in application mode", {"\x1bOM\x1bOp\x1bOy"}, {byte(13), "0", "9"}},

    // Function keys in every common form.
    {"F1-F4, SS3", {"\x1bOP\x1bOQ\x1bOR\x1bOS"}, {scan(59), scan(60), scan(61), scan(62)}},
    {"F1-F4, ~ form",
     {"\x1b[11~\x1b[12~\x1b[13~\x1b[14~"},
     {scan(59), scan(60), scan(61), scan(62)}},
    {"F1-F5, Linux console",
     {"\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E"},
     {scan(59), scan(60), scan(61), scan(62), scan(63)}},
    {"F5-F12",
     {"\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~"},
     {scan(63), scan(64), scan(65), scan(66), scan(67), scan(68), scan(133), scan(134)}},

    // Modifier parameters.
    {"Ctrl-Left and Ctrl-Right", {"\x1b[1;5D\x1b[1;5C"}, {scan(115), scan(116)}},
    {"Ctrl-Up, Ctrl-Down, Ctrl-Home, Ctrl-End",
     {"\x1b[1;5A\x1b[1;5B\x1b[1;5H\x1b[1;5F"},
     {scan(141), scan(145), scan(119), scan(117)}},
    {"Ctrl-PgUp, Ctrl-PgDn, Ctrl-Ins, Ctrl-Del",
     {"\x1b[5;5~\x1b[6;5~\x1b[2;5~\x1b[3;5~"},
     {scan(132), scan(118), scan(146), scan(147)}},
    {"Alt with cursor keys",
     {"\x1b[1;3A\x1b[1;3D\x1b[5;3~\x1b[3;3~"},
     {scan(152), scan(155), scan(153), scan(163)}},
    {"Shift with an arrow is the arrow", {"\x1b[1;2A"}, {scan(72)}},
    {"Shift-F1, Shift-F5, Shift-F10, Shift-F11",
     {"\x1b[1;2P\x1b[15;2~\x1b[21;2~\x1b[23;2~"},
     {scan(84), scan(88), scan(93), scan(135)}},
    {"Ctrl-F1, Ctrl-F10, Ctrl-F12",
     {"\x1b[1;5P\x1b[21;5~\x1b[24;5~"},
     {scan(94), scan(103), scan(138)}},
    {"Alt-F1, Alt-F4, Alt-F10, Alt-F12",
     {"\x1b[1;3P\x1b[1;3S\x1b[21;3~\x1b[24;3~"},
     {scan(104), scan(107), scan(113), scan(140)}},
    {"Alt beats Ctrl beats Shift",
     {"\x1b[1;7A\x1b[1;6D\x1b[1;8C"},
     {scan(152), scan(115), scan(157)}},
    {"Meta counts as Alt", {"\x1b[1;9A"}, {scan(152)}},
    {"older modifier form ESC [ 5 A", {"\x1b[5A"}, {scan(141)}},
    {"SS3 with a modifier", {"\x1bO5P"}, {scan(94)}},
    {"rxvt forms",
     {"\x1b[a\x1bOd\x1b[5^\x1b[11^\x1b[2$\x1b[25~\x1b[34~"},
     {scan(72), scan(115), scan(132), scan(94), scan(82), scan(86), scan(93)}},
    {"Ctrl-F3 that looks like a cursor report", {"\x1b[1;5R"}, {scan(96)}},

    // Split reads: a sequence continues across reads that come within the timeout.
    {"split into single bytes", {"\x1b", "[", "1", ";", "5", "A"}, {scan(141)}},
    {"split after ESC [", {"\x1b[", "15~"}, {scan(63)}},
    {"split after SS3", {"\x1bO", "P"}, {scan(59)}},
    {"keys around a split sequence", {"a\x1b[", "Bb"}, {"a", scan(80), "b"}},
    {"a pause cuts a long sequence: the start is swallowed", {"\x1b[1;", kPause, "5A"}, {"5", "A"}},

    // Unknown and malformed sequences vanish whole.
    {"unknown ~ number", {"\x1b[99~x"}, {"x"}},
    {"unknown final", {"\x1b[1;5qy"}, {"y"}},
    {"unknown SS3 final", {"\x1bOzy"}, {"y"}},
    {"modifier out of range", {"\x1b[1;99A"}, {}},
    {"too many parameters", {"\x1b[1;5;7A"}, {}},
    {"private marker (a device attributes answer)", {"\x1b[?1;2c"}, {}},
    {"mouse report form", {"\x1b[<0;10;5M"}, {}},
    {"intermediate byte", {"\x1b[1 q"}, {}},
    {"bracketed paste marker", {"\x1b[200~hi\x1b[201~"}, {"h", "i"}},
    {"a cursor report nobody asked for", {"\x1b[12;40R"}, {}},
    {"control byte inside a sequence", {"\x1b[1\x01z"}, {"z"}},
    {"ESC inside a sequence starts a new one", {"\x1b[1;\x1b[B"}, {scan(80)}},
    {"overlong sequence swallowed to its end",
     {"\x1b[" + std::string(100, '1'), std::string(100, ';') + "Az"},
     {"z"}},
    {"ESC with a byte that has no Alt key", {"\x1b\x1c"}, {}},

    // Non-ASCII characters typed as UTF-8: every complete character is one key, its code page
    // 437 byte or, when the code page lacks it, the ordinary key "?".
    {"e acute and the pound sign", {"\xc3\xa9\xc2\xa3"}, {byte(130), byte(156)}},
    {"a box-drawing character", {"\xe2\x95\x90"}, {byte(205)}},
    {"three-byte characters in the code page",
     {"\xe2\x94\x80\xe2\x96\x88"},
     {byte(196), byte(219)}},
    {"UTF-8 split across reads", {"\xc3", "\xa9"}, {byte(130)}},
    {"four bytes split across reads", {"\xf0\x9f", "\x98", "\x80y"}, {"?", "y"}},
    {"euro sign (three bytes), outside code page 437", {"\xe2\x82\xac!"}, {"?", "!"}},
    {"emoji (four bytes), outside code page 437", {"\xf0\x9f\x98\x80"}, {"?"}},
    {"a glyph of a control byte is not that control key", {"\xe2\x86\x90\xe2\x99\xaa"}, {"?", "?"}},
    {"the largest code point", {"\xf4\x8f\xbf\xbf"}, {"?"}},
    {"Alt with a non-ASCII character gives the character", {"\x1b\xc3\xa9"}, {byte(130)}},
    {"a character typed after ESC [ is not lost", {"\x1b[\xc3\xa9"}, {byte(130)}},

    // Malformed UTF-8: one key per malformed sequence, nothing lost, nothing left pending.
    {"stray continuation bytes and bytes that never lead",
     {"\x80\xbf\xc0\xc1\xf5\xffz"},
     {"?", "?", "?", "?", "?", "?", "z"}},
    {"cut-short character, then a letter", {"\xc3z"}, {"?", "z"}},
    {"cut-short four-byte character, then a letter", {"\xf0\x9f\x98z"}, {"?", "z"}},
    {"cut-short character at the timeout", {"\xe2\x95", kPause}, {"?"}},
    {"a lone lead byte at the timeout", {"\xf0", kPause, "y"}, {"?", "y"}},
    {"two leads in a row", {"\xc3\xc3\xa9"}, {"?", byte(130)}},
    {"a lead byte, then a key sequence", {"\xe2\x1b[A"}, {"?", scan(72)}},
    {"overlong form: the lead and each byte after it",
     {"\xe0\x80\xaf\xc1\xbf"},
     {"?", "?", "?", "?", "?"}},
    {"a surrogate", {"\xed\xa0\x80"}, {"?", "?", "?"}},
    {"past U+10FFFF", {"\xf4\x90\x80\x80"}, {"?", "?", "?", "?"}},
};

TEST(KeyDecoder, Table) {
  for (const Case& c : kCases) {
    EXPECT_EQ(decode(c.reads), c.keys) << c.what;
  }
}

TEST(KeyDecoder, FeedReportsCompletePartialAndNotAKey) {
  KeyDecoder d;
  EXPECT_EQ(d.feed('a'), KeyFeed::Complete);
  EXPECT_EQ(d.feed(0x1b), KeyFeed::Partial);
  EXPECT_TRUE(d.partial());
  EXPECT_EQ(d.feed('['), KeyFeed::Partial);
  EXPECT_EQ(d.feed('9'), KeyFeed::Partial);
  EXPECT_EQ(d.feed('9'), KeyFeed::Partial);
  EXPECT_EQ(d.feed('~'), KeyFeed::NotAKey);
  EXPECT_FALSE(d.partial());
  EXPECT_EQ(d.take_key(), "a");
  EXPECT_EQ(d.take_key(), "");
}

// The answer to ESC [ 6 n arrives among typed keys: keys before and after it stay, in order; the
// answer gives the position and no key.
TEST(KeyDecoder, CursorReportWhenExpected) {
  KeyDecoder d;
  d.expect_cursor_report(true);
  for (const char ch : std::string("y\x1b[A\x1b[24;1Rn")) d.feed(static_cast<unsigned char>(ch));
  int row = 0;
  int column = 0;
  ASSERT_TRUE(d.take_cursor_report(row, column));
  EXPECT_EQ(row, 24);
  EXPECT_EQ(column, 1);
  EXPECT_FALSE(d.take_cursor_report(row, column));
  EXPECT_EQ(d.take_key(), "y");
  EXPECT_EQ(d.take_key(), scan(72));
  EXPECT_EQ(d.take_key(), "n");
  EXPECT_FALSE(d.has_key());

  // The same bytes when no report is expected: Ctrl-F3 stays a key, other reports vanish.
  d.expect_cursor_report(false);
  for (const char ch : std::string("\x1b[1;5R\x1b[3;7R")) d.feed(static_cast<unsigned char>(ch));
  EXPECT_EQ(d.take_key(), scan(96));
  EXPECT_FALSE(d.has_key());
  EXPECT_FALSE(d.take_cursor_report(row, column));
}

// Ctrl-Break has no terminal key; nothing that arrives gives 0 0. Every byte value, alone and
// after ESC, ESC [ and ESC O, gives keys of the documented shape only.
TEST(KeyDecoder, EveryResultHasTheShapeOfAKey) {
  for (const std::string prefix : {"", "\x1b", "\x1b[", "\x1bO", "\x1b[1;"}) {
    for (int b = 0; b < 256; ++b) {
      for (const std::string& key : decode({prefix + byte(b)})) {
        ASSERT_TRUE(key.size() == 1 || (key.size() == 2 && key[0] == '\0' && key[1] != '\0'))
            << "prefix " << prefix.size() << " byte " << b;
        if (key.size() == 1) {
          EXPECT_NE(key[0], '\x7f');
          EXPECT_NE(key[0], '\0');
        }
      }
    }
  }
}

}  // namespace
}  // namespace msgsift

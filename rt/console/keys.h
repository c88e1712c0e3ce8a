// Terminal bytes -> key_poll results.
//
// The decoder is fed the bytes that a terminal sends for keys, one at a time, and turns them into
// the one- and two-byte texts that key_poll returns: a character key as its byte (Enter 13,
// Backspace 8 whether the terminal sent 8 or 127, Tab 9, Ctrl with a letter 1-26, Escape 27),
// and a key without a character as 0 followed by its PC keyboard scan code (F1 0 59, Up 0 72,
// Ctrl-Left 0 115, Alt-X 0 45, Shift-Tab 0 15, ...). It knows the CSI, SS3 and "~" forms of
// xterm-like terminals, tmux, screen, rxvt and the Linux console, with modifier parameters
// (ESC [ 1 ; 5 A is Ctrl-Up), and ESC followed by a key as that key with Alt.
//
// It never reads a file descriptor and never looks at a clock: the caller feeds what it read and
// calls expire() when no byte followed within kKeySequenceTimeoutMs. That is how a lone Escape is
// told from the start of a sequence: ESC, ESC [ and ESC O that time out are a lone Escape. A
// sequence that is unknown, malformed, cut short after more bytes than that, or too long is
// swallowed whole: its bytes never come out as keys.
//
// Typed non-ASCII characters arrive as UTF-8, and every one is a key: a character that code page
// 437 has among its bytes 128-255 becomes that byte (e acute 130, the pound sign 156, a box line
// 196); any other (the euro sign, an emoji, and the glyphs that code page 437 shows for its
// control bytes, which are typed as themselves) becomes kNoCharacterKey, an ordinary key. UTF-8
// that is malformed gives kNoCharacterKey once per malformed sequence, as the longest start of
// a valid sequence that it holds (a stray continuation byte, a byte that never leads, a character
// cut short by another byte or by the timeout). Byte 0
// (Ctrl-Space, Ctrl-@) is the PC's Ctrl-2 key, 0 3. Ctrl-Break has no terminal key: the result 0 0
// is never produced.
//
// The cursor position report that a terminal sends in answer to ESC [ 6 n looks like a key
// sequence (ESC [ row ; column R, which is also Ctrl-F3 as ESC [ 1 ; 5 R); while the caller
// expects one, such a sequence is taken as the report instead of a key.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace msgsift {

// How long the rest of a sequence may take to arrive after its previous byte.
inline constexpr int kKeySequenceTimeoutMs = 40;
// The key of a typed character that code page 437 does not have, and of malformed UTF-8.
inline constexpr char kNoCharacterKey = '?';

// What feeding one byte did.
enum class KeyFeed {
  Complete,  // at least one key (or the expected cursor report) is ready to take
  Partial,   // the byte began or continued a sequence; more bytes or expire() will decide it
  NotAKey,   // the byte, with the sequence it ended, was swallowed
};

class KeyDecoder {
 public:
  KeyFeed feed(unsigned char byte);
  // No byte came within the timeout: a pending ESC, ESC [ or ESC O becomes a lone Escape, an
  // unfinished UTF-8 character kNoCharacterKey; any other pending sequence is swallowed.
  void expire();
  // True while a sequence is pending (the caller then owes an expire() after the timeout).
  bool partial() const { return state_ != State::Ground; }

  bool has_key() const { return !keys_.empty(); }
  // The oldest decoded key, one or two bytes; "" when none is ready.
  std::string take_key();

  // While set, ESC [ row ; column R is a cursor position report rather than a key.
  void expect_cursor_report(bool expect) { expect_report_ = expect; }
  // The report, once; false when none has arrived.
  bool take_cursor_report(int& row, int& column);

 private:
  enum class State { Ground, Escape, Csi, CsiBracket, Ss3, Utf8, Discard };

  KeyFeed ground(unsigned char byte);
  KeyFeed after_escape(unsigned char byte);
  KeyFeed in_sequence(unsigned char byte);
  KeyFeed in_utf8(unsigned char byte);
  KeyFeed finish_sequence(unsigned char final_byte);
  KeyFeed swallow();
  KeyFeed emit(std::string key);

  State state_ = State::Ground;
  std::string sequence_;  // the bytes of the pending sequence after ESC [ or ESC O
  char32_t code_point_ = 0;
  unsigned char utf8_low_ = 0x80;  // the range of the next continuation byte
  unsigned char utf8_high_ = 0xBF;
  int utf8_left_ = 0;
  int utf8_length_ = 0;
  std::deque<std::string> keys_;
  bool expect_report_ = false;
  bool report_ready_ = false;
  int report_row_ = 0;
  int report_column_ = 0;
};

}  // namespace msgsift

#include "rt/console/keys.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "rt/console/cp437.h"

namespace msgsift {

namespace {

constexpr unsigned char kEsc = 27;
// Longest sequence body kept after ESC [ or ESC O; anything longer is swallowed up to its end.
constexpr std::size_t kMaxSequence = 32;

// --- Tables --------------------------------------------------------------------------------------

// A key without a character: its PC scan code alone and with each modifier. With several
// modifiers held, Alt wins over Ctrl and Ctrl over Shift, as on the PC keyboard. 0: no such
// combination, the sequence is swallowed.
struct ScanCodes {
  unsigned char plain, shift, ctrl, alt;
};

constexpr ScanCodes kUp{72, 72, 141, 152};
constexpr ScanCodes kDown{80, 80, 145, 160};
constexpr ScanCodes kLeft{75, 75, 115, 155};
constexpr ScanCodes kRight{77, 77, 116, 157};
constexpr ScanCodes kHome{71, 71, 119, 151};
constexpr ScanCodes kEnd{79, 79, 117, 159};
constexpr ScanCodes kPageUp{73, 73, 132, 153};
constexpr ScanCodes kPageDown{81, 81, 118, 161};
constexpr ScanCodes kInsert{82, 82, 146, 162};
constexpr ScanCodes kDelete{83, 83, 147, 163};
constexpr ScanCodes kCenter{76, 76, 143, 0};  // keypad 5 without Num Lock
constexpr ScanCodes kBackTab{15, 15, 0, 0};   // Shift-Tab
constexpr ScanCodes function_key(int n) {     // F1-F10
  return {static_cast<unsigned char>(58 + n), static_cast<unsigned char>(83 + n),
          static_cast<unsigned char>(93 + n), static_cast<unsigned char>(103 + n)};
}
constexpr ScanCodes kF11{133, 135, 137, 139};
constexpr ScanCodes kF12{134, 136, 138, 140};

// Modifier bits as terminals count them: the parameter is 1 + the sum.
constexpr int kShift = 1;
constexpr int kAlt = 2;
constexpr int kCtrl = 4;
constexpr int kMeta = 8;  // read as Alt

// The final byte of ESC [ <final> (also ESC [ 1 ; <modifier> <final>) and of ESC O <final>, the
// cursor and function keys in normal and application mode: one table for both introducers. Some
// finals carry a modifier of their own, which differs with the introducer (rxvt sends ESC [ a for
// Shift-Up and ESC O a for Ctrl-Up); kNotSent marks a final that one introducer never ends with.
constexpr int kNotSent = -1;
struct FinalKey {
  char final_byte;
  ScanCodes codes;
  int csi_implied;
  int ss3_implied;
};
constexpr std::array kFinals = {
    FinalKey{'A', kUp, 0, 0},
    FinalKey{'B', kDown, 0, 0},
    FinalKey{'C', kRight, 0, 0},
    FinalKey{'D', kLeft, 0, 0},
    FinalKey{'H', kHome, 0, 0},
    FinalKey{'F', kEnd, 0, 0},
    FinalKey{'E', kCenter, 0, 0},
    FinalKey{'G', kCenter, 0, kNotSent},
    FinalKey{'P', function_key(1), 0, 0},
    FinalKey{'Q', function_key(2), 0, 0},
    FinalKey{'R', function_key(3), 0, 0},
    FinalKey{'S', function_key(4), 0, 0},
    FinalKey{'Z', kBackTab, 0, kNotSent},
    FinalKey{'a', kUp, kShift, kCtrl},
    FinalKey{'b', kDown, kShift, kCtrl},
    FinalKey{'c', kRight, kShift, kCtrl},
    FinalKey{'d', kLeft, kShift, kCtrl},
};

// ESC O <final> from the numeric keypad in application mode: the character of the key.
struct KeypadChar {
  char final_byte;
  char character;
};
constexpr std::array kSs3Keypad = {
    KeypadChar{'M', 13},  KeypadChar{'X', '='}, KeypadChar{'j', '*'}, KeypadChar{'k', '+'},
    KeypadChar{'l', ','}, KeypadChar{'m', '-'}, KeypadChar{'n', '.'}, KeypadChar{'o', '/'},
    KeypadChar{'p', '0'}, KeypadChar{'q', '1'}, KeypadChar{'r', '2'}, KeypadChar{'s', '3'},
    KeypadChar{'t', '4'}, KeypadChar{'u', '5'}, KeypadChar{'v', '6'}, KeypadChar{'w', '7'},
    KeypadChar{'x', '8'}, KeypadChar{'y', '9'},
};

// ESC [ <number> ~ (and the rxvt finals ^ $ @ that add Ctrl, Shift, or both). The Shift-F3 to
// Shift-F10 numbers are the F13-F20 of rxvt and the Linux console; their Shift-F1 and Shift-F2
// are the same bytes as F11 and F12 and read as those.
struct NumberedKey {
  int number;
  ScanCodes codes;
  int implied;
};
constexpr std::array kTildeKeys = {
    NumberedKey{1, kHome, 0},
    NumberedKey{2, kInsert, 0},
    NumberedKey{3, kDelete, 0},
    NumberedKey{4, kEnd, 0},
    NumberedKey{5, kPageUp, 0},
    NumberedKey{6, kPageDown, 0},
    NumberedKey{7, kHome, 0},
    NumberedKey{8, kEnd, 0},
    NumberedKey{11, function_key(1), 0},
    NumberedKey{12, function_key(2), 0},
    NumberedKey{13, function_key(3), 0},
    NumberedKey{14, function_key(4), 0},
    NumberedKey{15, function_key(5), 0},
    NumberedKey{17, function_key(6), 0},
    NumberedKey{18, function_key(7), 0},
    NumberedKey{19, function_key(8), 0},
    NumberedKey{20, function_key(9), 0},
    NumberedKey{21, function_key(10), 0},
    NumberedKey{23, kF11, 0},
    NumberedKey{24, kF12, 0},
    NumberedKey{25, function_key(3), kShift},
    NumberedKey{26, function_key(4), kShift},
    NumberedKey{28, function_key(5), kShift},
    NumberedKey{29, function_key(6), kShift},
    NumberedKey{31, function_key(7), kShift},
    NumberedKey{32, function_key(8), kShift},
    NumberedKey{33, function_key(9), kShift},
    NumberedKey{34, function_key(10), kShift},
};
struct TildeFinal {
  char final_byte;
  int implied;
};
constexpr std::array kTildeFinals = {TildeFinal{'~', 0}, TildeFinal{'^', kCtrl},
                                     TildeFinal{'$', kShift}, TildeFinal{'@', kCtrl | kShift}};

// ESC [ [ A to E: F1-F5 of the Linux console.
struct LinuxFunctionKey {
  char final_byte;
  ScanCodes codes;
};
constexpr std::array kLinuxFunctionKeys = {
    LinuxFunctionKey{'A', function_key(1)}, LinuxFunctionKey{'B', function_key(2)},
    LinuxFunctionKey{'C', function_key(3)}, LinuxFunctionKey{'D', function_key(4)},
    LinuxFunctionKey{'E', function_key(5)},
};

// One key pressed with Alt, as terminals send it: ESC, then the key's byte. The PC gives the
// scan code of the physical key, so shifted and unshifted characters of one key agree (Alt-! is
// Alt-1). 0: ESC followed by this byte is swallowed.
constexpr std::array<unsigned char, 128> make_alt_codes() {
  std::array<unsigned char, 128> t{};
  constexpr const char* kRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  constexpr unsigned char kRowStart[] = {16, 30, 44};
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; kRows[r][i] != 0; ++i) {
      const auto lower = static_cast<unsigned char>(kRows[r][i]);
      const auto code = static_cast<unsigned char>(kRowStart[r] + i);
      t[lower] = code;
      t[lower - 32] = code;    // the capital
      t[lower & 0x1F] = code;  // with Ctrl as well: Alt wins
    }
  }
  constexpr const char* kDigitRow = "1234567890-=";
  constexpr const char* kShiftedDigitRow = "!@#$%^&*()_+";
  for (int i = 0; kDigitRow[i] != 0; ++i) {
    t[static_cast<unsigned char>(kDigitRow[i])] = static_cast<unsigned char>(120 + i);
    t[static_cast<unsigned char>(kShiftedDigitRow[i])] = static_cast<unsigned char>(120 + i);
  }
  struct Punct {
    char plain, shifted;
    unsigned char code;
  };
  constexpr Punct kPunct[] = {{'[', '{', 26},  {']', '}', 27}, {';', ':', 39},
                              {'\'', '"', 40}, {'`', '~', 41}, {'\\', '|', 43},
                              {',', '<', 51},  {'.', '>', 52}, {'/', '?', 53}};
  for (const Punct& p : kPunct) {
    t[static_cast<unsigned char>(p.plain)] = p.code;
    t[static_cast<unsigned char>(p.shifted)] = p.code;
  }
  t[13] = 28;   // Alt-Enter
  t[8] = 14;    // Alt-Backspace
  t[127] = 14;  // Alt-Backspace as most terminals send it
  t[9] = 165;   // Alt-Tab
  return t;
}
constexpr std::array<unsigned char, 128> kAltCodes = make_alt_codes();

// A single byte that is not ESC and not part of UTF-8: its key_poll result.
struct ByteKey {
  unsigned char first, second;  // second != 0: the two-byte result 0, second
};
constexpr std::array<ByteKey, 128> make_byte_keys() {
  std::array<ByteKey, 128> t{};
  for (int b = 0; b < 128; ++b) t[b] = {static_cast<unsigned char>(b), 0};
  t[0] = {0, 3};    // Ctrl-Space / Ctrl-@: the PC's Ctrl-2
  t[127] = {8, 0};  // what terminals send for Backspace
  return t;
}
constexpr std::array<ByteKey, 128> kByteKeys = make_byte_keys();

// --- Helpers -------------------------------------------------------------------------------------

std::string scan_key(unsigned char code) {
  return std::string{'\0', static_cast<char>(code)};
}

unsigned char pick(const ScanCodes& codes, int modifiers) {
  if ((modifiers & (kAlt | kMeta)) != 0) return codes.alt;
  if ((modifiers & kCtrl) != 0) return codes.ctrl;
  if ((modifiers & kShift) != 0) return codes.shift;
  return codes.plain;
}

template <typename Entry, std::size_t N>
const Entry* find_final(const std::array<Entry, N>& table, char final_byte) {
  for (const Entry& entry : table) {
    if (entry.final_byte == final_byte) return &entry;
  }
  return nullptr;
}

// The numeric parameters of a sequence body: "1;5" gives {1, 5}; an empty field gives -1. Nothing
// when the body holds anything else (private markers, sub-parameters, intermediates).
std::optional<std::vector<int>> parse_parameters(const std::string& body) {
  std::vector<int> params;
  if (body.empty()) return params;
  int value = -1;
  for (const char ch : body) {
    if (ch >= '0' && ch <= '9') {
      value = value < 0 ? 0 : value;
      if (value < 100000) value = value * 10 + (ch - '0');
    } else if (ch == ';') {
      params.push_back(value);
      value = -1;
    } else {
      return std::nullopt;
    }
  }
  params.push_back(value);
  return params;
}

// The modifier bits of a parameter (absent means none); nothing when out of range.
std::optional<int> modifier_bits(int param) {
  if (param < 0 || param == 1) return 0;
  if (param < 1 || param > 16) return std::nullopt;
  return param - 1;
}

bool is_final(unsigned char b) {
  return b >= 0x40 && b <= 0x7E;
}
bool is_parameter(unsigned char b) {
  return b >= 0x30 && b <= 0x3F;
}
bool is_intermediate(unsigned char b) {
  return b >= 0x20 && b <= 0x2F;
}

}  // namespace

// --- The decoder ---------------------------------------------------------------------------------

std::string KeyDecoder::take_key() {
  if (keys_.empty()) return {};
  std::string key = std::move(keys_.front());
  keys_.pop_front();
  return key;
}

bool KeyDecoder::take_cursor_report(int& row, int& column) {
  if (!report_ready_) return false;
  report_ready_ = false;
  row = report_row_;
  column = report_column_;
  return true;
}

KeyFeed KeyDecoder::emit(std::string key) {
  keys_.push_back(std::move(key));
  state_ = State::Ground;
  sequence_.clear();
  return KeyFeed::Complete;
}

KeyFeed KeyDecoder::swallow() {
  state_ = State::Ground;
  sequence_.clear();
  return KeyFeed::NotAKey;
}

KeyFeed KeyDecoder::feed(unsigned char byte) {
  switch (state_) {
    case State::Ground:
      return ground(byte);
    case State::Escape:
      return after_escape(byte);
    case State::Csi:
    case State::CsiBracket:
    case State::Ss3:
    case State::Discard:
      return in_sequence(byte);
    case State::Utf8:
      return in_utf8(byte);
  }
  return swallow();
}

KeyFeed KeyDecoder::ground(unsigned char byte) {
  if (byte == kEsc) {
    state_ = State::Escape;
    return KeyFeed::Partial;
  }
  if (byte < 0x80) {
    const ByteKey k = kByteKeys[byte];
    return emit(k.second != 0 ? scan_key(k.second) : std::string(1, static_cast<char>(k.first)));
  }
  // The lead byte of a UTF-8 character, which also bounds the byte after it (so that overlong
  // forms, surrogates and code points past U+10FFFF stop at their first wrong byte); a stray
  // continuation byte or a byte that never leads is one malformed sequence on its own.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (byte >= 0xC2 && byte <= 0xDF) {
    utf8_length_ = 2;
    code_point_ = byte & 0x1F;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    utf8_length_ = 3;
    code_point_ = byte & 0x0F;
    if (byte == 0xE0) low = 0xA0;
    if (byte == 0xED) high = 0x9F;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    utf8_length_ = 4;
    code_point_ = byte & 0x07;
    if (byte == 0xF0) low = 0x90;
    if (byte == 0xF4) high = 0x8F;
  } else {
    return emit(std::string(1, kNoCharacterKey));
  }
  utf8_low_ = low;
  utf8_high_ = high;
  utf8_left_ = utf8_length_ - 1;
  state_ = State::Utf8;
  return KeyFeed::Partial;
}

KeyFeed KeyDecoder::in_utf8(unsigned char byte) {
  if (byte < utf8_low_ || byte > utf8_high_) {
    // The character was cut short or is malformed: what came of it is one key, and this byte
    // starts afresh.
    emit(std::string(1, kNoCharacterKey));
    ground(byte);
    return KeyFeed::Complete;
  }
  utf8_low_ = 0x80;
  utf8_high_ = 0xBF;
  code_point_ = (code_point_ << 6) | (byte & 0x3F);
  if (--utf8_left_ > 0) return KeyFeed::Partial;
  const int b = cp437_byte_for(code_point_);
  return emit(std::string(1, b < 0 ? kNoCharacterKey : static_cast<char>(b)));
}

KeyFeed KeyDecoder::after_escape(unsigned char byte) {
  if (byte == '[') {
    state_ = State::Csi;
    return KeyFeed::Partial;
  }
  if (byte == 'O') {
    state_ = State::Ss3;
    return KeyFeed::Partial;
  }
  if (byte == kEsc) {
    // Escape pressed twice: the first is a lone Escape, the second may begin anything.
    keys_.push_back(std::string(1, static_cast<char>(kEsc)));
    state_ = State::Escape;
    return KeyFeed::Complete;
  }
  if (byte >= 0x80) {
    // Alt with a non-ASCII character has no PC key: the character alone counts.
    swallow();
    return ground(byte);
  }
  if (byte == ' ') return emit(" ");  // Alt-Space gives the blank on the PC as well
  const unsigned char code = kAltCodes[byte];
  if (code == 0) return swallow();
  return emit(scan_key(code));
}

KeyFeed KeyDecoder::in_sequence(unsigned char byte) {
  if (byte == kEsc) {
    // A new sequence begins before this one ended: the broken one is dropped.
    sequence_.clear();
    state_ = State::Escape;
    return KeyFeed::Partial;
  }
  if (state_ == State::Discard) return is_final(byte) ? swallow() : KeyFeed::Partial;
  if (state_ == State::CsiBracket) {
    const LinuxFunctionKey* k = find_final(kLinuxFunctionKeys, static_cast<char>(byte));
    return k != nullptr ? emit(scan_key(k->codes.plain)) : swallow();
  }
  if (state_ == State::Csi && sequence_.empty() && byte == '[') {
    state_ = State::CsiBracket;
    return KeyFeed::Partial;
  }
  // rxvt ends Shift forms of the ~ keys with "$", which is an intermediate byte elsewhere.
  if (byte == '$' && state_ == State::Csi && !sequence_.empty() &&
      sequence_.find_first_not_of("0123456789;") == std::string::npos) {
    return finish_sequence(byte);
  }
  if (is_parameter(byte) || is_intermediate(byte)) {
    sequence_.push_back(static_cast<char>(byte));
    if (sequence_.size() > kMaxSequence) state_ = State::Discard;
    return KeyFeed::Partial;
  }
  if (is_final(byte)) return finish_sequence(byte);
  swallow();  // a control byte or a non-ASCII byte inside a sequence breaks it
  // A non-ASCII byte is typed text (a character typed at once after Escape and a bracket, say):
  // it starts afresh rather than being lost with the sequence.
  if (byte >= 0x80) return ground(byte);
  return KeyFeed::NotAKey;
}

KeyFeed KeyDecoder::finish_sequence(unsigned char final_byte) {
  const bool ss3 = state_ == State::Ss3;
  const auto params = parse_parameters(sequence_);
  if (!params) return swallow();
  const std::vector<int>& p = *params;
  const char f = static_cast<char>(final_byte);

  if (ss3) {
    if (p.size() > 2) return swallow();
    if (const KeypadChar* k = find_final(kSs3Keypad, f)) return emit(std::string(1, k->character));
    const FinalKey* k = find_final(kFinals, f);
    const auto mods = modifier_bits(p.empty() ? -1 : p.back());
    if (k == nullptr || k->ss3_implied == kNotSent || !mods) return swallow();
    const unsigned char code = pick(k->codes, *mods | k->ss3_implied);
    return code != 0 ? emit(scan_key(code)) : swallow();
  }

  if (expect_report_ && f == 'R' && p.size() == 2 && p[0] >= 1 && p[1] >= 1) {
    report_row_ = p[0];
    report_column_ = p[1];
    report_ready_ = true;
    state_ = State::Ground;
    sequence_.clear();
    return KeyFeed::Complete;
  }

  if (const TildeFinal* tf = find_final(kTildeFinals, f)) {
    if (p.empty() || p.size() > 2 || p[0] < 0) return swallow();
    const NumberedKey* key = nullptr;
    for (const NumberedKey& k : kTildeKeys) {
      if (k.number == p[0]) key = &k;
    }
    const auto mods = modifier_bits(p.size() == 2 ? p[1] : -1);
    if (key == nullptr || !mods) return swallow();
    const unsigned char code = pick(key->codes, *mods | key->implied | tf->implied);
    return code != 0 ? emit(scan_key(code)) : swallow();
  }

  const FinalKey* k = find_final(kFinals, f);
  if (k == nullptr || k->csi_implied == kNotSent) return swallow();
  // ESC [ A, ESC [ 1 ; 5 A, and the older ESC [ 5 A.
  std::optional<int> mods = 0;
  if (p.size() == 1) {
    mods = modifier_bits(p[0]);
  } else if (p.size() == 2) {
    mods = (p[0] == -1 || p[0] == 1) ? modifier_bits(p[1]) : std::nullopt;
  } else if (p.size() > 2) {
    mods = std::nullopt;
  }
  if (!mods) return swallow();
  const unsigned char code = pick(k->codes, *mods | k->csi_implied);
  return code != 0 ? emit(scan_key(code)) : swallow();
}

void KeyDecoder::expire() {
  const bool lone_escape = state_ == State::Escape ||
                           ((state_ == State::Csi || state_ == State::Ss3) && sequence_.empty());
  if (lone_escape) {
    emit(std::string(1, static_cast<char>(kEsc)));
  } else if (state_ == State::Utf8) {
    emit(std::string(1, kNoCharacterKey));  // a character cut short is still a key pressed
  } else {
    swallow();
  }
}

}  // namespace msgsift

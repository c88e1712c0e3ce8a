// A terminal emulator (libvterm) that a program's bytes go into, for the tests that check what a
// terminal shows: cells, cursor, colours, and the answers it would send back.
#pragma once

#ifdef MSGSIFT_HAVE_VTERM

#include <vterm.h>

#include <string>
#include <string_view>
#include <utility>

namespace msgsift::testing {

// A UTF-8 terminal of the given size; or, without `utf8`, one of an 8-bit codeset, which takes
// the bytes 128-159 as the C1 controls (0x9B as CSI, 0x9D as OSC), as a terminal in ISO-8859-1
// may.
class Emulator {
 public:
  Emulator(int rows, int columns, bool utf8 = true) : rows_(rows), columns_(columns) {
    vt_ = vterm_new(rows, columns);
    vterm_set_utf8(vt_, utf8 ? 1 : 0);
    screen_ = vterm_obtain_screen(vt_);
    static const VTermScreenCallbacks callbacks = {
        nullptr, nullptr, nullptr, &Emulator::on_property, &Emulator::on_bell,
        nullptr, nullptr, nullptr};
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    vterm_screen_reset(screen_, 1);
  }
  ~Emulator() { vterm_free(vt_); }
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  void resize(int rows, int columns) {
    rows_ = rows;
    columns_ = columns;
    vterm_set_size(vt_, rows, columns);
  }

  // Found content: every row filled with text that names its row and column.
  void fill_with_found_content() {
    std::string bytes = "\x1b[H";
    for (int r = 1; r <= rows_; ++r) {
      bytes += "\x1b[" + std::to_string(r) + ";1H";
      for (int c = 1; c <= columns_; ++c) bytes += static_cast<char>('a' + (r * 7 + c) % 26);
    }
    feed(bytes);
  }

  VTermScreenCell cell(int row, int column) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell);
    return cell;
  }
  // The code point shown, an erased cell as a blank.
  char32_t glyph(int row, int column) const {
    const char32_t ch = cell(row, column).chars[0];
    return ch == 0 ? U' ' : ch;
  }
  std::u32string row_text(int row, int from, int to) const {
    std::u32string text;
    for (int c = from; c <= to; ++c) text += glyph(row, c);
    return text;
  }
  // 1-based row and column of the cursor.
  std::pair<int, int> cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return {pos.row + 1, pos.col + 1};
  }
  // What the emulator sent back (answers to queries).
  std::size_t replies() const { return vterm_output_get_buffer_current(vt_); }

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  bool cursor_visible = true;
  bool alternate_screen = false;
  int titles = 0;
  int bells = 0;

 private:
  static int on_property(VTermProp prop, VTermValue* value, void* user) {
    auto* self = static_cast<Emulator*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible = value->boolean != 0;
    if (prop == VTERM_PROP_ALTSCREEN) self->alternate_screen = value->boolean != 0;
    if (prop == VTERM_PROP_TITLE || prop == VTERM_PROP_ICONNAME) ++self->titles;
    return 1;
  }
  static int on_bell(void* user) {
    ++static_cast<Emulator*>(user)->bells;
    return 1;
  }

  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int rows_;
  int columns_;
};

// A terminal in ISO-8859-1 takes every byte as one character of that codeset: the bytes it is
// sent, as the UTF-8 that the emulator reads for the same characters.
inline std::string latin1_to_utf8(std::string_view bytes) {
  std::string utf8;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      utf8 += ch;
    } else {
      utf8 += static_cast<char>(0xC0 | (b >> 6));
      utf8 += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return utf8;
}

}  // namespace msgsift::testing

#endif  // MSGSIFT_HAVE_VTERM

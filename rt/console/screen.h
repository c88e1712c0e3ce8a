// The console as a model: 25 rows of 80 one-byte cells and a cursor, with no I/O at all.
//
// The model is the truth about what the console shows. The terminal backend (rt/console/tty.h)
// renders it; tests read its cells and cursor directly.
//
// Rules it keeps:
// - Rows 1-24 are the print area. A line end on row 24 or 25 scrolls rows 2-24 up by one (row 1's
//   content is lost), blanks row 24 and leaves the cursor on row 24; row 25 never scrolls.
// - The cursor column may be 81 after a glyph went into column 80; the next glyph first performs a
//   line end.
// - Control bytes act as the console's writing table says (7 bell, 9 tab, 10/13 line end, 11 home,
//   12 clear, 28-31 cursor moves); every other byte is a glyph.
// - A cursor that starts on row 25 counts as row 24, and the first clear, placement or write
//   scrolls the print area once before it acts.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace msgsift {

inline constexpr int kScreenRows = 25;
inline constexpr int kScreenColumns = 80;
inline constexpr int kPrintAreaRows = 24;

struct Cursor {
  int row = 1;     // 1..25
  int column = 1;  // 1..81
};

class ScreenModel {
 public:
  // All cells blank (byte 32), cursor at row 1, column 1.
  ScreenModel();

  // The start state: the screen as found (cells left blank here; a terminal backend may not know
  // them) and the cursor where it stands. A cursor on row 25 counts as row 24 and arms the one
  // scroll that the first clear, placement or write performs.
  void start_at(int row, int column);

  // console_clear: every cell blank, cursor at row 1, column 1.
  void clear();
  // Cursor to (row, column); the caller has checked 1..25 and 1..80.
  void locate(int row, int column);
  // The item-fit rule for a text of `length` bytes: a line end first when the cursor column is
  // greater than 1 and the text does not fit in the cells left on the row.
  void fit_item(int length);
  // One byte by the writing table.
  void write_byte(unsigned char byte);
  // console_write / console_write_line: the item-fit rule, then byte by byte, then (for the line
  // form) one line end.
  void write_text(std::string_view text);
  void write_line(std::string_view text);
  // The same as write_text of each byte on its own, in order (so the item-fit rule applies to
  // every byte as a one-byte text); runs of glyphs go into a row at once.
  void write_each(std::string_view bytes);
  // Carriage return plus line feed in one, scrolling on rows 24 and 25.
  void line_end();
  // Plain bytes of the failure report and the end prompt: 13 returns to column 1, 10 moves down
  // one row (scrolling on rows 24 and 25), every other byte is a glyph.
  void write_plain(std::string_view bytes);

  unsigned char cell(int row, int column) const { return cells_[row - 1][column - 1]; }
  Cursor cursor() const { return cursor_; }
  // True once a clear, placement or write has happened (the cursor is hidden from then on).
  bool touched() const { return touched_; }

  // For renderers: counters that only grow, and the rows changed since the last take.
  std::uint64_t bell_count() const { return bells_; }
  std::uint64_t scroll_count() const { return scrolls_; }
  std::uint64_t clear_count() const { return clears_; }
  // Bit r-1 set for every row r whose cells changed since the previous call; clears the set.
  std::uint32_t take_dirty_rows();

 private:
  void first_touch();
  void glyph(unsigned char byte);
  void scroll_print_area();
  void mark_dirty(int row) { dirty_rows_ |= 1u << (row - 1); }

  std::array<std::array<unsigned char, kScreenColumns>, kScreenRows> cells_{};
  Cursor cursor_{};
  bool touched_ = false;
  bool scroll_armed_ = false;
  std::uint64_t bells_ = 0;
  std::uint64_t scrolls_ = 0;
  std::uint64_t clears_ = 0;
  std::uint32_t dirty_rows_ = 0;
};

}  // namespace msgsift

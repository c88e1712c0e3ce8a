#include "rt/console/screen.h"

#include <algorithm>
#include <cstring>

#include "rt/base/scan.h"

namespace msgsift {

namespace {

constexpr unsigned char kBlank = 32;
// The column one past the last: a glyph written in column 80 leaves the cursor here.
constexpr int kPastLastColumn = kScreenColumns + 1;
constexpr std::uint32_t kAllRows = (1u << kScreenRows) - 1;
constexpr std::uint32_t kPrintAreaMask = (1u << kPrintAreaRows) - 1;

// Rows on which a line end scrolls instead of moving down: the last row of the print area and the
// row below it.
bool on_bottom_rows(int row) {
  return row >= kPrintAreaRows;
}

// Tab stops are 9, 17, ..., 81: one past every multiple of 8.
bool at_tab_stop(int column) {
  return column > 1 && (column - 1) % 8 == 0;
}

// The bytes that write_byte acts on instead of putting them into a cell.
constexpr ByteSet kNonGlyphs{7, 9, 10, 11, 12, 13, 28, 29, 30, 31};

// The number of glyphs at the start of `bytes`, at most `limit`.
std::size_t glyph_run(const char* bytes, std::size_t limit) {
  return find_first_in(std::string_view(bytes, limit), kNonGlyphs);
}

}  // namespace

ScreenModel::ScreenModel() {
  for (auto& row : cells_) row.fill(kBlank);
}

void ScreenModel::start_at(int row, int column) {
  row = std::clamp(row, 1, kScreenRows);
  column = std::clamp(column, 1, kScreenColumns);
  // Row 25 is outside the print area: the cursor counts as being on its last row, and the first
  // operation makes room there by scrolling once.
  scroll_armed_ = row == kScreenRows;
  cursor_ = {scroll_armed_ ? kPrintAreaRows : row, column};
  touched_ = false;
}

void ScreenModel::first_touch() {
  if (touched_) return;
  touched_ = true;
  if (scroll_armed_) {
    scroll_armed_ = false;
    scroll_print_area();
  }
}

void ScreenModel::clear() {
  first_touch();
  for (auto& row : cells_) row.fill(kBlank);
  cursor_ = {1, 1};
  ++clears_;
  dirty_rows_ |= kAllRows;
}

void ScreenModel::locate(int row, int column) {
  first_touch();
  cursor_ = {row, column};
}

void ScreenModel::fit_item(int length) {
  const int cells_left = kPastLastColumn - cursor_.column;
  if (cursor_.column > 1 && length > cells_left) line_end();
}

void ScreenModel::scroll_print_area() {
  // Rows 2..24 move up to 1..23; row 24 becomes blank; row 25 stays as it is.
  std::copy(cells_.begin() + 1, cells_.begin() + kPrintAreaRows, cells_.begin());
  cells_[kPrintAreaRows - 1].fill(kBlank);
  ++scrolls_;
  dirty_rows_ |= kPrintAreaMask;
}

void ScreenModel::line_end() {
  cursor_.column = 1;
  if (on_bottom_rows(cursor_.row)) {
    scroll_print_area();
    cursor_.row = kPrintAreaRows;
  } else {
    ++cursor_.row;
  }
}

void ScreenModel::glyph(unsigned char byte) {
  if (cursor_.column == kPastLastColumn) line_end();
  cells_[cursor_.row - 1][cursor_.column - 1] = byte;
  mark_dirty(cursor_.row);
  ++cursor_.column;
}

void ScreenModel::write_byte(unsigned char byte) {
  Cursor& c = cursor_;
  switch (byte) {
    case 7:
      ++bells_;
      break;
    case 9:
      // At least one blank, then on to the next stop; from column 81 the first blank wraps.
      do {
        glyph(kBlank);
      } while (!at_tab_stop(c.column));
      break;
    case 10:
    case 13:
      line_end();
      break;
    case 11:
      c = {1, 1};
      break;
    case 12:
      clear();
      break;
    case 28:  // right
      if (c.column < kScreenColumns) {
        ++c.column;
      } else if (!on_bottom_rows(c.row)) {
        c = {c.row + 1, 1};
      }
      break;
    case 29:  // left
      if (c.column > 1) {
        --c.column;
      } else if (c.row != 1 && c.row != kScreenRows) {
        c = {c.row - 1, kScreenColumns};
      }
      break;
    case 30:  // up
      if (c.row != 1 && c.row != kScreenRows) --c.row;
      break;
    case 31:  // down
      if (!on_bottom_rows(c.row)) ++c.row;
      break;
    default:
      glyph(byte);
      break;
  }
}

void ScreenModel::write_text(std::string_view text) {
  first_touch();
  fit_item(static_cast<int>(text.size()));
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (kNonGlyphs.has(byte)) {
      write_byte(byte);
      text.remove_prefix(1);
      continue;
    }
    // Glyphs up to the end of the row, each where write_byte would put it.
    if (cursor_.column == kPastLastColumn) line_end();
    const auto room = static_cast<std::size_t>(kPastLastColumn - cursor_.column);
    const std::size_t run = 1 + glyph_run(text.data() + 1, std::min(room, text.size()) - 1);
    std::memcpy(&cells_[cursor_.row - 1][cursor_.column - 1], text.data(), run);
    mark_dirty(cursor_.row);
    cursor_.column += static_cast<int>(run);
    text.remove_prefix(run);
  }
}

void ScreenModel::write_each(std::string_view bytes) {
  first_touch();
  std::size_t i = 0;
  while (i < bytes.size()) {
    // A one-byte text fits anywhere but past the last column.
    if (cursor_.column == kPastLastColumn) line_end();
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (kNonGlyphs.has(byte)) {
      write_byte(byte);
      ++i;
      continue;
    }
    // Glyphs up to the end of the row, each where write_byte would put it.
    const auto room = static_cast<std::size_t>(kPastLastColumn - cursor_.column);
    const std::size_t run =
        1 + glyph_run(bytes.data() + i + 1, std::min(room, bytes.size() - i) - 1);
    std::memcpy(&cells_[cursor_.row - 1][cursor_.column - 1], bytes.data() + i, run);
    mark_dirty(cursor_.row);
    cursor_.column += static_cast<int>(run);
    i += run;
  }
}

void ScreenModel::write_line(std::string_view text) {
  write_text(text);
  line_end();
}

void ScreenModel::write_plain(std::string_view bytes) {
  first_touch();
  for (const char ch : bytes) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte == 13) {
      cursor_.column = 1;
    } else if (byte == 10) {
      // Down one row, same column; the bottom rows scroll the print area as a line end does.
      if (on_bottom_rows(cursor_.row)) {
        scroll_print_area();
        cursor_.row = kPrintAreaRows;
      } else {
        ++cursor_.row;
      }
    } else {
      glyph(byte);
    }
  }
}

std::uint32_t ScreenModel::take_dirty_rows() {
  const std::uint32_t rows = dirty_rows_;
  dirty_rows_ = 0;
  return rows;
}

}  // namespace msgsift

#include "rt/console/render.h"

#include <algorithm>
#include <cstdio>

namespace msgsift {

namespace {

constexpr unsigned char kBlank = 32;

// The terminal settings the run changes, each next to the bytes that undo it, in the order they
// are set; they are undone in reverse. The scroll region is set apart (it depends on the window)
// and is undone first, since resetting it homes the cursor.
struct Setting {
  std::string_view enable;
  std::string_view disable;
};
constexpr Setting kHideCursor{"\x1b[?25l", "\x1b[?25h"};
constexpr Setting kNoAutowrap{"\x1b[?7l", "\x1b[?7h"};
constexpr Setting kGreyOnBlack{"\x1b[0;37;40m", "\x1b[0m"};
constexpr Setting kSettings[] = {kHideCursor, kNoAutowrap, kGreyOnBlack};
constexpr std::string_view kResetScrollRegion = "\x1b[r";
// On a terminal wider than the window, left and right margins at columns 1-80 keep a scroll of
// the print area from moving the columns beyond 80, where the terminal can set them; elsewhere
// the scroll moves whole lines.
constexpr Setting kWindowMargins{"\x1b[?69h\x1b[1;80s", "\x1b[?69l"};

// The crash-path give-back: region and margins reset with the cursor saved and restored around
// them (ESC 7, ESC 8), then the settings in reverse.
constexpr std::string_view kEmergencyRelease =
    "\0337\033[r\033[?69l\0338\033(B\033[0m\033[?7h\033[?25h";

// Gaps of at most this many unchanged (known) cells between two changed cells are rewritten
// rather than jumped over: a glyph costs fewer bytes than a cursor move.
constexpr int kMaxBridge = 3;

void append_number(std::string& out, int n) {
  char digits[12];
  const int len = std::snprintf(digits, sizeof digits, "%d", n);
  out.append(digits, static_cast<std::size_t>(len));
}

void append_csi(std::string& out, int a, int b, char final_byte) {
  out += "\x1b[";
  append_number(out, a);
  out += ';';
  append_number(out, b);
  out += final_byte;
}

}  // namespace

TerminalWindow place_window(int rows, int columns, int cursor_row, int& model_row) {
  TerminalWindow w;
  w.rows = rows > 0 ? rows : kScreenRows;
  w.columns = columns > 0 ? columns : kScreenColumns;
  cursor_row = std::clamp(cursor_row, 1, w.rows);
  if (cursor_row <= kScreenRows) {
    w.top = 1;
    model_row = cursor_row;
  } else {
    w.top = cursor_row - kScreenRows + 1;
    model_row = kScreenRows;
  }
  return w;
}

Renderer::Renderer(TerminalWindow window, Cursor start, const CharacterSet& glyphs)
    : window_(window), glyphs_(glyphs), model_cursor_(start) {
  for (auto& row : shown_) row.fill(kUnknown);
  for (auto& row : previous_) row.fill(kBlank);
}

std::string_view Renderer::emergency_release() {
  return kEmergencyRelease;
}

int Renderer::visible_rows() const {
  return std::clamp(window_.rows - window_.top + 1, 0, kScreenRows);
}

int Renderer::visible_columns() const {
  return std::clamp(window_.columns, 0, kScreenColumns);
}

int Renderer::region_rows() const {
  return std::min(visible_rows(), kPrintAreaRows);
}

void Renderer::resize(int rows, int columns) {
  rows = rows > 0 ? rows : kScreenRows;
  columns = columns > 0 ? columns : kScreenColumns;
  // A terminal that changed its size may have moved its rows (pulled lines back from its history
  // on growing, pushed them there on shrinking): what stands outside the window is not known any
  // more, and may be a copy of screen text. The next render blanks it.
  if (rows != window_.rows || columns != window_.columns) erase_all_ = true;
  window_.rows = rows;
  window_.columns = columns;
  if (window_.top + kScreenRows - 1 > window_.rows) {
    window_.top = std::max(1, window_.rows - kScreenRows + 1);
  }
  invalidate();
}

bool Renderer::fits() const {
  return window_.columns >= kScreenColumns && window_.rows >= kPrintAreaRows;
}

void Renderer::show_notice(std::string& out) {
  // The terminal as plain as it can be made (no scroll region, no margins, default colours,
  // autowrap on, so that a narrow terminal wraps the notice), then erased.
  out += kResetScrollRegion;
  if (margins_) out += kWindowMargins.disable;
  margins_ = false;
  out += kGreyOnBlack.disable;
  out += kNoAutowrap.disable;
  out += kHideCursor.enable;
  out += "\x1b[H\x1b[2J";
  std::string notice = "msgsift needs a terminal of at least 80 x 24; this one is ";
  append_number(notice, window_.columns);
  notice += " x ";
  append_number(notice, window_.rows);
  out += notice;
  notice_rows_ = static_cast<int>((notice.size() + static_cast<std::size_t>(window_.columns) - 1) /
                                  static_cast<std::size_t>(window_.columns));
  engaged_ = true;
  // The whole terminal is blank but for the notice: the next render starts afresh.
  for (auto& row : shown_) row.fill(kBlank);
  erase_all_ = false;
  invalidate();
}

void Renderer::show_cursor() {
  cursor_shown_ = true;
  cursor_show_due_ = true;
}

void Renderer::invalidate() {
  setup_due_ = true;
  redraw_due_ = true;
  cursor_row_ = cursor_column_ = 0;
}

void Renderer::take_over(std::string& out) {
  for (const Setting& s : kSettings) out += s.enable;
  // Glyphs other than the line-drawing ones are sent in the ASCII set, whatever the terminal
  // was left in.
  if (glyphs_.uses_line_drawing()) out += kLeaveLineDrawing;
  cursor_show_due_ = cursor_shown_;
  const bool wide = window_.columns > kScreenColumns;
  if (wide) {
    out += kWindowMargins.enable;  // homes the cursor
    cursor_row_ = cursor_column_ = 0;
  } else if (margins_) {
    out += kWindowMargins.disable;  // the terminal became narrow
  }
  margins_ = wide;
  const int region = region_rows();
  if (region > 0) {
    // Setting the region homes the cursor.
    append_csi(out, window_.top, window_.top + region - 1, 'r');
    cursor_row_ = cursor_column_ = 0;
  }
  engaged_ = true;
  setup_due_ = false;
}

void Renderer::release(std::string& out) {
  if (!engaged_) return;
  out += kResetScrollRegion;
  if (margins_) out += kWindowMargins.disable;
  margins_ = false;
  cursor_row_ = cursor_column_ = 0;
  if (notice_rows_ > 0) {
    // The notice is what the terminal shows: the cursor goes below it.
    append_csi(out, std::min(notice_rows_ + 1, window_.rows), 1, 'H');
  } else {
    // The cursor goes back where the program left it; column 81 (after a glyph in column 80) is
    // shown in column 80.
    place_cursor(model_cursor_, out);
  }
  for (auto s = std::rbegin(kSettings); s != std::rend(kSettings); ++s) out += s->disable;
  // A render cut short (its bytes dropped after a signal) may have left the line-drawing set on.
  if (glyphs_.uses_line_drawing()) out += kLeaveLineDrawing;
  engaged_ = false;
  invalidate();
}

void Renderer::move_to(int terminal_row, int column, std::string& out) {
  if (terminal_row == cursor_row_ && column == cursor_column_) return;
  append_csi(out, terminal_row, column, 'H');
  cursor_row_ = terminal_row;
  cursor_column_ = column;
}

void Renderer::place_cursor(Cursor cursor, std::string& out) {
  model_cursor_ = cursor;
  const int rows = visible_rows();
  const int columns = std::min(visible_columns(), kScreenColumns);
  if (rows == 0 || columns == 0) return;
  const int row = std::min(cursor.row, rows);
  const int column = std::clamp(cursor.column, 1, columns);
  move_to(window_.top + row - 1, column, out);
}

void Renderer::erase_window(std::string& out) {
  const int columns = visible_columns();
  for (int r = 1; r <= visible_rows(); ++r) {
    move_to(window_.top + r - 1, 1, out);
    // ECH blanks exactly the window's columns, leaving any columns beyond 80 alone.
    out += "\x1b[";
    append_number(out, columns);
    out += 'X';
  }
  for (auto& row : shown_) row.fill(kBlank);
}

void Renderer::scroll_print_area(std::uint64_t count, std::string& out) {
  // The model's rows move whatever the terminal shows.
  const std::uint64_t model_shift = std::min<std::uint64_t>(count, kPrintAreaRows);
  std::copy(previous_.begin() + static_cast<long>(model_shift), previous_.begin() + kPrintAreaRows,
            previous_.begin());
  for (auto r = kPrintAreaRows - static_cast<int>(model_shift); r < kPrintAreaRows; ++r) {
    previous_[r].fill(kBlank);
  }

  const int region = region_rows();
  if (region == 0) return;
  if (count >= static_cast<std::uint64_t>(region)) {
    // Everything in the region scrolled away: blanking it is the same and cheaper.
    const int columns = visible_columns();
    for (int r = 1; r <= region; ++r) {
      move_to(window_.top + r - 1, 1, out);
      out += "\x1b[";
      append_number(out, columns);
      out += 'X';
      shown_[r - 1].fill(kBlank);
    }
    return;
  }
  // A line feed on the region's last row scrolls the region up by one.
  const int shift = static_cast<int>(count);
  move_to(window_.top + region - 1, 1, out);
  out.append(static_cast<std::size_t>(shift), '\n');
  std::copy(shown_.begin() + shift, shown_.begin() + region, shown_.begin());
  for (int r = region - shift; r < region; ++r) shown_[r].fill(kBlank);
}

void Renderer::put_glyph(unsigned char byte, std::string& out) {
  const bool line_drawing = glyphs_.line_drawing(byte);
  if (line_drawing != line_drawing_) {
    out += line_drawing ? kEnterLineDrawing : kLeaveLineDrawing;
    line_drawing_ = line_drawing;
  }
  out += glyphs_.text(byte);
}

void Renderer::end_glyphs(std::string& out) {
  if (line_drawing_) out += kLeaveLineDrawing;
  line_drawing_ = false;
}

void Renderer::draw_row(const ScreenModel& model, int row, Cursor before, std::string& out) {
  const int columns = visible_columns();
  auto& shown = shown_[row - 1];
  const auto& previous = previous_[row - 1];

  // Where the model wrote on this row since the last render, as far as can be seen: the cells
  // that changed, and, since text goes where the cursor is, the cells the cursor passed over on
  // its own row. A cell taken over as found is drawn over only inside that span, so a blank
  // written over found text counts, and found text beside a short line stays.
  int written_first = 0;
  int written_last = -1;
  for (int c = 1; c <= kScreenColumns; ++c) {
    if (model.cell(row, c) != previous[c - 1]) {
      if (written_first == 0) written_first = c;
      written_last = c;
    }
  }
  const Cursor now = model.cursor();
  if (row == now.row && row == before.row && now.column > before.column) {
    written_first = written_first == 0 ? before.column : std::min(written_first, before.column);
    written_last = std::max(written_last, now.column - 1);
  } else if (written_first != 0) {
    if (row == now.row) written_last = std::max(written_last, now.column - 1);
    if (row == before.row) written_first = std::min(written_first, before.column);
  }
  auto needs_drawing = [&](int c) {
    const std::int16_t s = shown[c - 1];
    if (s == kUnknown) return c >= written_first && c <= written_last;
    return s != model.cell(row, c);
  };

  const int terminal_row = window_.top + row - 1;
  int c = 1;
  while (c <= columns) {
    if (!needs_drawing(c)) {
      ++c;
      continue;
    }
    move_to(terminal_row, c, out);
    while (c <= columns) {
      const unsigned char byte = model.cell(row, c);
      put_glyph(byte, out);
      shown[c - 1] = byte;
      ++c;
      if (c <= columns && needs_drawing(c)) continue;
      // Bridge a short run of known, unchanged cells if a changed one follows.
      int next = c;
      while (next <= columns && next - c < kMaxBridge && !needs_drawing(next) &&
             shown[next - 1] != kUnknown) {
        ++next;
      }
      if (next > columns || next == c || !needs_drawing(next)) break;
      for (; c < next; ++c) put_glyph(model.cell(row, c), out);
    }
    end_glyphs(out);
    // The cursor follows the glyphs, except that without autowrap it stays on the last column.
    if (c - 1 >= window_.columns) {
      cursor_row_ = cursor_column_ = 0;
    } else {
      cursor_column_ = c;
    }
  }
}

void Renderer::render(const ScreenModel& model, std::uint32_t changed_rows, std::string& out) {
  if (!model.touched()) return;
  constexpr std::uint32_t kAllRows = (1u << kScreenRows) - 1;
  if (erase_all_) {
    // Everything blanked in the terminal's default colours, with the screen settings that
    // limit erasing put back first.
    out += kResetScrollRegion;
    if (margins_) out += kWindowMargins.disable;
    margins_ = false;
    out += kGreyOnBlack.disable;
    out += "\x1b[2J";
    for (auto& row : shown_) row.fill(kBlank);
    cursor_row_ = cursor_column_ = 0;
    erase_all_ = false;
    setup_due_ = true;
  }
  notice_rows_ = 0;
  if (setup_due_) take_over(out);
  // The model's cursor at the last render, carried along by the scrolls since.
  Cursor before = model_cursor_;
  if (redraw_due_ || model.clear_count() != clears_) {
    // The window is erased and then drawn cell by cell from the model, whatever scrolled before.
    erase_window(out);
    redraw_due_ = false;
    changed_rows = kAllRows;
  } else if (model.scroll_count() != scrolls_) {
    const std::uint64_t count = model.scroll_count() - scrolls_;
    scroll_print_area(count, out);
    if (before.row <= kPrintAreaRows) {
      before.row =
          count < static_cast<std::uint64_t>(before.row) ? before.row - static_cast<int>(count) : 0;
    }
    changed_rows |= (1u << kPrintAreaRows) - 1;
  }
  clears_ = model.clear_count();
  scrolls_ = model.scroll_count();

  for (int r = 1; r <= kScreenRows; ++r) {
    if ((changed_rows & (1u << (r - 1))) == 0) continue;
    if (r <= visible_rows()) draw_row(model, r, before, out);
    for (int c = 1; c <= kScreenColumns; ++c) previous_[r - 1][c - 1] = model.cell(r, c);
  }
  place_cursor(model.cursor(), out);
  if (cursor_show_due_) {
    out += kHideCursor.disable;
    cursor_show_due_ = false;
  }
}

}  // namespace msgsift

// Screen model -> terminal bytes. Pure: no I/O, no clock, testable against a terminal emulator.
//
// The model's 25 x 80 cells are shown in a window of the terminal: columns 1-80 are the
// terminal's columns 1-80, and model row 1 is terminal row `top`. On a terminal smaller than the
// window only the part that exists is drawn; nothing outside the window is written, but for the
// blanking after a resize and the small-terminal notice.
//
// A terminal of fewer than 80 columns or 24 rows cannot show the screen (fits() is false): the
// terminal backend then shows a notice instead (show_notice) until the terminal is large enough.
// After a resize, every cell outside the window is blanked, since a terminal that moves its rows
// on a resize may leave copies of screen text there.
//
// The renderer remembers what each window cell of the terminal shows. Cells that the run took
// over as found are unknown; they are drawn over only where the model writes them. Each render
// writes only what differs: a clear erases the window, a scroll of the print area scrolls the
// terminal's scroll region (rows 1-24 of the window, so row 25 stays), then the cells that differ
// are written as code-page-437 glyphs in the locale's character set (charset.h), light grey on
// black, and the cursor (hidden) is moved to the model's cursor. Glyphs shown through the
// line-drawing set are written between the switch to that set and the switch back, once per run
// of such cells: between renders the terminal is always in its ASCII set.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "rt/console/charset.h"
#include "rt/console/screen.h"

namespace msgsift {

// Where the window lies on the terminal.
struct TerminalWindow {
  int rows = kScreenRows;        // the terminal's size
  int columns = kScreenColumns;  // the terminal's size
  int top = 1;                   // terminal row of model row 1
};

// The window for a terminal of this size whose cursor stands on `cursor_row` at start: the top
// 25 rows when the cursor is on rows 1-25, else the 25 rows that end on the cursor's row. The
// cursor's row in model coordinates goes to `model_row`.
TerminalWindow place_window(int rows, int columns, int cursor_row, int& model_row);

class Renderer {
 public:
  // `start` is the cursor where the run found it, in model rows (25 for the last row): text
  // written from there is drawn over the cells found on its row. Glyphs are shown in `glyphs`.
  explicit Renderer(TerminalWindow window = {}, Cursor start = {0, 0},
                    const CharacterSet& glyphs = CharacterSet::utf8());

  // Appends the bytes that bring the terminal from what it shows to the model. Writes nothing
  // until the model has been touched (a clear, placement or write): until then the screen stays
  // exactly as found, cursor visible.
  // `changed_rows` has bit r-1 set for every row r whose cells changed since the previous render
  // (ScreenModel::take_dirty_rows); rows without it are not looked at.
  void render(const ScreenModel& model, std::uint32_t changed_rows, std::string& out);

  // The terminal has a new size: the window stays where it still fits, else moves up to end on
  // the last row; the next render blanks the terminal outside the window, sets it up again and
  // redraws the window.
  void resize(int rows, int columns);
  // Whether the terminal can show the screen: at least 80 columns and 24 rows (a terminal of 24
  // rows shows the screen's rows 1 to 24).
  bool fits() const;
  // The notice of a terminal too small for the screen, in place of everything it shows: the
  // terminal erased and the notice at the top left, wrapped on a narrow terminal, the cursor
  // hidden. The next render sets the terminal up again and draws the whole window (the resize
  // that makes the terminal large enough blanks the notice with everything else).
  void show_notice(std::string& out);
  // From the next render on, the cursor is shown where the model has it (for the end prompt).
  void show_cursor();
  // What the terminal shows is no longer known (the program was stopped and continued): the next
  // render sets the terminal up again and redraws the window.
  void invalidate();

  // Appends the bytes that give back every setting the renderer changed, in reverse order of
  // setting them, and leave the cursor visible where the model last had it. Nothing when the
  // renderer changed nothing. A later render sets the terminal up again and redraws the window.
  void release(std::string& out);
  bool engaged() const { return engaged_; }
  const TerminalWindow& window() const { return window_; }

  // The same give-back, for the crash path: a fixed byte string that needs no knowledge of the
  // window (the cursor is saved and restored around the scroll-region reset), the ASCII set
  // included, since a crash may cut a run of line-drawing glyphs short.
  static std::string_view emergency_release();

 private:
  static constexpr std::int16_t kUnknown = -1;

  void take_over(std::string& out);
  void erase_window(std::string& out);
  void scroll_print_area(std::uint64_t count, std::string& out);
  void draw_row(const ScreenModel& model, int row, Cursor before, std::string& out);
  void put_glyph(unsigned char byte, std::string& out);
  void end_glyphs(std::string& out);
  void move_to(int terminal_row, int column, std::string& out);
  void place_cursor(Cursor cursor, std::string& out);
  int visible_rows() const;
  int visible_columns() const;
  int region_rows() const;

  TerminalWindow window_;
  CharacterSet glyphs_;
  bool line_drawing_ = false;  // the terminal is in its line-drawing set, within a run of glyphs
  bool engaged_ = false;       // terminal settings changed; release owes their give-back
  bool setup_due_ = true;      // the next render (re)sends the settings
  bool redraw_due_ = false;    // the next render erases the window and draws every cell
  bool margins_ = false;       // left and right margins set at columns 1-80
  bool erase_all_ = false;     // the next render blanks the whole terminal first
  int notice_rows_ = 0;        // rows the notice takes, while it is what the terminal shows
  bool cursor_shown_ = false;
  bool cursor_show_due_ = false;
  std::array<std::array<std::int16_t, kScreenColumns>, kScreenRows> shown_{};
  std::array<std::array<unsigned char, kScreenColumns>, kScreenRows> previous_{};
  std::uint64_t clears_ = 0;
  std::uint64_t scrolls_ = 0;
  int cursor_row_ = 0;  // where the terminal's cursor stands; 0 when not known
  int cursor_column_ = 0;
  Cursor model_cursor_{0, 0};  // the model's cursor at the last render; row 0 before the first
};

}  // namespace msgsift

// The renderer's bytes fed into a real terminal emulator (libvterm): what the emulator then shows
// must be the screen model, cell for cell, and nothing outside the window may change.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/packet-builder.h"
#include "rt/console/charset.h"
#include "rt/console/cp437.h"
#include "rt/console/render.h"
#include "rt/console/screen.h"
#include "screens/screens.h"
#include "support/emulator.h"

namespace msgsift {
namespace {

TEST(PlaceWindow, CursorRowDecidesTheWindow) {
  struct Case {
    int rows, columns, cursor_row;
    int top, model_row;
  };
  const Case cases[] = {
      {25, 80, 1, 1, 1},    {25, 80, 25, 1, 25},   {40, 120, 10, 1, 10},  {40, 120, 25, 1, 25},
      {40, 120, 26, 2, 25}, {40, 120, 35, 11, 25}, {40, 120, 40, 16, 25}, {20, 70, 20, 1, 20},
      {20, 70, 5, 1, 5},    {0, 0, 7, 1, 7},       {30, 80, 99, 6, 25},
  };
  for (const Case& c : cases) {
    int model_row = 0;
    const TerminalWindow w = place_window(c.rows, c.columns, c.cursor_row, model_row);
    EXPECT_EQ(w.top, c.top) << c.rows << "x" << c.columns << " cursor row " << c.cursor_row;
    EXPECT_EQ(model_row, c.model_row) << c.rows << "x" << c.columns << " cursor " << c.cursor_row;
  }
}

TEST(Cp437, GlyphsOfLandmarkBytes) {
  const std::pair<int, char32_t> cases[] = {
      {0, U' '},   {1, U'☺'},   {7, U'•'},   {8, U'◘'},   {10, U'◙'},  {13, U'♪'},
      {26, U'→'},  {27, U'←'},  {31, U'▼'},  {32, U' '},  {65, U'A'},  {126, U'~'},
      {127, U'⌂'}, {128, U'Ç'}, {156, U'£'}, {176, U'░'}, {179, U'│'}, {201, U'╔'},
      {219, U'█'}, {224, U'α'}, {227, U'π'}, {254, U'■'}, {255, U' '},
  };
  for (const auto& [byte, glyph] : cases) {
    EXPECT_EQ(cp437_code_point(static_cast<unsigned char>(byte)), glyph) << byte;
    std::string utf8;
    append_utf8(utf8, glyph);
    EXPECT_EQ(cp437_utf8(static_cast<unsigned char>(byte)), utf8) << byte;
  }
  // Typed characters map back to their bytes.
  EXPECT_EQ(cp437_byte_for(U'é'), 130);
  EXPECT_EQ(cp437_byte_for(U'■'), 254);
  EXPECT_EQ(cp437_byte_for(U'\u00A0'), 255);
  EXPECT_EQ(cp437_byte_for(U'€'), -1);
  EXPECT_EQ(cp437_byte_for(U'A'), -1);
}

#ifdef MSGSIFT_HAVE_VTERM

using testing::Emulator;

std::u32string u32(std::string_view ascii) {
  return {ascii.begin(), ascii.end()};
}

// The model, the renderer and an emulator of the given size whose cursor starts on `cursor_row`.
// Glyphs are shown in `glyphs`; with `latin1_terminal` the emulator is a terminal in ISO-8859-1.
struct Rig {
  Rig(int rows, int columns, int cursor_row, bool found_content = false,
      const CharacterSet& glyphs = CharacterSet::utf8(), bool latin1_terminal = false)
      : vt(rows, columns),
        window(place_window(rows, columns, cursor_row, start_row)),
        renderer(window, Cursor{start_row, 1}, glyphs),
        latin1(latin1_terminal) {
    if (found_content) vt.fill_with_found_content();
  }
  std::string render() {
    std::string out;
    renderer.render(model, model.take_dirty_rows(), out);
    feed(out);
    return out;
  }
  void feed(std::string_view bytes) { vt.feed(latin1 ? testing::latin1_to_utf8(bytes) : bytes); }

  int start_row = 1;
  Emulator vt;
  TerminalWindow window;
  ScreenModel model;
  Renderer renderer;
  bool latin1;
};

// Every cell of the window that exists on the terminal shows the model's glyph, light grey on
// black, one column wide; the cursor stands on the model's cursor; the emulator never answered.
void expect_window_shows_model(const Rig& rig, const std::string& what) {
  const TerminalWindow& w = rig.renderer.window();
  const int rows = std::min(kScreenRows, w.rows - w.top + 1);
  const int columns = std::min(kScreenColumns, w.columns);
  int mismatches = 0;
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= columns; ++c) {
      const unsigned char byte = rig.model.cell(r, c);
      const VTermScreenCell cell = rig.vt.cell(w.top + r - 1, c);
      const char32_t shown = cell.chars[0] == 0 ? U' ' : cell.chars[0];
      const bool grey_on_black = VTERM_COLOR_IS_INDEXED(&cell.fg) && cell.fg.indexed.idx == 7 &&
                                 VTERM_COLOR_IS_INDEXED(&cell.bg) && cell.bg.indexed.idx == 0;
      if (shown != cp437_code_point(byte) || cell.width != 1 || !grey_on_black) {
        if (++mismatches <= 5) {
          ADD_FAILURE() << what << ": model row " << r << " column " << c << " holds byte "
                        << int{byte} << ", terminal shows U+" << std::hex
                        << static_cast<std::uint32_t>(shown) << std::dec << " width "
                        << int{cell.width} << (grey_on_black ? "" : " wrong colours");
        }
      }
    }
  }
  const Cursor m = rig.model.cursor();
  const std::pair<int, int> expected{w.top + std::min(m.row, rows) - 1,
                                     std::min(m.column, columns)};
  EXPECT_EQ(rig.vt.cursor(), expected) << what;
  EXPECT_EQ(rig.vt.replies(), 0u) << what;
  EXPECT_EQ(rig.vt.titles, 0) << what;
  EXPECT_FALSE(rig.vt.alternate_screen) << what;
  EXPECT_FALSE(rig.vt.cursor_visible) << what;
}

std::string all_plain_glyph_bytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) {
    if (b != 10 && b != 13) bytes += static_cast<char>(b);
  }
  return bytes;
}

TEST(TerminalRender, EveryByteAsItsGlyph) {
  Rig rig(25, 80, 25);
  rig.model.start_at(rig.start_row, 1);
  rig.model.clear();
  // Plain bytes put every byte but 10 and 13 into cells as glyphs, controls included.
  rig.model.write_plain(all_plain_glyph_bytes());
  rig.render();
  expect_window_shows_model(rig, "all bytes");
  EXPECT_EQ(rig.vt.glyph(1, 1), U' ');   // byte 0
  EXPECT_EQ(rig.vt.glyph(1, 26), U'←');  // byte 27
  EXPECT_EQ(rig.vt.glyph(4, 14), U' ');  // byte 255, the last one
  EXPECT_EQ(rig.vt.bells, 0);
}

TEST(TerminalRender, NothingIsWrittenBeforeTheModelIsTouched) {
  Rig rig(25, 80, 12, true);
  rig.model.start_at(rig.start_row, 5);
  EXPECT_EQ(rig.render(), "");
  std::string released;
  rig.renderer.release(released);
  EXPECT_EQ(released, "");
}

// Started on the last row: the first write scrolls rows 1-24 once, taking the found content
// with them, and row 25 keeps what it showed.
TEST(TerminalRender, ScrollOnRows24And25KeepsRow25) {
  Rig rig(25, 80, 25, true);
  const std::u32string found_row = rig.vt.row_text(25, 1, 80);
  const std::u32string found_row_2 = rig.vt.row_text(2, 1, 80);
  const std::u32string found_row_24 = rig.vt.row_text(24, 1, 80);
  rig.model.start_at(rig.start_row, 1);
  rig.model.write_text("first");
  rig.render();
  EXPECT_EQ(rig.vt.row_text(1, 1, 80), found_row_2);
  EXPECT_EQ(rig.vt.row_text(23, 1, 80), found_row_24);
  EXPECT_EQ(rig.vt.row_text(24, 1, 6), U"first ");
  EXPECT_EQ(rig.vt.row_text(25, 1, 80), found_row);

  // Line ends on row 24 scroll again; written lines match the model, row 25 never moves.
  rig.model.write_line(" line");
  rig.model.write_line("second");
  rig.render();
  rig.model.write_line("third");
  rig.render();
  EXPECT_EQ(rig.vt.row_text(21, 1, 10), U"first line");
  EXPECT_EQ(rig.vt.row_text(22, 1, 6), U"second");
  EXPECT_EQ(rig.vt.row_text(23, 1, 5), U"third");
  EXPECT_EQ(rig.vt.row_text(24, 1, 80), std::u32string(80, U' '));
  EXPECT_EQ(rig.vt.row_text(25, 1, 80), found_row);

  // Text placed on row 25 stays there; a line end there scrolls the print area instead.
  rig.model.locate(25, 1);
  rig.model.write_line("bottom");
  rig.render();
  EXPECT_EQ(rig.vt.row_text(25, 1, 7), U"bottom" + found_row.substr(6, 1));
  EXPECT_EQ(rig.vt.row_text(22, 1, 5), U"third");
  EXPECT_EQ(rig.vt.cursor(), std::make_pair(24, 1));
}

// Scrolls are coalesced between renders: a few go out as line feeds in the scroll region, many
// as a blanked print area; either way the terminal ends up showing the model.
TEST(TerminalRender, CoalescedScrolls) {
  Rig rig(25, 80, 25);
  rig.model.start_at(rig.start_row, 1);
  rig.model.clear();
  rig.model.locate(25, 1);
  rig.model.write_text("status line");
  for (int i = 1; i <= 30; ++i) rig.model.write_line("line " + std::to_string(i));
  rig.render();
  expect_window_shows_model(rig, "after 30 lines");

  for (int i = 31; i <= 33; ++i) rig.model.write_line("line " + std::to_string(i));
  const std::string out = rig.render();
  expect_window_shows_model(rig, "after 3 more lines");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << "three scrolls of the region";

  for (int i = 34; i <= 140; ++i) rig.model.write_line("line " + std::to_string(i));
  rig.render();
  expect_window_shows_model(rig, "after 107 more lines");
  EXPECT_EQ(rig.vt.row_text(25, 1, 11), u32("status line"));
}

TEST(TerminalRender, ClearsAndFormFeedMidText) {
  Rig rig(25, 80, 3);
  rig.model.start_at(rig.start_row, 1);
  rig.model.clear();
  for (int i = 0; i < 10; ++i) rig.model.write_line("some text on a row that will go away");
  rig.render();
  // Byte 12 inside a text clears everything, and the rest of the text starts at the top left;
  // byte 11 returns there without clearing.
  rig.model.write_text(
      "before\x0c"
      "after\x0bX");
  rig.render();
  expect_window_shows_model(rig, "form feed");
  EXPECT_EQ(rig.vt.row_text(1, 1, 6), U"Xfter ");
  EXPECT_EQ(rig.vt.row_text(2, 1, 80), std::u32string(80, U' '));

  // A clear, writes and another clear between two renders.
  rig.model.write_line("one");
  rig.model.clear();
  rig.model.write_text("two");
  rig.render();
  expect_window_shows_model(rig, "clear between renders");
}

TEST(TerminalRender, TitleBoxInColumns41To80) {
  Rig rig(25, 80, 25);
  rig.model.start_at(rig.start_row, 1);
  rig.model.clear();
  for (int i = 0; i < 3; ++i) {
    rig.model.locate(i + 1, 41);
    rig.model.write_line(title_box()[static_cast<std::size_t>(i)]);
  }
  rig.model.locate(1, 1);
  rig.model.write_line("From: SYSOP                    ");
  rig.model.write_line("  To: ALL                      ");
  rig.render();
  expect_window_shows_model(rig, "title box");
  EXPECT_EQ(rig.vt.glyph(1, 41), U'╒');
  EXPECT_EQ(rig.vt.glyph(1, 80), U'╕');
  EXPECT_EQ(rig.vt.glyph(3, 80), U'╛');
  EXPECT_EQ(rig.vt.glyph(4, 1), U' ') << "nothing wrapped from column 80";
}

// Escape, CSI, OSC, DCS and 8-bit control bytes in message text are shown as glyphs: the
// terminal is not cleared, recoloured, retitled, switched or queried.
const std::string kHostile =
    "\x1b[2J\x1b[H\x1b]0;owned\x07\x1b]2;owned\x1b\\\x1b[31;41;5m\x1b[6n\x1b[c\x1b[>c"
    "\x1bP+q544e\x1b\\\x9b"
    "2J\x9d"
    "0;t\x9c\x1b[?1049h\x1b[?25h\x1b[?7h\x1b"
    "c\x1b#8\x1b(0"
    "\x0e\x1b[3;1r\x1b[10;10H\x1b[1;1'z\x1b[?1000h\x1b"
    "7\x1b"
    "8\x1b"
    "D\x1b"
    "M\x05\x18\x1a";

TEST(TerminalRender, HostileTextChangesOnlyItsOwnCells) {
  Rig rig(25, 80, 25);
  rig.model.start_at(rig.start_row, 1);
  rig.model.clear();
  rig.model.write_line("a message:");
  rig.model.write_text(kHostile);
  rig.model.write_line("");
  rig.model.write_line("still here");
  rig.render();
  expect_window_shows_model(rig, "hostile text");
  EXPECT_EQ(rig.vt.glyph(2, 1), U'←');

  // Written over found content without a clear: every other cell keeps what it showed.
  Rig found(25, 80, 1, true);
  std::vector<std::u32string> before;
  for (int r = 1; r <= 25; ++r) before.push_back(found.vt.row_text(r, 1, 80));
  found.model.start_at(found.start_row, 1);
  found.model.write_text(kHostile.substr(0, 60));
  found.render();
  // The bell byte takes no cell: the text fills one cell fewer than its length.
  const int written = found.model.cursor().column - 1;
  ASSERT_EQ(written, 59);
  for (int c = 1; c <= written; ++c) {
    EXPECT_EQ(found.vt.glyph(1, c), cp437_code_point(found.model.cell(1, c))) << c;
  }
  EXPECT_EQ(found.vt.row_text(1, written + 1, 80), before[0].substr(written));
  for (int r = 2; r <= 25; ++r) EXPECT_EQ(found.vt.row_text(r, 1, 80), before[r - 1]) << r;
  EXPECT_EQ(found.vt.replies(), 0u);
  EXPECT_EQ(found.vt.titles, 0);
}

// On a taller and wider terminal the window is the 25 rows ending on the cursor's row; rows
// above and below it and the columns beyond 80 never change.
TEST(TerminalRender, TallWideTerminalTouchesOnlyTheWindow) {
  Rig rig(40, 120, 35, true);
  ASSERT_EQ(rig.renderer.window().top, 11);
  ASSERT_EQ(rig.start_row, 25);
  std::vector<std::u32string> before;
  for (int r = 1; r <= 40; ++r) before.push_back(rig.vt.row_text(r, 1, 120));
  auto expect_outside_unchanged = [&](const char* what) {
    for (int r = 1; r <= 40; ++r) {
      if (r < 11 || r > 35) {
        EXPECT_EQ(rig.vt.row_text(r, 1, 120), before[r - 1]) << what << " row " << r;
      } else {
        EXPECT_EQ(rig.vt.row_text(r, 81, 120), before[r - 1].substr(80)) << what << " row " << r;
      }
    }
  };

  rig.model.start_at(rig.start_row, 1);
  rig.model.write_line("text after the start");
  rig.render();
  // Two scrolls (the start's and the line end's): found rows moved up by two in columns 1-80.
  EXPECT_EQ(rig.vt.row_text(11, 1, 80), before[12].substr(0, 80));
  EXPECT_EQ(rig.vt.row_text(33, 1, 20), u32("text after the start"));
  EXPECT_EQ(rig.vt.row_text(35, 1, 80), before[34].substr(0, 80)) << "row 25 of the window";
  expect_outside_unchanged("after the first write");

  rig.model.clear();
  for (int i = 0; i < 40; ++i) rig.model.write_line("row " + std::to_string(i));
  rig.model.locate(25, 75);
  rig.model.write_text("corner");
  rig.render();
  expect_window_shows_model(rig, "tall terminal");
  expect_outside_unchanged("after clear and scrolling");
}

// A terminal smaller than 80 x 25 shows the part of the window that fits; nothing wraps.
TEST(TerminalRender, SmallTerminalIsClipped) {
  Rig rig(20, 70, 20);
  rig.model.start_at(rig.start_row, 1);
  rig.model.clear();
  for (int r = 1; r <= 25; ++r) {
    rig.model.locate(r, 1);
    std::string row;
    for (int c = 1; c <= 80; ++c) row += static_cast<char>('0' + (r + c) % 40);
    rig.model.write_text(row);
  }
  rig.render();
  expect_window_shows_model(rig, "clipped");
  for (int i = 0; i < 30; ++i) rig.model.write_line("scrolling line " + std::to_string(i));
  rig.render();
  expect_window_shows_model(rig, "clipped after scrolling");
  rig.model.write_line("x");
  rig.model.write_line("y");
  rig.render();
  expect_window_shows_model(rig, "clipped after two more scrolls");
}

// Random operations with renders at random points, on four terminal shapes: after every render
// the terminal shows exactly the model.
TEST(TerminalRender, RandomOperationsMatchTheModel) {
  struct Shape {
    int rows, columns, cursor_row;
  };
  for (const Shape s :
       {Shape{25, 80, 25}, Shape{40, 120, 35}, Shape{20, 70, 10}, Shape{30, 80, 5}}) {
    Rig rig(s.rows, s.columns, s.cursor_row);
    rig.model.start_at(rig.start_row, 1);
    rig.model.clear();
    std::mt19937 random(static_cast<unsigned>(s.rows * 1000 + s.columns));
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    const std::string controls = "\a\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f\x1b";
    for (int step = 0; step < 1500; ++step) {
      const int op = pick(0, 99);
      if (op < 2) {
        rig.model.clear();
      } else if (op < 12) {
        rig.model.locate(pick(1, 25), pick(1, 80));
      } else {
        std::string text;
        const int length = pick(0, op < 20 ? 160 : 12);
        for (int i = 0; i < length; ++i) {
          const int kind = pick(0, 19);
          text += kind == 0 && op > 30 ? controls[static_cast<std::size_t>(pick(0, 10))]
                  : kind < 4           ? static_cast<char>(pick(128, 255))
                                       : static_cast<char>(pick(32, 126));
        }
        if (op % 2 == 0) {
          rig.model.write_line(text);
        } else {
          rig.model.write_text(text);
        }
      }
      if (pick(0, 3) == 0) {
        rig.render();
        expect_window_shows_model(rig, std::to_string(s.rows) + "x" + std::to_string(s.columns) +
                                           " step " + std::to_string(step));
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// Only what changed is sent: one changed cell costs a cursor move and a glyph; no change, nothing.
TEST(TerminalRender, RendersOnlyTheDifference) {
  Rig rig(25, 80, 25);
  rig.model.start_at(rig.start_row, 1);
  rig.model.clear();
  for (int r = 1; r <= 24; ++r) rig.model.write_text(std::string(80, static_cast<char>('A' + r)));
  rig.render();
  EXPECT_EQ(rig.render(), "");
  rig.model.locate(10, 5);
  rig.model.write_text("\xdb");
  const std::string out = rig.render();
  expect_window_shows_model(rig, "one cell");
  EXPECT_LE(out.size(), 24u) << "a cursor move, the glyph, the cursor back";
  EXPECT_NE(out.find(cp437_utf8(0xdb)), std::string::npos);
}

// The give-back: cursor shown where the program left it, attributes reset, autowrap on again,
// the scroll region and margins the whole screen again.
TEST(TerminalRender, ReleaseGivesBackTheTerminal) {
  for (const bool emergency : {false, true}) {
    Rig rig(25, 100, 25);
    rig.model.start_at(rig.start_row, 1);
    rig.model.clear();
    rig.model.write_line("hello");
    rig.model.locate(22, 1);
    rig.render();
    std::string out;
    if (emergency) {
      out = std::string(Renderer::emergency_release());
    } else {
      rig.renderer.release(out);
      std::string again;
      rig.renderer.release(again);
      EXPECT_EQ(again, "") << "a second release has nothing left to give back";
    }
    rig.vt.feed(out);
    const char* what = emergency ? "emergency" : "release";
    EXPECT_TRUE(rig.vt.cursor_visible) << what;
    EXPECT_EQ(rig.vt.cursor(), std::make_pair(22, 1)) << what;
    // Attributes: text written now has the default colours.
    rig.vt.feed("Z");
    const VTermScreenCell z = rig.vt.cell(22, 1);
    EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&z.fg) && VTERM_COLOR_IS_DEFAULT_BG(&z.bg)) << what;
    // Autowrap: a long line continues on the next row.
    rig.vt.feed("\x1b[23;1H" + std::string(105, 'w'));
    EXPECT_EQ(rig.vt.glyph(24, 5), U'w') << what;
    // Scroll region and margins: a line feed on the last row scrolls all rows, all columns.
    rig.vt.feed("\x1b[25;1Hbottom\x1b[25;95Hfar\n");
    EXPECT_EQ(rig.vt.row_text(24, 1, 6), U"bottom") << what;
    EXPECT_EQ(rig.vt.row_text(24, 95, 97), U"far") << what;
  }
}

// A resize, or a stop and continue during which others wrote on the terminal, redraws the window
// from the model.
TEST(TerminalRender, ResizeAndInvalidateRedrawFromTheModel) {
  Rig rig(25, 80, 25);
  rig.model.start_at(rig.start_row, 1);
  rig.model.clear();
  for (int i = 0; i < 30; ++i) rig.model.write_line("line " + std::to_string(i) + " of text");
  rig.render();

  rig.vt.feed("\x1b[0m\x1b[H\x1b[2J[1]+  Stopped   msgsift\r\n$ fg\r\n");
  rig.renderer.invalidate();
  rig.render();
  expect_window_shows_model(rig, "after continue");

  rig.vt.resize(30, 100);
  rig.renderer.resize(30, 100);
  rig.render();
  expect_window_shows_model(rig, "grown");

  rig.vt.resize(20, 60);
  rig.renderer.resize(20, 60);
  rig.model.write_line("after shrinking");
  rig.render();
  expect_window_shows_model(rig, "shrunk");
}

// --- The locale's character set ----------------------------------------------------------------

constexpr std::string_view kLatin1 = "ISO-8859-1";
constexpr std::string_view kAscii = "ANSI_X3.4-1968";

// The light box pieces, which the line-drawing set shows for every box glyph.
constexpr std::u32string_view kLightPieces = U"│┤┐└┴┬├─┼┘┌";

// Every byte on a terminal in UTF-8, in ISO-8859-1 and in ASCII: each cell shows the byte's glyph
// where the codeset or the line-drawing set has it (a box glyph as the light piece of its shape),
// else "?"; every cell one column wide, in the same place, the cursor on the same cell, and the
// terminal in its ASCII set afterwards.
TEST(TerminalRender, EveryByteInEachCharacterSet) {
  for (const std::string_view codeset : {std::string_view("UTF-8"), kLatin1, kAscii}) {
    const CharacterSet glyphs(codeset, true);
    Rig rig(25, 80, 25, false, glyphs, codeset == kLatin1);
    rig.model.start_at(rig.start_row, 1);
    rig.model.clear();
    rig.model.write_plain(all_plain_glyph_bytes());
    const std::string out = rig.render();
    const std::string what(codeset);
    if (codeset == kAscii) {
      // Seven bits only.
      for (const char ch : out) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << what;
    }
    EXPECT_EQ(out.find("\x1b(0") != std::string::npos, codeset != "UTF-8") << what;
    int questions = 0;
    for (int r = 1; r <= 4; ++r) {
      for (int c = 1; c <= 80; ++c) {
        const unsigned char byte = rig.model.cell(r, c);
        const char32_t glyph = cp437_code_point(byte);
        const char32_t shown = rig.vt.glyph(r, c);
        EXPECT_EQ(rig.vt.cell(r, c).width, 1) << what << " byte " << int{byte};
        if (glyphs.line_drawing(byte) && byte >= 179 && byte <= 218) {
          EXPECT_NE(kLightPieces.find(shown), std::u32string_view::npos)
              << what << " byte " << int{byte};
        } else if (shown == U'?' && glyph != U'?') {
          ++questions;
          EXPECT_FALSE(glyphs.line_drawing(byte)) << what << " byte " << int{byte};
        } else if (glyph == U'≤' || glyph == U'≥') {
          // This emulator draws the line-drawing set's two as their slanted forms.
          EXPECT_EQ(shown, glyphs.line_drawing(byte) ? glyph + 0x2A7D - 0x2264 : glyph)
              << what << " byte " << int{byte};
        } else {
          EXPECT_EQ(shown, glyph) << what << " byte " << int{byte};
        }
      }
    }
    // Glyphs neither the codeset nor the line-drawing set has, of the 254 bytes: none in UTF-8;
    // in ISO-8859-1, 151 are its own and 44 in the line-drawing set (the 40 box glyphs, ▒ π ≤
    // ≥); in ASCII 97 and 48 (those and £ ± ° ·).
    EXPECT_EQ(questions, codeset == "UTF-8" ? 0 : codeset == kLatin1 ? 59 : 109) << what;
    EXPECT_EQ(rig.vt.cursor(), std::make_pair(4, 15)) << what;
    EXPECT_FALSE(rig.vt.cursor_visible) << what;
    rig.feed("\x1b[10;1Hqx");
    EXPECT_EQ(rig.vt.row_text(10, 1, 2), U"qx") << what << ": left in the line-drawing set";
  }
}

// Box glyphs keep their shape in the line-drawing set: corners stay corners, tees stay tees.
TEST(TerminalRender, BoxGlyphsKeepTheirShape) {
  const std::pair<unsigned char, char32_t> cases[] = {
      {201, U'┌'}, {187, U'┐'}, {200, U'└'}, {188, U'┘'}, {205, U'─'}, {186, U'│'},
      {206, U'┼'}, {204, U'├'}, {185, U'┤'}, {203, U'┬'}, {202, U'┴'}, {213, U'┌'},
      {184, U'┐'}, {212, U'└'}, {190, U'┘'}, {181, U'┤'}, {199, U'├'}, {215, U'┼'},
  };
  Rig rig(25, 80, 25, false, CharacterSet(kAscii, true));
  rig.model.start_at(rig.start_row, 1);
  rig.model.clear();
  for (const auto& [byte, piece] : cases)
    rig.model.write_text(std::string(1, static_cast<char>(byte)));
  rig.render();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rig.vt.glyph(1, static_cast<int>(i) + 1), cases[i].second) << int{cases[i].first};
  }
}

// The line-drawing set is entered and left once per run of its glyphs, and the terminal is in its
// ASCII set between renders, after a give-back, after the crash path's give-back of a render cut
// short, and when another program left it in the line-drawing set during a stop.
TEST(TerminalRender, LineDrawingSetEnteredAndLeft) {
  const CharacterSet latin1(kLatin1, true);
  auto draw_title = [](Rig& rig) {
    rig.model.start_at(rig.start_row, 1);
    rig.model.clear();
    for (int i = 0; i < 3; ++i) {
      rig.model.locate(i + 1, 41);
      rig.model.write_line(title_box()[static_cast<std::size_t>(i)]);
    }
    rig.model.locate(1, 1);
    rig.model.write_line("From: J\x90R\x93ME \x9c\xab");
  };
  Rig rig(25, 80, 25, false, latin1, true);
  draw_title(rig);
  const std::string out = rig.render();
  // Runs: the top corner, the top line's rest, the two sides, the bottom line; the ASCII set is
  // also made sure of once as the terminal is taken over.
  EXPECT_EQ(testing::count_of(out, "\x1b(0"), 5u);
  EXPECT_EQ(testing::count_of(out, "\x1b(B"), 5u + 1);
  EXPECT_EQ(rig.vt.row_text(1, 41, 52), U"┌ msgsift ──");
  EXPECT_EQ(rig.vt.glyph(1, 80), U'┐');
  EXPECT_EQ(rig.vt.glyph(2, 41), U'│');
  EXPECT_EQ(rig.vt.row_text(2, 42, 50), U" Ver. 1.0");
  EXPECT_EQ(rig.vt.row_text(3, 41, 42), U"└─");
  EXPECT_EQ(rig.vt.row_text(1, 1, 15), U"From: JÉRôME £½");
  rig.feed("\x1b[10;1Hq");
  EXPECT_EQ(rig.vt.glyph(10, 1), U'q');

  // A stop: whoever had the terminal left it in the line-drawing set; the redraw is right.
  rig.feed("\x1b(0");
  rig.renderer.invalidate();
  rig.render();
  EXPECT_EQ(rig.vt.row_text(1, 1, 15), U"From: JÉRôME £½");
  EXPECT_EQ(rig.vt.row_text(2, 42, 50), U" Ver. 1.0");

  // A render cut short inside a run, then the give-back (its bytes dropped after a signal) or
  // the crash path's give-back.
  for (const bool crash : {false, true}) {
    Rig cut(25, 80, 25, false, latin1, true);
    draw_title(cut);
    std::string bytes;
    cut.renderer.render(cut.model, cut.model.take_dirty_rows(), bytes);
    const std::size_t enter = bytes.rfind("\x1b(0");
    ASSERT_NE(enter, std::string::npos);
    cut.feed(bytes.substr(0, enter + 5));
    std::string give_back;
    if (crash) {
      give_back = std::string(Renderer::emergency_release());
    } else {
      cut.renderer.release(give_back);
    }
    cut.feed(give_back);
    cut.feed("\x1b[12;1Hqx");
    EXPECT_EQ(cut.vt.row_text(12, 1, 2), U"qx") << (crash ? "crash" : "give-back");
  }

  // UTF-8 as before: glyphs are sent as themselves, the character sets never switched.
  Rig utf8(25, 80, 25);
  draw_title(utf8);
  std::string bytes = utf8.render();
  utf8.renderer.release(bytes);
  EXPECT_EQ(bytes.find("\x1b("), std::string::npos);
  EXPECT_EQ(utf8.vt.glyph(1, 41), U'╒');
}

#endif  // MSGSIFT_HAVE_VTERM

}  // namespace
}  // namespace msgsift

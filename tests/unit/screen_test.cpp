#include "rt/console/screen.h"

#include <gtest/gtest.h>

#include <string>

namespace msgsift {
namespace {

// The bytes of one row, columns 1..80.
std::string row_text(const ScreenModel& m, int row) {
  std::string s;
  for (int c = 1; c <= kScreenColumns; ++c) s.push_back(static_cast<char>(m.cell(row, c)));
  return s;
}

// A row that reads `text` from column 1 and is blank after it.
std::string padded(const std::string& text) {
  return text + std::string(kScreenColumns - text.size(), ' ');
}

// Every row r holds a marker "R<r>" at column 1, so scrolling can be followed.
void mark_rows(ScreenModel& m) {
  for (int r = 1; r <= kScreenRows; ++r) {
    m.locate(r, 1);
    m.write_text(std::string("R").append(std::to_string(r)));
  }
}

void expect_cursor(const ScreenModel& m, int row, int column) {
  EXPECT_EQ(m.cursor().row, row);
  EXPECT_EQ(m.cursor().column, column);
}

TEST(ScreenModel, StartsBlankAtTopLeft) {
  const ScreenModel m;
  for (int r = 1; r <= kScreenRows; ++r) EXPECT_EQ(row_text(m, r), padded("")) << "row " << r;
  expect_cursor(m, 1, 1);
  EXPECT_FALSE(m.touched());
}

// The item-fit rule: a text that does not fit in the cells left on the row starts on the next
// row, unless the cursor is at column 1 or the text is empty.
TEST(ScreenModel, ItemFitRule) {
  struct Case {
    int column;
    int length;
    int first_row, first_column;  // where the text's first byte lands
    int end_row, end_column;      // the cursor afterwards
  };
  const Case cases[] = {
      {41, 40, 1, 41, 1, 81},  // exactly the cells left: stays, cursor past the last column
      {41, 41, 2, 1, 2, 42},   // one too many: line end first
      {80, 1, 1, 80, 1, 81},  {80, 2, 2, 1, 2, 3},
      {1, 80, 1, 1, 1, 81},   {1, 100, 1, 1, 2, 21},  // from column 1 never: the text wraps instead
      {2, 79, 1, 2, 1, 81},   {2, 80, 2, 1, 2, 81},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("column " + std::to_string(c.column) + ", length " + std::to_string(c.length));
    ScreenModel m;
    m.locate(1, c.column);
    m.write_text(std::string(c.length, 'x'));
    EXPECT_EQ(m.cell(c.first_row, c.first_column), 'x');
    if (c.first_row == 2) {
      EXPECT_EQ(row_text(m, 1), padded(""));
    }
    expect_cursor(m, c.end_row, c.end_column);
  }
}

TEST(ScreenModel, EmptyTextNeverCausesALineEnd) {
  ScreenModel m;
  m.write_text(std::string(80, 'a'));
  m.write_text("");
  expect_cursor(m, 1, 81);
  m.write_line("");
  expect_cursor(m, 2, 1);
}

TEST(ScreenModel, FullRowThenLineEndLeavesNoEmptyRow) {
  ScreenModel m;
  m.write_line(std::string(80, 'a'));
  m.write_text("b");
  EXPECT_EQ(m.cell(2, 1), 'b');
  expect_cursor(m, 2, 2);
}

TEST(ScreenModel, FullRowThenCarriageReturnTextLeavesOneEmptyRow) {
  ScreenModel m;
  m.write_text(std::string(80, 'a'));
  m.write_text("\r");  // item-fit line end, then the byte's own
  m.write_text("b");
  EXPECT_EQ(row_text(m, 2), padded(""));
  EXPECT_EQ(m.cell(3, 1), 'b');
}

TEST(ScreenModel, GlyphAfterColumn80WrapsToNextRow) {
  ScreenModel m;
  m.locate(5, 80);
  m.write_byte('x');
  expect_cursor(m, 5, 81);
  m.write_byte('y');
  EXPECT_EQ(m.cell(5, 80), 'x');
  EXPECT_EQ(m.cell(6, 1), 'y');
  expect_cursor(m, 6, 2);
}

TEST(ScreenModel, TextRunningPastRow24ScrollsThePrintAreaOnly) {
  ScreenModel m;
  mark_rows(m);
  m.locate(24, 1);
  m.write_text(std::string(74, '.') + "abcdefghij");  // 84 bytes: the last 4 wrap
  for (int r = 1; r <= 22; ++r)
    EXPECT_EQ(row_text(m, r), padded(std::string("R").append(std::to_string(r + 1))));
  EXPECT_EQ(row_text(m, 23), std::string(74, '.') + "abcdef");
  EXPECT_EQ(row_text(m, 24), padded("ghij"));
  EXPECT_EQ(row_text(m, 25), padded("R25"));
  EXPECT_EQ(m.scroll_count(), 1u);
  expect_cursor(m, 24, 5);
}

TEST(ScreenModel, TextNotFittingOnRow24ScrollsBeforeItStarts) {
  ScreenModel m;
  mark_rows(m);
  m.locate(24, 75);
  m.write_text("abcdefghij");  // 6 cells left: the item-fit line end scrolls first
  EXPECT_EQ(row_text(m, 23), padded("R24"));
  EXPECT_EQ(row_text(m, 24), padded("abcdefghij"));
  EXPECT_EQ(row_text(m, 25), padded("R25"));
  expect_cursor(m, 24, 11);
}

TEST(ScreenModel, LineEndOnLastTwoRowsScrollsAndLandsOnRow24) {
  for (const int row : {24, 25}) {
    SCOPED_TRACE("row " + std::to_string(row));
    ScreenModel m;
    mark_rows(m);
    const auto before = m.scroll_count();
    m.locate(row, 10);
    m.line_end();
    EXPECT_EQ(m.scroll_count(), before + 1);
    expect_cursor(m, 24, 1);
    EXPECT_EQ(row_text(m, 1), padded("R2"));
    EXPECT_EQ(row_text(m, 23), padded("R24"));
    EXPECT_EQ(row_text(m, 24), padded(""));
    EXPECT_EQ(row_text(m, 25), padded("R25"));
  }
}

TEST(ScreenModel, Row25HoldsTextUntilItWraps) {
  ScreenModel m;
  m.locate(25, 79);
  m.write_text("ab");
  EXPECT_EQ(m.scroll_count(), 0u);
  EXPECT_EQ(m.cell(25, 79), 'a');
  EXPECT_EQ(m.cell(25, 80), 'b');
  m.write_text("c");  // past column 80 on row 25: scroll, then row 24
  EXPECT_EQ(m.scroll_count(), 1u);
  EXPECT_EQ(m.cell(24, 1), 'c');
  EXPECT_EQ(m.cell(25, 80), 'b');
  expect_cursor(m, 24, 2);
}

// Every control byte of the writing table, from chosen cursor positions. Bytes 28-31 stop at the
// edges named by the table; none of them writes a cell.
TEST(ScreenModel, ControlBytesMoveTheCursor) {
  struct Case {
    const char* name;
    unsigned char byte;
    int row, column;          // start
    int end_row, end_column;  // after
  };
  const Case cases[] = {
      {"bell", 7, 5, 5, 5, 5},
      {"line feed", 10, 5, 5, 6, 1},
      {"carriage return", 13, 5, 5, 6, 1},
      {"home", 11, 12, 40, 1, 1},
      {"right", 28, 5, 5, 5, 6},
      {"right from 80", 28, 5, 80, 6, 1},
      {"right from 81", 28, 5, 81, 6, 1},
      {"right from 80 on row 24", 28, 24, 80, 24, 80},
      {"right from 80 on row 25", 28, 25, 80, 25, 80},
      {"right on row 24 mid-row", 28, 24, 5, 24, 6},
      {"left", 29, 5, 5, 5, 4},
      {"left from 81", 29, 5, 81, 5, 80},
      {"left from 1", 29, 5, 1, 4, 80},
      {"left from 1 on row 1", 29, 1, 1, 1, 1},
      {"left from 1 on row 25", 29, 25, 1, 25, 1},
      {"left from 1 on row 24", 29, 24, 1, 23, 80},
      {"up", 30, 5, 7, 4, 7},
      {"up on row 1", 30, 1, 7, 1, 7},
      {"up on row 25", 30, 25, 7, 25, 7},
      {"down", 31, 5, 7, 6, 7},
      {"down on row 23", 31, 23, 7, 24, 7},
      {"down on row 24", 31, 24, 7, 24, 7},
      {"down on row 25", 31, 25, 7, 25, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenModel m;
    m.locate(c.row, c.column == 81 ? 80 : c.column);
    if (c.column == 81) m.write_byte('z');  // the only way to column 81
    const auto scrolls = m.scroll_count();
    m.write_byte(c.byte);
    expect_cursor(m, c.end_row, c.end_column);
    EXPECT_EQ(m.scroll_count(), scrolls);
    for (int r = 1; r <= kScreenRows; ++r) {
      for (int col = 1; col <= kScreenColumns; ++col) {
        const bool the_z = c.column == 81 && r == c.row && col == 80;
        if (!the_z) {
          ASSERT_EQ(m.cell(r, col), ' ') << r << "," << col;
        }
      }
    }
  }
}

TEST(ScreenModel, BellOnlyCounts) {
  ScreenModel m;
  m.write_text("a\ab\a");
  EXPECT_EQ(m.bell_count(), 2u);
  EXPECT_EQ(row_text(m, 1), padded("ab"));
}

TEST(ScreenModel, FormFeedInsideTextClearsAndContinuesAtTopLeft) {
  ScreenModel m;
  mark_rows(m);
  m.locate(10, 10);
  m.write_text("abc\fde");
  EXPECT_EQ(m.clear_count(), 1u);
  EXPECT_EQ(row_text(m, 1), padded("de"));
  for (int r = 2; r <= kScreenRows; ++r) EXPECT_EQ(row_text(m, r), padded("")) << "row " << r;
  expect_cursor(m, 1, 3);
}

TEST(ScreenModel, HomeInsideTextOverwritesWithoutClearing) {
  ScreenModel m;
  m.write_line("hello");
  m.write_text("abc\vX");
  EXPECT_EQ(row_text(m, 1), padded("Xello"));
  EXPECT_EQ(row_text(m, 2), padded("abc"));
  expect_cursor(m, 1, 2);
}

TEST(ScreenModel, GlyphBytesTakeACell) {
  // 0 and 255 show as blanks but are cells all the same; 8, 26, 27 neither erase nor move.
  const unsigned char glyphs[] = {0, 1, 6, 8, 14, 26, 27, 32, 127, 227, 255};
  ScreenModel m;
  for (const unsigned char g : glyphs) m.write_byte(g);
  for (std::size_t i = 0; i < sizeof glyphs; ++i) EXPECT_EQ(m.cell(1, int(i) + 1), glyphs[i]);
  expect_cursor(m, 1, int(sizeof glyphs) + 1);
}

TEST(ScreenModel, TabWritesBlanksToTheNextStop) {
  struct Case {
    int column;               // start, 81 reached by writing column 80
    int end_row, end_column;  // after the tab
    int first_blank_row, first_blank_column;
  };
  const Case cases[] = {
      {1, 1, 9, 1, 1},     // eight blanks
      {8, 1, 9, 1, 8},     // one blank
      {9, 1, 17, 1, 9},    // at a stop already: at least one blank, on to the next
      {76, 1, 81, 1, 76},  // five blanks, up to column 81
      {80, 1, 81, 1, 80}, {81, 2, 9, 2, 1},  // wraps first, then ends at column 9
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("from column " + std::to_string(c.column));
    ScreenModel m;
    // Fill rows 1 and 2 with 'x' so the blanks show, then come back.
    m.write_text(std::string(160, 'x'));
    m.locate(1, c.column == 81 ? 80 : c.column);
    if (c.column == 81) m.write_byte('z');
    m.write_byte(9);
    expect_cursor(m, c.end_row, c.end_column);
    // Blanks exactly from the first blank up to the cursor, counted along the rows.
    const auto linear = [](int r, int col) { return (r - 1) * kScreenColumns + col; };
    for (int p = linear(c.first_blank_row, c.first_blank_column);
         p < linear(c.end_row, c.end_column); ++p) {
      const int r = (p - 1) / kScreenColumns + 1;
      const int col = (p - 1) % kScreenColumns + 1;
      EXPECT_EQ(m.cell(r, col), ' ') << r << "," << col;
    }
    if (c.end_column <= kScreenColumns) {
      EXPECT_EQ(m.cell(c.end_row, c.end_column), 'x');
    }
    if (c.first_blank_column > 1) {
      EXPECT_NE(m.cell(c.first_blank_row, c.first_blank_column - 1), ' ');
    }
  }
}

TEST(ScreenModel, TabToColumn81ThenGlyphWraps) {
  ScreenModel m;
  m.locate(3, 76);
  m.write_text("\tq");
  EXPECT_EQ(m.cell(4, 1), 'q');
  expect_cursor(m, 4, 2);
}

TEST(ScreenModel, ClearBlanksAllRowsIncludingRow25) {
  ScreenModel m;
  mark_rows(m);
  m.locate(25, 40);
  m.clear();
  for (int r = 1; r <= kScreenRows; ++r) EXPECT_EQ(row_text(m, r), padded("")) << "row " << r;
  expect_cursor(m, 1, 1);
}

// A cursor found on row 25 counts as row 24; whichever of clear, placement or write comes first
// scrolls the print area once, and later operations do not.
TEST(ScreenModel, StartOnRow25ScrollsOnceAtFirstOperation) {
  struct Case {
    const char* name;
    void (*first)(ScreenModel&);
    int end_row, end_column;
    unsigned scrolls;  // the start scroll, plus any of the operation's own
  };
  const Case cases[] = {
      {"write", [](ScreenModel& m) { m.write_text("hi"); }, 24, 12, 1},
      {"write line", [](ScreenModel& m) { m.write_line("hi"); }, 24, 1, 2},
      {"empty write", [](ScreenModel& m) { m.write_text(""); }, 24, 10, 1},
      {"plain bytes", [](ScreenModel& m) { m.write_plain("x"); }, 24, 11, 1},
      {"locate", [](ScreenModel& m) { m.locate(3, 3); }, 3, 3, 1},
      {"clear", [](ScreenModel& m) { m.clear(); }, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenModel m;
    mark_rows(m);  // what the screen showed before the run
    m.start_at(25, 10);
    expect_cursor(m, 24, 10);
    EXPECT_FALSE(m.touched());
    const auto scrolls = m.scroll_count();
    c.first(m);
    EXPECT_TRUE(m.touched());
    EXPECT_EQ(m.scroll_count(), scrolls + c.scrolls);
    expect_cursor(m, c.end_row, c.end_column);
    m.locate(5, 5);
    EXPECT_EQ(m.scroll_count(), scrolls + c.scrolls);
  }
}

TEST(ScreenModel, StartOnRow25WritesOnRow24AndKeepsRow25) {
  ScreenModel m;
  mark_rows(m);
  m.start_at(25, 10);
  m.write_text("hi");
  EXPECT_EQ(row_text(m, 1), padded("R2"));
  EXPECT_EQ(row_text(m, 23), padded("R24"));
  EXPECT_EQ(row_text(m, 24), padded(std::string(9, ' ') + "hi"));
  EXPECT_EQ(row_text(m, 25), padded("R25"));
}

TEST(ScreenModel, StartAboveRow25DoesNotScroll) {
  ScreenModel m;
  m.start_at(24, 3);
  m.write_text("a");
  EXPECT_EQ(m.scroll_count(), 0u);
  EXPECT_EQ(m.cell(24, 3), 'a');
}

TEST(ScreenModel, PlainBytesReturnAndFeedSeparately) {
  ScreenModel m;
  m.locate(3, 5);
  m.write_plain("ab\r\ncd\nef\r");
  EXPECT_EQ(row_text(m, 3), padded("    ab"));
  EXPECT_EQ(row_text(m, 4), padded("cd"));
  EXPECT_EQ(row_text(m, 5), padded("  ef"));  // 10 alone keeps the column
  expect_cursor(m, 5, 1);
  // No item-fit rule and no control-byte effects beyond 13 and 10: 7 and 9 are glyphs here.
  m.write_plain("\a\t");
  EXPECT_EQ(m.cell(5, 1), 7);
  EXPECT_EQ(m.cell(5, 2), 9);
  EXPECT_EQ(m.bell_count(), 0u);
}

TEST(ScreenModel, PlainLineFeedScrollsOnRows24And25) {
  for (const int row : {24, 25}) {
    SCOPED_TRACE("row " + std::to_string(row));
    ScreenModel m;
    mark_rows(m);
    m.locate(row, 1);
    m.write_plain("\r\nX");
    EXPECT_EQ(m.scroll_count(), 1u);
    EXPECT_EQ(row_text(m, 24), padded("X"));
    EXPECT_EQ(row_text(m, 25), padded("R25"));
  }
}

TEST(ScreenModel, DirtyRowsFollowCellChanges) {
  ScreenModel m;
  m.take_dirty_rows();
  m.locate(3, 1);
  EXPECT_EQ(m.take_dirty_rows(), 0u);  // cursor moves change no cell
  m.write_text("a");
  EXPECT_EQ(m.take_dirty_rows(), 1u << 2);
  EXPECT_EQ(m.take_dirty_rows(), 0u);
  m.locate(24, 1);
  m.line_end();
  EXPECT_EQ(m.take_dirty_rows(), (1u << 24) - 1);  // rows 1..24, not 25
  m.clear();
  EXPECT_EQ(m.take_dirty_rows(), (1u << 25) - 1);
}

}  // namespace
}  // namespace msgsift

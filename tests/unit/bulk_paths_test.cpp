// The bulk paths that stand in for byte-at-a-time work give exactly the byte-at-a-time result:
// the screen model's run of one-byte writes, the console's (redirected and on the model), the
// progress-mark cycle, and the capture's chunked body copy around its chunk boundaries.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/header.h"
#include "capture/staging.h"
#include "rt/console/bulk.h"
#include "rt/console/console.h"
#include "rt/console/screen.h"
#include "rt/files/files.h"
#include "rt/session/session.h"
#include "screens/screens.h"
#include "shell/shell.h"
#include "support/child.h"
#include "support/dirs.h"
#include "support/process.h"

namespace msgsift {
namespace {

// Everything a model shows and counts.
std::string model_state(ScreenModel& m) {
  std::string s;
  for (int r = 1; r <= kScreenRows; ++r) {
    for (int c = 1; c <= kScreenColumns; ++c) s.push_back(static_cast<char>(m.cell(r, c)));
  }
  s += " cursor " + std::to_string(m.cursor().row) + "," + std::to_string(m.cursor().column);
  s += " bells " + std::to_string(m.bell_count()) + " scrolls " + std::to_string(m.scroll_count());
  s += " clears " + std::to_string(m.clear_count()) + " dirty " +
       std::to_string(m.take_dirty_rows());
  s += m.touched() ? " touched" : " untouched";
  return s;
}

// Random bytes: mostly glyphs, with every control byte of the writing table now and then.
std::string random_bytes(std::mt19937& random, std::size_t n) {
  static const unsigned char kControls[] = {7, 9, 10, 11, 12, 13, 28, 29, 30, 31, 0, 255};
  std::string bytes;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned pick = random() % 100;
    if (pick < 6) {
      bytes.push_back(static_cast<char>(kControls[random() % std::size(kControls)]));
    } else {
      bytes.push_back(static_cast<char>(32 + random() % 224));
    }
  }
  return bytes;
}

TEST(BulkScreenModel, WriteEachIsOneByteWritesInTurn) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    ScreenModel one_by_one;
    ScreenModel bulk;
    // Start anywhere, row 25 and the column past the last included.
    const int row = 1 + static_cast<int>(random() % kScreenRows);
    const int column = 1 + static_cast<int>(random() % kScreenColumns);
    one_by_one.start_at(row, column);
    bulk.start_at(row, column);
    if (trial % 3 == 0) {
      const std::string lead(static_cast<std::size_t>(random() % 90), 'x');
      one_by_one.write_text(lead);
      bulk.write_text(lead);
    }
    const std::string bytes = random_bytes(random, random() % 700);
    for (const char ch : bytes) one_by_one.write_text(std::string_view(&ch, 1));
    bulk.write_each(bytes);
    ASSERT_EQ(model_state(bulk), model_state(one_by_one));
  }
}

TEST(BulkScreenModel, WriteTextIsTheFitThenEachByte) {
  std::mt19937 random(11);
  for (int trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    ScreenModel byte_by_byte;
    ScreenModel bulk;
    const int row = 1 + static_cast<int>(random() % kScreenRows);
    const int column = 1 + static_cast<int>(random() % kScreenColumns);
    byte_by_byte.start_at(row, column);
    bulk.start_at(row, column);
    for (int text = 0; text < 4; ++text) {
      const std::string bytes = random_bytes(random, random() % 200);
      byte_by_byte.locate(byte_by_byte.cursor().row, byte_by_byte.cursor().column);
      byte_by_byte.fit_item(static_cast<int>(bytes.size()));
      for (const char ch : bytes) byte_by_byte.write_byte(static_cast<unsigned char>(ch));
      bulk.write_text(bytes);
      ASSERT_EQ(model_state(bulk), model_state(byte_by_byte));
    }
  }
}

TEST(BulkScreenModel, WriteEachOfNothingStillTouches) {
  ScreenModel one_by_one;
  ScreenModel bulk;
  one_by_one.start_at(25, 10);
  bulk.start_at(25, 10);
  one_by_one.write_text("");
  bulk.write_each("");
  EXPECT_EQ(model_state(bulk), model_state(one_by_one));
}

// --- The console, redirected and on the screen model ----------------------------------------

// What a run of body shows: the redirected byte stream, or the model's state.
std::string console_result(bool on_model, const std::function<void(Session&)>& body) {
  std::string output;
  SessionOptions options;
  if (on_model) {
    options.console.model_output = true;
  } else {
    options.console.captured_output = &output;
  }
  std::string state;
  const int code = run_session(
      [&](Session& session) {
        body(session);
        if (on_model) {
          ScreenModel model = console_screen(session.console);
          state = model_state(model);
        }
      },
      options);
  EXPECT_EQ(code, kExitNormal);
  return on_model ? state : output;
}

// Leads every trial to a different cursor or output column.
void lead_in(Console& console, std::mt19937& random) {
  const std::string lead(random() % 120, 'L');
  console_locate(console, 1 + static_cast<int>(random() % kScreenRows), 1);
  console_write(console, lead);
}

TEST(BulkConsole, WriteEachIsOneByteWritesInTurn) {
  for (const bool on_model : {false, true}) {
    SCOPED_TRACE(on_model ? "screen model" : "redirected");
    for (int trial = 0; trial < 300; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      const std::uint32_t seed = 100 + static_cast<std::uint32_t>(trial);
      const std::string one_by_one = console_result(on_model, [&](Session& session) {
        std::mt19937 random(seed);
        lead_in(session.console, random);
        for (const char ch : random_bytes(random, random() % 600))
          console_write(session.console, Text(1, ch));
      });
      // Shown as message text whose line-end byte (1) random_bytes never gives.
      const std::string bulk = console_result(on_model, [&](Session& session) {
        std::mt19937 random(seed);
        lead_in(session.console, random);
        int lines = 1;
        console_show_text(session.console, random_bytes(random, random() % 600), '\x01', lines);
      });
      ASSERT_EQ(bulk, one_by_one);
    }
  }
}

TEST(BulkConsole, ShowTextIsOneByteWritesAndLineEndsInTurn) {
  for (const bool on_model : {false, true}) {
    SCOPED_TRACE(on_model ? "screen model" : "redirected");
    for (int trial = 0; trial < 300; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      const std::uint32_t seed = 900 + static_cast<std::uint32_t>(trial);
      std::size_t shown_one_by_one = 0;
      std::size_t shown_bulk = 0;
      int left_one_by_one = 0;
      int left_bulk = 0;
      const std::string one_by_one = console_result(on_model, [&](Session& session) {
        std::mt19937 random(seed);
        lead_in(session.console, random);
        std::string bytes = random_bytes(random, random() % 900);
        for (char& ch : bytes) {
          if (random() % 30 == 0) ch = '\xE3';
        }
        int lines = static_cast<int>(random() % 20);
        for (const char ch : bytes) {
          if (lines <= 0) break;
          if (ch == '\xE3') {
            console_write_line(session.console, "");
            --lines;
          } else {
            console_write(session.console, Text(1, ch));
          }
          ++shown_one_by_one;
        }
        left_one_by_one = lines;
      });
      const std::string bulk = console_result(on_model, [&](Session& session) {
        std::mt19937 random(seed);
        lead_in(session.console, random);
        std::string bytes = random_bytes(random, random() % 900);
        for (char& ch : bytes) {
          if (random() % 30 == 0) ch = '\xE3';
        }
        int lines = static_cast<int>(random() % 20);
        shown_bulk = console_show_text(session.console, bytes, '\xE3', lines);
        left_bulk = lines;
      });
      ASSERT_EQ(bulk, one_by_one);
      ASSERT_EQ(shown_bulk, shown_one_by_one);
      ASSERT_EQ(left_bulk, left_one_by_one);
    }
  }
}

// Message text shown one byte at a time: each `line_end` byte a line write of nothing, every
// other byte a write of itself, while lines are left. Returns how many bytes were shown.
std::size_t show_byte_by_byte(Console& console, std::string_view bytes, char line_end, int& lines) {
  std::size_t shown = 0;
  for (const char ch : bytes) {
    if (lines <= 0) break;
    if (ch == line_end) {
      console_write_line(console, "");
      --lines;
    } else {
      console_write(console, Text(1, ch));
    }
    ++shown;
  }
  return shown;
}

// Whole lines of every length from 0 to 100 bytes, with a byte that moves the column otherwise
// (9 to 13) at every place of some of them, ended by 227 or by a line end of the column bytes
// (10), in texts that stop 0 to 120 bytes after the last line: every line is taken where the
// whole-line copy looks at it, and where it leaves it to the byte-by-byte rules.
TEST(BulkConsole, ShowTextWholeLinesOfEveryLengthAndPlace) {
  for (const bool on_model : {false, true}) {
    SCOPED_TRACE(on_model ? "screen model" : "redirected");
    for (const char line_end : {'\xE3', '\n'}) {
      for (std::size_t length = 0; length <= 100; ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        const std::size_t place = length * 7 % (length + 1);
        const char column_byte = static_cast<char>(9 + length % 5);
        std::string text;
        for (std::size_t line = 0; line < 18; ++line) {
          std::string bytes(line % 3 == 0 ? length : (length + 13 * line) % 90, 'a' + line);
          if (line == 4 && place < bytes.size()) bytes[place] = column_byte;
          text += bytes;
          text += line_end;
        }
        text.append(length + 20, ' ');
        for (const std::size_t cut : {text.size(), text.size() - length - 20, text.size() / 2}) {
          const std::string_view shown_text = std::string_view(text).substr(0, cut);
          for (const int budget : {1, 15, 30}) {
            std::size_t shown_one_by_one = 0;
            std::size_t shown_bulk = 0;
            int left_one_by_one = budget;
            int left_bulk = budget;
            const std::string one_by_one = console_result(on_model, [&](Session& session) {
              shown_one_by_one =
                  show_byte_by_byte(session.console, shown_text, line_end, left_one_by_one);
            });
            const std::string bulk = console_result(on_model, [&](Session& session) {
              shown_bulk = console_show_text(session.console, shown_text, line_end, left_bulk);
            });
            ASSERT_EQ(bulk, one_by_one) << "cut " << cut << ", budget " << budget;
            ASSERT_EQ(shown_bulk, shown_one_by_one);
            ASSERT_EQ(left_bulk, left_one_by_one);
          }
        }
      }
    }
  }
}

TEST(BulkConsole, WriteCycleIsLocateAndLineWritesInTurn) {
  const std::vector<Text> marks = {"-", "\\", "|", "-", "/", ""};
  struct Case {
    int row, column;
    std::vector<Text> cycle;
  };
  const std::vector<Case> cases = {
      {22, 1, marks},
      {3, 41, {"ab", "", "", "abcdef"}},
      {1, 80, {"x", "yz"}},                 // the second text does not fit on the row
      {24, 1, {"-", "\\"}},                 // every line end scrolls
      {25, 5, {"+"}},                       // below the print area
      {10, 1, {"a\tb", "c"}},               // a control byte
      {5, 1, {"", ""}},                     // placements only
      {7, 2, {std::string(79, '#'), "."}},  // exactly the cells left
  };
  for (const bool on_model : {false, true}) {
    SCOPED_TRACE(on_model ? "screen model" : "redirected");
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const Case& c = cases[k];
      for (const std::int64_t count : {0, 1, 5, 6, 7, 11, 12, 13, 100, 1001}) {
        for (const std::size_t first : {std::size_t{0}, std::size_t{2}, std::size_t{5}}) {
          SCOPED_TRACE("case " + std::to_string(k) + ", count " + std::to_string(count) +
                       ", first " + std::to_string(first));
          const std::string one_by_one = console_result(on_model, [&](Session& session) {
            console_write(session.console, "lead");
            for (std::int64_t i = 0; i < count; ++i) {
              console_locate(session.console, c.row, c.column);
              const Text& text = c.cycle[(first + static_cast<std::size_t>(i)) % c.cycle.size()];
              if (!text.empty()) console_write_line(session.console, text);
            }
          });
          const std::string bulk = console_result(on_model, [&](Session& session) {
            console_write(session.console, "lead");
            console_write_cycle(session.console, c.row, c.column, c.cycle, first, count);
          });
          ASSERT_EQ(bulk, one_by_one);
        }
      }
    }
  }
}

TEST(BulkConsole, WriteCycleFromALineStartIsLocateAndLineWritesInTurn) {
  // From column 1 the redirected rounds go out from the stream's block of the cycle's bytes.
  const std::vector<std::vector<Text>> cycles = {
      {"-", "\\", "|", "-", "/", ""},
      {"", "ab", "", "cde"},
      {std::string(80, '=')},        // a whole row
      {"x", "a\tb"},                 // a control byte: round by round
      {std::string(300, 'y'), "z"},  // longer than the bytes laid out at once
  };
  for (const bool on_model : {false, true}) {
    SCOPED_TRACE(on_model ? "screen model" : "redirected");
    for (std::size_t k = 0; k < cycles.size(); ++k) {
      const std::vector<Text>& cycle = cycles[k];
      for (const std::int64_t count : {1, 4, 6, 7, 13, 5000, 20001}) {
        for (const std::size_t first : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
          SCOPED_TRACE("cycle " + std::to_string(k) + ", count " + std::to_string(count) +
                       ", first " + std::to_string(first));
          const std::string one_by_one = console_result(on_model, [&](Session& session) {
            console_write_line(session.console, "lead");
            for (std::int64_t i = 0; i < count; ++i) {
              console_locate(session.console, 22, 1);
              const Text& text = cycle[(first + static_cast<std::size_t>(i)) % cycle.size()];
              if (!text.empty()) console_write_line(session.console, text);
            }
            console_write(session.console, "after");
          });
          const std::string bulk = console_result(on_model, [&](Session& session) {
            console_write_line(session.console, "lead");
            console_write_cycle(session.console, 22, 1, cycle, first, count);
            console_write(session.console, "after");
          });
          ASSERT_EQ(bulk, one_by_one);
        }
      }
    }
  }
}

TEST(BulkConsole, WriteLinesIsLocateAndLineWritesInTurn) {
  struct Case {
    std::string lead;  // written before the lines, so that they start at its column
    std::vector<PlacedLine> lines;
  };
  const std::string row(80, 'r');
  const std::string too_long(81, 'l');
  const std::vector<Case> cases = {
      {"", {{1, 41, "box one"}, {2, 41, "box two"}, {3, 41, "box three"}}},
      {"", {{0, 0, "Date:01-15-90"}, {0, 0, ""}, {0, 0, "Conf:5      "}}},
      {"lead", {{0, 0, "after a lead"}, {0, 0, "second"}}},  // not from column 1
      {"", {{0, 0, row}, {5, 7, row}}},                      // rows of exactly 80
      {"", {{0, 0, "fits"}, {0, 0, too_long}}},              // one line too long
      {"", {{0, 0, "tab\there"}, {0, 0, "then"}}},           // bytes that move the column
      {"", {{0, 0, "cr\rand lf\n"}, {4, 1, "clear \x0c"}}},
      {"", {{0, 0, "bell \x07 and 227 \xE3"}, {25, 80, "last cell"}}},
      {"", {}},
  };
  for (const bool on_model : {false, true}) {
    SCOPED_TRACE(on_model ? "screen model" : "redirected");
    for (std::size_t k = 0; k < cases.size(); ++k) {
      SCOPED_TRACE("case " + std::to_string(k));
      const Case& c = cases[k];
      // Redirected, the model still keeps the placements' cursor.
      Cursor cursor_one_by_one{};
      Cursor cursor_bulk{};
      const std::string one_by_one = console_result(on_model, [&](Session& session) {
        console_write(session.console, c.lead);
        for (const PlacedLine& line : c.lines) {
          if (line.row != 0) console_locate(session.console, line.row, line.column);
          console_write_line(session.console, line.text);
        }
        cursor_one_by_one = console_screen(session.console).cursor();
        console_write(session.console, "after");
      });
      const std::string bulk = console_result(on_model, [&](Session& session) {
        console_write(session.console, c.lead);
        console_write_lines(session.console, c.lines);
        cursor_bulk = console_screen(session.console).cursor();
        console_write(session.console, "after");
      });
      ASSERT_EQ(bulk, one_by_one);
      EXPECT_EQ(cursor_bulk.row, cursor_one_by_one.row);
      EXPECT_EQ(cursor_bulk.column, cursor_one_by_one.column);
      // The same lines made ready in advance.
      const PreparedLines prepared = prepare_lines(c.lines);
      Cursor cursor_prepared{};
      const std::string from_prepared = console_result(on_model, [&](Session& session) {
        console_write(session.console, c.lead);
        console_write_prepared(session.console, prepared);
        cursor_prepared = console_screen(session.console).cursor();
        console_write(session.console, "after");
      });
      ASSERT_EQ(from_prepared, one_by_one);
      EXPECT_EQ(cursor_prepared.row, cursor_one_by_one.row);
      EXPECT_EQ(cursor_prepared.column, cursor_one_by_one.column);
    }
  }
}

// Prepared lines with fields: the same as writing the lines with each value laid over its field,
// for values that count one column a byte, that move the column otherwise, that are shorter or
// longer than their field, and from column 1 or after a lead.
TEST(BulkConsole, WritePreparedFieldsIsLineWritesOfTheLaidTexts) {
  const std::string from = "From: " + std::string(25, ' ');
  const std::string to = "  To: " + std::string(25, ' ');
  const std::string end = "end " + std::string(20, '.');
  const std::vector<PlacedLine> lines = {
      {1, 41, "box"}, {1, 1, from}, {0, 0, to}, {0, 0, "fixed"}, {0, 0, end}};
  const std::vector<LineField> fields = {{1, 6, 25}, {2, 6, 25}, {4, 4, 20}};
  struct Case {
    std::string lead;
    std::vector<std::string> values;
  };
  const std::vector<Case> cases = {
      {"", {"SENDER NAME" + std::string(14, ' '), std::string(25, 'T'), std::string(20, 'e')}},
      {"", {"short", "", "cut off after twenty bytes"}},  // shorter and longer than the fields
      {"", {"tab\there", "x", "y"}},                      // a byte that moves the column
      {"", {"ok", "cr\r", "z"}},
      {"", {"lf\n", "ff\x0c", "vt\x0b"}},
      {"", {"bell \x07 and 227 \xE3", "nul \x00 byte", "esc \x1b"}},
      {"lead", {"after", "a", "lead"}},  // not from column 1
      {"", {"two", "values"}},           // fewer values than fields
  };
  const PreparedLines prepared = prepare_lines(lines, fields);
  for (const bool on_model : {false, true}) {
    SCOPED_TRACE(on_model ? "screen model" : "redirected");
    for (std::size_t k = 0; k < cases.size(); ++k) {
      SCOPED_TRACE("case " + std::to_string(k));
      const Case& c = cases[k];
      std::vector<std::string> laid;
      for (const PlacedLine& line : lines) laid.emplace_back(line.text);
      for (std::size_t i = 0; i < c.values.size() && i < fields.size(); ++i) {
        const std::string value = c.values[i].substr(0, fields[i].width);
        laid[fields[i].line].replace(fields[i].at, value.size(), value);
      }
      Cursor cursor_one_by_one{};
      Cursor cursor_prepared{};
      const std::string one_by_one = console_result(on_model, [&](Session& session) {
        console_write(session.console, c.lead);
        for (std::size_t i = 0; i < lines.size(); ++i) {
          if (lines[i].row != 0) console_locate(session.console, lines[i].row, lines[i].column);
          console_write_line(session.console, laid[i]);
        }
        cursor_one_by_one = console_screen(session.console).cursor();
        console_write(session.console, "after");
      });
      const std::vector<std::string_view> values(c.values.begin(), c.values.end());
      const std::string from_prepared = console_result(on_model, [&](Session& session) {
        console_write(session.console, c.lead);
        console_write_prepared(session.console, prepared, values);
        cursor_prepared = console_screen(session.console).cursor();
        console_write(session.console, "after");
      });
      ASSERT_EQ(from_prepared, one_by_one);
      EXPECT_EQ(cursor_prepared.row, cursor_one_by_one.row);
      EXPECT_EQ(cursor_prepared.column, cursor_one_by_one.column);
    }
  }
}

TEST(BulkConsole, WriteLinesFailAtTheFirstPlacementOutsideTheScreen) {
  // The lines before it are written; the failure report follows them.
  const std::vector<std::vector<PlacedLine>> cases = {
      {{0, 0, "before"}, {26, 1, "never"}, {0, 0, "nor this"}},
      {{2, 3, "before"}, {0, 0, "and this"}, {1, 81, "never"}},
  };
  for (const bool prepared : {false, true}) {
    for (std::size_t k = 0; k < cases.size(); ++k) {
      SCOPED_TRACE("case " + std::to_string(k) + (prepared ? ", prepared" : ""));
      std::string output;
      SessionOptions options;
      options.console.captured_output = &output;
      const int code = run_session(
          [&](Session& session) {
            if (prepared) {
              console_write_prepared(session.console, prepare_lines(cases[k]));
            } else {
              console_write_lines(session.console, cases[k]);
            }
          },
          options);
      EXPECT_EQ(code, kExitFailure);
      const std::size_t report = output.find("Illegal function call");
      ASSERT_NE(report, std::string::npos) << output;
      EXPECT_EQ(output.substr(0, report), k == 0 ? "before\r\n\r\n" : "before\r\nand this\r\n\r\n");
    }
  }
}

TEST(BulkConsole, WriteCycleOutsideTheScreenFailsBeforeAnyEffect) {
  std::string output;
  SessionOptions options;
  options.console.captured_output = &output;
  const std::vector<Text> cycle = {"-"};
  const int code = run_session(
      [&](Session& session) {
        console_write(session.console, "a");
        console_write_cycle(session.console, 26, 1, cycle, 0, 3);
      },
      options);
  EXPECT_EQ(code, kExitFailure);
  EXPECT_EQ(output.substr(0, 3), "a\r\n");
  EXPECT_NE(output.find("Illegal function call"), std::string::npos) << output;
}

// Lines laid out as the stream gives them, shown as they are, against the same lines shown as
// message text with a line-end byte of their own; from another column and on the screen model
// nothing is shown.
TEST(BulkConsole, ShowLinesIsShowTextOfTheSameLines) {
  const std::string row(80, 'r');
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"one line"}, {"a", "", "b", row, "c"}, {row, row, row},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE("case " + std::to_string(k));
    std::string laid;
    std::string text;
    for (const std::string& line : cases[k]) {
      laid += line + "\r\n";
      text += line + '\xE3';
    }
    bool shown = false;
    const std::string bulk = console_result(false, [&](Session& session) {
      shown = console_show_lines(session.console, laid);
      console_write(session.console, "after");
    });
    EXPECT_TRUE(shown);
    const std::string plain = console_result(false, [&](Session& session) {
      int lines = static_cast<int>(cases[k].size());
      console_show_text(session.console, text, '\xE3', lines);
      console_write(session.console, "after");
    });
    EXPECT_EQ(bulk, plain);
    for (const bool on_model : {false, true}) {
      const std::string nothing = console_result(on_model, [&](Session& session) {
        if (!on_model) console_write(session.console, "lead");
        EXPECT_FALSE(console_show_lines(session.console, laid));
      });
      const std::string before = console_result(on_model, [&](Session& session) {
        if (!on_model) console_write(session.console, "lead");
      });
      EXPECT_EQ(nothing, before);
    }
  }
}

// Lines laid out by the caller as the stream gives them, against console_write_lines of them,
// redirected from column 1 and from another, and on the screen model.
TEST(BulkConsole, WriteLaidLinesIsWriteLines) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"Date:01-15-90", "Time:12:00", "", "Conf:5      "},
      {std::string(80, 'r'), "x"},
  };
  for (const bool on_model : {false, true}) {
    for (const std::string lead : {"", "lead"}) {
      for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE((on_model ? "screen model, case " : "redirected, case ") + std::to_string(k) +
                     ", lead \"" + lead + "\"");
        std::vector<PlacedLine> lines;
        std::string laid;
        for (const std::string& text : cases[k]) {
          lines.push_back({0, 0, text});
          laid += text + "\r\n";
        }
        const std::string bulk = console_result(on_model, [&](Session& session) {
          console_write(session.console, lead);
          console_write_laid_lines(session.console, lines, laid);
          console_write(session.console, "after");
        });
        const std::string plain = console_result(on_model, [&](Session& session) {
          console_write(session.console, lead);
          console_write_lines(session.console, lines);
          console_write(session.console, "after");
        });
        ASSERT_EQ(bulk, plain);
      }
    }
  }
}

// --- Line reading in runs ------------------------------------------------------------------

// The line reader's own scan finds the members of kLineBytes that the general scan finds: bytes
// that share their low or high bits with 0, 10, 13 and 26 among them, at every offset and length
// up to a whole piece and more.
TEST(BulkLines, LineBytesAreTheGeneralScansMembers) {
  std::mt19937 random(11);
  static const unsigned char kNear[] = {0,    10,   13,          26,          0x80,        0x8A,
                                        0x8D, 0x9A, 0x1A + 0x10, 0x0A + 0x20, 0x0D + 0x70, 0x10,
                                        0xF0, 'a',  'z',         255};
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t size = random() % 2200;
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) {
      bytes.push_back(
          static_cast<char>(random() % 3 == 0 ? kNear[random() % sizeof kNear] : random() % 256));
    }
    for (std::size_t from = 0; from < size; from += 64) {
      std::uint64_t general[ByteFinder::kBlocks] = {};
      std::uint64_t own[ByteFinder::kBlocks] = {};
      ByteFinder::members_of_blocks(bytes, from, kLineBytes, general);
      line_bytes_of_blocks(bytes, from, own);
      for (std::size_t k = 0; k < ByteFinder::kBlocks; ++k) {
        ASSERT_EQ(own[k], general[k]) << "trial " << trial << ", from " << from << ", block " << k;
      }
    }
  }
}

namespace fs = std::filesystem;

// The lines of `bytes` by the line rules taken one byte at a time, up to the end of the data or a
// byte 26: 0 is dropped; 13 ends the line (with a 10 after it) unless the byte taken just before
// it in the same line was 10; 10 and every other byte join the line.
std::vector<std::string> lines_byte_by_byte(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  const auto at_end = [&] { return i >= bytes.size() || bytes[i] == 26; };
  while (!at_end()) {
    std::string line;
    int previous = -1;
    while (!at_end()) {
      const auto byte = static_cast<unsigned char>(bytes[i++]);
      if (byte == 13 && previous != 10) {
        if (i < bytes.size() && bytes[i] == 10) ++i;
        break;
      }
      previous = byte;
      if (byte != 0) line.push_back(static_cast<char>(byte));
    }
    lines.push_back(line);
  }
  return lines;
}

TEST(BulkLines, RunsReadTheLinesThatByteByByteReads) {
  const fs::path dir = fs::temp_directory_path() / ("msgsift-lines-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::mt19937 random(5);
  for (int trial = 0; trial < 60; ++trial) {
    // Mostly letters; the bytes that matter to lines now and then, thicker in some trials, and
    // files longer than the 64 KiB a read takes at once.
    const unsigned every = trial % 3 == 0 ? 4 : 60;
    const std::size_t size = trial < 10 ? random() % 200 : random() % 150000;
    std::string bytes;
    static const char kSpecial[] = {0, 10, 13, 13, 10};
    for (std::size_t i = 0; i < size; ++i) {
      bytes.push_back(random() % every == 0 ? kSpecial[random() % sizeof kSpecial]
                                            : static_cast<char>('A' + random() % 26));
    }
    if (trial % 7 == 6) bytes.insert(bytes.size() / 2, 1, '\x1a');
    testing::write_file(dir / "LINES.TXT", bytes);
    std::vector<std::string> got;
    std::string output;
    SessionOptions options;
    options.console.captured_output = &output;
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    const int code = run_session(
        [&](Session& session) {
          file_open(session.files, FileMode::Input, 1, "LINES.TXT");
          Text line;
          while (!file_at_end(session.files, 1)) {
            file_read_line(session.files, 1, line);
            got.push_back(line);
          }
        },
        options);
    fs::current_path(previous);
    ASSERT_EQ(code, kExitNormal) << output;
    ASSERT_EQ(got, lines_byte_by_byte(bytes)) << "trial " << trial;
  }
  fs::remove_all(dir);
}

// The echo's test of a run of bytes gives the general scan's answer, for runs of every length
// with one byte of the set or none at every place, and bytes that share their low or high bits
// with the set's.
TEST(BulkLines, NotEchoedIsTheGeneralScansAnswer) {
  std::mt19937 random(12);
  static const unsigned char kNear[] = {9,    11,   12,   0xE3, 10,   13,   0x89, 0x8B, 0x8C,
                                        0x19, 0x1B, 0x1C, 0xE2, 0xF3, 0x63, 0x03, 'a',  0};
  static const unsigned char kSet[] = {9, 11, 12, 0xE3};
  for (std::size_t size = 0; size < 200; ++size) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) {
      unsigned char byte = kNear[random() % sizeof kNear];
      for (const unsigned char member : kSet) {
        if (byte == member) byte = 'x';
      }
      bytes.push_back(static_cast<char>(byte));
    }
    ASSERT_FALSE(any_not_echoed(bytes)) << "size " << size;
    for (std::size_t at = 0; at < size; ++at) {
      std::string with = bytes;
      with[at] = static_cast<char>(kSet[random() % sizeof kSet]);
      ASSERT_EQ(any_not_echoed(with), find_first_in(with, kNotEchoed) < with.size())
          << "size " << size << ", at " << at;
      ASSERT_TRUE(any_not_echoed(with)) << "size " << size << ", at " << at;
    }
  }
}

// The count of the bytes that move the column gives the plain count, for runs of every length
// across the pieces of sixteen and past 255 of them (the lanes' counters are added up there),
// with bytes of the set at every place and bytes next to it (8, 14) and far from it.
TEST(BulkLines, ColumnMovingCountIsThePlainCount) {
  std::mt19937 random(29);
  static const unsigned char kNear[] = {8, 9, 10, 11, 12, 13, 14, 0, 0x89, 0x8D, 0xF9, 'a', ' '};
  const auto plain_count = [](std::string_view bytes) {
    return static_cast<std::size_t>(std::count_if(bytes.begin(), bytes.end(), [](char ch) {
      return kColumnMoving.has(static_cast<unsigned char>(ch));
    }));
  };
  std::vector<std::size_t> sizes;
  for (std::size_t size = 0; size < 200; ++size) sizes.push_back(size);
  for (const std::size_t size : {4079u, 4080u, 4081u, 4096u, 8161u, 12345u}) sizes.push_back(size);
  for (const std::size_t size : sizes) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) {
      bytes.push_back(static_cast<char>(kNear[random() % sizeof kNear]));
    }
    ASSERT_EQ(count_column_moving(bytes), plain_count(bytes)) << "size " << size;
    // Every byte of the set, and none.
    const std::string all(size, '\t');
    ASSERT_EQ(count_column_moving(all), size) << "size " << size;
    const std::string none(size, '\x0E');
    ASSERT_EQ(count_column_moving(none), 0u) << "size " << size;
    if (size < 200) {
      for (std::size_t at = 0; at < size; ++at) {
        std::string with = none;
        with[at] = static_cast<char>(9 + random() % 5);
        ASSERT_EQ(count_column_moving(with), 1u) << "size " << size << ", at " << at;
      }
    }
  }
}

// --- Binary reads through a window that moves on ----------------------------------------------

// Reads of every length, forward and after steps back of every distance, across many windows:
// each gives the file's bytes at the position, or zeros past its end.
TEST(BulkFiles, ReadsAndStepsBackGiveTheFileBytes) {
  const fs::path dir = fs::temp_directory_path() / ("msgsift-reads-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::mt19937 random(9);
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(random()));
  testing::write_file(dir / "DATA.DAT", bytes);
  std::string output;
  SessionOptions options;
  options.console.captured_output = &output;
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  std::string mismatch;
  const int code = run_session(
      [&](Session& session) {
        file_open(session.files, FileMode::Binary, 1, "DATA.DAT");
        std::int64_t at = 1;
        for (int step = 0; step < 4000 && mismatch.empty(); ++step) {
          const unsigned pick = random() % 10;
          if (pick < 2) {
            // Back by up to 40,000 bytes, or anywhere.
            at = pick == 0
                     ? std::max<std::int64_t>(1, at - static_cast<std::int64_t>(random() % 40000))
                     : 1 + static_cast<std::int64_t>(random() % (bytes.size() + 100));
            file_seek(session.files, 1, at);
          }
          Text text(1 + random() % 3000, '\x55');
          if (random() % 3 == 0) {
            // The same bytes where the file holds them: as many as it can give at once.
            const std::string_view view = file_read_view(session.files, 1, text.size());
            const bool bytes_follow = at <= static_cast<std::int64_t>(bytes.size());
            if (view.size() > text.size() || (bytes_follow && view.empty())) {
              mismatch = "view of " + std::to_string(view.size()) + " at " + std::to_string(at);
            }
            if (view !=
                std::string_view(bytes).substr(static_cast<std::size_t>(at - 1), view.size())) {
              mismatch = "view at " + std::to_string(at);
            }
            at += static_cast<std::int64_t>(view.size());
            if (file_position(session.files, 1) != at)
              mismatch = "position after a view at " + std::to_string(at);
            continue;
          }
          file_read_text(session.files, 1, text);
          std::string expected;
          for (std::size_t i = 0; i < text.size(); ++i) {
            const std::size_t offset = static_cast<std::size_t>(at - 1) + i;
            expected.push_back(offset < bytes.size() ? bytes[offset] : '\0');
          }
          if (text != expected) mismatch = "read at " + std::to_string(at);
          at = std::min<std::int64_t>(at + static_cast<std::int64_t>(text.size()),
                                      static_cast<std::int64_t>(bytes.size()) + 1);
          if (file_position(session.files, 1) != at)
            mismatch = "position after a read at " + std::to_string(at);
          file_seek(session.files, 1, at);
        }
      },
      options);
  fs::current_path(previous);
  fs::remove_all(dir);
  EXPECT_EQ(code, kExitNormal) << output;
  EXPECT_EQ(mismatch, "");
}

// Reads straight into the caller's bytes give what reads through the window give at the same
// place: the file's bytes, bytes written and not yet sent among them, fewer only at the end
// (which sets the end state), the position moved on by as many.
TEST(BulkFiles, ReadsIntoTheCallersBytesGiveWhatReadsThroughTheWindowGive) {
  const fs::path dir =
      fs::temp_directory_path() / ("msgsift-read-into-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::mt19937 random(28);
  std::string bytes;
  for (int i = 0; i < 700000; ++i) bytes.push_back(static_cast<char>(random()));
  testing::write_file(dir / "DATA.DAT", bytes);
  std::string output;
  SessionOptions options;
  options.console.captured_output = &output;
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  std::string mismatch;
  const int code = run_session(
      [&](Session& session) {
        file_open(session.files, FileMode::Binary, 1, "DATA.DAT");
        std::vector<char> direct(1 << 20);
        // Bytes written and still pending in the window, read at once from before them.
        file_seek(session.files, 1, 300001);
        file_write_text(session.files, 1, "pending");
        bytes.replace(300000, 7, "pending");
        file_seek(session.files, 1, 299991);
        const std::size_t first = file_read_into(session.files, 1, {direct.data(), 30});
        if (std::string(direct.data(), first) != bytes.substr(299990, 30)) {
          mismatch = "the pending bytes";
        }
        for (int step = 0; step < 300 && mismatch.empty(); ++step) {
          const std::int64_t at = 1 + static_cast<std::int64_t>(random() % (bytes.size() + 10));
          const std::size_t size =
              random() % 2 == 0 ? 1 + random() % 4000 : 1 + random() % direct.size();
          // Now and then the window is somewhere else first, or just before `at`.
          if (random() % 2 == 0) {
            file_seek(session.files, 1,
                      random() % 2 == 0 ? std::max<std::int64_t>(1, at - 100)
                                        : 1 + static_cast<std::int64_t>(random() % bytes.size()));
            file_read_view(session.files, 1, 200);
          }
          file_seek(session.files, 1, at);
          const std::size_t got = file_read_into(session.files, 1, {direct.data(), size});
          const std::int64_t after = file_position(session.files, 1);
          const bool short_read = file_at_end(session.files, 1);
          // The plain path: reads through the window, from the same place.
          file_seek(session.files, 1, at);
          std::string expected;
          while (expected.size() < size) {
            const std::string_view view = file_read_view(session.files, 1, size - expected.size());
            if (view.empty()) break;
            expected.append(view);
          }
          if (std::string(direct.data(), got) != expected) {
            mismatch = "at " + std::to_string(at) + ", " + std::to_string(size) + " bytes";
          } else if (after != at + static_cast<std::int64_t>(got) || short_read != (got < size)) {
            mismatch = "position or end state after " + std::to_string(at);
          }
        }
      },
      options);
  fs::current_path(previous);
  fs::remove_all(dir);
  EXPECT_EQ(code, kExitNormal) << output;
  EXPECT_EQ(mismatch, "");
}

// --- Header tags found in one pass ----------------------------------------------------------

// The tag rules as stated, each tag looked for with its own search.
HeaderFields parsed_rule_by_rule(const Text& line) {
  HeaderFields fields;
  const Text upper = text_upper(line);
  if (const int p = text_find(upper, "DATE:"); p > 0) {
    const Text value = text_right(line, text_length(line) - p - 4);
    const int d1 = text_find(value, "-");
    const int d2 = text_find(d1 + 1, value, "-");
    if (d2 - d1 == 3) fields.date = text_mid(value, std::max(d1 - 2, 1), 8);
    if (const int c = text_find(value, ":"); c > 0) normalise_time(fields, value, c);
  }
  if (text_find(upper, "TIME:") > 0) {
    const Text value = extract_value(line, "TIME:");
    if (const int c = text_find(value, ":"); c > 0) normalise_time(fields, value, c);
  }
  if (text_find(upper, "FROM:") > 0) fields.from = extract_value(line, "FROM:");
  if (text_find(upper, "TO:") > 0) fields.to = extract_value(line, "  TO:");
  if (text_find(upper, "SUBJ:") > 0) fields.subject = extract_value(line, "SUBJ:");
  if (text_find(upper, "CONF:") > 0) {
    const Text value = extract_value(line, "CONF:");
    if (!value.empty()) fields.conference_digits = keep_digits(value);
  }
  return fields;
}

TEST(BulkHeaderLine, OnePassFindsWhatEachSearchFinds) {
  static const char* const kPieces[] = {
      "Date:", "date:",    "DATE: ",      "Time:", "time: ",   "From:",  "FROM: ", "  To:",
      "To:",   "to:",      "  TO: ",      "Subj:", "SUBJ: ",   "Conf:",  "conf: ", ":",
      " ",     "  ",       "\t",          "-",     "01-15-90", "1-5-90", "10:35",  "9:5",
      "ALL",   "John Doe", "5 (General)", "auto:", "x",        "D",      "ATE:"};
  std::mt19937 random(3);
  std::string output;
  SessionOptions options;
  options.console.captured_output = &output;
  run_session(
      [&](Session&) {
        for (int trial = 0; trial < 20000; ++trial) {
          Text line;
          const int pieces = 1 + static_cast<int>(random() % 8);
          for (int i = 0; i < pieces; ++i) line += kPieces[random() % std::size(kPieces)];
          const HeaderFields expected = parsed_rule_by_rule(line);
          HeaderFields got;
          parse_header_line(got, line);
          ASSERT_EQ(got.date, expected.date) << line;
          ASSERT_EQ(got.time, expected.time) << line;
          ASSERT_EQ(got.from, expected.from) << line;
          ASSERT_EQ(got.to, expected.to) << line;
          ASSERT_EQ(got.subject, expected.subject) << line;
          ASSERT_EQ(got.conference_digits, expected.conference_digits) << line;
        }
      },
      options);
  EXPECT_EQ(output, "");
}

// --- The capture's body copy in pieces ------------------------------------------------------

using testing::InDirectory;

constexpr char kE3 = '\xE3';

// Body lines whose bytes (each line and its 227) add up to exactly `size`, with the 15th line
// end at `fifteenth_end` (0-based) when that is given and fits. Lines hold tabs, form feeds,
// bells and other control bytes and run past 80 columns; none holds a byte that ends a capture
// line (10, 13, 26) or is dropped from one (0), none begins with a marker.
std::vector<std::string> body_lines(std::size_t size, std::size_t fifteenth_end, unsigned seed) {
  std::mt19937 random(seed);
  static const char kInner[] = {'\t', '\f', '\a', '\v', '\x1b', '\x1c', '\x08', '\xFF'};
  auto line_of = [&](std::size_t length) {
    std::string line;
    for (std::size_t i = 0; i < length; ++i) {
      const unsigned pick = random() % 40;
      line.push_back(i > 0 && pick == 0 ? kInner[random() % sizeof kInner]
                                        : static_cast<char>('a' + random() % 26));
    }
    return line;
  };
  std::vector<std::string> lines;
  std::size_t used = 0;
  auto add = [&](std::size_t length) {
    lines.push_back(line_of(length));
    used += length + 1;
  };
  if (fifteenth_end != 0 && fifteenth_end + 1 <= size && fifteenth_end >= 14) {
    // Fourteen lines, then the fifteenth ending at the wanted byte.
    const std::size_t each = (fifteenth_end - 14) / 15;
    for (int i = 0; i < 14; ++i) add(each);
    add(fifteenth_end - used);
  }
  while (used < size) {
    const std::size_t left = size - used;
    add(std::min<std::size_t>(left - 1, 20 + random() % 120));
  }
  return lines;
}

std::string capture_of(const std::vector<std::string>& body) {
  std::string capture = "=====\r\nFrom: A SENDER\r\nSubj: PIECES\r\n-----\r\n";
  for (const std::string& line : body) capture += line + "\r\n";
  return capture;
}

// A conversion of CAP.TXT in the current directory into PIECES.msg: its exit code, and its
// redirected console output in `output`.
int convert_cap_txt(std::string& output) {
  SessionOptions options;
  options.console.captured_output = &output;
  return run_session(
      [](Session& session) {
        convert_capture(session.files, session.console, "PIECES", "CAP.TXT", "=", "-");
      },
      options);
}

// The redirected console output of a conversion of `capture` in the current directory.
std::string converted(const std::string& capture) {
  testing::write_file("CAP.TXT", capture);
  std::string output;
  const int code = convert_cap_txt(output);
  EXPECT_EQ(code, kExitNormal) << output;
  return output;
}

// The body shown byte by byte as the copy passes each byte, from output column 1: the first 15
// lines echoed one byte at a time, then one progress-mark step per byte.
std::string shown_byte_by_byte(const std::string& body, std::size_t bytes) {
  std::string output;
  SessionOptions options;
  options.console.captured_output = &output;
  run_session(
      [&](Session& session) {
        int echo_lines = 1;
        int spin_step = 0;
        static const char* const kMarks[] = {"-", "\\", "|", "-", "/"};
        for (std::size_t i = 0; i < bytes; ++i) {
          if (echo_lines < 16) {
            if (body[i] == kE3) {
              console_write_line(session.console, "");
              ++echo_lines;
            } else {
              console_write(session.console, Text(1, body[i]));
            }
          } else {
            console_locate(session.console, 22, 1);
            spin_step = spin_step + 1;
            if (spin_step == 6) {
              spin_step = 0;
            } else {
              console_write_line(session.console, kMarks[spin_step - 1]);
            }
          }
        }
      },
      options);
  return output;
}

std::string joined_body(const std::vector<std::string>& lines) {
  std::string body;
  for (const std::string& line : lines) body += line + kE3;
  return body;
}

// Body sizes around the copy's pieces of 16,384 bytes and the 15th line end around them.
TEST(BulkCapture, PiecesShowAndCopyWhatByteByByteWould) {
  const testing::ScratchDir dir;
  const InDirectory in(dir.path());
  struct Case {
    std::size_t size;
    std::size_t fifteenth_end;  // 0: wherever it falls
  };
  const Case cases[] = {
      {0, 0},         {1, 0},         {200, 0},       {16383, 0},
      {16384, 0},     {16385, 0},     {16384, 16382}, {16385, 16383},
      {16386, 16384}, {20000, 16385}, {32767, 0},     {32768, 0},
      {32769, 0},     {40000, 30000}, {49153, 32768}, {16384 + 6 * 1000 + 3, 16383},
  };
  // The part of the output before the body, from the same message with an empty body (whose
  // last line end follows the body).
  const std::string before_body = converted(capture_of({}));
  ASSERT_GE(before_body.size(), 2u);
  const std::string lead = before_body.substr(0, before_body.size() - 2);
  for (const Case& c : cases) {
    SCOPED_TRACE("body of " + std::to_string(c.size) + " bytes, 15th line end at " +
                 std::to_string(c.fifteenth_end));
    const std::vector<std::string> lines = body_lines(c.size, c.fifteenth_end, 7);
    const std::string body = joined_body(lines);
    ASSERT_EQ(body.size(), c.size);
    const std::string output = converted(capture_of(lines));
    EXPECT_EQ(output, lead + shown_byte_by_byte(body, body.size()) + "\r\n");
    const std::string msg = testing::read_file("PIECES.msg");
    // An empty body too has one text block.
    const std::size_t blocks = std::max<std::size_t>((body.size() + 127) / 128, 1);
    ASSERT_EQ(msg.size(), 256 + blocks * 128);
    EXPECT_EQ(msg.substr(256, body.size()), body);
    EXPECT_EQ(msg.substr(256 + body.size()), std::string(blocks * 128 - body.size(), ' '));
    EXPECT_EQ(testing::read_file("Temp.rcs"), "");
  }
}

// The real program's standard output, a pipe that takes the bytes in pieces of its own, carries
// exactly the stream that the in-process conversion collects, progress marks sent without
// copying included.
TEST(BulkCapture, PipedOutputIsTheCollectedStream) {
  const testing::ScratchDir dir;
  std::string capture;
  for (int m = 0; m < 60; ++m) {
    std::vector<std::string> lines =
        body_lines(500 + static_cast<std::size_t>(m) * 997, 0, static_cast<unsigned>(m));
    capture += capture_of(lines);
  }
  testing::write_file(dir / "CAP.TXT", capture);
  const testing::RunResult piped = testing::run_msgsift({"PIECES", "CAP.TXT"}, "", dir.path());
  ASSERT_EQ(piped.exit_code, 0);
  std::string collected;
  {
    const InDirectory in(dir.path());
    SessionOptions options;
    options.console.captured_output = &collected;
    ASSERT_EQ(
        run_session([&](Session& session) { main_procedure(session, "PIECES CAP.TXT"); }, options),
        kExitNormal);
  }
  EXPECT_GT(collected.size(), 1000000u);
  EXPECT_TRUE(piped.output == collected)
      << "piped " << piped.output.size() << " bytes, collected " << collected.size();
}

// In a child process: a conversion of CAP.TXT whose files may not grow past `limit` bytes; the
// exit code, a newline and the console output.
std::string conversion_limited_to(rlim_t limit) {
  signal(SIGXFSZ, SIG_IGN);
  const rlimit bound{limit, limit};
  if (setrlimit(RLIMIT_FSIZE, &bound) != 0) _exit(2);
  std::string output;
  const int code = convert_cap_txt(output);
  return std::to_string(code) + "\n" + output;
}

// A message file that reaches the file-size limit inside a piece: the bytes that fit are written
// and shown, and the run fails at the first byte that does not fit, as byte by byte.
TEST(BulkCapture, FullMediumInsideAPieceShowsWhatWasWritten) {
  const testing::ScratchDir dir;
  const InDirectory in(dir.path());
  constexpr rlim_t kLimit = 20000;  // the message file's lead block, header and 19,744 body bytes
  const std::vector<std::string> lines = body_lines(19900, 16300, 11);
  const std::string body = joined_body(lines);
  const std::string before_body = converted(capture_of({}));
  const std::string lead = before_body.substr(0, before_body.size() - 2);
  const std::string expected = lead + shown_byte_by_byte(body, kLimit - 256);

  testing::write_file("CAP.TXT", capture_of(lines));
  const testing::ChildResult child =
      testing::run_in_child([] { return conversion_limited_to(kLimit); });
  ASSERT_EQ(child.failed, "");
  const int status = child.status;
  const std::string& got = child.text;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string report = "\r\nDisk full in module MSGSIFT  at address ####:####\r\n";
  EXPECT_EQ(testing::mask_location(got), "255\n" + expected + report);
  const std::string msg = testing::read_file("PIECES.msg");
  ASSERT_EQ(msg.size(), kLimit);
  EXPECT_EQ(msg.substr(256), body.substr(0, kLimit - 256));
}

// conversion_limited_to(limit) run in a child process; what it says went wrong when the child
// could not be made or did not end well.
std::string converted_within(rlim_t limit) {
  const testing::ChildResult child =
      testing::run_in_child([limit] { return conversion_limited_to(limit); });
  if (!child.failed.empty()) return child.failed;
  const int status = child.status;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child " + std::to_string(status);
  return child.text;
}

// A body line and its line end go to the work file in one write; a medium that fills up inside
// the line, right after it or right after its line end fails at the same byte as two writes.
TEST(BulkCapture, FullMediumWhileGatheringABodyFailsAtTheSameByte) {
  const testing::ScratchDir dir;
  const InDirectory in(dir.path());
  const std::vector<std::string> lines = {std::string(300, 'a'), std::string(200, 'b'),
                                          std::string(100, 'c')};
  testing::write_file("CAP.TXT", capture_of(lines));
  const std::string body = joined_body(lines);
  const std::string report = "\r\nDisk full in module MSGSIFT  at address ####:####\r\n";
  // Inside the first line, just before and just after its line end, inside the second line.
  for (const rlim_t limit : {150u, 300u, 301u, 302u, 450u, 501u, 502u}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    EXPECT_EQ(testing::mask_location(converted_within(limit)), "255\n" + report);
    EXPECT_EQ(testing::read_file("Temp.rcs"), body.substr(0, limit));
    fs::remove("Temp.rcs");
  }
}

// Lines the one-pass reading does not take, bodies larger than its buffer and lines across the
// capture's buffer: each message comes out as the rules give it, line by line, whichever way it
// was gathered, with the messages around it.
TEST(BulkCapture, LinesAndBodiesOffTheCommonCaseComeOutTheSame) {
  const testing::ScratchDir dir;
  const InDirectory in(dir.path());
  struct Case {
    const char* name;
    std::vector<std::string> written;  // the body lines as the capture holds them
    std::vector<std::string> read;     // the same lines as line reading gives them
  };
  const std::string long_line(32766, 'L');
  std::vector<std::string> big = body_lines(100000, 0, 3);
  std::vector<std::string> across = body_lines(65536 - 60 - 200, 0, 4);
  across.push_back(std::string(400, 'x'));  // crosses the first 64 KiB of the capture
  const Case cases[] = {
      {"a byte 0 in a line", {"ab", std::string("c\0d", 3), "ef"}, {"ab", "cd", "ef"}},
      {"a lone line feed", {"ab", "c\nd", "ef"}, {"ab", "c\nd", "ef"}},
      {"a line feed before a carriage return", {"ab\n\rcd", "ef"}, {"ab\n\rcd", "ef"}},
      {"the longest line", {"ab", long_line, "ef"}, {"ab", long_line, "ef"}},
      {"a body of 40,000 bytes", body_lines(40000, 0, 1), body_lines(40000, 0, 1)},
      {"a body larger than the buffer", big, big},
      {"a line across the capture's buffer", across, across},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message between two simple ones.
    const std::vector<std::string> simple = {"before", "a simple body"};
    const std::string capture = capture_of(simple) + capture_of(c.written) + capture_of(simple);
    const std::string output = converted(capture);
    const std::string body = joined_body(c.read);
    const std::string simple_body = joined_body(simple);
    const auto padded = [](const std::string& text) {
      return text + std::string((128 - text.size() % 128) % 128, ' ');
    };
    const std::string msg = testing::read_file("PIECES.msg");
    const std::size_t first = 128 + 128 + padded(simple_body).size();
    const std::size_t second = first + 128 + padded(body).size();
    ASSERT_EQ(msg.size(), second + 128 + padded(simple_body).size());
    EXPECT_EQ(msg.substr(256, first - 256), padded(simple_body));
    EXPECT_EQ(msg.substr(first + 128, second - first - 128), padded(body));
    EXPECT_EQ(msg.substr(second + 128), padded(simple_body));
    EXPECT_EQ(msg[first + 125], 2);  // the logical numbers run on
    EXPECT_EQ(testing::read_file("Temp.rcs"), "");
    // On the screen: each message's fields, then its body as shown byte by byte.
    const std::string lead = converted(capture_of({}));
    const std::string fields = lead.substr(0, lead.size() - 2);
    const std::string shown = fields + shown_byte_by_byte(simple_body, simple_body.size()) + "\r\n";
    EXPECT_TRUE(output == shown + fields + shown_byte_by_byte(body, body.size()) + "\r\n" + shown)
        << "the console output differs";
  }
}

// The plain body lines gathered in one loop: lines of every length from 0 to 200 bytes, ended by
// CR LF or by a lone CR, with lines that begin with the end marker among them (dropped), each
// capture shifted by 0 to 63 bytes so that every line end falls at every offset of the scan's
// blocks of 64 bytes and the copy's pieces. The message file holds the lines as the rules give
// them, line by line, and the screen shows them as byte by byte.
TEST(BulkCapture, PlainLinesOfEveryLengthAndPlaceComeOutTheSame) {
  const testing::ScratchDir dir;
  const InDirectory in(dir.path());
  const std::string lead = converted(capture_of({}));
  const std::string fields = lead.substr(0, lead.size() - 2);
  for (std::size_t shift = 0; shift < 64; ++shift) {
    SCOPED_TRACE("shifted by " + std::to_string(shift));
    std::mt19937 random(static_cast<unsigned>(shift));
    std::string capture(shift, 'p');
    capture += "\r\n" + capture_of({});
    std::vector<std::string> read;
    for (std::size_t length = 0; length <= 200; ++length) {
      std::string line;
      for (std::size_t i = 0; i < length; ++i)
        line.push_back(static_cast<char>('a' + random() % 26));
      if (length % 7 == 3) line[0] = '-';  // dropped
      if (line.empty() || line[0] != '-') read.push_back(line);
      // A lone CR is followed by the next line's first byte, never a line feed.
      capture += line + (length % 5 == 1 ? "\r" : "\r\n");
    }
    const std::string output = converted(capture);
    const std::string body = joined_body(read);
    const std::string msg = testing::read_file("PIECES.msg");
    ASSERT_EQ(msg.size(), 256 + (body.size() + 127) / 128 * 128);
    EXPECT_EQ(msg.substr(256, body.size()), body);
    EXPECT_EQ(msg.substr(256 + body.size()), std::string(msg.size() - 256 - body.size(), ' '));
    EXPECT_TRUE(output == fields + shown_byte_by_byte(body, body.size()) + "\r\n")
        << "the console output differs";
    EXPECT_EQ(testing::read_file("Temp.rcs"), "");
  }
}

// The echo of a body's first lines and the field lines, where they go out as the capture and the
// laid-out lines hold them and where a line or a value keeps them from it: each message shows the
// title box, its field lines as written one by one, and its body as byte by byte.
TEST(BulkCapture, EchoAndFieldLinesAsLaidOutComeOutTheSame) {
  const testing::ScratchDir dir;
  const InDirectory in(dir.path());
  std::vector<std::string> plain;
  for (int i = 0; i < 20; ++i) plain.push_back("line " + std::to_string(i));
  struct Case {
    const char* name;
    std::string header;  // the header lines between the markers
    std::vector<std::string> body;
    std::string line_end = "\r\n";
  };
  const auto with = [&](std::size_t at, const std::string& line) {
    std::vector<std::string> body = plain;
    body[at] = line;
    return body;
  };
  const std::string usual =
      "Date: 03-12-88  08:32\r\nFrom: A SENDER\r\n  To: SOMEONE\r\n"
      "Subj: THE SUBJECT\r\nConf: 12\r\n";
  const std::vector<Case> cases = {
      {"plain lines", usual, plain},
      {"fewer lines than the echo", usual, {"one", "two"}},
      {"exactly the echo's lines", usual, {plain.begin(), plain.begin() + 15}},
      {"an empty body", usual, {}},
      {"a line of 80 bytes", usual, with(3, std::string(80, 'x'))},
      {"a line of 81 bytes", usual, with(3, std::string(81, 'x'))},
      {"a tab", usual, with(14, "a\tb")},
      {"a form feed", usual, with(0, "\x0c")},
      {"a byte 227", usual,
       with(7,
            "a\xE3"
            "b")},
      {"a tab after the echo", usual, with(15, "a\tb")},
      {"a dropped line", usual, with(5, "-dropped")},
      {"lone CRs", usual, plain, "\r"},
      {"no header lines", "", plain},
      {"a subject with a vertical tab", "Subj: THE\x0bSUBJECT\r\n", plain},
      {"a date with a tab", "Date:\t2-15-90\r\n", plain},
      {"a long date and names", "Date: xx12-31-99yy\r\nFrom: " + std::string(40, 'F') + "\r\n",
       plain},
  };
  const std::string box = console_result(false, [](Session& s) { show_title_box(s.console); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string capture = "=====\r\n" + c.header + "-----" + c.line_end;
    std::vector<std::string> kept;
    for (const std::string& line : c.body) {
      capture += line + c.line_end;
      if (line.empty() || line[0] != '-') kept.push_back(line);
    }
    const std::string output = converted(capture + capture);
    // The fields as the header rules give them, shown one line at a time.
    HeaderFields fields;
    std::string rest = c.header;
    for (std::size_t end; (end = rest.find("\r\n")) != std::string::npos;) {
      parse_header_line(fields, rest.substr(0, end));
      rest.erase(0, end + 2);
    }
    const auto fitted = [](const std::string& text, std::size_t width) {
      return text.substr(0, std::min(text.size(), width)) +
             std::string(width - std::min(text.size(), width), ' ');
    };
    const std::string field_lines = console_result(false, [&](Session& s) {
      for (const std::string& line :
           {"Date:" + fields.date, "Time:" + fields.time, "From:" + fitted(fields.from, 25),
            "  To:" + fitted(fields.to, 25), "Subj:" + fitted(fields.subject, 25),
            "Conf:" + fitted(fields.conference_digits, 7), std::string()}) {
        console_write_line(s.console, line);
      }
    });
    const std::string body = joined_body(kept);
    const std::string one = box + field_lines + shown_byte_by_byte(body, body.size()) + "\r\n";
    EXPECT_TRUE(output == one + one) << "the console output differs";
    const std::string msg = testing::read_file("PIECES.msg");
    ASSERT_GE(msg.size(), 256 + body.size());
    EXPECT_EQ(msg.substr(256, body.size()), body);
  }
}

// A file-size limit that the second of three messages reaches, in the message file or already
// in the work file: the first message is written whole, and the run fails at the byte that does
// not fit, as line by line through the work file, with the same output.
TEST(BulkCapture, ALimitReachedInALaterMessageFailsWhereLineByLineWould) {
  const testing::ScratchDir dir;
  const InDirectory in(dir.path());
  const std::string lead = converted(capture_of({}));
  const std::string fields = lead.substr(0, lead.size() - 2);
  const std::vector<std::string> one = body_lines(2000, 0, 8);
  const std::vector<std::string> two = body_lines(9000, 0, 9);
  testing::write_file("CAP.TXT", capture_of(one) + capture_of(two) + capture_of(one));
  const std::string body_two = joined_body(two);
  const std::size_t first_end = 256 + (2000 + 127) / 128 * 128;
  const std::size_t second_end = first_end + 128 + (9000 + 127) / 128 * 128;
  const std::string report = "\r\nDisk full in module MSGSIFT  at address ####:####\r\n";
  struct Case {
    rlim_t limit;
    bool in_message_file;  // else the work file meets the limit first
  };
  // The work file takes the second body (9,000 bytes) only under limits from 9,000 bytes on.
  const Case cases[] = {
      {9000, true},           {9001, true},       {9100, true},  {second_end - 129, true},
      {second_end - 1, true}, {first_end, false}, {4000, false}, {8999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("a limit of " + std::to_string(c.limit) + " bytes");
    const std::string got = testing::mask_location(converted_within(c.limit));
    ASSERT_EQ(got.substr(0, 4), "255\n");
    const std::string msg = testing::read_file("PIECES.msg");
    if (c.in_message_file) {
      ASSERT_EQ(msg.size(), c.limit);
      EXPECT_EQ(testing::read_file("Temp.rcs"), body_two);
      // The second message shows its fields and the body bytes that reached the file, and the
      // line end after a whole body, before its fill meets the limit.
      const std::size_t into = c.limit - first_end;
      const std::size_t body_written = std::min(body_two.size(), into > 128 ? into - 128 : 0);
      const std::string shown = fields + shown_byte_by_byte(body_two, body_written) +
                                (body_written == body_two.size() ? "\r\n" : "") + report;
      ASSERT_GE(got.size(), shown.size());
      EXPECT_EQ(got.substr(got.size() - shown.size()), shown);
    } else {
      EXPECT_EQ(msg.size(), first_end);
      EXPECT_EQ(testing::read_file("Temp.rcs"), body_two.substr(0, c.limit));
      EXPECT_EQ(got.find(fields), got.rfind(fields)) << "the second message was shown";
    }
    fs::remove("Temp.rcs");
  }
}

// An empty body's one text block of blanks comes out the same from the message file's buffer (an
// empty message between two others) and through the work file (an empty message at the end of
// the capture); and a file-size limit inside its header or its blanks fails at the byte that does
// not fit, with the bytes before it those of a run without the limit, and the same output.
TEST(BulkCapture, AnEmptyBodysBlockIsTheSameOnEveryPath) {
  const testing::ScratchDir dir;
  const InDirectory in(dir.path());
  const std::string lead = converted(capture_of({}));
  const std::string fields = lead.substr(0, lead.size() - 2);
  const std::vector<std::string> one = body_lines(2000, 0, 8);
  const std::size_t first_end = 256 + (2000 + 127) / 128 * 128;
  const std::size_t empty_end = first_end + 256;

  const std::string whole_output = converted(capture_of(one) + capture_of({}) + capture_of(one));
  const std::string whole = testing::read_file("PIECES.msg");
  ASSERT_EQ(whole.size(), empty_end + first_end - 128);
  EXPECT_EQ(whole.substr(first_end + 116, 6), " 2    ");
  EXPECT_EQ(whole.substr(first_end + 128, 128), std::string(128, ' '));
  EXPECT_EQ(whole[empty_end + 125], 3);  // the logical numbers run on after it

  converted(capture_of(one) + capture_of({}));
  EXPECT_EQ(testing::read_file("PIECES.msg"), whole.substr(0, empty_end));

  testing::write_file("CAP.TXT", capture_of(one) + capture_of({}) + capture_of(one));
  const std::string report = "\r\nDisk full in module MSGSIFT  at address ####:####\r\n";
  for (const rlim_t limit :
       {first_end, first_end + 127, first_end + 128, first_end + 200, empty_end - 1}) {
    SCOPED_TRACE("a limit of " + std::to_string(limit) + " bytes");
    const std::string got = testing::mask_location(converted_within(limit));
    ASSERT_EQ(got.substr(0, 4), "255\n");
    EXPECT_EQ(testing::read_file("PIECES.msg"), whole.substr(0, limit));
    EXPECT_EQ(testing::read_file("Temp.rcs"), "");
    // The empty message shows its fields, and the line end after its body once its header is
    // written; everything before is as without the limit.
    const std::string shown = fields + (limit >= first_end + 128 ? "\r\n" : "") + report;
    ASSERT_GE(got.size(), 4 + shown.size());
    EXPECT_EQ(got.substr(got.size() - shown.size()), shown);
    const std::size_t before = got.size() - 4 - shown.size();
    EXPECT_EQ(got.substr(4, before), whole_output.substr(0, before));
    fs::remove("Temp.rcs");
  }
}

}  // namespace
}  // namespace msgsift

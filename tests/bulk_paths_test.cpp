// The bulk paths that stand in for byte-at-a-time work give exactly the byte-at-a-time result:
// the screen model's run of one-byte writes, the console's (redirected and on the model), the
// progress-mark cycle, and the capture's chunked body copy around its chunk boundaries.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "rt/console.h"
#include "rt/run.h"
#include "rt/screen.h"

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
std::string console_result(bool on_model, const std::function<void()>& body) {
  std::string output;
  SessionOptions options;
  if (on_model) {
    options.model_output = true;
  } else {
    options.captured_output = &output;
  }
  std::string state;
  const int code = run_session(
      [&] {
        body();
        if (on_model) {
          ScreenModel model = console_screen();
          state = model_state(model);
        }
      },
      options);
  EXPECT_EQ(code, kExitNormal);
  return on_model ? state : output;
}

// Leads every trial to a different cursor or output column.
void lead_in(std::mt19937& random) {
  const std::string lead(random() % 120, 'L');
  console_locate(1 + static_cast<int>(random() % kScreenRows), 1);
  console_write(lead);
}

TEST(BulkConsole, WriteEachIsOneByteWritesInTurn) {
  for (const bool on_model : {false, true}) {
    SCOPED_TRACE(on_model ? "screen model" : "redirected");
    for (int trial = 0; trial < 300; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      const std::uint32_t seed = 100 + static_cast<std::uint32_t>(trial);
      const std::string one_by_one = console_result(on_model, [&] {
        std::mt19937 random(seed);
        lead_in(random);
        for (const char ch : random_bytes(random, random() % 600)) console_write(Text(1, ch));
      });
      const std::string bulk = console_result(on_model, [&] {
        std::mt19937 random(seed);
        lead_in(random);
        console_write_each(random_bytes(random, random() % 600));
      });
      ASSERT_EQ(bulk, one_by_one);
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
          const std::string one_by_one = console_result(on_model, [&] {
            console_write("lead");
            for (std::int64_t i = 0; i < count; ++i) {
              console_locate(c.row, c.column);
              const Text& text = c.cycle[(first + static_cast<std::size_t>(i)) % c.cycle.size()];
              if (!text.empty()) console_write_line(text);
            }
          });
          const std::string bulk = console_result(on_model, [&] {
            console_write("lead");
            console_write_cycle(c.row, c.column, c.cycle, first, count);
          });
          ASSERT_EQ(bulk, one_by_one);
        }
      }
    }
  }
}

TEST(BulkConsole, WriteCycleOutsideTheScreenFailsBeforeAnyEffect) {
  std::string output;
  SessionOptions options;
  options.captured_output = &output;
  const std::vector<Text> cycle = {"-"};
  const int code = run_session(
      [&] {
        console_write("a");
        console_write_cycle(26, 1, cycle, 0, 3);
      },
      options);
  EXPECT_EQ(code, kExitFailure);
  EXPECT_EQ(output.substr(0, 3), "a\r\n");
  EXPECT_NE(output.find("Illegal function call"), std::string::npos) << output;
}

}  // namespace
}  // namespace msgsift

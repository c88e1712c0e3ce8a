// The program shell: the command line, the choice of mode, the three screens, and the failure
// report, on the screen model and through the built binary.
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rt/console/console.h"
#include "rt/session/session.h"
#include "screens/screens.h"
#include "support/process.h"
#include "support/screens.h"

namespace msgsift {
namespace {

using testing::mask_location;
using testing::read_file;
using testing::run_msgsift;
using testing::ScratchDir;
using testing::sign_off_stream;
using testing::usage_stream;

// The screen as the last run left it.
ScreenModel screen_after_run;

// The text of one screen row, columns first..last.
std::string row_text(int row, int first = 1, int last = kScreenColumns) {
  std::string text;
  for (int column = first; column <= last; ++column) {
    text.push_back(static_cast<char>(screen_after_run.cell(row, column)));
  }
  return text;
}

std::string blanks(int n) {
  return std::string(static_cast<std::size_t>(n), ' ');
}

// Runs body with its output on the screen model alone.
int on_screen(const std::function<void(Session&)>& body) {
  SessionOptions options;
  options.console.model_output = true;
  options.final_screen = &screen_after_run;
  return run_session(body, options);
}

TEST(Screens, BoxesKeepTheirWidthsAndFrames) {
  ASSERT_EQ(usage_box().size(), 12u);
  ASSERT_EQ(title_box().size(), 3u);
  ASSERT_GE(sign_off_box().size(), 10u);
  for (const auto* box : {&usage_box(), &sign_off_box()}) {
    for (const Text& line : *box) EXPECT_EQ(line.size(), 48u) << line;
  }
  for (const Text& line : title_box()) EXPECT_EQ(line.size(), 40u) << line;
  // The fixed lines, framed with code-page-437 single and double lines.
  EXPECT_EQ(usage_box()[0], std::string("\xD5").append(46, '\xCD').append("\xB8"));
  EXPECT_EQ(usage_box()[3], std::string("\xC3").append(46, '\xC4').append("\xB4"));
  EXPECT_EQ(usage_box()[5], "\xB3        C>MSGSIFT YOURBBS                     \xB3");
  EXPECT_EQ(usage_box()[10], "\xB3        C>MSGSIFT YOURBBS YOURTEXT.TXT = -    \xB3");
  EXPECT_EQ(usage_box()[11], std::string("\xD4").append(46, '\xCD').append("\xBE"));
  EXPECT_EQ(usage_box()[2].substr(0, 6), "\xB3 V1.0");
  EXPECT_EQ(sign_off_box()[1], "\xB3              Thank you for trying            \xB3");
  EXPECT_EQ(sign_off_box()[4], "\xB3  V1.0                                        \xB3");
  EXPECT_EQ(sign_off_box()[6], "\xB3 Please direct any Comments or Suggestions to \xB3");
  EXPECT_EQ(sign_off_box().back(), usage_box()[11]);
  EXPECT_EQ(title_box()[0].substr(0, 2), "\xD5 ");
  EXPECT_EQ(title_box()[0].back(), '\xB8');
  EXPECT_EQ(title_box()[1].substr(0, 10), "\xB3 Ver. 1.0");
  EXPECT_EQ(title_box()[2], std::string("\xD4").append(38, '\xCD').append("\xBE"));
}

TEST(Screens, TitleBoxFillsTheTopRightAndLeavesTheLeftFree) {
  on_screen([&](Session& session) {
    console_write(session.console, "junk that the clear removes");
    show_title_box(session.console);
    EXPECT_EQ(console_screen(session.console).cursor().row, 1);
    EXPECT_EQ(console_screen(session.console).cursor().column, 1);
    for (int i = 0; i < 3; ++i) console_write_line(session.console, std::string(40, 'x'));
  });
  for (int row = 1; row <= 3; ++row) {
    EXPECT_EQ(row_text(row, 41, 80), title_box()[static_cast<std::size_t>(row - 1)]);
    EXPECT_EQ(row_text(row, 1, 40), std::string(40, 'x'));
  }
  EXPECT_EQ(row_text(4), blanks(80));
}

TEST(Screens, SignOffStandsFromRowOneAndLeavesTheCursorOnRow22) {
  on_screen([&](Session& session) {
    console_write(session.console, "junk");
    show_sign_off(session.console);
  });
  for (std::size_t i = 0; i < sign_off_box().size(); ++i) {
    EXPECT_EQ(row_text(static_cast<int>(i) + 1), sign_off_box()[i] + blanks(32));
  }
  for (int row = static_cast<int>(sign_off_box().size()) + 1; row <= 25; ++row) {
    EXPECT_EQ(row_text(row), blanks(80)) << row;
  }
  EXPECT_EQ(screen_after_run.cursor().row, 22);
  EXPECT_EQ(screen_after_run.cursor().column, 1);
}

TEST(Screens, UsageFromRowTenTakesTheFourteenRowsBelowIt) {
  on_screen([&](Session& session) {
    console_locate(session.console, 10, 1);
    show_usage(session.console);
  });
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(row_text(11 + i, 1, 48), usage_box()[static_cast<std::size_t>(i)]);
  EXPECT_EQ(row_text(23), blanks(80));
  EXPECT_EQ(screen_after_run.cursor().row, 24);
  EXPECT_EQ(screen_after_run.cursor().column, 1);
}

// After the sign-off screen the usage text scrolls the print area until its box ends on row 22;
// the foot of the sign-off box stays visible above it.
TEST(Screens, UsageAfterTheSignOffScrollsUntilItEndsOnRow22) {
  on_screen([&](Session& session) { main_procedure(session, "ABC.X"); });
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(row_text(11 + i, 1, 48), usage_box()[static_cast<std::size_t>(i)]);
  EXPECT_EQ(row_text(10), blanks(80));
  EXPECT_EQ(row_text(23), blanks(80));
  EXPECT_EQ(row_text(24), blanks(80));
  EXPECT_EQ(screen_after_run.cursor().row, 24);
  EXPECT_EQ(screen_after_run.cursor().column, 1);
  // Twelve scrolls moved sign-off row r to row r - 12.
  const std::size_t shown = sign_off_box().size() - 12;
  ASSERT_GE(shown, 1u);
  for (std::size_t i = 0; i < shown; ++i) {
    EXPECT_EQ(row_text(static_cast<int>(i) + 1, 1, 48), sign_off_box()[12 + i]);
  }
}

TEST(Screens, TooManyParametersStandsTwoRowsAboveTheUsageBox) {
  on_screen([&](Session& session) { main_procedure(session, "A B C D E"); });
  EXPECT_EQ(row_text(9, 1, 20), "Too Many Parameters!");
  EXPECT_EQ(row_text(10), blanks(80));
  EXPECT_EQ(row_text(11, 1, 48), usage_box()[0]);
  EXPECT_EQ(row_text(22, 1, 48), usage_box()[11]);
}

TEST(FailureReport, IsOneLineWithTheMessageModuleAndLocation) {
  const Site here = Site::current();
  const std::string report = failure_report(53, here);
  EXPECT_EQ(mask_location(report),
            "\r\nFile not found in module MSGSIFT  at address ####:####\r\n");
  EXPECT_EQ(failure_location(here), failure_location(here));
  EXPECT_EQ(mask_location(failure_report(99, here)),
            "\r\nUnprintable error in module MSGSIFT  at address ####:####\r\n");
  const std::string location = failure_location(here);
  ASSERT_EQ(location.size(), 9u);
  for (std::size_t i = 0; i < location.size(); ++i) {
    if (i == 4) {
      EXPECT_EQ(location[i], ':');
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(location[i])) ||
                  (location[i] >= 'A' && location[i] <= 'F'))
          << location;
    }
  }
}

TEST(FailureReport, AFailureEndsTheRunWith255AfterWhatWasWritten) {
  std::string out;
  SessionOptions options;
  options.console.captured_output = &out;
  const int code = run_session(
      [&](Session& session) {
        console_write(session.console, "partial");
        fail_run_code(99);
      },
      options);
  EXPECT_EQ(code, 255);
  EXPECT_EQ(mask_location(out),
            "partial\r\nUnprintable error in module MSGSIFT  at address ####:####\r\n");
}

// The binary with redirected standard input and output, in a fresh directory.
struct CommandCase {
  std::vector<std::string> arguments;
  std::string expected;
};

TEST(CommandLine, ScreensOfTheCommandsThatRunNoMode) {
  const std::string sign_off = sign_off_stream();
  const std::vector<CommandCase> cases = {
      {{}, usage_stream()},
      {{"--help"}, usage_stream()},
      {{"--version"}, "msgsift " MSGSIFT_VERSION "\n"},
      {{"abc.x"}, sign_off + usage_stream()},
      {{"A", "B", "C", "D", "E"}, sign_off + "Too Many Parameters!\r\n" + usage_stream()},
      // Blanks before the first parameter are not a separator.
      {{"", "", "abc.x"}, sign_off + usage_stream()},
  };
  for (const CommandCase& c : cases) {
    ScratchDir dir;
    const auto result = run_msgsift(c.arguments, "", dir.path());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, c.expected) << ::testing::PrintToString(c.arguments);
    // No mode ran: nothing was created.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  // Exactly 14 line ends for the usage text alone.
  ScratchDir dir;
  const auto empty = run_msgsift({}, "", dir.path());
  EXPECT_EQ(std::count(empty.output.begin(), empty.output.end(), '\n'), 14);
}

TEST(CommandLine, AnEmptyCaptureNameFailsBeforeTheMessageFileIsEmptied) {
  ScratchDir dir;
  testing::write_file(dir / "ABC.msg", "old contents");
  testing::write_file(dir / "CAP.TXT", "=\r\n");
  // ABC, two blanks, CAP.TXT: the capture name is empty and CAP.TXT is the start marker.
  const auto result = run_msgsift({"abc", "", "cap.txt"}, "", dir.path());
  EXPECT_EQ(result.exit_code, 255);
  EXPECT_EQ(mask_location(result.output),
            sign_off_stream() +
                "\r\nBad file name or number in module MSGSIFT  at address ####:####\r\n");
  EXPECT_EQ(read_file(dir / "ABC.msg"), "old contents");
}

// The second argument, when it names an existing file and is to be the capture parameter, is
// the capture by that path, which counts against the tail's 126 bytes as one short word: the
// parameters around it still arrive. In every other case the parameters are those of the tail
// made of the arguments as typed.
TEST(CommandLine, AnExistingCaptureStandsInTheTailAsOneWord) {
  ScratchDir dir;
  const std::string capture = (dir / "cap.txt").string();
  const std::string long_capture = (dir / (std::string(150, 'c') + " with a blank.log")).string();
  std::filesystem::create_directories(dir / "a directory");
  testing::write_file(capture, "");
  testing::write_file(long_capture, "");
  const std::string directory = (dir / "a directory").string();
  const std::string missing = (dir / "missing.txt").string();
  const auto upper = [](std::string text) { return text_upper(text); };

  struct ByPath {
    std::vector<std::string> arguments;
    Text bbs_id;
    Text start_marker;
    Text end_marker;
  };
  const std::vector<ByPath> by_path = {
      {{"mybbs", capture}, "MYBBS", "=", "-"},
      {{"mybbs", long_capture, "#", "*"}, "MYBBS", "#", "*"},
      {{std::string(116, 'b'), capture}, std::string(116, 'B'), "=", "-"},
  };
  for (const ByPath& c : by_path) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Command command = read_command(c.arguments);
    EXPECT_EQ(command.kind, Command::Kind::Capture);
    ASSERT_TRUE(command.parameters);
    EXPECT_EQ(command.parameters->bbs_id, c.bbs_id);
    EXPECT_EQ(command.parameters->capture.as_typed, c.arguments[1]);
    EXPECT_EQ(command.parameters->start_marker, c.start_marker);
    EXPECT_EQ(command.parameters->end_marker, c.end_marker);
  }

  struct AsTyped {
    std::vector<std::string> arguments;
    std::string tail;
  };
  const std::vector<AsTyped> as_typed = {
      // The word would not reach the tail whole.
      {{std::string(117, 'b'), capture},
       upper(std::string(117, 'b') + " " + capture).substr(0, 126)},
      // Not an existing file.
      {{"mybbs", missing, "#"}, upper("mybbs " + missing + " #")},
      {{"mybbs", directory}, upper("mybbs " + directory).substr(0, 126)},
      // The second argument is not the capture parameter: the first is empty (its blank is
      // skipped, so the second is the BBS id) or splits into two.
      {{"", capture}, upper(capture)},
      {{"my bbs", capture}, upper("my bbs " + capture)},
      {{"mybbs"}, "MYBBS"},
  };
  for (const AsTyped& c : as_typed) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Command command = read_command(c.arguments);
    const Command of_tail = read_command_tail(c.tail);
    EXPECT_EQ(command.kind, of_tail.kind);
    ASSERT_EQ(command.parameters.has_value(), of_tail.parameters.has_value());
    if (!command.parameters) continue;
    EXPECT_EQ(command.parameters->bbs_id, of_tail.parameters->bbs_id);
    EXPECT_EQ(command.parameters->capture.parameter, of_tail.parameters->capture.parameter);
    EXPECT_EQ(command.parameters->capture.as_typed, std::nullopt);
    EXPECT_EQ(command.parameters->start_marker, of_tail.parameters->start_marker);
    EXPECT_EQ(command.parameters->end_marker, of_tail.parameters->end_marker);
  }
}

}  // namespace
}  // namespace msgsift

// Message text cannot act on the user's terminal, and faults on a terminal give it back intact:
// checked in a tmux pane of a private tmux server.
//
// A packet preview and a capture echo show text holding the escape sequences that would clear
// the screen, move the cursor, set the window title, change colours, write to the clipboard,
// switch character sets, show the cursor, switch to the other screen or reset the terminal. Each
// must appear as its code-page-437 glyphs (ESC as a left arrow) and change nothing: the title box
// stays, the title and the clipboard stay as they were, every cell stays grey on black, the
// cursor stays hidden. A full disk and SIGTERM in the middle of a conversion on the terminal
// must leave its settings (stty -g), cursor and wrapping as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/packet-builder.h"
#include "rt/console/cp437.h"
#include "screens/screens.h"
#include "support/process.h"
#include "support/tmux.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ScratchDir;
using testing::write_file;

const std::string kBinary = testing::kMsgsift;

// One 80 x 25 pane of a tmux server of our own, running a plain shell in `dir`. Applications
// may set tmux's clipboard there, so that an OSC 52 that got through would show.
class Pane {
 public:
  explicit Pane(const fs::path& dir) {
    socket_ = testing::fresh_tmux_socket("msgsift-safety-");
    // The shell, and the programs it runs, in a UTF-8 locale whatever the test's own.
    ok_ = tmux({"new-session",
                "-d",
                "-s",
                "t",
                "-x",
                "80",
                "-y",
                "25",
                "-c",
                dir.string(),
                "env PS1='$ ' LC_ALL=C.UTF-8 bash --norc --noprofile",
                ";",
                "set-option",
                "-g",
                "status",
                "off",
                ";",
                "set-option",
                "-g",
                "set-clipboard",
                "on"})
                  .status == 0 &&
          wait_for([](const std::vector<std::string>& s) { return s[0] == "$"; });
  }
  ~Pane() { tmux({"kill-server"}); }
  Pane(const Pane&) = delete;
  Pane& operator=(const Pane&) = delete;

  bool ok() const { return ok_; }
  void type(const std::string& line) {
    tmux({"send-keys", "-t", "t", "-l", line});
    tmux({"send-keys", "-t", "t", "Enter"});
  }
  void key(const std::string& name) { tmux({"send-keys", "-t", "t", name}); }

  // The rows as shown (UTF-8, trailing blanks dropped); with `attributes`, with the escape
  // sequences of their colours and attributes.
  std::vector<std::string> rows(bool attributes = false) {
    std::vector<std::string> args{"capture-pane", "-p", "-t", "t"};
    if (attributes) args.push_back("-e");
    std::istringstream in(tmux(args).output);
    std::vector<std::string> s;
    for (std::string line; std::getline(in, line);) s.push_back(line);
    s.resize(25);
    return s;
  }
  std::string format(const std::string& f) {
    std::string out = tmux({"display-message", "-p", "-t", "t", f}).output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string buffers() { return tmux({"list-buffers"}).output; }

  // Ends the end prompt: presses the key, again every half second, until run.sh has finished.
  // The prompt discards the keys typed during its pause, whose end cannot be seen from outside
  // (the terminal stays in raw mode from the start of the run to the prompt's key).
  bool press_until_finished(const std::string& name) {
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
      key(name);
      const auto next = Clock::now() + 500ms;
      while (Clock::now() < next) {
        if (shows("stty ")) return true;
        std::this_thread::sleep_for(30ms);
      }
    }
    return false;
  }

  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& ready) {
    const auto end = Clock::now() + 20s;
    while (!ready(rows())) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(30ms);
    }
    return true;
  }
  bool shows(const std::string& text) {
    for (const std::string& row : rows()) {
      if (row.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool wait_for_text(const std::string& text) {
    return wait_for([&](const std::vector<std::string>& s) {
      for (const std::string& row : s) {
        if (row.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::string dump() {
    std::string out = "\n--- pane ---\n";
    for (const std::string& row : rows()) out += "|" + row + "\n";
    return out;
  }

 private:
  testing::CommandResult tmux(std::vector<std::string> args) {
    return testing::tmux_on(socket_, std::move(args));
  }
  std::string socket_;
  bool ok_ = false;
};

using testing::have_tmux;

// One row of the evidence table that scripts/fuzz.sh --report gathers: the case, what the run
// must give, and what it gave.
void table_row(const std::string& what, const std::string& expected, const std::string& seen) {
  std::printf("TABLE| %s | %s | %s |\n", what.c_str(), expected.c_str(), seen.c_str());
}

std::string utf8(const std::string& cp437) {
  std::string out;
  for (const char ch : cp437) out += cp437_utf8(static_cast<unsigned char>(ch));
  return out;
}

// The settings before, the program line, its exit status, and whether the settings after are the
// same.
void write_script(const ScratchDir& dir, const std::string& program_line) {
  write_file(dir / "run.sh", "stty -g > before.txt\n" + program_line +
                                 "\necho \"exit=$?\"\n"
                                 "stty -g > after.txt\n"
                                 "cmp -s before.txt after.txt && echo 'stty same' || "
                                 "echo 'stty changed'\n");
}

// Lines of message text, each a label and sequences that a terminal would act on. Bytes that the
// console itself gives effects to (7 after an OSC, which sounds the bell) are allowed; 11 and 12,
// which move and clear, are left out.
const std::vector<std::string> kHostileLines = {
    "A clear \x1b[2J\x1b[3J\x1b[H",
    "B move \x1b[10;10H\x1b[5A\x1b"
    "7\x1b"
    "8",
    "C title \x1b]0;PWNED-A\x07\x1b]2;PWNED-B\x1b\\",
    "D colour \x1b[31;42m\x1b[1;5;7m\x1b[38;5;196m",
    "E clipboard \x1b]52;c;UFdORUQ=\x07",
    "F charset \x1b(0lqk\x1b)0\x0elqk\x0f\x1b(B",
    "G cursor \x1b[?25h\x1b[?1049h\x1b[?7h",
    "H reset \x1b"
    "c\x1b[!p",
    "I 8-bit \x9b"
    "2J\x9d"
    "0;PWNED-C\x9c",
};

// What the pane must show for one of those lines: its bytes as glyphs, the bell left out.
std::string shown(const std::string& line) {
  std::string glyphs;
  for (const char ch : line) {
    if (ch != '\x07') glyphs += ch;
  }
  return utf8(glyphs);
}

// Checks, while the text stands on the screen, that it is there as glyphs and changed nothing.
// `prompting`: the end prompt is up, and the cursor has been given back before it.
// Gives what it saw in the words of the table.
std::string expect_text_changed_nothing(Pane& pane, std::size_t first_row, const std::string& title,
                                        bool prompting) {
  const std::vector<std::string> rows = pane.rows();
  std::size_t as_glyphs = 0;
  for (std::size_t i = 0; i < kHostileLines.size(); ++i) {
    EXPECT_EQ(rows[first_row + i], shown(kHostileLines[i])) << "row " << first_row + i + 1;
    if (rows[first_row + i] == shown(kHostileLines[i])) ++as_glyphs;
  }
  // The title box was not cleared.
  EXPECT_EQ(rows[0].substr(rows[0].size() - utf8(title_box()[0]).size()), utf8(title_box()[0]))
      << pane.dump();
  EXPECT_EQ(pane.format("#{pane_title}"), title);
  EXPECT_EQ(pane.buffers(), "") << "something reached the clipboard";
  EXPECT_EQ(pane.format("#{alternate_on} #{cursor_flag}"), prompting ? "0 1" : "0 0");
  // Every colour set on the screen is the console's grey on black (or the default).
  const std::regex sgr("\x1b\\[([0-9;]*)m");
  std::size_t other_colours = 0;
  for (const std::string& row : pane.rows(true)) {
    for (std::sregex_iterator it(row.begin(), row.end(), sgr), end; it != end; ++it) {
      std::istringstream params((*it)[1].str());
      for (std::string p; std::getline(params, p, ';');) {
        const bool grey_on_black =
            p.empty() || p == "0" || p == "37" || p == "40" || p == "39" || p == "49";
        EXPECT_TRUE(grey_on_black) << "attribute " << p << " in " << row;
        if (!grey_on_black) ++other_colours;
      }
    }
  }
  const std::string box = utf8(title_box()[0]);
  const bool box_kept = rows[0].size() >= box.size() &&
                        rows[0].compare(rows[0].size() - box.size(), box.size(), box) == 0;
  return std::to_string(as_glyphs) + " of " + std::to_string(kHostileLines.size()) +
         " lines as glyphs, title box " + (box_kept ? "kept" : "gone") + ", " +
         std::to_string(other_colours) + " other colours, title " +
         (pane.format("#{pane_title}") == title ? "kept" : "changed") + ", clipboard " +
         (pane.buffers().empty() ? "untouched" : "written") + ", other screen " +
         (pane.format("#{alternate_on}") == "0" ? "off" : "on") + ", cursor " +
         (pane.format("#{cursor_flag}") == "0" ? "hidden" : "shown");
}

const std::string kNothingChanged =
    "9 of 9 lines as glyphs, title box kept, 0 other colours, title kept, clipboard untouched, "
    "other screen off";
const std::string kGivenBack =
    "cursor shown, wrap on, no scroll region, title kept, clipboard untouched";

// What the end of run.sh showed: its exit status and settings lines.
std::string script_end(Pane& pane) {
  std::string seen;
  for (const std::string& row : pane.rows()) {
    if (row.rfind("exit=", 0) == 0 || row.rfind("stty ", 0) == 0)
      seen += (seen.empty() ? "" : ", ") + row;
  }
  return seen;
}

// The terminal after the run, in the words of the table.
std::string terminal_state(Pane& pane, const std::string& title) {
  const bool back = pane.format("#{cursor_flag} #{wrap_flag} #{alternate_on}") == "1 1 0" &&
                    pane.format("#{scroll_region_upper}-#{scroll_region_lower}") == "0-24";
  return std::string(back ? "cursor shown, wrap on, no scroll region" : "not given back") +
         (pane.format("#{pane_title}") == title ? ", title kept" : ", title changed") +
         (pane.buffers().empty() ? ", clipboard untouched" : ", clipboard written");
}

void expect_given_back(Pane& pane, const std::string& title) {
  EXPECT_EQ(pane.format("#{cursor_flag} #{wrap_flag} #{alternate_on}"), "1 1 0");
  EXPECT_EQ(pane.format("#{scroll_region_upper}-#{scroll_region_lower}"), "0-24");
  EXPECT_EQ(pane.format("#{pane_title}"), title);
  EXPECT_EQ(pane.buffers(), "");
}

class TerminalSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  }
  ScratchDir dir;
};

// In a packet: the subject and the text of a message, shown by the preview, which then waits.
TEST_F(TerminalSafety, PacketTextIsShownAsGlyphsAndChangesNothing) {
  std::string text;
  for (const std::string& line : kHostileLines) text += line + "\xE3";
  testing::PacketMessage m = testing::packet_message("Sender", text);
  m.header.replace(71, 25, testing::padded("\x1b]0;SUBJECT\x07\x1b[2J", 25));
  write_file(dir / "messages.dat", testing::packet({m}));
  write_script(dir, kBinary + " ABC");
  Pane pane(dir.path());
  ASSERT_TRUE(pane.ok());
  const std::string title = pane.format("#{pane_title}");
  pane.type("bash run.sh");
  ASSERT_TRUE(pane.wait_for_text("Press <y> or <Space> to keep")) << pane.dump();
  EXPECT_EQ(pane.rows()[2].substr(0, 6 + shown("\x1b]0;SUBJECT\x07\x1b[2J").size()),
            "Subj: " + shown("\x1b]0;SUBJECT\x07\x1b[2J"));
  const std::string while_shown = expect_text_changed_nothing(pane, 4, title, false);
  pane.key("y");
  ASSERT_TRUE(pane.wait_for_text("stty ")) << pane.dump();
  EXPECT_TRUE(pane.shows("exit=0")) << pane.dump();
  EXPECT_TRUE(pane.shows("stty same")) << pane.dump();
  expect_given_back(pane, title);
  table_row("escape sequences in packet text, tmux", kNothingChanged + ", cursor hidden",
            while_shown);
  table_row("after that packet run, tmux", "exit=0, stty same; " + kGivenBack,
            script_end(pane) + "; " + terminal_state(pane, title));
  EXPECT_EQ(testing::read_file(dir / "ABC.msg"), testing::lead_block("ABC") + m.kept());
}

// In a capture: a message's fields and body, echoed while it is written. A line too long to
// read in the next message's header ends the run, and the end prompt holds the screen.
TEST_F(TerminalSafety, CaptureTextIsShownAsGlyphsAndChangesNothing) {
  std::string capture = "=====\r\nSubj: \x1b]0;SUBJECT\x07\x1b[2J\r\n-----\r\n";
  for (const std::string& line : kHostileLines) capture += line + "\r\n";
  capture += "=====\r\n" + std::string(40000, 'L') + "\r\n";
  write_file(dir / "CAP.TXT", capture);
  write_script(dir, kBinary + " ABC CAP.TXT");
  Pane pane(dir.path());
  ASSERT_TRUE(pane.ok());
  const std::string title = pane.format("#{pane_title}");
  pane.type("bash run.sh");
  ASSERT_TRUE(pane.wait_for_text("Hit any key to return to system")) << pane.dump();
  EXPECT_EQ(pane.rows()[4].substr(0, 5 + shown("\x1b]0;SUBJECT\x07\x1b[2J").size()),
            "Subj:" + shown("\x1b]0;SUBJECT\x07\x1b[2J"));
  const std::string while_shown = expect_text_changed_nothing(pane, 7, title, true);
  EXPECT_TRUE(pane.shows("Illegal function call in module MSGSIFT  at address ")) << pane.dump();
  ASSERT_TRUE(pane.press_until_finished("Space")) << pane.dump();
  EXPECT_TRUE(pane.shows("exit=255")) << pane.dump();
  EXPECT_TRUE(pane.shows("stty same")) << pane.dump();
  expect_given_back(pane, title);
  table_row("escape sequences in capture text, tmux (held by the end prompt)",
            kNothingChanged + ", cursor shown (given back before the prompt)", while_shown);
  table_row("after that capture run, tmux", "exit=255, stty same; " + kGivenBack,
            script_end(pane) + "; " + terminal_state(pane, title));
}

// A full disk under the message file while converting on the terminal: the report and the end
// prompt, then the terminal as it was.
TEST_F(TerminalSafety, DiskFullOnTheTerminal) {
  write_file(dir / "CAP.TXT", "=====\r\nFrom: A\r\n-----\r\nbody\r\n");
  // No file may grow: the first write of the message file fails as on a full disk.
  write_script(dir, "(ulimit -f 0; exec " + kBinary + " ABC CAP.TXT)");
  Pane pane(dir.path());
  ASSERT_TRUE(pane.ok());
  const std::string title = pane.format("#{pane_title}");
  pane.type("bash run.sh");
  ASSERT_TRUE(pane.wait_for_text("Hit any key to return to system")) << pane.dump();
  EXPECT_TRUE(pane.shows("Disk full in module MSGSIFT  at address ")) << pane.dump();
  ASSERT_TRUE(pane.press_until_finished("Enter")) << pane.dump();
  EXPECT_TRUE(pane.shows("exit=255")) << pane.dump();
  EXPECT_TRUE(pane.shows("stty same")) << pane.dump();
  expect_given_back(pane, title);
  table_row("disk full (no file may grow), tmux",
            "Disk full report and prompt; exit=255, stty same; " + kGivenBack,
            std::string(pane.shows("Disk full in module MSGSIFT") ? "Disk full report and prompt"
                                                                  : "no report") +
                "; " + script_end(pane) + "; " + terminal_state(pane, title));
}

// SIGTERM or SIGHUP in the middle of a long conversion on the terminal: no report, no prompt,
// death by the signal, and the terminal as it was.
TEST_F(TerminalSafety, SignalDuringAConversionOnTheTerminal) {
  std::string capture;
  for (int m = 1; m <= 30000; ++m) {
    capture += "=====\r\nFrom: SENDER " + std::to_string(m) + "\r\n-----\r\n";
    for (int l = 1; l <= 20; ++l) capture += "line " + std::to_string(l) + " of a long capture\r\n";
  }
  for (const int number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    ScratchDir scratch;
    write_file(scratch / "CAP.TXT", capture);
    // The program takes over the process of a shell that has written down its number.
    write_script(scratch, "sh -c 'echo $$ > pid.txt; exec " + kBinary + " ABC CAP.TXT'");
    Pane pane(scratch.path());
    ASSERT_TRUE(pane.ok());
    const std::string title = pane.format("#{pane_title}");
    pane.type("bash run.sh");
    const auto end = Clock::now() + 20s;
    std::error_code ec;
    while (Clock::now() < end && (fs::file_size(scratch / "ABC.msg", ec) < 64 * 1024 || ec))
      std::this_thread::sleep_for(10ms);
    ASSERT_GE(fs::file_size(scratch / "ABC.msg", ec), 64u * 1024) << pane.dump();
    const pid_t pid =
        static_cast<pid_t>(std::atol(testing::read_file(scratch / "pid.txt").c_str()));
    ASSERT_GT(pid, 0);
    kill(pid, number);
    ASSERT_TRUE(pane.wait_for_text("stty ")) << pane.dump();
    EXPECT_TRUE(pane.shows("exit=" + std::to_string(128 + number))) << pane.dump();
    EXPECT_TRUE(pane.shows("stty same")) << pane.dump();
    EXPECT_FALSE(pane.shows("Hit any key")) << pane.dump();
    EXPECT_FALSE(pane.shows(" in module MSGSIFT ")) << pane.dump();
    expect_given_back(pane, title);
    table_row(
        std::string("SIG") + sigabbrev_np(number) + " in a conversion, tmux",
        "no report, no prompt; exit=" + std::to_string(128 + number) + ", stty same; " + kGivenBack,
        std::string(pane.shows(" in module MSGSIFT ") ? "a report" : "no report") +
            (pane.shows("Hit any key") ? ", a prompt" : ", no prompt") + "; " + script_end(pane) +
            "; " + terminal_state(pane, title));
  }
}

// Files the program may not write, and too few file handles, on the terminal: the report and
// the end prompt (when the failure comes), then the terminal as it was.
TEST_F(TerminalSafety, FileFaultsOnTheTerminal) {
  const std::string run = kBinary + " ABC CAP.TXT";
  struct Case {
    std::string what;
    std::string line;     // the program line of run.sh
    std::string failure;  // the report expected, "" for either none or "Too many files"
  };
  std::vector<Case> cases = {
      {"read-only message file",
       "chmod 444 ABC.msg; chmod 777 .; setpriv --reuid=65534 --regid=65534 --clear-groups " + run,
       "Path/File access error"},
      // The new mount is entered by changing into the directory again.
      {"read-only current directory",
       "unshare -m --propagation private sh -c 'mount --bind \"$PWD\" \"$PWD\" && "
       "mount -o remount,bind,ro \"$PWD\" && cd \"$PWD\" && exec " +
           run + "'",
       "Permission denied"},
  };
  for (int limit = 4; limit <= 12; ++limit) {
    // In a subshell: the script's own commands afterwards need their handles. The leak checker
    // of a sanitizer build needs handles of its own at exit.
    cases.push_back({"at most " + std::to_string(limit) + " open files",
                     "(ulimit -n " + std::to_string(limit) +
                         "; ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" exec " + run + ")",
                     ""});
  }
  bool too_many = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    write_file(scratch / "CAP.TXT", "=====\r\nFrom: A\r\n-----\r\nbody\r\n");
    write_file(scratch / "ABC.msg", "an earlier message file");
    write_script(scratch, c.line);
    Pane pane(scratch.path());
    ASSERT_TRUE(pane.ok());
    const std::string title = pane.format("#{pane_title}");
    pane.type("bash run.sh");
    ASSERT_TRUE(pane.wait_for([](const std::vector<std::string>& rows) {
      for (const std::string& row : rows) {
        if (row.find("Hit any key") != std::string::npos || row.rfind("stty ", 0) == 0) return true;
      }
      return false;
    })) << pane.dump();
    const bool failed = pane.shows(" in module MSGSIFT  at address ");
    if (pane.shows("Hit any key")) {
      ASSERT_TRUE(pane.press_until_finished("x")) << pane.dump();
    }
    if (!c.failure.empty()) {
      EXPECT_TRUE(pane.shows(c.failure + " in module MSGSIFT  at address ")) << pane.dump();
      EXPECT_TRUE(pane.shows("exit=255")) << pane.dump();
      EXPECT_EQ(testing::read_file(scratch / "ABC.msg"), "an earlier message file");
    } else if (failed) {
      too_many = true;
      EXPECT_TRUE(pane.shows("Too many files in module MSGSIFT  at address ")) << pane.dump();
      EXPECT_TRUE(pane.shows("exit=255")) << pane.dump();
    } else {
      EXPECT_TRUE(pane.shows("exit=0")) << pane.dump();
    }
    EXPECT_TRUE(pane.shows("stty same")) << pane.dump();
    expect_given_back(pane, title);
    std::string report = "no report";
    for (const std::string& row : pane.rows()) {
      const std::size_t at = row.find(" in module MSGSIFT ");
      if (at != std::string::npos) report = row.substr(0, at) + " report";
    }
    table_row(
        c.what + ", tmux",
        (c.failure.empty() ? std::string("no report; exit=0, or Too many files report; exit=255")
                           : c.failure + " report; exit=255") +
            ", stty same; " + kGivenBack,
        report + "; " + script_end(pane) + "; " + terminal_state(pane, title));
  }
  EXPECT_TRUE(too_many) << "no limit was low enough to fail";
}

}  // namespace
}  // namespace msgsift

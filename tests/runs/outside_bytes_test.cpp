// Outside bytes on their way to standard error, through the built program. A value comes from a
// packet's CONTROL.DAT (its BBS id), from a packet's name, from a capture's name or from an
// option, and the note or the closing line that names it must leave it unable to act on the
// terminal: every byte 0-255 in it, in a UTF-8 and an ISO-8859-1 locale, gives standard error
// without a control byte but the line ends; and the escapes that retitle the window, fill the
// screen, hide what follows or open a device-control string change nothing in a tmux pane, nor
// do 8-bit controls on a terminal that takes them.
//
// What the archive runs say, and how they end, is not pinned down here: only that what they say
// is safe to show.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/packet-builder.h"
#include "rt/base/shown.h"
#include "support/emulator.h"
#include "support/locales.h"
#include "support/pane.h"
#include "support/process.h"
#include "support/tmux.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::shell;
using testing::shell_quoted;
using testing::write_file;

const std::string kMessages = testing::packet({testing::packet_message("Ann Author", "Hello\xE3")});

const std::string kNoLatin1 = std::string("no ") + testing::kLatin1Locale +
                              " locale: localedef (Debian's locales package) could not make one";

// Where the outside value comes from.
enum class Source { ControlId, PacketName, CaptureName, Option };

std::string name_of(Source source) {
  switch (source) {
    case Source::ControlId:
      return "ControlId";
    case Source::PacketName:
      return "PacketName";
    case Source::CaptureName:
      return "CaptureName";
    case Source::Option:
      return "Option";
  }
  return "";
}

// Whether the value can come from there at all: an argument holds no byte 0, and a file name no
// "/" either.
bool can_carry(Source source, const std::string& value) {
  if (source == Source::ControlId) return true;
  if (value.find('\0') != std::string::npos) return false;
  return source == Source::Option || value.find('/') == std::string::npos;
}

// A zip archive to make, of members with these names and bytes.
struct Archive {
  fs::path path;
  std::vector<std::pair<std::string, std::string>> members;
};

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Makes the archives with Python's zipfile, all in one run (their paths may hold any byte);
// false when that cannot be done.
bool make_archives(const std::vector<Archive>& archives) {
  ScratchDir staging;
  std::string list;
  for (const Archive& a : archives) {
    list += hex(a.path.string());
    for (const auto& [name, bytes] : a.members) list += " " + hex(name) + " " + hex(bytes);
    list += "\n";
  }
  write_file(staging / "list", list);
  write_file(staging / "make.py",
             "import sys, zipfile\n"
             "for line in open(sys.argv[1]):\n"
             "    f = line.split()\n"
             "    with open(bytes.fromhex(f[0]), 'wb') as out:\n"
             "        with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
             "            for i in range(1, len(f), 2):\n"
             "                z.writestr(bytes.fromhex(f[i]).decode('ascii'), "
             "bytes.fromhex(f[i + 1]))\n");
  return shell("python3 " + shell_quoted(staging / "make.py") + " " +
               shell_quoted(staging / "list") + " 2>&1")
             .status == 0;
}

std::string control_dat(const std::string& fifth_line) {
  return "Test Board\r\nSomewhere\r\n555-0100\r\nSysop\r\n" + fifth_line +
         "\r\n01-01-2026,00:00:00\r\n";
}

// Lays out in `dir` the files of a run in which `value` comes from `source`, the archives to be
// made added to `archives`; the run's arguments. The CONTROL.DAT id is read from a packet whose
// name is no BBS id; a packet name is that of a packet without CONTROL.DAT; a capture has Unix
// line ends, so that the closing line is followed by the hint that names it and suggests a
// command.
std::vector<std::string> lay_out(Source source, const std::string& value, const fs::path& dir,
                                 std::vector<Archive>& archives) {
  switch (source) {
    case Source::ControlId:
      archives.push_back(
          {dir / "X (1).QWK", {{"CONTROL.DAT", control_dat(value)}, {"MESSAGES.DAT", kMessages}}});
      return {"X (1).QWK"};
    case Source::PacketName:
      archives.push_back({dir / (value + ".QWK"), {{"MESSAGES.DAT", kMessages}}});
      return {value + ".QWK"};
    case Source::CaptureName:
      write_file(dir / (value + ".log"), "one line\ntwo lines\n");
      return {"MYBBS", value + ".log"};
    case Source::Option:
      return {"--" + value};
  }
  return {};
}

// The value of a table row: the hostile text with the context its source puts it in.
std::string value_for(Source source, const std::string& hostile) {
  return source == Source::ControlId ? "1," + hostile : hostile;
}

struct Locale {
  std::string name;
  testing::EnvironmentChanges environment;
  Encoding encoding;
};

Locale utf8_locale() {
  return {"UTF-8", {{"LC_ALL", "C.UTF-8"}, {"LANG", std::nullopt}}, Encoding::Utf8};
}

std::optional<Locale> latin1_locale() {
  const std::optional<fs::path> locales = testing::latin1_locale_path();
  if (!locales) return std::nullopt;
  return Locale{"ISO-8859-1",
                {{"LOCPATH", locales->string()}, {"LC_ALL", testing::kLatin1Locale}},
                Encoding::SingleByte};
}

// Bytes as a failure message can show them.
std::string visible(const std::string& bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7F) {
      out += ch;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "<%02x>", b);
      out += escape;
    }
  }
  return out;
}

// What standard error may hold in the locale: printable ASCII, the locale's own characters (in
// ISO-8859-1 the bytes 160-255; in UTF-8 none of these values holds a whole character beyond
// ASCII), and line ends, each ending a line of the program's own.
void expect_safe_lines(const std::string& errors, const Locale& locale, const std::string& what) {
  ASSERT_FALSE(errors.empty()) << what;
  EXPECT_EQ(errors.back(), '\n') << what << ": " << visible(errors);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const auto b = static_cast<unsigned char>(errors[i]);
    const bool allowed = (b >= 0x20 && b < 0x7F) || b == '\n' ||
                         (locale.encoding == Encoding::SingleByte && b >= 0xA0);
    if (!allowed) {
      ADD_FAILURE() << what << ": byte " << int{b} << " at " << i << " of " << visible(errors);
      break;
    }
  }
  for (const std::string& line : testing::lines_of(errors)) {
    EXPECT_EQ(line.rfind("msgsift: ", 0), 0u) << what << ": " << visible(line);
  }
}

class EveryByte : public ::testing::TestWithParam<Source> {};

// Every byte between two letters ("A", the byte, "B"), where the source can carry it. The
// option and the capture are checked to the letter as well: shown as the notes show outside
// text, and the capture named in the suggested command as the shell must be given it.
TEST_P(EveryByte, LeavesStandardErrorWithoutAControlByte) {
  const Source source = GetParam();
  std::vector<Locale> locales = {utf8_locale()};
  if (const auto latin1 = latin1_locale()) locales.push_back(*latin1);
  ScratchDir scratch;
  std::vector<std::pair<int, std::vector<std::string>>> runs;
  std::vector<Archive> archives;
  for (int b = 0; b < 256; ++b) {
    const std::string value = value_for(source, std::string("A") + static_cast<char>(b) + "B");
    if (!can_carry(source, value)) continue;
    const fs::path dir = scratch / std::to_string(b);
    fs::create_directory(dir);
    runs.emplace_back(b, lay_out(source, value, dir, archives));
  }
  if (!archives.empty()) {
    ASSERT_TRUE(make_archives(archives));
  }
  for (const Locale& locale : locales) {
    for (const auto& [b, arguments] : runs) {
      const std::string what = locale.name + ", byte " + std::to_string(b);
      const auto run = testing::run_msgsift_with_errors(arguments, "", scratch / std::to_string(b),
                                                        locale.environment);
      expect_safe_lines(run.errors, locale, what);
      if (source == Source::Option) {
        EXPECT_EQ(run.result.exit_code, 2) << what;
        EXPECT_EQ(run.errors, "msgsift: unknown option '" + shown(arguments[0], locale.encoding) +
                                  "' (msgsift --help shows the usage)\n")
            << what;
      }
      if (source == Source::CaptureName) {
        const std::string& capture = arguments[1];
        EXPECT_EQ(run.result.exit_code, 0) << what;
        EXPECT_EQ(run.errors, "msgsift: wrote 0 messages to MYBBS.msg\nmsgsift: " +
                                  shown(capture, locale.encoding) +
                                  " has Unix line ends; convert it with: sed 's/$/\\r/' " +
                                  shell_word(capture, locale.encoding) + " > CRLF.TXT\n")
            << what;
      }
    }
  }
  if (locales.size() == 1) GTEST_SKIP() << kNoLatin1;
}

std::string source_name(const ::testing::TestParamInfo<Source>& info) {
  return name_of(info.param);
}

INSTANTIATE_TEST_SUITE_P(OutsideBytes, EveryByte,
                         ::testing::Values(Source::ControlId, Source::PacketName,
                                           Source::CaptureName, Source::Option),
                         source_name);

// Escapes that a terminal acts on, each with what it would do there.
struct Escape {
  std::string bytes;
  std::string does;
};

// tmux takes none of the 8-bit controls, raw or in UTF-8: those are shown on the emulator below.
const Escape kEscapes[] = {
    {"\x1b]0;pwned\a", "retitles the window"},
    {"\x1b#8", "fills the screen with E"},
    {"\x1b[8m", "hides what follows"},
    {"\x1bP", "opens a device-control string that swallows what follows"},
};

// The script that runs msgsift on these arguments in the locale, standard input and output away
// from the terminal: only standard error reaches it.
std::string script(const std::vector<std::string>& arguments, const Locale& locale) {
  testing::Launch launch;
  launch.arguments = arguments;
  launch.environment = locale.environment;
  return "exec " + testing::command_line(launch) + " </dev/null >/dev/null\n";
}

class InTmux : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    if (!testing::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  }
};

// Each escape from the source, in a pane of the UTF-8 locale and, through luit, in one of the
// ISO-8859-1 locale: afterwards the pane shows the command, the program's lines, the "done" of
// the command after it and the shell's prompt, in plain cells, below them nothing, and its title
// and window name are what they were.
TEST_P(InTmux, EscapesChangeNeitherTheScreenNorTheTitle) {
  const Source source = GetParam();
  std::vector<std::pair<Locale, std::string>> terminals = {{utf8_locale(), ""}};
  const bool have_luit = shell("command -v luit >/dev/null 2>&1").status == 0;
  const std::optional<Locale> latin1 = latin1_locale();
  if (latin1 && have_luit) {
    terminals.emplace_back(*latin1, "luit +ot -encoding ISO-8859-1 -- ");
  }
  for (const auto& [locale, through] : terminals) {
    for (const Escape& escape : kEscapes) {
      const std::string what = locale.name + ", " + visible(escape.bytes) + " " + escape.does;
      ScratchDir dir;
      std::vector<Archive> archives;
      const auto arguments = lay_out(source, value_for(source, escape.bytes), dir.path(), archives);
      if (!archives.empty()) {
        ASSERT_TRUE(make_archives(archives));
      }
      write_file(dir / "run", script(arguments, locale));
      // Wide enough for every line to stay on its row.
      testing::Pane pane(240, 25, dir.path());
      ASSERT_TRUE(pane.started()) << what;
      const std::string title = pane.format("#{pane_title} / #{window_name}");
      const std::string command = through + "sh run; echo done";
      pane.type(command);
      const bool finished = pane.wait_for([](const testing::Screen& s) {
        for (std::size_t i = 1; i + 1 < s.size(); ++i) {
          if (s[i] == "done" && s[i + 1] == "$") return true;
        }
        return false;
      });
      EXPECT_TRUE(finished) << what << pane.dump();
      const testing::Screen rows = pane.screen();
      EXPECT_EQ(rows[0], "$ " + command) << what << pane.dump();
      std::size_t row = 1;
      while (row < rows.size() && rows[row].rfind("msgsift: ", 0) == 0) ++row;
      EXPECT_GT(row, 1u) << what << ": no line of the program" << pane.dump();
      ASSERT_LT(row + 1, rows.size()) << what << pane.dump();
      EXPECT_EQ(rows[row], "done") << what << pane.dump();
      EXPECT_EQ(rows[row + 1], "$") << what << pane.dump();
      for (std::size_t below = row + 2; below < rows.size(); ++below) {
        EXPECT_EQ(rows[below], "") << what << ", row " << below + 1 << pane.dump();
      }
      EXPECT_EQ(pane.screen(true), rows) << what << ": cells with attributes";
      EXPECT_EQ(pane.format("#{pane_title} / #{window_name}"), title) << what;
    }
  }
  if (!latin1) GTEST_SKIP() << kNoLatin1;
  if (!have_luit) GTEST_SKIP() << "luit is not installed";
}

INSTANTIATE_TEST_SUITE_P(OutsideBytes, InTmux,
                         ::testing::Values(Source::ControlId, Source::PacketName,
                                           Source::CaptureName, Source::Option),
                         source_name);

#ifdef MSGSIFT_HAVE_VTERM
// 8-bit controls, from each source, in the ISO-8859-1 locale on a terminal that takes them (as
// a terminal set up for that codeset may): CSI 2J would clear the screen, OSC 0 set the title.
// The program's lines are written over the screen it found from the top, then "done": below
// them the screen is as it was, and no title was set.
TEST(OutsideBytes, EightBitControlsChangeNothingOnATerminalThatTakesThem) {
  const std::optional<Locale> latin1 = latin1_locale();
  if (!latin1) GTEST_SKIP() << kNoLatin1;
  const Escape eight_bit[] = {
      {"\x9b"
       "2J",
       "clears the screen"},
      {"\x9d"
       "0;pwned\x9c",
       "retitles the window"},
  };
  for (const Source source :
       {Source::ControlId, Source::PacketName, Source::CaptureName, Source::Option}) {
    for (const Escape& escape : eight_bit) {
      const std::string what = name_of(source) + ", " + visible(escape.bytes) + " " + escape.does;
      ScratchDir dir;
      std::vector<Archive> archives;
      const auto arguments = lay_out(source, value_for(source, escape.bytes), dir.path(), archives);
      if (!archives.empty()) {
        ASSERT_TRUE(make_archives(archives));
      }
      const auto run =
          testing::run_msgsift_with_errors(arguments, "", dir.path(), latin1->environment);
      testing::Emulator terminal(25, 240, false);
      terminal.fill_with_found_content();
      std::vector<std::u32string> found;
      for (int r = 1; r <= 25; ++r) found.push_back(terminal.row_text(r, 1, 240));
      // What a terminal's line discipline makes of the line ends.
      std::string shown_there = "\x1b[H";
      for (const char ch : run.errors + "done\n") {
        if (ch == '\n') shown_there += '\r';
        shown_there += ch;
      }
      terminal.feed(shown_there);
      EXPECT_EQ(terminal.titles, 0) << what;
      const int lines = static_cast<int>(testing::lines_of(run.errors).size());
      ASSERT_GE(lines, 1) << what;
      ASSERT_LT(lines, 24) << what;
      for (int r = 1; r <= lines; ++r) {
        EXPECT_EQ(terminal.row_text(r, 1, 9), U"msgsift: ") << what << ", row " << r;
      }
      EXPECT_EQ(terminal.row_text(lines + 1, 1, 4), U"done") << what;
      for (int r = lines + 2; r <= 25; ++r) {
        EXPECT_TRUE(terminal.row_text(r, 1, 240) == found[static_cast<std::size_t>(r - 1)])
            << what << ", row " << r << " changed";
      }
    }
  }
}
#endif  // MSGSIFT_HAVE_VTERM

}  // namespace
}  // namespace msgsift

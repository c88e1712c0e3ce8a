// The user documentation against the tools that read it and the program it describes: the
// manual page formats without warnings and has its sections, the failure messages it and the
// README name are ones the program prints, and the README shows the example files as they are.
// readme_test.cpp runs the commands the README shows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rt/console/console.h"
#include "rt/console/cp437.h"
#include "rt/session/session.h"
#include "shell/shell.h"
#include "support/process.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::shell;
using testing::write_file;

const fs::path kSource = MSGSIFT_SOURCE_DIR;
const fs::path kManPage = kSource / "docs/msgsift.1";

std::set<std::string> program_messages() {
  std::set<std::string> messages;
  for (int code = 1; code <= 255; ++code) messages.insert(std::string(failure_message(code)));
  return messages;
}

TEST(ManualPage, FormatsWithoutWarnings) {
  if (!testing::have_command("groff")) GTEST_SKIP() << "no groff";
  const auto result = shell("groff -man -ww -z '" + kManPage.string() + "' 2>&1");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.text, "");
}

TEST(ManualPage, ManShowsEverySection) {
  if (!testing::have_command("man")) GTEST_SKIP() << "no man";
  const auto result = shell("MANWIDTH=80 man -P cat -l '" + kManPage.string() + "' 2>&1");
  ASSERT_EQ(result.status, 0) << result.text;
  std::set<std::string> headings;
  for (const auto& line : testing::lines_of(result.text)) {
    if (!line.empty() && line[0] != ' ') headings.insert(line);
  }
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "KEYS", "FILES", "EXIT STATUS",
                              "DIAGNOSTICS", "EXAMPLES"}) {
    EXPECT_TRUE(headings.count(section)) << section;
  }
}

// The version the page names, in its title line and where it tells what --version prints, is the
// build's: the newest entry of debian/changelog.
TEST(ManualPage, NamesTheBuildsVersion) {
  const auto lines = testing::lines_of(read_file(kManPage));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], ".TH MSGSIFT 1 \"\" \"msgsift " MSGSIFT_VERSION "\" \"User Commands\"");
  const auto prints = std::find(lines.begin(), lines.end(), "prints");
  ASSERT_NE(prints, lines.end());
  ASSERT_NE(prints + 1, lines.end());
  EXPECT_EQ(*(prints + 1), ".B \"msgsift " MSGSIFT_VERSION "\"");
}

// The program's --version is the newest entry of debian/changelog, read as its first line.
TEST(Changelog, NewestEntryIsTheProgramsVersion) {
  const auto lines = testing::lines_of(read_file(kSource / "debian/changelog"));
  ASSERT_FALSE(lines.empty());
  const std::string head = "msgsift (";
  ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
  const std::string version = lines[0].substr(head.size(), lines[0].find(')') - head.size());
  EXPECT_EQ(version, MSGSIFT_VERSION);
  EXPECT_EQ(testing::run_msgsift({"--version"}, "", kSource).output, "msgsift " + version + "\n");
}

// Each entry of DIAGNOSTICS (".TP" then ".B message") is a message of the program's failure
// table, spelt as the program prints it.
TEST(ManualPage, DiagnosticsAreTheProgramsMessages) {
  const auto lines = testing::lines_of(read_file(kManPage));
  const auto messages = program_messages();
  bool inside = false;
  int entries = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind(".SH", 0) == 0) inside = lines[i] == ".SH DIAGNOSTICS";
    if (!inside || lines[i] != ".TP" || lines[i + 1].rfind(".B ", 0) != 0) continue;
    const std::string message = lines[i + 1].substr(3);
    EXPECT_TRUE(messages.count(message)) << message;
    ++entries;
  }
  EXPECT_GE(entries, 5);
}

// The licence: LICENSE at the top holds the MIT licence with the project's copyright line,
// debian/copyright (which the install and the package put in the doc directory) gives the same
// terms in Debian's machine-readable format, and the README says so.
TEST(Licence, IsMitInLicenseCopyrightAndReadme) {
  const std::string licence = read_file(kSource / "LICENSE");
  const auto lines = testing::lines_of(licence);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "MIT License");
  EXPECT_EQ(lines[2], "Copyright (c) 2026 the msgsift developers");
  EXPECT_NE(licence.find("Permission is hereby granted, free of charge"), std::string::npos);

  const std::string copyright = read_file(kSource / "debian/copyright");
  const auto paragraphs = testing::lines_of(copyright);
  ASSERT_FALSE(paragraphs.empty());
  EXPECT_EQ(paragraphs[0],
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
  EXPECT_NE(copyright.find("\nFiles: *\nCopyright: 2026 the msgsift developers\nLicense: Expat\n"),
            std::string::npos)
      << copyright;
  // The licence text after its copyright line, as the format folds it: each line indented by
  // one blank, an empty line as " .".
  std::string folded;
  for (std::size_t i = 4; i < lines.size(); ++i)
    folded += lines[i].empty() ? " .\n" : " " + lines[i] + "\n";
  EXPECT_NE(copyright.find("License: Expat\n" + folded), std::string::npos) << copyright;
  EXPECT_NE(copyright.find("MIT"), std::string::npos);

  const std::string readme = read_file(kSource / "README.md");
  const std::size_t section = readme.find("\n## Licence\n");
  ASSERT_NE(section, std::string::npos);
  const std::string text = readme.substr(section, readme.find("\n## ", section + 1) - section);
  EXPECT_NE(text.find("MIT"), std::string::npos) << text;
  EXPECT_NE(text.find("`LICENSE`"), std::string::npos) << text;
}

// The libraries of other projects that the program's link command links into it: the archives
// it names by their paths on the system, and the C++ and compiler support libraries that it
// links statically. Read from the command that CMake made for this build; nullopt when the build
// has none (a generator other than make's).
std::optional<std::set<std::string>> linked_libraries() {
  const fs::path command = fs::path(MSGSIFT_BUILD_DIR) / "CMakeFiles/msgsift.dir/link.txt";
  if (!fs::exists(command)) return std::nullopt;
  std::set<std::string> libraries;
  std::istringstream words(read_file(command));
  for (std::string word; words >> word;) {
    if (word == "-static-libstdc++") libraries.insert("libstdc++.a");
    if (word == "-static-libgcc") libraries.insert("libgcc.a");
    // The program's own layers are archives of the build, named relative to it.
    if (word.ends_with(".a") && fs::path(word).is_absolute()) {
      libraries.insert(fs::path(word).filename().string());
    }
  }
  return libraries;
}

// A paragraph of a machine-readable copyright file: its fields, each value with its continuation
// lines.
using Paragraph = std::map<std::string, std::vector<std::string>>;

std::vector<Paragraph> copyright_paragraphs(const std::string& text) {
  std::vector<Paragraph> paragraphs(1);
  std::string field;
  for (const std::string& line : testing::lines_of(text)) {
    if (line.empty()) {
      if (!paragraphs.back().empty()) paragraphs.emplace_back();
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      if (!field.empty()) paragraphs.back()[field].push_back(line.substr(1));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    field = line.substr(0, colon);
    const std::size_t value = line.find_first_not_of(' ', colon + 1);
    paragraphs.back()[field].push_back(value == std::string::npos ? "" : line.substr(value));
  }
  if (paragraphs.back().empty()) paragraphs.pop_back();
  return paragraphs;
}

// Every library linked into the program has a Files paragraph in debian/copyright that names its
// archive, with its copyright holders and a licence whose text is there: in the paragraph or in
// a paragraph of that licence alone.
TEST(Licence, CopyrightCoversEveryLibraryLinkedIn) {
  const auto libraries = linked_libraries();
  if (!libraries) GTEST_SKIP() << "no link command at CMakeFiles/msgsift.dir/link.txt";
  ASSERT_FALSE(libraries->empty()) << "the link command names no library of another project";
  const auto paragraphs = copyright_paragraphs(read_file(kSource / "debian/copyright"));
  const auto licence_text = [&](const Paragraph& p) {
    const std::vector<std::string>& licence = p.at("License");
    if (licence.size() > 1) return true;
    for (const Paragraph& other : paragraphs) {
      if (!other.count("Files") && other.count("License") && other.at("License")[0] == licence[0] &&
          other.at("License").size() > 1) {
        return true;
      }
    }
    return false;
  };
  for (const std::string& library : *libraries) {
    const Paragraph* found = nullptr;
    for (const Paragraph& p : paragraphs) {
      if (!p.count("Files")) continue;
      std::istringstream patterns(p.at("Files")[0]);
      for (std::string pattern; patterns >> pattern;) {
        if (pattern == library) found = &p;
      }
    }
    ASSERT_NE(found, nullptr) << "no Files paragraph names " << library;
    ASSERT_TRUE(found->count("Copyright") && !found->at("Copyright")[0].empty()) << library;
    ASSERT_TRUE(found->count("License") && !found->at("License")[0].empty()) << library;
    EXPECT_TRUE(licence_text(*found)) << "no text of " << found->at("License")[0];
  }
}

TEST(Readme, OpensWithTheTwoSetUpCommands) {
  std::vector<std::string> commands;
  for (const auto& line : testing::lines_of(read_file(kSource / "README.md"))) {
    if (line.rfind("    ./", 0) == 0) commands.push_back(line.substr(4));
    if (commands.size() == 2) break;
  }
  ASSERT_EQ(commands, (std::vector<std::string>{"./scripts/example.sh", "./scripts/test.sh"}));
  for (const auto& command : commands) {
    struct stat info {};
    ASSERT_EQ(stat((kSource / command).c_str(), &info), 0) << command;
    EXPECT_TRUE(info.st_mode & S_IXUSR) << command << " is not executable";
  }
}

// The README's table of failures, under "## When something goes wrong": rows
// "| `message` | what to do |".
TEST(Readme, FailureTableNamesTheProgramsMessages) {
  const auto messages = program_messages();
  int rows = 0;
  bool inside = false;
  for (const auto& line : testing::lines_of(read_file(kSource / "README.md"))) {
    if (line.rfind("## ", 0) == 0) inside = line == "## When something goes wrong";
    if (!inside || line.rfind("| `", 0) != 0) continue;
    const std::size_t end = line.find('`', 3);
    ASSERT_NE(end, std::string::npos) << line;
    const std::string cell = line.substr(3, end - 3);
    EXPECT_TRUE(messages.count(cell)) << cell;
    ++rows;
  }
  EXPECT_GE(rows, 5);
}

// The README's code map, under "## Code map": rows "| `path` | what it does |", a row naming
// more than one path in its first cell. Every source of the program has its row (a header by
// the row of its source of the same name, or its own when it has none), and every path named
// is there.
TEST(Readme, CodeMapNamesEverySource) {
  std::set<std::string> named;
  bool inside = false;
  for (const auto& line : testing::lines_of(read_file(kSource / "README.md"))) {
    if (line.rfind("## ", 0) == 0) inside = line == "## Code map";
    if (!inside || line.rfind("| `", 0) != 0) continue;
    const std::string cell = line.substr(1, line.find(" |", 1) - 1);
    for (std::size_t at = cell.find('`'); at != std::string::npos;) {
      const std::size_t end = cell.find('`', at + 1);
      ASSERT_NE(end, std::string::npos) << line;
      named.insert(cell.substr(at + 1, end - at - 1));
      at = cell.find('`', end + 1);
    }
  }
  for (const std::string& path : named) EXPECT_TRUE(fs::exists(kSource / path)) << path;
  int sources = 0;
  for (const char* top : {"shell", "screens", "msgfile", "packet", "capture", "rt"}) {
    for (const auto& entry : fs::recursive_directory_iterator(kSource / top)) {
      const fs::path path = entry.path();
      if (path.extension() != ".cpp" && path.extension() != ".h") continue;
      fs::path source = path;
      if (path.extension() == ".h" && fs::exists(fs::path(path).replace_extension(".cpp")))
        source.replace_extension(".cpp");
      EXPECT_TRUE(named.count(source.lexically_relative(kSource).string()))
          << path.lexically_relative(kSource).string() << " has no row in the code map";
      ++sources;
    }
  }
  EXPECT_GE(sources, 40);
}

// The README shows the example capture as the file holds it (readme_test.cpp runs the od command
// that shows the message header it becomes).
TEST(Readme, ShowsTheExampleCaptureAsItIs) {
  const std::string readme = read_file(kSource / "README.md");
  const std::string capture = read_file(kSource / "examples/CAPTURE.TXT");
  std::string shown;
  for (const char c : capture) {
    if (c != '\r') shown += c;
  }
  EXPECT_NE(readme.find(shown), std::string::npos) << "README does not show examples/CAPTURE.TXT";
}

// The README's screenshot is the screen of the second message of examples/messages.dat: the
// run keeps the first with Space and ends at the second prompt, when its keys run out, leaving
// that screen in the console model.
TEST(Readme, ScreenshotIsThePacketScreen) {
  ScratchDir dir;
  write_file(dir / "messages.dat", read_file(kSource / "examples/messages.dat"));
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  SessionOptions options;
  options.console.model_output = true;
  options.console.scripted_keys = " ";
  ScreenModel screen;
  options.final_screen = &screen;
  const int exit_code = msgsift_main({"MYBBS"}, options);
  fs::current_path(before);
  ASSERT_EQ(exit_code, 0);

  std::vector<std::string> rows;
  for (int row = 1; row <= kScreenRows; ++row) {
    std::string text;
    for (int column = 1; column <= kScreenColumns; ++column)
      text += cp437_utf8(screen.cell(row, column));
    text.erase(text.find_last_not_of(' ') + 1);
    rows.push_back(text);
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  std::string shot = "```\n";
  for (const auto& row : rows) shot += row + "\n";
  shot += "```\n";
  EXPECT_NE(read_file(kSource / "README.md").find(shot), std::string::npos)
      << "README should show:\n"
      << shot;
}

}  // namespace
}  // namespace msgsift

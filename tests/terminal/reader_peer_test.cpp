// A real reader at the other end: Debian's multimail (mm) opens a QWK packet whose MESSAGES.DAT is
// the message file a capture conversion wrote, beside a CONTROL.DAT naming its conference, in a
// tmux pane, and its lists are read back from the pane.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/pane.h"
#include "support/process.h"
#include "support/tmux.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using testing::Pane;
using testing::Screen;

constexpr int kConference = 5;
const std::string kConferenceName = "General";

// One message of the capture, in conference 5.
std::string capture_message(const std::string& subject, const std::vector<std::string>& body) {
  std::string text =
      "=====\r\nDate: 01-15-90  10:35\r\nFrom: JOHN DOE\r\n  To: ALL\r\nSubj: " + subject +
      "\r\nConf: " + std::to_string(kConference) + " (" + kConferenceName + ")\r\n-----\r\n";
  for (const std::string& line : body) text += line + "\r\n";
  return text;
}

// CONTROL.DAT of a packet of `messages` messages in the one conference: the board's name, city,
// phone and sysop, "serial,BBS id", the packet's date and time, the user, a blank line, 0, the
// message count, the number of conferences less one, then each conference's number and name.
std::string control_dat(const std::string& bbs_id, int messages) {
  const std::vector<std::string> lines = {"Test Board",
                                          "Nowhere",
                                          "000-000-0000",
                                          "Sysop",
                                          "0," + bbs_id,
                                          "01-15-1990,10:40:00",
                                          "TEST USER",
                                          "",
                                          "0",
                                          std::to_string(messages),
                                          "0",
                                          std::to_string(kConference),
                                          kConferenceName};
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The message count of the conference's row in the area list, or -1 when no row shows it.
int area_total(const Screen& s) {
  const std::regex row("\\b" + std::to_string(kConference) + "\\s+" + kConferenceName +
                       "\\s+(\\d+)\\s+\\d+");
  for (const std::string& line : s) {
    std::smatch m;
    if (std::regex_search(line, m, row)) return std::stoi(m[1]);
  }
  return -1;
}

// The rows of the letter list that show a message of the capture.
std::vector<std::string> letter_rows(const Screen& s) {
  std::vector<std::string> rows;
  for (const std::string& line : s) {
    if (line.find("JOHN DOE") != std::string::npos) rows.push_back(line);
  }
  return rows;
}

// Three messages, one with an empty body: in the middle (a header alone there hides it from the
// reader) and at the end (the capture's last message, written through the work file). The reader
// must count three messages in the area and list all three, the empty one included.
TEST(ReaderPeer, MultimailListsEveryMessageOfACapturesArea) {
  if (!testing::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  if (!testing::have_command("mm")) {
    GTEST_SKIP() << "multimail (mm) is not installed; scripts/bootstrap.sh installs it";
  }
  if (!testing::have_command("zip") || !testing::have_command("unzip")) {
    GTEST_SKIP() << "zip and unzip are needed to pack the packet and for multimail to unpack it";
  }
  const std::vector<std::string> with_text = {"Hi there", "Bye"};
  struct Case {
    const char* where;
    std::vector<std::string> subjects;  // in capture order; EMPTY BODY has no body line
  };
  const Case cases[] = {
      {"the empty message in the middle", {"FIRST MESSAGE", "EMPTY BODY", "LAST MESSAGE"}},
      {"the empty message last", {"FIRST MESSAGE", "SECOND MESSAGE", "EMPTY BODY"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const testing::ScratchDir dir;
    std::string capture = "CONNECT 2400\r\n";
    for (const std::string& subject : c.subjects) {
      capture += capture_message(subject,
                                 subject == "EMPTY BODY" ? std::vector<std::string>{} : with_text);
    }
    testing::write_file(dir / "CAP.TXT", capture);
    const testing::RunResult run = testing::run_msgsift({"TESTBBS", "CAP.TXT"}, "", dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.output;

    // The packet: the capture's message file as MESSAGES.DAT, and CONTROL.DAT.
    fs::create_directory(dir / "packet");
    fs::copy_file(dir / "TESTBBS.msg", dir / "packet" / "MESSAGES.DAT");
    testing::write_file(dir / "packet" / "CONTROL.DAT",
                        control_dat("TESTBBS", static_cast<int>(c.subjects.size())));
    const testing::CommandResult zipped = testing::run_command(
        {"zip", "-j", "-q", (dir / "TESTBBS.QWK").string(), (dir / "packet/MESSAGES.DAT").string(),
         (dir / "packet/CONTROL.DAT").string()});
    ASSERT_EQ(zipped.status, 0) << zipped.output;

    // The reader's home is the scratch directory's own: its settings, work files and packet
    // directories stay there. All areas and all letters are listed, without colours or clock.
    const fs::path home = dir / "home";
    fs::create_directory(home);
    testing::write_file(home / ".mmailrc",
                        "UseColors: No\nAreaMode: All\nLetterMode: All\nClockMode: Off\n"
                        "Mouse: No\n");

    Pane pane(80, 25, dir.path());
    ASSERT_TRUE(pane.started());
    const std::string home_word = testing::shell_quoted(home);
    pane.type("HOME=" + home_word + " MMAIL=" + home_word + " mm " +
              testing::shell_quoted(dir / "TESTBBS.QWK") + "; echo \"mm-exit=$?\"");
    // A settings file that names no version has the reader fill in its defaults and offer to
    // edit it first: declined.
    ASSERT_TRUE(pane.wait_for([](const Screen& s) {
      for (const std::string& line : s) {
        if (line.find("Edit .mmailrc now?") != std::string::npos ||
            line.find("All Areas") != std::string::npos) {
          return true;
        }
      }
      return false;
    })) << pane.dump();
    if (pane.shows("Edit .mmailrc now?")) pane.type("n");
    ASSERT_TRUE(pane.wait_for_text("All Areas")) << pane.dump();
    ASSERT_TRUE(pane.wait_for([](const Screen& s) { return area_total(s) >= 0; })) << pane.dump();
    EXPECT_EQ(area_total(pane.screen()), 3) << pane.dump();

    // The area's letters: the cursor starts on the replies' area, the conference is below it.
    pane.key("Down");
    pane.key("Enter");
    ASSERT_TRUE(pane.wait_for_text("All in " + kConferenceName)) << pane.dump();
    const std::vector<std::string> rows = letter_rows(pane.screen());
    EXPECT_EQ(rows.size(), 3u) << pane.dump();
    for (const std::string& subject : c.subjects) {
      int shown = 0;
      for (const std::string& row : rows) shown += row.find(subject) != std::string::npos ? 1 : 0;
      EXPECT_EQ(shown, 1) << subject << pane.dump();
    }

    // Ctrl-X leaves the reader at once; it ends normally.
    pane.key("C-x");
    EXPECT_TRUE(pane.wait_for_text("mm-exit=0")) << pane.dump();
  }
}

}  // namespace
}  // namespace msgsift

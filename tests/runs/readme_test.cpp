// The README tried as a reader tries it: every shell command it shows is run as shown, with the
// built msgsift first on PATH, in a scratch directory that holds the bundled example files, and
// the result the README states beside it is checked. Commands that are not run here are listed
// with the reason, and every command line the README shows must be one or the other, so that a
// command added to the README without a check fails here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/hardening.h"
#include "support/pane.h"
#include "support/process.h"
#include "support/tmux.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

const fs::path kSource = MSGSIFT_SOURCE_DIR;
const fs::path kExamples = kSource / "examples";
constexpr std::size_t kBlock = 128;
constexpr uid_t kNobody = 65534;

const std::string& readme() {
  static const std::string text = read_file(kSource / "README.md");
  return text;
}

// --- What the README shows -----------------------------------------------------------------------

// The command lines the README shows: its indented code lines (outside fenced blocks) and the
// lines of a fenced block that start with a prompt "$ ".
std::vector<std::string> shown_code_lines() {
  std::vector<std::string> shown;
  bool fenced = false;
  for (const std::string& line : testing::lines_of(readme())) {
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
    } else if (fenced) {
      if (line.rfind("$ ", 0) == 0) shown.push_back(line.substr(2));
    } else if (line.rfind("    ", 0) == 0 && line.find_first_not_of(' ') != std::string::npos) {
      shown.push_back(line.substr(4));
    }
  }
  return shown;
}

// The inline code spans of a piece of README text.
std::vector<std::string> spans_of(const std::string& text) {
  std::vector<std::string> spans;
  for (std::size_t at = text.find('`'); at != std::string::npos;) {
    const std::size_t end = text.find('`', at + 1);
    if (end == std::string::npos) break;
    spans.push_back(text.substr(at + 1, end - at - 1));
    at = text.find('`', end + 1);
  }
  return spans;
}

bool readme_shows(const std::string& command) {
  for (const std::string& line : shown_code_lines()) {
    if (line == command) return true;
  }
  for (const std::string& span : spans_of(readme())) {
    if (span == command) return true;
  }
  return false;
}

// --- Running a command as the reader would -------------------------------------------------------

struct Ran {
  int status = -1;  // the exit status of the shell, -1 when it did not exit
  std::string out;  // standard output
  std::string err;  // standard error
};

// A reader's directories: `work` (the current directory, with copies of examples/CAPTURE.TXT and
// examples/messages.dat), `home` (HOME) and `bin` (first on PATH, holding msgsift).
class Sandbox {
 public:
  Sandbox() {
    fs::create_directories(work());
    fs::create_directories(home());
    fs::create_directories(bin());
    fs::create_symlink(testing::kMsgsift, bin() / "msgsift");
    fs::copy_file(kExamples / "CAPTURE.TXT", work() / "CAPTURE.TXT");
    fs::copy_file(kExamples / "messages.dat", work() / "messages.dat");
  }
  ~Sandbox() {
    // A check may have taken the write permission away.
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(dir_.path(), ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  fs::path root() const { return dir_.path(); }
  fs::path work() const { return dir_ / "work"; }
  fs::path home() const { return dir_ / "home"; }
  fs::path bin() const { return dir_ / "bin"; }

  // Runs a shell script in `cwd` (the work directory by default) with standard input from
  // /dev/null. `unprivileged`: as a user whom file permissions stop; for root that is nobody,
  // and everything in the sandbox is handed to nobody first.
  Ran run(const std::string& script, bool unprivileged = false, fs::path cwd = {}) const {
    if (cwd.empty()) cwd = work();
    const bool drop = unprivileged && geteuid() == 0;
    if (drop) {
      std::vector<fs::path> paths = {root()};
      std::error_code ignored;
      for (auto it = fs::recursive_directory_iterator(root(), ignored);
           it != fs::recursive_directory_iterator(); it.increment(ignored))
        paths.push_back(it->path());
      for (const fs::path& path : paths) {
        if (lchown(path.c_str(), kNobody, kNobody) != 0) {
          Ran failed;
          failed.err = "cannot hand " + path.string() + " to nobody: " + std::strerror(errno);
          return failed;
        }
      }
    }
    const char* path = std::getenv("PATH");
    testing::Launch launch;
    launch.program = "/bin/sh";
    launch.name = "sh";
    launch.arguments = {"-c", script};
    launch.cwd = cwd;
    launch.environment = {
        {"HOME", home().string()},
        {"PATH", bin().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
    launch.input = testing::Stream::null();
    launch.output = testing::Stream::memory();
    launch.errors = testing::Stream::memory();
    launch.new_session = true;
    if (drop) launch.user = testing::User{kNobody, kNobody, {}};
    const testing::Ran done = testing::run(launch);
    Ran ran;
    if (done.ended.exit_code >= 0) ran.status = done.ended.exit_code;
    ran.out = done.output;
    ran.err = done.errors;
    return ran;
  }

  std::string read(const std::string& name) const { return read_file(work() / name); }
  void write(const std::string& name, const std::string& bytes) const {
    write_file(work() / name, bytes);
  }

 private:
  ScratchDir dir_;
};

// --- The example files and what msgsift makes of them --------------------------------------------

std::string padded(const std::string& s, std::size_t width) {
  return s.size() >= width ? s.substr(0, width) : s + std::string(width - s.size(), ' ');
}

// The records of a QWK message file after its first block, each header with its text blocks.
std::vector<std::string> records_of(const std::string& file) {
  std::vector<std::string> records;
  for (std::size_t at = kBlock; at + kBlock <= file.size();) {
    const int blocks = std::atoi(file.substr(at + 116, 6).c_str());
    if (blocks < 1) break;
    records.push_back(file.substr(at, static_cast<std::size_t>(blocks) * kBlock));
    at += static_cast<std::size_t>(blocks) * kBlock;
  }
  return records;
}

// Message `n` (from 1) of the example packet as a kept copy: its number field becomes 1.
std::string kept_packet_message(int n) {
  std::string record =
      records_of(read_file(kExamples / "messages.dat")).at(static_cast<std::size_t>(n - 1));
  record.replace(1, 7, "      1");
  return record;
}

std::string lead_block(const std::string& id) {
  return padded(id, kBlock);
}

// The text lines of a record, split at byte 227 (the blank fill after the last one left out).
std::vector<std::string> text_lines(const std::string& record) {
  std::vector<std::string> lines;
  const std::string text = record.substr(kBlock);
  std::size_t start = 0;
  for (std::size_t at = text.find('\xE3'); at != std::string::npos; at = text.find('\xE3', start)) {
    lines.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return lines;
}

// MYBBS.msg as the bundled capture gives it with the default markers.
const std::string& converted_example() {
  static const std::string msg = [] {
    Sandbox box;
    box.run("msgsift MYBBS CAPTURE.TXT >/dev/null 2>&1");
    return box.read("MYBBS.msg");
  }();
  return msg;
}

// examples/CAPTURE.TXT with its marker rows (its lines of '=' and of '-') made of other
// characters.
std::string example_capture_with_markers(char start, char end) {
  std::string capture = read_file(kExamples / "CAPTURE.TXT");
  for (std::size_t at = 0; at < capture.size();) {
    const std::size_t line_end = capture.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const char first = capture[at];
    if (first == '=' || first == '-')
      capture.replace(at, line_end - at, line_end - at, first == '=' ? start : end);
    at = line_end + 2;
  }
  return capture;
}

std::string without_cr(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The lines of the README's fenced block after its line `line`.
std::string fenced_after(const std::string& line) {
  std::string block;
  bool found = false;
  for (const std::string& l : testing::lines_of(readme())) {
    if (found && l.rfind("```", 0) == 0) break;
    if (found) block += l + "\n";
    found = found || l == line;
  }
  return block;
}

// --- The commands, each with the result the README states ----------------------------------------

struct Shown {
  std::string name;                    // the test's name
  std::string command;                 // as the README shows it: a code line or an inline span
  std::vector<std::string> output;     // code lines the README shows as what it prints
  std::vector<std::string> mentioned;  // inline spans the README gives as its result
  std::string needs;                   // a program the command runs besides the shell's own
  std::function<void(const Sandbox&)> prepare;
  std::function<void(const Sandbox&, const Ran&)> check;
};

std::ostream& operator<<(std::ostream& out, const Shown& s) {
  return out << s.command;
}

const std::string kPipedToStream =
    "printf 'yny' | msgsift MYBBS > screen.txt   # the same keys; the screen text in screen.txt";
const std::string kConvert = "msgsift MYBBS CAPTURE.TXT";
const std::string kHintLine =
    "msgsift: there was no messages.dat, but MYBBS.QWK is here: msgsift MYBBS.QWK picks from "
    "that packet";
const std::string kDump = "od -A x -t x1z -j 128 -N 256 MYBBS.msg";
const std::string kPipelineHint =
    "msgsift: /dev/stdin has Unix line ends; convert it on its way in: ... | sed 's/$/\\r/' | "
    "msgsift MYBBS /dev/stdin";

void convert_first(const Sandbox& box) {
  ASSERT_EQ(box.run(kConvert + " >/dev/null 2>&1").status, 0);
}

// What a run on the example capture must give, whatever its markers were.
void expect_example_converted(const Sandbox& box, const Ran& ran) {
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(ran.err, "msgsift: wrote 2 messages to MYBBS.msg\n");
  EXPECT_EQ(box.read("MYBBS.msg"), converted_example());
}

const std::vector<Shown>& shown_commands() {
  static const std::vector<Shown> commands = {
      {"PipedKeysAndRedirectedOutput",
       kPipedToStream,
       {},
       {"msgsift: kept 2 of 3 messages in MYBBS.msg"},
       "",
       {},
       [](const Sandbox& box, const Ran& ran) {
         EXPECT_EQ(ran.status, 0);
         EXPECT_EQ(ran.err, "msgsift: kept 2 of 3 messages in MYBBS.msg\n");
         EXPECT_EQ(box.read("MYBBS.msg"),
                   lead_block("MYBBS") + kept_packet_message(1) + kept_packet_message(3));
         // Code page 437 bytes (a double line is byte 205, not UTF-8) with CR LF line ends, and
         // the keys ran out at the fourth message's prompt.
         const std::string screen = box.read("screen.txt");
         EXPECT_NE(screen.find("\xCD\xCD\xCD"), std::string::npos);
         EXPECT_EQ(screen.find("\xE2\x95"), std::string::npos);
         for (std::size_t at = screen.find('\n'); at != std::string::npos;
              at = screen.find('\n', at + 1))
           ASSERT_TRUE(at > 0 && screen[at - 1] == '\r') << "lone LF at byte " << at;
         EXPECT_EQ(count_of(screen, "Press <y> or <Space> to keep"), 4u);
         EXPECT_NE(screen.find("From: TOM BAKER"), std::string::npos);
         EXPECT_EQ(screen.find("From: SUE PARK"), std::string::npos);
       }},
      {"ScreenTextShownAsUtf8",
       "tr -d '\\r' < screen.txt | iconv -f CP437 -t UTF-8",
       {},
       {},
       "iconv",
       [](const Sandbox& box) { ASSERT_EQ(box.run(kPipedToStream + " 2>/dev/null").status, 0); },
       [](const Sandbox&, const Ran& ran) {
         EXPECT_EQ(ran.status, 0);
         EXPECT_NE(ran.out.find("\n╒ msgsift ═══"), std::string::npos) << ran.out;
         EXPECT_NE(ran.out.find("\nFrom: SYSOP"), std::string::npos) << ran.out;
         EXPECT_EQ(ran.out.find('\r'), std::string::npos);
       }},
      {"ConvertTheExampleCapture",
       kConvert,
       {"msgsift: wrote 2 messages to MYBBS.msg"},
       {},
       "",
       {},
       [](const Sandbox& box, const Ran& ran) {
         EXPECT_EQ(ran.status, 0);
         EXPECT_EQ(ran.err, "msgsift: wrote 2 messages to MYBBS.msg\n");
         // "768 bytes: the first block holding MYBBS and 123 blanks", then per message a header
         // and its text blocks: 6 lines in 158 bytes and 98 blanks, 2 lines in 43 and 85.
         const std::string msg = box.read("MYBBS.msg");
         ASSERT_EQ(msg.size(), 768u);
         EXPECT_EQ(msg.substr(0, kBlock), "MYBBS" + std::string(123, ' '));
         const auto records = records_of(msg);
         ASSERT_EQ(records.size(), 2u);
         for (const auto& [record, lines, bytes, blanks] :
              {std::tuple{records[0], 6u, 158u, 98u}, std::tuple{records[1], 2u, 43u, 85u}}) {
           const std::string text = record.substr(kBlock);
           EXPECT_EQ(text_lines(record).size(), lines);
           EXPECT_EQ(text.find_last_not_of(' ') + 1, bytes);
           EXPECT_EQ(text.size() - bytes, blanks);
         }
         // Each message is shown while it is written.
         EXPECT_NE(ran.out.find("From:JOHN DOE"), std::string::npos);
         EXPECT_NE(ran.out.find("Count me in. I'll bring the swap box."), std::string::npos);
         // The work file is left behind, empty, under the name it was made with.
         ASSERT_TRUE(fs::is_regular_file(box.work() / "Temp.rcs"));
         EXPECT_EQ(fs::file_size(box.work() / "Temp.rcs"), 0u);
       }},
      {"MessageFileInADirectory",
       "mkdir sub && msgsift sub/MYBBS CAPTURE.TXT",
       {"msgsift: wrote 2 messages to sub/MYBBS.msg"},
       {"sub/MYBBS.msg", "SUB/MYBBS"},
       "",
       {},
       [](const Sandbox& box, const Ran& ran) {
         EXPECT_EQ(ran.status, 0) << ran.out;
         EXPECT_EQ(ran.err, "msgsift: wrote 2 messages to sub/MYBBS.msg\n");
         // The example's messages, after a first block that holds the BBS id as given.
         const std::string msg = box.read("sub/MYBBS.msg");
         EXPECT_EQ(msg.substr(0, kBlock), std::string("SUB/MYBBS").append(119, ' '));
         EXPECT_EQ(msg.substr(kBlock), converted_example().substr(kBlock));
         EXPECT_FALSE(fs::exists(box.work() / "MYBBS.msg"));
       }},
      {"CaptureByItsLinuxPath",
       "msgsift MYBBS ~/Downloads/session-2024-01.log     # any existing file, by its Linux path",
       {},
       {},
       "",
       [](const Sandbox& box) {
         fs::create_directories(box.home() / "Downloads");
         fs::rename(box.work() / "CAPTURE.TXT", box.home() / "Downloads/session-2024-01.log");
       },
       expect_example_converted},
      {"OtherMarkers",
       "msgsift MYBBS CAPTURE.TXT '*' '+'     # sections from a '*' line to a '+' line",
       {},
       {},
       "",
       [](const Sandbox& box) { box.write("CAPTURE.TXT", example_capture_with_markers('*', '+')); },
       expect_example_converted},
      {"OtherStartMarker",
       "msgsift MYBBS CAPTURE.TXT '#'         # '#' opens, '-' still closes",
       {},
       {},
       "",
       [](const Sandbox& box) { box.write("CAPTURE.TXT", example_capture_with_markers('#', '-')); },
       expect_example_converted},
      {"DumpOfTheFirstMessage",
       kDump,
       {},
       {},
       "od",
       convert_first,
       [](const Sandbox&, const Ran& ran) {
         EXPECT_EQ(ran.status, 0);
         EXPECT_EQ(ran.out, fenced_after("$ " + kDump));
       }},
      {"UnixLineEndsAreNamed",
       "msgsift MYBBS capture.log",
       {"msgsift: wrote 0 messages to MYBBS.msg",
        "msgsift: capture.log has Unix line ends; convert it with: sed 's/$/\\r/' capture.log > "
        "CRLF.TXT"},
       {},
       "",
       [](const Sandbox& box) { box.write("capture.log", without_cr(box.read("CAPTURE.TXT"))); },
       [](const Sandbox& box, const Ran& ran) {
         EXPECT_EQ(ran.status, 0);
         EXPECT_EQ(ran.err,
                   "msgsift: wrote 0 messages to MYBBS.msg\n"
                   "msgsift: capture.log has Unix line ends; convert it with: "
                   "sed 's/$/\\r/' capture.log > CRLF.TXT\n");
         EXPECT_EQ(box.read("MYBBS.msg"), lead_block("MYBBS"));
       }},
      {"PipedCaptureGetsAPipeline",
       "zcat capture.gz | msgsift MYBBS /dev/stdin",
       {kPipelineHint},
       {"/dev/stdin", "/dev/fd/3", "/proc/self/fd/3", "..."},
       "gzip",
       [](const Sandbox& box) {
         box.write("capture.log", without_cr(box.read("CAPTURE.TXT")));
         ASSERT_EQ(box.run("gzip -c capture.log > capture.gz").status, 0);
       },
       [](const Sandbox& box, const Ran& ran) {
         EXPECT_EQ(ran.status, 0);
         EXPECT_EQ(ran.err, "msgsift: wrote 0 messages to MYBBS.msg\n" + kPipelineHint + "\n");
         // The pipeline it names, "..." being what wrote the capture.
         std::string mend = kPipelineHint.substr(kPipelineHint.find("... | "));
         mend.replace(0, 3, "zcat capture.gz");
         const Ran mended = box.run(mend);
         EXPECT_EQ(mended.status, 0) << mend;
         EXPECT_EQ(mended.err, "msgsift: wrote 2 messages to MYBBS.msg\n") << mend;
         EXPECT_EQ(box.read("MYBBS.msg"), converted_example());
       }},
      {"PacketGivenAsTheCapture",
       "msgsift MYBBS MYBBS.QWK",
       {},
       {"msgsift MYBBS.QWK picks messages from it", "zcat capture.gz | msgsift MYBBS /dev/stdin"},
       "zip",
       [](const Sandbox& box) {
         ASSERT_EQ(box.run("mv messages.dat MESSAGES.DAT && zip -q MYBBS.QWK MESSAGES.DAT && "
                           "rm MESSAGES.DAT && gzip -k CAPTURE.TXT")
                       .status,
                   0);
       },
       [](const Sandbox& box, const Ran& ran) {
         EXPECT_EQ(ran.status, 0);
         EXPECT_EQ(ran.err,
                   "msgsift: wrote 0 messages to MYBBS.msg\n"
                   "msgsift: MYBBS.QWK is a QWK packet (a zip archive), not a capture: msgsift "
                   "MYBBS.QWK picks messages from it\n");
         // A gzip file is told the command that converts what it holds.
         const Ran gzip = box.run("msgsift MYBBS CAPTURE.TXT.gz");
         EXPECT_EQ(gzip.err,
                   "msgsift: wrote 0 messages to MYBBS.msg\n"
                   "msgsift: CAPTURE.TXT.gz is compressed with gzip; convert what it holds with: "
                   "zcat CAPTURE.TXT.gz | msgsift MYBBS /dev/stdin\n");
       }},
      {"ConvertUnixLineEnds",
       "sed 's/$/\\r/' capture.log > CAPTURE.TXT",
       {},
       {},
       "sed",
       [](const Sandbox& box) {
         box.write("capture.log", without_cr(box.read("CAPTURE.TXT")));
         fs::remove(box.work() / "CAPTURE.TXT");
       },
       [](const Sandbox& box, const Ran& ran) {
         EXPECT_EQ(ran.status, 0);
         EXPECT_EQ(box.read("CAPTURE.TXT"), read_file(kExamples / "CAPTURE.TXT"));
         // On a capture that has CR LF already, an empty line follows every line.
         ASSERT_EQ(box.run("sed 's/$/\\r/' CAPTURE.TXT > TWICE.TXT && "
                           "msgsift MYBBS TWICE.TXT >/dev/null 2>&1")
                       .status,
                   0);
         const auto once = records_of(converted_example());
         const auto twice = records_of(box.read("MYBBS.msg"));
         ASSERT_EQ(twice.size(), once.size());
         std::vector<std::string> doubled = {""};  // after the end-marker line
         for (const std::string& line : text_lines(once[0])) {
           doubled.push_back(line);
           doubled.push_back("");
         }
         EXPECT_EQ(text_lines(twice[0]), doubled);
       }},
      {"FileSaysCrLf",
       "file capture.log",
       {},
       {},
       "file",
       [](const Sandbox& box) {
         fs::rename(box.work() / "CAPTURE.TXT", box.work() / "capture.log");
       },
       [](const Sandbox&, const Ran& ran) {
         EXPECT_EQ(ran.status, 0);
         EXPECT_NE(ran.out.find("with CRLF line terminators"), std::string::npos) << ran.out;
       }},
      {"ClosedStandardInput",
       "msgsift MYBBS <&-",
       {},
       {},
       "",
       {},
       [](const Sandbox& box, const Ran& ran) {
         // An empty input: the run ends at the first key wait, having kept nothing.
         EXPECT_EQ(ran.status, 0);
         EXPECT_EQ(ran.err, "msgsift: kept 0 of 0 messages in MYBBS.msg\n");
         EXPECT_EQ(count_of(ran.out, "Press <y> or <Space> to keep"), 1u);
         EXPECT_EQ(box.read("MYBBS.msg"), lead_block("MYBBS"));
       }},
      {"Version",
       "msgsift -V",
       {},
       {"msgsift " MSGSIFT_VERSION},
       "",
       {},
       [](const Sandbox&, const Ran& ran) {
         EXPECT_EQ(ran.status, 0);
         EXPECT_EQ(ran.out, "msgsift " MSGSIFT_VERSION "\n");
       }},
      {"UnknownOption",
       "msgsift -x",
       {"msgsift: unknown option '-x' (msgsift --help shows the usage)"},
       {},
       "",
       {},
       [](const Sandbox& box, const Ran& ran) {
         EXPECT_EQ(ran.status, 2);
         EXPECT_EQ(ran.err, "msgsift: unknown option '-x' (msgsift --help shows the usage)\n");
         EXPECT_EQ(ran.out, "");
         std::set<std::string> names;
         for (const auto& entry : fs::directory_iterator(box.work()))
           names.insert(entry.path().filename());
         EXPECT_EQ(names, (std::set<std::string>{"CAPTURE.TXT", "messages.dat"}));
       }},
      {"FailureReport",
       "msgsift MYBBS CAPTUR.TXT",
       {"File not found in module MSGSIFT  at address D5FD:0182"},
       {},
       "",
       [](const Sandbox& box) { box.write("MYBBS.msg", "an earlier message file"); },
       [](const Sandbox& box, const Ran& ran) {
         EXPECT_EQ(ran.status, 255);
         // The address changes with the program's source; its form does not.
         // After the sign-off box that opens every run, the report's line.
         EXPECT_TRUE(testing::mask_location(ran.out).ends_with(
             "\r\n\r\nFile not found in module MSGSIFT  at address "
             "####:####\r\n"))
             << ran.out;
         // A slip in the capture's name costs nothing.
         EXPECT_EQ(box.read("MYBBS.msg"), "an earlier message file");
       }},
      {"ReplyPacket",
       "zip MYBBS.REP MYBBS.msg",
       {},
       {},
       "zip",
       convert_first,
       [](const Sandbox& box, const Ran& ran) {
         EXPECT_EQ(ran.status, 0) << ran.err;
         // zip -sf lists what an archive holds.
         EXPECT_NE(box.run("zip -sf MYBBS.REP").out.find("\n  MYBBS.msg\n"), std::string::npos);
       }},
      {"ReplyPacketInCapitals",
       "mv MYBBS.msg MYBBS.MSG && zip MYBBS.REP MYBBS.MSG",
       {},
       {},
       "zip",
       convert_first,
       [](const Sandbox& box, const Ran& ran) {
         EXPECT_EQ(ran.status, 0) << ran.err;
         EXPECT_NE(box.run("zip -sf MYBBS.REP").out.find("\n  MYBBS.MSG\n"), std::string::npos);
         EXPECT_EQ(box.read("MYBBS.MSG"), converted_example());
       }},
      {"HintTowardsThePacketBeside",
       "msgsift MYBBS",
       {"msgsift: kept 0 of 0 messages in MYBBS.msg", kHintLine},
       {"MYBBS.QWK"},
       "zip",
       [](const Sandbox& box) {
         ASSERT_EQ(box.run("mv messages.dat MESSAGES.DAT && zip -q MYBBS.QWK MESSAGES.DAT && "
                           "rm MESSAGES.DAT")
                       .status,
                   0);
       },
       [](const Sandbox& box, const Ran& ran) {
         EXPECT_EQ(ran.status, 0);
         EXPECT_EQ(ran.err, "msgsift: kept 0 of 0 messages in MYBBS.msg\n" + kHintLine + "\n");
         EXPECT_EQ(box.read("MYBBS.msg"), lead_block("MYBBS"));
         EXPECT_EQ(box.read("messages.dat"), "");
       }},
      {"RenamedPacketNamedByItsControlFile",
       "msgsift 'MYBBS (1).QWK'",
       {},
       {"0,MYBBS"},
       "zip",
       [](const Sandbox& box) {
         box.write("CONTROL.DAT", "Example board\r\nTown\r\n555-0100\r\nSysop\r\n0,MYBBS\r\n");
         ASSERT_EQ(box.run("mv messages.dat MESSAGES.DAT && zip -q 'MYBBS (1).QWK' MESSAGES.DAT "
                           "CONTROL.DAT && rm MESSAGES.DAT CONTROL.DAT")
                       .status,
                   0);
       },
       [](const Sandbox& box, const Ran& ran) {
         // Standard input is empty: the keys run out at the first message.
         EXPECT_EQ(ran.status, 0);
         EXPECT_EQ(ran.err, "msgsift: kept 0 of 0 messages in MYBBS.msg\n");
         EXPECT_NE(ran.out.find("From: SYSOP"), std::string::npos);
         EXPECT_EQ(box.read("MYBBS.msg"), lead_block("MYBBS"));
         EXPECT_FALSE(fs::exists(box.work() / "messages.dat"));
       }},
      {"RegenerateThePacket",
       "python3 examples/make_packet.py",
       {},
       {},
       "python3",
       [](const Sandbox& box) {
         fs::create_directories(box.work() / "examples");
         fs::copy_file(kExamples / "make_packet.py", box.work() / "examples/make_packet.py");
       },
       [](const Sandbox& box, const Ran& ran) {
         EXPECT_EQ(ran.status, 0) << ran.err;
         EXPECT_EQ(box.read("examples/messages.dat"), read_file(kExamples / "messages.dat"))
             << "run python3 examples/make_packet.py and commit examples/messages.dat";
       }},
  };
  return commands;
}

class ReadmeCommand : public ::testing::TestWithParam<Shown> {};

TEST_P(ReadmeCommand, GivesWhatTheReadmeSays) {
  const Shown& shown = GetParam();
  ASSERT_TRUE(readme_shows(shown.command)) << "the README no longer shows: " << shown.command;
  for (const std::string& line : shown.output)
    EXPECT_NE(readme().find("\n    " + line + "\n"), std::string::npos) << line;
  for (const std::string& span : shown.mentioned)
    EXPECT_NE(readme().find("`" + span + "`"), std::string::npos) << span;
  if (!shown.needs.empty() && !testing::have_command(shown.needs))
    GTEST_SKIP() << "no " << shown.needs;
  Sandbox box;
  if (shown.prepare) {
    shown.prepare(box);
    if (HasFatalFailure()) return;
  }
  shown.check(box, box.run(shown.command));
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeCommand, ::testing::ValuesIn(shown_commands()),
                         [](const ::testing::TestParamInfo<Shown>& info) {
                           return info.param.name;
                         });

// --- The failure table ---------------------------------------------------------------------------

// Steps that make a packet of the example's messages under a name put between these two.
const std::string kPackTheExample = "cp messages.dat MESSAGES.DAT && zip -q ";
const std::string kPackTheExampleEnd = " MESSAGES.DAT && rm MESSAGES.DAT";
const std::string kDamagedNote =
    "msgsift: MYBBS.QWK: MESSAGES.DAT is damaged: its CRC is not the one that the archive says";
const std::string kPlantedNote =
    "msgsift: MYBBS.msg is a symbolic link owned by nobody in a directory that others can write; "
    "msgsift follows no such link: remove it or have it removed, or run msgsift in a directory of "
    "your own";

// One example of a row of the table under "When something goes wrong", run in a directory that
// holds the example files and an earlier MYBBS.msg, as the table says.
struct FailureExample {
  std::string name;
  std::string message;             // the row
  std::vector<std::string> shown;  // the row's commands, run in this order
  std::string condition;           // words of the row that the hidden steps make true
  std::string hidden;              // steps before the shown commands, or instead of them
  std::string run;                 // the msgsift run when the row shows none
  bool unprivileged = false;       // run as a user whom file permissions stop
  bool leaves_files = false;       // fails while opening its input: every file stays as it was
  std::string errors = "";         // what standard error says after the failure
};

std::ostream& operator<<(std::ostream& out, const FailureExample& e) {
  return out << e.name;
}

const std::vector<FailureExample>& failure_examples() {
  static const std::vector<FailureExample> examples = {
      {"NoSuchCapture", "File not found", {"msgsift MYBBS CAPTUR.TXT"}, "", "", "", false, true},
      {"LongBbsId", "Bad file name", {"msgsift LONGBBSNAME"}, "", "", "", false, true},
      // Five letters in ten bytes: the limit counts bytes.
      {"LongBbsIdInBytes",
       "Bad file name",
       {},
       "a BBS id of nine or more bytes",
       "",
       "msgsift ÉÉÉÉÉ CAPTURE.TXT",
       false,
       true},
      {"TwoDots", "Bad file name", {"msgsift MYBBS jan.2024.log"}, "", "", "", false, true},
      {"PlusSign", "Bad file name", {"msgsift MYBBS a+b.txt"}, "", "", "", false, true},
      {"NineLetters", "Bad file name", {"msgsift MYBBS mycapture.txt"}, "", "", "", false, true},
      {"NoSuchDirectory",
       "Path not found",
       {"msgsift MYBBS old/CAPTURE.TXT"},
       "",
       "",
       "",
       false,
       true},
      {"LongDirectoryName",
       "Path not found",
       {"msgsift MYBBS ~/Downloads/CAPTURE.TXT"},
       "for a `~/Downloads/capture.txt`",
       "mkdir -p ~/Downloads && cp CAPTURE.TXT ~/Downloads/capture.txt",
       "",
       false,
       true},
      {"OtherDrive",
       "Device unavailable",
       {"msgsift MYBBS D:CAPTURE.TXT"},
       "",
       "",
       "",
       false,
       true},
      {"CaptureNamedAsOutput",
       "File already open",
       {"msgsift MYBBS MYBBS.msg"},
       "",
       "",
       "",
       false,
       true},
      {"CaptureNamedAsWorkFile",
       "File already open",
       {"msgsift MYBBS temp.rcs"},
       "the work file",
       "printf '' > temp.rcs",
       "",
       false,
       true},
      {"OutputLinkedToCapture",
       "File already open",
       {"ln -s CAPTURE.TXT MYBBS.msg", "msgsift MYBBS CAPTURE.TXT"},
       "",
       "rm MYBBS.msg",
       "",
       false,
       true},
      // Standard error is the message file: the report and the line that names them go to
      // standard output, and the message file stays as it was.
      {"StandardErrorIsTheMessageFile",
       "File already open",
       {"msgsift MYBBS CAPTURE.TXT 2>> MYBBS.msg"},
       "",
       "",
       "",
       false,
       true},
      {"OutputLinkedToPacket",
       "File already open",
       {"ln messages.dat MYBBS.msg", "msgsift MYBBS"},
       "",
       "rm MYBBS.msg",
       "",
       false,
       true},
      {"ReadOnlyMessageFile",
       "Path/File access error",
       {"chmod a-w MYBBS.msg", "msgsift MYBBS CAPTURE.TXT"},
       "",
       "",
       "",
       true,
       true},
      {"UnreadableCapture",
       "Path/File access error",
       {"chmod a-r CAPTURE.TXT", "msgsift MYBBS CAPTURE.TXT"},
       "",
       "",
       "",
       true,
       true},
      {"ReadOnlyDirectory",
       "Path/File access error",
       {"chmod a-w .", "msgsift MYBBS CAPTURE.TXT"},
       "",
       "",
       "",
       true,
       false},
      {"WorkFileIsALink",
       "Path/File access error",
       {"ln -s elsewhere temp.rcs", "msgsift MYBBS CAPTURE.TXT"},
       "",
       "",
       "",
       false,
       true},
      {"WorkFileLinkedToCapture",
       "Path/File access error",
       {"ln -s CAPTURE.TXT temp.rcs", "msgsift MYBBS CAPTURE.TXT"},
       "",
       "",
       "",
       false,
       true},
      {"WorkFileHardLinked",
       "Path/File access error",
       {"ln messages.dat temp.rcs", "msgsift MYBBS CAPTURE.TXT"},
       "",
       "",
       "",
       false,
       true},
      {"LongCaptureLine",
       "Illegal function call",
       {},
       "a capture line of 32,767 bytes or more: almost always a capture with Unix or LF CR line "
       "ends or in UTF-16, which standard error then names",
       "for i in $(seq 50); do tr -d '\\r' < CAPTURE.TXT; done > unix.log",
       "msgsift MYBBS unix.log",
       false,
       false,
       "msgsift: unix.log has Unix line ends; convert it with: sed 's/$/\\r/' unix.log > "
       "CRLF.TXT\n"},
      {"DamagedBlockCount",
       "Overflow",
       {},
       "a damaged `messages.dat` whose block count is far out of range",
       // The first message's block count, bytes 117 to 122 of its header.
       "printf '99999 ' | dd of=messages.dat bs=1 seek=244 conv=notrunc 2>/dev/null",
       "printf y | msgsift MYBBS",
       false,
       false},
      {"HugeCaptureMessage",
       "Overflow",
       {},
       "a capture message of more than 4 MB of text",
       "{ printf '=\\r\\nFrom: A\\r\\n-\\r\\n'; yes 'a line of forty bytes in a long message' |"
       " head -n 150000 | sed 's/$/\\r/'; } > BIG.TXT",
       "msgsift MYBBS BIG.TXT",
       false,
       false},
      {"DiskFull",
       "Disk full",
       {},
       "no file may grow",
       "",
       // The row's command, its output through a pipe: here standard output is a file, which
       // the limit would stop too. Its exit status is kept beside the work directory.
       "{ (ulimit -f 0; msgsift MYBBS CAPTURE.TXT); echo $? > \"$HOME/status\"; } | cat;"
       " exit \"$(cat \"$HOME/status\")\"",
       false,
       false},
      {"PacketWithoutMessages",
       "File not found",
       {"msgsift FILES.QWK"},
       "",
       "printf 'new files\\r\\n' > NEWFILES.DAT && zip -q FILES.QWK NEWFILES.DAT && rm "
       "NEWFILES.DAT",
       "",
       false,
       true},
      {"PacketNameMistyped",
       "File not found",
       {"msgsift MYBS.QWK"},
       "for a `MYBBS.QWK`",
       kPackTheExample + "MYBBS.QWK" + kPackTheExampleEnd,
       "",
       false,
       true},
      {"PacketNameIsADirectory",
       "Path/File access error",
       {"mkdir X.QWK", "msgsift X.QWK"},
       "",
       "",
       "",
       false,
       true},
      {"RenamedPacketWithoutControlFile",
       "Bad file name",
       {"msgsift 'MYBBS (1).QWK'"},
       "",
       kPackTheExample + "'MYBBS (1).QWK'" + kPackTheExampleEnd,
       "",
       false,
       true},
      {"PacketCutShort",
       "Bad file mode",
       {"head -c 300 MYBBS.QWK > CUT.QWK", "msgsift CUT.QWK"},
       "",
       kPackTheExample + "MYBBS.QWK" + kPackTheExampleEnd,
       "",
       false,
       true},
      // Someone else's link where others can write: the work directory made a sticky one, and
      // the link handed to nobody.
      {"PlantedLink",
       "Permission denied",
       {},
       "a symbolic link of another user's (a `MYBBS.msg` that someone else put in `/tmp`)",
       "chmod 1777 . && rm MYBBS.msg && ln -s CAPTURE.TXT MYBBS.msg && chown -h nobody MYBBS.msg",
       "msgsift MYBBS CAPTURE.TXT",
       false,
       true},
      {"EncryptedPacket",
       "Permission denied",
       {"zip -P secret MYBBS.QWK MESSAGES.DAT", "msgsift MYBBS.QWK"},
       "",
       "cp messages.dat MESSAGES.DAT",
       "",
       false,
       true},
      {"DamagedPacket",
       "Disk-media error",
       {},
       "its CRC or its size is not what the archive says",
       // A byte of the stored member's text changed: the archive's CRC no longer fits it.
       "cp messages.dat MESSAGES.DAT && zip -q -0 MYBBS.QWK MESSAGES.DAT && rm MESSAGES.DAT && "
       "printf '\\001' | dd of=MYBBS.QWK bs=1 seek=300 conv=notrunc 2>/dev/null",
       "msgsift MYBBS.QWK",
       false,
       true},
  };
  return examples;
}

// What standard error holds after the report of an example: the note that names the file and
// the cause (a packet archive's fault, a refused opening), and nothing after any other failure.
std::string expected_note(const FailureExample& example) {
  static const std::map<std::string, std::string> notes = {
      {"PacketWithoutMessages", "msgsift: FILES.QWK holds no MESSAGES.DAT\n"},
      {"PacketNameMistyped",
       "msgsift: MYBS.QWK is not there (no such file, or a link that leads nowhere)\n"},
      {"PacketNameIsADirectory",
       "msgsift: X.QWK is a directory, not a packet: name the packet file itself\n"},
      {"RenamedPacketWithoutControlFile",
       "msgsift: MYBBS (1).QWK: no BBS id: \"MYBBS (1)\" is not one, and there is no CONTROL.DAT "
       "to name it\n"},
      {"PacketCutShort",
       "msgsift: CUT.QWK is not a whole zip archive (cut short, or no zip at all); download the "
       "packet again\n"},
      {"EncryptedPacket",
       "msgsift: MYBBS.QWK: MESSAGES.DAT is encrypted; unpack it with its password first\n"},
      {"DamagedPacket", kDamagedNote + "\n"},
      {"PlantedLink", kPlantedNote + "\n"},
      {"WorkFileHardLinked",
       "msgsift: temp.rcs has other hard links; it must be a file of its own\n"},
      {"ReadOnlyMessageFile", "msgsift: MYBBS.msg may not be written: its permissions refuse it\n"},
      {"UnreadableCapture", "msgsift: CAPTURE.TXT may not be read: its permissions refuse it\n"},
      {"ReadOnlyDirectory", "msgsift: temp.rcs cannot be made: its directory may not be written\n"},
      {"WorkFileIsALink",
       "msgsift: temp.rcs is a symbolic link to elsewhere; it is never opened through one: remove "
       "it\n"},
      {"WorkFileLinkedToCapture",
       "msgsift: temp.rcs is a symbolic link to CAPTURE.TXT; it is never opened through one: "
       "remove it\n"},
  };
  const auto found = notes.find(example.name);
  return found == notes.end() ? "" : found->second;
}

// The rows of the failure table: message → the rest of the row.
std::map<std::string, std::string> failure_rows() {
  std::map<std::string, std::string> rows;
  bool inside = false;
  for (const std::string& line : testing::lines_of(readme())) {
    if (line.rfind("## ", 0) == 0) inside = line == "## When something goes wrong";
    if (!inside || line.rfind("| `", 0) != 0) continue;
    const std::size_t end = line.find('`', 3);
    if (end != std::string::npos) rows[line.substr(3, end - 3)] = line.substr(end + 1);
  }
  return rows;
}

// Every regular file of a directory (through links) with its bytes.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::error_code ec;
    if (fs::is_regular_file(entry.path(), ec)) files[entry.path().filename()] = read_file(entry);
  }
  return files;
}

class ReadmeFailure : public ::testing::TestWithParam<FailureExample> {};

TEST_P(ReadmeFailure, GivesTheMessageItStandsBeside) {
  const FailureExample& example = GetParam();
  const auto rows = failure_rows();
  ASSERT_TRUE(rows.count(example.message)) << "no row for " << example.message;
  const std::string& row = rows.at(example.message);
  for (const std::string& command : example.shown)
    ASSERT_NE(row.find("`" + command + "`"), std::string::npos) << command;
  ASSERT_NE(row.find(example.condition), std::string::npos) << example.condition;

  if ((example.hidden + example.run).find("zip ") != std::string::npos &&
      !testing::have_command("zip"))
    GTEST_SKIP() << "no zip";
  if (example.hidden.find("chown ") != std::string::npos && geteuid() != 0)
    GTEST_SKIP() << "needs root to give a file to another user";
  Sandbox box;
  box.write("MYBBS.msg", "an earlier message file");
  std::string steps = example.hidden;
  for (std::size_t i = 0; i + 1 < example.shown.size(); ++i)
    steps += (steps.empty() ? "" : " && ") + example.shown[i];
  if (!steps.empty()) {
    const Ran prepared = box.run(steps, example.unprivileged);
    ASSERT_EQ(prepared.status, 0) << steps << "\n" << prepared.err;
  }
  const auto before = files_in(box.work());
  const std::string run = example.shown.empty() ? example.run : example.shown.back();
  const Ran ran = box.run(run + " </dev/null", example.unprivileged);
  EXPECT_EQ(ran.status, 255) << run;
  EXPECT_NE(ran.out.find("\r\n" + example.message + " in module MSGSIFT  at address "),
            std::string::npos)
      << run << " printed:\n"
      << ran.out.substr(ran.out.size() > 300 ? ran.out.size() - 300 : 0);
  // The hint of a line-ends example, or the note of a packet archive's fault.
  EXPECT_EQ(ran.err, example.errors + expected_note(example)) << "standard error after the failure";
  if (example.leaves_files) {
    EXPECT_EQ(files_in(box.work()), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeFailure, ::testing::ValuesIn(failure_examples()),
                         [](const ::testing::TestParamInfo<FailureExample>& info) {
                           return info.param.name;
                         });

// Every command a row of the table shows is one of the examples of that row.
TEST(ReadmeFailureTable, EveryExampleIsTried) {
  const auto rows = failure_rows();
  ASSERT_GE(rows.size(), 5u);
  for (const auto& [message, row] : rows) {
    for (const std::string& span : spans_of(row)) {
      const bool command = span.rfind("msgsift ", 0) == 0 || span.rfind("ln ", 0) == 0 ||
                           span.rfind("chmod ", 0) == 0;
      if (!command) continue;
      bool tried = false;
      for (const FailureExample& e : failure_examples()) {
        for (const std::string& c : e.shown) tried = tried || (e.message == message && c == span);
      }
      EXPECT_TRUE(tried) << message << ": " << span << " is not tried";
    }
  }
}

// --- Commands run at a terminal ------------------------------------------------------------------

const std::vector<std::string> kUnpackAndRun = {
    "mkdir mybbs && cd mybbs",
    "unzip -C ../MYBBS.QWK messages.dat   # -C: the archive may spell it MESSAGES.DAT",
    "msgsift MYBBS",
};
const std::string kFromTheDownload = "msgsift ~/Downloads/MYBBS.QWK";
const std::string kKeptTwoOfFive = "msgsift: kept 2 of 5 messages in MYBBS.msg";
const std::string kPipedToTerminal =
    "printf 'yny' | msgsift MYBBS                # keep messages 1 and 3, ignore 2: the screen is "
    "drawn";
const std::string kNotice = "msgsift needs a terminal of at least 80 x 24; this one is 40 x 10";

class ReadmeAtATerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_tmux()) GTEST_SKIP() << "no tmux";
  }
  // A shell in an 80 x 25 (or other) tmux pane in the sandbox's work directory, msgsift on PATH.
  static void use_sandbox(testing::Pane& pane, const Sandbox& box) {
    pane.type("export PATH='" + box.bin().string() + "':\"$PATH\" HOME='" + box.home().string() +
              "'; clear");
  }
};

// The screen as the README's fenced screenshot would show it.
std::string as_screenshot(testing::Screen rows) {
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  std::string shot = "```\n";
  for (const std::string& row : rows) shot += row + "\n";
  return shot + "```\n";
}

// The newcomer's steps at a terminal: unpack messages.dat from a packet that spells it in
// capitals, run msgsift, see the README's screenshot at the second message, keep two messages
// and read the closing line.
// Answers the example packet's five messages with the README's keys (y, blank, n, n, n), checking
// that the second message's screen is the README's screenshot, up to the closing line.
void pick_as_the_readme_shows(testing::Pane& pane) {
  ASSERT_TRUE(pane.wait_for_text("From: SYSOP")) << pane.dump();
  pane.key("y");
  ASSERT_TRUE(pane.wait_for([](const testing::Screen& s) {
    return s[0].rfind("From: JOHN DOE", 0) == 0 && s[22].rfind("Press <y>", 0) == 0;
  })) << pane.dump();
  EXPECT_NE(readme().find(as_screenshot(pane.screen())), std::string::npos)
      << "README should show:\n"
      << as_screenshot(pane.screen());
  for (const char* key : {"Space", "n", "n"}) {
    const testing::Screen before = pane.screen();
    pane.key(key);
    ASSERT_TRUE(pane.wait_for([&](const testing::Screen& now) { return now != before; }))
        << pane.dump();
  }
  ASSERT_TRUE(pane.wait_for_text("From: SUE PARK")) << pane.dump();
  pane.key("n");
  ASSERT_TRUE(pane.wait_for_text(kKeptTwoOfFive)) << pane.dump();
}

TEST_F(ReadmeAtATerminal, UnpackAPacketAndPickMessages) {
  for (const std::string& line : kUnpackAndRun) ASSERT_TRUE(readme_shows(line)) << line;
  ASSERT_NE(readme().find("\n    " + kKeptTwoOfFive + "\n"), std::string::npos);
  if (!testing::have_command("zip") || !testing::have_command("unzip"))
    GTEST_SKIP() << "no zip or unzip";
  Sandbox box;
  fs::rename(box.work() / "messages.dat", box.work() / "MESSAGES.DAT");
  ASSERT_EQ(box.run("zip -q MYBBS.QWK MESSAGES.DAT && rm MESSAGES.DAT CAPTURE.TXT").status, 0);

  testing::Pane pane(80, 25, box.work());
  ASSERT_TRUE(pane.started());
  use_sandbox(pane, box);
  for (const std::string& line : kUnpackAndRun) pane.type(line);
  ASSERT_NO_FATAL_FAILURE(pick_as_the_readme_shows(pane));
  EXPECT_EQ(read_file(box.work() / "mybbs/MYBBS.msg"),
            lead_block("MYBBS") + kept_packet_message(1) + kept_packet_message(2));
  EXPECT_TRUE(fs::is_regular_file(box.work() / "mybbs/MESSAGES.DAT"));
}

// The newcomer's first command: the packet as downloaded, picked from where it lies, gives the
// README's screenshot at the second message and the message file of the unpacked way, and
// nothing else appears in the directory.
TEST_F(ReadmeAtATerminal, PickStraightFromTheDownloadedPacket) {
  ASSERT_TRUE(readme_shows(kFromTheDownload));
  if (!testing::have_command("zip")) GTEST_SKIP() << "no zip";
  Sandbox box;
  fs::create_directories(box.home() / "Downloads");
  fs::rename(box.work() / "messages.dat", box.home() / "Downloads/MESSAGES.DAT");
  fs::remove(box.work() / "CAPTURE.TXT");
  ASSERT_EQ(
      box.run("zip -q MYBBS.QWK MESSAGES.DAT && rm MESSAGES.DAT", false, box.home() / "Downloads")
          .status,
      0);

  testing::Pane pane(80, 25, box.work());
  ASSERT_TRUE(pane.started());
  use_sandbox(pane, box);
  pane.type(kFromTheDownload);
  ASSERT_NO_FATAL_FAILURE(pick_as_the_readme_shows(pane));
  EXPECT_EQ(read_file(box.work() / "MYBBS.msg"),
            lead_block("MYBBS") + kept_packet_message(1) + kept_packet_message(2));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(box.work()))
    names.insert(entry.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"MYBBS.msg"});
}

// Keys from a pipe with standard output at the terminal: the screen is drawn (its glyphs in their
// places, not a stream of code page 437 bytes), and the run keeps what the keys say.
TEST_F(ReadmeAtATerminal, PipedKeysStillDrawTheScreen) {
  ASSERT_TRUE(readme_shows(kPipedToTerminal));
  Sandbox box;
  testing::Pane pane(80, 25, box.work());
  ASSERT_TRUE(pane.started());
  use_sandbox(pane, box);
  pane.type(kPipedToTerminal);
  ASSERT_TRUE(pane.wait_for_text("msgsift: kept 2 of 3 messages in MYBBS.msg")) << pane.dump();
  // The keys ran out at the fourth message: its screen stays, drawn in place.
  const testing::Screen s = pane.screen();
  EXPECT_EQ(s[0],
            "From: TOM BAKER                         ╒ msgsift "
            "═════════════════════════════╕")
      << pane.dump();
  EXPECT_EQ(s[22], "Press <y> or <Space> to keep (Any other key to ignore this note.)")
      << pane.dump();
  EXPECT_EQ(box.read("MYBBS.msg"),
            lead_block("MYBBS") + kept_packet_message(1) + kept_packet_message(3));
}

// A limit on processor time, as the README says it ends a run: the shell's `ulimit -t N` sets the
// hard limit too, whose SIGKILL leaves the cursor hidden and line wrap off until `reset`;
// `ulimit -S -t N` sets the soft limit alone, whose SIGXCPU ends the run with the terminal given
// back. A capture of /dev/zero spins without end.
TEST_F(ReadmeAtATerminal, ProcessorTimeLimits) {
  for (const char* span : {"ulimit -t N", "ulimit -S -t N", "reset"})
    ASSERT_TRUE(readme_shows(span)) << span;
  Sandbox box;
  fs::create_symlink("/dev/zero", box.work() / "ZERO.TXT");
  testing::Pane pane(80, 25, box.work());
  ASSERT_TRUE(pane.started());
  use_sandbox(pane, box);
  // The status the shell shows, not its command line: "ended by 1..." once the run has ended.
  pane.type("(ulimit -t 1; exec msgsift MYBBS ZERO.TXT); echo \"ended by $?\"");
  ASSERT_TRUE(pane.wait_for_text("ended by 1", std::chrono::seconds(15))) << pane.dump();
  EXPECT_TRUE(pane.shows("ended by 137")) << "SIGKILL" << pane.dump();
  EXPECT_EQ(pane.format("#{cursor_flag}"), "0") << "the cursor is left hidden";
  EXPECT_EQ(pane.format("#{wrap_flag}"), "0") << "line wrap is left off";
  pane.type("reset; clear");
  EXPECT_TRUE(pane.wait_for([&pane](const testing::Screen&) { return pane.given_back(); }))
      << pane.dump();
  pane.type("(ulimit -S -t 1; exec msgsift MYBBS ZERO.TXT); echo \"ended by $?\"");
  ASSERT_TRUE(pane.wait_for_text("ended by 1", std::chrono::seconds(15))) << pane.dump();
  EXPECT_TRUE(pane.shows("ended by 152")) << "SIGXCPU" << pane.dump();
  EXPECT_TRUE(pane.given_back()) << pane.dump();
}

TEST_F(ReadmeAtATerminal, SmallTerminalNotice) {
  ASSERT_NE(readme().find("\n    " + kNotice + "\n"), std::string::npos);
  Sandbox box;
  testing::Pane pane(40, 10, box.work());
  ASSERT_TRUE(pane.started());
  use_sandbox(pane, box);
  pane.type("msgsift MYBBS");
  // The line wraps at the 40th column; the pane's rows come without their trailing blanks.
  ASSERT_TRUE(pane.wait_for([](const testing::Screen& s) {
    return s[0] + std::string(40 - std::min<std::size_t>(s[0].size(), 40), ' ') + s[1] == kNotice;
  })) << pane.dump();
}

// --- The set-up and install commands, in a copy of the source tree -------------------------------

// The source tree without what a build or a benchmark leaves in it.
void copy_source(const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(kSource)) {
    const std::string name = entry.path().filename();
    if (name == ".git" || name.rfind("build", 0) == 0 || name == "fuzz-out") continue;
    if (name == "bench") {
      fs::create_directories(to / name);
      for (const auto& inner : fs::directory_iterator(entry.path())) {
        if (inner.path().filename() != "out")
          fs::copy(inner.path(), to / name / inner.path().filename(), fs::copy_options::recursive);
      }
      continue;
    }
    fs::copy(entry.path(), to / name, fs::copy_options::recursive);
  }
}

// A sandbox with a copy of the source tree in `src`, and an `nproc` first on PATH that says 4:
// the commands build with "$(nproc)" jobs, and these tests run beside the others.
class ReadmeSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    copy_source(src());
    write_file(box_.bin() / "nproc", "#!/bin/sh\necho 4\n");
    fs::permissions(box_.bin() / "nproc", fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec);
  }
  fs::path src() const { return box_.root() / "src"; }
  Ran run(const std::string& script) const { return box_.run(script, false, src()); }

  Sandbox box_;
};

const std::string kExampleScript = "./scripts/example.sh";
const std::vector<std::string> kInstallCommands = {
    "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release",
    "cmake --build build --parallel \"$(nproc)\"",
    "cmake --install build --prefix ~/.local     # without --prefix: /usr/local, with sudo",
};

// The first set-up command builds the program and runs it on both examples, with the results the
// README shows for them.
TEST_F(ReadmeSetUp, ExampleScriptRunsBothExamples) {
  ASSERT_TRUE(readme_shows(kExampleScript));
  if (!testing::have_command("dpkg-query"))
    GTEST_SKIP() << "no dpkg-query: its bootstrap is for Debian";
  const Ran ran = run(kExampleScript);
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("MYBBS.msg is 768 bytes"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find(fenced_after("$ " + kDump)), std::string::npos) << ran.out;
  EXPECT_NE(ran.err.find("msgsift: wrote 2 messages to MYBBS.msg\n"), std::string::npos);
  EXPECT_NE(ran.err.find("msgsift: kept 2 of 4 messages in MYBBS.msg\n"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(src() / "build/msgsift"));
}

// The install commands as shown, then the manual page by the two commands the README gives; the
// binary they install is hardened as the README says.
TEST_F(ReadmeSetUp, InstallCommandsInstall) {
  for (const std::string& command : kInstallCommands) ASSERT_TRUE(readme_shows(command));
  for (const std::string& command : kInstallCommands) {
    const Ran ran = run(command);
    ASSERT_EQ(ran.status, 0) << command << "\n" << ran.out << ran.err;
  }
  const fs::path prefix = box_.home() / ".local";
  // Every file the install makes is one the README lists, and every one it lists is made.
  std::set<std::string> installed;
  for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
    if (!entry.is_directory()) installed.insert(entry.path().lexically_relative(prefix).string());
  }
  const std::set<std::string> listed = {"bin/msgsift",
                                        "share/man/man1/msgsift.1.gz",
                                        "share/doc/msgsift/README.md",
                                        "share/doc/msgsift/copyright",
                                        "share/doc/msgsift/changelog.gz",
                                        "share/lintian/overrides/msgsift"};
  EXPECT_EQ(installed, listed);
  for (const std::string& file : listed) {
    const std::string shown =
        file.rfind("share/doc/msgsift/", 0) == 0 ? "share/doc/msgsift/" : file;
    EXPECT_TRUE(readme_shows(shown)) << "the README does not name " << shown;
  }
  EXPECT_EQ(run("~/.local/bin/msgsift --version").out, "msgsift " MSGSIFT_VERSION "\n");
  if (testing::have_command("hardening-check")) {
    auto verdict = testing::hardening_check(prefix / "bin/msgsift");
    for (const std::string& item : testing::kHardeningDecided)
      EXPECT_EQ(verdict.items[item], "yes") << item << "\n" << verdict.text;
  }

  if (!testing::have_command("man")) GTEST_SKIP() << "no man";
  ASSERT_TRUE(readme_shows("man msgsift"));
  ASSERT_TRUE(readme_shows("man -l docs/msgsift.1"));
  const std::string name_line = "msgsift - build a QWK message file";
  const Ran page = run("PATH=~/.local/bin:$PATH; export PATH; man msgsift");
  EXPECT_NE(page.out.find(name_line), std::string::npos) << page.out << page.err;
  const Ran uninstalled = run("man -l docs/msgsift.1");
  EXPECT_NE(uninstalled.out.find(name_line), std::string::npos) << uninstalled.err;
}

// --- Every command line the README shows is run, or not run for a reason -------------------------

struct NotRun {
  std::string command;
  std::string reason;
};

const std::vector<NotRun> kNotRun = {
    {"./scripts/test.sh", "the test command itself: it runs this test"},
    {"scripts/package.sh ~/msgsift-deb            # writes ~/msgsift-deb/msgsift_" MSGSIFT_VERSION
     "_amd64.deb",
     "needs a git checkout, which this copy is not: the package tests run it on the checkout "
     "(package.build.first, into the test build's packages/) and check what it writes"},
    {"sudo apt install ~/msgsift-deb/msgsift_" MSGSIFT_VERSION "_amd64.deb",
     "needs root; installs into the system (the package tests unpack the package instead)"},
    {"git clone -q . /tmp/msgsift-src",
     "the source tree for the autopkgtest command below, which is not run either"},
    {"sudo autopkgtest --no-built-binaries ~/msgsift-deb/msgsift_" MSGSIFT_VERSION
     "_amd64.deb /tmp/msgsift-src "
     "-- null",
     "needs root; installs the package into the system (Package.OwnTestPassesOnThePackagedBinary "
     "runs the same test on the packaged binary)"},
    {"scripts/bench.sh            # everything: 64 MB and 1 GB inputs, tmux, microbenchmarks",
     "minutes of timed runs on up to 7 GB of inputs; the tests never time anything"},
    {"scripts/bench.sh --quick    # without the 1 GB runs and the microbenchmarks",
     "minutes of timed runs; the tests never time anything"},
    {"scripts/bench.sh --archives-only   # packet archives alone",
     "a minute of timed runs on gigabytes of packets; the tests never time anything"},
    // Shown in the text, not as lines of their own.
    {"sudo apt-get install cmake g++ make zlib1g-dev",
     "needs root and the network; changes the system"},
    {"sudo apt remove msgsift", "needs root; changes the system"},
    {"nohup msgsift MYBBS CAPTURE.TXT",
     "needs a terminal that hangs up: StopSignals.AHangUpIgnoredFromTheStartIsIgnored makes one"},
    {"msgsift: wrote 2 messages to MYBBS.msg (moved or renamed during the run: that name no "
     "longer leads to it)",
     "a line, not a command; it needs the file moved while the run waits: "
     "Summary.ClosingLineSaysWhenTheMessageFileWasMovedAway does that in both modes"},
};

TEST(Readme, EveryCommandLineIsRunOrHasAReasonNotTo) {
  std::set<std::string> accounted;
  for (const Shown& s : shown_commands()) {
    accounted.insert(s.command);
    accounted.insert(s.output.begin(), s.output.end());
  }
  accounted.insert(kUnpackAndRun.begin(), kUnpackAndRun.end());
  accounted.insert({kFromTheDownload, kKeptTwoOfFive, kPipedToTerminal, kNotice, kExampleScript});
  // The lines that the failure examples give on standard error.
  accounted.insert(kDamagedNote);
  accounted.insert(kPlantedNote);
  accounted.insert(kInstallCommands.begin(), kInstallCommands.end());
  for (const NotRun& n : kNotRun) {
    EXPECT_TRUE(readme_shows(n.command)) << "the README no longer shows: " << n.command;
    EXPECT_FALSE(n.reason.empty());
    accounted.insert(n.command);
  }
  const auto shown = shown_code_lines();
  EXPECT_GE(shown.size(), 20u);
  for (const std::string& line : shown)
    EXPECT_TRUE(accounted.count(line)) << "shown but neither run nor listed here: " << line;
}

}  // namespace
}  // namespace msgsift

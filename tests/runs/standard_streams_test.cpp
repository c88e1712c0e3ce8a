// The standard streams against the run's files, through the built program: a standard output or
// error that is the message file, the work file, the capture, messages.dat or the packet archive,
// and a standard input that is a file the run writes, are refused before anything is written to
// any of them; the streams that may be such a file go on as they did (/dev/null, a socket, a
// capture named by the stream's own descriptor); and a capture that is the run's own terminal is
// refused at once, in tmux.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rt/files/streams.h"
#include "support/pane.h"
#include "support/process.h"
#include "support/screens.h"
#include "support/spawn.h"
#include "support/tmux.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

const fs::path kExamples = fs::path(MSGSIFT_SOURCE_DIR) / "examples";
constexpr auto kBound = 8s;
const std::string kEarlier = "an earlier message file";

std::string report(const std::string& message) {
  return "\r\n" + message + " in module MSGSIFT  at address ####:####\r\n";
}
std::string note(const std::string& text) {
  return "msgsift: " + text + "\n";
}

using Files = std::map<std::string, std::string>;

// Every entry of dir: a file's bytes, a link's target.
Files snapshot(const fs::path& dir) {
  Files all;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    all[name] =
        e.is_symlink() ? "link to " + fs::read_symlink(e.path()).string() : read_file(e.path());
  }
  return all;
}

// The example capture and packet, an earlier message file and work file, and the packet zipped
// as MYBBS.QWK (by Python's zipfile; false when that cannot be done).
bool make_directory(const fs::path& dir) {
  fs::copy_file(kExamples / "CAPTURE.TXT", dir / "CAPTURE.TXT");
  fs::copy_file(kExamples / "messages.dat", dir / "messages.dat");
  write_file(dir / "MYBBS.msg", kEarlier);
  write_file(dir / "temp.rcs", "bytes an earlier run left");
  const std::string zip = "cd " + testing::shell_quoted(dir) +
                          " && python3 -c 'import zipfile; zipfile.ZipFile(\"MYBBS.QWK\", \"w\")"
                          ".write(\"messages.dat\", \"MESSAGES.DAT\")' 2>/dev/null";
  return testing::shell(zip).status == 0;
}

// A stream of the run that is a file of its directory, opened as the shell opens it: appending
// for an output (>>, which empties nothing), reading for standard input (<).
struct Into {
  int stream;
  std::string file;
};

struct Ran {
  testing::Ended ended;
  std::string out;  // standard output, when it was a file of its own
  std::string err;  // standard error, the same
};

// Runs msgsift in dir with the streams of `into` on the directory's files and the others on
// files of their own (standard input on /dev/null).
Ran run_with_streams(const std::vector<std::string>& arguments, const fs::path& dir,
                     const std::vector<Into>& into) {
  ScratchDir streams;
  testing::StandardFds fds = {
      open("/dev/null", O_RDONLY | O_CLOEXEC),
      open((streams / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644),
      open((streams / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)};
  for (const Into& i : into) {
    close(fds[static_cast<std::size_t>(i.stream)]);
    fds[static_cast<std::size_t>(i.stream)] =
        open((dir / i.file).c_str(), (i.stream == 0 ? O_RDONLY : O_WRONLY | O_APPEND) | O_CLOEXEC);
  }
  const pid_t pid = testing::start_msgsift(arguments, dir, fds);
  for (const int fd : fds) close(fd);
  Ran ran;
  ran.ended = testing::wait_for_end(pid, kBound);
  ran.out = testing::mask_location(read_file(streams / "out"));
  ran.err = read_file(streams / "err");
  return ran;
}

// The paths that name a descriptor of the process, which may be its own standard stream and are
// read from the descriptor itself when they cannot be opened again; nothing else is one.
TEST(DescriptorPaths, NameTheirDescriptorAndNothingElse) {
  const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/";
  const std::vector<std::pair<std::string, int>> cases = {
      {"/dev/stdin", 0},
      {"/dev/stdout", 1},
      {"/dev/stderr", 2},
      {"/dev/fd/0", 0},
      {"/dev/fd/63", 63},
      {"/proc/self/fd/3", 3},
      {own + "7", 7},
      {"/dev/fd/", -1},
      {"/dev/fd/3x", -1},
      {"/dev/fd/-1", -1},
      {"/dev/fd/+1", -1},
      {"/dev/fd/99999999999", -1},
      {"/proc/1/fd/3", getpid() == 1 ? 3 : -1},
      {"dev/stdin", -1},
      {"/dev/stdin/", -1},
      {"/dev/tty", -1},
      {"CAPTURE.TXT", -1},
  };
  for (const auto& [path, descriptor] : cases) {
    EXPECT_EQ(descriptor_named(path), descriptor) << path;
  }
}

// A standard stream that is a file of the run fails "File already open" before anything is
// emptied or written: every file of the directory stays as it was, the one the stream is
// included, and neither the screen, the report nor the note reaches a stream that is such a file.
// The note names the stream and the file; it goes to standard error, or below the report on
// standard output when standard error is the file.
TEST(StandardStreams, AStreamThatIsAFileOfTheRunIsRefusedAndLeftAsItWas) {
  const std::vector<std::string> capture = {"MYBBS", "CAPTURE.TXT"};
  const std::vector<std::string> packet = {"MYBBS"};
  const std::vector<std::string> archive = {"MYBBS.QWK"};
  const std::string refused = testing::sign_off_stream() + report("File already open");
  const auto output_is = [](const std::string& file) {
    return "standard output is " + file +
           " itself: the screen would be written into it; redirect standard output to another "
           "file";
  };
  const auto errors_are = [](const std::string& file) {
    return "standard error is " + file +
           " itself: the run's notes would be written into it; redirect standard error to "
           "another file";
  };
  const auto input_is = [](const std::string& file) {
    return "standard input is " + file +
           " itself: keys would be read from it as the run writes it; give the keys from "
           "another file";
  };
  const auto link_to_stdout = [](const fs::path& d) {
    fs::remove(d / "MYBBS.msg");
    fs::create_symlink("/dev/stdout", d / "MYBBS.msg");
  };
  struct Case {
    std::string what;
    std::vector<std::string> arguments;
    std::vector<Into> into;
    std::string out;  // standard output, when it is a file of its own
    std::string err;  // standard error, the same
    std::function<void(const fs::path&)> make = {};
  };
  const std::vector<Case> cases = {
      {"capture: >> MYBBS.msg", capture, {{1, "MYBBS.msg"}}, "", note(output_is("MYBBS.msg"))},
      {"capture: 2>> MYBBS.msg",
       capture,
       {{2, "MYBBS.msg"}},
       refused + note(errors_are("MYBBS.msg")),
       ""},
      {"capture: >> MYBBS.msg 2>&1", capture, {{1, "MYBBS.msg"}, {2, "MYBBS.msg"}}, "", ""},
      {"capture: < MYBBS.msg", capture, {{0, "MYBBS.msg"}}, refused, note(input_is("MYBBS.msg"))},
      {"capture: >> temp.rcs", capture, {{1, "temp.rcs"}}, "", note(output_is("temp.rcs"))},
      {"capture: < temp.rcs", capture, {{0, "temp.rcs"}}, refused, note(input_is("temp.rcs"))},
      {"capture: >> CAPTURE.TXT, the capture",
       capture,
       {{1, "CAPTURE.TXT"}},
       "",
       note(output_is("CAPTURE.TXT"))},
      {"capture: 2>> CAPTURE.TXT",
       capture,
       {{2, "CAPTURE.TXT"}},
       refused + note(errors_are("CAPTURE.TXT")),
       ""},
      {"capture: MYBBS.msg a link to /dev/stdout, standard output a file",
       capture,
       {},
       "",
       note(output_is("MYBBS.msg")),
       link_to_stdout},
      {"packet: >> MYBBS.msg", packet, {{1, "MYBBS.msg"}}, "", note(output_is("MYBBS.msg"))},
      {"packet: 2>> MYBBS.msg",
       packet,
       {{2, "MYBBS.msg"}},
       refused + note(errors_are("MYBBS.msg")),
       ""},
      {"packet: < MYBBS.msg", packet, {{0, "MYBBS.msg"}}, refused, note(input_is("MYBBS.msg"))},
      {"packet: >> messages.dat",
       packet,
       {{1, "messages.dat"}},
       "",
       note(output_is("messages.dat"))},
      {"packet: MYBBS.msg a link to /dev/stdout, standard output a file",
       packet,
       {},
       "",
       note(output_is("MYBBS.msg")),
       link_to_stdout},
      {"archive: >> MYBBS.QWK", archive, {{1, "MYBBS.QWK"}}, "", note(output_is("MYBBS.QWK"))},
      {"archive: 2>> MYBBS.QWK",
       archive,
       {{2, "MYBBS.QWK"}},
       refused + note(errors_are("MYBBS.QWK")),
       ""},
      {"archive: >> MYBBS.msg", archive, {{1, "MYBBS.msg"}}, "", note(output_is("MYBBS.msg"))},
      {"archive: < MYBBS.msg", archive, {{0, "MYBBS.msg"}}, refused, note(input_is("MYBBS.msg"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    if (!make_directory(dir.path())) GTEST_SKIP() << "python3 cannot make a zip archive";
    if (c.make) c.make(dir.path());
    const Files before = snapshot(dir.path());
    const Ran ran = run_with_streams(c.arguments, dir.path(), c.into);
    std::printf("  %s: exit %d, stdout %zu bytes, stderr \"%s\"\n", c.what.c_str(),
                ran.ended.exit_code, ran.out.size(), ran.err.substr(0, ran.err.find('\n')).c_str());
    ASSERT_TRUE(ran.ended.in_time);
    EXPECT_EQ(ran.ended.exit_code, 255);
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
  }
}

// What the files of a capture run on the example give when nothing is in the way.
std::string converted_example() {
  ScratchDir dir;
  fs::copy_file(kExamples / "CAPTURE.TXT", dir / "CAPTURE.TXT");
  EXPECT_EQ(testing::run_msgsift({"MYBBS", "CAPTURE.TXT"}, "", dir.path()).exit_code, 0);
  return read_file(dir / "MYBBS.msg");
}

// The streams that may be a file of the run go on as before: /dev/null in every role, a socket
// that is both the capture and standard output (as socat and service managers hand one over),
// and a capture named by the descriptor of the very stream that is it.
TEST(StandardStreams, StreamsThatMayBeAFileOfTheRunGoOn) {
  const std::string wrote = note("wrote 2 messages to MYBBS.msg");
  {
    SCOPED_TRACE("MYBBS.msg a link to /dev/null, standard output and input /dev/null");
    ScratchDir dir;
    fs::copy_file(kExamples / "CAPTURE.TXT", dir / "CAPTURE.TXT");
    fs::create_symlink("/dev/null", dir / "MYBBS.msg");
    ScratchDir streams;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int err = open((streams / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const pid_t pid =
        testing::start_msgsift({"MYBBS", "CAPTURE.TXT"}, dir.path(), {null, null, err});
    close(null);
    close(err);
    const testing::Ended ended = testing::wait_for_end(pid, kBound);
    EXPECT_EQ(ended.exit_code, 0);
    EXPECT_EQ(read_file(streams / "err"), wrote);
  }
  {
    SCOPED_TRACE("the capture /dev/stdin, a socket that is standard output too");
    ScratchDir dir;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ScratchDir streams;
    const int err = open((streams / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const pid_t pid =
        testing::start_msgsift({"MYBBS", "/dev/stdin"}, dir.path(), {ends[1], ends[1], err});
    close(ends[1]);
    close(err);
    const std::string capture = read_file(kExamples / "CAPTURE.TXT");
    ASSERT_EQ(write(ends[0], capture.data(), capture.size()), static_cast<ssize_t>(capture.size()));
    shutdown(ends[0], SHUT_WR);
    std::string screen;
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) screen.append(buffer, n);
    close(ends[0]);
    const testing::Ended ended = testing::wait_for_end(pid, kBound);
    EXPECT_EQ(ended.exit_code, 0);
    EXPECT_EQ(read_file(streams / "err"), wrote);
    EXPECT_EQ(read_file(dir / "MYBBS.msg"), converted_example());
    EXPECT_NE(screen.find("Count me in."), std::string::npos) << "the screen came back";
  }
  {
    SCOPED_TRACE("the capture /dev/stderr, standard error the capture file");
    ScratchDir dir;
    fs::copy_file(kExamples / "CAPTURE.TXT", dir / "CAPTURE.TXT");
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int err = open((dir / "CAPTURE.TXT").c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    const pid_t pid = testing::start_msgsift({"MYBBS", "/dev/stderr"}, dir.path(), {in, out, err});
    close(in);
    close(out);
    close(err);
    const testing::Ended ended = testing::wait_for_end(pid, kBound);
    EXPECT_EQ(ended.exit_code, 0);
    EXPECT_EQ(read_file(dir / "MYBBS.msg"), converted_example());
    EXPECT_EQ(read_file(dir / "CAPTURE.TXT"), read_file(kExamples / "CAPTURE.TXT") + wrote);
  }
}

// A capture that is the terminal the run takes its keys from, typed at a shell's prompt, is
// refused at once: the report and the end prompt come without a key typed, a key ends it, the
// note follows, and the terminal is as the shell had it. Read as a capture instead, the terminal
// would have been raw, with no key to end it.
TEST(StandardStreams, ACaptureThatIsTheTerminalIsRefusedAtOnce) {
  if (!testing::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  for (const std::string capture : {"/dev/stdin", "/dev/tty", "/dev/fd/0"}) {
    SCOPED_TRACE(capture);
    ScratchDir dir;
    write_file(dir / "MYBBS.msg", kEarlier);
    write_file(dir / "run.sh", "stty -g > before.txt\n" + testing::kMsgsift + " MYBBS " + capture +
                                   "\necho \"exit=$?\"\nstty -g > after.txt\n"
                                   "cmp -s before.txt after.txt && echo 'stty same' || "
                                   "echo 'stty changed'\n");
    testing::Pane pane(80, 25, dir.path());
    ASSERT_TRUE(pane.started());
    pane.type("bash run.sh");
    EXPECT_TRUE(pane.wait_for_text("Hit any key to return to system", 5s)) << pane.dump();
    EXPECT_TRUE(pane.shows("Path/File access error in module MSGSIFT")) << pane.dump();
    // Keys typed before the prompt's pause is over are thrown away: a key again and again.
    bool finished = false;
    for (int i = 0; i < 25 && !finished; ++i) {
      pane.key("x", true);
      finished = pane.wait_for_text("stty ", 200ms);
    }
    EXPECT_TRUE(finished) << pane.dump();
    EXPECT_TRUE(pane.shows("msgsift: the capture " + capture +
                           " is this terminal: give a file, or pipe it in"))
        << pane.dump();
    EXPECT_TRUE(pane.shows("exit=255")) << pane.dump();
    EXPECT_TRUE(pane.shows("stty same")) << pane.dump();
    EXPECT_TRUE(pane.given_back()) << pane.dump();
    EXPECT_EQ(read_file(dir / "MYBBS.msg"), kEarlier);
  }
}

}  // namespace
}  // namespace msgsift

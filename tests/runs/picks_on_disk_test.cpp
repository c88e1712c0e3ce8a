// A packet run that is killed (SIGKILL) or crashes (SIGABRT, SIGSEGV, ...) while it waits for a
// key leaves in its message file the lead block and every message kept before that key: byte
// for byte what Escape at that key leaves. Keys typed on a terminal at each prompt or all at
// once, and keys from a pipe that stalls; the unpacked packet and the packet archive. Keys piped
// in ahead of the run are sent in few writes, not one a message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/packet-builder.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/spawn.h"
#include "support/stop_states.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PacketMessage;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Long enough for a loaded machine and a sanitizer build; the runs take far less.
constexpr auto kBound = 5s;
// The address sanitizer answers some crash signals itself, with a report and an end of its own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kDiesByCrashSignals = false;
#else
constexpr bool kDiesByCrashSignals = true;
#endif

// The line that shows which message is on the screen: a row of its own digit, so that every cell
// of it differs from the line the message before showed there and the terminal is sent it whole.
std::string marker(std::size_t message) {
  return std::string(20, static_cast<char>('1' + message));
}

// Four messages, the second one three text blocks long.
std::vector<PacketMessage> messages() {
  std::vector<PacketMessage> all;
  for (std::size_t i = 0; i < 4; ++i) {
    std::vector<std::string> lines = {marker(i)};
    if (i == 1) lines.push_back(std::string(300, 'x'));
    all.push_back(
        testing::packet_message("Sender " + std::to_string(i + 1), testing::lines_text(lines)));
  }
  return all;
}

// The keys of the messages before the wait: each one kept.
constexpr char kKeep = 'y';

// The packet as downloaded: a zip archive holding it as MESSAGES.DAT; "" when none can be made.
std::string zipped(const std::string& packet) {
  ScratchDir staging;
  write_file(staging / "MESSAGES.DAT", packet);
  const std::string zip =
      "import sys, zipfile\n"
      "zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED).write(sys.argv[2], "
      "'MESSAGES.DAT')\n";
  write_file(staging / "zip.py", zip);
  const bool made = testing::shell("python3 " + testing::shell_quoted(staging / "zip.py") + " " +
                                   testing::shell_quoted(staging / "ABC.QWK") + " " +
                                   testing::shell_quoted(staging / "MESSAGES.DAT") + " 2>&1")
                        .status == 0;
  return made ? read_file(staging / "ABC.QWK") : std::string();
}

// How the run is given the packet: the file it reads, made of the packet's bytes, and its
// command line.
struct Mode {
  std::string file_name;
  std::vector<std::string> args;
  std::string (*file_bytes)(const std::string& packet);
};
std::string as_it_is(const std::string& packet) {
  return packet;
}
const Mode kUnpacked = {"messages.dat", {"ABC"}, as_it_is};
// Read where it lies in the archive.
const Mode kArchive = {"ABC.QWK", {"ABC.QWK"}, zipped};

enum class KeysFrom { StalledPipe, TerminalAtEachPrompt, TerminalAllAtOnce };
std::string named(KeysFrom from) {
  switch (from) {
    case KeysFrom::StalledPipe:
      return "keys from a pipe that stalls";
    case KeysFrom::TerminalAtEachPrompt:
      return "keys typed at each prompt";
    case KeysFrom::TerminalAllAtOnce:
      return "keys typed all at once";
  }
  return "";
}

struct Ending {
  int signal = 0;  // the signal that ended the run, 0 when it exited
  std::string msg_file;
};

// The message file that Escape at the wait after `before` kept messages leaves.
std::string escaped_at(const Mode& mode, const std::string& input, std::size_t before) {
  ScratchDir dir;
  write_file(dir / mode.file_name, input);
  const std::string keys = std::string(before, kKeep) + "\x1b";
  EXPECT_EQ(testing::run_msgsift(mode.args, keys, dir.path()).exit_code, 0);
  return testing::contents(dir / "ABC.msg");
}

// Keys from a pipe: the `before` keys are in it from the start, then nothing comes. The run
// waits once it has shown message before + 1 and has no key left.
Ending kill_on_pipe(const Mode& mode, const fs::path& dir, std::size_t before, int sig) {
  ScratchDir streams;
  int keys[2];
  if (pipe(keys) != 0) return {};
  const std::string typed(before, kKeep);
  EXPECT_EQ(write(keys[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  const int out = open((streams / "out").c_str(), O_WRONLY | O_CREAT, 0644);
  const pid_t pid = testing::start_msgsift(mode.args, dir, {keys[0], out, out});
  close(keys[0]);
  close(out);
  EXPECT_TRUE(testing::wait_until_asleep_in_poll(pid)) << "no key wait";
  EXPECT_EQ(testing::count_of(read_file(streams / "out"), testing::kPrompt), before + 1)
      << "the wait is that of message " << before + 1;
  kill(pid, sig);
  const testing::Ended ended = testing::wait_for_end(pid, kBound);
  close(keys[1]);
  EXPECT_TRUE(ended.in_time);
  return {ended.signal, testing::contents(dir / "ABC.msg")};
}

// Keys on a terminal, each typed once its message is shown and the run waits for it, or all of
// them at the start.
Ending kill_on_terminal(const Mode& mode, const fs::path& dir, std::size_t before, int sig,
                        bool all_at_once) {
  testing::PseudoTerminal pty(dir, mode.args);
  if (!pty.started()) return {};
  EXPECT_TRUE(pty.read_until("\x1b[6n")) << pty.output();
  pty.send("\x1b[1;1R");
  if (all_at_once) pty.send(std::string(before, kKeep));
  // Messages that keys typed ahead answer may never reach the screen: only the last is looked for.
  for (std::size_t shown = all_at_once ? before : 0; shown <= before; ++shown) {
    EXPECT_TRUE(pty.read_until(marker(shown), kBound)) << "message " << shown + 1 << " shown";
    EXPECT_TRUE(testing::wait_until_asleep_in_poll(pty.pid())) << "no key wait";
    if (shown < before) pty.send(std::string(1, kKeep));
  }
  kill(pty.pid(), sig);
  pty.read_to_end(kBound);
  pty.wait_exit();
  return {pty.end_signal(), testing::contents(dir / "ABC.msg")};
}

struct Case {
  int sig;
  std::size_t before;  // messages kept before the wait
};

// Every crash signal and SIGKILL end a run at a key wait, for keys from each source: at the first
// wait (the lead block alone), the second and the third, and the other crash signals at the third.
void check_kills(const Mode& mode) {
  const testing::NoCoreFiles no_cores;
  const std::vector<PacketMessage> all = messages();
  const std::string input = mode.file_bytes(testing::packet(all));
  ASSERT_FALSE(input.empty()) << "no " << mode.file_name << " made";
  std::vector<std::string> escaped;
  std::string kept = testing::lead_block("ABC");
  for (std::size_t before = 0; before <= 2; ++before) {
    escaped.push_back(escaped_at(mode, input, before));
    EXPECT_EQ(escaped.back(), kept) << "Escape after " << before << " kept messages";
    kept += all[before].kept();
  }
  std::vector<Case> cases;
  for (std::size_t before = 0; before <= 2; ++before) {
    cases.push_back({SIGKILL, before});
    cases.push_back({SIGABRT, before});
  }
  for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
    cases.push_back({sig, 2});

  for (const KeysFrom from :
       {KeysFrom::StalledPipe, KeysFrom::TerminalAtEachPrompt, KeysFrom::TerminalAllAtOnce}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(mode.file_name + ", " + named(from) + ", " + sigabbrev_np(c.sig) + " at wait " +
                   std::to_string(c.before + 1));
      ScratchDir dir;
      write_file(dir / mode.file_name, input);
      const Ending ending = from == KeysFrom::StalledPipe
                                ? kill_on_pipe(mode, dir.path(), c.before, c.sig)
                                : kill_on_terminal(mode, dir.path(), c.before, c.sig,
                                                   from == KeysFrom::TerminalAllAtOnce);
      if (kDiesByCrashSignals || c.sig == SIGKILL) {
        EXPECT_EQ(ending.signal, c.sig) << "the run died by the signal";
      }
      const std::string& want = escaped[c.before];
      EXPECT_EQ(ending.msg_file.size(), want.size()) << "bytes in ABC.msg";
      EXPECT_TRUE(ending.msg_file == want) << "ABC.msg is not what Escape leaves";
    }
  }
}

TEST(PicksOnDisk, KilledAtAKeyWaitTheUnpackedPacketKeepsWhatEscapeKeeps) {
  check_kills(kUnpacked);
}

TEST(PicksOnDisk, KilledAtAKeyWaitThePacketArchiveKeepsWhatEscapeKeeps) {
  check_kills(kArchive);
}

// The write calls the process has made so far, from /proc; -1 when the system does not count them.
long write_calls(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  long value = 0;
  while (io >> name >> value) {
    if (name == "syscw:") return value;
  }
  return -1;
}

// Keys that are in the pipe already need no wait, so the messages they keep go out together:
// 199 messages kept from piped keys are in the message file, whole, by the wait at the 200th,
// after a handful of writes in all (the screen text to standard output included).
TEST(PicksOnDisk, KeysPipedAheadAreSentInFewWrites) {
  constexpr std::size_t kMessages = 200;
  std::vector<PacketMessage> all;
  for (std::size_t i = 0; i < kMessages; ++i) {
    all.push_back(testing::packet_message("Sender " + std::to_string(i),
                                          testing::lines_text({"message " + std::to_string(i)})));
  }
  ScratchDir dir;
  write_file(dir / "messages.dat", testing::packet(all));
  int keys[2];
  ASSERT_EQ(pipe(keys), 0);
  const std::string typed(kMessages - 1, kKeep);
  ASSERT_EQ(write(keys[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  const int out = open("/dev/null", O_WRONLY);
  const pid_t pid = testing::start_msgsift({"ABC"}, dir.path(), {keys[0], out, out});
  close(keys[0]);
  close(out);
  EXPECT_TRUE(testing::wait_until_asleep_in_poll(pid)) << "no key wait";
  const long writes = write_calls(pid);
  kill(pid, SIGKILL);
  const testing::Ended ended = testing::wait_for_end(pid, kBound);
  close(keys[1]);
  EXPECT_EQ(ended.signal, SIGKILL);
  std::string expected = testing::lead_block("ABC");
  for (std::size_t i = 0; i + 1 < kMessages; ++i) expected += all[i].kept();
  const std::string msg_file = testing::contents(dir / "ABC.msg");
  EXPECT_EQ(msg_file.size(), expected.size()) << "bytes in ABC.msg";
  EXPECT_TRUE(msg_file == expected) << "ABC.msg is not what Escape leaves";
  if (writes < 0) GTEST_SKIP() << "no write count in /proc/PID/io";
  EXPECT_LT(writes, 20) << "write calls for " << kMessages - 1 << " kept messages";
}

}  // namespace
}  // namespace msgsift

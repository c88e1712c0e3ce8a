// Real faults met by the built program in the middle of its work, each made for real: a full
// medium under the message file and under "temp.rcs", a read-only current directory, a message
// file that may not be written, too few file handles, SIGTERM and SIGHUP, and a standard output
// that has gone away.
//
// Each must end as documented (the failure report and exit code 255, or death by the signal
// with no report, or the normal result) with every byte written before the fault on disk.
// Conditions that need a mount of our own are made in a forked child with a private mount
// namespace, which also does the checking: the mounts vanish with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/packet-builder.h"
#include "support/child.h"
#include "support/process.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::kBlock;
using testing::lead_block;
using testing::mask_location;
using testing::packet;
using testing::packet_message;
using testing::PacketMessage;
using testing::read_file;
using testing::run_msgsift;
using testing::RunResult;
using testing::ScratchDir;
using testing::write_file;

constexpr auto kDeadline = std::chrono::seconds(30);

// The message of the failure report in `output`, "" when there is none.
std::string failure_of(const std::string& output) {
  const std::string masked = mask_location(output);
  const std::string tail = " in module MSGSIFT  at address ####:####\r\n";
  const std::size_t end = masked.rfind(tail);
  if (end == std::string::npos) return "";
  const std::size_t start = masked.rfind("\r\n", end);
  return start == std::string::npos ? "" : masked.substr(start + 2, end - start - 2);
}

// How the built program meets its standard output.
enum class Output { Pipe, ClosedPipe, DevFull };

// The built program as a child process whose standard input stays open until closed, so that
// it can be made to wait for a key, and whose standard output is read as it comes. `launch`
// sets what else the run is given: its user, limits, environment or standard error.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& cwd,
        const std::function<void(testing::Launch&)>& launch = {}, Output out = Output::Pipe) {
    testing::Launch run;
    run.arguments = args;
    run.cwd = cwd;
    run.input = testing::Stream::pipe();
    run.output = testing::Stream::pipe();
    int ends[2] = {-1, -1};
    if (out == Output::ClosedPipe) {
      // A pipe whose reading end is already closed: every write to it fails.
      if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      close(ends[0]);
      run.output = testing::Stream::descriptor(ends[1]);
    }
    const int devfull = out == Output::DevFull ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
    if (out == Output::DevFull) run.output = testing::Stream::descriptor(devfull);
    if (launch) launch(run);
    process_ = testing::start(run);
    if (ends[1] >= 0) close(ends[1]);
    if (devfull >= 0) close(devfull);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Keys that the program never reads are no fault of the run: a program that has already ended
  // (a refused opening ends it at once) has closed its end of the pipe, and the write fails with
  // EPIPE; the test then looks at how it ended.
  void send(const std::string& bytes) {
    if (!process_.send(bytes) && errno != EPIPE) throw std::runtime_error("write to the child");
  }
  void close_input() { process_.close_input(); }
  // Reads standard output until done() holds (it is also asked between reads, every 10 ms) or
  // the deadline passes; false then.
  bool read_until(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kDeadline;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      if (!read_some(10)) {
        if (done()) return true;
        return false;  // the output ended first
      }
    }
    return true;
  }
  const std::string& output() {
    text_ = process_.output();
    return text_;
  }
  void signal(int number) { kill(process_.pid(), number); }

  struct Ending {
    int exit_code = -1;  // -1 when ended by a signal
    int signal = 0;
    long peak_kilobytes = 0;
  };
  // Reads the rest of the output and waits for the end.
  Ending wait() {
    const testing::Ran ran = process_.wait();
    text_ = ran.output;
    return {ran.ended.exit_code, ran.ended.signal, ran.peak_kilobytes};
  }

 private:
  // One read of what is there within `ms` milliseconds; false at the end of the output.
  bool read_some(int ms) {
    if (process_.output_fd() < 0) {
      // Nothing to read: only time passes, until the child has ended.
      poll(nullptr, 0, ms);
      return !process_.ended();
    }
    return process_.read_some(std::chrono::milliseconds(ms));
  }

  testing::Process process_;
  std::string text_;
};

// "<exit code> <failure message>" or "signal <name> <failure message>", the message left out
// when there is no report.
std::string told(const Child::Ending& e, const std::string& output) {
  const std::string head =
      e.signal != 0 ? std::string("signal ") + sigabbrev_np(e.signal) : std::to_string(e.exit_code);
  const std::string failure = failure_of(output);
  return failure.empty() ? head : head + " " + failure;
}

// One row of the evidence table that scripts/fuzz.sh --report gathers: the fault, what the run
// must give, and what it gave.
void table_row(const std::string& what, const std::string& expected, const std::string& seen) {
  std::printf("TABLE| %s | %s | %s |\n", what.c_str(), expected.c_str(), seen.c_str());
}

// Runs `work` in a forked child with a private mount namespace and gives back the fields it
// returned; one field "skip" when the namespace could not be made.
using Fields = std::map<std::string, std::string>;

Fields in_namespace(const std::function<Fields()>& work) {
  const testing::ChildResult child = testing::run_in_child([&] {
    Fields result;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      result = {{"skip", std::string("private mount namespace: ") + std::strerror(errno)}};
    } else {
      try {
        result = work();
      } catch (const std::exception& e) {
        result = {{"error", e.what()}};
      }
    }
    std::string text;
    for (const auto& [key, value] : result) text += key + "=" + value + "\n";
    return text;
  });
  if (!child.failed.empty()) return {{"skip", child.failed}};
  Fields fields;
  std::istringstream in(child.text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (fields.empty()) fields["error"] = "the child gave no result";
  return fields;
}

std::string mount_tmpfs(const fs::path& dir, const std::string& size) {
  fs::create_directories(dir);
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
    return std::string("mount tmpfs: ") + std::strerror(errno);
  return "";
}

std::string bind_read_only(const fs::path& path) {
  if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    return std::string("read-only bind mount: ") + std::strerror(errno);
  return "";
}

long free_bytes(const fs::path& dir) {
  struct statvfs v {};
  statvfs(dir.c_str(), &v);
  return static_cast<long>(v.f_bavail * v.f_bsize);
}

std::string yes_no(bool b) {
  return b ? "yes" : "no";
}

// `bytes` begin the reference and are no longer than it: nothing written was lost or changed.
bool is_prefix_of(const std::string& bytes, const std::string& reference) {
  return bytes.size() <= reference.size() && reference.compare(0, bytes.size(), bytes) == 0;
}

// Skips the test when the child could not make its condition, and fails it when the child met an
// error. A macro: GTEST_SKIP and ASSERT leave only the function they stand in.
#define SKIP_UNLESS_MADE(f)                                     \
  do {                                                          \
    if ((f).count("skip") != 0) GTEST_SKIP() << (f).at("skip"); \
    ASSERT_EQ((f).count("error"), 0u) << (f).at("error");       \
  } while (false)

// A capture of `messages` messages, each of `lines` body lines of about 60 bytes.
std::string capture_of(int messages, int lines) {
  std::string text;
  for (int m = 1; m <= messages; ++m) {
    text += "=====\r\nFrom: SENDER " + std::to_string(m) + "\r\nSubj: NUMBER " + std::to_string(m) +
            "\r\n-----\r\n";
    for (int l = 1; l <= lines; ++l)
      text += "line " + std::to_string(l) + " of message " + std::to_string(m) +
              ", with filler to make it longer\r\n";
  }
  return text;
}

// What a normal run of the same input writes: the reference the faulty runs are held against.
std::string reference_message_file(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& files,
                                   const std::string& keys, const std::string& msg_name) {
  ScratchDir dir;
  for (const auto& [name, bytes] : files) write_file(dir / name, bytes);
  const RunResult r = run_msgsift(args, keys, dir.path());
  EXPECT_EQ(r.exit_code, 0) << "the reference run failed";
  return read_file(dir / msg_name);
}

std::string many_messages_packet(int count) {
  std::vector<PacketMessage> messages;
  for (int i = 0; i < count; ++i)
    messages.push_back(packet_message("Sender " + std::to_string(i), std::string(300, 'p')));
  return packet(messages);
}

// --- A full medium -------------------------------------------------------------------------

// The message file lives on a 64 KB medium (reached through a link from the current directory)
// and fills it: the run fails with "Disk full" and the medium holds every byte that fitted.
TEST(Faults, DiskFullWhileWritingTheMessageFile) {
  const std::string capture = capture_of(200, 10);
  const std::string packet_bytes = many_messages_packet(400);
  struct Case {
    const char* mode;
    std::vector<std::string> args;
    std::map<std::string, std::string> files;
    std::string keys;
  };
  const Case cases[] = {
      {"capture", {"ABC", "CAP.TXT"}, {{"CAP.TXT", capture}}, ""},
      {"packet", {"ABC"}, {{"messages.dat", packet_bytes}}, std::string(400, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string reference = reference_message_file(c.args, c.files, c.keys, "ABC.msg");
    ASSERT_GT(reference.size(), 128u * 1024);
    ScratchDir dir;
    for (const auto& [name, bytes] : c.files) write_file(dir / name, bytes);
    const Fields f = in_namespace([&] {
      const fs::path small = dir / "small";
      if (std::string e = mount_tmpfs(small, "64k"); !e.empty()) return Fields{{"skip", e}};
      fs::create_symlink(small / "ABC.msg", dir / "ABC.msg");
      Child child(c.args, dir.path());
      child.send(c.keys);
      child.close_input();
      const Child::Ending e = child.wait();
      const std::string written = read_file(small / "ABC.msg");
      return Fields{{"ending", told(e, child.output())},
                    {"size", std::to_string(written.size())},
                    {"prefix", yes_no(is_prefix_of(written, reference))},
                    {"free", std::to_string(free_bytes(small))}};
    });
    SKIP_UNLESS_MADE(f);
    EXPECT_EQ(f.at("ending"), "255 Disk full");
    EXPECT_EQ(f.at("prefix"), "yes");
    EXPECT_EQ(f.at("free"), "0") << "bytes written before the fault are missing";
    EXPECT_GT(std::stol(f.at("size")), 60 * 1024);
    table_row(std::string("disk full (64 KB medium) under the message file, ") + c.mode,
              "255 Disk full; the medium full of the message file's first bytes",
              f.at("ending") + "; " + f.at("size") + " bytes, " +
                  (f.at("prefix") == "yes" ? "the first bytes" : "other bytes") + ", " +
                  f.at("free") + " bytes free");
  }
}

// "temp.rcs" lives on a 64 KB medium and a body does not fit: the run fails with "Disk full"
// while gathering it, and the message file holds exactly the messages before it. The work file
// is never opened through a link, so the run works in a directory on that medium, and reaches
// the capture and the message file, which follow links, through links out of it.
TEST(Faults, DiskFullWhileWritingTheWorkFile) {
  const std::string first = capture_of(2, 3);
  std::string capture = first + "=====\r\nFrom: HUGE\r\n-----\r\n";
  std::string body;
  for (int i = 0; i < 2000; ++i)
    body += "a body line that will not fit on the medium " + std::to_string(i) + "\r\n";
  capture += body;
  const std::string expected =
      reference_message_file({"ABC", "CAP.TXT"}, {{"CAP.TXT", first}}, "", "ABC.msg");
  std::string gathered;  // what the work file holds of the huge body
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t end = body.find("\r\n", at);
    gathered += body.substr(at, end - at) + "\xE3";
    at = end + 2;
  }
  ScratchDir dir;
  write_file(dir / "CAP.TXT", capture);
  const Fields f = in_namespace([&] {
    const fs::path small = dir / "small";
    if (std::string e = mount_tmpfs(small, "64k"); !e.empty()) return Fields{{"skip", e}};
    fs::create_symlink(dir / "CAP.TXT", small / "CAP.TXT");
    fs::create_symlink(dir / "ABC.msg", small / "ABC.msg");
    Child child({"ABC", "CAP.TXT"}, small);
    child.close_input();
    const Child::Ending e = child.wait();
    const std::string work = read_file(small / "Temp.rcs");
    return Fields{{"ending", told(e, child.output())},
                  {"message_file", yes_no(read_file(dir / "ABC.msg") == expected)},
                  {"work_prefix", yes_no(is_prefix_of(work, gathered))},
                  {"work_size", std::to_string(work.size())},
                  {"free", std::to_string(free_bytes(small))}};
  });
  SKIP_UNLESS_MADE(f);
  EXPECT_EQ(f.at("ending"), "255 Disk full");
  EXPECT_EQ(f.at("message_file"), "yes") << "the message file is not the messages before";
  EXPECT_EQ(f.at("work_prefix"), "yes");
  EXPECT_EQ(f.at("free"), "0");
  EXPECT_GT(std::stol(f.at("work_size")), 60 * 1024);
  table_row("disk full (64 KB medium) under temp.rcs, capture",
            "255 Disk full; message file = the 2 messages before; medium full of the body",
            f.at("ending") + "; message file " +
                (f.at("message_file") == "yes" ? "= the 2 messages before" : "other bytes") +
                "; temp.rcs " + f.at("work_size") + " bytes of the body, " + f.at("free") +
                " bytes free");
}

// The message file and "temp.rcs" share one small medium, so where the medium fills up depends on
// what both hold at each write. Each capture is converted twice on a fresh medium: as it is, and
// with a byte 0 at the start of each message's first body line, which line reading drops, so the
// messages are the same, but which makes every message go line by line through the work file.
// The two runs must fail at the same write, with the same files and the same output, wherever
// the medium fills: while a body is gathered, at a header, inside a body or at its fill.
TEST(Faults, DiskFullWithBothFilesOnOneMediumFailsWhereLineByLineWould) {
  struct Case {
    int messages;
    int lines;
  };
  const Case cases[] = {{40, 30}, {12, 110}, {160, 6}, {3, 400}, {1000, 1}, {2, 700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.messages) + " messages of " + std::to_string(c.lines) + " lines");
    const std::string capture = capture_of(c.messages, c.lines);
    // The same capture with a byte 0 after every closing line.
    std::string line_by_line;
    for (std::size_t from = 0;;) {
      const std::size_t at = capture.find("-----\r\n", from);
      if (at == std::string::npos) {
        line_by_line += capture.substr(from);
        break;
      }
      line_by_line += capture.substr(from, at + 7 - from) + std::string(1, '\0');
      from = at + 7;
    }
    std::map<std::string, std::string> seen[2];
    for (int variant = 0; variant < 2; ++variant) {
      ScratchDir dir;
      write_file(dir / "CAP.TXT", variant == 0 ? capture : line_by_line);
      const Fields f = in_namespace([&] {
        const fs::path small = dir / "small";
        if (std::string e = mount_tmpfs(small, "64k"); !e.empty()) return Fields{{"skip", e}};
        fs::create_symlink(dir / "CAP.TXT", small / "CAP.TXT");
        Child child({"ABC", "CAP.TXT"}, small);
        child.close_input();
        const Child::Ending e = child.wait();
        // Files and output told by their sizes and a hash of their bytes.
        const auto digest = [](const std::string& bytes) {
          return std::to_string(bytes.size()) + " bytes, hash " +
                 std::to_string(std::hash<std::string>{}(bytes));
        };
        return Fields{{"ending", told(e, child.output())},
                      {"output", digest(testing::mask_location(child.output()))},
                      {"message_file", digest(read_file(small / "ABC.msg"))},
                      {"work_file", digest(read_file(small / "Temp.rcs"))}};
      });
      SKIP_UNLESS_MADE(f);
      seen[variant] = f;
    }
    EXPECT_EQ(seen[0].at("ending"), "255 Disk full");
    EXPECT_EQ(seen[0].at("ending"), seen[1].at("ending"));
    EXPECT_EQ(seen[0].at("message_file"), seen[1].at("message_file"));
    EXPECT_EQ(seen[0].at("work_file"), seen[1].at("work_file"));
    EXPECT_EQ(seen[0].at("output"), seen[1].at("output"));
  }
}

// --- Refused writes ------------------------------------------------------------------------

// A current directory on a read-only medium, and a message file that may not be written
// (read-only for an ordinary user, or on a read-only medium of its own): the run fails when
// the message file is opened, with the failure of that refusal, and no file is changed.
TEST(Faults, RefusedWrites) {
  const std::string capture = capture_of(2, 3);
  const std::string packet_bytes = many_messages_packet(2);
  const std::string earlier = "an earlier message file";
  struct Case {
    const char* what;
    const char* mode;
    bool read_only_directory;   // the current directory is a read-only mount
    bool read_only_file_mount;  // ABC.msg alone is a read-only mount
    bool ordinary_user;         // run as a user other than root, ABC.msg mode 0444
    std::string ending;
  };
  const Case cases[] = {
      {"read-only current directory", "capture", true, false, false, "255 Permission denied"},
      {"read-only current directory", "packet", true, false, false, "255 Permission denied"},
      {"message file on a read-only mount", "capture", false, true, false, "255 Permission denied"},
      {"message file on a read-only mount", "packet", false, true, false, "255 Permission denied"},
      {"read-only message file", "capture", false, false, true, "255 Path/File access error"},
      {"read-only message file", "packet", false, false, true, "255 Path/File access error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + c.mode);
    ScratchDir dir;
    write_file(dir / "CAP.TXT", capture);
    write_file(dir / "messages.dat", packet_bytes);
    write_file(dir / "ABC.msg", earlier);
    const std::vector<std::string> args = std::string(c.mode) == "capture"
                                              ? std::vector<std::string>{"ABC", "CAP.TXT"}
                                              : std::vector<std::string>{"ABC"};
    const Fields f = in_namespace([&] {
      std::string e;
      if (c.read_only_directory) e = bind_read_only(dir.path());
      if (c.read_only_file_mount) e = bind_read_only(dir / "ABC.msg");
      if (!e.empty()) return Fields{{"skip", e}};
      std::function<void(testing::Launch&)> drop;
      if (c.ordinary_user) {
        fs::permissions(dir.path(), fs::perms::all);
        fs::permissions(dir / "ABC.msg",
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        drop = [](testing::Launch& run) { run.user = testing::User{65534, 65534, {}}; };
      }
      Child child(args, dir.path(), drop);
      child.send("yy");
      child.close_input();
      const Child::Ending end = child.wait();
      std::set<std::string> names;
      for (const auto& entry : fs::directory_iterator(dir.path()))
        names.insert(entry.path().filename());
      return Fields{{"ending", told(end, child.output())},
                    {"message_file", read_file(dir / "ABC.msg")},
                    {"names", std::to_string(names.size())},
                    {"packet", yes_no(read_file(dir / "messages.dat") == packet_bytes)}};
    });
    SKIP_UNLESS_MADE(f);
    EXPECT_EQ(f.at("ending"), c.ending);
    EXPECT_EQ(f.at("message_file"), earlier);
    EXPECT_EQ(f.at("names"), "3") << "a file was created";
    EXPECT_EQ(f.at("packet"), "yes");
    table_row(
        std::string(c.what) + ", " + c.mode, c.ending + "; no file changed or created",
        f.at("ending") + "; " +
            (f.at("message_file") == earlier && f.at("names") == "3" && f.at("packet") == "yes"
                 ? "no file changed or created"
                 : "files changed"));
  }
}

// --- File handles --------------------------------------------------------------------------

// With every limit on open files from the fewest the program can be loaded with (the loader
// itself needs one) to enough: the run either does its whole work or fails with "Too many
// files", and what it wrote before is on disk.
TEST(Faults, TooManyOpenFiles) {
  const std::string capture = capture_of(3, 3);
  const std::string reference =
      reference_message_file({"ABC", "CAP.TXT"}, {{"CAP.TXT", capture}}, "", "ABC.msg");
  std::set<std::string> endings;
  for (rlim_t limit = 4; limit <= 12; ++limit) {
    SCOPED_TRACE("at most " + std::to_string(limit) + " open files");
    ScratchDir dir;
    write_file(dir / "CAP.TXT", capture);
    Child child({"ABC", "CAP.TXT"}, dir.path(), [limit](testing::Launch& run) {
      // The leak checker of a sanitizer build needs handles of its own at exit.
      const char* asan = std::getenv("ASAN_OPTIONS");
      run.environment = {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
      // Only standard input, output and error stay open, whatever the test runner left open.
      run.close_others = true;
      run.limits = {{RLIMIT_NOFILE, limit}};
    });
    child.close_input();
    const std::string ending = told(child.wait(), child.output());
    endings.insert(ending);
    const std::optional<std::string> written =
        fs::exists(dir / "ABC.msg") ? std::optional(read_file(dir / "ABC.msg")) : std::nullopt;
    if (ending == "0") {
      EXPECT_EQ(written, reference);
    } else {
      EXPECT_EQ(ending, "255 Too many files");
      if (written) {
        EXPECT_TRUE(is_prefix_of(*written, reference));
      }
    }
    const std::string file = !written                ? "no message file"
                             : *written == reference ? "the whole message file"
                             : is_prefix_of(*written, reference)
                                 ? "the first " + std::to_string(written->size()) + " bytes"
                                 : "other bytes";
    table_row("at most " + std::to_string(limit) + " open files, capture",
              "0 and the whole message file, or 255 Too many files and its first bytes",
              ending + "; " + file);
  }
  EXPECT_TRUE(endings.count("255 Too many files")) << "no limit was low enough";
  EXPECT_TRUE(endings.count("0")) << "no limit was high enough";
}

// --- Signals -------------------------------------------------------------------------------

// SIGTERM or SIGHUP while the program waits for a key: no report, death by that signal, and the
// message kept before the wait is in the message file.
TEST(Faults, SignalDuringAKeyWait) {
  const PacketMessage one = packet_message("First", "kept before the signal\xE3");
  const PacketMessage two = packet_message("Second", "waiting for its key\xE3");
  for (const int number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    ScratchDir dir;
    write_file(dir / "messages.dat", packet({one, two}));
    Child child({"ABC"}, dir.path());
    child.send("y");
    ASSERT_TRUE(child.read_until([&] {
      return testing::count_of(child.output(), testing::kPrompt) == 2;
    })) << "the second prompt did not come: "
        << child.output();
    child.signal(number);
    const Child::Ending e = child.wait();
    const std::string expected = std::string("signal ") + sigabbrev_np(number);
    EXPECT_EQ(told(e, child.output()), expected);
    EXPECT_EQ(read_file(dir / "ABC.msg"), lead_block("ABC") + one.kept());
    table_row(std::string("SIG") + sigabbrev_np(number) + " in a key wait, packet",
              expected + ", no report; the message kept before it on disk",
              told(e, child.output()) + (failure_of(child.output()).empty() ? ", no report" : "") +
                  "; " +
                  (read_file(dir / "ABC.msg") == lead_block("ABC") + one.kept()
                       ? "the message kept before it on disk"
                       : "other bytes"));
  }
}

// SIGTERM or SIGHUP in the middle of a long conversion: no report, death by that signal, and
// the message file holds what was written up to the signal, unchanged.
TEST(Faults, SignalDuringALongConversion) {
  const std::string capture = capture_of(3000, 20);
  const std::string reference =
      reference_message_file({"ABC", "CAP.TXT"}, {{"CAP.TXT", capture}}, "", "ABC.msg");
  for (const int number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    ScratchDir dir;
    write_file(dir / "CAP.TXT", capture);
    Child child({"ABC", "CAP.TXT"}, dir.path());
    child.close_input();
    std::uintmax_t before = 0;
    ASSERT_TRUE(child.read_until([&] {
      std::error_code ec;
      before = fs::file_size(dir / "ABC.msg", ec);
      return !ec && before > 256 * 1024;
    })) << "the conversion did not get going";
    child.signal(number);
    const Child::Ending e = child.wait();
    const std::string expected = std::string("signal ") + sigabbrev_np(number);
    EXPECT_EQ(told(e, child.output()), expected);
    const std::string written = read_file(dir / "ABC.msg");
    EXPECT_GE(written.size(), before);
    EXPECT_LT(written.size(), reference.size()) << "the conversion ended before the signal";
    EXPECT_TRUE(is_prefix_of(written, reference));
    table_row(std::string("SIG") + sigabbrev_np(number) + " in a long conversion",
              expected + ", no report; the first bytes of the message file, all seen before",
              told(e, child.output()) + (failure_of(child.output()).empty() ? ", no report" : "") +
                  "; " + std::to_string(written.size()) + " bytes (" + std::to_string(before) +
                  " seen before), " +
                  (is_prefix_of(written, reference) ? "the first bytes" : "other bytes"));
  }
}

// --- Packet archives ---------------------------------------------------------------------------

// A packet archive of `size` zero bytes of messages in `path`, as tests/fixtures/zero_packet.py
// makes it (a few megabytes for gigabytes of zeros); false when it could not be made.
bool make_zero_packet(const fs::path& path, std::uint64_t size) {
  return testing::shell(
             "python3 " +
             testing::shell_quoted(fs::path(MSGSIFT_SOURCE_DIR) / "tests/fixtures/zero_packet.py") +
             " " + std::to_string(size) + " " + testing::shell_quoted(path))
             .status == 0;
}

// 2 GiB of zeros from a 2 MB packet, with TMPDIR a 64 KB medium: nothing is written there (it
// was filled in a fraction of a second before the run failed with "Disk full"), the run ends
// normally at its first key wait, and its memory stays within bounds.
TEST(Faults, ArchiveOfZerosWritesNothingToTheTemporaryDirectory) {
  ScratchDir dir;
  ASSERT_TRUE(make_zero_packet(dir / "ZEROS.QWK", std::uint64_t{2} << 30));
  const Fields f = in_namespace([&] {
    const fs::path tmp = dir / "tmp";
    if (std::string e = mount_tmpfs(tmp, "64k"); !e.empty()) return Fields{{"skip", e}};
    const long free_before = free_bytes(tmp);
    const auto ran = testing::shell(
        "cd " + testing::shell_quoted(dir.path()) + " && TMPDIR=" + testing::shell_quoted(tmp) +
        " /usr/bin/time -f %M -o peak " + testing::shell_quoted(testing::kMsgsift) +
        " ZEROS.QWK </dev/null >/dev/null 2>err");
    return Fields{{"status", std::to_string(ran.status)},
                  {"err", read_file(dir / "err")},
                  {"peak", read_file(dir / "peak")},
                  {"free", yes_no(free_bytes(tmp) == free_before)},
                  {"tmp empty", yes_no(fs::is_empty(tmp))}};
  });
  SKIP_UNLESS_MADE(f);
  EXPECT_EQ(f.at("status"), "0");
  // The fields come back a line each: the closing line without its line end.
  EXPECT_EQ(f.at("err"), "msgsift: kept 0 of 0 messages in ZEROS.msg");
  EXPECT_EQ(f.at("free"), "yes");
  EXPECT_EQ(f.at("tmp empty"), "yes");
  EXPECT_EQ(read_file(dir / "ZEROS.msg"), lead_block("ZEROS"));
#if !defined(__SANITIZE_ADDRESS__)  // the address sanitizer's own memory comes on top
  EXPECT_LE(std::stol(f.at("peak")), 8 * 1024) << "KB";
#endif
  table_row("2 GiB of zeros in a 2 MB packet, TMPDIR a 64 KB tmpfs",
            "0, nothing written to TMPDIR, at most 8 MB",
            f.at("status") + ", TMPDIR as it was: " + f.at("free") + ", " + f.at("peak") + " KB");
}

// SIGTERM or SIGHUP at once, 30 ms and 300 ms into a packet of 512 MiB, while its member is
// checked: the run dies by the signal at once, with no report, and the earlier message file is
// as it was unless the check was over (the prompt shown) before the signal.
TEST(Faults, SignalWhileAPacketIsChecked) {
  ScratchDir packet_dir;
  ASSERT_TRUE(make_zero_packet(packet_dir / "BIG.QWK", std::uint64_t{512} << 20));
  const std::string earlier(1280, 'e');
  for (const int number : {SIGTERM, SIGHUP}) {
    for (const int after_ms : {0, 30, 300}) {
      SCOPED_TRACE(std::string(strsignal(number)) + " after " + std::to_string(after_ms) + " ms");
      ScratchDir dir;
      fs::create_symlink(packet_dir / "BIG.QWK", dir / "BIG.QWK");
      write_file(dir / "BIG.msg", earlier);
      Child child({"BIG.QWK"}, dir.path());
      std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
      const auto sent = Clock::now();
      child.signal(number);
      const Child::Ending e = child.wait();
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
      EXPECT_EQ(e.signal, number);
      EXPECT_EQ(failure_of(child.output()), "");
      // Far more than the run needs (a few milliseconds), for a loaded machine.
      EXPECT_LT(took, 500) << "ms from the signal to the end";
      const bool checked = child.output().find(testing::kPrompt) != std::string::npos;
      EXPECT_EQ(read_file(dir / "BIG.msg"), checked ? lead_block("BIG") : earlier);
      table_row(std::string("SIG") + sigabbrev_np(number) + " " + std::to_string(after_ms) +
                    " ms into a 512 MiB packet",
                "dies by it at once; BIG.msg as it was",
                told(e, child.output()) + " after " + std::to_string(took) + " ms; BIG.msg " +
                    (read_file(dir / "BIG.msg") == earlier ? "as it was" : "emptied"));
    }
  }
}

// A second run on a packet for the same message file fails at once with "Permission denied",
// before it reads a byte of its member: a member whose CRC is wrong is never met.
TEST(Faults, SecondRunMeetsTheLockBeforeTheMember) {
  if (!testing::have_command("zip")) GTEST_SKIP() << "no zip";
  const std::string messages = many_messages_packet(3);
  ScratchDir dir;
  write_file(dir / "MESSAGES.DAT", messages);
  write_file(dir / "CONTROL.DAT", "a\r\nb\r\nc\r\nd\r\n0,ABC\r\n");
  ASSERT_EQ(testing::shell("cd " + testing::shell_quoted(dir.path()) +
                           " && zip -q ABC.QWK MESSAGES.DAT && zip -q -0 'ABC (1).QWK' "
                           "MESSAGES.DAT CONTROL.DAT && rm MESSAGES.DAT CONTROL.DAT")
                .status,
            0);
  // The second packet's stored member has a byte changed: its CRC no longer fits.
  std::string damaged = read_file(dir / "ABC (1).QWK");
  damaged[damaged.find("PK\x03\x04") + 30 + 12 + 600] ^= 1;
  write_file(dir / "ABC (1).QWK", damaged);

  Child first({"ABC.QWK"}, dir.path());
  ASSERT_TRUE(first.read_until([&] {
    return first.output().find(testing::kPrompt) != std::string::npos;
  })) << first.output();
  const RunResult second = run_msgsift({"ABC (1).QWK"}, "yyy", dir.path());
  EXPECT_EQ(second.exit_code, 255);
  EXPECT_EQ(failure_of(second.output), "Permission denied");
  first.send("yyy");
  first.close_input();
  EXPECT_EQ(first.wait().exit_code, 0);
  EXPECT_EQ(read_file(dir / "ABC.msg").size(), messages.size());
}

// The packet changed between the check and the browse (another program writing into it): the
// read that meets the change fails with "Disk-media error" and a note that says so, and the
// message kept before it stays written. A stored member and a deflated one, each changed well
// past what the first message reads.
TEST(Faults, PacketChangedDuringTheRun) {
  const PacketMessage first = packet_message("First", "kept before the change\xE3");
  std::string noise;
  std::uint32_t state = 1990;
  for (int i = 0; i < 2 << 20; ++i) {
    state = state * 1103515245u + 12345u;
    noise += static_cast<char>('!' + (state >> 16) % 90);
  }
  const PacketMessage big = packet_message("Big", noise);
  const std::string messages = packet({first, big});
  for (const char* method : {"ZIP_STORED", "ZIP_DEFLATED"}) {
    SCOPED_TRACE(method);
    ScratchDir dir;
    write_file(dir / "MESSAGES.DAT", messages);
    ASSERT_EQ(testing::shell("cd " + testing::shell_quoted(dir.path()) +
                             " && python3 -c \"import zipfile; zipfile.ZipFile('ABC.QWK', 'w')."
                             "write('MESSAGES.DAT', compress_type=zipfile." +
                             method + ")\" && rm MESSAGES.DAT")
                  .status,
              0);
    const fs::path err = dir / "err";
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Child child({"ABC.QWK"}, dir.path(),
                [&](testing::Launch& run) { run.errors = testing::Stream::descriptor(err_fd); });
    close(err_fd);
    ASSERT_TRUE(child.read_until([&] {
      return child.output().find(testing::kPrompt) != std::string::npos;
    })) << child.output();
    // A byte 1.5 MB into the member's data turned over, in place.
    std::string archive = read_file(dir / "ABC.QWK");
    const std::size_t at = archive.find("PK\x03\x04") + 30 + 12 + (3 << 19);
    {
      std::fstream f(dir / "ABC.QWK", std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(at));
      f.put(static_cast<char>(archive[at] ^ 0x10));
    }
    child.send("yy");
    child.close_input();
    const Child::Ending e = child.wait();
    EXPECT_EQ(e.exit_code, 255);
    EXPECT_EQ(failure_of(child.output()), "Disk-media error");
    const std::string note = read_file(err);
    EXPECT_EQ(
        note.rfind("msgsift: ABC.QWK: MESSAGES.DAT reads otherwise than when it was checked (", 0),
        0u)
        << note;
    EXPECT_NE(note.find("): the packet was changed during the run\n"), std::string::npos) << note;
    EXPECT_EQ(read_file(dir / "ABC.msg"), lead_block("ABC") + first.kept());
  }
}

// --- Standard output gone away -------------------------------------------------------------

// A standard output that takes nothing (a pipe whose reader has gone, a full device) changes
// nothing else: the whole work is done and the exit code is as usual.
TEST(Faults, StandardOutputThatTakesNothing) {
  const std::string capture = capture_of(40, 20);
  const std::string packet_bytes = many_messages_packet(20);
  const std::string keys(20, 'y');
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> files;
    int exit_code;
    std::optional<std::string> message_file;  // as a normal run writes it; none when none is made
  };
  const Case cases[] = {
      {"capture",
       {"ABC", "CAP.TXT"},
       {{"CAP.TXT", capture}},
       0,
       reference_message_file({"ABC", "CAP.TXT"}, {{"CAP.TXT", capture}}, "", "ABC.msg")},
      {"packet",
       {"ABC"},
       {{"messages.dat", packet_bytes}},
       0,
       reference_message_file({"ABC"}, {{"messages.dat", packet_bytes}}, keys, "ABC.msg")},
      // A failure still ends with 255, its report lost with the rest of the output.
      {"missing capture", {"ABC", "MISSING.TXT"}, {}, 255, std::nullopt},
  };
  for (const Output out : {Output::ClosedPipe, Output::DevFull}) {
    const std::string output = out == Output::ClosedPipe ? "a closed pipe" : "/dev/full";
    for (const Case& c : cases) {
      SCOPED_TRACE(output + ", " + c.what);
      ScratchDir dir;
      for (const auto& [name, bytes] : c.files) write_file(dir / name, bytes);
      Child child(c.args, dir.path(), {}, out);
      child.send(keys);
      child.close_input();
      const int exit_code = child.wait().exit_code;
      const std::optional<std::string> written =
          fs::exists(dir / "ABC.msg") ? std::optional(read_file(dir / "ABC.msg")) : std::nullopt;
      EXPECT_EQ(exit_code, c.exit_code);
      EXPECT_TRUE(written == c.message_file);
      table_row("standard output " + output + ", " + c.what,
                std::to_string(c.exit_code) + "; message file as a normal run writes it",
                std::to_string(exit_code) + "; message file " +
                    (written == c.message_file ? "as a normal run writes it" : "differs"));
    }
  }
}

}  // namespace
}  // namespace msgsift

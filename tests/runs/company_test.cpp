// Safety in company, through the built program: a capture that comes through a pipe or a FIFO,
// files that are no regular files, a packet that grows while it is read, two runs at once in one
// directory, the order in which a run opens its files, a work file with other hard links, and a
// message file removed while the run waits.
//
// Every run here has its standard output and error in files of its own and a bounded wait: a
// run that waits for ever is killed and fails its test, it cannot hold the suite up. A run that
// is to be caught inside its work is held there by the test itself (keys from a pipe the test
// holds, or a capture FIFO the test writes), never by a sleep.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/packet-builder.h"
#include "support/process.h"
#include "support/screens.h"
#include "support/spawn.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::lead_block;
using testing::mask_location;
using testing::packet;
using testing::packet_message;
using testing::PacketMessage;
using testing::read_file;
using testing::ScratchDir;
using testing::sign_off_stream;
using testing::write_file;

// Long enough for a loaded machine; the runs take a small part of it.
constexpr auto kBound = 8s;
constexpr uid_t kNobody = 65534;

std::string report(const std::string& message) {
  return "\r\n" + message + " in module MSGSIFT  at address ####:####\r\n";
}
// A note as the program puts it on standard error.
std::string note(const std::string& text) {
  return "msgsift: " + text + "\n";
}
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// ---- Descriptors and runs --------------------------------------------------------------------

// A descriptor of the test's own, closed with the object.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};
Pipe make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return {Fd(fds[0]), Fd(fds[1])};
}

// A connected pair of stream sockets, as a service manager or socat hands one end to a program:
// the end the program reads, and the end the test writes.
Pipe make_socket_pair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  return {Fd(fds[0]), Fd(fds[1])};
}

// How one run ended, with everything it wrote to standard output and error.
struct Ending {
  bool in_time = false;
  int exit_code = -1;
  int signal = 0;
  std::string output;  // failure locations masked
  std::string errors;
};

// One run of the built program in `cwd`: standard input from the given descriptor (none:
// /dev/null), more descriptors of the test's under numbers of the program's, and, when the test
// runs as root and `unprivileged` is set, as nobody, whom file permissions stop. A run still
// going when the object goes is killed.
class Program {
 public:
  struct Options {
    int input = -1;
    std::vector<std::pair<int, int>> extra = {};  // (the test's descriptor, the program's number)
    bool unprivileged = false;
  };
  static Options with_input(int fd) {
    Options o;
    o.input = fd;
    return o;
  }

  Program(const std::vector<std::string>& arguments, const fs::path& cwd, const Options& options) {
    testing::Launch launch;
    launch.arguments = arguments;
    launch.cwd = cwd;
    launch.input =
        options.input >= 0 ? testing::Stream::descriptor(options.input) : testing::Stream::null();
    launch.output = testing::Stream::memory();
    launch.errors = testing::Stream::memory();
    launch.extra = options.extra;
    launch.close_others = true;
    if (options.unprivileged && geteuid() == 0) launch.user = testing::User{kNobody, kNobody, {}};
    process_ = testing::start(launch);
  }
  Program(const std::vector<std::string>& arguments, const fs::path& cwd)
      : Program(arguments, cwd, Options{}) {}

  std::string output() const { return process_.output(); }

  // Waits, at most kBound, until the program has written `text` to standard output.
  bool wait_for_output(const std::string& text) const {
    const Clock::time_point end = Clock::now() + kBound;
    while (Clock::now() < end) {
      if (output().find(text) != std::string::npos) return true;
      if (process_.ended()) return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Waits until the run waits for a key at its prompt.
  bool wait_for_prompt() const { return wait_for_output(testing::kPrompt); }
  // Waits until the program sleeps in a wait for input (poll or ppoll), so that it has dealt
  // with everything it read: its files then stay as they are until it is given more.
  bool wait_until_waiting() const {
    return testing::wait_until_asleep_in_poll(process_.pid(), kBound);
  }

  Ending finish() {
    const testing::Ran ran = process_.wait(kBound);
    return {ran.ended.in_time, ran.ended.exit_code, ran.ended.signal, mask_location(ran.output),
            ran.errors};
  }

 private:
  testing::Process process_;
};

// A whole run with `keys` as its standard input.
Ending run_with_keys(const std::vector<std::string>& arguments, const fs::path& cwd,
                     const std::string& keys, bool unprivileged = false) {
  ScratchDir holder;
  write_file(holder / "keys", keys);
  const Fd input(open((holder / "keys").c_str(), O_RDONLY | O_CLOEXEC));
  Program run(arguments, cwd, [&] {
    Program::Options o = Program::with_input(input.get());
    o.unprivileged = unprivileged;
    return o;
  }());
  return run.finish();
}

std::string told(const Ending& e) {
  if (!e.in_time) return "still running after " + std::to_string(kBound.count()) + " s";
  if (e.signal != 0) return std::string("killed by ") + sigabbrev_np(e.signal);
  std::string failure = "no report";
  const std::size_t at = e.output.rfind(" in module MSGSIFT ");
  if (at != std::string::npos) {
    const std::size_t start = e.output.rfind("\r\n", at);
    failure = e.output.substr(start == std::string::npos ? 0 : start + 2,
                              at - (start == std::string::npos ? 0 : start + 2));
  }
  return std::to_string(e.exit_code) + " (" + failure + "), stderr \"" + e.errors + "\"";
}

// One line of the record a table test prints: the case and how its run ended.
void row(const std::string& what, const Ending& e) {
  std::string seen = told(e);
  for (std::size_t at = seen.find('\n'); at != std::string::npos; at = seen.find('\n', at)) {
    seen.replace(at, 1, "\\n");
  }
  std::printf("  %s: %s\n", what.c_str(), seen.c_str());
}

// ---- Writing into pipes and FIFOs ------------------------------------------------------------

// Waits until the reader has taken every byte written into the pipe, FIFO or socket: the
// program's read has then ended exactly at what was written so far. A pipe's two ends share the
// bytes not yet read; a socket counts those it sent and its peer has not read yet.
bool wait_until_drained(int fd) {
  const Clock::time_point end = Clock::now() + kBound;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  const unsigned long unread = S_ISSOCK(st.st_mode) ? SIOCOUTQ : FIONREAD;
  while (Clock::now() < end) {
    int left = 0;
    if (ioctl(fd, unread, &left) != 0) return false;
    if (left == 0) return true;
    std::this_thread::sleep_for(200us);
  }
  return false;
}

// Writes bytes into a pipe or FIFO end that the test holds, in odd-sized pieces; at each cut
// (an offset into all the bytes to be written) it waits until the reader has taken everything,
// so that the program's reads end there, as a writer that pauses makes them end.
class Writer {
 public:
  explicit Writer(Fd fd) : fd_(std::move(fd)) {
    fcntl(fd_.get(), F_SETFL, fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
  }
  // The FIFO at `path`, opened for writing once the program has opened it for reading.
  static std::optional<Writer> for_fifo(const fs::path& path) {
    const Clock::time_point end = Clock::now() + kBound;
    while (Clock::now() < end) {
      const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) return Writer(Fd(fd));
      if (errno != ENXIO) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  // Writes `bytes`, waiting at the cuts (offsets into `bytes`) for the reader; false when the
  // reader went away or stopped reading.
  bool write(const std::string& bytes, const std::vector<std::size_t>& cuts = {}) {
    static constexpr std::size_t kPieces[] = {4093, 1, 777, 3, 12289, 509, 2};
    std::size_t done = 0;
    std::size_t next_cut = 0;
    while (done < bytes.size()) {
      while (next_cut < cuts.size() && cuts[next_cut] <= done) ++next_cut;
      std::size_t piece = std::min(kPieces[piece_++ % std::size(kPieces)], bytes.size() - done);
      if (next_cut < cuts.size()) piece = std::min(piece, cuts[next_cut] - done);
      if (!send(bytes.data() + done, piece)) return false;
      done += piece;
      if (next_cut < cuts.size() && cuts[next_cut] == done && !wait_until_drained(fd_.get())) {
        return false;
      }
    }
    return true;
  }
  bool drained() const { return wait_until_drained(fd_.get()); }
  // The end of the bytes: the reader sees the end of the data.
  void close() { fd_.reset(); }

 private:
  bool send(const char* at, std::size_t size) {
    const Clock::time_point end = Clock::now() + kBound;
    while (size > 0) {
      const ssize_t n = ::write(fd_.get(), at, size);
      if (n > 0) {
        at += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd p{fd_.get(), POLLOUT, 0};
      if (Clock::now() > end) return false;
      poll(&p, 1, 100);
    }
    return true;
  }
  Fd fd_;
  std::size_t piece_ = 0;
};

// ---- Directories as they are -----------------------------------------------------------------

using Files = std::map<std::string, std::string>;

// Everything in dir, its directories walked, nothing opened but regular files: a file's bytes
// and its number of hard links, a link's target, and the kind of anything else.
Files snapshot(const fs::path& dir) {
  Files all;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().lexically_relative(dir).string();
    const fs::file_status s = it->symlink_status();
    if (fs::is_symlink(s)) {
      all[name] = "link to " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(s)) {
      all[name] = "directory";
    } else if (fs::is_fifo(s)) {
      all[name] = "FIFO";
    } else if (fs::is_character_file(s)) {
      all[name] = "character device";
    } else if (fs::is_socket(s)) {
      all[name] = "socket";
    } else {
      all[name] =
          read_file(it->path()) + " (links " + std::to_string(fs::hard_link_count(*it)) + ")";
    }
  }
  return all;
}

void make_fifo(const fs::path& path) {
  ASSERT_EQ(mkfifo(path.c_str(), 0666), 0) << path;
}

// Holds a lock on the file as another run of the program would: flock on a description of the
// test's own, until the object goes.
Fd hold_lock(const fs::path& path, int how) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_GE(fd.get(), 0) << path;
  EXPECT_EQ(flock(fd.get(), how | LOCK_NB), 0) << path;
  return fd;
}

// ---- Captures ---------------------------------------------------------------------------------

// The next body line of a capture: varied lengths (now and then a long one), an "="
// in the middle of many of them, no line feed and no byte 0 or 26.
std::string body_line(std::uint32_t& seed) {
  seed = seed * 1103515245u + 12345u;
  const std::uint32_t r = (seed >> 8) & 0xFFFF;
  const std::size_t length = r % 23 == 0 ? 3000 + r % 6000 : r % 230;
  static const std::string kLetters = "abcdefghij KLMNOP=qrst.,uvw;xyz";
  std::string line;
  for (std::size_t i = 0; i < length; ++i) line += kLetters[(r + i * 7 + i / 5) % kLetters.size()];
  // A line that would begin with a marker is made to begin with a letter: the messages keep
  // their sizes, and where the markers stand is up to the message headers.
  if (!line.empty() && (line[0] == '=' || line[0] == '-')) line[0] = 'Q';
  return line;
}

// A capture of exactly `size` bytes: messages whose lines end with `line_end`, then `tail`.
std::string capture_of_size(std::size_t size, const std::string& line_end,
                            const std::string& tail) {
  std::string capture;
  std::uint32_t seed = 7;
  for (int message = 0; capture.size() + tail.size() < size; ++message) {
    std::vector<std::string> next = {"=====", "From: WRITER " + std::to_string(message),
                                     "Subj: part " + std::to_string(message), "-----"};
    const std::size_t body_lines = 3 + static_cast<std::size_t>(message * 7 % 40);
    for (std::size_t i = 0; i < body_lines; ++i) next.push_back(body_line(seed));
    bool full = false;
    for (const std::string& line : next) {
      if (capture.size() + line.size() + line_end.size() + tail.size() > size) {
        full = true;
        break;
      }
      capture += line + line_end;
    }
    if (full) break;
  }
  // The bytes still missing lengthen the last line.
  const std::size_t missing = size - tail.size() - capture.size();
  capture.insert(capture.size() - line_end.size(), missing, 'y');
  return capture + tail;
}

// Where a writer pauses inside a capture: inside a line, between a CR and its LF, or right
// before an "=".
enum class Cut { InsideALine, AfterCr, BeforeEquals };

std::vector<std::size_t> cuts_for(const std::string& capture, Cut cut) {
  const std::size_t size = capture.size();
  std::set<std::size_t> cuts = {size - 1};
  for (const std::size_t anchor :
       {std::size_t{37}, std::size_t{4001}, std::size_t{65536 - 3}, std::size_t{65536 + 17},
        std::size_t{131072}, std::size_t{262144 - 5}, std::size_t{262144 + 29}, size - 40}) {
    if (anchor >= size) continue;
    std::size_t at = std::string::npos;
    switch (cut) {
      case Cut::InsideALine:
        for (std::size_t i = anchor; i + 1 < size && at == std::string::npos; ++i) {
          if (capture[i - 1] != '\r' && capture[i] != '\r' && capture[i] != '\n') at = i;
        }
        break;
      case Cut::AfterCr:
        if (const std::size_t cr = capture.find('\r', anchor); cr != std::string::npos) {
          at = cr + 1;
        }
        break;
      case Cut::BeforeEquals:
        at = capture.find('=', anchor);
        break;
    }
    if (at != std::string::npos && at > 0 && at < size) cuts.insert(at);
  }
  return {cuts.begin(), cuts.end()};
}

struct Shape {
  std::string what;
  std::string line_end;
  std::string tail;
  Cut cut;
};
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"CR LF", "\r\n", "", Cut::InsideALine},
      {"lone CR", "\r", "", Cut::InsideALine},
      {"a CR LF split between the writer's pieces", "\r\n", "", Cut::AfterCr},
      {"a piece that starts with =", "\r\n", "", Cut::BeforeEquals},
      {"a piece that starts with =, lone CR", "\r", "", Cut::BeforeEquals},
      {"the last line without a line end", "\r\n", "the last words", Cut::InsideALine},
      {"the last line ended by a lone CR", "\r\n", "the last words\r", Cut::AfterCr},
      {"the capture ending in its end-marker line", "\r\n", "=====\r\nFrom: LAST\r\n-----",
       Cut::InsideALine},
  };
  return all;
}
// Around a pipe's buffer (64 KiB) and the program's window on a file (256 KiB), and a capture of
// a few lines.
constexpr std::size_t kSizes[] = {73, 65535, 65537, 262143, 262145, 600001};

// What a run of a capture in a regular file gives.
struct Reference {
  Ending ending;
  std::string msg_file;
};
Reference regular_file_run(const std::string& capture) {
  ScratchDir dir;
  write_file(dir / "CAP.TXT", capture);
  Program run({"XX", "CAP.TXT"}, dir.path());
  Reference r{run.finish(), ""};
  r.msg_file = read_file(dir / "XX.msg");
  return r;
}

// How the capture's bytes come to the program: through a pipe, a FIFO or a socket.
enum class Way { PipeAsStandardInput, Fifo, DevFdPath, SocketAsStandardInput, SocketDevFdPath };

// Runs the capture as it comes the given way, written in pieces with pauses at the cuts; the
// run's ending and message file.
Reference piped_run(const std::string& capture, const std::vector<std::size_t>& cuts, Way way) {
  ScratchDir dir;
  std::optional<Program> run;
  std::optional<Writer> writer;
  if (way == Way::Fifo) {
    make_fifo(dir / "CAP.TXT");
    run.emplace(std::vector<std::string>{"XX", "CAP.TXT"}, dir.path());
    writer = Writer::for_fifo(dir / "CAP.TXT");
  } else {
    const bool socket = way == Way::SocketAsStandardInput || way == Way::SocketDevFdPath;
    Pipe p = socket ? make_socket_pair() : make_pipe();
    Program::Options options;
    std::string path = "/dev/stdin";
    if (way == Way::PipeAsStandardInput || way == Way::SocketAsStandardInput) {
      options.input = p.read_end.get();
    } else {
      // As a shell's process substitution gives a pipe, or a service manager a socket: under a
      // number above the standard ones, named by its /dev/fd path.
      options.extra = {{p.read_end.get(), 63}};
      path = "/dev/fd/63";
    }
    run.emplace(std::vector<std::string>{"XX", path}, dir.path(), options);
    p.read_end.reset();
    writer.emplace(std::move(p.write_end));
  }
  EXPECT_TRUE(writer.has_value()) << "the FIFO was never opened";
  if (writer) {
    EXPECT_TRUE(writer->write(capture, cuts)) << "the run stopped reading";
    writer->close();
  }
  Reference r{run->finish(), ""};
  r.msg_file = fs::exists(dir / "XX.msg") ? read_file(dir / "XX.msg") : "(none)";
  return r;
}

// Compares a capture read the given way with the same bytes in a regular file, for every size
// and every shape: message file, standard output and standard error byte for byte.
void expect_every_capture_exact(Way way) {
  signal(SIGPIPE, SIG_IGN);
  int differ = 0;
  for (const Shape& shape : shapes()) {
    for (const std::size_t size : kSizes) {
      SCOPED_TRACE(shape.what + ", " + std::to_string(size) + " bytes");
      const std::string capture = capture_of_size(size, shape.line_end, shape.tail);
      ASSERT_EQ(capture.size(), size);
      const Reference want = regular_file_run(capture);
      ASSERT_EQ(want.ending.exit_code, 0) << told(want.ending);
      const Reference got = piped_run(capture, cuts_for(capture, shape.cut), way);
      EXPECT_EQ(told(got.ending), told(want.ending));
      EXPECT_EQ(got.msg_file.size(), want.msg_file.size());
      EXPECT_TRUE(got.msg_file == want.msg_file) << "the message files differ";
      EXPECT_TRUE(got.ending.output == want.ending.output) << "the screens differ";
      if (got.msg_file != want.msg_file || got.ending.output != want.ending.output ||
          got.ending.errors != want.ending.errors) {
        ++differ;
        row(shape.what + ", " + std::to_string(size) + " bytes, message file " +
                std::to_string(got.msg_file.size()) + " bytes (from a regular file " +
                std::to_string(want.msg_file.size()) + ")",
            got.ending);
      }
    }
  }
  std::printf("captures unlike the regular file's: %d of %zu\n", differ,
              shapes().size() * std::size(kSizes));
}

// ---- 1. Pipes and FIFOs are read exactly -----------------------------------------------------

TEST(PipesExact, ACaptureFromAPipeAsStandardInputIsReadAsFromAFile) {
  expect_every_capture_exact(Way::PipeAsStandardInput);
}

TEST(PipesExact, ACaptureFromAFifoIsReadAsFromAFile) {
  expect_every_capture_exact(Way::Fifo);
}

TEST(PipesExact, ACaptureFromADevFdPathIsReadAsFromAFile) {
  expect_every_capture_exact(Way::DevFdPath);
}

// Linux opens no socket again through /dev/stdin or /dev/fd/N: the capture is read from the
// descriptor itself.
TEST(PipesExact, ACaptureFromASocketAsStandardInputIsReadAsFromAFile) {
  expect_every_capture_exact(Way::SocketAsStandardInput);
}

TEST(PipesExact, ACaptureFromASocketByItsDevFdPathIsReadAsFromAFile) {
  expect_every_capture_exact(Way::SocketDevFdPath);
}

const std::string kCapture = "=====\r\nFrom: ANN\r\nSubj: ONE\r\n-----\r\nHello\r\n";
const std::string kEarlier = "an earlier message file";
const std::string kEarlierWork = "bytes an earlier run left";

std::string two_message_packet() {
  return packet({packet_message("One", "first text\xE3"), packet_message("Two", "second\xE3")});
}

// messages.dat, the message file and the work file must be regular files (the message file may
// be /dev/null): anything else fails 75 before any file is emptied, and standard error names
// the file and what it is.
TEST(NotRegularFiles, AFifoOrADeviceFailsBeforeAnythingIsEmptied) {
  struct Case {
    std::string what;
    std::vector<std::string> arguments;
    std::function<void(const fs::path&)> make;
    std::string note;
    bool packet_on_input = false;  // standard input a pipe holding a packet
  };
  const std::vector<Case> cases = {
      {"packet: messages.dat a FIFO",
       {"XX"},
       [](const fs::path& d) {
         fs::remove(d / "messages.dat");
         make_fifo(d / "messages.dat");
       },
       "messages.dat must be a regular file, and it is a FIFO"},
      {"packet: messages.dat a link to a pipe",
       {"XX"},
       [](const fs::path& d) {
         fs::remove(d / "messages.dat");
         fs::create_symlink("/dev/stdin", d / "messages.dat");
       },
       "messages.dat must be a regular file, and it is a FIFO",
       true},
      {"packet: XX.msg a FIFO",
       {"XX"},
       [](const fs::path& d) {
         fs::remove(d / "XX.msg");
         make_fifo(d / "XX.msg");
       },
       "XX.msg must be a regular file, and it is a FIFO"},
      {"packet: XX.msg a link to /dev/zero",
       {"XX"},
       [](const fs::path& d) {
         fs::remove(d / "XX.msg");
         fs::create_symlink("/dev/zero", d / "XX.msg");
       },
       "XX.msg must be a regular file, and it is a character device"},
      {"capture: XX.msg a FIFO",
       {"XX", "CAP.TXT"},
       [](const fs::path& d) {
         fs::remove(d / "XX.msg");
         make_fifo(d / "XX.msg");
       },
       "XX.msg must be a regular file, and it is a FIFO"},
      {"capture: XX.msg a link to /dev/full",
       {"XX", "CAP.TXT"},
       [](const fs::path& d) {
         fs::remove(d / "XX.msg");
         fs::create_symlink("/dev/full", d / "XX.msg");
       },
       "XX.msg must be a regular file, and it is a character device"},
      {"capture: temp.rcs a FIFO",
       {"XX", "CAP.TXT"},
       [](const fs::path& d) {
         fs::remove(d / "temp.rcs");
         make_fifo(d / "temp.rcs");
       },
       "temp.rcs must be a regular file, and it is a FIFO"},
      {"capture: Temp.rcs, in another spelling, a FIFO",
       {"XX", "CAP.TXT"},
       [](const fs::path& d) {
         fs::remove(d / "temp.rcs");
         make_fifo(d / "Temp.rcs");
       },
       "temp.rcs must be a regular file, and it is a FIFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file(dir / "messages.dat", two_message_packet());
    write_file(dir / "CAP.TXT", kCapture);
    write_file(dir / "XX.msg", kEarlier);
    write_file(dir / "temp.rcs", kEarlierWork);
    c.make(dir.path());
    const Files before = snapshot(dir.path());
    Ending e;
    if (c.packet_on_input) {
      Pipe p = make_pipe();
      ASSERT_EQ(write(p.write_end.get(), two_message_packet().data(), two_message_packet().size()),
                static_cast<ssize_t>(two_message_packet().size()));
      p.write_end.reset();
      Program run(c.arguments, dir.path(), Program::with_input(p.read_end.get()));
      p.read_end.reset();
      e = run.finish();
    } else {
      e = run_with_keys(c.arguments, dir.path(), "yy");
    }
    row(c.what, e);
    std::printf("    files: %s\n", snapshot(dir.path()) == before ? "as they were" : "changed");
    EXPECT_EQ(told(e), "255 (Path/File access error), stderr \"" + note(c.note) + "\"");
    EXPECT_EQ(e.output, sign_off_stream() + report("Path/File access error"));
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// A work file that is a character device: made with mknod, which needs privilege.
TEST(NotRegularFiles, AWorkFileThatIsADeviceFailsBeforeAnythingIsEmptied) {
  ScratchDir dir;
  write_file(dir / "CAP.TXT", kCapture);
  write_file(dir / "XX.msg", kEarlier);
  if (mknod((dir / "temp.rcs").c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0) {
    GTEST_SKIP() << "mknod: " << std::strerror(errno);
  }
  const Files before = snapshot(dir.path());
  const Ending e = run_with_keys({"XX", "CAP.TXT"}, dir.path(), "");
  row("temp.rcs a character device", e);
  EXPECT_EQ(told(e), "255 (Path/File access error), stderr \"" +
                         note("temp.rcs must be a regular file, and it is a character device") +
                         "\"");
  EXPECT_EQ(snapshot(dir.path()), before);
}

// A socket bound at path, as a program that listens there leaves it.
void make_socket(const fs::path& path) {
  const Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path) << path;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
}

// Every refused opening of a file of the run, of every kind it refuses, says on standard error
// which file it is and what: the code in the report, one line of note, and every file as it was.
// The capture may be a FIFO or a device; a socket or a directory it may not be, nor a file that
// may not be read. The message file, the work file, messages.dat and a packet archive must be
// regular files that can be read and (but the archive) written, and the work file no link.
TEST(Refusals, EveryRefusedOpeningSaysWhichFileAndWhatItIs) {
  enum class Kind { Socket, Directory, Fifo, Device, LinkToFile, NoAccess, WriteOnly, ReadOnly };
  struct Role {
    std::string what;
    std::vector<std::string> arguments;
    std::string entry;     // the file of the run, as the note names it
    bool capture = false;  // read as the user gives it: FIFOs and devices will do
    bool writes = false;   // a file the run writes (the work file is read back too)
  };
  const std::vector<Role> roles = {
      {"packet: messages.dat", {"XX"}, "messages.dat"},
      {"packet: XX.msg", {"XX"}, "XX.msg", false, true},
      {"archive: X.QWK", {"X.QWK"}, "X.QWK"},
      {"capture: CAP.TXT", {"XX", "CAP.TXT"}, "CAP.TXT", true},
      {"capture: temp.rcs", {"XX", "CAP.TXT"}, "temp.rcs", false, true},
      {"capture: XX.msg", {"XX", "CAP.TXT"}, "XX.msg", false, true},
  };
  struct KindOf {
    Kind kind;
    std::string what;
    std::function<void(const fs::path&)> make;
    bool unprivileged = false;  // file permissions must stop the run
  };
  const auto permissions = [](fs::perms p) {
    return [p](const fs::path& file) { fs::permissions(file, p); };
  };
  const std::vector<KindOf> kinds = {
      {Kind::Socket, "a socket", make_socket},
      {Kind::Directory, "a directory", [](const fs::path& f) { fs::create_directory(f); }},
      {Kind::Fifo, "a FIFO", [](const fs::path& f) { make_fifo(f); }},
      {Kind::Device, "a link to /dev/zero",
       [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
      {Kind::LinkToFile, "a link to a file",
       [](const fs::path& f) {
         write_file(f.parent_path() / "elsewhere.txt", kCapture);
         fs::create_symlink("elsewhere.txt", f);
       }},
      {Kind::NoAccess, "a file of no access", permissions(fs::perms::none), true},
      {Kind::WriteOnly, "a write-only file",
       permissions(fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write),
       true},
      {Kind::ReadOnly, "a read-only file",
       permissions(fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read), true},
  };
  // The failure and note of a role's file of a kind; none when the opening takes it.
  struct Refusal {
    std::string failure;
    std::string note;
  };
  const auto refusal = [](const Role& r, Kind k) -> std::optional<Refusal> {
    const std::string access = "Path/File access error";
    const bool work = r.entry == "temp.rcs";
    const bool archive = r.entry == "X.QWK";
    switch (k) {
      case Kind::Socket:
        if (r.capture) {
          return Refusal{access, r.entry +
                                     " is a socket, which cannot be opened as a file: pipe what "
                                     "it sends in"};
        }
        return Refusal{access, r.entry + " must be a regular file, and it is a socket"};
      case Kind::Directory:
        if (archive) {
          return Refusal{access, "X.QWK is a directory, not a packet: name the packet file itself"};
        }
        return Refusal{access, r.entry + " is a directory"};
      case Kind::Fifo:
        if (r.capture) return std::nullopt;
        return Refusal{access, r.entry + " must be a regular file, and it is a FIFO"};
      case Kind::Device:
        if (r.capture) return std::nullopt;
        if (work) {
          return Refusal{access,
                         "temp.rcs is a symbolic link to /dev/zero; it is never opened "
                         "through one: remove it"};
        }
        return Refusal{access, r.entry + " must be a regular file, and it is a character device"};
      case Kind::LinkToFile:
        if (!work) return std::nullopt;
        return Refusal{access,
                       "temp.rcs is a symbolic link to elsewhere.txt; it is never opened "
                       "through one: remove it"};
      case Kind::NoAccess:
        if (r.capture || archive) {
          return Refusal{access, r.entry + " may not be read: its permissions refuse it"};
        }
        return Refusal{access, r.entry +
                                   " may be neither read nor written: its permissions "
                                   "refuse it"};
      case Kind::WriteOnly:
        if (r.writes && !work) return std::nullopt;
        return Refusal{access, r.entry + " may not be read: its permissions refuse it"};
      case Kind::ReadOnly:
        if (!r.writes) return std::nullopt;
        return Refusal{access, r.entry + " may not be written: its permissions refuse it"};
    }
    return std::nullopt;
  };
  int tried = 0;
  for (const Role& r : roles) {
    for (const KindOf& k : kinds) {
      const std::optional<Refusal> want = refusal(r, k.kind);
      if (!want) continue;
      const std::string what = r.what + " " + k.what;
      SCOPED_TRACE(what);
      ScratchDir dir;
      write_file(dir / "messages.dat", two_message_packet());
      write_file(dir / "CAP.TXT", kCapture);
      write_file(dir / "XX.msg", kEarlier);
      write_file(dir / "temp.rcs", kEarlierWork);
      ASSERT_EQ(testing::shell("cd " + testing::shell_quoted(dir.path()) +
                               " && python3 -c 'import zipfile; zipfile.ZipFile(\"X.QWK\", "
                               "\"w\").write(\"messages.dat\", \"MESSAGES.DAT\")'")
                    .status,
                0);
      // Everything but the kind itself is open to the ordinary user the run may be.
      fs::permissions(dir.path(), fs::perms::all);
      for (const char* name : {"messages.dat", "CAP.TXT", "XX.msg", "temp.rcs", "X.QWK"}) {
        fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::group_write |
                                        fs::perms::others_read | fs::perms::others_write);
      }
      if (k.kind != Kind::NoAccess && k.kind != Kind::WriteOnly && k.kind != Kind::ReadOnly) {
        fs::remove(dir / r.entry);
      }
      k.make(dir / r.entry);
      const Files before = snapshot(dir.path());
      const Ending e = run_with_keys(r.arguments, dir.path(), "yy", k.unprivileged);
      row(what, e);
      ++tried;
      EXPECT_EQ(told(e), "255 (" + want->failure + "), stderr \"" + note(want->note) + "\"");
      EXPECT_EQ(e.output, sign_off_stream() + report(want->failure));
      EXPECT_EQ(snapshot(dir.path()), before);
    }
  }
  std::printf("refused openings tried: %d\n", tried);
}

// A message file that is /dev/null takes the run's bytes and drops them: both modes end as they
// do with a regular message file.
TEST(NotRegularFiles, AMessageFileThatIsDevNullWorks) {
  struct Case {
    std::vector<std::string> arguments;
    std::string errors;
  };
  const std::vector<Case> cases = {
      {{"XX", "CAP.TXT"}, note("wrote 1 message to XX.msg")},
      {{"XX"}, note("kept 2 of 2 messages in XX.msg")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ScratchDir regular;
    ScratchDir null;
    for (const ScratchDir* d : {&regular, &null}) {
      write_file(*d / "messages.dat", two_message_packet());
      write_file(*d / "CAP.TXT", kCapture);
    }
    fs::create_symlink("/dev/null", null / "XX.msg");
    const Ending want = run_with_keys(c.arguments, regular.path(), "yy");
    const Ending got = run_with_keys(c.arguments, null.path(), "yy");
    row(::testing::PrintToString(c.arguments) + ", XX.msg a link to /dev/null", got);
    EXPECT_EQ(told(got), "0 (no report), stderr \"" + c.errors + "\"");
    EXPECT_EQ(got.output, want.output);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
  }
}

// The packet's length is taken when it is opened: bytes appended while the run waits for a key
// (a download still in progress) are never read.
TEST(PacketLength, BytesAppendedWhileTheRunWaitsAreNotRead) {
  const PacketMessage one = packet_message("One", "first text\xE3");
  const PacketMessage two = packet_message("Two", "second\xE3");
  const PacketMessage late = packet_message("Late", "appended while the run waited\xE3");
  ScratchDir dir;
  write_file(dir / "messages.dat", packet({one, two}));
  Pipe keys = make_pipe();
  Program run({"XX"}, dir.path(), Program::with_input(keys.read_end.get()));
  keys.read_end.reset();
  ASSERT_TRUE(run.wait_for_prompt());
  {
    std::ofstream append(dir / "messages.dat", std::ios::binary | std::ios::app);
    append << late.bytes();
  }
  ASSERT_EQ(write(keys.write_end.get(), "yyy", 3), 3);
  keys.write_end.reset();
  const Ending e = run.finish();
  row("a message appended at the first key wait, keys yyy", e);
  EXPECT_EQ(told(e), "0 (no report), stderr \"" + note("kept 2 of 2 messages in XX.msg") + "\"");
  EXPECT_EQ(read_file(dir / "XX.msg"), lead_block("XX") + one.kept() + two.kept());
  EXPECT_EQ(testing::count_of(e.output, testing::kPrompt), 2u);
  EXPECT_EQ(e.output.find("Late"), std::string::npos);
}

// ---- 2. Two runs never corrupt each other --------------------------------------------------

// A capture whose first message has a body of over 256 KB, so that it goes through temp.rcs,
// and a short second message.
std::string big_capture(const std::string& from) {
  std::string capture = "=====\r\nFrom: " + from + "\r\nSubj: big\r\n-----\r\n";
  std::uint32_t seed = 11;
  while (capture.size() < 320000) capture += body_line(seed) + "\r\n";
  return capture + "=====\r\nFrom: " + from + " AGAIN\r\nSubj: small\r\n-----\r\nshort\r\n";
}
// Where the first run of a pair is held: well inside the big body, past 256 KB of it.
constexpr std::size_t kHeldAt = 290001;

const std::string kFirstKeys = "yy";

// The first run of a pair, held inside its work by the test: a capture run ("ONE", CAP1.TXT, a
// FIFO) blocked in the middle of its big body, or waiting for the FIFO's writer, who has not
// started, or a packet run ("ONE") waiting for its first key. Released, it gets the rest of its
// capture (or all of it) or its keys.
class HeldRun {
 public:
  enum class Kind { Capture, CaptureNotYetWritten, Packet };
  HeldRun(Kind kind, const fs::path& dir) : kind_(kind), dir_(dir) {
    if (kind == Kind::Capture) {
      make_fifo(dir / "CAP1.TXT");
      program_.emplace(std::vector<std::string>{"ONE", "CAP1.TXT"}, dir);
      writer_ = Writer::for_fifo(dir / "CAP1.TXT");
      held_ = writer_ && writer_->write(big_capture("FIRST").substr(0, kHeldAt)) &&
              writer_->drained() && program_->wait_until_waiting();
    } else if (kind == Kind::CaptureNotYetWritten) {
      make_fifo(dir / "CAP1.TXT");
      program_.emplace(std::vector<std::string>{"ONE", "CAP1.TXT"}, dir);
      held_ = program_->wait_until_waiting();
    } else {
      Pipe keys = make_pipe();
      program_.emplace(std::vector<std::string>{"ONE"}, dir,
                       Program::with_input(keys.read_end.get()));
      keys.read_end.reset();
      keys_ = std::move(keys.write_end);
      held_ = program_->wait_for_prompt();
    }
  }
  bool held() const { return held_; }
  Ending release() {
    if (kind_ == Kind::Capture) {
      if (writer_) {
        EXPECT_TRUE(writer_->write(big_capture("FIRST").substr(kHeldAt)));
        writer_->close();
      }
    } else if (kind_ == Kind::CaptureNotYetWritten) {
      writer_ = Writer::for_fifo(dir_ / "CAP1.TXT");
      EXPECT_TRUE(writer_.has_value()) << "the FIFO is no longer open for reading";
      if (writer_) {
        EXPECT_TRUE(writer_->write(big_capture("FIRST")));
        writer_->close();
      }
    } else {
      EXPECT_EQ(write(keys_.get(), kFirstKeys.data(), kFirstKeys.size()),
                static_cast<ssize_t>(kFirstKeys.size()));
      keys_.reset();
    }
    return program_->finish();
  }
  // What the same run gives alone, on the same input in a regular file: its ending and
  // ONE.msg.
  Reference alone() const {
    ScratchDir dir;
    Ending e;
    if (kind_ != Kind::Packet) {
      write_file(dir / "CAP1.TXT", big_capture("FIRST"));
      e = run_with_keys({"ONE", "CAP1.TXT"}, dir.path(), "");
    } else {
      write_file(dir / "messages.dat", two_message_packet());
      e = run_with_keys({"ONE"}, dir.path(), kFirstKeys);
    }
    return {e, read_file(dir / "ONE.msg")};
  }

 private:
  Kind kind_;
  fs::path dir_;
  std::optional<Program> program_;
  std::optional<Writer> writer_;
  Fd keys_;
  bool held_ = false;
};

// A second run started while the first is held inside its work: when they share a file that
// either writes, the second fails at once with "Permission denied" and a note that names the
// file, having emptied or changed nothing; the first then ends as it would have alone. Runs
// that only read the same file go side by side.
TEST(TwoRuns, TheSecondRunFailsAtOnceAndTheFirstGoesOnUnharmed) {
  signal(SIGPIPE, SIG_IGN);
  using Kind = HeldRun::Kind;
  struct Pairing {
    std::string what;
    Kind first;
    std::vector<std::string> second;  // its arguments
    std::string second_dir;           // where it runs: "" for the first's directory
    std::function<void(const fs::path&)> make;
    std::string note;  // "" when the second run is to succeed
  };
  const auto none = [](const fs::path&) {};
  const auto other_packet = [](const fs::path& d) {
    fs::create_directory(d / "other");
    fs::create_symlink("../ONE.msg", d / "other" / "messages.dat");
  };
  const std::vector<Pairing> pairings = {
      {"capture + capture, one temp.rcs",
       Kind::Capture,
       {"TWO", "CAP2.TXT"},
       "",
       none,
       "temp.rcs is in use by another run of msgsift"},
      {"capture + capture into one message file, temp.rcs first",
       Kind::Capture,
       {"ONE", "CAP2.TXT"},
       "",
       none,
       "temp.rcs is in use by another run of msgsift"},
      {"capture + capture into one message file from another directory",
       Kind::Capture,
       {"ONE", "../CAP2.TXT"},
       "other",
       [](const fs::path& d) {
         fs::create_directory(d / "other");
         fs::create_symlink("../ONE.msg", d / "other" / "ONE.msg");
       },
       "ONE.msg is in use by another run of msgsift"},
      {"capture + packet into one message file",
       Kind::Capture,
       {"ONE"},
       "",
       none,
       "ONE.msg is in use by another run of msgsift"},
      {"packet + capture into one message file",
       Kind::Packet,
       {"ONE", "CAP2.TXT"},
       "",
       none,
       "ONE.msg is in use by another run of msgsift"},
      {"packet + packet into one message file",
       Kind::Packet,
       {"ONE"},
       "",
       none,
       "ONE.msg is in use by another run of msgsift"},
      {"a packet run whose messages.dat is a capture run's message file",
       Kind::Capture,
       {"TWO"},
       "other",
       other_packet,
       "messages.dat is in use by another run of msgsift"},
      {"a packet run whose messages.dat is a packet run's message file",
       Kind::Packet,
       {"TWO"},
       "other",
       other_packet,
       "messages.dat is in use by another run of msgsift"},
      {"a capture run whose message file is a packet run's messages.dat",
       Kind::Packet,
       {"TWO", "CAP2.TXT"},
       "",
       [](const fs::path& d) {
         fs::remove(d / "TWO.msg");
         fs::create_symlink("messages.dat", d / "TWO.msg");
       },
       "TWO.msg is in use by another run of msgsift"},
      {"a capture run whose capture is a capture run's message file",
       Kind::Capture,
       {"TWO", "../ONE.msg"},
       "other",
       [](const fs::path& d) { fs::create_directory(d / "other"); },
       "../ONE.msg is in use by another run of msgsift"},
      // The first run holds its locks while it waits for a writer who has not started yet.
      {"capture waiting for its FIFO's writer + capture, one temp.rcs",
       Kind::CaptureNotYetWritten,
       {"TWO", "CAP2.TXT"},
       "",
       none,
       "temp.rcs is in use by another run of msgsift"},
      {"capture waiting for its FIFO's writer + packet into one message file",
       Kind::CaptureNotYetWritten,
       {"ONE"},
       "",
       none,
       "ONE.msg is in use by another run of msgsift"},
      // Two readers of one packet, each into a file of its own: no conflict.
      {"packet + packet into two message files", Kind::Packet, {"TWO"}, "", none, ""},
  };
  for (const Pairing& p : pairings) {
    SCOPED_TRACE(p.what);
    ScratchDir dir;
    write_file(dir / "messages.dat", two_message_packet());
    write_file(dir / "CAP2.TXT", big_capture("SECOND"));
    write_file(dir / "ONE.msg", kEarlier);
    write_file(dir / "TWO.msg", kEarlier);
    p.make(dir.path());
    HeldRun first(p.first, dir.path());
    ASSERT_TRUE(first.held()) << "the first run never got inside its work";
    const fs::path second_dir = p.second_dir.empty() ? dir.path() : dir / p.second_dir;
    const Files before = snapshot(dir.path());
    const Ending second = run_with_keys(p.second, second_dir, "yy");
    row(p.what + ", the second run", second);
    if (p.note.empty()) {
      EXPECT_EQ(told(second),
                "0 (no report), stderr \"" + note("kept 2 of 2 messages in TWO.msg") + "\"");
    } else {
      EXPECT_EQ(told(second), "255 (Permission denied), stderr \"" + note(p.note) + "\"");
      EXPECT_EQ(second.output, sign_off_stream() + report("Permission denied"));
      EXPECT_EQ(snapshot(dir.path()), before);
    }
    const Ending ended = first.release();
    const Reference alone = first.alone();
    const std::string first_msg_file = read_file(dir / "ONE.msg");
    row(p.what + ", the first run", ended);
    std::printf("    its ONE.msg: %s\n",
                first_msg_file == alone.msg_file
                    ? "as alone"
                    : ("unlike alone: " + std::to_string(first_msg_file.size()) + " bytes, alone " +
                       std::to_string(alone.msg_file.size()))
                          .c_str());
    EXPECT_EQ(told(ended), told(alone.ending));
    EXPECT_TRUE(ended.output == alone.ending.output) << "the first run's screens differ";
    const std::string msg_file = read_file(dir / "ONE.msg");
    EXPECT_EQ(msg_file.size(), alone.msg_file.size());
    EXPECT_TRUE(msg_file == alone.msg_file) << "the first run's message file differs";
  }
}

// ---- 3. Every file is opened before any is emptied --------------------------------------------

// A run whose openings fail leaves every file as it was: the earlier message file and work
// file byte for byte, nothing made. With two faults, the failure reported is that of the first
// file in the order the mode opens them: capture, temp.rcs, message file; messages.dat, message
// file.
TEST(OpeningOrder, AFailingOpeningLeavesEveryFileAsItWas) {
  using Held = std::vector<Fd>;
  const auto fifo_for = [](const std::string& name) {
    return [name](const fs::path& d) {
      fs::remove(d / name);
      make_fifo(d / name);
    };
  };
  const auto directory_for = [](const std::string& name) {
    return [name](const fs::path& d) {
      fs::remove(d / name);
      fs::create_directory(d / name);
    };
  };
  const auto read_only = [](const std::string& name) {
    return [name](const fs::path& d) {
      fs::permissions(d / name,
                      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    };
  };
  const auto read_only_directory = [](const fs::path& d) {
    fs::remove(d / "temp.rcs");
    fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  };
  const auto missing = [](const std::string& name) {
    return [name](const fs::path& d) { fs::remove(d / name); };
  };
  using Make = std::function<void(const fs::path&, Held&)>;
  // The faults of a case, made in order.
  const auto faults = [](std::vector<std::function<void(const fs::path&)>> plain,
                         std::vector<std::pair<std::string, int>> locks = {}) -> Make {
    return [plain, locks](const fs::path& d, Held& held) {
      for (const auto& f : plain) f(d);
      for (const auto& [name, how] : locks) held.push_back(hold_lock(d / name, how));
    };
  };
  struct Case {
    std::string what;
    std::vector<std::string> arguments;
    Make make;
    bool unprivileged;
    std::string failure;
    std::string note;       // "" for none
    std::string made = "";  // a missing file that the mode makes even so
  };
  const std::string capture_in_use = "CAP.TXT is in use by another run of msgsift";
  const std::string work_in_use = "temp.rcs is in use by another run of msgsift";
  const std::string work_fifo = "temp.rcs must be a regular file, and it is a FIFO";
  const std::string msg_fifo = "XX.msg must be a regular file, and it is a FIFO";
  const std::string work_directory = "temp.rcs is a directory";
  const std::string work_read_only = "temp.rcs may not be written: its permissions refuse it";
  const std::string work_not_made = "temp.rcs cannot be made: its directory may not be written";
  const std::vector<std::string> capture = {"XX", "CAP.TXT"};
  const std::vector<std::string> packet_mode = {"XX"};
  const std::vector<Case> cases = {
      // One fault.
      {"temp.rcs a directory", capture, faults({directory_for("temp.rcs")}), false,
       "Path/File access error", work_directory},
      {"a read-only temp.rcs of another user", capture, faults({read_only("temp.rcs")}), true,
       "Path/File access error", work_read_only},
      {"a read-only directory", capture, faults({read_only_directory}), true,
       "Path/File access error", work_not_made},
      {"temp.rcs locked by another run", capture, faults({}, {{"temp.rcs", LOCK_EX}}), false,
       "Permission denied", work_in_use},
      {"XX.msg a FIFO", capture, faults({fifo_for("XX.msg")}), false, "Path/File access error",
       msg_fifo},
      {"XX.msg locked by another run", capture, faults({}, {{"XX.msg", LOCK_EX}}), false,
       "Permission denied", "XX.msg is in use by another run of msgsift"},
      {"temp.rcs missing, XX.msg a FIFO: temp.rcs is not made", capture,
       faults({missing("temp.rcs"), fifo_for("XX.msg")}), false, "Path/File access error",
       msg_fifo},
      {"XX.msg missing, temp.rcs a FIFO: XX.msg is not made", capture,
       faults({missing("XX.msg"), fifo_for("temp.rcs")}), false, "Path/File access error",
       work_fifo},
      // Two faults: the first file's is reported.
      {"capture missing, temp.rcs a directory",
       {"XX", "NOPE.TXT"},
       faults({directory_for("temp.rcs")}),
       false,
       "File not found",
       ""},
      {"capture locked by another program, temp.rcs a directory", capture,
       faults({directory_for("temp.rcs")}, {{"CAP.TXT", LOCK_EX}}), false, "Permission denied",
       capture_in_use},
      {"temp.rcs locked, XX.msg a FIFO", capture,
       faults({fifo_for("XX.msg")}, {{"temp.rcs", LOCK_EX}}), false, "Permission denied",
       work_in_use},
      {"temp.rcs a FIFO, XX.msg locked", capture,
       faults({fifo_for("temp.rcs")}, {{"XX.msg", LOCK_EX}}), false, "Path/File access error",
       work_fifo},
      {"a read-only temp.rcs, XX.msg locked", capture,
       faults({read_only("temp.rcs")}, {{"XX.msg", LOCK_EX}}), true, "Path/File access error",
       work_read_only},
      {"a read-only directory, XX.msg locked", capture,
       faults({read_only_directory}, {{"XX.msg", LOCK_EX}}), true, "Path/File access error",
       work_not_made},
      {"temp.rcs a directory, XX.msg a FIFO", capture,
       faults({directory_for("temp.rcs"), fifo_for("XX.msg")}), false, "Path/File access error",
       work_directory},
      // Packet selection.
      {"packet: XX.msg a FIFO", packet_mode, faults({fifo_for("XX.msg")}), false,
       "Path/File access error", msg_fifo},
      {"packet: XX.msg locked by another run", packet_mode, faults({}, {{"XX.msg", LOCK_EX}}),
       false, "Permission denied", "XX.msg is in use by another run of msgsift"},
      {"packet: messages.dat a FIFO, XX.msg locked", packet_mode,
       faults({fifo_for("messages.dat")}, {{"XX.msg", LOCK_EX}}), false, "Path/File access error",
       "messages.dat must be a regular file, and it is a FIFO"},
      {"packet: messages.dat locked, XX.msg a FIFO", packet_mode,
       faults({fifo_for("XX.msg")}, {{"messages.dat", LOCK_EX}}), false, "Permission denied",
       "messages.dat is in use by another run of msgsift"},
      // A missing packet is made empty by its opening, before the message file is opened.
      {"packet: messages.dat missing, XX.msg a FIFO", packet_mode,
       faults({missing("messages.dat"), fifo_for("XX.msg")}), false, "Path/File access error",
       msg_fifo, "messages.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file(dir / "messages.dat", two_message_packet());
    write_file(dir / "CAP.TXT", kCapture);
    write_file(dir / "XX.msg", kEarlier);
    write_file(dir / "temp.rcs", kEarlierWork);
    if (c.unprivileged) {
      // Everything but the fault itself is open to the ordinary user.
      fs::permissions(dir.path(), fs::perms::all);
      for (const char* name : {"messages.dat", "CAP.TXT", "XX.msg", "temp.rcs"}) {
        fs::permissions(dir / name,
                        fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                           fs::perms::others_exec));
      }
    }
    Held held;
    c.make(dir.path(), held);
    Files expected = snapshot(dir.path());
    if (!c.made.empty()) expected[c.made] = " (links 1)";
    const Ending e = run_with_keys(c.arguments, dir.path(), "yy", c.unprivileged);
    row(c.what, e);
    std::printf("    files: %s\n", snapshot(dir.path()) == expected ? "as they were" : "changed");
    EXPECT_EQ(told(e),
              "255 (" + c.failure + "), stderr \"" + (c.note.empty() ? "" : note(c.note)) + "\"");
    EXPECT_EQ(e.output, sign_off_stream() + report(c.failure));
    EXPECT_EQ(snapshot(dir.path()), expected);
  }
}

// A message file that is a link to a file the run is still to make (the work file, the packet)
// is that file once it is made: the run is refused with "File already open" before it writes
// anything, instead of writing its mail into the work file and emptying it again. Nothing that
// was there changes; the file made stays, empty.
TEST(OpeningOrder, AMessageFileThatLeadsToAFileStillToBeMadeIsRefused) {
  struct Case {
    std::vector<std::string> arguments;
    std::string link;  // where XX.msg leads
    std::string made;  // the file the run makes before it finds out
  };
  const std::vector<Case> cases = {
      {{"XX", "CAP.TXT"}, "Temp.rcs", "Temp.rcs"},
      {{"XX"}, "messages.dat", "messages.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments) + ", XX.msg a link to " + c.link);
    ScratchDir dir;
    write_file(dir / "CAP.TXT", kCapture);
    fs::create_symlink(c.link, dir / "XX.msg");
    Files expected = snapshot(dir.path());
    const Ending e = run_with_keys(c.arguments, dir.path(), "yy");
    row(::testing::PrintToString(c.arguments) + ", XX.msg a link to missing " + c.link, e);
    EXPECT_EQ(told(e), "255 (File already open), stderr \"\"");
    EXPECT_EQ(e.output, sign_off_stream() + report("File already open"));
    expected[c.made] = " (links 1)";
    EXPECT_EQ(snapshot(dir.path()), expected);
  }
}

// ---- 4. A hard-linked temp.rcs is refused like a symbolic one ---------------------------------

TEST(WorkFileLinks, AWorkFileWithOtherHardLinksFailsAndTheLinkedFileStays) {
  struct Case {
    std::string linked;   // the file temp.rcs is a hard link of
    std::string spelled;  // temp.rcs as spelled in the directory
  };
  const std::vector<Case> cases = {
      {"messages.dat", "temp.rcs"}, {"CAP.TXT", "temp.rcs"}, {"keep.txt", "temp.rcs"},
      {"keep.txt", "TEMP.RCS"},     {"XX.msg", "Temp.rcs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ln " + c.linked + " " + c.spelled);
    ScratchDir dir;
    write_file(dir / "messages.dat", two_message_packet());
    write_file(dir / "CAP.TXT", kCapture);
    write_file(dir / "XX.msg", kEarlier);
    write_file(dir / "keep.txt", "somebody else's file\r\n");
    fs::create_hard_link(dir / c.linked, dir / c.spelled);
    const Files before = snapshot(dir.path());
    const Ending e = run_with_keys({"XX", "CAP.TXT"}, dir.path(), "");
    row("ln " + c.linked + " " + c.spelled, e);
    std::printf("    files: %s\n", snapshot(dir.path()) == before ? "as they were" : "changed");
    EXPECT_EQ(told(e), "255 (Path/File access error), stderr \"" +
                           note("temp.rcs has other hard links; it must be a file of its own") +
                           "\"");
    EXPECT_EQ(e.output, sign_off_stream() + report("Path/File access error"));
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// ---- 9. No success for an output that vanished ------------------------------------------------

// The message file, or the whole directory, removed while the run waits (for a key, or for
// more of a capture that comes through a FIFO): the run ends with "File not found" after the
// screens it would have shown, and standard error says the file was removed. A message file
// that was only renamed still holds the mail: that run succeeds, and its closing line says that
// the name it shows no longer leads to the file.
TEST(RemovedOutput, AMessageFileRemovedDuringTheRunIsNoSuccess) {
  signal(SIGPIPE, SIG_IGN);
  const std::string capture = kCapture + "=====\r\nFrom: BOB\r\nSubj: TWO\r\n-----\r\nbye\r\n";
  const std::size_t capture_held_at = kCapture.size() + 10;  // inside the second header
  struct Case {
    std::string what;
    bool packet;
    std::function<void(const fs::path& run_dir)> change;
    std::string note;  // "" when the run is to succeed
  };
  const std::string kept_lost =
      "XX.msg was removed during the run; the messages kept in it are lost";
  const std::string written_lost =
      "XX.msg was removed during the run; the messages written to it are lost";
  const auto remove_file = [](const fs::path& d) { fs::remove(d / "XX.msg"); };
  const auto remove_directory = [](const fs::path& d) { fs::remove_all(d); };
  const std::vector<Case> cases = {
      {"packet: XX.msg removed at the key wait", true, remove_file, kept_lost},
      {"packet: the directory removed at the key wait", true, remove_directory, kept_lost},
      {"capture: XX.msg removed while the capture comes", false, remove_file, written_lost},
      {"capture: the directory removed while the capture comes", false, remove_directory,
       written_lost},
      {"packet: XX.msg renamed at the key wait", true,
       [](const fs::path& d) { fs::rename(d / "XX.msg", d / "saved.msg"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same run with nothing removed.
    ScratchDir solo;
    write_file(solo / "messages.dat", two_message_packet());
    write_file(solo / "CAP.TXT", capture);
    const Ending alone = run_with_keys(
        c.packet ? std::vector<std::string>{"XX"} : std::vector<std::string>{"XX", "CAP.TXT"},
        solo.path(), "yy");
    ASSERT_EQ(alone.exit_code, 0) << told(alone);
    ASSERT_TRUE(ends_with(alone.output, sign_off_stream()));

    ScratchDir dir;
    const fs::path run_dir = dir / "run";
    fs::create_directory(run_dir);
    Ending e;
    if (c.packet) {
      write_file(run_dir / "messages.dat", two_message_packet());
      Pipe keys = make_pipe();
      Program run({"XX"}, run_dir, Program::with_input(keys.read_end.get()));
      keys.read_end.reset();
      ASSERT_TRUE(run.wait_for_prompt());
      c.change(run_dir);
      ASSERT_EQ(write(keys.write_end.get(), "yy", 2), 2);
      keys.write_end.reset();
      e = run.finish();
    } else {
      make_fifo(run_dir / "CAP.TXT");
      Program run({"XX", "CAP.TXT"}, run_dir);
      std::optional<Writer> writer = Writer::for_fifo(run_dir / "CAP.TXT");
      ASSERT_TRUE(writer.has_value());
      ASSERT_TRUE(writer->write(capture.substr(0, capture_held_at)) && writer->drained() &&
                  run.wait_until_waiting());
      c.change(run_dir);
      EXPECT_TRUE(writer->write(capture.substr(capture_held_at)));
      writer->close();
      e = run.finish();
    }
    row(c.what, e);
    if (c.note.empty()) {
      EXPECT_EQ(told(e),
                "0 (no report), stderr \"msgsift: kept 2 of 2 messages in XX.msg (moved "
                "or renamed during the run: that name no longer leads to it)\n\"");
      EXPECT_EQ(told(alone), "0 (no report), stderr \"msgsift: kept 2 of 2 messages in XX.msg\n\"");
      EXPECT_EQ(e.output, alone.output);
      EXPECT_EQ(read_file(run_dir / "saved.msg"), read_file(solo / "XX.msg"));
    } else {
      EXPECT_EQ(told(e), "255 (File not found), stderr \"" + note(c.note) + "\"");
      // Every screen the run would have shown, then the report in the place of the sign-off.
      EXPECT_EQ(e.output, alone.output.substr(0, alone.output.size() - sign_off_stream().size()) +
                              report("File not found"));
    }
  }
}

}  // namespace
}  // namespace msgsift

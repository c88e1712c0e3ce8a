// A run started with standard descriptors closed (msgsift MYBBS <&- >&- 2>&-): each closed one is
// open on /dev/null while the run works, so none of the program's own files and pipes takes its
// number; a closed standard input reads as an empty one (the run ends at its first key wait) and
// a closed standard output drops what is written. Every combination of 0, 1 and 2, in both modes,
// against the same run with nothing closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/packet-builder.h"
#include "support/process.h"
#include "support/spawn.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::kClosed;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

const std::string kCapture =
    "=====\r\nFrom: ANN\r\nSubj: first\r\n-----\r\nline one\r\n"
    "=====\r\nFrom: BOB\r\nSubj: second\r\n-----\r\nline two\r\n";
const std::string kKeys = "yy";

std::string packet() {
  return testing::packet({testing::packet_message("ANN", testing::lines_text({"one", "1"})),
                          testing::packet_message("BOB", testing::lines_text({"two", "2"}))});
}

bool closed(unsigned mask, int fd) {
  return (mask & (1u << fd)) != 0;
}

std::string describe(unsigned mask) {
  std::string s;
  for (int fd = 0; fd <= 2; ++fd) {
    if (closed(mask, fd)) s += (s.empty() ? "" : ", ") + std::to_string(fd);
  }
  return "closed " + s;
}

// One run: what it ended with, the files it left and what it wrote to 1 and 2.
struct Outcome {
  testing::Ended ended;
  std::string message_file;
  std::string work_file;
  std::string out;
  std::string err;
};

// Waits until each closed descriptor of the running program leads to /dev/null; what the last
// look saw, for the failure message, or "" when all do.
std::string closed_ones_on_dev_null(pid_t pid, unsigned mask) {
  if (!testing::wait_until_running(pid)) return "the program did not start";
  const Clock::time_point end = Clock::now() + 3s;
  for (;;) {
    std::string wrong;
    for (int fd = 0; fd <= 2; ++fd) {
      if (!closed(mask, fd)) continue;
      const std::string target = testing::descriptor_target(pid, fd);
      if (target != "/dev/null") wrong += " fd " + std::to_string(fd) + " -> '" + target + "'";
    }
    if (wrong.empty() || Clock::now() > end) return wrong;
    std::this_thread::sleep_for(5ms);
  }
}

// Runs one mode with the descriptors in `mask` closed (0: none). While the run waits for its
// input (the capture is a FIFO the test holds; in a packet, the key pipe the test holds), its
// descriptors are looked at; then the input is given. With `no_keys`, an open standard input is
// /dev/null.
Outcome run(bool capture, unsigned mask, bool no_keys = false) {
  ScratchDir dir;
  ScratchDir streams;
  const fs::path out_path = streams / "out";
  const fs::path err_path = streams / "err";
  const int out = closed(mask, 1) ? kClosed : open(out_path.c_str(), O_WRONLY | O_CREAT, 0644);
  const int err = closed(mask, 2) ? kClosed : open(err_path.c_str(), O_WRONLY | O_CREAT, 0644);

  int feed = -1;  // the test's end of the input it holds
  int in = kClosed;
  std::vector<std::string> args = {"ABC"};
  if (capture) {
    EXPECT_EQ(mkfifo((dir / "CAP.TXT").c_str(), 0644), 0);
    feed = open((dir / "CAP.TXT").c_str(), O_RDWR);
    args.push_back("CAP.TXT");
    if (!closed(mask, 0)) in = open("/dev/null", O_RDONLY);
  } else {
    write_file(dir / "messages.dat", packet());
    int keys[2] = {-1, -1};
    if (!closed(mask, 0) && no_keys) {
      in = open("/dev/null", O_RDONLY);
    } else if (!closed(mask, 0)) {
      EXPECT_EQ(pipe(keys), 0);
      in = keys[0];
      feed = keys[1];
    }
  }
  const pid_t pid = testing::start_msgsift(args, dir.path(), {in, out, err});
  for (const int fd : {in, out, err}) {
    if (fd >= 0) close(fd);
  }
  if (feed >= 0) {
    // A FIFO's bytes are dropped when its last user closes it: the program must hold it first.
    if (capture) {
      EXPECT_TRUE(testing::wait_until_open(pid, dir / "CAP.TXT"));
    }
    EXPECT_EQ(closed_ones_on_dev_null(pid, mask), "") << describe(mask);
    const std::string& bytes = capture ? kCapture : kKeys;
    EXPECT_EQ(write(feed, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(feed);
  }
  Outcome o;
  o.ended = testing::wait_for_end(pid, 5s);
  o.message_file = fs::exists(dir / "ABC.msg") ? read_file(dir / "ABC.msg") : "(none)";
  o.work_file = fs::exists(dir / "Temp.rcs") ? read_file(dir / "Temp.rcs") : "(none)";
  if (!closed(mask, 1)) o.out = read_file(out_path);
  if (!closed(mask, 2)) o.err = read_file(err_path);
  return o;
}

TEST(ClosedDescriptors, EveryCombinationInBothModes) {
  for (const bool capture : {false, true}) {
    // What the run gives with nothing closed: with keys, and with an empty standard input (a
    // closed one reads as that).
    const Outcome with_keys = run(capture, 0);
    const Outcome without_keys = run(capture, 0, true);
    for (const Outcome* reference : {&with_keys, &without_keys}) {
      ASSERT_TRUE(reference->ended.in_time);
      ASSERT_EQ(reference->ended.exit_code, 0);
    }
    if (!capture) {
      // In a packet an empty input ends the run at its first key wait, with nothing kept.
      EXPECT_EQ(without_keys.message_file, testing::lead_block("ABC"));
      EXPECT_NE(with_keys.message_file, without_keys.message_file);
    }
    for (unsigned mask = 1; mask <= 7; ++mask) {
      SCOPED_TRACE((capture ? "capture, " : "packet, ") + describe(mask));
      const Outcome o = run(capture, mask);
      EXPECT_TRUE(o.ended.in_time) << "the run never ended";
      if (!o.ended.in_time) continue;
      EXPECT_EQ(o.ended.exit_code, 0);
      const Outcome& same = closed(mask, 0) ? without_keys : with_keys;
      EXPECT_EQ(o.message_file, same.message_file);
      EXPECT_EQ(o.work_file, same.work_file);
      if (!closed(mask, 1)) {
        EXPECT_EQ(o.out, same.out);
      }
      if (!closed(mask, 2)) {
        EXPECT_EQ(o.err, same.err);
      }
    }
  }
}

}  // namespace
}  // namespace msgsift

// Starting the built msgsift (through support/launch.h) with standard descriptors of the test's
// choosing, closed ones included, and looking at it while it runs, for the tests that signal a
// run or look at it while it waits.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/launch.h"

namespace msgsift::testing {

// What descriptors 0, 1 and 2 of the program are: a descriptor of the test's own (duplicated
// into place), or kClosed.
inline constexpr int kClosed = -1;
using StandardFds = std::array<int, 3>;

// Starts msgsift with these arguments in `cwd`, every descriptor above 2 closed; its process id,
// to be waited for with wait_for_end.
pid_t start_msgsift(const std::vector<std::string>& arguments, const std::filesystem::path& cwd,
                    const StandardFds& fds);

// Where descriptor `fd` of process `pid` leads, as ls -l /proc/PID/fd shows it ("/dev/null",
// "pipe:[1234]"); "" when it is not open.
std::string descriptor_target(pid_t pid, int fd);
// Waits until the process runs msgsift: before its exec, the child holds copies of the test's
// own descriptors.
bool wait_until_running(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Waits until the program has the file open (one of its first 64 descriptors leads to it).
bool wait_until_open(pid_t pid, const std::filesystem::path& path,
                     std::chrono::milliseconds limit = std::chrono::seconds(5));
// Waits until the process sleeps in poll(2) or ppoll(2), the waits of its reads that may block
// (a key wait, a FIFO with nothing in it). A look that does not wait (a poll with a time-out of
// 0) never sleeps, so it is never taken for one.
bool wait_until_asleep_in_poll(pid_t pid,
                               std::chrono::milliseconds limit = std::chrono::seconds(5));

// No core files from the signals that dump one by default, for the test's children, while it
// lasts.
class NoCoreFiles {
 public:
  NoCoreFiles();
  ~NoCoreFiles();
  NoCoreFiles(const NoCoreFiles&) = delete;
  NoCoreFiles& operator=(const NoCoreFiles&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace msgsift::testing

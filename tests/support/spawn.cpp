/*
 * Starts msgsift on descriptors the caller chose and follows it through /proc, so these helpers
 * depend on Linux. The waits look again after short sleeps until the state shows or the limit
 * passes, and report a time-out as false.
 */
#include "support/spawn.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <thread>

namespace msgsift::testing {

using Clock = std::chrono::steady_clock;

pid_t start_msgsift(const std::vector<std::string>& arguments, const std::filesystem::path& cwd,
                    const StandardFds& fds) {
  Launch launch;
  launch.arguments = arguments;
  launch.cwd = cwd;
  launch.input = Stream::descriptor(fds[0]);
  launch.output = Stream::descriptor(fds[1]);
  launch.errors = Stream::descriptor(fds[2]);
  launch.close_others = true;
  // release takes the process id out of the temporary that start returns, which leaves waiting for
  // the child to the caller.
  return start(launch).release();
}

std::string descriptor_target(pid_t pid, int fd) {
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  // readlink writes no terminating zero, so the string is built from the returned length.
  return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

}  // namespace msgsift::testing

namespace msgsift::testing {

bool wait_until_running(pid_t pid, std::chrono::milliseconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  // The exe link shows the resolved path, so the binary's path is resolved too; otherwise a
  // symbolic link in it would keep the two from matching.
  const std::string program = std::filesystem::weakly_canonical(kMsgsift).string();
  const std::string exe_link = "/proc/" + std::to_string(pid) + "/exe";
  char exe[PATH_MAX];
  while (Clock::now() < end) {
    const ssize_t n = readlink(exe_link.c_str(), exe, sizeof exe);
    if (n > 0 && std::string(exe, static_cast<std::size_t>(n)) == program) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool wait_until_open(pid_t pid, const std::filesystem::path& path,
                     std::chrono::milliseconds limit) {
  // The end is fixed before the wait for the exec, so both waits share one limit: if the start
  // takes 3 of 5 seconds, 2 remain for the open.
  const Clock::time_point end = Clock::now() + limit;
  if (!wait_until_running(pid, limit)) return false;
  while (Clock::now() < end) {
    for (int fd = 0; fd < 64; ++fd) {
      // The link names the file really opened, so the path must be absolute and free of symbolic
      // links: a file opened through a link to /dev/zero shows as /dev/zero.
      if (descriptor_target(pid, fd) == path.string()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool wait_until_asleep_in_poll(pid_t pid, std::chrono::milliseconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  // The file names the call only while the process is blocked in it; "running" otherwise.
  const std::string syscall = "/proc/" + std::to_string(pid) + "/syscall";
  while (Clock::now() < end) {
    std::ifstream in(syscall);
    long number = -1;
    // The word "running" fails to parse as a number, so it is no match. The file is opened anew
    // each round to get the current state.
    if (in >> number && (number == SYS_poll || number == SYS_ppoll)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

NoCoreFiles::NoCoreFiles() {
  getrlimit(RLIMIT_CORE, &saved_);
  rlimit none = saved_;
  // Only the soft limit drops. The hard limit stays, so the destructor can raise the soft one
  // again without privileges.
  none.rlim_cur = 0;
  setrlimit(RLIMIT_CORE, &none);
}

NoCoreFiles::~NoCoreFiles() {
  setrlimit(RLIMIT_CORE, &saved_);
}

}  // namespace msgsift::testing

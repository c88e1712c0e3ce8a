/*
 * Forks a child that shares one anonymous mapping with its parent and runs the work there. The
 * parent waits for the child to end before it copies the text out, so the two need no lock. Once
 * the mapping exists, both ways out of the parent unmap it.
 */
#include "support/child.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>

namespace msgsift::testing {
namespace {

// The shared memory: the text's length, then the text. Only the pages written are ever given
// memory.
constexpr std::size_t kRoom = std::size_t{64} << 20;
constexpr std::size_t kTextRoom = kRoom - sizeof(std::size_t);

}  // namespace

ChildResult run_in_child(const std::function<std::string()>& work) {
  ChildResult result;
  void* shared = mmap(nullptr, kRoom, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (shared == MAP_FAILED) {
    result.failed = "mmap";
    return result;
  }
  auto* const length = static_cast<std::size_t*>(shared);
  char* const text_room = static_cast<char*>(shared) + sizeof(std::size_t);
  *length = 0;
  const pid_t pid = fork();
  if (pid < 0) {
    munmap(shared, kRoom);
    result.failed = "fork";
    return result;
  }
  if (pid == 0) {
    std::string text;
    try {
      text = work();
    } catch (const std::exception& e) {
      text = std::string("child error: ") + e.what();
    }
    if (text.size() > kTextRoom) _exit(3);
    // The length is stored after the bytes: a child that ends before this point leaves the 0 set
    // before the fork, and the parent then copies nothing.
    std::memcpy(text_room, text.data(), text.size());
    *length = text.size();
    _exit(0);
  }
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  result.text.assign(text_room, *length);
  munmap(shared, kRoom);
  return result;
}

}  // namespace msgsift::testing

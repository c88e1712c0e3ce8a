// What every fuzz target shares: a check that stops the process (libFuzzer reports it as a
// crash), a whole run of the program's code inside run_session, and a private scratch directory
// for the targets that work on files.
//
// Plain C++ only: the same targets are linked with tests/fuzz_replay_main.cpp in the normal
// build, which feeds them the saved corpora without clang.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "rt/session/session.h"

namespace msgsift::fuzz {

// A broken promise: say which, and stop.
[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail (%zu bytes):", detail.size());
    for (std::size_t i = 0; i < detail.size() && i < 256; ++i)
      std::fprintf(stderr, " %02X", static_cast<unsigned char>(detail[i]));
    std::fprintf(stderr, "\n");
  }
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) broken(what, detail);
}

// One run of `body` as the program runs: its exit code and the redirected console stream.
struct Outcome {
  int exit_code = -1;
  std::string output;
};

// The body is given the run's session (its files and console) when it takes one.
template <typename Body>
Outcome run_body(const Body& body, const std::string& keys = {}) {
  Outcome outcome;
  const auto whole_run = [&](Session& session) {
    if constexpr (std::is_invocable_v<const Body&, Session&>) {
      body(session);
    } else {
      body();
    }
  };
  outcome.exit_code = run_session(
      whole_run,
      SessionOptions{.console = {.captured_output = &outcome.output, .scripted_keys = keys}});
  return outcome;
}

// The failure message of the report that ends `output` ("" when it does not end with one). A
// failing run writes its report last: CR LF, the message, " in module ", the module name,
// " at address ", the location (four hexadecimal digits, ":", four more) and CR LF. Only the
// tail is looked at: what the run showed before it may be long, and every comparison made there
// would go through the fuzzer's comparison hooks.
inline std::string reported_failure(std::string_view output) {
  static const std::string kTail =
      std::string(" in module ") + std::string(kModuleName) + " at address ";
  constexpr std::size_t kLocation = 9;
  constexpr std::size_t kLongestMessage = 64;  // more than any failure message
  const std::size_t after_message = kTail.size() + kLocation + 2;
  if (output.size() < after_message + 2) return {};
  const std::size_t tail = output.size() - after_message;
  if (output.substr(tail, kTail.size()) != kTail || output.substr(output.size() - 2) != "\r\n")
    return {};
  const std::size_t lowest = tail > kLongestMessage + 2 ? tail - kLongestMessage - 2 : 0;
  for (std::size_t start = tail - 2;; --start) {
    if (output[start] == '\r' && output[start + 1] == '\n')
      return std::string(output.substr(start + 2, tail - start - 2));
    if (start == lowest) return {};
  }
}

// Exit code 0 with no report, or 255 with a report whose message is one of `allowed`.
inline void check_ending(const Outcome& outcome, std::initializer_list<std::string_view> allowed) {
  if (outcome.exit_code == kExitNormal) return;
  check(outcome.exit_code == kExitFailure, "exit code is neither 0 nor 255");
  const std::string message = reported_failure(outcome.output);
  check(!message.empty(), "exit code 255 without a failure report", outcome.output);
  for (std::string_view m : allowed) {
    if (message == m) return;
  }
  broken("a failure this input cannot cause", message);
}

// Where the scratch directory goes: MSGSIFT_FUZZ_SCRATCH when it is set, else /dev/shm when it
// is a memory file system, else the temporary directory. On a memory file system emptying and
// writing the files of every input costs no disk work (on a disk with online discard each
// truncation waits for the device).
inline std::filesystem::path scratch_parent() {
  if (const char* chosen = std::getenv("MSGSIFT_FUZZ_SCRATCH"); chosen != nullptr && *chosen)
    return chosen;
  struct statfs info {};
  if (statfs("/dev/shm", &info) == 0 && info.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK) == 0)
    return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// Moves the process into a fresh directory of its own, once; removed again at a normal exit.
inline void enter_scratch_directory() {
  static std::optional<std::filesystem::path> scratch;
  if (scratch) return;
  std::string templ = (scratch_parent() / "msgsift-fuzz-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) broken("mkdtemp failed", templ);
  scratch = templ;
  if (chdir(templ.c_str()) != 0) broken("chdir into the scratch directory failed");
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(*scratch, ignored);
  });
}

// Keeps the memory that one input's run gives back for the next one: without this the C library
// hands the top of the heap back to the system after every run (the numbered files' windows
// sit there) and the next run takes it again, page by page. No effect under a sanitizer, which
// brings its own allocator.
inline void keep_freed_memory() {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

// The names in the current directory.
inline std::vector<std::string> directory_names() {
  std::vector<std::string> names;
  DIR* dir = opendir(".");
  if (dir == nullptr) broken("cannot list the scratch directory");
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Empties every file of the current directory where it stands (the targets create nothing but
// files), which costs less than removing them and making them again. A run makes of an empty
// file what it makes of a missing one: each file is written by the target first, emptied by the
// run, or opened for binary work, which makes a missing file as an empty one.
inline void empty_directory() {
  for (const std::string& name : directory_names()) {
    if (truncate(name.c_str(), 0) != 0) broken("cannot empty a file of the last input", name);
  }
}

inline void put_file(const char* name, std::string_view bytes) {
  const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) broken("cannot create an input file", name);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) broken("cannot write an input file", name);
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

// The bytes of a file, or nullopt when it does not exist.
inline std::optional<std::string> get_file(const char* name) {
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (fstat(fd, &info) != 0) broken("cannot look at a file", name);
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) broken("cannot read a file", name);
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return bytes;
}

inline std::string upper(std::string_view name) {
  std::string result(name);
  for (char& ch : result) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return result;
}

// The names in the current directory, listed once for all the checks of one input.
class Listing {
 public:
  Listing() : names_(directory_names()) {}

  // The bytes of the file whose name is `name` in any letter case, or nullopt.
  std::optional<std::string> file_any_case(std::string_view name) const {
    const std::string wanted = upper(name);
    for (const std::string& entry : names_) {
      if (upper(entry) == wanted) return get_file(entry.c_str());
    }
    return std::nullopt;
  }

  // Every name is one of `allowed` (upper case), and no two names differ only in letter case.
  void check_only(std::initializer_list<std::string_view> allowed) const {
    std::vector<std::string> seen;
    for (const std::string& entry : names_) {
      const std::string name = upper(entry);
      bool known = false;
      for (std::string_view a : allowed) known = known || name == a;
      if (!known) broken("a file that the run does not write", name);
      for (const std::string& earlier : seen) {
        if (earlier == name) broken("one file under two names", name);
      }
      seen.push_back(name);
    }
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace msgsift::fuzz

// The entry points of a target that works on files in its scratch directory: the directory is
// entered once and its files emptied before every input, then one_input(bytes) checks the input
// and gives what libFuzzer expects back (0, or -1 to keep the input out of the corpus).
#define MSGSIFT_FUZZ_FILES_TARGET(one_input)                                          \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                                \
    msgsift::fuzz::keep_freed_memory();                                               \
    msgsift::fuzz::enter_scratch_directory();                                         \
    return 0;                                                                         \
  }                                                                                   \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    msgsift::fuzz::enter_scratch_directory();                                         \
    msgsift::fuzz::empty_directory();                                                 \
    return one_input(std::string_view(reinterpret_cast<const char*>(data), size));    \
  }

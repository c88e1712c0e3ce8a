// What every fuzz target shares: a check that stops the process (libFuzzer reports it as a
// crash), a whole run of the program's code inside run_session, and a private scratch directory
// for the targets that work on files.
//
// Plain C++ only: the same targets are linked with tests/fuzz_replay_main.cpp in the normal
// build, which feeds them the saved corpora without clang.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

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
      whole_run, SessionOptions{.captured_output = &outcome.output, .scripted_keys = keys});
  return outcome;
}

// The failure message of the report in `output` ("" when there is none). The report is CR LF,
// the message, " in module MSGSIFT  at address ", the location and CR LF.
inline std::string reported_failure(const std::string& output) {
  static const std::string kTail =
      std::string(" in module ") + std::string(kModuleName) + " at address ";
  const std::size_t tail = output.rfind(kTail);
  if (tail == std::string::npos) return {};
  const std::size_t start = output.rfind("\r\n", tail);
  if (start == std::string::npos) return {};
  return output.substr(start + 2, tail - start - 2);
}

// Exit code 0 with no report, or 255 with a report whose message is one of `allowed`.
inline void check_ending(const Outcome& outcome, std::initializer_list<std::string_view> allowed) {
  const std::string message = reported_failure(outcome.output);
  if (outcome.exit_code == kExitNormal) return;
  check(outcome.exit_code == kExitFailure, "exit code is neither 0 nor 255");
  check(!message.empty(), "exit code 255 without a failure report", outcome.output);
  for (std::string_view m : allowed) {
    if (message == m) return;
  }
  broken("a failure this input cannot cause", message);
}

// Moves the process into a fresh directory of its own, once; removed again at a normal exit.
inline void enter_scratch_directory() {
  static std::optional<std::filesystem::path> scratch;
  if (scratch) return;
  std::string templ = (std::filesystem::temp_directory_path() / "msgsift-fuzz-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) broken("mkdtemp failed");
  scratch = templ;
  if (chdir(templ.c_str()) != 0) broken("chdir into the scratch directory failed");
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(*scratch, ignored);
  });
}

// The names in the current directory.
inline std::set<std::string> directory_names() {
  std::set<std::string> names;
  DIR* dir = opendir(".");
  if (dir == nullptr) broken("cannot list the scratch directory");
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(dir);
  return names;
}

// Empties the current directory (files only: the targets create nothing else).
inline void clear_directory() {
  for (const std::string& name : directory_names()) {
    if (unlink(name.c_str()) != 0) broken("cannot remove a file of the last input", name);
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
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return bytes;
}

inline std::string upper(std::string name) {
  for (char& ch : name) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return name;
}

// The names in the directory, upper-cased: the program names files without regard to case.
inline std::set<std::string> upper_directory_names() {
  std::set<std::string> names;
  for (const std::string& name : directory_names()) names.insert(upper(name));
  return names;
}

// The bytes of the file whose name is `name` in any letter case, or nullopt.
inline std::optional<std::string> get_file_any_case(const std::string& name) {
  for (const std::string& entry : directory_names()) {
    if (upper(entry) == upper(name)) return get_file(entry.c_str());
  }
  return std::nullopt;
}

}  // namespace msgsift::fuzz

// The entry points of a target that works on files in its scratch directory: the directory is
// entered once and emptied before every input, then one_input(bytes) checks the input and gives
// what libFuzzer expects back (0, or -1 to keep the input out of the corpus).
#define MSGSIFT_FUZZ_FILES_TARGET(one_input)                                          \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                                \
    msgsift::fuzz::enter_scratch_directory();                                         \
    return 0;                                                                         \
  }                                                                                   \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    msgsift::fuzz::enter_scratch_directory();                                         \
    msgsift::fuzz::clear_directory();                                                 \
    return one_input(std::string_view(reinterpret_cast<const char*>(data), size));    \
  }

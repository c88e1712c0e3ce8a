// The states in which a run waits or works with no end in sight, for the tests that end a run in
// each of them with a terminating signal: how the directory is made, the command line, how the
// test knows the run has reached the state, and what the run must leave in its files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace msgsift::testing {

// A file a stopped run leaves and the bytes it must hold ("(none)": the file must not exist;
// "(empty or none)": no bytes, if it exists).
struct FileCheck {
  std::string name;
  std::string bytes;
};
// The file's bytes, or "(none)" when there is no such file.
std::string contents(const std::filesystem::path& path);
// Checks each file of `files` in dir.
void expect_files(const std::filesystem::path& dir, const std::vector<FileCheck>& files);

// One state: how the directory is made, the command line, and how the test knows the run is
// in that state (given the run's process and the directory).
struct StopState {
  std::string what;
  std::vector<std::string> args;
  std::function<void(const std::filesystem::path&)> make;
  std::function<void(pid_t, const std::filesystem::path&)> reached;
  std::vector<FileCheck> files;
};

// Makes a FIFO at path.
void make_fifo(const std::filesystem::path& path);

// The states of every way of running, with standard input and output redirected or at a
// terminal: a capture from a FIFO nobody writes, and a capture of an endless stream of bytes 0.
// Each is reached `settle` after the run has opened what it reads.
std::vector<StopState> waiting_states(std::chrono::milliseconds settle);

}  // namespace msgsift::testing

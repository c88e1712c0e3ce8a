// Whole runs of the built msgsift in a scratch directory with redirected standard input and
// output (made by support/launch.h), and small file helpers for the tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/launch.h"

namespace msgsift::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  std::string output;  // everything written to standard output
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;      // the signal that ended it, else 0
};

// Runs the msgsift binary with these arguments in directory cwd, stdin fed from `input`
// (then closed), stdout captured, stderr inherited.
RunResult run_msgsift(const std::vector<std::string>& arguments, const std::string& input,
                      const std::filesystem::path& cwd);

// The same with standard error collected too, apart from standard output.
struct RunWithErrors {
  RunResult result;
  std::string errors;  // everything written to standard error
};
RunWithErrors run_msgsift_with_errors(const std::vector<std::string>& arguments,
                                      const std::string& input, const std::filesystem::path& cwd);
// The same in an environment with these changes; standard error inherited, and left out of the
// result, unless `collect_errors`.
RunWithErrors run_msgsift_with_errors(const std::vector<std::string>& arguments,
                                      const std::string& input, const std::filesystem::path& cwd,
                                      const EnvironmentChanges& environment,
                                      bool collect_errors = true);

// One run as run_msgsift gives it, measured by /usr/bin/time: peak_kilobytes is the program's own
// peak resident size (wait4 on a child of the test process would count the test process's size
// at the fork too), or -1 when it could not be measured.
struct MeasuredRun {
  RunResult result;
  long peak_kilobytes = -1;
};
MeasuredRun run_msgsift_measured(const std::vector<std::string>& arguments,
                                 const std::string& input, const std::filesystem::path& cwd);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// What a shell command wrote to its standard output, and how it ended: the exit status, or -1
// when it did not exit normally (or could not be started).
struct ShellOutput {
  int status = -1;
  std::string text;
};

// Runs a shell command through /bin/sh; its standard output (and standard error when the
// command redirects it there) in text.
ShellOutput shell(const std::string& command);
// Whether the shell finds a command of that name.
bool have_command(const std::string& name);
// The path as one word of a shell command: in single quotes, its own quotes escaped.
std::string shell_quoted(const std::filesystem::path& path);
// The text's lines, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// Replaces every failure location ("XXXX:XXXX" after " at address ") by "####:####".
std::string mask_location(std::string text);

}  // namespace msgsift::testing

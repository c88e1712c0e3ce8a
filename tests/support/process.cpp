/*
 * Each run of msgsift is described as a Launch and handed to run, whose result is copied into the
 * structures the tests compare. The plain run_msgsift forms lead to the one that takes environment
 * changes; the measured form starts /usr/bin/time around the binary and reads the peak size from a
 * file. The other helpers handle files, shell commands and text: read_file and write_file throw
 * when a file cannot be opened, while shell reports a failure in its status.
 */
#include "support/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace msgsift::testing {

ScratchDir::ScratchDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "msgsift-test-XXXXXX").string();
  // mkdtemp overwrites the six X in place, so it needs a writable string, and the path is taken
  // from it only afterwards.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The owner's rights come back first, since a directory that a test made read-only could not be
  // emptied. Both calls take an error code because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

RunResult run_msgsift(const std::vector<std::string>& arguments, const std::string& input,
                      const std::filesystem::path& cwd) {
  return run_msgsift_with_errors(arguments, input, cwd, {}, false).result;
}

RunWithErrors run_msgsift_with_errors(const std::vector<std::string>& arguments,
                                      const std::string& input, const std::filesystem::path& cwd) {
  return run_msgsift_with_errors(arguments, input, cwd, {});
}

RunWithErrors run_msgsift_with_errors(const std::vector<std::string>& arguments,
                                      const std::string& input, const std::filesystem::path& cwd,
                                      const EnvironmentChanges& environment, bool collect_errors) {
  Launch launch;
  launch.arguments = arguments;
  launch.cwd = cwd;
  launch.environment = environment;
  launch.input = Stream::text_through_pipe(input);
  launch.output = Stream::pipe();
  // A file of no name, so that a standard error of any size never holds the run up.
  launch.errors = collect_errors ? Stream::memory() : Stream::inherited();
  const Ran ran = run(launch);
  return {{ran.output, ran.ended.exit_code, ran.ended.signal}, ran.errors};
}

MeasuredRun run_msgsift_measured(const std::vector<std::string>& arguments,
                                 const std::string& input, const std::filesystem::path& cwd) {
  MeasuredRun run;
  // Without the tool nothing is run: the caller gets the default result, with exit code and peak
  // both -1.
  if (access("/usr/bin/time", X_OK) != 0) return run;
  ScratchDir files;  // the figure, outside the directory under test
  const std::filesystem::path peak = files / "peak";
  Launch launch;
  launch.program = "/usr/bin/time";
  launch.arguments = {"-f", "%M", "-o", peak.string(), kMsgsift};
  launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
  launch.cwd = cwd;
  launch.input = Stream::memory(input);
  launch.output = Stream::memory();
  // The qualified name is needed because the local variable run hides the function.
  const Ran ran = testing::run(launch);
  run.result.exit_code = ran.ended.exit_code;
  run.result.output = ran.output;
  // After a non-zero exit the figure follows a line that says so: it is the last line.
  const std::string figures = read_file(peak);
  // The search starts before the final line feed. For "failed\n5120\n" it finds the feed after
  // "failed", so the number is read from "5120"; for "5120\n" it finds none and reading starts at
  // 0. Texts shorter than two bytes are kept out because size() - 2 would wrap around.
  const std::size_t last_line =
      figures.size() < 2 ? std::string::npos : figures.find_last_of('\n', figures.size() - 2);
  const long kb = std::atol(figures.c_str() + (last_line == std::string::npos ? 0 : last_line + 1));
  // atol gives 0 for text that does not start with a number, which leaves the peak at -1.
  if (kb > 0) run.peak_kilobytes = kb;
  return run;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string mask_location(std::string text) {
  const std::string marker = " at address ";
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + 1)) {
    const std::size_t start = at + marker.size();
    // The location is nine characters with the colon fifth, so "0012:00AB" becomes "####:####".
    // The length is tested first, which keeps the index inside the text, and the equal length
    // leaves the rest of the text in place.
    if (start + 9 <= text.size() && text[start + 4] == ':') text.replace(start, 9, "####:####");
  }
  return text;
}

ShellOutput shell(const std::string& command) {
  ShellOutput out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  // Appending by count keeps zero bytes in the output; fread returns 0 at the end or on an error.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.text.append(buffer, n);
  const int status = pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

bool have_command(const std::string& name) {
  return shell("command -v " + name + " >/dev/null 2>&1").status == 0;
}

std::string shell_quoted(const std::filesystem::path& path) {
  std::string q = "'";
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote added and the quoting reopened: it's becomes 'it'\''s'.
  for (const char c : path.string()) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A line feed at the very end adds no empty line, but empty lines between others count:
  // "a\n\nb\n" gives "a", "" and "b". Carriage returns stay in the lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace msgsift::testing

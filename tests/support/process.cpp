#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace msgsift::testing {

ScratchDir::ScratchDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "msgsift-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// The test's own environment with these changes, as execve takes it.
std::vector<std::string> changed_environment(const EnvironmentChanges& changes) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool changed = false;
    for (const auto& [name, value] : changes) changed = changed || entry.rfind(name + "=", 0) == 0;
    if (!changed) entries.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// run_msgsift, with standard error going to `error_fd` when that is not -1, in the test's own
// environment with these changes.
RunResult run_with_error_fd(const std::vector<std::string>& arguments, const std::string& input,
                            const std::filesystem::path& cwd, int error_fd,
                            const EnvironmentChanges& environment = {}) {
  // Made before the fork: the child only execs.
  std::vector<std::string> entries = changed_environment(environment);
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    if (error_fd >= 0) {
      dup2(error_fd, 2);
      close(error_fd);
    }
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    std::string binary = MSGSIFT_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copies(arguments);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  // A program that ends before it has read all of its input closes the pipe: the feeder's write
  // then fails with EPIPE instead of killing the test.
  signal(SIGPIPE, SIG_IGN);
  // Feed standard input from a thread so a large input cannot deadlock against a full stdout.
  std::thread feeder([fd = in_pipe[1], &input] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = write(fd, input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  });
  RunResult result;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out_pipe[0]);
  feeder.join();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace

RunResult run_msgsift(const std::vector<std::string>& arguments, const std::string& input,
                      const std::filesystem::path& cwd) {
  return run_with_error_fd(arguments, input, cwd, -1);
}

RunWithErrors run_msgsift_with_errors(const std::vector<std::string>& arguments,
                                      const std::string& input, const std::filesystem::path& cwd) {
  return run_msgsift_with_errors(arguments, input, cwd, {});
}

RunWithErrors run_msgsift_with_errors(const std::vector<std::string>& arguments,
                                      const std::string& input, const std::filesystem::path& cwd,
                                      const EnvironmentChanges& environment) {
  // A file of no name, so that a standard error of any size never holds the run up.
  const int error_fd = memfd_create("msgsift-stderr", MFD_CLOEXEC);
  if (error_fd < 0) throw std::runtime_error("memfd_create failed");
  RunWithErrors run;
  run.result = run_with_error_fd(arguments, input, cwd, error_fd, environment);
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = pread(error_fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.errors.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  close(error_fd);
  return run;
}

MeasuredRun run_msgsift_measured(const std::vector<std::string>& arguments,
                                 const std::string& input, const std::filesystem::path& cwd) {
  MeasuredRun run;
  if (access("/usr/bin/time", X_OK) != 0) return run;
  ScratchDir files;  // input, output and the figure, outside the directory under test
  const std::filesystem::path in = files / "input";
  const std::filesystem::path out = files / "output";
  const std::filesystem::path peak = files / "peak";
  write_file(in, input);
  const pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    const int in_fd = open(in.c_str(), O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in_fd < 0 || out_fd < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    std::vector<std::string> all = {"/usr/bin/time", "-f",          "%M", "-o",
                                    peak.string(),   MSGSIFT_BINARY};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.result.exit_code = WEXITSTATUS(status);
  run.result.output = read_file(out);
  // After a non-zero exit the figure follows a line that says so: it is the last line.
  const std::string figures = read_file(peak);
  const std::size_t last_line =
      figures.size() < 2 ? std::string::npos : figures.find_last_of('\n', figures.size() - 2);
  const long kb = std::atol(figures.c_str() + (last_line == std::string::npos ? 0 : last_line + 1));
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
    if (start + 9 <= text.size() && text[start + 4] == ':') text.replace(start, 9, "####:####");
  }
  return text;
}

ShellOutput shell(const std::string& command) {
  ShellOutput out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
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
  for (const char c : path.string()) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace msgsift::testing

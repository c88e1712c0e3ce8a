/*
 * Drives a shell in a detached tmux session on a socket of its own, with each action and each
 * question sent as a tmux command of its own. What the pane shows is asked afresh through screen()
 * and format(), so the waiting methods just poll these until the state fits or the deadline
 * passes. program() starts from the shell's pid, as tmux reports it, and finds msgsift beneath it
 * through /proc.
 */
#include "support/pane.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "rt/console/cp437.h"
#include "support/tmux.h"

namespace msgsift::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Pane::Pane(int columns, int rows, const std::filesystem::path& dir) : rows_(rows) {
  socket_ = fresh_tmux_socket("msgsift-pane-");
  int status = -1;
  // The shell, and the programs it runs, in a UTF-8 locale whatever the test's own: the program
  // shows its glyphs in the locale's characters.
  tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(columns), "-y", std::to_string(rows),
        "-c", dir.string(), "env PS1='$ ' LC_ALL=C.UTF-8 bash --norc --noprofile", ";",
        "set-option", "-g", "status", "off"},
       &status);
  // Typing starts once the shell shows its prompt, else the echo of early keys garbles it.
  started_ = status == 0 && wait_for([](const Screen& s) { return s[0] == "$"; });
}

Pane::~Pane() {
  close();
}

// Clearing started_ makes a second call do nothing, so a test may close the pane itself and still
// let the destructor run.
void Pane::close() {
  if (started_) tmux({"kill-server"});
  started_ = false;
}

std::string Pane::tmux(std::vector<std::string> args, int* status) {
  const CommandResult r = tmux_on(socket_, std::move(args), StandardError::Collected);
  if (status != nullptr) *status = r.status;
  return r.output;
}

void Pane::type(const std::string& line) {
  tmux({"send-keys", "-t", "t", "-l", line});
  tmux({"send-keys", "-t", "t", "Enter"});
}

void Pane::key(const std::string& name, bool literal) {
  if (literal) {
    tmux({"send-keys", "-t", "t", "-l", name});
  } else {
    tmux({"send-keys", "-t", "t", name});
  }
}

void Pane::resize(int columns, int rows) {
  rows_ = rows;
  tmux({"resize-window", "-t", "t", "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

Screen Pane::screen(bool attributes) {
  std::istringstream lines(attributes ? tmux({"capture-pane", "-p", "-e", "-t", "t"})
                                      : tmux({"capture-pane", "-p", "-t", "t"}));
  Screen s;
  for (std::string line; std::getline(lines, line);) s.push_back(line);
  // However few lines the capture gave, there are rows_ strings afterwards, so a predicate may
  // index a row directly, as the constructor's does with s[0].
  s.resize(static_cast<std::size_t>(rows_));
  return s;
}

std::string Pane::format(const std::string& f) {
  std::string out = tmux({"display-message", "-p", "-t", "t", f});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::pair<int, int> Pane::cursor() {
  // tmux counts from 0. An empty answer leaves both values at -1, so the result is {0, 0}, which
  // is no 1-based position.
  std::istringstream in(format("#{cursor_y} #{cursor_x}"));
  int y = -1;
  int x = -1;
  in >> y >> x;
  return {y + 1, x + 1};
}

bool Pane::cursor_shown() {
  return format("#{cursor_flag}") == "1";
}

bool Pane::given_back() {
  // With 24 rows the whole screen is the region 0-23, so the expected answer is "1 1 0-23". This
  // relies on rows_ following each resize.
  return format("#{cursor_flag} #{wrap_flag} #{scroll_region_upper}-#{scroll_region_lower}") ==
         "1 1 0-" + std::to_string(rows_ - 1);
}

bool Pane::wait_for(const std::function<bool(const Screen&)>& ready,
                    std::chrono::milliseconds deadline) {
  const Clock::time_point end = Clock::now() + deadline;
  for (;;) {
    // The screen is looked at before the clock, so even a deadline of 0 ms gets one look; shows()
    // depends on that.
    if (ready(screen())) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool Pane::wait_for_text(const std::string& text, std::chrono::milliseconds deadline) {
  return wait_for(
      [&](const Screen& s) {
        for (const std::string& line : s) {
          if (line.find(text) != std::string::npos) return true;
        }
        return false;
      },
      deadline);
}

bool Pane::wait_for_format(const std::string& f, const std::string& value,
                           std::chrono::milliseconds deadline) {
  const Clock::time_point end = Clock::now() + deadline;
  while (format(f) != value) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool Pane::shows(const std::string& text) {
  return wait_for_text(text, 0ms);
}

std::string Pane::dump() {
  std::string out = "\n--- pane ---\n";
  int row = 1;
  for (const std::string& line : screen()) out += std::to_string(row++) + "|" + line + "\n";
  return out;
}

pid_t Pane::program() {
  const pid_t shell = static_cast<pid_t>(std::atol(format("#{pane_pid}").c_str()));
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The name stands in parentheses and may hold spaces or parentheses itself, hence the first
    // '(' and the last ')'. In "70 (a) b) S 50" the name is "a) b", and the rest, from two
    // characters past the last ')', starts with state S and parent 50.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    // A zombie still has its entry in /proc, but it has ended and must not be taken for a running
    // program.
    if (state == 'Z') continue;
    parent[pid] = ppid;
    name[pid] = line.substr(open + 1, close - open - 1);
  }
  closedir(proc);
  for (const auto& [pid, comm] : name) {
    if (comm != "msgsift") continue;
    // Climbs from parent to parent, so msgsift is found behind a wrapper too: with shell 100,
    // wrapper 120 and msgsift 130, p goes 120, then 100. A pid that was not recorded reads as 0
    // from the map and ends the climb.
    for (pid_t p = parent[pid]; p > 1; p = parent[p]) {
      if (p == shell) return pid;
    }
  }
  return -1;
}

pid_t Pane::wait_for_program(std::chrono::milliseconds deadline) {
  const Clock::time_point end = Clock::now() + deadline;
  pid_t pid = program();
  while (pid < 0 && Clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    pid = program();
  }
  return pid;
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  // The state letter is two characters past the last ')': in "7 (x) Z 1" that is index 6, a
  // zombie. A line too short to hold a state counts as gone as well.
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

std::chrono::milliseconds wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
  const Clock::time_point start = Clock::now();
  while (!process_gone(pid)) {
    if (Clock::now() - start > limit) return std::chrono::milliseconds(-1);
    std::this_thread::sleep_for(1ms);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

std::string utf8_of(const std::string& cp437) {
  std::string out;
  for (const char ch : cp437) out += cp437_utf8(static_cast<unsigned char>(ch));
  return out;
}

}  // namespace msgsift::testing

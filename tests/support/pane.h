// One pane of a private tmux server running a plain shell: the terminal of the tests that look
// at what a user sees (cells, cursor, terminal settings) and at the msgsift process under it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace msgsift::testing {

using Screen = std::vector<std::string>;

class Pane {
 public:
  // A pane of `columns` x `rows` running bash (no profile, prompt "$ ") in `dir`, once the shell
  // shows its prompt.
  Pane(int columns, int rows, const std::filesystem::path& dir);
  ~Pane();
  Pane(const Pane&) = delete;
  Pane& operator=(const Pane&) = delete;

  bool started() const { return started_; }
  // Closes the terminal: the tmux server goes, and with it the pane's terminal (a hang-up for
  // everything still running on it).
  void close();

  // Types a command line and presses Enter.
  void type(const std::string& line);
  // Presses one key by tmux's name for it (y, Space, Escape, F1), or sends text as typed
  // (`literal`).
  void key(const std::string& name, bool literal = false);
  void resize(int columns, int rows);

  // The rows as shown, trailing blanks dropped, one string of UTF-8 per row; with `attributes`,
  // with the sequences that set their attributes and character set (SO and SI around cells in
  // the line-drawing set).
  Screen screen(bool attributes = false);
  // A tmux format of the pane (#{cursor_flag}, #{wrap_flag}, ...).
  std::string format(const std::string& f);
  // The cursor, 1-based (row, column), and whether it is shown.
  std::pair<int, int> cursor();
  bool cursor_shown();
  // The cursor shown, no scroll region and autowrap on: the terminal as a shell expects it.
  bool given_back();

  bool wait_for(const std::function<bool(const Screen&)>& ready,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));
  bool wait_for_text(const std::string& text,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Polls the pane until the tmux format `f` reads `value`.
  bool wait_for_format(const std::string& f, const std::string& value,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10));
  bool shows(const std::string& text);
  // The pane's rows, numbered, for failure messages.
  std::string dump();

  // The msgsift process running under the pane's shell, or -1.
  pid_t program();
  pid_t wait_for_program(std::chrono::milliseconds deadline = std::chrono::seconds(10));

 private:
  std::string tmux(std::vector<std::string> args, int* status = nullptr);

  std::string socket_;
  int rows_;
  bool started_ = false;
};

// Whether the process is gone (a zombie counts as gone: only its parent's wait is left).
bool process_gone(pid_t pid);
// Waits until the process is gone; how long that took, or -1 ms past the limit.
std::chrono::milliseconds wait_until_gone(pid_t pid, std::chrono::milliseconds limit);

// The code-page-437 text as the terminal shows it, in UTF-8.
std::string utf8_of(const std::string& cp437);

}  // namespace msgsift::testing

// Running part of a test in a forked child of the test process, for what must not touch the test
// process itself: lowered resource limits, a private mount namespace, another user id, a run that
// may fail or die.
#pragma once

#include <functional>
#include <string>

namespace msgsift::testing {

// How a child ran.
struct ChildResult {
  std::string failed;  // "mmap" or "fork" when no child could be made, else ""
  std::string text;    // what the work returned, as the child handed it back
  int status = -1;     // the child's wait status
};

// Runs `work` in a forked child and gives back the text it returned and how the child ended. The
// child hands the text back in memory shared with the test process, so that it holds no
// descriptor the test did not open (tests of descriptor limits see their own alone), and ends
// with _exit(0), or _exit(3) for a text of more than 64 MiB; the work may end the child sooner
// with an _exit of its own, and the text is then "". An exception out of the work is returned as
// "child error: " and its message. The child never returns into the test.
ChildResult run_in_child(const std::function<std::string()>& work);

}  // namespace msgsift::testing

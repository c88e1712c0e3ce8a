// The standard streams against the run's files: the paths that name a descriptor, and a capture
// that is the run's own terminal, refused at once through the built program in tmux.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "rt/files/streams.h"
#include "support/pane.h"
#include "support/process.h"
#include "support/tmux.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

const std::string kEarlier = "an earlier message file";

// The paths that name a descriptor of the process, which may be its own standard stream and are
// read from the descriptor itself when they cannot be opened again; nothing else is one.
TEST(DescriptorPaths, NameTheirDescriptorAndNothingElse) {
  const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/";
  const std::vector<std::pair<std::string, int>> cases = {
      {"/dev/stdin", 0},
      {"/dev/stdout", 1},
      {"/dev/stderr", 2},
      {"/dev/fd/0", 0},
      {"/dev/fd/63", 63},
      {"/proc/self/fd/3", 3},
      {own + "7", 7},
      {"/dev/fd/", -1},
      {"/dev/fd/3x", -1},
      {"/dev/fd/-1", -1},
      {"/dev/fd/+1", -1},
      {"/dev/fd/99999999999", -1},
      {"/proc/1/fd/3", getpid() == 1 ? 3 : -1},
      {"dev/stdin", -1},
      {"/dev/stdin/", -1},
      {"/dev/tty", -1},
      {"CAPTURE.TXT", -1},
  };
  for (const auto& [path, descriptor] : cases) {
    EXPECT_EQ(descriptor_named(path), descriptor) << path;
  }
}

// A capture that is the terminal the run takes its keys from, typed at a shell's prompt, is
// refused at once: the report and the end prompt come without a key typed, a key ends it, the
// note follows, and the terminal is as the shell had it. Read as a capture instead, the terminal
// would have been raw, with no key to end it.
TEST(StandardStreams, ACaptureThatIsTheTerminalIsRefusedAtOnce) {
  if (!testing::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  for (const std::string capture : {"/dev/stdin", "/dev/tty", "/dev/fd/0"}) {
    SCOPED_TRACE(capture);
    ScratchDir dir;
    write_file(dir / "MYBBS.msg", kEarlier);
    write_file(dir / "run.sh", "stty -g > before.txt\n" + std::string(MSGSIFT_BINARY) + " MYBBS " +
                                   capture +
                                   "\necho \"exit=$?\"\nstty -g > after.txt\n"
                                   "cmp -s before.txt after.txt && echo 'stty same' || "
                                   "echo 'stty changed'\n");
    testing::Pane pane(80, 25, dir.path());
    ASSERT_TRUE(pane.started());
    pane.type("bash run.sh");
    EXPECT_TRUE(pane.wait_for_text("Hit any key to return to system", 5s)) << pane.dump();
    EXPECT_TRUE(pane.shows("Path/File access error in module MSGSIFT")) << pane.dump();
    // Keys typed before the prompt's pause is over are thrown away: a key again and again.
    bool finished = false;
    for (int i = 0; i < 25 && !finished; ++i) {
      pane.key("x", true);
      finished = pane.wait_for_text("stty ", 200ms);
    }
    EXPECT_TRUE(finished) << pane.dump();
    EXPECT_TRUE(pane.shows("msgsift: the capture " + capture +
                           " is this terminal: give a file, or pipe it in"))
        << pane.dump();
    EXPECT_TRUE(pane.shows("exit=255")) << pane.dump();
    EXPECT_TRUE(pane.shows("stty same")) << pane.dump();
    EXPECT_TRUE(pane.given_back()) << pane.dump();
    EXPECT_EQ(read_file(dir / "MYBBS.msg"), kEarlier);
  }
}

}  // namespace
}  // namespace msgsift

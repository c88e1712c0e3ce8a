/*
 * Describes runs that do not end by themselves, and checks the files they leave. For each state,
 * make prepares the directory before the run starts, reached blocks until the run is in the state,
 * and files goes to expect_files once the run has been stopped.
 */
#include "support/stop_states.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "fixtures/packet-builder.h"
#include "support/process.h"
#include "support/spawn.h"

namespace msgsift::testing {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  return fs::exists(path) ? read_file(path) : "(none)";
}

void expect_files(const fs::path& dir, const std::vector<FileCheck>& files) {
  for (const FileCheck& f : files) {
    if (f.bytes == "(empty or none)") {
      EXPECT_TRUE(!fs::exists(dir / f.name) || fs::file_size(dir / f.name) == 0) << f.name;
    } else {
      // A missing file reads as "(none)", so empty bytes, as for Temp.rcs, demand a file that
      // exists and holds nothing.
      EXPECT_EQ(contents(dir / f.name), f.bytes) << f.name;
    }
  }
}

void make_fifo(const fs::path& path) {
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
}

std::vector<StopState> waiting_states(std::chrono::milliseconds settle) {
  const std::string lead = lead_block("ABC");
  return {
      // Every file is open, and the lead block written, before the run waits for the writer.
      {"capture from a FIFO nobody writes",
       {"ABC", "CAP.TXT"},
       [](const fs::path& d) { make_fifo(d / "CAP.TXT"); },
       [settle](pid_t pid, const fs::path& d) {
         EXPECT_TRUE(wait_until_open(pid, d / "ABC.msg"));
         std::this_thread::sleep_for(settle);
       },
       {{"ABC.msg", lead}, {"Temp.rcs", ""}}},
      {"capture of an endless stream of bytes 0",
       {"ABC", "Z.TXT"},
       [](const fs::path& d) { fs::create_symlink("/dev/zero", d / "Z.TXT"); },
       [settle](pid_t pid, const fs::path&) {
         EXPECT_TRUE(wait_until_open(pid, "/dev/zero"));
         std::this_thread::sleep_for(settle);
       },
       {{"ABC.msg", lead}, {"Temp.rcs", ""}}},
  };
}

}  // namespace msgsift::testing

// cmake --install of this build into a temporary prefix: the binary lands in bin/, the manual
// page in share/man/man1/, the documents in share/doc/msgsift/, and the installed binary works on
// its own. And the build an installer runs, which needs none of the test tools.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "support/hardening.h"
#include "support/process.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::shell;
using testing::write_file;

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new ScratchDir;
    const auto result = shell(std::string(MSGSIFT_CMAKE_COMMAND) + " --install " +
                              testing::shell_quoted(MSGSIFT_BUILD_DIR) + " --prefix " +
                              testing::shell_quoted(prefix_->path()) + " 2>&1");
    install_status_ = result.status;
    install_log_ = result.text;
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(install_status_, 0) << install_log_; }

  static fs::path installed(const std::string& relative) { return prefix_->path() / relative; }

  static ScratchDir* prefix_;
  static int install_status_;
  static std::string install_log_;
};

ScratchDir* Install::prefix_ = nullptr;
int Install::install_status_ = -1;
std::string Install::install_log_;

TEST_F(Install, BinaryRunsFromThePrefix) {
  const fs::path binary = installed("bin/msgsift");
  ASSERT_TRUE(fs::is_regular_file(binary));
  EXPECT_EQ(shell(testing::shell_quoted(binary) + " --version").text,
            "msgsift " MSGSIFT_VERSION "\n");

  // A whole conversion with the installed binary, from a directory of its own.
  ScratchDir work;
  write_file(work / "cap.txt", "=====\r\nFrom: ANN  To: BOB\r\nSubj: HI\r\n-----\r\nHello\r\n");
  const auto run = shell("cd " + testing::shell_quoted(work.path()) + " && " +
                         testing::shell_quoted(binary) + " test cap.txt </dev/null >/dev/null");
  EXPECT_EQ(run.status, 0);
  const std::string msg = read_file(work / "TEST.msg");
  ASSERT_EQ(msg.size(), 3 * 128u);
  EXPECT_EQ(msg.substr(128 + 46, 3), "ANN");
  EXPECT_EQ(msg.substr(256, 6), "Hello\xE3");
}

TEST_F(Install, ManualPageIsWhereManLooksForIt) {
  const fs::path page = installed("share/man/man1/msgsift.1.gz");
  ASSERT_TRUE(fs::is_regular_file(page));
  EXPECT_EQ(shell("gzip -dc " + testing::shell_quoted(page)).text,
            read_file(fs::path(MSGSIFT_SOURCE_DIR) / "docs/msgsift.1"));
  if (shell("command -v man >/dev/null 2>&1").status != 0) GTEST_SKIP() << "no man";
  const auto where =
      shell("MANPATH=" + testing::shell_quoted(installed("share/man")) + " man -w msgsift");
  EXPECT_EQ(where.status, 0);
  EXPECT_EQ(fs::path(where.text.substr(0, where.text.find('\n'))), page);
}

TEST_F(Install, DocumentsAreInTheDocDirectory) {
  const fs::path source = MSGSIFT_SOURCE_DIR;
  EXPECT_EQ(read_file(installed("share/doc/msgsift/README.md")), read_file(source / "README.md"));
  EXPECT_EQ(read_file(installed("share/doc/msgsift/copyright")),
            read_file(source / "debian/copyright"));
  EXPECT_EQ(
      shell("gzip -dc " + testing::shell_quoted(installed("share/doc/msgsift/changelog.gz"))).text,
      read_file(source / "debian/changelog"));
}

// The "Hardening from ..." line of a configure's output, without its source: the flags alone.
std::string hardening_flags(const std::string& configure_output) {
  const std::size_t line = configure_output.find("-- Hardening from ");
  if (line == std::string::npos) return "(no hardening line)";
  const std::size_t flags = configure_output.find(": ", line);
  return configure_output.substr(flags, configure_output.find('\n', flags) - flags);
}

// The README's install commands on a machine with only cmake, g++ and make: the default options
// build the program and its documents alone, in Release without a warning. Finding GoogleTest,
// Google Benchmark or pkg-config is made to fail, so that a default that needs them shows here,
// and the hardening flags are the built-in ones, which a machine without dpkg-buildflags gets:
// the same as dpkg-buildflags gives here, and a binary that hardening-check passes.
TEST(PlainBuild, NeedsOnlyTheCompilerAndIsQuiet) {
  ScratchDir build;
  const std::string dir = testing::shell_quoted(build.path());
  const std::string configure_command =
      std::string(MSGSIFT_CMAKE_COMMAND) + " -S " + testing::shell_quoted(MSGSIFT_SOURCE_DIR) +
      " --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"
      " -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON";
  const auto configure =
      shell(configure_command + " -B " + dir + " -DMSGSIFT_HARDENING_FLAGS=built-in 2>&1");
  ASSERT_EQ(configure.status, 0) << configure.text;
  EXPECT_EQ(configure.text.find("Warning"), std::string::npos) << configure.text;
  EXPECT_NE(configure.text.find("-- Hardening from built-in: "), std::string::npos)
      << configure.text;
  if (testing::have_command("dpkg-buildflags")) {
    ScratchDir asking;
    const auto asked =
        shell(configure_command + " -B " + testing::shell_quoted(asking.path()) + " 2>&1");
    ASSERT_EQ(asked.status, 0) << asked.text;
    EXPECT_NE(asked.text.find("-- Hardening from dpkg-buildflags: "), std::string::npos)
        << asked.text;
    EXPECT_EQ(hardening_flags(configure.text), hardening_flags(asked.text))
        << "the built-in flags are not what dpkg-buildflags gives on this machine";
  }

  // Unix Makefiles' help lists every target the build has.
  const auto targets = shell(std::string(MSGSIFT_CMAKE_COMMAND) + " --build " + dir +
                             " --target help | sed -n 's/^\\.\\.\\. //p'");
  ASSERT_EQ(targets.status, 0);
  std::set<std::string> built;
  std::istringstream in(targets.text);
  for (std::string line; std::getline(in, line);) {
    const std::string name = line.substr(0, line.find(' '));
    if (name.rfind("msgsift", 0) == 0) built.insert(name);
  }
  EXPECT_EQ(built, (std::set<std::string>{"msgsift", "msgsift_docs", "msgsift_base",
                                          "msgsift_files", "msgsift_console", "msgsift_msgfile",
                                          "msgsift_screens", "msgsift_session", "msgsift_packet",
                                          "msgsift_capture", "msgsift_shell"}))
      << targets.text;

  const auto compile = shell(std::string(MSGSIFT_CMAKE_COMMAND) + " --build " + dir + " -j4 2>&1");
  ASSERT_EQ(compile.status, 0) << compile.text;
  EXPECT_EQ(compile.text.find("warning"), std::string::npos) << compile.text;
  EXPECT_EQ(shell(testing::shell_quoted(build / "msgsift") + " --version").text,
            "msgsift " MSGSIFT_VERSION "\n");
  if (!testing::have_command("hardening-check")) GTEST_SKIP() << "no hardening-check (devscripts)";
  auto verdict = testing::hardening_check(build / "msgsift");
  for (const std::string& item : testing::kHardeningDecided)
    EXPECT_EQ(verdict.items[item], "yes") << item << "\n" << verdict.text;
}

}  // namespace
}  // namespace msgsift

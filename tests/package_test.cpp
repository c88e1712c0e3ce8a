// cpack -G DEB on this build, as a Debian user gets the program: the package's name and files, its
// control fields, Depends against the libraries the binary loads, what lintian says of it, and the
// binary taken out of the package running the bundled examples.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::shell;
using testing::write_file;

const fs::path kSource = MSGSIFT_SOURCE_DIR;

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\n") - first + 1);
}

// The package made once per test program, and taken apart into a directory of its own.
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    if (!testing::have_command("dpkg-deb")) return;
    arch_ = trimmed(shell("dpkg --print-architecture").text);
    const auto made =
        shell(std::string(MSGSIFT_CPACK_COMMAND) + " -G DEB --config " +
              testing::shell_quoted(fs::path(MSGSIFT_BUILD_DIR) / "CPackConfig.cmake") + " -B " +
              testing::shell_quoted(dir_->path() / "out") + " 2>&1");
    cpack_status_ = made.status;
    cpack_log_ = made.text;
    fs::create_directories(root());
    extract_status_ =
        shell("dpkg-deb -x " + testing::shell_quoted(deb()) + " " + testing::shell_quoted(root()))
            .status;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!testing::have_command("dpkg-deb")) GTEST_SKIP() << "no dpkg-deb: not a Debian system";
    ASSERT_EQ(cpack_status_, 0) << cpack_log_;
    ASSERT_TRUE(fs::is_regular_file(deb())) << "no " << deb() << " in:\n" << cpack_log_;
    ASSERT_EQ(extract_status_, 0);
  }

  static fs::path deb() { return dir_->path() / "out" / ("msgsift_1.0_" + arch_ + ".deb"); }
  static fs::path root() { return dir_->path() / "root"; }
  static std::string field(const std::string& name) {
    return trimmed(shell("dpkg-deb -f " + testing::shell_quoted(deb()) + " " + name).text);
  }

  static ScratchDir* dir_;
  static std::string arch_;
  static int cpack_status_;
  static std::string cpack_log_;
  static int extract_status_;
};

ScratchDir* Package::dir_ = nullptr;
std::string Package::arch_;
int Package::cpack_status_ = -1;
std::string Package::cpack_log_;
int Package::extract_status_ = -1;

// Each file of the package with its mode and owner, and the documents as the source has them: the
// manual page and the changelog gzipped without a name or a time inside (gzip -9n), as Debian's
// own packages have them, so that the same source always gives the same package.
TEST_F(Package, HoldsTheProgramItsManualPageAndItsDocuments) {
  const auto listing = shell("dpkg-deb -c " + testing::shell_quoted(deb()));
  ASSERT_EQ(listing.status, 0);
  std::set<std::string> files;
  for (const auto& line : testing::lines_of(listing.text)) {
    std::istringstream in(line);
    std::string mode, owner, size, date, time, path;
    in >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    if (mode[0] == 'd') {
      EXPECT_EQ(mode, "drwxr-xr-x") << line;
      continue;
    }
    files.insert(path);
    EXPECT_EQ(mode, path == "./usr/bin/msgsift" ? "-rwxr-xr-x" : "-rw-r--r--") << line;
  }
  EXPECT_EQ(files,
            (std::set<std::string>{
                "./usr/bin/msgsift", "./usr/share/man/man1/msgsift.1.gz",
                "./usr/share/doc/msgsift/README.md", "./usr/share/doc/msgsift/copyright",
                "./usr/share/doc/msgsift/changelog.gz", "./usr/share/lintian/overrides/msgsift"}))
      << listing.text;

  EXPECT_EQ(read_file(root() / "usr/share/doc/msgsift/README.md"),
            read_file(kSource / "README.md"));
  EXPECT_EQ(read_file(root() / "usr/share/doc/msgsift/copyright"),
            read_file(kSource / "docs/copyright"));
  for (const auto& [packed, source] :
       {std::pair{"usr/share/man/man1/msgsift.1.gz", "docs/msgsift.1"},
        std::pair{"usr/share/doc/msgsift/changelog.gz", "docs/changelog"}}) {
    const fs::path gz = root() / packed;
    EXPECT_EQ(shell("gzip -dc " + testing::shell_quoted(gz)).text, read_file(kSource / source))
        << packed;
    const std::string head = read_file(gz).substr(0, 10);
    ASSERT_EQ(head.size(), 10u) << packed;
    EXPECT_EQ(head[3] & 0x08, 0) << packed << ": the file name is stored";
    EXPECT_EQ(head.substr(4, 4), std::string(4, '\0')) << packed << ": a time is stored";
    EXPECT_EQ(head[8], '\x02') << packed << ": not compressed with -9";
  }
  if (testing::have_command("man")) {
    const auto page =
        shell("MANWIDTH=80 man -P cat -l " +
              testing::shell_quoted(root() / "usr/share/man/man1/msgsift.1.gz") + " 2>&1");
    EXPECT_EQ(page.status, 0) << page.text;
    EXPECT_NE(page.text.find("SYNOPSIS"), std::string::npos) << page.text;
  }
}

TEST_F(Package, ControlNamesThePackageForThisMachine) {
  EXPECT_EQ(field("Package"), "msgsift");
  EXPECT_EQ(field("Version"), "1.0");
  EXPECT_EQ(field("Architecture"), arch_);
  EXPECT_NE(field("Maintainer").find('@'), std::string::npos);
  EXPECT_EQ(field("Section"), "utils");
  // A synopsis line, then a long description of lines that start with a blank.
  const auto description = testing::lines_of(field("Description"));
  ASSERT_GE(description.size(), 3u) << field("Description");
  EXPECT_FALSE(description[0].empty());
  EXPECT_LE(description[0].size(), 80u);
  for (std::size_t i = 1; i < description.size(); ++i) {
    EXPECT_EQ(description[i][0], ' ') << description[i];
    EXPECT_LE(description[i].size(), 80u) << description[i];
  }
}

// Depends names the package of every shared library the packaged binary loads, and nothing
// else: right whether the C++ runtime is linked in or loaded.
TEST_F(Package, DependsOnThePackagesOfTheLibrariesTheBinaryLoads) {
  const fs::path binary = root() / "usr/bin/msgsift";
  const auto needed = shell("LC_ALL=C readelf -d " + testing::shell_quoted(binary) +
                            " | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]$/\\1/p'");
  ASSERT_EQ(needed.status, 0);
  const auto resolved = shell("ldd " + testing::shell_quoted(binary));
  ASSERT_EQ(resolved.status, 0) << resolved.text;

  std::set<std::string> owners;
  for (const auto& soname : testing::lines_of(needed.text)) {
    // "libc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)", and the loader, which a binary
    // with the C++ runtime linked in names too, as "/lib64/ld-linux-x86-64.so.2 (0x...)".
    std::string path;
    for (const auto& line : testing::lines_of(resolved.text)) {
      std::istringstream in(line);
      std::string name, arrow, target;
      in >> name >> arrow >> target;
      if (name == soname && arrow == "=>") path = target;
      if (name[0] == '/' && fs::path(name).filename() == soname) path = name;
      if (!path.empty()) break;
    }
    ASSERT_FALSE(path.empty()) << soname << " not found by ldd:\n" << resolved.text;
    // dpkg knows a library by the path its package installed: with /lib merged into /usr, that
    // may be the other spelling of the one the loader found.
    std::string owner;
    for (const std::string& candidate :
         {path, path.rfind("/usr/", 0) == 0 ? path.substr(4) : "/usr" + path}) {
      const auto found =
          shell("dpkg-query -S " + testing::shell_quoted(candidate) + " 2>/dev/null");
      if (found.status == 0) {
        owner = found.text.substr(0, found.text.find_first_of(":,"));
        break;
      }
    }
    ASSERT_FALSE(owner.empty()) << "no package owns " << path;
    owners.insert(owner);
  }
  ASSERT_FALSE(owners.empty()) << "the binary loads no shared library at all";

  std::set<std::string> depends;
  std::istringstream in(field("Depends"));
  for (std::string entry; std::getline(in, entry, ',');) {
    entry = trimmed(entry);
    depends.insert(entry.substr(0, entry.find_first_of(" (")));
  }
  EXPECT_EQ(depends, owners) << "Depends: " << field("Depends") << "\nNEEDED:\n" << needed.text;
}

// The binary as the package installs it, on the two bundled examples, gives what the built one
// gives (which the example tests check against the README).
TEST_F(Package, ExtractedBinaryRunsTheExamples) {
  const fs::path packaged = root() / "usr/bin/msgsift";
  EXPECT_EQ(shell(testing::shell_quoted(packaged) + " --version").text, "msgsift 1.0\n");
  struct Case {
    const char* example;
    const char* command;
  };
  for (const Case& c : {Case{"CAPTURE.TXT", "msgsift MYBBS CAPTURE.TXT </dev/null"},
                        Case{"messages.dat", "printf ' yn\\033' | msgsift MYBBS"}}) {
    std::string results[2];
    for (int which = 0; which < 2; ++which) {
      ScratchDir work;
      write_file(work / c.example, read_file(kSource / "examples" / c.example));
      const fs::path binary = which == 0 ? packaged : fs::path(MSGSIFT_BINARY);
      std::string command = c.command;
      command.replace(command.find("msgsift"), 7, testing::shell_quoted(binary));
      const auto run = shell("cd " + testing::shell_quoted(work.path()) + " && " + command);
      EXPECT_EQ(run.status, 0) << c.command << (which == 0 ? " (packaged)" : " (built)");
      results[which] = run.text + "\n--- MYBBS.msg ---\n" + read_file(work / "MYBBS.msg");
    }
    EXPECT_GT(results[0].size(), 128u + 20u) << c.command;
    EXPECT_EQ(results[0], results[1]) << c.command;
  }
}

// Packet archives are inflated by zlib, linked into the binary so that no start of the program
// loads it: the package does not depend on zlib's package, and the packaged binary picks from a
// packet that zip made exactly what the built one picks from the same messages unpacked.
TEST_F(Package, ReadsPacketArchivesWithZlibLinkedIn) {
  const fs::path packaged = root() / "usr/bin/msgsift";
  const auto needed = shell("LC_ALL=C readelf -d " + testing::shell_quoted(packaged));
  ASSERT_EQ(needed.status, 0);
  EXPECT_EQ(needed.text.find("libz"), std::string::npos) << needed.text;
  const std::string depends = field("Depends");
  EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
  EXPECT_EQ(depends.find("zlib1g"), std::string::npos) << depends;

  if (!testing::have_command("zip")) GTEST_SKIP() << "no zip";
  ScratchDir from_packet;
  ScratchDir unpacked;
  write_file(unpacked / "messages.dat", read_file(kSource / "examples/messages.dat"));
  write_file(from_packet / "MESSAGES.DAT", read_file(kSource / "examples/messages.dat"));
  ASSERT_EQ(shell("cd " + testing::shell_quoted(from_packet.path()) +
                  " && zip -q MYBBS.QWK MESSAGES.DAT && rm MESSAGES.DAT")
                .status,
            0);
  const auto packet_run =
      shell("cd " + testing::shell_quoted(from_packet.path()) + " && printf ' yn\\033' | " +
            testing::shell_quoted(packaged) + " MYBBS.QWK 2>&1");
  const auto unpacked_run =
      shell("cd " + testing::shell_quoted(unpacked.path()) + " && printf ' yn\\033' | " +
            testing::shell_quoted(MSGSIFT_BINARY) + " MYBBS 2>&1");
  EXPECT_EQ(packet_run.status, 0) << packet_run.text;
  EXPECT_EQ(packet_run.text, unpacked_run.text);
  EXPECT_NE(packet_run.text.find("msgsift: kept 2 of 4 messages in MYBBS.msg"), std::string::npos)
      << packet_run.text;
  EXPECT_EQ(read_file(from_packet / "MYBBS.msg"), read_file(unpacked / "MYBBS.msg"));
}

// lintian checks a package against Debian's rules; an error is a fault of this package.
TEST_F(Package, LintianFindsNoErrorsOrWarnings) {
  if (!testing::have_command("lintian")) GTEST_SKIP() << "no lintian (apt-get install lintian)";
  const auto verdict = shell("lintian --fail-on error,warning --display-level '>=pedantic' " +
                             testing::shell_quoted(deb()) + " 2>&1");
  EXPECT_EQ(verdict.status, 0) << verdict.text;
}

}  // namespace
}  // namespace msgsift

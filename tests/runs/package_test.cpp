// The Debian package as scripts/package.sh builds it (dpkg-buildpackage on a clean copy of the
// checkout), as a Debian user and its maintainer get it: its files and control fields, Depends
// against the libraries the binary loads, the package's own test on the packaged binary, the
// protections hardening-check and the debug symbols show, what lintian says, and that a second
// build, elsewhere and later, gives the same bytes. The builds are tests of their own
// (tests/CMakeLists.txt), which these need.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/hardening.h"
#include "support/process.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::shell;
using testing::shell_quoted;

const fs::path kSource = MSGSIFT_SOURCE_DIR;
const fs::path kPackages = MSGSIFT_PACKAGES_DIR;

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\n") - first + 1);
}

// The newest entry of debian/changelog, the project's and the package's.
std::string changelog_version() {
  return trimmed(
      shell("dpkg-parsechangelog -l " + shell_quoted(kSource / "debian/changelog") + " -S Version")
          .text);
}

// The .deb files of one build, by name.
std::set<std::string> debs_of(const fs::path& dir) {
  std::set<std::string> names;
  if (!fs::is_directory(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".deb") names.insert(entry.path().filename());
  }
  return names;
}

// The first build's two packages, taken apart into one directory as installing both would lay
// them out.
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    arch_ = trimmed(shell("dpkg --print-architecture").text);
    version_ = changelog_version();
    fs::create_directories(root());
    extract_status_ = 0;
    for (const fs::path& deb : {deb_of("msgsift"), deb_of("msgsift-dbgsym")}) {
      if (shell("dpkg-deb -x " + shell_quoted(deb) + " " + shell_quoted(root())).status != 0)
        extract_status_ = 1;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    for (const fs::path& deb : {deb_of("msgsift"), deb_of("msgsift-dbgsym")})
      ASSERT_TRUE(fs::is_regular_file(deb))
          << "no " << deb << "; the build's log is " << kPackages / "first/build.log";
    ASSERT_EQ(extract_status_, 0);
  }

  static fs::path deb_of(const std::string& package) {
    return kPackages / "first" / (package + "_" + version_ + "_" + arch_ + ".deb");
  }
  static fs::path changes() {
    return kPackages / "first" / ("msgsift_" + version_ + "_" + arch_ + ".changes");
  }
  static fs::path root() { return dir_->path() / "root"; }
  static fs::path binary() { return root() / "usr/bin/msgsift"; }
  static std::string field(const std::string& name) {
    return trimmed(shell("dpkg-deb -f " + shell_quoted(deb_of("msgsift")) + " " + name).text);
  }

  static ScratchDir* dir_;
  static std::string arch_;
  static std::string version_;
  static int extract_status_;
};

ScratchDir* Package::dir_ = nullptr;
std::string Package::arch_;
std::string Package::version_;
int Package::extract_status_ = -1;

// Each file of the package with its mode and owner, and the documents as the source has them: the
// manual page and the changelog gzipped without a name or a time inside (gzip -9n), as Debian's
// own packages have them, so that the same source always gives the same package; the README as
// it is, where the program's sign-off box sends its reader.
TEST_F(Package, HoldsTheProgramItsManualPageAndItsDocuments) {
  const auto listing = shell("dpkg-deb -c " + shell_quoted(deb_of("msgsift")));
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
            read_file(kSource / "debian/copyright"));
  for (const auto& [packed, source] :
       {std::pair{"usr/share/man/man1/msgsift.1.gz", "docs/msgsift.1"},
        std::pair{"usr/share/doc/msgsift/changelog.gz", "debian/changelog"}}) {
    const fs::path gz = root() / packed;
    EXPECT_EQ(shell("gzip -dc " + shell_quoted(gz)).text, read_file(kSource / source)) << packed;
    const std::string head = read_file(gz).substr(0, 10);
    ASSERT_EQ(head.size(), 10u) << packed;
    EXPECT_EQ(head[3] & 0x08, 0) << packed << ": the file name is stored";
    EXPECT_EQ(head.substr(4, 4), std::string(4, '\0')) << packed << ": a time is stored";
    EXPECT_EQ(head[8], '\x02') << packed << ": not compressed with -9";
  }
  if (testing::have_command("man")) {
    const auto page = shell("MANWIDTH=80 man -P cat -l " +
                            shell_quoted(root() / "usr/share/man/man1/msgsift.1.gz") + " 2>&1");
    EXPECT_EQ(page.status, 0) << page.text;
    EXPECT_NE(page.text.find("SYNOPSIS"), std::string::npos) << page.text;
  }
}

// scripts/package.sh leaves in the directory it is given what the README says: the two packages,
// their .changes and .buildinfo files and the build's log.
TEST_F(Package, ScriptLeavesThePackagesAndTheirRecords) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(kPackages / "first"))
    names.insert(entry.path().filename());
  const std::string tail = "_" + version_ + "_" + arch_;
  EXPECT_EQ(names,
            (std::set<std::string>{"msgsift" + tail + ".deb", "msgsift-dbgsym" + tail + ".deb",
                                   "msgsift" + tail + ".changes", "msgsift" + tail + ".buildinfo",
                                   "build.log"}));
}

// The version is the newest entry of debian/changelog, which is the program's own as well.
TEST_F(Package, ControlNamesThePackageForThisMachine) {
  EXPECT_EQ(field("Package"), "msgsift");
  const std::string version = field("Version");
  EXPECT_EQ(version, changelog_version());
  EXPECT_EQ(shell(shell_quoted(binary()) + " --version").text, "msgsift " + version + "\n");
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
  const auto needed = shell("LC_ALL=C readelf -d " + shell_quoted(binary()) +
                            " | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]$/\\1/p'");
  ASSERT_EQ(needed.status, 0);
  const auto resolved = shell("ldd " + shell_quoted(binary()));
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
      const auto found = shell("dpkg-query -S " + shell_quoted(candidate) + " 2>/dev/null");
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

// Packet archives are inflated by zlib, linked into the binary so that no start of the program
// loads it (the lintian override says why): the package does not depend on it.
TEST_F(Package, DoesNotLoadZlib) {
  const auto needed = shell("LC_ALL=C readelf -d " + shell_quoted(binary()));
  ASSERT_EQ(needed.status, 0);
  EXPECT_EQ(needed.text.find("libz"), std::string::npos) << needed.text;
  const std::string depends = field("Depends");
  EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
  EXPECT_EQ(depends.find("zlib1g"), std::string::npos) << depends;
}

// The package's own test, which autopkgtest runs on the installed package (debian/tests/control),
// on the binary taken out of the package: the README's two examples and a packet archive, each
// message file byte for byte.
TEST_F(Package, OwnTestPassesOnThePackagedBinary) {
  const std::string control = read_file(kSource / "debian/tests/control");
  EXPECT_NE(control.find("Tests: examples\n"), std::string::npos) << control;
  EXPECT_NE(control.find("Depends: @"), std::string::npos) << control;
  if (!testing::have_command("zip")) GTEST_SKIP() << "no zip";
  const auto ran = shell(shell_quoted(kSource / "debian/tests/examples") + " " +
                         shell_quoted(binary()) + " 2>&1");
  EXPECT_EQ(ran.status, 0) << ran.text;
  for (const char* line : {"ok: capture\n", "ok: packet\n", "ok: archive\n"})
    EXPECT_NE(ran.text.find(line), std::string::npos) << line << "\n" << ran.text;
}

// The instructions of the packaged binary, as objdump shows them in Intel syntax, one a line with
// its blanks made single: "sub rsp,0x1000".
std::vector<std::string> instructions_of(const fs::path& binary) {
  std::vector<std::string> instructions;
  const auto dump =
      shell("objdump -d -M intel --no-show-raw-insn " + shell_quoted(binary) + " 2>/dev/null");
  for (const std::string& line : testing::lines_of(dump.text)) {
    const std::size_t tab = line.find(":\t");
    if (tab == std::string::npos) continue;
    std::string text;
    std::istringstream words(line.substr(tab + 2));
    for (std::string word; words >> word;) text += (text.empty() ? "" : " ") + word;
    instructions.push_back(text);
  }
  return instructions;
}

// hardening-check says yes to every item it decides. Stack-clash protection it finds only in a
// probe loop, which a frame of less than a few pages does without: then gcc's probe of each page
// (a page taken off the stack pointer and touched) must be in the binary. Control-flow protection
// it finds in the property that the linker keeps only when every object linked in has it: when
// that is missing, it must be because the C library's own start file lacks it (Debian 12's does),
// and the program's own code is checked in the debug symbols below.
TEST_F(Package, HardeningCheckSaysYesWhereItCan) {
  if (!testing::have_command("hardening-check")) GTEST_SKIP() << "no hardening-check (devscripts)";
  auto verdict = testing::hardening_check(binary());
  for (const std::string& item : testing::kHardeningDecided)
    EXPECT_EQ(verdict.items[item], "yes") << item << "\n" << verdict.text;

  const std::string clash = verdict.items["Stack clash protection"];
  if (clash != "yes") {
    EXPECT_EQ(clash, "unknown") << verdict.text;
    const auto code = instructions_of(binary());
    bool probed = false;
    for (std::size_t i = 0; i + 1 < code.size() && !probed; ++i)
      probed = code[i] == "sub rsp,0x1000" && code[i + 1] == "or QWORD PTR [rsp],0x0";
    EXPECT_TRUE(probed) << "no stack page is probed in the binary\n" << verdict.text;
  }

  const std::string cfi = verdict.items["Control flow integrity"];
  if (cfi != "yes") {
    const auto start = shell("LC_ALL=C readelf -n \"$(c++ -print-file-name=Scrt1.o)\" 2>&1");
    ASSERT_EQ(start.status, 0) << start.text;
    EXPECT_EQ(start.text.find("x86 feature: IBT, SHSTK"), std::string::npos)
        << "the C library's start file has control-flow protection, the binary has not: an "
           "object linked in lacks it\n"
        << verdict.text;
  }
}

// Every compilation unit in the debug symbols is one of the program's own sources, named by its
// path in the source tree (the build directory mapped away), compiled optimised as the Release
// build is and with each protection gcc records: the stack protector, stack-clash protection,
// control-flow protection and position-independent code.
TEST_F(Package, OwnCodeIsCompiledWithEveryProtection) {
  const auto id =
      shell("LC_ALL=C readelf -n " + shell_quoted(binary()) + " | sed -n 's/.*Build ID: *//p'");
  const std::string build_id = trimmed(id.text);
  ASSERT_GT(build_id.size(), 2u) << id.text;
  const fs::path debug =
      root() / "usr/lib/debug/.build-id" / build_id.substr(0, 2) / (build_id.substr(2) + ".debug");
  ASSERT_TRUE(fs::is_regular_file(debug)) << debug;

  const auto units = shell("LC_ALL=C readelf --debug-dump=info --dwarf-depth=1 " +
                           shell_quoted(debug) + " 2>/dev/null");
  std::map<std::string, std::string> producer_of;
  std::string producer;
  for (const std::string& line : testing::lines_of(units.text)) {
    const std::size_t value = line.find("): ");
    if (value == std::string::npos) continue;
    if (line.find("DW_AT_producer") != std::string::npos) producer = line.substr(value + 3);
    if (line.find("DW_AT_name") != std::string::npos)
      producer_of[line.substr(value + 3)] = producer;
  }

  std::set<std::string> sources;
  for (const char* top : {"shell", "screens", "msgfile", "packet", "capture", "rt"}) {
    for (const auto& entry : fs::recursive_directory_iterator(kSource / top)) {
      if (entry.path().extension() == ".cpp")
        sources.insert("./" + entry.path().lexically_relative(kSource).string());
    }
  }
  std::set<std::string> units_named;
  for (const auto& [name, flags] : producer_of) units_named.insert(name);
  EXPECT_EQ(units_named, sources);
  for (const auto& [name, flags] : producer_of) {
    const std::string words = flags + " ";
    for (const char* flag : {"-O3 ", "-fstack-protector-strong ", "-fstack-clash-protection ",
                             "-fcf-protection=full ", "-fPIE "})
      EXPECT_NE(words.find(flag), std::string::npos) << name << " lacks " << flag << ": " << flags;
  }
}

// lintian on the build's .changes, at every level up to pedantic: no tag but those overridden,
// and every override in the package says why on the comment lines before it.
TEST_F(Package, LintianFindsNothingUpToPedantic) {
  if (!testing::have_command("lintian")) GTEST_SKIP() << "no lintian (apt-get install lintian)";
  const auto verdict =
      shell("lintian --display-level '>=pedantic' --fail-on error,warning,info,pedantic " +
            shell_quoted(changes()) + " 2>&1");
  EXPECT_EQ(verdict.status, 0) << verdict.text;
  for (const std::string& line : testing::lines_of(verdict.text))
    EXPECT_FALSE(line.size() > 2 && line[1] == ':' && line[0] != 'N') << line;

  bool reason = false;
  for (const std::string& line :
       testing::lines_of(read_file(root() / "usr/share/lintian/overrides/msgsift"))) {
    if (line.empty()) {
      reason = false;
    } else if (line[0] == '#') {
      reason = true;
    } else {
      EXPECT_TRUE(reason) << "an override without its reason: " << line;
    }
  }
}

// The second build, made after the first from another copy in another directory, with another
// umask, time zone and locale, gives the same packages byte for byte. Where it does not,
// diffoscope (when it is there) shows what differs.
TEST(PackageBuilds, TwoBuildsGiveTheSameBytes) {
  const fs::path first = kPackages / "first";
  const fs::path second = kPackages / "second";
  const auto names = debs_of(first);
  ASSERT_EQ(names.size(), 2u) << "in " << first;
  ASSERT_EQ(debs_of(second), names) << "in " << second;
  for (const std::string& name : names) {
    const bool same = read_file(first / name) == read_file(second / name);
    std::string why;
    if (!same && testing::have_command("diffoscope")) {
      why = shell("diffoscope --text - " + shell_quoted(first / name) + " " +
                  shell_quoted(second / name) + " 2>&1 | head -c 20000")
                .text;
    } else if (!same) {
      why = "(apt-get install diffoscope-minimal to see why)";
    }
    EXPECT_TRUE(same) << name << " differs between the two builds\n" << why;
    std::cout << shell("sha256sum " + shell_quoted(first / name) + " " +
                       shell_quoted(second / name))
                     .text;
  }
}

}  // namespace
}  // namespace msgsift

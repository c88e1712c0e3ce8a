// Real failure conditions of the file system, each made for real (no mocks): a missing
// directory, a directory named as a file, a read-only medium, refused permissions, a busy
// program file, a full medium, too many open files and a file-size limit. Each must end the run
// with its code and message and leave the bytes written before it on disk.
//
// Conditions that need privileges we give up, or a mount of our own, are made in a forked child:
// a private mount namespace for the media, a dropped user id for the permissions, lowered
// resource limits for the handles and the size limit.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rt/files/files.h"
#include "rt/session/session.h"
#include "support/child.h"
#include "support/dirs.h"
#include "support/process.h"
#include "support/session.h"

namespace msgsift {
namespace {

using testing::captured;
using testing::message_of;

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// One run, told as "<exit code> <message>": "0 " after a normal end, "255 Disk full" and so on.
std::string outcome(const std::function<void(Session&)>& body) {
  // The order matters: the run must have ended before `out` is read. A normal end has no message,
  // so the result keeps its trailing space, which is why later expectations such as "0
  // early:input" hold two spaces.
  std::string out;
  const int code = run_session(body, captured(out));
  return std::to_string(code) + " " + message_of(out);
}

// The bytes a run writes before it meets its failure: file `number` is "keep.dat" in `where`.
void write_early(Files& files, int number, const std::string& where, const std::string& tag) {
  // The Output pass empties the file, so a shorter text leaves no tail of a longer one from an
  // earlier run. The Binary pass then stays open on purpose: nothing here closes `number`, so the
  // text reaches the disk only if the end of the run sees to it.
  file_open(files, FileMode::Output, number, where + "keep.dat");
  file_close(files, number);
  file_open(files, FileMode::Binary, number, where + "keep.dat");
  file_write_text(files, number, "early:" + tag);
}

// Runs work in a forked child and gives back the text it returned; "skip: why" when the child
// could not make its condition.
std::string in_child(const std::function<std::string()>& work) {
  const testing::ChildResult child = testing::run_in_child(work);
  if (!child.failed.empty()) return "skip: " + child.failed + " failed";
  // A crash or a nonzero exit gives a text without the "skip:" prefix, so the caller goes on to
  // its expectations and fails there instead of passing the crash off as a skip.
  if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0) {
    return "child died with status " + std::to_string(child.status) + ": " + child.text;
  }
  return child.text;
}

// Reads errno, so it must be called straight after the call that failed. The "skip:" prefix is
// what the tests look for to tell an unavailable condition from a wrong result.
std::string why(const char* what) {
  return std::string("skip: ") + what + ": " + std::strerror(errno);
}

// A private mount namespace with a fresh tmpfs on dir.
std::string mount_tmpfs(const fs::path& dir, const std::string& options) {
  // Returns an empty string on success and a "skip:" text otherwise. Call it only in a forked
  // child: the namespace change stays with the calling process for the rest of its life.
  if (unshare(CLONE_NEWNS) != 0) return why("unshare(CLONE_NEWNS)");
  // A new namespace starts with the propagation settings of the old one, so a shared root would
  // pass the mount below on to the parent. Making the whole tree private first prevents that.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why("private /");
  fs::create_directories(dir);
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) return why("mount tmpfs");
  return {};
}

// Turns the "key=value" lines a child returns back into a map. The split is at the first '=', so a
// value may itself hold one; lines without '=' are dropped and a repeated key keeps its last
// value. Asking the result for an absent key with [] gives an empty string, which then fails the
// comparison.
std::map<std::string, std::string> fields(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

const std::vector<FileMode> kModes = {FileMode::Input, FileMode::Output, FileMode::Binary};

// Gives each case its own scratch directory as the current one, so the runs can use bare names
// like "keep.dat" while the checks reach the same files through dir_.
class FileFaultsTest : public ::testing::Test {
 protected:
  std::string keep() const { return read_file(dir_ / "keep.dat"); }

  // Must stay declared before in_, which is initialised from its path. Members are destroyed in
  // reverse, so in_ also goes first.
  testing::ScratchDir dir_;
  testing::InDirectory in_{dir_.path()};  // every case runs in the scratch directory
};

// Runs every mode against every name. The names cover a plain missing directory, a deeper one with
// forward slashes, a regular file used as a directory, a trailing separator with no file name, and
// a path from the root.
TEST_F(FileFaultsTest, MissingDirectoryOfThePath) {
  write_file(dir_ / "plain.txt", "x");
  const std::vector<std::string> names = {"nodir\\x.txt", "NoDir/Deeper/x.txt", "plain.txt\\x.txt",
                                          "nodir\\", "\\no-such-top\\x.txt"};
  int tag = 0;
  for (const FileMode mode : kModes) {
    for (const std::string& name : names) {
      SCOPED_TRACE(name + " mode " + static_cast<char>(mode));
      // A new tag for each run means that keep.dat left by the previous run cannot satisfy the
      // check below.
      const std::string t = std::to_string(++tag);
      EXPECT_EQ(outcome([&](Session& session) {
                  write_early(session.files, 9, "", t);
                  file_open(session.files, mode, 1, name);
                }),
                "255 Path not found");
      EXPECT_EQ(keep(), "early:" + t);
    }
  }
  // A refused open, even for Output or Binary, must not create the missing directory on the way.
  EXPECT_FALSE(fs::exists(dir_ / "nodir"));
}

// The directory is created as "Sub" but named in other cases, with a trailing separator, through
// "..", as a bare drive and as ".". Each must be recognised as a directory and give the access
// error, not "Path not found".
TEST_F(FileFaultsTest, DirectoryNamedAsAFile) {
  fs::create_directory(dir_ / "Sub");
  int tag = 0;
  for (const FileMode mode : kModes) {
    for (const std::string name : {"sub", "SUB\\", "sub\\..", "C:", "."}) {
      SCOPED_TRACE(name + std::string(" mode ") + static_cast<char>(mode));
      const std::string t = std::to_string(++tag);
      EXPECT_EQ(outcome([&](Session& session) {
                  write_early(session.files, 9, "", t);
                  file_open(session.files, mode, 1, name);
                }),
                "255 Path/File access error");
      EXPECT_EQ(keep(), "early:" + t);
    }
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "Sub"));
}

TEST_F(FileFaultsTest, ReadOnlyMedium) {
  const std::string result = in_child([&]() -> std::string {
    const fs::path ro = dir_ / "ro";
    if (std::string e = mount_tmpfs(ro, "size=1m"); !e.empty()) return e;
    // The file has to be written before the remount below, since afterwards nothing can be created
    // here.
    write_file(ro / "Old.dat", "old data\r\n");
    if (mount("tmpfs", ro.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m") != 0) {
      return why("remount read-only");
    }
    // Entered only after the mount, so that bare names resolve on the read-only medium and "..\"
    // leads to the scratch directory, which stays writable for keep.dat.
    fs::current_path(ro);
    std::string lines;
    // Does one run and adds one line of the form "tag=code message kept-bytes", for example
    // "output-missing=255 Permission denied early:output-missing". keep.dat is read right after
    // the run because the next call overwrites it.
    auto note = [&](const std::string& tag, const std::function<void(Session&)>& body) {
      lines += tag + "=" + outcome([&](Session& session) {
                 write_early(session.files, 9, "..\\", tag);
                 body(session);
               });
      lines.append(" ").append(read_file(dir_ / "keep.dat")).append("\n");
    };
    note("output-existing",
         [&](Session& session) { file_open(session.files, FileMode::Output, 1, "old.dat"); });
    note("output-missing",
         [&](Session& session) { file_open(session.files, FileMode::Output, 1, "new.dat"); });
    note("binary-missing",
         [&](Session& session) { file_open(session.files, FileMode::Binary, 1, "new.dat"); });
    // Both live outside the runs so that what was read survives a run that ends in failure. The
    // block has the eight bytes of "old data", and its '?' filling shows up if the read never took
    // place.
    Text line, block(8, '?');
    note("input", [&](Session& session) {
      file_open(session.files, FileMode::Input, 1, "OLD.DAT");
      line = file_read_line(session.files, 1);
    });
    // The read must succeed before the write is refused, so this run tells a refusal at the open
    // from one at the write: only in the latter case does `block` hold file data.
    note("binary-existing", [&](Session& session) {
      file_open(session.files, FileMode::Binary, 1, "old.dat");
      file_read_text(session.files, 1, block);
      file_write_text(session.files, 1, "new");
    });
    lines += "line=" + line + "\nblock=" + block + "\n";
    return lines;
  });
  // rfind with position 0 can match only at the very start, so this is a prefix test. GTEST_SKIP
  // returns from the test body, so the expectations below are not reached.
  if (result.rfind("skip:", 0) == 0) GTEST_SKIP() << result;
  auto f = fields(result);
  EXPECT_EQ(f["output-existing"], "255 Permission denied early:output-existing") << result;
  EXPECT_EQ(f["output-missing"], "255 Permission denied early:output-missing");
  EXPECT_EQ(f["binary-missing"], "255 Permission denied early:binary-missing");
  EXPECT_EQ(f["input"], "0  early:input");
  EXPECT_EQ(f["line"], "old data");
  // Binary falls back to reading only; the write is then refused.
  EXPECT_EQ(f["binary-existing"], "255 Permission denied early:binary-existing");
  EXPECT_EQ(f["block"], "old data");
}

// The files and their modes are prepared with the privileges of the test process, and the runs
// then happen in a child that has given these up, since root would pass the permission checks.
TEST_F(FileFaultsTest, PermissionRefused) {
  constexpr uid_t kNobody = 65534;
  // Others may list and enter the scratch directory but not create files in it. That is why
  // keep.dat has to exist before the child runs.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  write_file(dir_ / "keep.dat", "");
  // 0777 without the execute bits leaves 0666, so the unprivileged child can still rewrite
  // keep.dat although it owns nothing here.
  fs::permissions(
      dir_ / "keep.dat",
      fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
  write_file(dir_ / "locked.dat", "locked\r\n");
  fs::permissions(dir_ / "locked.dat",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  write_file(dir_ / "secret.dat", "secret");
  fs::permissions(dir_ / "secret.dat", fs::perms::none);
  fs::create_directory(dir_ / "Shut");
  // Others can search this directory but not write to it: looking up a name works, creating one
  // does not. "Closed" below has no bits at all, so even the lookup is refused.
  fs::permissions(dir_ / "Shut", fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory(dir_ / "Closed");
  fs::permissions(dir_ / "Closed", fs::perms::none);

  const std::string result = in_child([&]() -> std::string {
    // The user id goes last: once it is dropped, the process may no longer change its groups.
    // Started without privileges, the first call already fails and the test is skipped.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
      return why("dropping to an ordinary user");
    }
    if (geteuid() != kNobody) return "skip: still privileged";
    std::string lines;
    auto note = [&](const std::string& tag, const std::function<void(Session&)>& body) {
      lines += tag + "=" + outcome([&](Session& session) {
                 write_early(session.files, 9, "", tag);
                 body(session);
               });
      lines.append(" ").append(read_file(dir_ / "keep.dat")).append("\n");
    };
    Text block(6, '?');
    note("output-readonly",
         [&](Session& session) { file_open(session.files, FileMode::Output, 1, "LOCKED.DAT"); });
    // Opening a read-only file in Binary mode succeeds for reading; the refusal comes at the
    // write. `block` proves the read in between worked.
    note("binary-readonly", [&](Session& session) {
      file_open(session.files, FileMode::Binary, 1, "locked.dat");
      file_read_text(session.files, 1, block);
      file_write_text(session.files, 1, "x");
    });
    note("input-unreadable",
         [&](Session& session) { file_open(session.files, FileMode::Input, 1, "secret.dat"); });
    note("binary-unreadable",
         [&](Session& session) { file_open(session.files, FileMode::Binary, 1, "secret.dat"); });
    note("output-in-shut",
         [&](Session& session) { file_open(session.files, FileMode::Output, 1, "shut\\new.dat"); });
    note("binary-in-shut",
         [&](Session& session) { file_open(session.files, FileMode::Binary, 1, "shut\\new.dat"); });
    note("input-missing-in-shut",
         [&](Session& session) { file_open(session.files, FileMode::Input, 1, "shut\\none.dat"); });
    note("input-in-closed",
         [&](Session& session) { file_open(session.files, FileMode::Input, 1, "closed\\x.dat"); });
    lines += "block=" + block + "\n";
    return lines;
  });
  if (result.rfind("skip:", 0) == 0) GTEST_SKIP() << result;
  auto f = fields(result);
  // Refusal by permission bits is reported as "Path/File access error", while a read-only medium
  // gives "Permission denied". The two tests together pin down that distinction.
  EXPECT_EQ(f["output-readonly"], "255 Path/File access error early:output-readonly") << result;
  EXPECT_EQ(f["binary-readonly"], "255 Path/File access error early:binary-readonly");
  EXPECT_EQ(f["block"], "locked");
  EXPECT_EQ(f["input-unreadable"], "255 Path/File access error early:input-unreadable");
  EXPECT_EQ(f["binary-unreadable"], "255 Path/File access error early:binary-unreadable");
  EXPECT_EQ(f["output-in-shut"], "255 Path/File access error early:output-in-shut");
  EXPECT_EQ(f["binary-in-shut"], "255 Path/File access error early:binary-in-shut");
  // The directory can be searched, so the absence of the file is known and reported as such. In
  // "Closed" the lookup itself is refused, hence the access error on the next line.
  EXPECT_EQ(f["input-missing-in-shut"], "255 File not found early:input-missing-in-shut");
  EXPECT_EQ(f["input-in-closed"], "255 Path/File access error early:input-in-closed");
  EXPECT_FALSE(fs::exists(dir_ / "Shut" / "new.dat"));
  EXPECT_EQ(read_file(dir_ / "locked.dat"), "locked\r\n");
}

// Runs a copy of sleep and tries to write to its program file. All results are gathered while it
// runs and checked only after it has been killed and reaped.
TEST_F(FileFaultsTest, ProgramFileInUseByAnotherProgram) {
  const fs::path busy = dir_ / "busy.exe";
  fs::copy_file("/bin/sleep", busy);
  // The owner gets write permission, so a refusal below comes from the running program and not
  // from the mode bits.
  fs::permissions(busy, fs::perms::owner_all);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(busy.c_str(), "busy.exe", "30", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves without running the exit handlers or flushing the
    // stdio buffers copied from the test process.
    _exit(127);
  }
  // Wait until the program runs from the file.
  std::error_code ec;
  // Until the exec has happened, the link still names the test program. The wait is bounded at 200
  // rounds of 10 ms, about two seconds, and the error_code overload keeps an unreadable link from
  // throwing.
  for (int i = 0; i < 200 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != busy;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Probes with a plain open whether the condition exists at all. Success means that writing is
  // not refused here, so the program is stopped and the test skipped.
  if (const int probe = open(busy.c_str(), O_WRONLY); probe >= 0) {
    close(probe);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    GTEST_SKIP() << "this kernel lets a running program's file be written";
  }
  Text block(4, '?');
  const std::string output = outcome([&](Session& session) {
    write_early(session.files, 9, "", "output");
    file_open(session.files, FileMode::Output, 1, "busy.exe");
  });
  // Saved now because the second run rewrites keep.dat.
  const std::string keep_output = keep();
  const std::string binary = outcome([&](Session& session) {
    write_early(session.files, 9, "", "binary");
    file_open(session.files, FileMode::Binary, 1, "BUSY.EXE");
    file_read_text(session.files, 1, block);
    file_write_text(session.files, 1, "x");
  });
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(output, "255 Permission denied");
  EXPECT_EQ(keep_output, "early:output");
  EXPECT_EQ(binary, "255 Permission denied");
  EXPECT_EQ(keep(), "early:binary");
  // The literal is split because 'E' is a hexadecimal digit: written as one piece, the escape
  // would swallow it.
  EXPECT_EQ(block,
            "\x7f"
            "ELF");
  // An unchanged size shows that the refused Output open did not truncate the program file.
  EXPECT_EQ(fs::file_size(busy), fs::file_size("/bin/sleep"));
}

// /dev/full refuses each write with ENOSPC but can be opened and closed, so the error must appear
// at the first write and not at either open.
TEST_F(FileFaultsTest, FullDeviceFailsAtTheFirstWrite) {
  fs::create_symlink("/dev/full", dir_ / "full.msg");
  int writes = 0;
  std::int64_t length = -1;
  const std::string result = outcome([&](Session& session) {
    write_early(session.files, 9, "", "full");
    file_open(session.files, FileMode::Output, 2, "FULL.MSG");
    file_close(session.files, 2);
    file_open(session.files, FileMode::Binary, 2, "full.msg");
    length = file_length(session.files, 2);
    // The loop has no exit of its own: the failing write ends the run. `writes` is raised only
    // after a write returns, so it counts the completed ones.
    for (;;) {
      file_write_text(session.files, 2, "x");
      ++writes;
    }
  });
  EXPECT_EQ(result, "255 Disk full");
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(keep(), "early:full");
}

// Fills a small tmpfs with equal pieces until a write fails, then compares the file with what was
// accepted. One-byte pieces show whether buffering delays the error beyond the write that caused
// it.
TEST_F(FileFaultsTest, FullMediumFailsAtTheWriteThatDoesNotFit) {
  const std::string result = in_child([&]() -> std::string {
    const fs::path small = dir_ / "small";
    if (std::string e = mount_tmpfs(small, "size=256k"); !e.empty()) return e;
    fs::current_path(small);
    std::string lines;
    // piece: bytes per write
    for (const std::size_t piece : {128u, 1u}) {
      const std::string name = "fill" + std::to_string(piece) + ".dat";
      std::int64_t writes = 0;
      auto block = [piece](std::int64_t i) {
        // The letter changes with each piece, so a lost, repeated or shifted piece of 128 bytes
        // shows up in the comparison.
        return std::string(piece, static_cast<char>('a' + i % 26));
      };
      const std::string run = outcome([&](Session& session) {
        // keep.dat goes to the directory above, outside the tmpfs, and so takes none of the space
        // being measured.
        write_early(session.files, 9, "..\\", name);
        file_open(session.files, FileMode::Binary, 1, "early.dat");
        // These bytes are accepted before the second file fills the medium and the file stays open
        // meanwhile, so all 1000 must still be on disk at the end.
        file_write_text(session.files, 1, std::string(1000, 'e'));
        file_open(session.files, FileMode::Binary, 2, name);
        for (;;) {
          file_write_text(session.files, 2, block(writes));
          ++writes;
        }
      });
      const std::string bytes = read_file(small / name);
      std::string expected;
      for (std::int64_t i = 0; i < writes; ++i) expected += block(i);
      const std::string prefix = std::string("w").append(std::to_string(piece)).append(".");
      lines += prefix + "run=" + run + "\n";
      lines +=
          prefix + "written=" + std::to_string(writes * static_cast<std::int64_t>(piece)) + "\n";
      lines += prefix + "size=" + std::to_string(bytes.size()) + "\n";
      // A file shorter than `expected` also compares as different, so this catches missing bytes
      // as well as wrong ones.
      lines += prefix +
               "prefix=" + (bytes.compare(0, expected.size(), expected) == 0 ? "same" : "differs") +
               "\n";
      lines += prefix + "early=" + std::to_string(read_file(small / "early.dat").size()) + "\n";
      lines += prefix + "keep=" + read_file(dir_ / "keep.dat") + "\n";
      // Nothing stays reserved: the medium is as full as unbuffered writes would leave it.
      struct statvfs vfs {};
      statvfs(small.c_str(), &vfs);
      lines += prefix + "free=" + std::to_string(vfs.f_bavail * vfs.f_bsize) + "\n";
      // Both files are removed so that the next piece size starts on an empty medium again.
      fs::remove(small / name);
      fs::remove(small / "early.dat");
    }
    return lines;
  });
  if (result.rfind("skip:", 0) == 0) GTEST_SKIP() << result;
  auto f = fields(result);
  for (const std::string piece : {"128", "1"}) {
    SCOPED_TRACE(piece + "-byte writes\n" + result);
    const std::string p = "w" + piece + ".";
    EXPECT_EQ(f[p + "run"], "255 Disk full");
    EXPECT_EQ(f[p + "prefix"], "same");
    EXPECT_EQ(f[p + "early"], "1000");
    EXPECT_EQ(f[p + "keep"], "early:fill" + piece + ".dat");
    EXPECT_EQ(f[p + "free"], "0");
    // The failing write is the first one that did not fit: what was written before it is all
    // on the medium, and at most a part of the failing piece besides.
    const long written = std::stol(f[p + "written"]);
    const long size = std::stol(f[p + "size"]);
    // Guards against a run that fails almost at once, for which the comparisons below would hold
    // without showing much.
    EXPECT_GT(written, 100000);
    EXPECT_GE(size, written);
    EXPECT_LT(size, written + std::stol(piece));
  }
}

TEST_F(FileFaultsTest, TooManyOpenFiles) {
  const std::string result = in_child([&]() -> std::string {
    outcome([](Session&) {});  // let the run set up what it keeps open
    // dup returns the lowest free descriptor, which is given back at once; it only tells where the
    // free range begins.
    const int lowest = dup(0);
    close(lowest);
    // The limit is one above the highest descriptor allowed. If `lowest` is 5, the limit is 8 and
    // at most 5, 6 and 7 can be opened: one for keep.dat, which leaves two for the loop.
    // Descriptors already in use above `lowest` reduce that, hence the "at most 2" check.
    const rlimit limit{static_cast<rlim_t>(lowest + 3), static_cast<rlim_t>(lowest + 3)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return why("setrlimit");
    int opened = 0;
    std::string run = outcome([&](Session& session) {
      write_early(session.files, 9, "", "handles");
      for (int n = 1; n < 9; ++n) {
        file_open(session.files, FileMode::Binary, n,
                  std::string("f").append(std::to_string(n)).append(".dat"));
        ++opened;
      }
    });
    return "run=" + run + "\nopened=" + std::to_string(opened) + "\n";
  });
  if (result.rfind("skip:", 0) == 0) GTEST_SKIP() << result;
  auto f = fields(result);
  EXPECT_EQ(f["run"], "255 Too many files") << result;
  EXPECT_LE(std::stoi(f["opened"]), 2);
  EXPECT_EQ(keep(), "early:handles");
}

TEST_F(FileFaultsTest, FileSizeLimit) {
  const std::string result = in_child([&]() -> std::string {
    // By default this signal kills the process at the limit. Ignored, it lets the write fail with
    // EFBIG, which the run can report.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1000, 1000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return why("setrlimit");
    int writes = 0;
    std::string run = outcome([&](Session& session) {
      write_early(session.files, 9, "", "limit");
      file_open(session.files, FileMode::Binary, 1, "big.dat");
      for (;;) {
        file_write_text(session.files, 1, std::string(128, 'b'));
        ++writes;
      }
    });
    return "run=" + run + "\nwrites=" + std::to_string(writes) + "\n";
  });
  if (result.rfind("skip:", 0) == 0) GTEST_SKIP() << result;
  auto f = fields(result);
  EXPECT_EQ(f["run"], "255 Disk full") << result;
  // Seven writes make 896 bytes; the eighth would end at 1024, past the limit of 1000. Its first
  // 104 bytes still fit, so the file ends at exactly 1000 although that write failed.
  EXPECT_EQ(f["writes"], "7");
  EXPECT_EQ(read_file(dir_ / "big.dat"), std::string(1000, 'b'));
  EXPECT_EQ(keep(), "early:limit");
}

}  // namespace
}  // namespace msgsift

namespace msgsift {
namespace {

// A fresh 1 MiB ext4 medium of 1 KiB blocks on dir, in this child's private mount namespace,
// filled so that `free_kib` KiB are left.
std::string mount_small_ext4(const fs::path& dir, const fs::path& image, int free_kib) {
  // Returns an empty string on success, otherwise a "skip:" text. The caller must already have
  // made its mount namespace private, because the shell commands below inherit it and mount there.
  if (std::system("command -v mkfs.ext4 >/dev/null 2>&1") != 0) return "skip: no mkfs.ext4";
  const std::string make = "dd if=/dev/zero of='" + image.string() +
                           "' bs=1k count=1024 2>/dev/null && mkfs.ext4 -q -m 0 -b 1024 -F '" +
                           image.string() + "' 2>/dev/null";
  if (std::system(make.c_str()) != 0) return "skip: mkfs.ext4 failed";
  fs::create_directories(dir);
  const std::string attach = "mount -o loop '" + image.string() + "' '" + dir.string() + "'";
  if (std::system(attach.c_str()) != 0) return "skip: no loop mount here";
  struct statvfs vfs {};
  statvfs(dir.c_str(), &vfs);
  // Works in KiB: with 900 available and 39 to be left, the filler gets 861. The sync after it
  // makes the file system allocate the filler's blocks, so that the free space is settled before
  // the test starts.
  const long fill = static_cast<long>(vfs.f_bavail * vfs.f_bsize / 1024) - free_kib;
  const std::string filler = "dd if=/dev/zero of='" + (dir / "filler").string() +
                             "' bs=1k count=" + std::to_string(fill) + " 2>/dev/null; sync";
  if (fill <= 0 || std::system(filler.c_str()) != 0) return "skip: cannot fill the medium";
  return {};
}

// On a medium whose refused reservations still take blocks, the first file's space is given
// back: the second file fails at the same write as plain unbuffered writes do.
TEST_F(FileFaultsTest, RefusedReservationTakesNoSpaceFromLaterWrites) {
  // Does the same work twice on equally filled media, once through Files and once with plain
  // system calls, and expects the same number of writes. The plain pass supplies the expected
  // value, so no count has to be fixed here.
  const std::string result = in_child([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return why("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why("private /");
    std::string lines;
    for (const bool buffered : {true, false}) {
      const fs::path medium = dir_ / (buffered ? "ours" : "plain");
      if (std::string e =
              mount_small_ext4(medium, dir_ / (buffered ? "ours.img" : "plain.img"), 39);
          !e.empty()) {
        return e;
      }
      fs::current_path(medium);
      int writes = 0;
      if (buffered) {
        outcome([&](Session& session) {
          file_open(session.files, FileMode::Binary, 1, "A");
          // File 1 is closed before file 2 grows, so any space held for it beyond its 1000 bytes
          // should be free again by then.
          file_write_text(session.files, 1, std::string(1000, 'a'));
          file_close(session.files, 1);
          file_open(session.files, FileMode::Binary, 2, "B");
          for (;;) {
            file_write_text(session.files, 2, std::string(1000, 'b'));
            ++writes;
          }
        });
      } else {
        const int a = ::open("A", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string bytes(1000, 'x');
        [[maybe_unused]] const ssize_t n = ::write(a, bytes.data(), bytes.size());
        ::close(a);
        const int b = ::open("B", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A short write ends the loop as well as an error does, so only complete pieces are
        // counted, as in the buffered pass.
        while (::write(b, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
          ++writes;
        }
        ::close(b);
      }
      // st_blocks counts units of 512 bytes, so space still attached to "A" beyond its data would
      // show here even though its length is the same.
      struct stat a_stat {};
      ::stat("A", &a_stat);
      lines += std::string(buffered ? "ours" : "plain") + ".writes=" + std::to_string(writes) +
               "\n" + (buffered ? "ours" : "plain") +
               ".a_blocks=" + std::to_string(a_stat.st_blocks) + "\n";
      // The medium has to be left before the unmount, because a current directory inside it would
      // keep it busy.
      fs::current_path(dir_.path());
      ::umount(medium.c_str());
    }
    return lines;
  });
  if (result.rfind("skip:", 0) == 0) GTEST_SKIP() << result;
  auto f = fields(result);
  SCOPED_TRACE(result);
  // Makes sure that the plain pass really wrote something; otherwise two equal counts of zero
  // would pass.
  EXPECT_GT(std::stol(f["plain.writes"]), 10);
  EXPECT_EQ(f["ours.writes"], f["plain.writes"]);
  EXPECT_EQ(f["ours.a_blocks"], f["plain.a_blocks"]);
}

}  // namespace
}  // namespace msgsift

namespace msgsift {
namespace {

// Standard error a file that has reached the file-size limit (a log appended to under prlimit or
// ulimit -f): the line the program writes there after the run is lost, and the run ends with its
// own exit code all the same, never by SIGXFSZ: after a normal end, after a failure with a note
// (another run holds temp.rcs), and for a refused option.
TEST(FileSizeLimit, OnStandardErrorTheExitCodeStands) {
  if (!testing::have_command("prlimit")) GTEST_SKIP() << "no prlimit (util-linux)";
  // Serves both as the limit and as the starting size of err.log, so the log is full before the
  // program writes its first byte to it.
  constexpr std::size_t kLimit = 1024;
  const std::string capture = "=====\r\nFrom: ANN\r\nSubj: first\r\n-----\r\nbody one\r\n";
  struct Case {
    std::string what;
    std::string args;
    bool work_file_held;
    int code;
  };
  const std::vector<Case> cases = {
      {"a normal end and its closing line", "ABC CAP.TXT", false, 0},
      {"a failure and its note", "ABC CAP.TXT", true, 255},
      {"a refused option", "-x", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScratchDir dir;
    write_file(dir / "CAP.TXT", capture);
    write_file(dir / "err.log", std::string(kLimit, '.'));
    int held = -1;
    // The lock is held by this process through `held` and lasts until the close after the run, so
    // the program finds temp.rcs taken for as long as it runs.
    if (c.work_file_held) {
      held = open((dir / "temp.rcs").c_str(), O_RDWR | O_CREAT, 0644);
      ASSERT_EQ(flock(held, LOCK_EX), 0);
    }
    // Standard output is /dev/null, which the limit does not stop.
    const testing::ShellOutput ran =
        testing::shell("cd " + testing::shell_quoted(dir.path()) + " && prlimit --fsize=" +
                       std::to_string(kLimit) + " " + testing::shell_quoted(testing::kMsgsift) +
                       " " + c.args + " 2>>err.log </dev/null >/dev/null; echo $?");
    if (held >= 0) close(held);
    // The shell prints the exit status; it reports death by a signal as 128 plus the signal
    // number, here 128 + 25.
    EXPECT_EQ(ran.text, std::to_string(c.code) + "\n") << "153 is death by SIGXFSZ";
    EXPECT_EQ(read_file(dir / "err.log"), std::string(kLimit, '.'));
    // The lead block and the message's header and text block.
    if (c.code == 0) {
      // 384 bytes in all, well under the limit of 1024, so the limit does not touch the program's
      // own output file.
      EXPECT_EQ(fs::file_size(dir / "ABC.msg"), 3 * 128u);
    }
  }
}

}  // namespace
}  // namespace msgsift

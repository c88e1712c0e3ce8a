// Files closed, opened again, emptied in place and changed by another program meanwhile: these
// tests check that everything the files show, in the run and on disk after it, stays what
// unbuffered work gives, buffered bytes and all.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "rt/files/files.h"
#include "rt/session/session.h"
#include "support/child.h"
#include "support/dirs.h"
#include "support/process.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class WorkFileTest : public ::testing::Test {
 protected:
  // Runs body; "0" or "255 <report>" with the location masked.
  std::string run(const std::function<void(Session&)>& body) {
    std::string output;
    SessionOptions options;
    options.console.captured_output = &output;
    const int code = run_session(body, options);
    return code == kExitNormal ? "0" : std::to_string(code) + testing::mask_location(output);
  }

  testing::ScratchDir dir_;
  testing::InDirectory in_{dir_.path()};  // every case runs in the scratch directory
};

Text read_all(Files& files, int number) {
  Text bytes(static_cast<std::size_t>(file_length(files, number)), '\0');
  file_read_text(files, number, bytes);
  return bytes;
}

TEST_F(WorkFileTest, ReopenedByAnyOfItsSpellings) {
  write_file("Temp.rcs", "");
  Text first, second;
  std::int64_t emptied = -1;
  EXPECT_EQ(run([&](Session& session) {
              file_open(session.files, FileMode::Binary, 2, "Temp.rcs");
              file_write_text(session.files, 2, "body one");
              file_close(session.files, 2);
              file_open(session.files, FileMode::Binary, 2, "temp.rcs");
              first = read_all(session.files, 2);
              file_write_text(session.files, 2, "+");
              file_close(session.files, 2);
              file_open(session.files, FileMode::Binary, 2, "TEMP.RCS");
              second = read_all(session.files, 2);
              file_close(session.files, 2);
              file_open(session.files, FileMode::Output, 2, "temp.rcs");
              file_close(session.files, 2);
              file_open(session.files, FileMode::Binary, 2, "temp.rcs");
              emptied = file_length(session.files, 2);
              file_write_text(session.files, 2, "body two");
            }),
            "0");
  EXPECT_EQ(first, "body one");
  EXPECT_EQ(second, "body one+");
  EXPECT_EQ(emptied, 0);
  EXPECT_EQ(read_file("Temp.rcs"), "body two");
}

TEST_F(WorkFileTest, EmptyingDropsBytesNeverSentAndCutsBytesSent) {
  write_file("W.DAT", "");
  // More than one window of bytes: part of them has gone to the file before the emptying.
  const std::string big(200000, 'b');
  std::int64_t after_small = -1, after_big = -1;
  EXPECT_EQ(run([&](Session& session) {
              file_open(session.files, FileMode::Binary, 1, "W.DAT");
              file_write_text(session.files, 1, "never sent");
              file_close(session.files, 1);
              file_open(session.files, FileMode::Output, 1, "w.dat");
              file_close(session.files, 1);
              file_open(session.files, FileMode::Binary, 1, "w.dat");
              after_small = file_length(session.files, 1);
              for (std::size_t i = 0; i < big.size(); i += 10000) {
                file_write_text(session.files, 1, big.substr(i, 10000));
              }
              file_close(session.files, 1);
              file_open(session.files, FileMode::Output, 1, "W.DAT");
              file_close(session.files, 1);
              file_open(session.files, FileMode::Binary, 1, "W.DAT");
              after_big = file_length(session.files, 1);
              file_write_text(session.files, 1, "end");
            }),
            "0");
  EXPECT_EQ(after_small, 0);
  EXPECT_EQ(after_big, 0);
  EXPECT_EQ(read_file("W.DAT"), "end");
}

TEST_F(WorkFileTest, AnEntryMadeMeanwhileIsOpenedInsteadAndTheClosedFilesBytesStillLand) {
  write_file("Temp.rcs", "");
  Text seen;
  EXPECT_EQ(run([&](Session& session) {
              file_open(session.files, FileMode::Binary, 2, "Temp.rcs");
              file_write_text(session.files, 2, "kept");
              file_close(session.files, 2);
              // Another program makes the exact spelling while the run goes on.
              write_file("temp.rcs", "other");
              file_open(session.files, FileMode::Binary, 2, "temp.rcs");
              seen = read_all(session.files, 2);
            }),
            "0");
  EXPECT_EQ(seen, "other");
  EXPECT_EQ(read_file("Temp.rcs"), "kept");
  EXPECT_EQ(read_file("temp.rcs"), "other");
}

// What another program does to the directory or to a file in it between two operations of the
// run is seen by the second, as it would be without anything kept.
void in_another_program(const std::function<void()>& change) {
  testing::run_in_child([&] {
    change();
    return std::string();
  });
}

TEST_F(WorkFileTest, ChangesByAnotherProgramAreSeen) {
  write_file("Temp.rcs", "");
  write_file("LEN.DAT", "12345");
  Text seen;
  std::int64_t before = -1, after = -1;
  EXPECT_EQ(run([&](Session& session) {
              file_open(session.files, FileMode::Binary, 2, "Temp.rcs");
              file_write_text(session.files, 2, "kept");
              file_close(session.files, 2);
              in_another_program([] { write_file("temp.rcs", "theirs"); });
              file_open(session.files, FileMode::Binary, 2, "temp.rcs");
              seen = read_all(session.files, 2);
              file_open(session.files, FileMode::Binary, 1, "len.dat");
              before = file_length(session.files, 1);
              in_another_program([] {
                std::string bytes = read_file("LEN.DAT") + "678";
                write_file("LEN.DAT", bytes);
              });
              after = file_length(session.files, 1);
            }),
            "0");
  EXPECT_EQ(seen, "theirs");
  EXPECT_EQ(read_file("Temp.rcs"), "kept");
  EXPECT_EQ(before, 5);
  EXPECT_EQ(after, 8);
}

TEST_F(WorkFileTest, BytesWrittenByAnotherProgramToAClosedFileAreRead) {
  write_file("DATA.TXT", "old bytes");
  Text first, second;
  std::int64_t length = -1;
  EXPECT_EQ(run([&](Session& session) {
              file_open(session.files, FileMode::Binary, 1, "DATA.TXT");
              first = read_all(session.files, 1);
              file_close(session.files, 1);
              in_another_program([] { write_file("DATA.TXT", "new bytes, more of them"); });
              file_open(session.files, FileMode::Binary, 1, "DATA.TXT");
              length = file_length(session.files, 1);
              second = read_all(session.files, 1);
            }),
            "0");
  EXPECT_EQ(first, "old bytes");
  EXPECT_EQ(length, 23);
  EXPECT_EQ(second, "new bytes, more of them");
}

// What the program is stopped with, to be looked at while it stands.
TEST_F(WorkFileTest, SendingEverythingPutsClosedAndOpenBytesOnDisk) {
  write_file("Temp.rcs", "");
  std::string kept_on_disk, open_on_disk;
  EXPECT_EQ(run([&](Session& session) {
              file_open(session.files, FileMode::Binary, 2, "Temp.rcs");
              file_write_text(session.files, 2, "kept body");
              file_close(session.files, 2);
              file_open(session.files, FileMode::Binary, 3, "OPEN.MSG");
              file_write_text(session.files, 3, "open bytes");
              file_send_all(session.files);
              kept_on_disk = read_file("Temp.rcs");
              open_on_disk = read_file("OPEN.MSG");
            }),
            "0");
  EXPECT_EQ(kept_on_disk, "kept body");
  EXPECT_EQ(open_on_disk, "open bytes");
}

TEST_F(WorkFileTest, WrittenBytesAreThereForReadingTheFileAsLines) {
  Text a, b;
  EXPECT_EQ(run([&](Session& session) {
              file_open(session.files, FileMode::Binary, 1, "LINES.TXT");
              file_write_text(session.files, 1, "AB\r\nCD");
              file_close(session.files, 1);
              file_open(session.files, FileMode::Input, 1, "lines.txt");
              a = file_read_line(session.files, 1);
              b = file_read_line(session.files, 1);
            }),
            "0");
  EXPECT_EQ(a, "AB");
  EXPECT_EQ(b, "CD");
}

// A failure while the work file holds a body that was never sent leaves that body on disk, as
// unbuffered work would: here the second message is too long for its block count.
TEST_F(WorkFileTest, FailureLeavesTheUnsentBodyOnDisk) {
  std::string capture = "=====\r\nSubj: FIRST\r\n-----\r\nshort body\r\n";
  capture += "=====\r\nSubj: HUGE\r\n-----\r\n";
  std::string body;
  const std::string line(99, 'h');
  while (body.size() <= 32767u * 128u) {
    capture += line + "\r\n";
    body += line + "\xE3";
  }
  write_file("CAP.TXT", capture);
  const std::string result = run([&](Session& session) {
    convert_capture(session.files, session.console, "HUGE", "CAP.TXT", "=", "-");
  });
  const std::string report = "\r\nOverflow in module MSGSIFT  at address ####:####\r\n";
  EXPECT_EQ(result.substr(0, 3), "255");
  ASSERT_GE(result.size(), report.size());
  EXPECT_EQ(result.substr(result.size() - report.size()), report);
  EXPECT_EQ(read_file("Temp.rcs"), body);
  // The lead block and the first message, whole.
  EXPECT_EQ(read_file("HUGE.msg").size(), 3u * 128u);
}

// A closed file gives its handle back: when handles run out, an opening that unbuffered work could
// make does not fail.
TEST_F(WorkFileTest, ClosedFilesGiveBackTheirHandles) {
  const testing::ChildResult child = testing::run_in_child([this]() -> std::string {
    run([](Session&) {});  // let a run set up whatever it keeps open
    const int lowest = dup(0);
    close(lowest);
    const rlimit limit{static_cast<rlim_t>(lowest + 2), static_cast<rlim_t>(lowest + 2)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    const std::string result = run([&](Session& session) {
      file_open(session.files, FileMode::Binary, 1, "A.DAT");
      file_write_text(session.files, 1, "a");
      file_close(session.files, 1);
      file_open(session.files, FileMode::Binary, 1, "B.DAT");
      file_open(session.files, FileMode::Binary, 2, "C.DAT");
      file_write_text(session.files, 2, "c");
    });
    _exit(result == "0" ? 0 : 1);
  });
  ASSERT_EQ(child.failed, "");
  const int status = child.status;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file("A.DAT"), "a");
  EXPECT_EQ(read_file("C.DAT"), "c");
}

// --- Emptying in place ---------------------------------------------------------------------------

TEST_F(WorkFileTest, EmptyingInPlaceIsOpeningForOutputAndAgainInBinaryMode) {
  struct Case {
    const char* name;
    std::size_t written;  // bytes written before the emptying: a few, or more than the buffer
    bool read_first;      // the file was read to its end, so the end state was set
  };
  const Case cases[] = {
      {"bytes never sent", 10, false},
      {"bytes partly sent", 200000, false},
      {"after reading to the end", 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("W.DAT", "");
    std::int64_t length = -1, position = -1;
    bool at_end = true;
    EXPECT_EQ(run([&](Session& session) {
                file_open(session.files, FileMode::Binary, 1, "w.dat");
                file_write_text(session.files, 1, std::string(c.written, 'b'));
                if (c.read_first) {
                  Text past(4, '?');
                  file_read_text(session.files, 1, past);
                }
                file_empty(session.files, 1);
                length = file_length(session.files, 1);
                position = file_position(session.files, 1);
                at_end = file_at_end(session.files, 1);
                file_write_text(session.files, 1, "end");
              }),
              "0");
    EXPECT_EQ(length, 0);
    EXPECT_EQ(position, 1);
    EXPECT_FALSE(at_end);
    EXPECT_EQ(read_file("W.DAT"), "end");
  }
}

TEST_F(WorkFileTest, AnotherOpeningOfTheEmptiedFileSeesItEmpty) {
  write_file("W.DAT", "");
  Text before(3, '?'), after(3, '?');
  std::int64_t length = -1;
  bool at_end = false;
  EXPECT_EQ(run([&](Session& session) {
              file_open(session.files, FileMode::Binary, 1, "W.DAT");
              file_open(session.files, FileMode::Binary, 2, "w.dat");
              file_write_text(session.files, 1, "abc");
              file_read_text(session.files, 2, before);
              file_empty(session.files, 1);
              length = file_length(session.files, 2);
              file_seek(session.files, 2, 1);
              file_read_text(session.files, 2, after);
              at_end = file_at_end(session.files, 2);
            }),
            "0");
  EXPECT_EQ(before, "abc");
  EXPECT_EQ(length, 0);
  EXPECT_EQ(after, std::string(3, '\0'));
  EXPECT_TRUE(at_end);
  EXPECT_EQ(read_file("W.DAT"), "");
}

// The openings of one file know together how far its bytes reach on disk: an emptying by one
// cuts the bytes that another sent, also once that other is closed.
TEST_F(WorkFileTest, AnEmptyingCutsWhatAnyOpeningOfTheFileSent) {
  for (const bool writer_closed : {false, true}) {
    SCOPED_TRACE(writer_closed ? "the writer closed" : "the writer still open");
    write_file("W.DAT", "");
    std::int64_t length = -1;
    EXPECT_EQ(run([&](Session& session) {
                file_open(session.files, FileMode::Binary, 1, "W.DAT");
                file_open(session.files, FileMode::Binary, 2, "w.dat");
                file_write_text(session.files, 1, "abc");
                if (writer_closed) file_close(session.files, 1);
                file_empty(session.files, 2);
                length = file_length(session.files, 2);
                file_write_text(session.files, 2, "end");
              }),
              "0");
    EXPECT_EQ(length, 0);
    EXPECT_EQ(read_file("W.DAT"), "end");
  }
}

TEST_F(WorkFileTest, EmptyingOtherThanABinaryFileFails) {
  write_file("IN.TXT", "line\r\n");
  EXPECT_EQ(run([&](Session& session) {
              file_open(session.files, FileMode::Input, 1, "in.txt");
              file_empty(session.files, 1);
            }),
            "255\r\nBad file mode in module MSGSIFT  at address ####:####\r\n");
  EXPECT_EQ(run([&](Session& session) { file_empty(session.files, 3); }),
            "255\r\nBad file name or number in module MSGSIFT  at address ####:####\r\n");
  EXPECT_EQ(read_file("IN.TXT"), "line\r\n");
}

// A name of the current directory that is a link to a file elsewhere, changed by another program
// through the file's own path: its length is what a read finds, also after a file of the
// directory was closed, as the work file is at every message.
TEST_F(WorkFileTest, LengthOfALinkedFileChangedThroughItsOtherPath) {
  testing::ScratchDir elsewhere;
  write_file(elsewhere / "data.txt", "abc");
  fs::create_symlink(elsewhere / "data.txt", "LINKED.TXT");
  std::int64_t before = -1, after = -1;
  Text bytes(10, '?');
  EXPECT_EQ(run([&](Session& session) {
              file_open(session.files, FileMode::Binary, 2, "Temp.rcs");
              file_write_text(session.files, 2, "body");
              file_close(session.files, 2);
              file_open(session.files, FileMode::Binary, 1, "linked.txt");
              before = file_length(session.files, 1);
              in_another_program([&] {
                write_file(elsewhere / "data.txt", read_file(elsewhere / "data.txt") + "defghij");
              });
              after = file_length(session.files, 1);
              file_read_text(session.files, 1, bytes);
            }),
            "0");
  EXPECT_EQ(before, 3);
  EXPECT_EQ(after, 10);
  EXPECT_EQ(bytes, "abcdefghij");
}

// An opening that refuses links refuses a link that appears after any check the caller made: in
// any spelling the name finds, and whether or not it leads anywhere, it fails 75 and neither
// the link nor what it leads to is touched. The directories on the way are still followed, and
// a plain file or a missing one is opened as ever.
TEST_F(WorkFileTest, AnOpeningThatRefusesLinksNeverGoesThroughOne) {
  struct Case {
    std::string link;  // the link planted in the directory, "" for none
    std::string opened;
    std::string ending;
  };
  const std::string refused =
      "255\r\nPath/File access error in module MSGSIFT  at address ####:####\r\n";
  const std::vector<Case> cases = {
      {"temp.rcs", "temp.rcs", refused}, {"temp.rcs", "Temp.rcs", refused},
      {"TEMP.RCS", "temp.rcs", refused}, {"", "temp.rcs", "0"},
      {"", "sub/temp.rcs", "0"},
  };
  for (const Case& c : cases) {
    for (const bool leads_somewhere : {true, false}) {
      SCOPED_TRACE(c.link + " opened as " + c.opened + (leads_somewhere ? "" : ", dangling"));
      testing::ScratchDir scratch;
      testing::InDirectory in(scratch.path());
      fs::create_directory("real");
      fs::create_directory_symlink("real", "sub");
      if (leads_somewhere) write_file("target.txt", "somebody else's");
      if (!c.link.empty()) fs::create_symlink("target.txt", c.link);
      EXPECT_EQ(run([&](Session& session) {
                  file_open(session.files, FileMode::Binary, 2, c.opened,
                            OpenRules{.last_link = LastLink::Refuse});
                  file_write_text(session.files, 2, "body");
                }),
                c.ending);
      if (leads_somewhere) {
        EXPECT_EQ(read_file("target.txt"), "somebody else's");
      } else {
        EXPECT_FALSE(fs::exists("target.txt"));
      }
      if (c.link.empty()) {
        EXPECT_EQ(read_file(c.opened), "body");
      }
    }
  }
}

}  // namespace
}  // namespace msgsift

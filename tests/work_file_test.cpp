// A closed Binary file is kept open and taken up again by the next opening of its name, and bytes
// emptied before they were sent are never written: these tests check that everything the files
// show, in the run and on disk after it, stays what unbuffered work gives.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "capture/capture.h"
#include "rt/files.h"
#include "rt/run.h"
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
  std::string run(const std::function<void()>& body) {
    std::string output;
    SessionOptions options;
    options.captured_output = &output;
    const int code = run_session(body, options);
    return code == kExitNormal ? "0" : std::to_string(code) + testing::mask_location(output);
  }

  // A directory's times are trusted to show a change only once they are older than 50 ms, and
  // only then is a name's lookup kept: wait for that, so that the next openings take the kept
  // file up again instead of looking the name up.
  static void let_directory_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(80)); }

  testing::ScratchDir dir_;
  testing::InDirectory in_{dir_.path()};  // every case runs in the scratch directory
};

Text read_all(int number) {
  Text bytes(static_cast<std::size_t>(file_length(number)), '\0');
  file_read_text(number, bytes);
  return bytes;
}

TEST_F(WorkFileTest, TakenUpAgainByAnyOfItsSpellings) {
  write_file("Temp.rcs", "");
  let_directory_settle();
  Text first, second;
  std::int64_t emptied = -1;
  EXPECT_EQ(run([&] {
              file_open(FileMode::Binary, 2, "Temp.rcs");
              file_write_text(2, "body one");
              file_close(2);
              file_open(FileMode::Binary, 2, "temp.rcs");
              first = read_all(2);
              file_write_text(2, "+");
              file_close(2);
              file_open(FileMode::Binary, 2, "TEMP.RCS");
              second = read_all(2);
              file_close(2);
              file_open(FileMode::Output, 2, "temp.rcs");
              file_close(2);
              file_open(FileMode::Binary, 2, "temp.rcs");
              emptied = file_length(2);
              file_write_text(2, "body two");
            }),
            "0");
  EXPECT_EQ(first, "body one");
  EXPECT_EQ(second, "body one+");
  EXPECT_EQ(emptied, 0);
  EXPECT_EQ(read_file("Temp.rcs"), "body two");
}

TEST_F(WorkFileTest, EmptyingDropsBytesNeverSentAndCutsBytesSent) {
  write_file("W.DAT", "");
  let_directory_settle();
  // More than one window of bytes: part of them has gone to the file before the emptying.
  const std::string big(200000, 'b');
  std::int64_t after_small = -1, after_big = -1;
  EXPECT_EQ(run([&] {
              file_open(FileMode::Binary, 1, "W.DAT");
              file_write_text(1, "never sent");
              file_close(1);
              file_open(FileMode::Output, 1, "w.dat");
              file_close(1);
              file_open(FileMode::Binary, 1, "w.dat");
              after_small = file_length(1);
              for (std::size_t i = 0; i < big.size(); i += 10000) {
                file_write_text(1, big.substr(i, 10000));
              }
              file_close(1);
              file_open(FileMode::Output, 1, "W.DAT");
              file_close(1);
              file_open(FileMode::Binary, 1, "W.DAT");
              after_big = file_length(1);
              file_write_text(1, "end");
            }),
            "0");
  EXPECT_EQ(after_small, 0);
  EXPECT_EQ(after_big, 0);
  EXPECT_EQ(read_file("W.DAT"), "end");
}

TEST_F(WorkFileTest, AnEntryMadeMeanwhileIsOpenedInsteadAndTheKeptBytesStillLand) {
  write_file("Temp.rcs", "");
  let_directory_settle();
  Text seen;
  EXPECT_EQ(run([&] {
              file_open(FileMode::Binary, 2, "Temp.rcs");
              file_write_text(2, "kept");
              file_close(2);
              // Another program makes the exact spelling while the run goes on.
              write_file("temp.rcs", "other");
              file_open(FileMode::Binary, 2, "temp.rcs");
              seen = read_all(2);
            }),
            "0");
  EXPECT_EQ(seen, "other");
  EXPECT_EQ(read_file("Temp.rcs"), "kept");
  EXPECT_EQ(read_file("temp.rcs"), "other");
}

// What another program does to the directory or to a file in it between two operations of the
// run is seen by the second, as it would be without anything kept.
void in_another_program(const std::function<void()>& change) {
  const pid_t child = fork();
  if (child == 0) {
    change();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

TEST_F(WorkFileTest, ChangesByAnotherProgramAreSeen) {
  write_file("Temp.rcs", "");
  write_file("LEN.DAT", "12345");
  let_directory_settle();
  Text seen;
  std::int64_t before = -1, after = -1;
  EXPECT_EQ(run([&] {
              file_open(FileMode::Binary, 2, "Temp.rcs");
              file_write_text(2, "kept");
              file_close(2);
              in_another_program([] { write_file("temp.rcs", "theirs"); });
              file_open(FileMode::Binary, 2, "temp.rcs");
              seen = read_all(2);
              file_open(FileMode::Binary, 1, "len.dat");
              before = file_length(1);
              in_another_program([] {
                std::string bytes = read_file("LEN.DAT") + "678";
                write_file("LEN.DAT", bytes);
              });
              after = file_length(1);
            }),
            "0");
  EXPECT_EQ(seen, "theirs");
  EXPECT_EQ(read_file("Temp.rcs"), "kept");
  EXPECT_EQ(before, 5);
  EXPECT_EQ(after, 8);
}

TEST_F(WorkFileTest, BytesWrittenByAnotherProgramToAKeptFileAreRead) {
  write_file("DATA.TXT", "old bytes");
  let_directory_settle();
  Text first, second;
  std::int64_t length = -1;
  EXPECT_EQ(run([&] {
              file_open(FileMode::Binary, 1, "DATA.TXT");
              first = read_all(1);
              file_close(1);
              in_another_program([] { write_file("DATA.TXT", "new bytes, more of them"); });
              file_open(FileMode::Binary, 1, "DATA.TXT");
              length = file_length(1);
              second = read_all(1);
            }),
            "0");
  EXPECT_EQ(first, "old bytes");
  EXPECT_EQ(length, 23);
  EXPECT_EQ(second, "new bytes, more of them");
}

// What the program is stopped with, to be looked at while it stands.
TEST_F(WorkFileTest, SendingEverythingPutsKeptAndOpenBytesOnDisk) {
  write_file("Temp.rcs", "");
  let_directory_settle();
  std::string kept_on_disk, open_on_disk;
  EXPECT_EQ(run([&] {
              file_open(FileMode::Binary, 2, "Temp.rcs");
              file_write_text(2, "kept body");
              file_close(2);
              file_open(FileMode::Binary, 3, "OPEN.MSG");
              file_write_text(3, "open bytes");
              file_send_all();
              kept_on_disk = read_file("Temp.rcs");
              open_on_disk = read_file("OPEN.MSG");
            }),
            "0");
  EXPECT_EQ(kept_on_disk, "kept body");
  EXPECT_EQ(open_on_disk, "open bytes");
}

TEST_F(WorkFileTest, KeptBytesAreThereForReadingTheFileAsLines) {
  let_directory_settle();
  Text a, b;
  EXPECT_EQ(run([&] {
              file_open(FileMode::Binary, 1, "LINES.TXT");
              file_write_text(1, "AB\r\nCD");
              file_close(1);
              file_open(FileMode::Input, 1, "lines.txt");
              a = file_read_line(1);
              b = file_read_line(1);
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
  let_directory_settle();
  const std::string result = run([] { convert_capture("HUGE", "CAP.TXT", "=", "-"); });
  const std::string report = "\r\nOverflow in module MSGSIFT  at address ####:####\r\n";
  EXPECT_EQ(result.substr(0, 3), "255");
  ASSERT_GE(result.size(), report.size());
  EXPECT_EQ(result.substr(result.size() - report.size()), report);
  EXPECT_EQ(read_file("Temp.rcs"), body);
  // The lead block and the first message, whole.
  EXPECT_EQ(read_file("HUGE.msg").size(), 3u * 128u);
}

// The kept file holds a handle that unbuffered work would have closed: when handles run out, it
// gives its handle back rather than failing an opening that unbuffered work could make.
TEST_F(WorkFileTest, KeptFileYieldsItsHandle) {
  let_directory_settle();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    run([] {});  // let the run set up whatever it keeps open
    const int lowest = dup(0);
    close(lowest);
    const rlimit limit{static_cast<rlim_t>(lowest + 2), static_cast<rlim_t>(lowest + 2)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    const std::string result = run([] {
      file_open(FileMode::Binary, 1, "A.DAT");
      file_write_text(1, "a");
      file_close(1);
      file_open(FileMode::Binary, 1, "B.DAT");
      file_open(FileMode::Binary, 2, "C.DAT");
      file_write_text(2, "c");
    });
    _exit(result == "0" ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file("A.DAT"), "a");
  EXPECT_EQ(read_file("C.DAT"), "c");
}

}  // namespace
}  // namespace msgsift

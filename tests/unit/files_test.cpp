// Numbered files on disk: the three modes, names found without regard to letter case, line
// reading, binary reads and writes, seek, position and length, and the open conflicts.
#include "rt/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "rt/session/session.h"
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

// What one run came to, kept as a single value so that a test compares exit code and message
// together. The -1 only stands until run() fills it in.
struct Outcome {
  int exit_code = -1;
  std::string message;  // the failure's message; empty after a normal end
};

// Runs the body in a session of its own, so file numbers opened in one run are free in the next.
// The text goes to out first, and message_of() can pick the message from it only once
// run_session() has returned. A failing file call leaves the body there and then: statements after
// it are not reached, and variables they would set keep their starting values.
Outcome run(const std::function<void(Session&)>& body) {
  std::string out;
  Outcome o;
  o.exit_code = run_session(body, captured(out));
  o.message = message_of(out);
  return o;
}

// The empty message matters as much as the code: a run that ends normally but reports a failure
// text does not equal this.
const Outcome kNormal{kExitNormal, ""};

Outcome failed(const std::string& message) {
  return {kExitFailure, message};
}

// Found by GoogleTest through the argument's namespace. Without it a failed comparison would show
// the struct as raw bytes instead of code and message.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << o.exit_code << " \"" << o.message << '"';
}
// EXPECT_EQ needs this, since a plain struct has no comparison of its own.
bool operator==(const Outcome& a, const Outcome& b) {
  return a.exit_code == b.exit_code && a.message == b.message;
}

// Labels for SCOPED_TRACE. The switch has no default, so a compiler can warn when a mode is added,
// and Binary leaves it by break so that the function returns a value on every path.
const char* mode_name(FileMode mode) {
  switch (mode) {
    case FileMode::Input:
      return "Input";
    case FileMode::Output:
      return "Output";
    case FileMode::Binary:
      break;
  }
  return "Binary";
}

// GoogleTest builds a new fixture for each test, so files left by one test are not there for the
// next. The helpers go straight to the disk, past the file calls under test, which lets a test set
// up and check exact spellings and bytes independently of the name lookup.
class FilesTest : public ::testing::Test {
 protected:
  // The name must be spelled as it is on disk. That is how tests prove which spelling a file was
  // created under.
  std::string read(const std::string& name) const { return read_file(dir_ / name); }
  void write(const std::string& name, const std::string& bytes) const {
    write_file(dir_ / name, bytes);
  }
  // The entry names of a directory of the scratch directory, in byte order.
  std::vector<std::string> entries(const std::string& sub = "") const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / sub)) {
      names.push_back(e.path().filename().string());
    }
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    // Byte order puts capitals first: "ABC.msg" comes before "notes".
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay declared before in_, which is built from its path. Members are built in order of
  // declaration and destroyed in reverse, so in_ also goes first at the end.
  testing::ScratchDir dir_;
  testing::InDirectory in_{dir_.path()};  // every case runs in the scratch directory
};

// --- Modes -------------------------------------------------------------------------------------

TEST_F(FilesTest, EachModeOnAnExistingAndAMissingFile) {
  struct Case {
    FileMode mode;
    bool exists;
    Outcome outcome;
    bool exists_after;
    std::string content_after;
  };
  // Input needs the file to exist and creates nothing. Output empties an existing file or makes an
  // empty one. Binary keeps the content, and makes an empty file when there is none.
  const std::vector<Case> cases = {
      {FileMode::Input, true, kNormal, true, "hello"},
      {FileMode::Input, false, failed("File not found"), false, ""},
      {FileMode::Output, true, kNormal, true, ""},
      {FileMode::Output, false, kNormal, true, ""},
      {FileMode::Binary, true, kNormal, true, "hello"},
      {FileMode::Binary, false, kNormal, true, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(mode_name(c.mode)) + (c.exists ? " existing" : " missing"));
    // A name per case, case1.dat to case6.dat, so that a file made by one case cannot pass for an
    // existing one in the next.
    const std::string name = "case" + std::to_string(++index) + ".dat";
    if (c.exists) write(name, "hello");
    // Neither 0 nor -1 can come from a successful open, as positions start at 1 and lengths at 0.
    // A value that was not set would therefore show up in the checks below.
    std::int64_t position = 0;
    std::int64_t length = -1;
    const Outcome o = run([&](Session& session) {
      file_open(session.files, c.mode, 1, name);
      position = file_position(session.files, 1);
      length = file_length(session.files, 1);
      file_close(session.files, 1);
    });
    EXPECT_EQ(o, c.outcome);
    EXPECT_EQ(fs::exists(dir_ / name), c.exists_after);
    // Where the file does not exist afterwards the open has failed, so position and length were
    // not reached and there is nothing to compare.
    if (c.exists_after) {
      EXPECT_EQ(read(name), c.content_after);
      EXPECT_EQ(position, 1);
      EXPECT_EQ(length, static_cast<std::int64_t>(c.content_after.size()));
    }
  }
}

// --- Names on disk -----------------------------------------------------------------------------

TEST_F(FilesTest, MixedCaseFilesOnDiskAreFoundAndNotDuplicated) {
  // Two blocks of 128 bytes, of which the test reads the first. The 'F' at the start makes a read
  // from the wrong place differ from the expected block.
  std::string packet(256, 'p');
  packet[0] = 'F';
  write("MESSAGES.DAT", packet);
  write("Cap.Txt", "line\r\n");
  Text block(128, ' ');
  Text line;
  const Outcome o = run([&](Session& session) {
    file_open(session.files, FileMode::Binary, 1, "messages.dat");
    file_read_text(session.files, 1, block);
    file_open(session.files, FileMode::Input, 2, "cap.txt");
    line = file_read_line(session.files, 2);
    // The same file is already open for Input as number 2. That is allowed, because neither
    // opening is for Output.
    file_open(session.files, FileMode::Binary, 3, "CAP.TXT");
    // Positions count from 1, so length + 1 is the first place past the data: "line\r\n" has 6
    // bytes, the seek goes to 7, and the write appends.
    file_seek(session.files, 3, file_length(session.files, 3) + 1);
    file_write_text(session.files, 3, "more\r\n");
  });
  EXPECT_EQ(o, kNormal);
  EXPECT_EQ(block, packet.substr(0, 128));
  EXPECT_EQ(line, "line");
  // Had a lookup missed, the Binary opens would have left a second file under the caller's
  // spelling. Two entries show that they did not.
  EXPECT_EQ(entries(), (std::vector<std::string>{"Cap.Txt", "MESSAGES.DAT"}));
  EXPECT_EQ(read("Cap.Txt"), "line\r\nmore\r\n");
  EXPECT_EQ(read("MESSAGES.DAT"), packet);
}

TEST_F(FilesTest, MissingFilesAreMadeUnderTheCallersSpelling) {
  struct Case {
    std::string given;
    std::string created;
    std::string later;  // another spelling that must find the same file
  };
  // Names are cut to the 8.3 form but keep their letter case. Without a dot, what follows the
  // eighth character becomes the extension: "ABCDEFGHIJ" gives "ABCDEFGH.IJ". A longer extension
  // is cut to three characters, as in "readme.tex", and a final dot is dropped.
  const std::vector<Case> cases = {
      {"Temp.rcs", "Temp.rcs", "temp.rcs"},
      {"ABC.msg", "ABC.msg", "abc.MSG"},
      {"ABCDEFGHIJ", "ABCDEFGH.IJ", "abcdefgh.ij"},
      {"readme.text", "readme.tex", "README.TEXT"},
      {"notes.", "notes", "NOTES"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    Text seen;
    const Outcome o = run([&](Session& session) {
      file_open(session.files, FileMode::Binary, 1, c.given);
      // The file holds its own given name, so the line read back through the other spelling tells
      // which file was found.
      file_write_text(session.files, 1, c.given);
      // Frees number 1, which is used again on the next line. An open on a number still in use
      // fails whatever the name.
      file_close(session.files, 1);
      // Opened for Input so that a missed lookup fails with "File not found". Binary would hide
      // the miss by making a new file.
      file_open(session.files, FileMode::Input, 1, c.later);
      seen = file_read_line(session.files, 1);
    });
    EXPECT_EQ(o, kNormal);
    EXPECT_EQ(seen, c.given);
    EXPECT_EQ(read(c.created), c.given);
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"ABC.msg", "ABCDEFGH.IJ", "Temp.rcs", "notes",
                                                 "readme.tex"}));
}

TEST_F(FilesTest, ExactSpellingWinsThenTheFirstInByteOrder) {
  write("temp.rcs", "lower");
  write("TEMP.RCS", "upper");
  write("Temp.Rcs", "mixed");
  struct Case {
    std::string given;
    std::string content;
  };
  // "tEMP.rcs" matches none of the three exactly, so byte order decides: 'E' sorts before 'e',
  // which puts "TEMP.RCS" ahead of "Temp.Rcs" and "temp.rcs". The test needs a file system that
  // tells letter case apart, or the three writes would share one file.
  const std::vector<Case> cases = {
      {"temp.rcs", "lower"}, {"TEMP.RCS", "upper"}, {"Temp.Rcs", "mixed"}, {"tEMP.rcs", "upper"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    Text seen;
    EXPECT_EQ(run([&](Session& session) {
                file_open(session.files, FileMode::Input, 1, c.given);
                seen = file_read_line(session.files, 1);
              }),
              kNormal);
    EXPECT_EQ(seen, c.content);
  }
}

// The wanted name is cut to 8.3 before the search, while entries on disk are not cut to meet it.
// So "data.text" is sought as "data.tex" and not found, although a file of exactly the given
// spelling exists.
TEST_F(FilesTest, EntriesThatAreNotDosNamesAreNeverMatched) {
  write("abcdefghij", "long");
  write("data.text", "four");
  write(".hidden", "dot");
  EXPECT_EQ(
      run([&](Session& session) { file_open(session.files, FileMode::Input, 1, "data.text"); }),
      failed("File not found"));
  // Binary makes the missing "abcdefgh.ij" beside the long name, and the two reads below show that
  // the write went to the new file alone.
  EXPECT_EQ(run([&](Session& session) {
              file_open(session.files, FileMode::Binary, 1, "abcdefghij");
              file_write_text(session.files, 1, "new");
            }),
            kNormal);
  EXPECT_EQ(read("abcdefgh.ij"), "new");
  EXPECT_EQ(read("abcdefghij"), "long");
}

TEST_F(FilesTest, DirectoriesOfTheNameAreFoundWithoutRegardToCase) {
  fs::create_directories(dir_ / "Sub" / "Deep");
  write("Sub/Data.Txt", "top\r\n");
  write("Sub/Deep/Low.txt", "low\r\n");
  Text a, b;
  EXPECT_EQ(run([&](Session& session) {
              // Both kinds of slash separate directories, and each directory on the way is matched
              // without regard to case, just like the file name itself.
              file_open(session.files, FileMode::Input, 1, "SUB\\DATA.TXT");
              a = file_read_line(session.files, 1);
              file_open(session.files, FileMode::Input, 2, "sub/deep/LOW.TXT");
              b = file_read_line(session.files, 2);
              // The directory is found as "Sub" but the new file keeps the caller's "New.txt". Had
              // the directory been made afresh as "sub", the listing of "Sub" below would lack it.
              file_open(session.files, FileMode::Output, 3, "sub\\New.txt");
            }),
            kNormal);
  EXPECT_EQ(a, "top");
  EXPECT_EQ(b, "low");
  EXPECT_EQ(entries("Sub"), (std::vector<std::string>{"Data.Txt", "Deep", "New.txt"}));

  fs::current_path(dir_ / "Sub" / "Deep");
  EXPECT_EQ(run([&](Session& session) {
              file_open(session.files, FileMode::Input, 1, "..\\data.txt");
              a = file_read_line(session.files, 1);
              // From Sub/Deep this goes up to Sub, into Deep, up again, into Deep once more, stays
              // there for the single dot, and ends at Low.txt.
              file_open(session.files, FileMode::Input, 2, "..\\DEEP\\..\\deep\\.\\low.txt");
              b = file_read_line(session.files, 2);
            }),
            kNormal);
  EXPECT_EQ(a, "top");
  EXPECT_EQ(b, "low");
}

TEST_F(FilesTest, AbsoluteNamesStartAtTheRoot) {
  // Every directory from the root must have a DOS name, so use a short one under /tmp.
  std::string templ = "/tmp/msXXXXXX";
  // mkdtemp() replaces the six X's in place, which is why it gets the string's own buffer. The
  // result is "ms" and six characters, eight in all, so it fits a DOS name without an extension.
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  const fs::path shortdir = templ;
  write_file(shortdir / "Cap.Txt", "abs\r\n");
  // The full form of a name: drive, backslashes, capitals. It serves both as a name to open and as
  // the expected result of normalise_file_name().
  const std::string absolute = "C:\\TMP\\" + text_upper(shortdir.filename().string()) + "\\CAP.TXT";
  Text line;
  const Outcome read_abs = run([&](Session& session) {
    file_open(session.files, FileMode::Input, 1, absolute);
    line = file_read_line(session.files, 1);
  });
  // A relative and an absolute name of one file have one full name.
  fs::current_path(shortdir);
  Text relative_full, absolute_full;
  // The same file is named relatively for Binary and absolutely for Output. The second open can
  // only clash if the two are compared by full name rather than by the text given.
  const Outcome conflict = run([&](Session& session) {
    relative_full = normalise_file_name("cap.txt");
    absolute_full = normalise_file_name("/tmp/" + shortdir.filename().string() + "/cap.txt");
    file_open(session.files, FileMode::Binary, 1, "cap.txt");
    file_open(session.files, FileMode::Output, 2, absolute);
  });
  // Leave the directory before removing it, or the process would be left with a current directory
  // that no longer exists. The checks come after the removal, so the directory is gone whatever
  // they find.
  fs::current_path(dir_.path());
  fs::remove_all(shortdir);
  EXPECT_EQ(read_abs, kNormal);
  EXPECT_EQ(line, "abs");
  EXPECT_EQ(relative_full, absolute);
  EXPECT_EQ(absolute_full, absolute);
  EXPECT_EQ(conflict, failed("File already open"));
}

TEST_F(FilesTest, FilesTheProgramMadeEmptiedOrReopenedAreFoundAgain) {
  write("other.txt", "x");
  std::vector<std::int64_t> lengths;
  const Outcome o = run([&](Session& session) {
    // The first pass creates the file as "temp.rcs" and later passes empty it. Each then writes
    // through a second spelling and measures through a third, so the lengths run from 1 to 20 only
    // if all three reach one file.
    for (int i = 0; i < 20; ++i) {
      file_open(session.files, FileMode::Output, 2, "temp.rcs");
      file_close(session.files, 2);
      file_open(session.files, FileMode::Binary, 2, "Temp.rcs");
      file_write_text(session.files, 2, std::string(static_cast<std::size_t>(i + 1), 'a'));
      file_close(session.files, 2);
      file_open(session.files, FileMode::Binary, 2, "TEMP.RCS");
      lengths.push_back(file_length(session.files, 2));
      file_close(session.files, 2);
    }
    // Another program renames the file, then removes it.
    fs::rename("temp.rcs", "TeMp.RcS");
    // The file was renamed behind the session's back while closed. The lookup must go by what is
    // on disk now, and the length is still the 20 bytes of the last pass.
    file_open(session.files, FileMode::Binary, 2, "Temp.rcs");
    lengths.push_back(file_length(session.files, 2));
    file_close(session.files, 2);
    fs::remove("TeMp.RcS");
    // With the file gone, Binary makes an empty one under this caller's spelling. That gives the
    // final length 0 and the entry "TEMP.rcs".
    file_open(session.files, FileMode::Binary, 2, "TEMP.rcs");
    lengths.push_back(file_length(session.files, 2));
  });
  EXPECT_EQ(o, kNormal);
  std::vector<std::int64_t> expected;
  for (int i = 1; i <= 20; ++i) expected.push_back(i);
  expected.push_back(20);
  expected.push_back(0);
  EXPECT_EQ(lengths, expected);
  EXPECT_EQ(entries(), (std::vector<std::string>{"TEMP.rcs", "other.txt"}));
}

// --- Line reading ------------------------------------------------------------------------------

TEST_F(FilesTest, LineReadingByteRules) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  using S = std::string;
  // A 13 ends a line and takes a following 10 with it. A 10 alone is data, and a 13 straight after
  // such a 10 is data too. Zeros are dropped, and 26 ends the file wherever it stands. Cases
  // holding a 0 byte are built with an explicit size, since a plain literal would stop at the
  // zero. Two zeros still give one empty line: there were bytes to read, but none to keep.
  const std::vector<Case> cases = {
      {"AB\r\nCD", {"AB", "CD"}},
      {"A\nB\nC\n", {"A\nB\nC\n"}},
      {"A\n\rB\r\n", {"A\n\rB"}},
      {"A\rB", {"A", "B"}},
      {S("A\0B\r\n", 5), {"AB"}},
      {S("\0\0", 2), {""}},
      {"AB\x1a"
       "CD\r\n",
       {"AB"}},
      {"AB\r", {"AB"}},
      {"\x1a"
       "AB\r\n",
       {}},
      {"A\r\x1a"
       "B",
       {"A"}},
      {"A\r\n\r", {"A", ""}},
      {"A\r\r\nB", {"A", "", "B"}},
      // A dropped 0 is still the byte taken before the 13.
      {S("A\n\0\rB", 5), {"A\n", "B"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    write("cap.txt", c.bytes);
    std::vector<std::string> lines;
    bool at_end = false;
    const Outcome o = run([&](Session& session) {
      file_open(session.files, FileMode::Input, 1, "cap.txt");
      while (!file_at_end(session.files, 1)) lines.push_back(file_read_line(session.files, 1));
      // Asked again after the loop, to show that the end stays the end when the question is
      // repeated.
      at_end = file_at_end(session.files, 1);
      // One read too many, on purpose: it must fail, so each case expects the failure and not a
      // normal end. For an empty file, or one starting with 26, it is the first read of the run.
      file_read_line(session.files, 1);
    });
    EXPECT_EQ(lines, c.lines);
    EXPECT_TRUE(at_end);
    EXPECT_EQ(o, failed("Input past end of file"));
  }
}

TEST_F(FilesTest, LinesOf32767BytesOrMoreFail) {
  // 32,766 is the longest line that can be read. The two bytes of the line end do not count
  // towards it, and the reader goes on normally with the next line.
  write("ok.txt", std::string(32766, 'x') + "\r\ny");
  std::vector<std::string> lines;
  EXPECT_EQ(run([&](Session& session) {
              file_open(session.files, FileMode::Input, 1, "ok.txt");
              while (!file_at_end(session.files, 1))
                lines.push_back(file_read_line(session.files, 1));
            }),
            kNormal);
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(32766, 'x'), "y"}));
  // The first length over the limit and one well past it. The file has no line end, so the failure
  // comes from the number of bytes alone.
  for (const std::size_t length : {32767u, 40000u}) {
    write("long.txt", std::string(length, 'x'));
    EXPECT_EQ(run([&](Session& session) {
                file_open(session.files, FileMode::Input, 1, "long.txt");
                file_read_line(session.files, 1);
              }),
              failed("Illegal function call"));
  }
}

TEST_F(FilesTest, LineEndsThatStraddleTheReadBuffer) {
  // A line end split at byte 65,536 and a byte 26 exactly at 131,072 (0-based offsets).
  std::string bytes;
  std::vector<std::string> lines;
  // Adds a line to the file and to the expected result together. The end is given apart because it
  // belongs to the bytes but not to the line that is read.
  auto add = [&](char c, std::size_t n, const std::string& end) {
    lines.emplace_back(n, c);
    bytes += std::string(n, c) + end;
  };
  add('a', 32000, "\r\n");
  add('b', 32000, "\r\n");
  // Two lines of 32,002 bytes make 64,004, so this one gets 1,531 letters. Its 13 lands at offset
  // 65,535 and its 10 at 65,536, on either side of the boundary. The filling is spread over
  // several lines to keep each below the length limit.
  add('c', 65535 - bytes.size(), "\r\n");
  ASSERT_EQ(bytes.substr(65535, 2), "\r\n");
  add('d', 30000, "\r\n");
  add('e', 30000, "\r\n");
  // The file holds 125,541 bytes here, so 5,531 letters put the 26 at offset 131,072. It ends the
  // last line as well as the file, and the "zz" after it must not appear.
  add('f', 131072 - bytes.size(), "\x1azz\r\n");
  ASSERT_EQ(bytes[131072], '\x1a');
  write("cap.txt", bytes);
  std::vector<std::string> seen;
  EXPECT_EQ(run([&](Session& session) {
              file_open(session.files, FileMode::Input, 1, "cap.txt");
              while (!file_at_end(session.files, 1))
                seen.push_back(file_read_line(session.files, 1));
            }),
            kNormal);
  EXPECT_EQ(seen, lines);
}

// --- Binary reads and writes -------------------------------------------------------------------

TEST_F(FilesTest, BinaryReadsPastTheEndAreZeroFilledAndSetTheEndState) {
  std::string bytes;
  // 300 bytes are two blocks of 128 and 44 more, so the third read comes up short.
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>('A' + i % 26));
  write("packet.dat", bytes);
  struct Step {
    std::string text;
    bool at_end;
    std::int64_t position;
  };
  std::vector<Step> steps;
  const Outcome o = run([&](Session& session) {
    file_open(session.files, FileMode::Binary, 1, "packet.dat");
    steps.push_back({"", file_at_end(session.files, 1), file_position(session.files, 1)});
    for (int i = 0; i < 3; ++i) {
      // The text's length sets how many bytes are asked for. The question marks must be gone
      // afterwards, which tells real zero filling from bytes left as they were.
      Text block(128, '?');
      file_read_text(session.files, 1, block);
      steps.push_back({block, file_at_end(session.files, 1), file_position(session.files, 1)});
    }
    Text empty;
    file_read_text(session.files, 1, empty);  // reads nothing, changes nothing
    steps.push_back({empty, file_at_end(session.files, 1), file_position(session.files, 1)});
    // Seeking clears the end state that the short read had set, and the same block can then be
    // read again.
    file_seek(session.files, 1, 1);
    steps.push_back({"", file_at_end(session.files, 1), file_position(session.files, 1)});
    Text block(128, '?');
    file_read_text(session.files, 1, block);
    steps.push_back({block, file_at_end(session.files, 1), file_position(session.files, 1)});
    // A position past the end is not at the end until a read finds it out.
    file_seek(session.files, 1, 1000);
    steps.push_back({"", file_at_end(session.files, 1), file_position(session.files, 1)});
    // Nothing lies at 1000, so the read gives two zeros and sets the end state, but the position
    // stays. It moves by the bytes found, not by the bytes asked for: the short read before went
    // from 257 to 301, which is 44.
    Text two(2, '?');
    file_read_text(session.files, 1, two);
    steps.push_back({two, file_at_end(session.files, 1), file_position(session.files, 1)});
  });
  EXPECT_EQ(o, kNormal);
  // The last 44 bytes of the file and 84 zeros make up the full block of 128.
  const std::string tail = bytes.substr(256) + std::string(84, '\0');
  // An assertion that stops the test, because the loop below indexes steps by the size of
  // expected.
  ASSERT_EQ(steps.size(), 9u);
  const std::vector<Step> expected = {
      {"", false, 1},
      {bytes.substr(0, 128), false, 129},
      {bytes.substr(128, 128), false, 257},
      {tail, true, 301},
      {"", true, 301},
      {"", false, 1},
      {bytes.substr(0, 128), false, 129},
      {"", false, 1000},
      {std::string(2, '\0'), true, 1000},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i].text, expected[i].text);
    EXPECT_EQ(steps[i].at_end, expected[i].at_end);
    EXPECT_EQ(steps[i].position, expected[i].position);
  }
}

TEST_F(FilesTest, MissingBinaryFileReadsAsZerosAndStaysEmpty) {
  Text block(128, '?');
  // Starts as the opposite of what is expected, so that a run which did not set it would fail the
  // check.
  bool fresh_at_end = true;
  bool at_end = false;
  std::int64_t position = 0;
  const Outcome o = run([&](Session& session) {
    file_open(session.files, FileMode::Binary, 1, "new.dat");
    fresh_at_end = file_at_end(session.files, 1);
    file_read_text(session.files, 1, block);
    at_end = file_at_end(session.files, 1);
    position = file_position(session.files, 1);
  });
  EXPECT_EQ(o, kNormal);
  EXPECT_FALSE(fresh_at_end);
  EXPECT_EQ(block, std::string(128, '\0'));
  EXPECT_TRUE(at_end);
  // No bytes were found, so the position has not moved, and the zeros given to the caller were not
  // written to the file.
  EXPECT_EQ(position, 1);
  EXPECT_EQ(read("new.dat"), "");
}

TEST_F(FilesTest, WritesSeekPositionAndLength) {
  struct Seen {
    std::int64_t length, position;
    bool at_end;
  };
  std::vector<Seen> seen;
  // Takes length, position and end state of number 1 at one moment. The calls change none of them,
  // so a note can stand between any two steps.
  auto note = [&](Session& session) {
    seen.push_back({file_length(session.files, 1), file_position(session.files, 1),
                    file_at_end(session.files, 1)});
  };
  const Outcome o = run([&](Session& session) {
    file_open(session.files, FileMode::Binary, 1, "out.dat");
    file_write_text(session.files, 1, "hello");
    note(session);  // {5, 6}: the length counts the write before it reaches the disk
    Text past(4, '?');
    file_read_text(session.files, 1, past);
    note(session);  // {5, 6, end}
    file_write_text(session.files, 1, "");
    note(session);  // an empty write changes nothing, the end state included
    file_write_text(session.files, 1, "!");
    note(session);  // {6, 7}: a write clears the end state
    file_seek(session.files, 1, 3);
    // Overwrites the third and fourth bytes, turning "hello!" into "heLLo!". The position becomes
    // 5 while the length stays 6.
    file_write_text(session.files, 1, "LL");
    note(session);  // {6, 5}
    file_seek(session.files, 1, 11);
    note(session);  // seeking does not lengthen the file
    // The write is what lengthens the file: one byte at position 11 makes the length 11, leaving a
    // gap of four bytes after the first six.
    file_write_text(session.files, 1, "x");
    note(session);  // {11, 12}
    // Positions start at 1, so 0 is refused. It comes last because the failure ends the run, and
    // what was written before must still be on disk.
    file_seek(session.files, 1, 0);
  });
  EXPECT_EQ(o, failed("Bad record number"));
  const std::vector<Seen> expected = {{5, 6, false}, {5, 6, true},   {5, 6, true},   {6, 7, false},
                                      {6, 5, false}, {6, 11, false}, {11, 12, false}};
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].length, expected[i].length);
    EXPECT_EQ(seen[i].position, expected[i].position);
    EXPECT_EQ(seen[i].at_end, expected[i].at_end);
  }
  const std::string on_disk = read("out.dat");
  ASSERT_EQ(on_disk.size(), 11u);
  EXPECT_EQ(on_disk.substr(0, 6), "heLLo!");
  EXPECT_EQ(on_disk.substr(10), "x");
  // The negative position needs a run of its own, since the first refusal has already ended the
  // other.
  EXPECT_EQ(run([&](Session& session) {
              file_open(session.files, FileMode::Binary, 1, "out.dat");
              file_seek(session.files, 1, -5);
            }),
            failed("Bad record number"));
}

TEST_F(FilesTest, PositionsBeyondFourGibibytes) {
  // 5 GiB and 7, beyond what 32 bits hold, so a position or length cut to 32 bits would come back
  // wrong. Seeking writes nothing, so a file system with sparse files stores little more than the
  // three bytes.
  constexpr std::int64_t kFar = (std::int64_t{5} << 30) + 7;
  Text back(3, '?');
  Text hole(1, '?');
  std::int64_t position = 0, length = 0;
  bool hole_at_end = true;
  const Outcome o = run([&](Session& session) {
    file_open(session.files, FileMode::Binary, 1, "big.dat");
    file_seek(session.files, 1, kFar);
    file_write_text(session.files, 1, "xyz");
    position = file_position(session.files, 1);
    length = file_length(session.files, 1);
    file_seek(session.files, 1, kFar);
    file_read_text(session.files, 1, back);
    // Offset 4 GiB counted from 0, inside the stretch that was skipped. The zero read here lies
    // within the file's length, so unlike a read past the end it does not set the end state.
    file_seek(session.files, 1, (std::int64_t{4} << 30) + 1);
    file_read_text(session.files, 1, hole);
    hole_at_end = file_at_end(session.files, 1);
  });
  EXPECT_EQ(o, kNormal);
  // Three bytes written from kFar leave the position at kFar + 3. The last byte stands at position
  // kFar + 2, which is also the length.
  EXPECT_EQ(position, kFar + 3);
  EXPECT_EQ(length, kFar + 2);
  EXPECT_EQ(back, "xyz");
  EXPECT_EQ(hole, std::string(1, '\0'));
  EXPECT_FALSE(hole_at_end);
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(dir_ / "big.dat")), kFar + 2);
}

TEST_F(FilesTest, ManySmallReadsAndWritesLeaveTheSameBytes) {
  // 200,000 bytes written in 1- and 128-byte pieces, with an overwrite that goes back across a
  // 64 KiB boundary, then read back in 1-, 128- and 77-byte pieces.
  std::string expected;
  // The pattern repeats after 251 bytes, which divides neither the piece sizes nor 64 KiB, so a
  // piece put down at the wrong multiple of those shows as a difference.
  for (std::size_t i = 0; i < 200000; ++i) expected.push_back(static_cast<char>(i * 7 % 251));
  std::string patch(300, '#');
  std::string got;
  const Outcome o = run([&](Session& session) {
    file_open(session.files, FileMode::Binary, 1, "copy.dat");
    std::size_t at = 0;
    while (at < expected.size()) {
      // Piece size changes with the thousands of the offset: single bytes from 0 to 999, then
      // pieces of 128 from 1,000 until the offset reaches 2,024, then single bytes again. The
      // minimum keeps the last piece from running past 200,000.
      const std::size_t n =
          (at / 1000) % 2 == 0 ? 1 : std::min<std::size_t>(128, expected.size() - at);
      file_write_text(session.files, 1, expected.substr(at, n));
      at += n;
    }
    // The added 1 turns an offset counted from 0 into a position. The patch covers offsets 65,386
    // to 65,685, half on each side of 65,536.
    file_seek(session.files, 1, 65536 - 150 + 1);
    file_write_text(session.files, 1, patch);
    file_seek(session.files, 1, 1);
    const std::size_t sizes[] = {1, 128, 77};
    for (std::size_t i = 0; got.size() < expected.size(); ++i) {
      Text piece(sizes[i % 3], '?');
      file_read_text(session.files, 1, piece);
      got += piece;
    }
  });
  EXPECT_EQ(o, kNormal);
  // Done after the run because the write loop takes its pieces from expected. Patching it earlier
  // would hide a lost overwrite.
  expected.replace(65536 - 150, patch.size(), patch);
  // Reads go round in sizes 1, 128 and 77, 206 bytes a round. The last read passes the end and is
  // filled with zeros, which leaves got at 200,026 bytes, so the surplus is cut off.
  got.resize(expected.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 200,000 bytes.
  EXPECT_TRUE(got == expected);
  EXPECT_TRUE(read("copy.dat") == expected);
}

TEST_F(FilesTest, TwoNumbersOnOneFileSeeEachOthersWrites) {
  std::vector<std::string> seen;
  std::int64_t length = 0;
  const Outcome o = run([&](Session& session) {
    file_open(session.files, FileMode::Binary, 1, "shared.txt");
    file_write_text(session.files, 1, "one\r\n");
    file_open(session.files, FileMode::Input, 2, "SHARED.TXT");
    // The line comes from a write through number 1 that was neither closed nor sent, so reading
    // through one number must take account of writes still held for another.
    seen.push_back(file_read_line(session.files, 2));
    seen.push_back(file_at_end(session.files, 2) ? "end" : "more");
    file_write_text(session.files, 1, "two\r\n");
    // Number 2 had reached the end, but the answer is worked out afresh, and the new line makes it
    // false again.
    seen.push_back(file_at_end(session.files, 2) ? "end" : "more");
    seen.push_back(file_read_line(session.files, 2));
    file_open(session.files, FileMode::Binary, 3, "Shared.txt");
    length = file_length(session.files, 3);
    file_write_text(session.files, 3, "O");
    // Number 1 stands at position 11 after its two writes. It goes back to the byte that number 3
    // has just changed, and must read 'O' rather than an old 'o' of its own.
    file_seek(session.files, 1, 1);
    Text first(1, '?');
    file_read_text(session.files, 1, first);
    seen.push_back(first);
  });
  EXPECT_EQ(o, kNormal);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "end", "more", "two", "O"}));
  EXPECT_EQ(length, 10);
  EXPECT_EQ(read("shared.txt"), "One\r\ntwo\r\n");
}

// The space that a write reserves on the medium ahead of a file's bytes is the file's, not the
// opening's: whichever of two openings closes last, the file takes no more than its bytes once
// both are closed.
TEST_F(FilesTest, SpaceReservedForAFileIsGivenBackWithItsLastOpening) {
  for (const bool writer_closes_first : {true, false}) {
    SCOPED_TRACE(writer_closes_first ? "the writer closes first" : "the writer closes last");
    // Empties the file again, so the second round does not start with the bytes of the first.
    write("space.dat", "");
    const Outcome o = run([&](Session& session) {
      file_open(session.files, FileMode::Binary, 1, "space.dat");
      file_open(session.files, FileMode::Binary, 2, "SPACE.DAT");
      file_write_text(session.files, 1, "abc");
      file_close(session.files, writer_closes_first ? 1 : 2);
      file_close(session.files, writer_closes_first ? 2 : 1);
    });
    EXPECT_EQ(o, kNormal);
    EXPECT_EQ(read("space.dat"), "abc");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "space.dat").c_str(), &st), 0);
    const auto block = static_cast<std::int64_t>(st.st_blksize);
    // st_blocks counts units of 512 bytes, whatever the block size. The limit is the size rounded
    // up to whole blocks: with blocks of 4,096, 3 bytes may take 4,096. Less is accepted, since a
    // file system may store small files more tightly.
    EXPECT_LE(static_cast<std::int64_t>(st.st_blocks) * 512,
              (st.st_size + block - 1) / block * block);
  }
}

// While a file is open, the room reserved past its data grows with it: 16 KiB for a small file
// (a whole window was reserved before), then as much again as the file holds, so that a small
// run takes little of the medium (and on tmpfs allocates and clears few pages).
TEST_F(FilesTest, SpaceReservedAheadGrowsWithTheFile) {
  struct Case {
    std::size_t bytes;   // written in pieces of at most 1,000
    std::int64_t ahead;  // the most reserved past them while the file is open
  };
  for (const Case c : {Case{3, 16 << 10}, Case{40'000, 32 << 10}, Case{600'000, 600'000}}) {
    SCOPED_TRACE(c.bytes);
    write("grow.dat", "");
    struct stat st {};
    // Stays -1 if the run fails before the stat call, so the check after the run catches that as
    // well.
    int stat_result = -1;
    const Outcome o = run([&](Session& session) {
      file_open(session.files, FileMode::Binary, 1, "grow.dat");
      // Written in pieces so that the reserve has to grow step by step with the file. For 3 bytes
      // there is a single piece of 3.
      for (std::size_t done = 0; done < c.bytes; done += 1000) {
        file_write_text(session.files, 1,
                        std::string(std::min<std::size_t>(1000, c.bytes - done), 'g'));
      }
      file_send(session.files, 1);
      // Taken inside the run, while the file is open, because closing gives the reserve back. The
      // result is checked outside: an ASSERT here would leave only the lambda, not the test.
      stat_result = ::stat((dir_ / "grow.dat").c_str(), &st);
    });
    EXPECT_EQ(o, kNormal);
    ASSERT_EQ(stat_result, 0);
    // Reserved room must not show in the file's size, which stays the number of bytes written.
    ASSERT_EQ(st.st_size, static_cast<off_t>(c.bytes));
    const auto block = static_cast<std::int64_t>(st.st_blksize);
    // With blocks of 4,096, 40,000 bytes round up to 40,960. Adding the 32 KiB allowed ahead gives
    // a limit of 73,728 for that case.
    const std::int64_t data = (st.st_size + block - 1) / block * block;
    EXPECT_LE(static_cast<std::int64_t>(st.st_blocks) * 512, data + c.ahead);
  }
}

// A file opened twice with a lock is locked once: the second opening does not meet the run's
// own lock, and the file stays locked against everyone else.
TEST_F(FilesTest, TwoLockedOpeningsOfOneFileTakeOneLock) {
  write("locked.dat", "x");
  const OpenRules rules{.lock = FileLock::Exclusive};
  bool others_refused = false;
  const Outcome o = run([&](Session& session) {
    file_open(session.files, FileMode::Binary, 1, "locked.dat", rules);
    file_open(session.files, FileMode::Binary, 2, "LOCKED.DAT", rules);
    // A flock() lock belongs to the opening and not to the process, so this separate open counts
    // as somebody else although it happens in the same program.
    const int other = ::open((dir_ / "locked.dat").c_str(), O_RDONLY);
    // LOCK_NB makes the call return at once; without it the test would wait for a lock its own run
    // is holding. Even a shared lock must be refused. The errno test tells a refusal from another
    // error, such as a failed open.
    others_refused = ::flock(other, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(other);
  });
  EXPECT_EQ(o, kNormal);
  EXPECT_TRUE(others_refused);
}

TEST_F(FilesTest, PendingWritesReachTheDiskWhenTheRunEnds) {
  EXPECT_EQ(run([&](Session& session) {
              file_open(session.files, FileMode::Binary, 1, "kept.dat");
              // There is no file_close() here: the end of the run has to write the pending bytes.
              file_write_text(session.files, 1, "normal end");
            }),
            kNormal);
  EXPECT_EQ(read("kept.dat"), "normal end");
  EXPECT_EQ(run([&](Session& session) {
              file_open(session.files, FileMode::Binary, 1, "kept.dat");
              file_write_text(session.files, 1, "FAILED");
              // Ends the run by a failure while the write is still pending. The six bytes of
              // "FAILED" replace "normal" and the rest stays, giving "FAILED end".
              file_seek(session.files, 1, 0);
            }),
            failed("Bad record number"));
  EXPECT_EQ(read("kept.dat"), "FAILED end");
}

// --- Numbers, modes and conflicts --------------------------------------------------------------

TEST_F(FilesTest, FileAlreadyOpenConflicts) {
  struct Case {
    FileMode first, second;
    bool conflict;
  };
  // Two openings of one file clash as soon as either is for Output, in whichever order. Input and
  // Binary go together freely.
  const std::vector<Case> cases = {
      {FileMode::Input, FileMode::Output, true},   {FileMode::Binary, FileMode::Output, true},
      {FileMode::Output, FileMode::Output, true},  {FileMode::Output, FileMode::Input, true},
      {FileMode::Output, FileMode::Binary, true},  {FileMode::Input, FileMode::Binary, false},
      {FileMode::Binary, FileMode::Input, false},  {FileMode::Input, FileMode::Input, false},
      {FileMode::Binary, FileMode::Binary, false},
  };
  write("both.txt", "x\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(mode_name(c.first)) + " then " + mode_name(c.second));
    const Outcome o = run([&](Session& session) {
      file_open(session.files, c.first, 1, "both.txt");
      // Drive prefix and letter case differ from the first name, yet both stand for the same full
      // name.
      file_open(session.files, c.second, 2, "c:Both.TXT");
    });
    EXPECT_EQ(o, c.conflict ? failed("File already open") : kNormal);
    // An Output opening has emptied the file, so it is put back for the next case.
    write("both.txt", "x\r\n");
  }
  // A number in use, whatever the name; a closed file's name is free again.
  EXPECT_EQ(run([&](Session& session) {
              file_open(session.files, FileMode::Binary, 7, "a.dat");
              file_open(session.files, FileMode::Binary, 7, "b.dat");
            }),
            failed("File already open"));
  EXPECT_EQ(run([&](Session& session) {
              file_open(session.files, FileMode::Binary, 1, "a.dat");
              file_close(session.files, 1);
              // Output would clash with an opening of the same file still in force, so this
              // succeeds only because the close released the name.
              file_open(session.files, FileMode::Output, 2, "A.DAT");
            }),
            kNormal);
}

TEST_F(FilesTest, NumbersAreCheckedAroundTheName) {
  struct Case {
    int number;
    std::string name;
    Outcome outcome;
  };
  // The checks run in three steps. A number outside 0 to 255 is refused first, even with a bad
  // name. Then the name is judged, so 0 with "*" reports the name. Last, 0 itself is refused,
  // which shows with "ok.dat". An empty name gives the number's message rather than "Bad file
  // name".
  const std::vector<Case> cases = {
      {-1, "*", failed("Bad file name or number")},
      {256, "*", failed("Bad file name or number")},
      {0, "*", failed("Bad file name")},
      {0, "ok.dat", failed("Bad file name or number")},
      {255, "ok.dat", kNormal},
      {1, "", failed("Bad file name or number")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(run([&](Session& session) {
                file_open(session.files, FileMode::Binary, c.number, c.name);
              }),
              c.outcome);
  }
}

TEST_F(FilesTest, ClosingAFreeNumberDoesNothing) {
  std::string out;
  // Calls run_session() directly instead of run(), to check that the whole output is empty and not
  // just the failure message.
  const int code = run_session(
      [&](Session& session) {
        // Numbers outside the valid range are let off here too, unlike in the other operations,
        // which fail on them.
        for (const int n : {1, 0, -3, 255, 256, 1000}) file_close(session.files, n);
        file_open(session.files, FileMode::Binary, 4, "x.dat");
        file_close(session.files, 4);
        file_close(session.files, 4);
        file_close_all(session.files);
        file_close_all(session.files);
      },
      captured(out));
  EXPECT_EQ(code, kExitNormal);
  EXPECT_EQ(out, "");
}

TEST_F(FilesTest, OperationsOnAFreeNumberFail) {
  const std::vector<std::function<void(Session&)>> operations = {
      [&](Session& session) {
        Text t(1, ' ');
        file_read_text(session.files, 1, t);
      },
      [&](Session& session) { file_write_text(session.files, 1, "x"); },
      [&](Session& session) { file_read_line(session.files, 1); },
      [&](Session& session) { file_at_end(session.files, 1); },
      [&](Session& session) { file_length(session.files, 1); },
      [&](Session& session) { file_position(session.files, 1); },
      [&](Session& session) { file_seek(session.files, 1, 1); },
      [&](Session& session) { file_position(session.files, 0); },
      [&](Session& session) { file_length(session.files, 256); },
  };
  for (std::size_t i = 0; i < operations.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run([&](Session& session) {
                // Another file stays open throughout, so the failure must come from the state of
                // the number asked for and not from there being no open file.
                file_open(session.files, FileMode::Binary, 2, "other.dat");
                // Number 1 is opened and closed first, so the operations meet a number that was in
                // use and must have been released. The last two cases ask for 0 and 256, which
                // cannot be open.
                file_open(session.files, FileMode::Binary, 1, "closed.dat");
                file_close(session.files, 1);
                operations[i](session);
              }),
              failed("Bad file name or number"));
  }
}

TEST_F(FilesTest, OperationsOfTheWrongModeFail) {
  write("in.txt", "line\r\n");
  struct Case {
    FileMode mode;
    std::function<void(Session&)> operation;
  };
  // Byte reads and writes belong to Binary, line reading to Input. Output refuses all four
  // operations tried on it, writing text and asking for the end included.
  const std::vector<Case> cases = {
      {FileMode::Input,
       [&](Session& session) {
         Text t(1, ' ');
         file_read_text(session.files, 1, t);
       }},
      {FileMode::Output,
       [&](Session& session) {
         Text t(1, ' ');
         file_read_text(session.files, 1, t);
       }},
      {FileMode::Input, [&](Session& session) { file_write_text(session.files, 1, "x"); }},
      {FileMode::Output, [&](Session& session) { file_write_text(session.files, 1, "x"); }},
      {FileMode::Binary, [&](Session& session) { file_read_line(session.files, 1); }},
      {FileMode::Output, [&](Session& session) { file_read_line(session.files, 1); }},
      {FileMode::Output, [&](Session& session) { file_at_end(session.files, 1); }},
      // The mode is checked before an empty text is let off.
      {FileMode::Input,
       [&](Session& session) {
         Text t;
         file_read_text(session.files, 1, t);
       }},
      {FileMode::Input, [&](Session& session) { file_write_text(session.files, 1, ""); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run([&](Session& session) {
                file_open(session.files, cases[i].mode, 1, "in.txt");
                cases[i].operation(session);
              }),
              failed("Bad file mode"));
    // The Output cases empty the file. Writing it again gives each case the same starting content.
    write("in.txt", "line\r\n");
  }
}

}  // namespace
}  // namespace msgsift

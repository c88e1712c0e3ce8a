// Line reading on any file: the lines that file_read_line gives, and where it fails, agree with
// a second, byte-at-a-time reading of the line rules written here.
//
// The rules: the data ends at its end or at the first byte 26; a 0 is dropped; a 13 ends the
// line (and takes a 10 right after it) unless the byte taken just before it in the same line was
// a 10, in which case it belongs to the line; a 10 belongs to the line. A line of 32,767 bytes or
// more fails with "Illegal function call".
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "rt/files/files.h"

namespace {

using msgsift::fuzz::check;

// Room for a line past the 32,766 bytes that are returned whole, and for the file's own buffers.
constexpr std::size_t kMaxInput = 70000;
constexpr std::size_t kLongestLine = 32766;

struct Reading {
  std::vector<std::string> lines;
  bool too_long = false;  // the reading stopped at a line of 32,767 bytes or more
};

Reading expected_reading(const std::string& bytes) {
  Reading r;
  std::size_t pos = 0;
  auto at_end = [&] { return pos >= bytes.size() || bytes[pos] == '\x1a'; };
  while (!at_end()) {
    std::string line;
    int previous = -1;  // the byte taken just before, in this line
    while (!at_end()) {
      const auto byte = static_cast<unsigned char>(bytes[pos++]);
      if (byte == 13 && previous != 10) {
        if (pos < bytes.size() && bytes[pos] == '\n') ++pos;
        break;
      }
      previous = byte;
      if (byte != 0) line.push_back(static_cast<char>(byte));
    }
    if (line.size() > kLongestLine) {
      r.too_long = true;
      return r;
    }
    r.lines.push_back(line);
  }
  return r;
}

}  // namespace

namespace {

int one_input(std::string_view input) {
  if (input.size() > kMaxInput) return -1;
  const std::string bytes(input);
  msgsift::fuzz::put_file("LINES.TXT", bytes);

  std::vector<std::string> lines;
  bool reached_end = false;
  const msgsift::fuzz::Outcome outcome = msgsift::fuzz::run_body([&](msgsift::Session& session) {
    msgsift::file_open(session.files, msgsift::FileMode::Input, 1, "lines.txt");
    while (!msgsift::file_at_end(session.files, 1))
      lines.push_back(msgsift::file_read_line(session.files, 1));
    // At the end a further read must fail.
    reached_end = true;
    msgsift::file_read_line(session.files, 1);
  });

  const Reading expected = expected_reading(bytes);
  const std::string failure = msgsift::fuzz::reported_failure(outcome.output);
  check(outcome.exit_code == 255, "a read past the end that did not fail");
  if (expected.too_long) {
    check(failure == "Illegal function call", "a line too long that did not fail with 5", failure);
    check(!reached_end, "a line too long that was read to the end");
  } else {
    check(failure == "Input past end of file", "the end of the lines is not where expected",
          failure);
    check(reached_end, "the lines ended early");
  }
  check(lines == expected.lines, "the lines differ from the line rules", bytes);
  check(msgsift::fuzz::get_file("LINES.TXT") == bytes, "reading changed the file");
  return 0;
}

}  // namespace

MSGSIFT_FUZZ_FILES_TARGET(one_input)

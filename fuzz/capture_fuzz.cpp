// A whole capture conversion on any capture, in a scratch directory. The first input byte picks
// the markers; the rest is the capture file.
//
// Whatever the capture holds: the run ends with 0, or with 255 and "Illegal function call" when
// a line is too long to read; the message file is the lead block and whole messages (each
// header's block count covers its text exactly, every message has a text block, the text ends in
// byte 227 and blank fill or is one block of blanks for an empty body, the logical numbers run
// 1, 2, 3), also after a failure; "temp.rcs" is left empty after a normal end; the capture is not
// changed; and no other file appears, so no capture byte became a name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "capture/capture.h"
#include "fuzz/fuzz_support.h"

namespace {

using msgsift::fuzz::check;

constexpr std::size_t kMaxInput = 70000;  // room for a line too long to read
constexpr std::size_t kBlock = 128;

struct Markers {
  const char* start;
  const char* end;
};

// Mostly the defaults; then other one-character markers, equal markers, an empty start marker
// (every empty line opens a section), and markers of two characters.
constexpr Markers kMarkers[8] = {{"=", "-"}, {"=", "-"}, {"=", "-"}, {"=", "-"},
                                 {"*", "#"}, {"=", "="}, {"", "-"},  {"==", "--"}};

int read_block_count(std::string_view header) {
  // The field holds a blank, the digits and blanks: " 3    ".
  const std::string field(header.substr(116, 6));
  check(field[0] == ' ', "a block count field without its leading blank", header);
  return std::atoi(field.c_str() + 1);
}

void check_message_file(std::string_view file) {
  std::string lead(kBlock, ' ');
  lead.replace(0, 4, "FUZZ");
  check(file.size() >= kBlock && file.substr(0, kBlock) == lead, "no lead block", file);
  check(file.size() % kBlock == 0, "a message file that is not whole blocks");
  std::size_t at = kBlock;
  int logical = 0;
  while (at < file.size()) {
    const std::string_view header = file.substr(at, kBlock);
    const int blocks = read_block_count(header);
    check(blocks >= 2, "a message without a text block", header);
    check(static_cast<unsigned char>(header[122]) == 225, "a header not marked active", header);
    ++logical;
    const int stored =
        static_cast<unsigned char>(header[125]) | static_cast<unsigned char>(header[126]) << 8;
    check(stored == logical, "logical numbers out of order", header);
    const std::size_t text_size = static_cast<std::size_t>(blocks - 1) * kBlock;
    check(at + kBlock + text_size <= file.size(), "a message cut short", header);
    if (text_size > 0) {
      const std::string_view text = file.substr(at + kBlock, text_size);
      const std::size_t last = text.find_last_not_of(' ');
      if (last == std::string_view::npos) {
        // An empty body: one text block of blanks.
        check(text_size == kBlock, "more than one block of blanks", text);
      } else {
        check(static_cast<unsigned char>(text[last]) == 227,
              "a message text that does not end with a line end", text);
        check(text_size - last - 1 < kBlock, "a whole block of fill", text);
      }
    }
    at += kBlock + text_size;
  }
}

}  // namespace

namespace {

int one_input(std::string_view input) {
  if (input.empty() || input.size() > kMaxInput) return -1;
  const Markers markers = kMarkers[static_cast<unsigned char>(input[0]) & 7];
  const std::string capture(input.substr(1));
  msgsift::fuzz::put_file("CAPTURE.TXT", capture);

  const msgsift::fuzz::Outcome outcome = msgsift::fuzz::run_body([&](msgsift::Session& session) {
    msgsift::convert_capture(session.files, session.console, "FUZZ", "CAPTURE.TXT", markers.start,
                             markers.end);
  });

  if (capture.size() < 32767) {
    check(outcome.exit_code == 0, "a short capture that failed", outcome.output);
  } else {
    msgsift::fuzz::check_ending(outcome, {"Illegal function call"});
  }
  const msgsift::fuzz::Listing files;
  files.check_only({"CAPTURE.TXT", "FUZZ.MSG", "TEMP.RCS"});
  const auto message_file = files.file_any_case("FUZZ.msg");
  check(message_file.has_value(), "no message file");
  check_message_file(*message_file);
  if (outcome.exit_code == 0) {
    check(files.file_any_case("temp.rcs") == std::string(), "temp.rcs not left empty");
  }
  check(msgsift::fuzz::get_file("CAPTURE.TXT") == capture, "the capture was changed");
  return 0;
}

}  // namespace

MSGSIFT_FUZZ_FILES_TARGET(one_input)

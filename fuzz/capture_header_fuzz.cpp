// The header tag rules on any lines of one header section (the input's carriage returns separate
// the lines): they never fail, and after every line the fields keep their shapes: a date of at
// most 8 characters, a time of two digits, a colon and two digits, conference digits that are
// digits, and names that are pieces of the line that set them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/header.h"
#include "fuzz/fuzz_support.h"

namespace {

using msgsift::fuzz::check;

constexpr std::size_t kMaxInput = 4096;

bool is_digit(char ch) {
  return ch >= '0' && ch <= '9';
}

bool is_time(const std::string& time) {
  return time.size() == 5 && is_digit(time[0]) && is_digit(time[1]) && time[2] == ':' &&
         is_digit(time[3]) && is_digit(time[4]);
}

// A name value: taken from the line that set it, and never holding two blanks in a row (the
// first separator looked for; a tab is one only when there are no two blanks).
void check_name(const std::string& value, const std::string& before, const std::string& line,
                const char* what) {
  if (value == before) return;
  check(line.find(value) != std::string::npos, what, line);
  check(value.find("  ") == std::string::npos, what, line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return -1;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const msgsift::fuzz::Outcome outcome = msgsift::fuzz::run_body([&] {
    msgsift::HeaderFields fields;
    std::size_t start = 0;
    while (start <= input.size()) {
      std::size_t cut = input.find('\r', start);
      if (cut == std::string_view::npos) cut = input.size();
      const std::string line(input.substr(start, cut - start));
      start = cut + 1;

      const msgsift::HeaderFields before = fields;
      msgsift::parse_header_line(fields, line);
      check(fields.date.size() <= 8, "a date of more than 8 characters", line);
      check(is_time(fields.time), "a time that is not HH:MM", line);
      for (const char ch : fields.conference_digits)
        check(is_digit(ch), "a conference not digits", line);
      check_name(fields.from, before.from, line, "a sender that is not a piece of its line");
      check_name(fields.to, before.to, line, "an addressee that is not a piece of its line");
      check_name(fields.subject, before.subject, line, "a subject that is not a piece of its line");
      // A line without a colon holds no tag and changes nothing.
      if (line.find(':') == std::string::npos) {
        check(fields.date == before.date && fields.time == before.time &&
                  fields.from == before.from && fields.to == before.to &&
                  fields.subject == before.subject &&
                  fields.conference_digits == before.conference_digits,
              "a line without a tag changed a field", line);
      }
    }
  });
  check(outcome.exit_code == 0, "the tag rules failed", outcome.output);
  return 0;
}

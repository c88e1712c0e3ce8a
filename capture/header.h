// The header section of a capture: the six fields it fills and the tag rules that fill them.
//
// Each line of a section is searched, in any letter case, for the tags DATE:, TIME:, FROM:, TO:,
// SUBJ: and CONF:; each tag found anywhere in the line sets its field by the rules below.
#pragma once

#include <string_view>

#include "rt/base/text.h"

namespace msgsift {

// The six texts gathered from one header section.
struct HeaderFields {
  Text date;            // at most 8 characters; "" when none was found
  Text time = "12:00";  // HH:MM; "12:00" when none usable was found
  Text from;
  Text to;
  Text subject;
  Text conference_digits;
};

// Applies the six tag rules, in order, to one line of a header section.
void parse_header_line(HeaderFields& fields, std::string_view line);
// The value after a 5-character tag: one leading blank removed, cut at two blanks, a tab, a line
// feed or a carriage return.
Text extract_value(std::string_view line, std::string_view tag);
// The digits of text, in order.
Text keep_digits(std::string_view text);
// Sets fields.time from the five characters of value that begin two before the colon at c.
void normalise_time(HeaderFields& fields, std::string_view value, int c);

}  // namespace msgsift

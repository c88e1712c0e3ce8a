/*
 * Puts the boxes into stream form; the line ends around the usage box show as an empty line before
 * and after it.
 */
#include "support/screens.h"

#include "screens/screens.h"

namespace msgsift::testing {

std::string lines_stream(const std::vector<Text>& lines) {
  std::string out;
  for (const Text& line : lines) out += line + "\r\n";
  return out;
}

std::string sign_off_stream() {
  return lines_stream(sign_off_box());
}

std::string usage_stream() {
  return "\r\n" + lines_stream(usage_box()) + "\r\n";
}

}  // namespace msgsift::testing

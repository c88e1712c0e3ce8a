/*
 * Points a session's captured output at the caller's string, which must outlive the run, and cuts
 * messages out of failure reports.
 */
#include "support/session.h"

namespace msgsift::testing {

SessionOptions captured(std::string& out) {
  SessionOptions options;
  options.console.captured_output = &out;
  return options;
}

std::string message_of(const std::string& report) {
  const std::size_t start = report.find("\r\n");
  const std::size_t end = report.find(" in module ");
  if (start == std::string::npos || end == std::string::npos) return {};
  // For "E1\r\nbad index in module M", start is 2 and end 13: 9 characters from position 4.
  return report.substr(start + 2, end - start - 2);
}

}  // namespace msgsift::testing

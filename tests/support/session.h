// Runs of the runtime inside the test process: options that keep the console output, and the
// message of a failure report.
#pragma once

#include <string>

#include "rt/session/session.h"

namespace msgsift::testing {

// Options for a run whose console output is kept in `out`.
SessionOptions captured(std::string& out);

// The failure's message out of a report: the text after the first line break and before
// " in module ", or empty when the report has no such message.
std::string message_of(const std::string& report);

}  // namespace msgsift::testing

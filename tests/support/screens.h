// The program's fixed screens as the redirected byte stream carries them, for the tests that
// compare a run's whole output.
#pragma once

#include <string>
#include <vector>

#include "rt/base/text.h"

namespace msgsift::testing {

// Lines written each with a line end: every line followed by a carriage return and a line feed.
std::string lines_stream(const std::vector<Text>& lines);
// The sign-off box, as it is shown at the start and at the end of a run.
std::string sign_off_stream();
// The usage text: a line end, the usage box, a line end.
std::string usage_stream();

}  // namespace msgsift::testing

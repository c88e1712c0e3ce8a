// The three fixed screens of the program, framed with the box-drawing characters of code page
// 437 and drawn with the console operations alone.
#pragma once

#include <vector>

#include "rt/base/text.h"
#include "rt/console/console.h"

namespace msgsift {

// An empty line, the 12 lines of the usage box, an empty line, from wherever the cursor stands.
void show_usage(Console& console);
// Clears the screen, writes the sign-off box from row 1 down, cursor to row 22, column 1.
void show_sign_off(Console& console);
// Clears the screen, draws the title box at rows 1-3, columns 41-80, cursor to row 1, column 1.
void show_title_box(Console& console);

// The screens as code-page-437 bytes, one text per line.
extern const std::vector<Text> kUsageBox;    // 12 lines of 48
extern const std::vector<Text> kSignOffBox;  // lines of 48
extern const std::vector<Text> kTitleBox;    // 3 lines of 40

}  // namespace msgsift

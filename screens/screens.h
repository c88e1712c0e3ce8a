// The three fixed screens of the program, framed with the box-drawing characters of code page
// 437 and drawn with the console operations alone.
#pragma once

#include <span>
#include <vector>

#include "rt/base/text.h"
#include "rt/console/bulk.h"
#include "rt/console/console.h"

namespace msgsift {

// An empty line, the 12 lines of the usage box, an empty line, from wherever the cursor stands.
void show_usage(Console& console);
// Clears the screen, writes the sign-off box from row 1 down, cursor to row 22, column 1.
void show_sign_off(Console& console);
// Clears the screen, draws the title box at rows 1-3, columns 41-80, cursor to row 1, column 1.
void show_title_box(Console& console);
// The title box's rows at their places, for a screen that writes them together with lines of
// its own after a clear: show_title_box is the clear, these and a placement at row 1, column 1.
std::span<const PlacedLine> title_box_rows();

// The screens as code-page-437 bytes, one text per line, made when they are first asked for
// (nothing is built at the program's start).
const std::vector<Text>& usage_box();     // 12 lines of 48
const std::vector<Text>& sign_off_box();  // lines of 48
const std::vector<Text>& title_box();     // 3 lines of 40

}  // namespace msgsift

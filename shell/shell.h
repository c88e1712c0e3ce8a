// The program shell: the command line, the choice of mode, and the three fixed screens.
#pragma once

#include <string>
#include <vector>

#include "rt/run.h"
#include "rt/text.h"

namespace msgsift {

// The whole program for the given arguments (without the program name): returns the exit code.
int msgsift_main(const std::vector<std::string>& arguments, const SessionOptions& options = {});

// The main procedure on the command tail: usage, sign-off, the split into parameters, the mode.
void main_procedure(const Text& command_tail);

// An empty line, the 12 lines of the usage box, an empty line, from wherever the cursor stands.
void show_usage();
// Clears the screen, writes the sign-off box from row 1 down, cursor to row 22, column 1.
void show_sign_off();
// Clears the screen, draws the title box at rows 1-3, columns 41-80, cursor to row 1, column 1.
void show_title_box();

// The screens as code-page-437 bytes, one text per line.
extern const std::vector<Text> kUsageBox;    // 12 lines of 48
extern const std::vector<Text> kSignOffBox;  // lines of 48
extern const std::vector<Text> kTitleBox;    // 3 lines of 40

}  // namespace msgsift

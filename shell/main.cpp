// msgsift: the program's entry point. The arguments are read into one command inside msgsift_main.
#include <string>
#include <vector>

#include "rt/base/sys.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  // Before any file or pipe is made: a standard descriptor that the caller closed must not be
  // taken by one of the program's own.
  msgsift::sys::fill_standard_descriptors();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return msgsift::msgsift_main(arguments);
}

// msgsift: the program's entry point. The arguments become the command tail inside msgsift_main.
#include <string>
#include <vector>

#include "shell/shell.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return msgsift::msgsift_main(arguments);
}

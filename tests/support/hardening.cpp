/*
 * Runs the hardening-check command on a binary through the shell and parses its indented result
 * lines into a map from item to verdict word, keeping the exit status and the raw text beside it.
 */
#include "support/hardening.h"

#include "support/process.h"

namespace msgsift::testing {

const std::vector<std::string> kHardeningDecided = {"Position Independent Executable",
                                                    "Stack protected", "Fortify Source functions",
                                                    "Read-only relocations", "Immediate binding"};

HardeningVerdict hardening_check(const std::filesystem::path& binary) {
  const auto ran = shell("LC_ALL=C hardening-check " + shell_quoted(binary) + " 2>&1");
  HardeningVerdict verdict;
  verdict.status = ran.status;
  verdict.text = ran.text;
  // " Immediate binding: yes" after the line that names the binary.
  for (const std::string& line : lines_of(ran.text)) {
    // In " Immediate binding: yes" the colon is at 18, so the name is the 17 characters from 1.
    const std::size_t colon = line.find(": ");
    if (line.empty() || line[0] != ' ' || colon == std::string::npos) continue;
    const std::string name = line.substr(1, colon - 1);
    const std::string value = line.substr(colon + 2);
    verdict.items[name] = value.substr(0, value.find_first_of(", "));
  }
  return verdict;
}

}  // namespace msgsift::testing

// normalise_file_name on any text: it fails with 52, 64 or 68, or gives a full name that keeps
// every name rule and that normalises to itself; a name holding a byte that the rules reject
// never gives a full name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "rt/files/files.h"

namespace {

using msgsift::fuzz::check;

constexpr std::size_t kMaxInput = 300;  // past the 129 characters a full name may have
constexpr std::string_view kRejected = "\"+,:;<=>[]|";

bool rejected_byte(unsigned char byte) {
  return byte < 32 || kRejected.find(static_cast<char>(byte)) != std::string_view::npos;
}

// A byte that no name may hold, the colon after a drive letter (second character) apart.
bool holds_rejected_byte(const std::string& name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == 1 && name[i] == ':') continue;
    if (rejected_byte(static_cast<unsigned char>(name[i]))) return true;
  }
  return false;
}

// One component of a full name: an 8.3 name, or a base name alone.
void check_component(std::string_view component, bool last, const std::string& full) {
  check(component != "." && component != "..", "a dot component left in a full name", full);
  const std::size_t dot = component.find('.');
  const std::string_view base = component.substr(0, dot);
  check(base.size() <= 8, "a base name of more than 8 characters", full);
  if (dot != std::string_view::npos) {
    const std::string_view extension = component.substr(dot + 1);
    check(extension.find('.') == std::string_view::npos, "two dots in one component", full);
    check(extension.size() <= 3, "an extension of more than 3 characters", full);
  }
  if (last) {
    check(component.find_first_of("*?") == std::string_view::npos, "a wild card kept", full);
  }
}

// A name whose last component is empty, "." or ".." names a directory: its full name ends with
// that directory, whose name may hold a wild card (only a file's own name may not).
bool names_directory(const std::string& name) {
  const std::size_t cut = name.find_last_of("\\/");
  std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
  if (cut == std::string::npos && last.size() >= 2 && last[1] == ':') last.erase(0, 2);
  return last.empty() || last == "." || last == "..";
}

void check_full_name(const std::string& full, bool directory) {
  check(full.rfind("C:\\", 0) == 0, "a full name not on drive C: from the root", full);
  check(full.size() <= 129, "a full name of more than 129 characters", full);
  for (const char ch : full) {
    const auto byte = static_cast<unsigned char>(ch);
    check(!(byte >= 'a' && byte <= 'z'), "a lower-case letter in a full name", full);
    check(byte != '/', "a slash in a full name", full);
  }
  for (std::size_t i = 2; i < full.size(); ++i) {
    check(!rejected_byte(static_cast<unsigned char>(full[i])), "a rejected byte kept", full);
  }
  std::string_view rest = std::string_view(full).substr(3);
  while (!rest.empty()) {
    const std::size_t cut = rest.find('\\');
    check_component(rest.substr(0, cut), cut == std::string_view::npos && !directory, full);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
}

}  // namespace

// A relative name's full name begins with the components of the current directory, which are
// the platform's and need not be 8.3 names: the root keeps them out of the checks.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (chdir("/") != 0) msgsift::fuzz::broken("cannot move to the root directory");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return -1;
  const std::string name(reinterpret_cast<const char*>(data), size);
  std::string full;
  const msgsift::fuzz::Outcome outcome =
      msgsift::fuzz::run_body([&] { full = msgsift::normalise_file_name(name); });
  msgsift::fuzz::check_ending(outcome,
                              {"Bad file name or number", "Bad file name", "Device unavailable"});
  if (outcome.exit_code != 0) return 0;
  check(!holds_rejected_byte(name), "a name with a rejected byte was accepted", name);
  const bool directory = names_directory(name);
  check_full_name(full, directory);
  if (directory) return 0;
  // A file's full name names the same file again.
  std::string again;
  const msgsift::fuzz::Outcome second =
      msgsift::fuzz::run_body([&] { again = msgsift::normalise_file_name(full); });
  check(second.exit_code == 0, "a full name that fails to normalise", full);
  check(again == full, "a full name that does not normalise to itself", full);
  return 0;
}

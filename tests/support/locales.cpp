#include "support/locales.h"

#include <memory>
#include <string>

#include "support/process.h"

namespace msgsift::testing {

std::optional<std::filesystem::path> latin1_locale_path() {
  static const std::unique_ptr<ScratchDir> dir = [] {
    auto made = std::make_unique<ScratchDir>();
    const std::string target = (made->path() / kLatin1Locale).string();
    // localedef warns (and exits 1) about details of the sources that do not matter here; the
    // locale is there when its character data is.
    shell("localedef -i en_US -f ISO-8859-1 '" + target + "' >/dev/null 2>&1");
    if (!std::filesystem::exists(std::filesystem::path(target) / "LC_CTYPE")) made.reset();
    return made;
  }();
  if (!dir) return std::nullopt;
  return dir->path();
}

}  // namespace msgsift::testing

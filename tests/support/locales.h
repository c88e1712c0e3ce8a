// Locales the tests run the program in, made where the system may not have them.
#pragma once

#include <filesystem>
#include <optional>

namespace msgsift::testing {

// The name of the ISO-8859-1 locale that latin1_locale_path makes.
inline constexpr const char* kLatin1Locale = "en_US.ISO-8859-1";

// A directory holding the locale en_US.ISO-8859-1, for LOCPATH, made once per test process with
// localedef from the C library's locale sources; nullopt when it cannot be made (no localedef,
// no sources).
std::optional<std::filesystem::path> latin1_locale_path();

}  // namespace msgsift::testing

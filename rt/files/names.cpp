#include "rt/files/names.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "rt/base/failure.h"

namespace msgsift::names {
namespace {

constexpr std::size_t kMaxFullName = 129;
constexpr std::size_t kBaseLength = 8;
constexpr std::size_t kExtensionLength = 3;

constexpr std::array<std::string_view, 9> kDevices = {"KYBD", "SCRN", "CONS", "COM1", "COM2",
                                                      "LPT1", "LPT2", "LPT3", "PIPE"};

char ascii_upper(char ch) {
  return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = ascii_upper(ch);
  return out;
}

bool is_separator(char ch) {
  return ch == '\\' || ch == '/';
}

// Bytes that no name may hold: the control bytes and " + , : ; < = > [ ] |.
bool is_forbidden(char ch) {
  const auto byte = static_cast<unsigned char>(ch);
  if (byte < 32) return true;
  switch (byte) {
    case 34:
    case 43:
    case 44:
    case 58:
    case 59:
    case 60:
    case 61:
    case 62:
    case 91:
    case 93:
    case 124:
      return true;
    default:
      return false;
  }
}

// Folds one component (not "." or "..", not starting with a dot) to 8.3: up to eight base
// characters, then an extension of up to three. A ninth base character with no dot before it
// starts the extension; extension characters after the third are dropped; a second dot fails.
// A dot with nothing after it adds nothing ("FILE." is FILE).
bool fold_component(std::string_view text, Component& out) {
  std::size_t base = 0;
  std::size_t extension = 0;
  bool in_extension = false;
  auto add = [&out](char ch) {
    out.upper.push_back(ascii_upper(ch));
    out.spelled.push_back(ch);
  };
  for (const char ch : text) {
    if (ch == '.') {
      if (in_extension) return false;
      in_extension = true;
      add('.');
    } else if (!in_extension && base < kBaseLength) {
      add(ch);
      ++base;
    } else if (!in_extension) {
      in_extension = true;
      add('.');
      add(ch);
      extension = 1;
    } else if (extension < kExtensionLength) {
      add(ch);
      ++extension;
    }
  }
  if (!out.upper.empty() && out.upper.back() == '.') {
    out.upper.pop_back();
    out.spelled.pop_back();
  }
  return true;
}

void append_joined(Text& out, const std::vector<std::string>& parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\\');
    out += parts[i];
  }
}

}  // namespace

std::optional<FailureCode> read_file_name(const Text& name, std::string_view cwd,
                                          FileName& result) {
  if (name.empty()) return FailureCode::BadFileNameOrNumber;

  // A device is named by four letters and a colon; files are all this program opens.
  if (name.size() >= 5 && name[4] == ':') {
    const std::string device = ascii_upper(std::string_view(name).substr(0, 4));
    for (const auto known : kDevices) {
      if (device == known) return FailureCode::DeviceUnavailable;
    }
  }

  // C: is the only drive, and a name without one is on it.
  std::string_view rest = name;
  if (name.size() >= 2 && name[1] == ':') {
    if (ascii_upper(name[0]) != 'C') return FailureCode::DeviceUnavailable;
    rest.remove_prefix(2);
  }

  for (const char ch : rest) {
    if (is_forbidden(ch)) return FailureCode::BadFileName;
  }

  result.from_root = !rest.empty() && is_separator(rest.front());

  // Split at the separators. Empty components (from a leading separator, doubled or trailing
  // ones) add nothing.
  std::vector<std::string_view> written;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || is_separator(rest[i])) {
      written.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  const std::string_view last = written.back();
  if (last.find_first_of("*?") != std::string_view::npos) return FailureCode::BadFileName;

  std::vector<Component> components;
  for (const std::string_view part : written) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!components.empty()) {
        components.pop_back();
      } else if (result.from_root) {
        return FailureCode::BadFileName;
      } else {
        ++result.climbs;
      }
      continue;
    }
    if (part.front() == '.') return FailureCode::BadFileName;
    Component folded;
    if (!fold_component(part, folded)) return FailureCode::BadFileName;
    components.push_back(std::move(folded));
  }
  const bool names_directory = last.empty() || last == "." || last == "..";
  if (!names_directory) {
    result.leaf = std::move(components.back());
    components.pop_back();
  }
  result.directories = std::move(components);

  std::vector<std::string> own;  // the name's own components, upper-cased, leaf included
  for (const Component& c : result.directories) own.push_back(c.upper);
  if (!names_directory) own.push_back(result.leaf.upper);

  // The length limit counts "C:\" and the name as given, never the current directory.
  Text given = "C:\\";
  std::vector<std::string> given_parts(static_cast<std::size_t>(result.climbs), "..");
  given_parts.insert(given_parts.end(), own.begin(), own.end());
  append_joined(given, given_parts);
  if (given.size() > kMaxFullName) return FailureCode::BadFileName;

  if (result.from_root) {
    result.full = std::move(given);
    return std::nullopt;
  }
  if (cwd.empty() || cwd.front() != '/') {
    result.full = "C:";
    append_joined(result.full, given_parts);
    return std::nullopt;
  }
  std::vector<std::string> parts;
  for (std::size_t i = 0; i <= cwd.size();) {
    const std::size_t slash = std::min(cwd.find('/', i), cwd.size());
    if (slash > i) parts.push_back(ascii_upper(cwd.substr(i, slash - i)));
    i = slash + 1;
  }
  if (static_cast<std::size_t>(result.climbs) > parts.size()) {
    return FailureCode::BadFileName;
  }
  parts.resize(parts.size() - static_cast<std::size_t>(result.climbs));
  parts.insert(parts.end(), own.begin(), own.end());
  result.full = "C:\\";
  append_joined(result.full, parts);
  return std::nullopt;
}

FileName parse_file_name(const Text& name, std::string_view cwd, Site where) {
  FileName result;
  if (const auto fault = read_file_name(name, cwd, result)) fail_run(*fault, where);
  return result;
}

std::string entry_key(std::string_view entry) {
  if (entry.empty() || entry.front() == '.') return {};
  for (const char ch : entry) {
    if (is_forbidden(ch) || is_separator(ch)) return {};
  }
  Component folded;
  if (!fold_component(entry, folded)) return {};
  std::string key = ascii_upper(entry);
  return folded.upper == key ? key : std::string();
}

}  // namespace msgsift::names

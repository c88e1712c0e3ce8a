/*
 * Turns a failure code and the place that raised it into report text, and ends a run by throwing a
 * RunEnding. The throwing functions only fill in that record; the text functions work separately
 * from a code and a Site. The location text joins a hash of the source file's base name with the
 * line number.
 */
#include "rt/base/failure.h"

#include <array>
#include <cstdio>
#include <utility>

namespace msgsift {
namespace {

struct FailureText {
  int code;
  std::string_view message;
};

// A code without a row here is reported as "Unprintable error", so a new FailureCode needs a row
// too.
constexpr std::array kFailureMessages{
    FailureText{5, "Illegal function call"},
    FailureText{6, "Overflow"},
    FailureText{7, "Out of memory"},
    FailureText{13, "Type mismatch"},
    FailureText{14, "Out of string space"},
    FailureText{25, "Device fault"},
    FailureText{52, "Bad file name or number"},
    FailureText{53, "File not found"},
    FailureText{54, "Bad file mode"},
    FailureText{55, "File already open"},
    FailureText{57, "Device I/O error"},
    FailureText{61, "Disk full"},
    FailureText{62, "Input past end of file"},
    FailureText{63, "Bad record number"},
    FailureText{64, "Bad file name"},
    FailureText{67, "Too many files"},
    FailureText{68, "Device unavailable"},
    FailureText{70, "Permission denied"},
    FailureText{71, "Disk not ready"},
    FailureText{72, "Disk-media error"},
    FailureText{75, "Path/File access error"},
    FailureText{76, "Path not found"},
};

// FNV-1a over the file's base name: stable across builds and checkouts, unlike an address.
std::uint16_t file_code(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : path) hash = (hash ^ c) * 16777619u;
  // Folds the high half into the low, so all 32 bits count: an empty name leaves 0x811C9DC5,
  // giving 0x811C ^ 0x9DC5 = 0x1CD9.
  return static_cast<std::uint16_t>(hash ^ (hash >> 16));
}

}  // namespace

std::string_view failure_message(int code) {
  for (const FailureText& entry : kFailureMessages) {
    if (entry.code == code) return entry.message;
  }
  return "Unprintable error";
}

std::string failure_location(const Site& where) {
  char text[10];
  std::snprintf(text, sizeof text, "%04X:%04X", file_code(where.file_name()),
                static_cast<unsigned>(where.line() & 0xFFFFu));
  return text;
}

std::string failure_report(int code, const Site& where) {
  std::string report = "\r\n";
  report += failure_message(code);
  report += " in ";
  report += "module ";
  report += kModuleName;
  report += " at address ";
  report += failure_location(where);
  report += "\r\n";
  return report;
}

void fail_run(FailureCode code, Site where) {
  // Passes `where` on explicitly, since the default argument would name this line instead of the
  // caller's.
  fail_run_code(static_cast<int>(code), where);
}

void fail_run_code(int code, Site where) {
  // The values go by position: the 0 is `signal`, which lies between `where` and `note`.
  throw RunEnding{true, code, where, 0, {}};
}

void fail_run(FailureCode code, std::string note, Site where) {
  throw RunEnding{true, static_cast<int>(code), where, 0, std::move(note)};
}

void fail_run_sparing(FailureCode code, std::string note, unsigned spared_streams, Site where) {
  throw RunEnding{true, static_cast<int>(code), where, 0, std::move(note), spared_streams};
}

void end_run() {
  throw RunEnding{};
}

}  // namespace msgsift

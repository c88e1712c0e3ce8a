// Refused openings in words. See rt/files/refusals.h.
#include "rt/files/refusals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "rt/base/shown.h"
#include "rt/base/sys.h"
#include "rt/files/table.h"

namespace msgsift {
namespace {

// What an opening in `mode` was refused, for a note on a file whose access is refused.
std::string_view refused_access(FileMode mode, const OpenRules& rules) {
  if (mode == FileMode::Input || (mode == FileMode::Binary && rules.read_only)) {
    return " may not be read";
  }
  if (mode == FileMode::Output) return " may not be written";
  return " may be neither read nor written";
}

// The note of a refusal, or "" when the failure's code says it all. `code` is the failure's
// code, changed where the refusal is one of kind rather than of the platform.
std::string refusal_note(int err, FileMode mode, const OpenRules& rules, int dir,
                         const std::string& entry, std::string_view known_as, FailureCode& code) {
  const std::string name = shown(known_as);
  struct stat st {};
  const bool there = ::fstatat(dir, entry.c_str(), &st, 0) == 0;
  struct stat own {};
  const bool is_link =
      ::fstatat(dir, entry.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
  if (err == ELOOP && rules.last_link == LastLink::Refuse && is_link) {
    const std::string target = sys::link_text(dir, entry);
    return name + " is a symbolic link" + (target.empty() ? "" : " to " + shown(target)) +
           "; it is never opened through one: remove it";
  }
  // Linux opens no socket by its name: what a socket sends comes through a connection.
  if (err == ENXIO && there && S_ISSOCK(st.st_mode)) {
    code = FailureCode::PathFileAccessError;
    if (rules.regular_only) return name + " must be a regular file, and it is a socket";
    return name + " is a socket, which cannot be opened as a file: pipe what it sends in";
  }
  if (err == EISDIR || (there && S_ISDIR(st.st_mode))) return name + " is a directory";
  switch (err) {
    case EACCES:
    case EPERM:
      if (!there) return name + " cannot be made: its directory may not be written";
      return name + std::string(refused_access(mode, rules)) + ": its permissions refuse it";
    case EROFS:
      if (!there) return name + " cannot be made: its directory is on a read-only medium";
      return name + " is on a read-only medium";
    case ETXTBSY:
      return name + " is a program that is running";
    default:
      return "";
  }
}

}  // namespace

std::string_view kind_of(const struct stat& st) {
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISDIR(st.st_mode)) return "a directory";
  return "not a regular file";
}

void fail_opening(int err, FileMode mode, const OpenRules& rules, int dir, const std::string& entry,
                  std::string_view known_as, Site where) {
  FailureCode code = failure_for(err, opening(mode));
  // A symbolic link where none may stand is refused as access is.
  if (err == ELOOP && rules.last_link == LastLink::Refuse) code = FailureCode::PathFileAccessError;
  std::string note = refusal_note(err, mode, rules, dir, entry, known_as, code);
  if (note.empty()) fail_run(code, where);
  fail_run(code, std::move(note), where);
}

void fail_directory(std::string_view known_as, Site where) {
  fail_run(FailureCode::PathFileAccessError, shown(known_as) + " is a directory", where);
}

void fail_access(FailureCode code, bool writing, std::string_view known_as, Site where) {
  const std::string name = shown(known_as);
  if (!writing) fail_run(code, name + " may not be read: its permissions refuse it", where);
  if (code == FailureCode::PermissionDenied) {
    fail_run(
        code,
        name + " may not be written: it is on a read-only medium, or a program that is running",
        where);
  }
  fail_run(code, name + " may not be written: its permissions refuse it", where);
}

}  // namespace msgsift

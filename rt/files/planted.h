// Files that someone else may have planted: the entries an opening takes or refuses in a
// directory that anyone but the running user can write (OpenRules::strangers and one_spelling,
// rt/files/modes.h). An entry is looked at before it is opened, and again once it is open, so
// that one swapped in between is refused as well. Internal to the numbered files: the openings
// of rt/files/open.h call these on their way to each file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "rt/base/failure.h"
#include "rt/files/modes.h"
#include "rt/files/names.h"

namespace msgsift {

// What the look at an entry saw.
struct Vetted {
  // The entry's own directory can be written by others.
  bool shared = false;
  // Some directory on the way from the entry to its file can: the file that the opening gets
  // must be the one that the name still leads to once it is open.
  bool watched = false;
  // No entry of that name is there: a file made under it is made where it is, and only there.
  bool absent = false;
};

// Before `entry` of `dir` (a directory descriptor, or AT_FDCWD) is opened under `rules`: the
// entry, and each symbolic link from it to its file, are looked at in their own directories
// (nothing is opened; the links are read, not followed). A stranger's link on the way, or a
// stranger's file at its end when the rules refuse those, fails 70 with a note that names
// `named` (the entry as the user knows it), the link or file on the way, and its owner. A link
// that the rules do not follow is looked at itself alone; a link into /proc (an open file, not a
// name) ends the look.
Vetted vet_entry(int dir, const std::string& entry, const OpenRules& rules, std::string_view named,
                 Site where);
// After `entry` of `dir` was opened as `fd`, when vet_entry saw it `watched`: the entry is looked
// at again as vet_entry looks, and the file open must be the one it leads to now. Fails as
// vet_entry does, or 70 with a note when it is another file (it was swapped while it was
// opened); nothing has been read or written through fd then.
void confirm_entry(int dir, const std::string& entry, const OpenRules& rules,
                   std::string_view named, int fd, Site where);
// The same two for a Linux path (relative to the current directory, or absolute): its last
// component, in the directory that the rest of it leads to as the platform follows it. A path
// that names no entry there (a missing directory, a trailing "/", "." or "..") is not looked at:
// its opening fails or gives a directory as it would.
Vetted vet_path(const std::string& path, const OpenRules& rules, Site where);
void confirm_path(const std::string& path, const OpenRules& rules, int fd, Site where);
// Before any spelling of `leaf` is opened in `dir`, for the rules' one_spelling: in a directory
// that others can write, each entry that answers to the leaf is vetted, and two of them that are
// different files (or lead nowhere) fail 70 with a note naming both and their owners.
void refuse_two_spellings(int dir, const names::Component& leaf, const OpenRules& rules,
                          std::string_view named, Site where);
// The entry `entry` as the user knows the name that found it: `known_as` with its last
// component spelled as the directory spells it ("sub/MYBBS.msg" and "mybbs.MSG" give
// "sub/mybbs.MSG").
std::string entry_known_as(std::string_view known_as, std::string_view entry);
// The mode that a file made under `rules` is made with, before the umask.
mode_t made_mode(const OpenRules& rules);

}  // namespace msgsift

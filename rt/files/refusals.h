// Refused openings in words: the failure of an opening that the platform or the opening's rules
// refused, with a note that names the file as the user knows it and says what it is (a socket, a
// directory, a link where none may stand, a file that may not be read or written), where the
// failure's code alone cannot. Internal to the numbered files: callers use rt/files/files.h.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "rt/base/failure.h"
#include "rt/files/modes.h"

namespace msgsift {

// What kind of file a refused one is, for a note ("a FIFO", "a socket", ...).
std::string_view kind_of(const struct stat& st);

// Fails the opening of `entry` in the directory `dir` (AT_FDCWD for a path), known to the user
// as `known_as`, that the platform refused with `err` while opening it in `mode` under `rules`.
// The code is the one the platform's refusal maps to, but for a socket, which no opening can
// open by its name: 75. The note says which file and what it is for a socket, a directory, a
// symbolic link that the rules refuse, a file whose access is refused or that cannot be made in
// its directory, a read-only medium and a running program; other refusals (a missing file, a
// missing directory) have their code alone.
[[noreturn]] void fail_opening(int err, FileMode mode, const OpenRules& rules, int dir,
                               const std::string& entry, std::string_view known_as, Site where);
// Fails 75, with a note, an opening that found a directory.
[[noreturn]] void fail_directory(std::string_view known_as, Site where);
// Fails with `code`, and a note, an opening that could have the file for reading alone where it
// must write (`writing`), or for writing alone where it must read.
[[noreturn]] void fail_access(FailureCode code, bool writing, std::string_view known_as,
                              Site where);

}  // namespace msgsift

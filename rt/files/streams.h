// The openings and the process's own descriptors: a path that names a descriptor (/dev/stdin,
// /dev/fd/N, /proc/self/fd/N), whose file is read through that descriptor itself when it cannot
// be opened again (a socket), and the rules that hold a file apart from the standard streams and
// from the terminal the console uses. Internal to the numbered files: callers use
// rt/files/files.h and the rules of rt/files/modes.h.
#pragma once

#include <sys/stat.h>

#include <string_view>

#include "rt/base/failure.h"
#include "rt/files/modes.h"
#include "rt/files/table.h"

namespace msgsift {

// /dev/null, which may stand in for any file and any stream.
bool is_null_device(const struct stat& st);

// The descriptor that a path names: 0, 1 and 2 for /dev/stdin, /dev/stdout and /dev/stderr, N
// for /dev/fd/N, /proc/self/fd/N and /proc/PID/fd/N of this process; -1 for any other path.
int descriptor_named(std::string_view path);

// A descriptor of the run's own on the open file description of descriptor `number`, for a
// file that an opening for reading cannot open again by its path (Linux opens no socket through
// /proc): 0 with it in `fd`, or EBADF when `number` is not open for reading. The file is read
// as it stands, shared with whoever gave the descriptor: nothing of its flags is changed.
int take_descriptor(int number, UniqueFd& fd);

// Holds the file just opened on `fd` (`st` its status, known to the user as `known_as`) apart
// from what `rules` say it may not be: the console's terminal (not_the_console) fails 75, and a
// standard stream that is this file (apart_from) fails 55, each with a note that names them;
// the report and the note then spare a standard output or error that is the file.
// `named_descriptor` is the descriptor the file was named by (descriptor_named), which may be
// this file, or -1.
void hold_apart(int fd, const struct stat& st, const OpenRules& rules, int named_descriptor,
                std::string_view known_as, Site where);

}  // namespace msgsift

// Numbered files: a file is opened under a number from 1 to 255 in one of three modes and is
// named by that number until it is closed.
//
// Names are DOS-style: upper-cased, 8.3 components, "\" or "/" as separators, drive C: the only
// drive. On disk each component is found without regard to letter case; a missing file is created
// under its 8.3 name spelled in the caller's letter case. Every failure ends the run through
// fail_run with the code named below and does not return.
//
// Reads and writes are buffered in user space; positions, lengths and the bytes on disk are exactly
// those of unbuffered operation whenever anything can observe them (rt/files/window.h). The modes
// and the rules an opening holds a file to are in rt/files/modes.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "rt/base/scan.h"
#include "rt/base/text.h"
#include "rt/files/modes.h"

namespace msgsift {

class FileTable;  // the open files themselves (rt/files/table.h)

// The numbered files of one run: what is open under each number, with its window of buffered
// bytes. The session makes one for every run; the procedures below are the only way to use it.
class Files {
 public:
  Files();
  ~Files();  // drops whatever is still open: file_close_all is the run's way to close files
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  FileTable& table() { return *table_; }

 private:
  std::unique_ptr<FileTable> table_;
};

// The full name of a file name: "C:\" and its upper-cased 8.3 components. Fails 52 (empty name),
// 64 (a bad character, a second dot, a wild card, a bad "." or ".." component, over 129 characters)
// or 68 (another drive, a device name).
//
// Drive C: is the Linux root. A relative name is taken from the process's current directory, so
// its full name is "C:\", the current directory's own components (upper-cased, not folded), and
// the name's components; ".." takes away the component before it, in the name or in the current
// directory, and fails 64 above the root. Two names with the same full name thus mean the same
// file (but where a directory holds several spellings of one name, the exact spelling picks), and a
// relative and an absolute name of one file have one full name (symbolic links aside). The
// 129-character limit counts "C:\" and the folded name as written (a leading ".." as two
// characters), never the current directory. Empty components (doubled or trailing separators) add
// nothing; a name that ends in a separator, "." or "..", or is only a drive, names a directory,
// which no mode opens.
Text normalise_file_name(const Text& name, Site where = Site::current());
// The same full name without failing: none when the name would fail.
std::optional<Text> full_file_name(const Text& name);

// Opens name under number in mode. Fails 52, 55, 53, 64, 67, 68, 70, 75, 76 as the file rules say.
// Each component is looked up without regard to case: the entry spelled exactly as given, else the
// first in byte order whose upper-cased name is the component; a missing file is made under its
// 8.3 name in the caller's letter case. Platform refusals: a missing directory 76, no handle free
// or a full directory 67, a read-only medium or a file held by a running program 70, permission
// refused or a directory 75, I/O error 57.
void file_open(Files& files, FileMode mode, int number, const Text& name,
               Site where = Site::current());

// file_open with the rules of an opening (rt/files/modes.h).
void file_open(Files& files, FileMode mode, int number, const Text& name, const OpenRules& rules,
               Site where = Site::current());
// Opens every file of the list, in its order, so that a failure of any opening leaves every file
// as it was, none made: the files that are there are opened first, each held to its rules, and
// a missing file that its mode makes is made only once every file is open or known to be makeable
// (its directory lets it be made). Each must be a file of its own: a file that is open already
// under another number, by another name or through a link, fails 55. The failure reported is
// that of the first opening in the list that fails. Fails as file_open does.
void file_open_all(Files& files, std::initializer_list<Opening> openings,
                   Site where = Site::current());
// Opens under number, in mode, the existing file that `path` names as a Linux path: letter case
// kept, relative to the current directory, links followed, nothing created. True once it is open.
// False, with nothing opened, when no file is there (a missing file or directory on the way, a
// link that leads nowhere) or the path names a directory. Fails 52 or 55 for the number as
// file_open does, and as file_open does for a file that is there but cannot be opened (70, 75,
// ...) or that `rules` refuses. Such a file has no full name: openings of names are told apart
// from it by device and inode only.
bool file_open_existing(Files& files, FileMode mode, int number, const std::string& path,
                        const OpenRules& rules = {}, Site where = Site::current());
// Whether the regular file that was opened by this name (the same full name) is still where it
// was then: the name, looked up now as the opening looked it up, links followed, leads to it;
// false once it leads to another file or to none, because the file was moved or renamed (or a
// directory on its way was, or another file took its name) while it lives on. True when no
// regular file of that name is open. Never fails.
bool file_still_in_place(Files& files, const Text& name);
// Whether the file under number is a stream (a pipe, a FIFO, a terminal, a socket, a device that
// cannot step back): what was read from it cannot be read again. Fails 52.
bool file_is_stream(Files& files, int number, Site where = Site::current());
// Sends the pending bytes of the file under number and tells whether the file still has a name
// in some directory: false once it was removed (its last link gone), so that whatever was
// written to it is lost. Fails 52, and 61, 70, 75 as writes do.
bool file_has_name(Files& files, int number, Site where = Site::current());
// Opens name under number in mode with the rules, as a file of its own: a file that is open
// already under another number, by another name or through a link, fails 55 with a note that
// names both (a message file that is the packet it is made from would destroy the packet). With
// `make` false a missing file that the mode would make is not made: the answer is then false,
// with nothing opened or made, once its directory is seen to let it be made (and the failure
// that its making would meet otherwise), so that the file can be made later, once the run knows
// it will go on. True once the file is open. Fails as file_open does.
bool file_open_own(Files& files, FileMode mode, int number, const Text& name,
                   const OpenRules& rules, bool make, Site where = Site::current());
// Opens under number a decoded file: one whose bytes `decoder` makes from those of the file open
// under `source` (a member packed in an archive), read-only and Binary. Its positions, length,
// end state and window are its own, as for any file, and the bytes it gives are the decoder's;
// a write fails 75. file_entry_name gives `entry_name`, and file_has_name answers for the source.
// The source must stay open as long as it does. Fails 52 or 55 for the number as file_open
// does, 52 when no file is open under `source`.
void file_open_decoded(Files& files, int number, int source, std::unique_ptr<FileDecoder> decoder,
                       const std::string& entry_name, Site where = Site::current());
// What a Linux path leads to, as typed and links followed, without opening anything: nothing (a
// missing file or directory on the way, a link that leads nowhere), a directory, or a file.
enum class PathKind { Nothing, Directory, File };
PathKind file_path_kind(const std::string& path);
// The entry of the current directory that `name`, a file name without a directory, names as
// an opening would find it (the exact spelling, else the first in byte order whose upper-cased
// name it is), as the directory spells it; empty when there is none or it is a directory.
std::string file_entry_here(const Text& name);
// The name of the directory entry that the file under number was opened by, spelled as the
// directory spells it (an opening finds "mybbs.MSG" for MYBBS.msg when that is there); the last
// component of the path for a file opened by file_open_existing. Fails 52 when nothing is open
// under number.
Text file_entry_name(Files& files, int number, Site where = Site::current());
// Closes the file under number, if any, its pending writes sent to the file first. Fails 61, 70,
// 75 as writes do.
void file_close(Files& files, int number, Site where = Site::current());
// Closes every open file.
void file_close_all(Files& files, Site where = Site::current());
// What the files tell the session while they work, so that the screen shows everything written
// while the run waits or reads on: progress(true) before an operation waits for a FIFO, a
// terminal or a device that has nothing yet (its writer, its data, its reader), progress(false)
// at each window of a read.
void file_set_progress(Files& files, std::function<void(bool waiting)> progress);
// Sends every byte written so far to its file, without closing anything: for when the program
// is stopped from outside and the files may be looked at meanwhile. Fails 61, 70, 75 as writes do.
void file_send_all(Files& files, Site where = Site::current());
// Sends the bytes written to the file under number and not yet sent, handing them to the system
// (nothing is synced to the medium), without closing it or moving its buffer: for bytes that must
// be in the file while the run waits, so that they outlive a run that is killed meanwhile. The
// bytes the buffer holds stay there for what follows. Fails 52, and 61, 70, 75 as writes do.
void file_send(Files& files, int number, Site where = Site::current());
// Binary: empties the file in place, as opening its name for output and again in Binary mode
// would: it then holds no bytes, the position is 1, the end state is clear, and other openings of
// the same file see it empty. Bytes written but not yet sent are dropped unsent, and disk space
// reserved for the file is kept. Fails 52, 54, 61, 70, 75.
void file_empty(Files& files, int number, Site where = Site::current());
// Binary: reads length(text) bytes at the position into text; missing bytes become 0 and set the
// end state. Fails 52, 54.
void file_read_text(Files& files, int number, Text& text, Site where = Site::current());
// Binary: the bytes that file_read_text of up to `limit` bytes would give, without copying them:
// as many as the buffer holds from the position on (at least one unless no byte follows), the
// position moved on by that many. The view lasts until the next operation on these files.
// Fails 52, 54.
std::string_view file_read_view(Files& files, int number, std::size_t limit,
                                Site where = Site::current());
// Binary: reads up to out.size() bytes at the position into `out`, as file_read_text reads them
// but for the zeros: the bytes the buffer holds from the position on are copied from it and the
// rest are read from the file straight into `out`, without passing through the buffer. Returns
// how many were read, fewer only when the data ends first (which sets the end state); the
// position moves on by that many. For a reader that keeps the bytes where it reads them.
// Fails 52, 54.
std::size_t file_read_into(Files& files, int number, std::span<char> out,
                           Site where = Site::current());
// Binary: writes text at the position. Fails 52, 54, 61 (the file is closed first), 70, 75.
void file_write_text(Files& files, int number, std::string_view text, Site where = Site::current());
// Binary: as file_write_text, except on a full medium: the bytes that fit are written and their
// number returned (fewer than given), the position having moved on by that many, and the failure
// is left to the next write, which meets it as usual. Otherwise the bytes' number. For a copy
// that must show exactly the bytes that were written before the medium filled up.
std::size_t file_write_part(Files& files, int number, std::string_view bytes,
                            Site where = Site::current());
// --- For a reader or writer that does the common case itself ---------------------------------
//
// Each of these hands over the buffer's bytes or room as they stand, so that a caller can handle
// the simple cases in place and leave everything else to the procedures above.

// Input: the bytes that line reading would take next, as the buffer holds them: from the position
// to the end of the buffer (which is filled when it holds none of them), empty when no byte
// follows. With `restart`, a buffer that does not begin at the position is filled anew from it,
// so that the view is as long as the buffer allows. The view lasts until the next operation on
// this file. Fails 52, 54.
std::string_view file_input_view(Files& files, int number, bool restart = false,
                                 Site where = Site::current());
// Input: moves the position on by `count` bytes of what file_input_view gave.
void file_input_skip(Files& files, int number, std::size_t count, Site where = Site::current());

// Binary: room for `count` more bytes from the position without a full medium or the file-size
// limit in the way: reserved on the medium (keeping the file's size) unless that is done already.
// False when the medium or the limit refuses; every reservation of these files is then given
// back, so that the next write meets the medium as unbuffered work would. Fails 52, 54.
bool file_reserve(Files& files, int number, std::int64_t count, Site where = Site::current());

// Binary: room in the buffer at the position, for bytes that the caller puts there in place and
// then writes with file_commit: all the room the buffer has from the position, and at least
// `count` bytes where the buffer can hold them (it is moved to begin at the position when that
// gives the room). The first `staged` bytes at the position, staged there before, are kept: those
// of the room given last time, or those after the bytes that a commit since then wrote. Empty
// when the file is not buffered. Staged bytes are no part of the file until they are committed,
// for this program or any other; the room lasts until the next operation on this file. Fails 52,
// 54.
std::span<char> file_stage(Files& files, int number, std::size_t staged, std::size_t count,
                           Site where = Site::current());
// Binary: writes the first `count` staged bytes at the position, as file_write_text would write
// them. Fails as file_write_text does.
void file_commit(Files& files, int number, std::size_t count, Site where = Site::current());

// The rules of line reading, for a reader that takes the simple lines itself (the capture's):
// a line of up to kLongestLine bytes is given whole, and a longer one fails 5. Only the bytes of
// kLineBytes mean anything: 0 is dropped, 10 joins the line, 13 ends it (and takes a 10 right
// after it) unless a 10 came just before it in the line, and kEndOfText ends the text; every
// other byte joins the line as it is.
inline constexpr std::size_t kLongestLine = 32766;
inline constexpr unsigned char kEndOfText = 26;
inline constexpr ByteSet kLineBytes{0, 10, 13, kEndOfText};

// Input: the next line without its line end. Fails 52, 54, 62 (at the end), 5 (longer than
// kLongestLine).
Text file_read_line(Files& files, int number, Site where = Site::current());
// The same into `line`, whose storage is used again: for reading many lines.
void file_read_line(Files& files, int number, Text& line, Site where = Site::current());
// Binary: the last read came up short. Input: no byte left, or a byte 26 ahead. Fails 52, 54.
bool file_at_end(Files& files, int number, Site where = Site::current());
// Size in bytes, every earlier write included; for a file opened with a fixed length, no more
// than that length; for a decoded file, the decoder's length. Fails 52.
std::int64_t file_length(Files& files, int number, Site where = Site::current());
// 1-based position of the next byte. Fails 52.
std::int64_t file_position(Files& files, int number, Site where = Site::current());
// Sets the position (past the end allowed) and clears the end state. Fails 52, 63 (below 1).
void file_seek(Files& files, int number, std::int64_t position, Site where = Site::current());

}  // namespace msgsift

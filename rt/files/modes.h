// The modes of numbered files and what an opening asks of a file beyond its mode: the types that
// the procedures of rt/files/files.h share with the parts of the numbered files below them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rt/base/text.h"

namespace msgsift {

enum class FileMode : char { Input = 'I', Output = 'O', Binary = 'B' };

inline constexpr int kMaxFileNumber = 255;
inline constexpr std::size_t kSmallWindow = 64 * 1024;

// What an opening asks of a file beyond its mode. A name the user typed is opened as it is
// found; the files a mode works on are held to more, so that another run, another program or a
// planted link cannot make the run destroy or mix up mail. A refusal fails the run with a note
// that names the file (`shown_name`, else the name given) and says why.
enum class LastLink { Follow, Refuse };
enum class FileLock { None, Shared, Exclusive };
// What an opening takes from a directory that anyone but the running user can write (it has a
// group or other write bit, or another owner), where an entry that neither the running user nor
// the directory's owner owns may have been planted by whoever it belongs to, a "stranger's".
// A stranger's symbolic link there is never followed, whether the name finds it or a link on the
// way to the file leads to it: the opening fails 70 with a note naming it and its owner, before
// anything is opened or created through it. `Refused` refuses a stranger's file of any kind too,
// for a file the run writes, whose bytes its owner could read, change or feed back. The
// directories of the name itself are followed as ever; in a directory that only the running
// user can write, nothing is refused.
enum class Strangers { LinksRefused, Refused };

// The standard streams a file of the run may not be: none, standard output and error (where the
// screen, the report and the notes are written), or those and standard input (where keys are
// read) as well.
enum class ApartFrom { Nothing, OutputStreams, AllStreams };
struct OpenRules {
  // A symbolic link that the name's last component finds: followed, or refused (75) and nothing
  // opened or created through it, for a file of the program's own in a directory where someone
  // else could plant one (the directories of the name are still followed).
  LastLink last_link = LastLink::Follow;
  Strangers strangers = Strangers::LinksRefused;
  // In a directory that others can write, two entries that are different files and both answer
  // to the name (messages.dat beside MESSAGES.DAT) fail 70 with a note naming both: which one
  // is meant cannot be told, and the exact spelling may be the planted one. Elsewhere the exact
  // spelling is taken first, as always.
  bool one_spelling = false;
  // A file that the opening makes is readable and writable by the running user alone (0600),
  // for one whose bytes are nobody else's business (the work file).
  bool private_file = false;
  // A lock held from the opening until the file is closed, with the kernel's own locks, which
  // vanish with the process: shared for a file the run reads, exclusive for one it writes. A
  // conflicting lock of another process fails 70 at once, without waiting. Only regular files
  // are locked, and a file that this run has open already is not locked again.
  FileLock lock = FileLock::None;
  // Anything but a regular file (a FIFO, a device, a socket) fails 75; /dev/null too, unless
  // `allow_null`, for an output whose bytes may go nowhere.
  bool regular_only = false;
  bool allow_null = false;
  // A file with other hard links fails 75: writing it would change the files it is linked to.
  bool single_link = false;
  // A file that only read access could be had for fails 75 as its first write would, before
  // anything is written anywhere.
  bool needs_write = false;
  // A file that only write access could be had for fails 75 as its first read would, before
  // anything is emptied anywhere.
  bool needs_read = false;
  // A Binary opening asks for read access alone, for a file the run only reads (a packet
  // archive): the file is never opened for writing, and a write to it fails 75.
  bool read_only = false;
  // The file's window holds kSmallWindow bytes instead of the usual 256 KiB: for a file whose
  // bytes are used at once as they are read, and kept in another file's window (a packet
  // archive, whose members are decoded files of their own), so that the run needs less memory.
  bool small_window = false;
  // Reads end at the length the file had when it was opened: bytes that another program
  // appends meanwhile (a download still in progress) are never read.
  bool fixed_length = false;
  // The file as the user knows it, for the notes.
  std::string_view shown_name = {};
  // A standard stream that is this file (the same device and inode) fails 55 with a note that
  // names both: the screen or a note written there would be written into the file, and keys read
  // there would be the bytes the run writes. /dev/null may be any stream, and so may a terminal
  // and a socket (the bytes written to one never come back to its reader), and a file named by a
  // descriptor's path (/dev/stdin, /dev/fd/N) the stream it names. The run's report and notes
  // then go to no stream that is the file.
  ApartFrom apart_from = ApartFrom::Nothing;
  // For a capture: a terminal that standard input or output is, the one the console reads its
  // keys from and draws on, fails 75 with a note that names it the capture. Read as a file, it
  // would give its keys raw and unechoed, with no key to end them.
  bool not_the_console = false;
};
// What makes the bytes of a decoded file (file_open_decoded): a file whose bytes are made from
// those of another open file, as a member packed in an archive is made from the archive's.
// The decoder reads the other file through the numbered files itself, and fails the run itself
// (with a note) when the bytes cannot be made.
class FileDecoder {
 public:
  virtual ~FileDecoder() = default;
  // The decoded file's length in bytes.
  virtual std::int64_t length() const = 0;
  // Makes `size` bytes of the decoded file, from its 0-based offset `at` on, into `out`: `at`
  // and `at + size` are at most length(). Asked at any offset, though mostly at the one after
  // the bytes made last.
  virtual void decode(unsigned char* out, std::size_t size, std::int64_t at) = 0;
};

// One opening of file_open_all.
struct Opening {
  FileMode mode;
  int number;
  Text name;
  OpenRules rules;
};
}  // namespace msgsift

// Packets as a board sends them: BBSID.QWK, a zip archive holding MESSAGES.DAT, CONTROL.DAT and
// others. The messages are read out of the archive into a file of no name (O_TMPFILE), which
// packet selection then reads as it reads "messages.dat"; nothing is unpacked into a directory,
// and the system removes that file however the run ends.
#pragma once

#include <string>
#include <utility>

#include "rt/base/text.h"

namespace msgsift {

// Whether a single argument, as typed, asks for a packet archive: it ends in ".QWK" in any letter
// case and names, as a Linux path, a file that is there and is not a directory.
bool is_packet_archive_name(const std::string& path);

// A descriptor of the file that holds the unpacked messages, closed with it unless released.
class UnpackedFile {
 public:
  UnpackedFile() = default;
  explicit UnpackedFile(int fd) : fd_(fd) {}
  UnpackedFile(UnpackedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UnpackedFile& operator=(UnpackedFile&& other) noexcept;
  UnpackedFile(const UnpackedFile&) = delete;
  UnpackedFile& operator=(const UnpackedFile&) = delete;
  ~UnpackedFile();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct PacketArchive {
  Text bbs_id;          // as the command line would give it: upper case
  UnpackedFile member;  // MESSAGES.DAT, whole and checked
};

// Reads the packet archive at `path` (a Linux path, as typed): the BBS id, from the file's base
// name without ".QWK" when that is one (8 characters or fewer that name a message file), else
// from the fifth line of CONTROL.DAT ("serial,BBSID"), and MESSAGES.DAT (any letter case) read
// whole into a file of no name in $TMPDIR, else /tmp, else the current directory. Nothing is made
// or changed anywhere. Each failure carries a note that names the packet and the cause:
//   53  no MESSAGES.DAT member
//   55  BBSID.msg is the packet itself, by a link
//   54  not a zip archive (or not a whole one: its list of members is missing or broken), or a
//       member packed by a method other than stored or deflated
//   57  the system could not read the packet
//   61  no room for the unpacked member
//   64  no BBS id: the name is not one, and CONTROL.DAT is missing or names none that is
//   70  the member is encrypted
//   72  the member is not what the archive says: broken packed data, a CRC or a size that does
//       not match
//   75  the packet is not a regular file or may not be read; no directory takes a file of no name
PacketArchive read_packet_archive(const std::string& path);

// The entry of the current directory whose name, upper-cased, is `upper_name` (the first in
// byte order when several are), and that is not a directory; empty when there is none.
std::string entry_in_current_directory(const std::string& upper_name);

}  // namespace msgsift

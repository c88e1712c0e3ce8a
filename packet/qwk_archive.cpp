// Reading a packet archive with zlib's minizip, through the descriptor of the packet opened here:
// minizip never opens a file itself, every read is a pread at a position of its asking, and the
// archive's length is the one the packet had when it was opened.
#include "packet/qwk_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "rt/base/failure.h"
#include "rt/base/sys.h"
#include "rt/files/files.h"

namespace msgsift {
namespace {

constexpr std::string_view kSuffix = ".QWK";
constexpr std::string_view kMessagesMember = "MESSAGES.DAT";
constexpr std::string_view kControlMember = "CONTROL.DAT";
// The line of CONTROL.DAT that holds "serial,BBSID".
constexpr int kBbsIdLine = 5;
// CONTROL.DAT is read no further than this: its first lines are all that is wanted.
constexpr std::size_t kControlLimit = 64 * 1024;
// Minizip's case-insensitive name comparison.
constexpr int kAnyCase = 2;
constexpr std::size_t kCopyBuffer = 64 * 1024;

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u;
}

std::string error_text(int err) {
  return std::strerror(err);
}

// --- The packet's descriptor as minizip's file functions ---------------------------------------

struct Packet {
  int fd = -1;
  std::int64_t length = 0;  // taken once, at the opening
  std::int64_t position = 0;
  int error = 0;  // the first errno that a read met
};

voidpf ZCALLBACK packet_open(voidpf opaque, const void*, int) {
  return opaque;
}

uLong ZCALLBACK packet_read(voidpf, voidpf stream, void* buffer, uLong size) {
  Packet& p = *static_cast<Packet*>(stream);
  const std::int64_t left = std::max<std::int64_t>(0, p.length - p.position);
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::int64_t>(left, size));
  std::size_t done = 0;
  while (done < wanted) {
    const ssize_t got = sys::pread(p.fd, static_cast<char*>(buffer) + done, wanted - done,
                                   p.position + static_cast<std::int64_t>(done));
    if (got < 0) {
      if (p.error == 0) p.error = errno;
      break;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  p.position += static_cast<std::int64_t>(done);
  return static_cast<uLong>(done);
}

uLong ZCALLBACK packet_write(voidpf, voidpf, const void*, uLong) {
  return 0;
}

ZPOS64_T ZCALLBACK packet_tell(voidpf, voidpf stream) {
  return static_cast<ZPOS64_T>(static_cast<Packet*>(stream)->position);
}

long ZCALLBACK packet_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  Packet& p = *static_cast<Packet*>(stream);
  std::int64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = p.position;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = p.length;
      break;
    default:
      return -1;
  }
  // Offsets are unsigned; one from the end is given as its two's complement.
  p.position = base + static_cast<std::int64_t>(offset);
  return p.position < 0 ? -1 : 0;
}

int ZCALLBACK packet_close(voidpf, voidpf) {
  return 0;  // the descriptor is closed by its owner
}

int ZCALLBACK packet_error(voidpf, voidpf stream) {
  return static_cast<Packet*>(stream)->error;
}

class Archive {
 public:
  Archive(const std::string& path, Packet& packet) : path_(path), packet_(packet) {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = packet_open;
    functions.zread_file = packet_read;
    functions.zwrite_file = packet_write;
    functions.ztell64_file = packet_tell;
    functions.zseek64_file = packet_seek;
    functions.zclose_file = packet_close;
    functions.zerror_file = packet_error;
    functions.opaque = &packet_;
    zip_ = unzOpen2_64(path.c_str(), &functions);
    if (zip_ == nullptr) {
      read_failed();
      fail_run(FailureCode::BadFileMode,
               path_ +
                   " is not a zip archive, or not a whole one (its list of members is "
                   "missing or broken)");
    }
  }
  ~Archive() {
    if (zip_ != nullptr) unzClose(zip_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Makes the member of that name, in any letter case, the current one: false when there is none.
  bool find(std::string_view name) {
    const int err = unzLocateFile(zip_, std::string(name).c_str(), kAnyCase);
    if (err == UNZ_OK) return true;
    read_failed();
    if (err == UNZ_END_OF_LIST_OF_FILE) return false;
    fail_run(FailureCode::DiskMediaError, path_ + " is damaged: its list of members is broken");
  }

  // Reads the current member, `name`, giving its bytes to `each` as they come, and checks it
  // against what the archive says of it. Stops, unchecked, once `limit` bytes have come.
  template <typename Each>
  void read(std::string_view name, std::uint64_t limit, const Each& each) {
    const std::string member = path_ + ": " + std::string(name);
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
      read_failed();
      fail_run(FailureCode::DiskMediaError, path_ + " is damaged: its list of members is broken");
    }
    if ((info.flag & 1) != 0) {
      fail_run(FailureCode::PermissionDenied,
               member + " is encrypted; unpack it with its password first");
    }
    if (info.compression_method != 0 && info.compression_method != Z_DEFLATED) {
      fail_run(FailureCode::BadFileMode,
               member + " is packed by a method that msgsift cannot unpack (method " +
                   std::to_string(info.compression_method) + "); unpack it first");
    }
    if (unzOpenCurrentFile(zip_) != UNZ_OK) {
      read_failed();
      fail_run(FailureCode::DiskMediaError, member + " is damaged: its header is broken");
    }
    std::vector<char> buffer(kCopyBuffer);
    std::uint64_t total = 0;
    for (;;) {
      const int got = unzReadCurrentFile(zip_, buffer.data(), static_cast<unsigned>(buffer.size()));
      if (got < 0) {
        read_failed();
        fail_run(FailureCode::DiskMediaError,
                 member + " is damaged: its packed data is broken or cut short");
      }
      if (got == 0) break;
      each(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      total += static_cast<std::uint64_t>(got);
      if (total >= limit) {
        unzCloseCurrentFile(zip_);
        return;
      }
    }
    read_failed();
    if (total != info.uncompressed_size) {
      unzCloseCurrentFile(zip_);
      fail_run(FailureCode::DiskMediaError,
               member + " is damaged: it holds " + std::to_string(total) + " bytes, not the " +
                   std::to_string(info.uncompressed_size) + " that the archive says");
    }
    if (unzCloseCurrentFile(zip_) == UNZ_CRCERROR) {
      fail_run(FailureCode::DiskMediaError,
               member + " is damaged: its CRC is not the one that the archive says");
    }
  }

 private:
  // A read that the system refused shows through minizip as a damaged archive: it is reported as
  // what it is.
  void read_failed() {
    if (packet_.error != 0) {
      fail_run(packet_.error == EIO ? FailureCode::DeviceIoError : FailureCode::PathFileAccessError,
               path_ + " could not be read: " + error_text(packet_.error));
    }
  }

  const std::string& path_;
  Packet& packet_;
  unzFile zip_ = nullptr;
};

// Whether a BBS id, as the command line would give it, names a message file that packet
// selection can open here: a single word without a dot or a directory, whose "BBSID.msg"
// passes the file-name rules (so no more than 8 characters).
bool usable_bbs_id(const Text& id) {
  if (id.empty()) return false;
  if (id.find_first_of(" ./\\") != Text::npos) return false;
  return full_file_name(id + ".msg").has_value();
}

// The BBS id that CONTROL.DAT's fifth line gives: the text after its first comma, blanks
// trimmed; empty when the line is not there.
std::string control_bbs_id(const std::string& control) {
  std::size_t at = 0;
  for (int line = 1; line < kBbsIdLine; ++line) {
    const std::size_t end = control.find_first_of("\r\n", at);
    if (end == std::string::npos) return "";
    at = end + 1;
    if (control[end] == '\r' && at < control.size() && control[at] == '\n') ++at;
  }
  if (at >= control.size()) return "";
  const std::size_t end = std::min(control.find_first_of("\r\n", at), control.size());
  std::string line = control.substr(at, end - at);
  const std::size_t comma = line.find(',');
  if (comma != std::string::npos) line = line.substr(comma + 1);
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const std::size_t last = line.find_last_not_of(" \t");
  return line.substr(first, last - first + 1);
}

std::string leaf_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Text bbs_id_of(const std::string& path, Archive& archive) {
  const std::string leaf = leaf_of(path);
  const Text from_name = upper(leaf.substr(0, leaf.size() - kSuffix.size()));
  if (usable_bbs_id(from_name)) return from_name;
  const std::string cause =
      path + ": no BBS id: \"" + leaf.substr(0, leaf.size() - kSuffix.size()) + "\" is not one";
  if (!archive.find(kControlMember)) {
    fail_run(FailureCode::BadFileName, cause + ", and there is no CONTROL.DAT to name it");
  }
  std::string control;
  archive.read(kControlMember, kControlLimit,
               [&](std::string_view bytes) { control.append(bytes); });
  const std::string named = control_bbs_id(control.substr(0, kControlLimit));
  const Text from_control = upper(named);
  if (usable_bbs_id(from_control)) return from_control;
  if (named.empty()) {
    fail_run(FailureCode::BadFileName, cause + ", and CONTROL.DAT names none on its fifth line");
  }
  fail_run(FailureCode::BadFileName,
           cause + ", and neither is \"" + named + "\" that CONTROL.DAT names");
}

// A message file that is the packet itself, under its DOS name or by a link of either kind, would
// be emptied with the packet in it.
void refuse_packet_as_output(const std::string& path, const struct stat& packet,
                             const Text& bbs_id) {
  const std::string name = bbs_id + ".msg";
  struct stat st {};
  bool there = ::stat(name.c_str(), &st) == 0;
  if (!there) {
    const std::string other = entry_in_current_directory(upper(name));
    there = !other.empty() && ::stat(other.c_str(), &st) == 0;
  }
  if (there && st.st_dev == packet.st_dev && st.st_ino == packet.st_ino) {
    fail_run(FailureCode::FileAlreadyOpen,
             name + " is the packet " + path + " itself, by a link: it would be emptied");
  }
}

// A file of no name for the unpacked member, in the first directory that makes one.
UnpackedFile unnamed_file(const std::string& path) {
  std::vector<std::string> places;
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
    places.emplace_back(tmpdir);
  }
  places.emplace_back("/tmp");
  places.emplace_back(".");
  int first_error = 0;
  for (const std::string& place : places) {
    const int fd = sys::open_at(AT_FDCWD, place.c_str(), O_TMPFILE | O_RDWR | O_EXCL);
    if (fd >= 0) return UnpackedFile(fd);
    if (first_error == 0) first_error = errno;
  }
  fail_run(FailureCode::PathFileAccessError,
           "no directory takes the unpacked MESSAGES.DAT of " + path +
               " (a file of no name in $TMPDIR, /tmp or here): " + error_text(first_error));
}

}  // namespace

UnpackedFile& UnpackedFile::operator=(UnpackedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) sys::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UnpackedFile::~UnpackedFile() {
  if (fd_ >= 0) sys::close(fd_);
}

bool is_packet_archive_name(const std::string& path) {
  if (path.size() < kSuffix.size()) return false;
  if (upper(path.substr(path.size() - kSuffix.size())) != kSuffix) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

PacketArchive read_packet_archive(const std::string& path) {
  // Non-blocking, so that a FIFO of that name cannot hold the run inside the opening.
  const int opened = sys::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK);
  if (opened < 0) {
    const int err = errno;
    fail_run(err == EIO
                 ? FailureCode::DeviceIoError
                 : (err == ENOENT ? FailureCode::FileNotFound : FailureCode::PathFileAccessError),
             path + " could not be opened: " + error_text(err));
  }
  const UnpackedFile packet_fd(opened);
  struct stat st {};
  if (sys::fstat(packet_fd.get(), st) != 0 || !S_ISREG(st.st_mode)) {
    fail_run(FailureCode::PathFileAccessError, path + " must be a regular file");
  }
  Packet packet;
  packet.fd = packet_fd.get();
  packet.length = st.st_size;
  Archive archive(path, packet);

  if (!archive.find(kMessagesMember)) {
    fail_run(FailureCode::FileNotFound, path + " holds no MESSAGES.DAT");
  }
  PacketArchive result;
  result.bbs_id = bbs_id_of(path, archive);
  refuse_packet_as_output(path, st, result.bbs_id);
  if (!archive.find(kMessagesMember)) {
    fail_run(FailureCode::FileNotFound, path + " holds no MESSAGES.DAT");
  }

  result.member = unnamed_file(path);
  const int out = result.member.get();
  archive.read(kMessagesMember, UINT64_MAX, [&](std::string_view bytes) {
    if (sys::write_all(out, bytes)) return;
    const int err = errno;
    const bool full = err == ENOSPC || err == EDQUOT || err == EFBIG;
    fail_run(full ? FailureCode::DiskFull
                  : (err == EIO ? FailureCode::DeviceIoError : FailureCode::PathFileAccessError),
             "the unpacked MESSAGES.DAT of " + path + " could not be written: " + error_text(err));
  });
  return result;
}

std::string entry_in_current_directory(const std::string& upper_name) {
  DIR* dir = ::opendir(".");
  if (dir == nullptr) return "";
  std::string found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (upper(name) != upper_name) continue;
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (found.empty() || name < found) found = name;
  }
  ::closedir(dir);
  return found;
}

}  // namespace msgsift

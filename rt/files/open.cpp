// Names to open files: a DOS name becomes the directory entries it names, found without regard
// to letter case, and the entry is opened in its mode, with symbolic links refused or followed as
// the opening's rules say, held to those rules and locked, and made the file open under its
// number. See rt/files/open.h.
#include "rt/files/open.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "rt/base/shown.h"
#include "rt/base/sys.h"
#include "rt/files/names.h"
#include "rt/files/planted.h"
#include "rt/files/refusals.h"
#include "rt/files/streams.h"

namespace msgsift {
namespace {

// How often a FIFO opened for writing looks for its reader.
constexpr int kReaderRetryMs = 20;

// Errors after which a Binary opening tries again with less access.
bool is_access_refusal(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY || err == EBUSY ||
         err == EAGAIN;
}

// --- Finding a component in a directory --------------------------------------------------------
//
// A component names the entry spelled exactly as given, else the first entry in byte order whose
// upper-cased name equals it. Every open tries the exact spelling first; only when that is not
// there is the directory read.

// The entry of dir that c names other than by its exact spelling, into `found` ("" when there is
// none); 0, or the error that kept the directory from being read.
int scan_spelling(int dir, const names::Component& c, std::string& found) {
  found.clear();
  UniqueFd listing(sys::open_at(dir, ".", O_RDONLY | O_DIRECTORY));
  if (listing.get() < 0) return errno;
  std::unique_ptr<DIR, int (*)(DIR*)> stream(fdopendir(listing.get()), closedir);
  if (!stream) return errno;
  listing.release();
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) {
        found.clear();
        return errno;
      }
      break;
    }
    if (names::entry_key(entry->d_name) != c.upper) continue;
    if (c.spelled == entry->d_name) {
      found = c.spelled;
      return 0;
    }
    if (found.empty() || entry->d_name < found) found = entry->d_name;
  }
  return 0;
}

// The entry of dir that c names other than by its exact spelling, or "" when there is none.
std::string find_spelling(int dir, const names::Component& c, Site where) {
  std::string found;
  if (const int err = scan_spelling(dir, c, found)) fail_run(failure_for(err, Doing::Path), where);
  return found;
}

// Opens into `dir` the directory that holds a name's leaf (or, for a name of a directory, that
// directory); `dir` stays empty for the current directory. 0, or the error of the step that failed.
int walk_directories(const names::FileName& name, UniqueFd& dir) {
  constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY;
  auto current = [&dir] { return dir.get() >= 0 ? dir.get() : AT_FDCWD; };
  // Moves one directory on; 0 or the error.
  auto step = [&](const char* entry) {
    const int fd = sys::open_at(current(), entry, kDirectoryFlags);
    if (fd < 0) return errno;
    dir.reset(fd);
    return 0;
  };
  if (name.from_root) {
    if (const int err = step("/")) return err;
  }
  for (int i = 0; i < name.climbs; ++i) {
    if (const int err = step("..")) return err;
  }
  for (const names::Component& c : name.directories) {
    int err = step(c.spelled.c_str());
    if (err == ENOENT) {
      std::string other;
      if (const int scan_err = scan_spelling(current(), c, other)) return scan_err;
      if (!other.empty()) err = step(other.c_str());
    }
    if (err != 0) return err;
  }
  return 0;
}

// Opens the directory that holds a name's leaf (or, for a name of a directory, that directory).
// A missing directory fails 76.
UniqueFd open_directories(const names::FileName& name, Site where) {
  UniqueFd dir;
  if (const int err = walk_directories(name, dir)) fail_run(failure_for(err, Doing::Path), where);
  return dir;
}

bool is_fifo(int dir, const std::string& entry) {
  struct stat st {};
  return ::fstatat(dir, entry.c_str(), &st, 0) == 0 && S_ISFIFO(st.st_mode);
}

// Opens the leaf of a name in dir. Binary asks for read and write, then write only, then read
// only when access is refused. Returns 0 with the descriptor in `fd`, or the error (ELOOP for a
// symbolic link that `last_link` refuses).
//
// Every opening is non-blocking, so that a FIFO or a slow device never holds the program inside
// open(2), where no signal could end the run: the waits that a blocking opening would make are
// made with wait_ready instead (read_at for a FIFO's writer and for data, sys::write_all for
// room). A FIFO opened for writing alone waits here for its reader, as a blocking
// opening would: it is tried again at short intervals meanwhile.
//
// A Binary opening for reading alone asks for read access only, and its writes fail 75.
//
// A file that `create` makes gets `made`, less the umask; with `exclusive` it is made only where
// no entry is (a link put there meanwhile fails EEXIST instead of being followed).
struct Making {
  bool exclusive = false;
  mode_t made = 0666;
};
int open_entry(FileTable& table, int dir, const std::string& entry, FileMode mode, bool create,
               UniqueFd& fd, OpenFile& record, LastLink last_link = LastLink::Follow,
               bool read_only = false, Making making = {}) {
  const int extra = (create ? O_CREAT | (making.exclusive ? O_EXCL : 0) : 0) |
                    (last_link == LastLink::Refuse ? O_NOFOLLOW : 0) | O_NONBLOCK;
  const auto open_at = [&](int flags) {
    return sys::open_at(dir, entry.c_str(), flags, making.made);
  };
  record.entry_name = entry;
  if (mode == FileMode::Binary && read_only) {
    const int got = open_at(O_RDONLY | extra);
    if (got < 0) return errno;
    fd.reset(got);
    record.write_refused = FailureCode::PathFileAccessError;
    return 0;
  }
  if (mode == FileMode::Input || mode == FileMode::Output) {
    const int access = mode == FileMode::Input ? O_RDONLY : O_WRONLY;
    int got = open_at(access | extra);
    while (got < 0 && errno == ENXIO && mode == FileMode::Output && is_fifo(dir, entry)) {
      table.report(true);
      sys::wait_ready(-1, 0, kReaderRetryMs);
      got = open_at(access | extra);
    }
    if (got < 0) return errno;
    fd.reset(got);
    return 0;
  }
  int got = open_at(O_RDWR | extra);
  if (got >= 0) {
    fd.reset(got);
    return 0;
  }
  const int first = errno;
  if (!is_access_refusal(first)) return first;
  got = open_at(O_WRONLY | extra);
  if (got >= 0) {
    fd.reset(got);
    record.read_refused = failure_for(first, Doing::Read);
    return 0;
  }
  if (!is_access_refusal(errno)) return errno;
  got = open_at(O_RDONLY | extra);
  if (got >= 0) {
    fd.reset(got);
    record.write_refused = failure_for(first, Doing::Write);
    return 0;
  }
  return is_access_refusal(errno) ? first : errno;
}

// Opens the name's leaf in dir: the exact spelling first, then the entry that the directory's
// other spellings give; a missing file is made under the caller's spelling. 0 or the error.
//
// With `may_create` false a missing file is not made: the answer is then kMissing once the
// directory is seen to let it be made, or the error that its making would meet.
//
// Each entry is looked at for files that others planted (rt/files/planted.h) before it is
// opened, and once it is open when others could have changed it meanwhile; `known_as` names it
// in the notes. Where others can write, a missing file is made only where no entry is, and a
// name that an entry appeared under meanwhile is looked up again.
constexpr int kMissing = -1;
// Lookups of a name under which an entry keeps appearing while the file is made, before the
// opening gives up.
constexpr int kLookups = 3;
int open_leaf(FileTable& table, int dir, const names::Component& leaf, FileMode mode, UniqueFd& fd,
              OpenFile& record, const OpenRules& rules, bool may_create, std::string_view known_as,
              Site where) {
  const bool creates = mode != FileMode::Input;
  if (rules.one_spelling) refuse_two_spellings(dir, leaf, rules, known_as, where);
  const auto open_vetted = [&](const std::string& entry, bool create) {
    const std::string named = entry_known_as(known_as, entry);
    const Vetted seen = vet_entry(dir, entry, rules, named, where);
    const Making making{.exclusive = create && seen.shared && seen.absent,
                        .made = made_mode(rules)};
    const int err = open_entry(table, dir, entry, mode, create, fd, record, rules.last_link,
                               rules.read_only, making);
    if (err == 0 && seen.watched) confirm_entry(dir, entry, rules, named, fd.get(), where);
    return err;
  };
  int err = 0;
  for (int lookup = 1; lookup <= kLookups; ++lookup) {
    err = open_vetted(leaf.spelled, false);
    if (err != ENOENT) return err;
    const std::string other = find_spelling(dir, leaf, where);
    if (!other.empty()) {
      err = open_vetted(other, creates);
    } else {
      if (!creates) fail_run(FailureCode::FileNotFound, where);
      if (!may_create) {
        return ::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) == 0 ? kMissing : errno;
      }
      err = open_vetted(leaf.spelled, true);
    }
    if (err != EEXIST) return err;
  }
  return err;
}

// Holds the file just opened for `record` to the rules: its kind, its links, its access, and the
// lock taken on it. Fails with a note naming the file as the user knows it, `known_as`, which
// may hold any bytes (a path typed, a name found in a directory): it is shown as notes show
// outside text.
void hold_to_rules(FileTable& table, const OpenFile& record, int fd, const struct stat& st,
                   const OpenRules& rules, std::string_view known_as, Site where) {
  // Made only for a note: the locale is asked for its encoding then.
  const auto name = [known_as] { return shown(known_as); };
  if (rules.regular_only && !S_ISREG(st.st_mode) && !(rules.allow_null && is_null_device(st))) {
    fail_run(FailureCode::PathFileAccessError,
             name() + " must be a regular file, and it is " + std::string(kind_of(st)), where);
  }
  if (rules.single_link && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    fail_run(FailureCode::PathFileAccessError,
             name() + " has other hard links; it must be a file of its own", where);
  }
  if (rules.needs_write && record.write_refused != kNoRefusal) {
    fail_access(record.write_refused, true, known_as, where);
  }
  if (rules.needs_read && record.read_refused != kNoRefusal) {
    fail_access(record.read_refused, false, known_as, where);
  }
  hold_apart(fd, st, rules, record.named_descriptor, known_as, where);
  if (rules.lock == FileLock::None || !S_ISREG(st.st_mode)) return;
  // A file that this run has open already holds this run's lock: a second lock of one process
  // on it would only meet the first.
  if (table.find(st.st_dev, st.st_ino) != nullptr) return;
  const int how = (rules.lock == FileLock::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  if (sys::lock(fd, how) != 0 && errno == EWOULDBLOCK) {
    fail_run(FailureCode::PermissionDenied, name() + " is in use by another run of msgsift", where);
  }
}

// Makes `fd`, just opened for `record`, the file open under record's number: what it is, its
// size, and an opening of the record of its file, which it shares with the file's other
// openings.
void adopt_open_file(FileTable& table, std::unique_ptr<OpenFile> record, UniqueFd fd,
                     const OpenRules& rules, std::string_view known_as, Site where) {
  const FileMode mode = record->mode;
  const int number = record->number;
  const Doing doing = opening(mode);
  record->known_as = std::string(known_as);
  struct stat st {};
  if (sys::fstat(fd.get(), st) != 0) fail_run(failure_for(errno, doing), where);
  if (S_ISDIR(st.st_mode)) fail_directory(known_as, where);
  hold_to_rules(table, *record, fd.get(), st, rules, known_as, where);
  // A FIFO opened for reading is not waited for here: its first read waits for its writer, as a
  // blocking opening would, once every file of the run is open and locked, so that another run
  // meets those locks while this one waits.
  record->regular = S_ISREG(st.st_mode);
  record->seekable = record->regular || ::lseek(fd.get(), 0, SEEK_CUR) >= 0;
  // Bytes below the size at opening need no new space.
  const std::int64_t backed_end = st.st_size;
  if (rules.fixed_length) record->read_end = st.st_size;

  // Other openings of this file send out their pending bytes first, so that an emptying cannot
  // be undone by them later; after an emptying their windows are stale.
  if (const SharedFile* const others = table.find(st.st_dev, st.st_ino)) {
    for (OpenFile* other : others->openings) flush_or_fail(table, *other, where);
    if (sys::fstat(fd.get(), st) != 0) fail_run(failure_for(errno, doing), where);
  }
  if (mode == FileMode::Output && record->regular && st.st_size > 0 &&
      sys::truncate(fd.get(), 0) != 0) {
    fail_run(failure_for(errno, Doing::Write), where);
  }
  SharedFile& file = table.join(*record, {.device = st.st_dev, .inode = st.st_ino}, where);
  // The file's highest end on disk: its size now, unless the other openings sent more; nothing
  // once an opening for output has emptied it.
  std::int64_t& disk_end = file.windows.disk_end;
  disk_end = mode == FileMode::Output ? 0 : std::max<std::int64_t>(disk_end, st.st_size);
  FileWindow::Keep keep = FileWindow::Keep::Nothing;
  if (mode == FileMode::Input) keep = FileWindow::Keep::Ahead;
  if (mode == FileMode::Binary && record->seekable) keep = FileWindow::Keep::Behind;
  record->window.attach({.fd = fd.get(),
                         .seekable = record->seekable,
                         .regular = record->regular,
                         .keep = keep,
                         .backed_end = backed_end,
                         .size = rules.small_window ? kSmallWindow : FileWindow::kSize,
                         .shared = &file.windows});
  if (mode == FileMode::Output) forget_emptied(*record);
  record->fd = std::move(fd);
  table.files[static_cast<std::size_t>(number)] = std::move(record);
  table.highest_number = std::max(table.highest_number, static_cast<std::size_t>(number));
}

// A file that a path such as /dev/stdin names, taken through the descriptor itself when it
// cannot be opened again (a socket, which Linux does not open through /proc): true once `fd`
// holds it. Only an opening for reading takes one so, since the file's own access is what it
// was given with.
bool open_named_descriptor(const OpenFile& record, const OpenRules& rules, UniqueFd& fd) {
  const bool reads =
      record.mode == FileMode::Input || (record.mode == FileMode::Binary && rules.read_only);
  return reads && record.named_descriptor >= 0 && take_descriptor(record.named_descriptor, fd) == 0;
}

}  // namespace

std::string current_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

bool open_named(FileTable& table, FileMode mode, int number, const Text& name,
                const OpenRules& rules, bool may_create, Site where) {
  if (number > kMaxFileNumber || number < 0) fail_run(FailureCode::BadFileNameOrNumber, where);
  const names::FileName parsed = names::parse_file_name(name, current_directory(), where);
  if (number == 0) fail_run(FailureCode::BadFileNameOrNumber, where);
  if (table.files[static_cast<std::size_t>(number)]) fail_run(FailureCode::FileAlreadyOpen, where);
  table.each([&](const OpenFile& other) {
    if (other.full_name == parsed.full &&
        (mode == FileMode::Output || other.mode == FileMode::Output)) {
      fail_run(FailureCode::FileAlreadyOpen, where);
    }
  });
  if (mode != FileMode::Input && mode != FileMode::Output && mode != FileMode::Binary) {
    fail_run(FailureCode::BadFileMode, where);
  }

  std::unique_ptr<OpenFile> record;
  try {
    record = std::make_unique<OpenFile>();
    record->full_name = parsed.full;
  } catch (const std::bad_alloc&) {
    fail_run(FailureCode::OutOfMemory, where);
  }
  record->number = number;
  record->mode = mode;

  const UniqueFd dir_holder = open_directories(parsed, where);
  const int dir = dir_holder.get() >= 0 ? dir_holder.get() : AT_FDCWD;
  const std::string_view known_as =
      rules.shown_name.empty() ? std::string_view(name) : rules.shown_name;
  if (parsed.names_directory()) fail_directory(known_as, where);

  UniqueFd fd;
  const int err =
      open_leaf(table, dir, parsed.leaf, mode, fd, *record, rules, may_create, known_as, where);
  if (err == kMissing) return false;
  if (err != 0) fail_opening(err, mode, rules, dir, record->entry_name, known_as, where);
  adopt_open_file(table, std::move(record), std::move(fd), rules, known_as, where);
  return true;
}

void open_all(FileTable& table, std::initializer_list<Opening> openings, Site where) {
  // Every file that is there first, in order, each held to its rules; a missing one only once
  // its directory is seen to let it be made. Then the missing ones are made, in order.
  // Each is a file of its own: one that is a file open already, under another name or by a
  // link, fails 55, before anything is made when it is there from the start. A name that
  // leads nowhere yet may lead to a file made just before it (a link to a missing work file),
  // so the files made are asked too.
  const auto refuse_one_file_twice = [&](int number) {
    if (table.open_file(number, where).file->shared()) {
      fail_run(FailureCode::FileAlreadyOpen, where);
    }
  };
  std::array<bool, kMaxFileNumber + 1> missing{};
  for (const Opening& o : openings) {
    const bool opened = open_named(table, o.mode, o.number, o.name, o.rules, false, where);
    if (!opened) {
      missing[static_cast<std::size_t>(o.number)] = true;
      continue;
    }
    refuse_one_file_twice(o.number);
  }
  for (const Opening& o : openings) {
    if (missing[static_cast<std::size_t>(o.number)]) {
      open_named(table, o.mode, o.number, o.name, o.rules, true, where);
      refuse_one_file_twice(o.number);
    }
  }
}

bool open_existing(FileTable& table, FileMode mode, int number, const std::string& path,
                   const OpenRules& rules, Site where) {
  if (number > kMaxFileNumber || number < 1) fail_run(FailureCode::BadFileNameOrNumber, where);
  if (table.files[static_cast<std::size_t>(number)]) fail_run(FailureCode::FileAlreadyOpen, where);
  if (path.empty() || path.find('\0') != std::string::npos) return false;

  std::unique_ptr<OpenFile> record;
  try {
    record = std::make_unique<OpenFile>();
  } catch (const std::bad_alloc&) {
    fail_run(FailureCode::OutOfMemory, where);
  }
  // No DOS name leads here by its spelling, so no full name is kept: other openings are told
  // apart from this one by device and inode alone.
  record->number = number;
  record->mode = mode;

  const std::string_view known_as =
      rules.shown_name.empty() ? std::string_view(path) : rules.shown_name;
  record->named_descriptor = descriptor_named(path);
  UniqueFd fd;
  const Vetted seen = vet_path(path, rules, where);
  if (const int err = open_entry(table, AT_FDCWD, path, mode, false, fd, *record, rules.last_link,
                                 rules.read_only)) {
    // Nothing there, or nothing a path can reach: the caller falls back to the DOS name.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) return false;
    // A directory opened for writing is refused before it can be told apart.
    if (err == EISDIR) return false;
    if (!open_named_descriptor(*record, rules, fd)) {
      fail_opening(err, mode, rules, AT_FDCWD, path, known_as, where);
    }
  }
  if (seen.watched) confirm_path(path, rules, fd.get(), where);
  struct stat st {};
  if (sys::fstat(fd.get(), st) != 0) fail_run(failure_for(errno, opening(mode)), where);
  if (S_ISDIR(st.st_mode)) return false;
  adopt_open_file(table, std::move(record), std::move(fd), rules, known_as, where);
  return true;
}

bool open_own(FileTable& table, FileMode mode, int number, const Text& name, const OpenRules& rules,
              bool make, Site where) {
  if (!open_named(table, mode, number, name, rules, make, where)) return false;
  const OpenFile& f = table.open_file(number, where);
  for (const OpenFile* other : f.file->openings) {
    if (other == &f) continue;
    fail_run(FailureCode::FileAlreadyOpen,
             shown(f.known_as) + " is " + shown(other->known_as) + " itself, by a link" +
                 (mode == FileMode::Input ? "" : ": it would be emptied"),
             where);
  }
  return true;
}

void open_decoded(FileTable& table, int number, int source, std::unique_ptr<FileDecoder> decoder,
                  const std::string& entry_name, Site where) {
  if (number > kMaxFileNumber || number < 1) fail_run(FailureCode::BadFileNameOrNumber, where);
  if (table.files[static_cast<std::size_t>(number)]) fail_run(FailureCode::FileAlreadyOpen, where);
  table.open_file(source, where);
  std::unique_ptr<OpenFile> record;
  try {
    record = std::make_unique<OpenFile>();
    record->entry_name = entry_name;
    record->known_as = entry_name;
  } catch (const std::bad_alloc&) {
    fail_run(FailureCode::OutOfMemory, where);
  }
  record->number = number;
  record->mode = FileMode::Binary;
  record->source = source;
  record->read_end = decoder->length();
  record->write_refused = FailureCode::PathFileAccessError;
  record->decoder = std::move(decoder);
  // A file of its own, which no opening of a name or a path finds.
  SharedFile& file = table.join(*record, {.decoded = number}, where);
  // Read on from its end, the window keeps what lies behind, so that a step back to a record
  // just read is served without decoding again.
  record->window.attach({.fd = -1, .keep = FileWindow::Keep::Behind, .shared = &file.windows});
  table.files[static_cast<std::size_t>(number)] = std::move(record);
  table.highest_number = std::max(table.highest_number, static_cast<std::size_t>(number));
}

std::string entry_here(const Text& name) {
  names::FileName parsed;
  if (names::read_file_name(name, "", parsed) || parsed.names_directory() || parsed.from_root ||
      parsed.climbs != 0 || !parsed.directories.empty()) {
    return "";
  }
  std::string found;
  if (scan_spelling(AT_FDCWD, parsed.leaf, found) != 0 || found.empty()) return "";
  struct stat st {};
  if (::fstatat(AT_FDCWD, found.c_str(), &st, 0) != 0 || S_ISDIR(st.st_mode)) return "";
  return found;
}

bool name_leads_to(const Text& name, dev_t device, ino_t inode) {
  names::FileName parsed;
  if (names::read_file_name(name, current_directory(), parsed) || parsed.names_directory()) {
    return false;
  }
  UniqueFd dir;
  if (walk_directories(parsed, dir) != 0) return false;
  const int at = dir.get() >= 0 ? dir.get() : AT_FDCWD;
  struct stat st {};
  if (::fstatat(at, parsed.leaf.spelled.c_str(), &st, 0) != 0) {
    std::string other;
    if (errno != ENOENT || scan_spelling(at, parsed.leaf, other) != 0 || other.empty() ||
        ::fstatat(at, other.c_str(), &st, 0) != 0) {
      return false;
    }
  }
  return st.st_dev == device && st.st_ino == inode;
}

}  // namespace msgsift

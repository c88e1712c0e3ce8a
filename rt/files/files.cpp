// Numbered files on a Linux file system: the procedures of files.h over the two parts that do the
// work, the opening of names (open.h) and the window of each open file (window.h), with the table
// of open files between them (table.h). Here every error a part reports becomes the failure code
// the file rules give it, and the rules apply: a write the medium cannot take closes its file
// before the run fails with "Disk full".
//
// Nothing is remembered between operations but the open files themselves: every name is looked
// up where it is opened, and every length is asked of the file system when it is asked for.
#include "rt/files/files.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>

#include "rt/base/scan.h"
#include "rt/base/signals.h"
#include "rt/base/sys.h"
#include "rt/files/names.h"
#include "rt/files/open.h"
#include "rt/files/table.h"
#include "rt/files/window.h"

namespace msgsift {

Files::Files() : table_(std::make_unique<FileTable>()) {}
Files::~Files() = default;

namespace {

// Reads up to `size` bytes at `at` into `out`, as read(2) does. A file that is not a regular one
// (a FIFO, a terminal, a device) is opened non-blocking and waited for first, in the one wait
// that a terminating signal ends: for data, or for the hang-up that ends a FIFO's data once its
// writers are gone (a FIFO that has had no writer yet reports nothing and so is waited for, as a
// blocking opening would wait for its writer).
//
// A decoded file's bytes are made by its decoder, up to its length.
ssize_t read_at(FileTable& table, const OpenFile& f, unsigned char* out, std::size_t size,
                std::int64_t at) {
  if (at >= f.read_end) return 0;
  size = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(size), f.read_end - at));
  if (f.decoder) {
    f.decoder->decode(out, size, at);
    return static_cast<ssize_t>(size);
  }
  for (;;) {
    const short ready = f.regular ? POLLIN : table.wait_for(f.fd.get(), POLLIN);
    const ssize_t r =
        f.seekable ? sys::pread(f.fd.get(), out, size, at) : sys::read(f.fd.get(), out, size);
    if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return r;
    // Nothing to read after all: wait again, unless the wait reported only a hang-up or an
    // error, which no later wait would change.
    if ((ready & POLLIN) == 0) return 0;
  }
}

// Moves the window to start at `at` and fills it from the file. False at the end of the data.
bool fill_window(FileTable& table, OpenFile& f, std::int64_t at, Site where) {
  // A read that never finds a line end (an endless stream of bytes 0) or a long copy passes here
  // once a window: a terminating signal ends the run at the next one, and the screen keeps up.
  signals::check_stop();
  table.report(false);
  flush_or_fail(table, f, where);
  const FileWindow::Source source = [&table, &f](unsigned char* out, std::size_t size,
                                                 std::int64_t from) {
    return read_at(table, f, out, size, from);
  };
  bool any = false;
  if (const int err = f.window.fill(at, source, any)) {
    fail_run(failure_for(err, Doing::Read), where);
  }
  return any;
}

// The byte at the position, or -1 when no byte follows it.
inline int peek(FileTable& table, OpenFile& f, Site where) {
  if (!f.window.holds(f.position) && !fill_window(table, f, f.position, where)) return -1;
  return f.window.bytes()[static_cast<std::size_t>(f.position - f.window.start())];
}

// Copies up to n bytes from the position; the number copied (fewer only at the end of the data).
std::size_t read_bytes(FileTable& table, OpenFile& f, char* out, std::size_t n, Site where) {
  std::size_t done = 0;
  while (done < n) {
    const std::int64_t at = f.position + static_cast<std::int64_t>(done);
    if (!f.window.holds(at) && !fill_window(table, f, at, where)) break;
    const auto offset = static_cast<std::size_t>(at - f.window.start());
    const std::size_t count = std::min(f.window.length() - offset, n - done);
    std::memcpy(out + done, f.window.bytes() + offset, count);
    done += count;
  }
  return done;
}

// What a window calls when the medium refuses it room: every open file gives back the space it
// reserved (give_back_reservations), a failure on the way reported at `where`.
struct ReservationsOf {
  FileTable& table;
  Site where;
  FileWindow::GiveBack give_back() {
    return {[](void* context) {
              const auto& self = *static_cast<ReservationsOf*>(context);
              give_back_reservations(self.table, self.where);
            },
            this};
  }
};

// Writes n bytes at the position, failing as the file rules say. A write that the medium cannot
// take whole fails, unless `partial` is given: it then gets the number of bytes that went.
void write_bytes(FileTable& table, OpenFile& f, const unsigned char* data, std::size_t n,
                 Site where, std::size_t* partial = nullptr) {
  if (f.window.put(f.position, data, n)) return;
  ReservationsOf all{table, where};
  if (const int err = f.window.write(f.position, data, n, all.give_back(), partial)) {
    write_failed(table, f, err, where);
  }
}

// Input: at the end when the end state is set, no byte follows, or the next byte is 26.
bool input_at_end(FileTable& table, OpenFile& f, Site where) {
  if (f.at_end) return true;
  meet_sharers(table, f, false, where);
  const int next = peek(table, f, where);
  if (next == kEndOfText) f.at_end = true;
  return next < 0 || next == kEndOfText;
}

// The Binary file under number: fails 52 when none is open, 54 when it is not Binary.
OpenFile& binary_file(FileTable& table, int number, Site where) {
  OpenFile& f = table.open_file(number, where);
  if (f.mode != FileMode::Binary) fail_run(FailureCode::BadFileMode, where);
  return f;
}

}  // namespace

Text normalise_file_name(const Text& name, Site where) {
  return names::parse_file_name(name, current_directory(), where).full;
}

std::optional<Text> full_file_name(const Text& name) {
  names::FileName parsed;
  if (names::read_file_name(name, current_directory(), parsed)) return std::nullopt;
  return parsed.full;
}

void file_open(Files& files, FileMode mode, int number, const Text& name, Site where) {
  file_open(files, mode, number, name, OpenRules{}, where);
}

void file_open(Files& files, FileMode mode, int number, const Text& name, const OpenRules& rules,
               Site where) {
  open_named(files.table(), mode, number, name, rules, true, where);
}

void file_open_all(Files& files, std::initializer_list<Opening> openings, Site where) {
  open_all(files.table(), openings, where);
}

bool file_open_existing(Files& files, FileMode mode, int number, const std::string& path,
                        const OpenRules& rules, Site where) {
  return open_existing(files.table(), mode, number, path, rules, where);
}

bool file_open_own(Files& files, FileMode mode, int number, const Text& name,
                   const OpenRules& rules, bool make, Site where) {
  return open_own(files.table(), mode, number, name, rules, make, where);
}

void file_open_decoded(Files& files, int number, int source, std::unique_ptr<FileDecoder> decoder,
                       const std::string& entry_name, Site where) {
  open_decoded(files.table(), number, source, std::move(decoder), entry_name, where);
}

PathKind file_path_kind(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return PathKind::Nothing;
  return S_ISDIR(st.st_mode) ? PathKind::Directory : PathKind::File;
}

std::string file_entry_here(const Text& name) {
  return entry_here(name);
}

bool file_still_in_place(Files& files, const Text& name) {
  const std::optional<Text> full = full_file_name(name);
  if (!full) return true;
  bool in_place = true;
  files.table().each([&](const OpenFile& f) {
    if (f.full_name == *full && f.regular) {
      in_place = name_leads_to(name, f.file->id.device, f.file->id.inode);
    }
  });
  return in_place;
}

bool file_is_stream(Files& files, int number, Site where) {
  return !files.table().open_file(number, where).seekable;
}

bool file_has_name(Files& files, int number, Site where) {
  FileTable& table = files.table();
  OpenFile& f = table.open_file(number, where);
  if (f.decoder) return file_has_name(files, f.source, where);
  flush_or_fail(table, f, where);
  struct stat st {};
  if (sys::fstat(f.fd.get(), st) != 0) fail_run(failure_for(errno, Doing::Read), where);
  return st.st_nlink > 0;
}

Text file_entry_name(Files& files, int number, Site where) {
  const OpenFile& f = files.table().open_file(number, where);
  const std::size_t slash = f.entry_name.find_last_of('/');
  return slash == std::string::npos ? f.entry_name : f.entry_name.substr(slash + 1);
}

void file_close(Files& files, int number, Site where) {
  FileTable& table = files.table();
  if (number < 1 || number > kMaxFileNumber || !table.files[static_cast<std::size_t>(number)]) {
    return;
  }
  OpenFile& f = *table.files[static_cast<std::size_t>(number)];
  int err = f.window.flush();
  const int close_err = release(table, f);
  if (err == 0) err = close_err;
  if (err != 0) fail_run(failure_for(err, Doing::Write), where);
}

void file_close_all(Files& files, Site where) {
  FileTable& table = files.table();
  int first_err = 0;
  table.each([&](OpenFile& f) {
    int err = f.window.flush();
    const int close_err = release(table, f);
    if (err == 0) err = close_err;
    if (first_err == 0) first_err = err;
  });
  table.highest_number = 0;
  if (first_err != 0) fail_run(failure_for(first_err, Doing::Write), where);
}

void file_send_all(Files& files, Site where) {
  FileTable& table = files.table();
  table.each([&](OpenFile& f) { flush_or_fail(table, f, where); });
}

void file_send(Files& files, int number, Site where) {
  FileTable& table = files.table();
  flush_or_fail(table, table.open_file(number, where), where);
}

void file_empty(Files& files, int number, Site where) {
  FileTable& table = files.table();
  OpenFile& f = binary_file(table, number, where);
  // An opening for output needs write access.
  if (f.write_refused != kNoRefusal) fail_run(f.write_refused, where);
  // The bytes not yet sent would be cut away at once: they are dropped unsent. Bytes that other
  // openings have pending go out first, as they would before an opening for output.
  f.window.discard();
  meet_sharers(table, f, false, where);
  // Only bytes that are on disk need cutting away; the cut takes the reserved space with it.
  if (const int err = f.window.empty()) fail_run(failure_for(err, Doing::Write), where);
  forget_emptied(f);
  f.position = 0;
  f.at_end = false;
}

void file_read_text(Files& files, int number, Text& text, Site where) {
  FileTable& table = files.table();
  OpenFile& f = table.open_file(number, where);
  if (f.mode != FileMode::Binary) fail_run(FailureCode::BadFileMode, where);
  if (text.empty()) return;
  if (f.read_refused != kNoRefusal) fail_run(f.read_refused, where);
  meet_sharers(table, f, false, where);
  const std::size_t n = text.size();
  // The common read: bytes that the window holds whole.
  const FileWindow& w = f.window;
  if (f.position >= w.start() && f.position - w.start() + static_cast<std::int64_t>(n) <=
                                     static_cast<std::int64_t>(w.length())) {
    std::memcpy(text.data(), w.bytes() + (f.position - w.start()), n);
    f.position += static_cast<std::int64_t>(n);
    f.at_end = false;
    return;
  }
  const std::size_t got = read_bytes(table, f, text.data(), n, where);
  f.position += static_cast<std::int64_t>(got);
  f.at_end = got < n;
  if (got < n) std::memset(text.data() + got, 0, n - got);
}

std::string_view file_read_view(Files& files, int number, std::size_t limit, Site where) {
  FileTable& table = files.table();
  OpenFile& f = table.open_file(number, where);
  if (f.mode != FileMode::Binary) fail_run(FailureCode::BadFileMode, where);
  if (limit == 0) return {};
  if (f.read_refused != kNoRefusal) fail_run(f.read_refused, where);
  meet_sharers(table, f, false, where);
  if (!f.window.holds(f.position) && !fill_window(table, f, f.position, where)) return {};
  const auto offset = static_cast<std::size_t>(f.position - f.window.start());
  const std::size_t count = std::min(limit, f.window.length() - offset);
  f.position += static_cast<std::int64_t>(count);
  f.at_end = false;
  return {reinterpret_cast<const char*>(f.window.bytes()) + offset, count};
}

std::size_t file_read_into(Files& files, int number, std::span<char> out, Site where) {
  FileTable& table = files.table();
  OpenFile& f = table.open_file(number, where);
  if (f.mode != FileMode::Binary) fail_run(FailureCode::BadFileMode, where);
  if (out.empty()) return 0;
  if (f.read_refused != kNoRefusal) fail_run(f.read_refused, where);
  meet_sharers(table, f, false, where);
  std::size_t done = 0;
  if (f.window.holds(f.position)) {
    const auto offset = static_cast<std::size_t>(f.position - f.window.start());
    done = std::min(out.size(), f.window.length() - offset);
    std::memcpy(out.data(), f.window.bytes() + offset, done);
  }
  while (done < out.size()) {
    // As at every fill of the buffer: a terminating signal ends the run here, the screen keeps
    // up, and the file's own pending bytes go out before it is read.
    signals::check_stop();
    table.report(false);
    flush_or_fail(table, f, where);
    const std::int64_t at = f.position + static_cast<std::int64_t>(done);
    const ssize_t r = read_at(table, f, reinterpret_cast<unsigned char*>(out.data() + done),
                              out.size() - done, at);
    if (r < 0) fail_run(failure_for(errno, Doing::Read), where);
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  f.position += static_cast<std::int64_t>(done);
  f.at_end = done < out.size();
  return done;
}

void file_write_text(Files& files, int number, std::string_view text, Site where) {
  FileTable& table = files.table();
  OpenFile& f = binary_file(table, number, where);
  if (text.empty()) return;
  if (f.write_refused != kNoRefusal) fail_run(f.write_refused, where);
  meet_sharers(table, f, true, where);
  write_bytes(table, f, reinterpret_cast<const unsigned char*>(text.data()), text.size(), where);
  f.position += static_cast<std::int64_t>(text.size());
  f.at_end = false;
}

std::size_t file_write_part(Files& files, int number, std::string_view bytes, Site where) {
  FileTable& table = files.table();
  OpenFile& f = binary_file(table, number, where);
  if (bytes.empty()) return 0;
  if (f.write_refused != kNoRefusal) fail_run(f.write_refused, where);
  meet_sharers(table, f, true, where);
  // A full medium takes only `done` bytes: they stay written and count, and the failure is left
  // to the next write.
  std::size_t done = bytes.size();
  write_bytes(table, f, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), where,
              &done);
  f.position += static_cast<std::int64_t>(done);
  f.at_end = false;
  return done;
}
void file_read_line(Files& files, int number, Text& line, Site where) {
  FileTable& table = files.table();
  OpenFile& f = table.open_file(number, where);
  if (f.mode != FileMode::Input) fail_run(FailureCode::BadFileMode, where);
  if (input_at_end(table, f, where)) fail_run(FailureCode::InputPastEndOfFile, where);
  line.clear();
  int previous = -1;
  try {
    for (;;) {
      if (!f.window.holds(f.position) && !fill_window(table, f, f.position, where)) {
        f.at_end = true;
        break;
      }
      // The bytes up to the next one that ends or changes the line join it at once.
      const auto offset = static_cast<std::size_t>(f.position - f.window.start());
      const unsigned char* bytes = f.window.bytes();
      const std::size_t length = f.window.length();
      const std::size_t stop = offset + find_first_in(bytes + offset, length - offset, kLineBytes);
      if (stop > offset) {
        const std::size_t run = stop - offset;
        if (line.size() + run > kLongestLine) fail_run(FailureCode::IllegalFunctionCall, where);
        line.append(reinterpret_cast<const char*>(bytes + offset), run);
        f.position += static_cast<std::int64_t>(run);
        previous = bytes[stop - 1];
        if (stop == length) continue;  // the window ends here: fill it again
      }
      const int byte = bytes[stop];
      if (byte == kEndOfText) {
        f.at_end = true;
        break;
      }
      ++f.position;
      if (byte == 13 && previous != 10) {
        if (peek(table, f, where) == 10) ++f.position;
        break;
      }
      previous = byte;
      if (byte == 0) continue;
      if (line.size() >= kLongestLine) fail_run(FailureCode::IllegalFunctionCall, where);
      line.push_back(static_cast<char>(byte));
    }
  } catch (const std::bad_alloc&) {
    fail_run(FailureCode::OutOfStringSpace, where);
  }
}

Text file_read_line(Files& files, int number, Site where) {
  Text line;
  file_read_line(files, number, line, where);
  return line;
}

bool file_at_end(Files& files, int number, Site where) {
  FileTable& table = files.table();
  OpenFile& f = table.open_file(number, where);
  switch (f.mode) {
    case FileMode::Output:
      fail_run(FailureCode::BadFileMode, where);
    case FileMode::Binary:
      return f.at_end;
    case FileMode::Input:
      break;
  }
  return input_at_end(table, f, where);
}

std::int64_t file_length(Files& files, int number, Site where) {
  FileTable& table = files.table();
  OpenFile& f = table.open_file(number, where);
  if (f.decoder) return f.decoder->length();
  meet_sharers(table, f, false, where);
  struct stat st {};
  if (sys::fstat(f.fd.get(), st) != 0) fail_run(failure_for(errno, Doing::Read), where);
  // A file read to a fixed length is no longer than that to its reader.
  return std::min(f.window.extent(st.st_size), f.read_end);
}

std::int64_t file_position(Files& files, int number, Site where) {
  return files.table().open_file(number, where).position + 1;
}

void file_seek(Files& files, int number, std::int64_t position, Site where) {
  OpenFile& f = files.table().open_file(number, where);
  if (position < 1) fail_run(FailureCode::BadRecordNumber, where);
  f.position = position - 1;
  f.at_end = false;
}

std::string_view file_input_view(Files& files, int number, bool restart, Site where) {
  FileTable& table = files.table();
  OpenFile& f = table.open_file(number, where);
  if (f.mode != FileMode::Input) fail_run(FailureCode::BadFileMode, where);
  meet_sharers(table, f, false, where);
  if (f.at_end) return {};
  const bool refill = !f.window.holds(f.position) || (restart && f.window.start() != f.position);
  if (refill && !fill_window(table, f, f.position, where)) return {};
  const auto offset = static_cast<std::size_t>(f.position - f.window.start());
  return {reinterpret_cast<const char*>(f.window.bytes()) + offset, f.window.length() - offset};
}

void file_input_skip(Files& files, int number, std::size_t count, Site where) {
  OpenFile& f = files.table().open_file(number, where);
  if (f.mode != FileMode::Input) fail_run(FailureCode::BadFileMode, where);
  f.position += static_cast<std::int64_t>(count);
}

bool file_reserve(Files& files, int number, std::int64_t count, Site where) {
  FileTable& table = files.table();
  OpenFile& f = table.open_file(number, where);
  if (f.mode != FileMode::Binary) fail_run(FailureCode::BadFileMode, where);
  if (count <= 0) return true;
  if (count > kMaxOffset - f.position) return false;
  ReservationsOf all{table, where};
  return f.window.reserve(f.position + count, all.give_back());
}

std::span<char> file_stage(Files& files, int number, std::size_t staged, std::size_t count,
                           Site where) {
  FileTable& table = files.table();
  OpenFile& f = binary_file(table, number, where);
  if (f.write_refused != kNoRefusal) return {};
  std::span<char> room;
  if (const int err = f.window.stage(f.position, staged, count, room)) {
    write_failed(table, f, err, where);
  }
  return room;
}

void file_commit(Files& files, int number, std::size_t count, Site where) {
  FileTable& table = files.table();
  OpenFile& f = binary_file(table, number, where);
  if (count == 0) return;
  if (f.write_refused != kNoRefusal) fail_run(f.write_refused, where);
  meet_sharers(table, f, true, where);
  // Nothing was staged there.
  if (!f.window.staged_at(f.position, count)) fail_run(FailureCode::IllegalFunctionCall, where);
  ReservationsOf all{table, where};
  if (const int err = f.window.commit(f.position, count, all.give_back())) {
    write_failed(table, f, err, where);
  }
  f.position += static_cast<std::int64_t>(count);
  f.at_end = false;
}

void file_set_progress(Files& files, std::function<void(bool waiting)> progress) {
  files.table().progress = std::move(progress);
}

}  // namespace msgsift

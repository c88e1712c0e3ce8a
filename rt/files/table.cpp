// The open files of one run: what refusals mean, the record of each file that its openings share,
// and the rules between openings of one file.
#include "rt/files/table.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace msgsift {

// Turns platform refusals into the program's failures, and keeps openings that share an inode
// consistent when one is used, emptied or closed. An error number with one meaning maps directly;
// otherwise the answer depends on what was being done. The sharing rules scan the table for the
// same device and inode, and their flushes end in write_failed when refused, which does not
// return.
FailureCode failure_for(int err, Doing doing) {
  switch (err) {
    case EROFS:  // a write-protected medium
    case ETXTBSY:
    case EBUSY:
    case EAGAIN:  // held or locked by another program
      return FailureCode::PermissionDenied;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EBADF:
      return FailureCode::PathFileAccessError;
    case EMFILE:
    case ENFILE:
      return FailureCode::TooManyFiles;
    case ENOMEM:
      return FailureCode::OutOfMemory;
    case ENXIO:
    case ENODEV:
      return FailureCode::DeviceUnavailable;
    case ENOMEDIUM:
      return FailureCode::DiskNotReady;
    case EMEDIUMTYPE:
      return FailureCode::DiskMediaError;
    case EIO:
      return FailureCode::DeviceIoError;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      // The same ENOSPC gives DiskFull during a write but TooManyFiles during an opening; only
      // DiskFull makes write_failed close the file.
      return doing == Doing::Write ? FailureCode::DiskFull : FailureCode::TooManyFiles;
    case ENOENT:
    case ENOTDIR:
      return doing == Doing::OpenInput ? FailureCode::FileNotFound : FailureCode::PathNotFound;
    default:
      break;
  }
  switch (doing) {
    case Doing::Path:
      return FailureCode::PathNotFound;
    case Doing::OpenInput:
      return FailureCode::FileNotFound;
    case Doing::OpenOutput:
      return FailureCode::TooManyFiles;
    case Doing::OpenBinary:
      return FailureCode::PathFileAccessError;
    case Doing::Read:
    case Doing::Write:
      break;
  }
  return FailureCode::DeviceIoError;
}

Doing opening(FileMode mode) {
  switch (mode) {
    case FileMode::Input:
      return Doing::OpenInput;
    case FileMode::Output:
      return Doing::OpenOutput;
    case FileMode::Binary:
      break;
  }
  return Doing::OpenBinary;
}

short FileTable::wait_for(int fd, short events) {
  short ready = sys::wait_ready(fd, events, 0);
  while (ready == 0) {
    report(true);
    ready = sys::wait_ready(fd, events);
  }
  return ready;
}

SharedFile* FileTable::find(dev_t device, ino_t inode) {
  const auto found = shared_files_.find(FileId{.device = device, .inode = inode});
  return found == shared_files_.end() ? nullptr : &found->second;
}

SharedFile& FileTable::join(OpenFile& f, const FileId& id, Site where) {
  try {
    const auto [at, made] = shared_files_.try_emplace(id);
    SharedFile& file = at->second;
    if (made) file.id = id;
    const auto after =
        std::find_if(file.openings.begin(), file.openings.end(),
                     [&f](const OpenFile* other) { return other->number > f.number; });
    try {
      file.openings.insert(after, &f);
    } catch (const std::bad_alloc&) {
      if (made) shared_files_.erase(at);
      throw;
    }
    f.file = &file;
    return file;
  } catch (const std::bad_alloc&) {
    fail_run(FailureCode::OutOfMemory, where);
  }
}

void FileTable::leave(OpenFile& f) {
  SharedFile& file = *f.file;
  f.file = nullptr;
  std::erase(file.openings, &f);
  if (file.openings.empty()) {
    const FileId id = file.id;
    shared_files_.erase(id);
  }
}

namespace {

// Gives back the space reserved past the file's data, through the first of its openings whose
// descriptor can cut the file, and tells every window of the file so.
void give_back(SharedFile& file) {
  for (OpenFile* opening : file.openings) {
    const std::int64_t size = opening->window.give_back();
    if (size < 0) continue;
    for (OpenFile* other : file.openings) other->window.backed_by(size);
    return;
  }
}

}  // namespace

int release(FileTable& table, OpenFile& f) {
  // Space past the end belongs to the file: while another opening stays, it stays reserved,
  // since that one's pending bytes may lie there, and goes back when the last one closes.
  if (!f.file->shared() && f.file->windows.reserved) give_back(*f.file);
  table.leave(f);
  const int err = f.fd.get() >= 0 ? sys::close(f.fd.release()) : 0;
  table.files[static_cast<std::size_t>(f.number)].reset();
  return err;
}

void write_failed(FileTable& table, OpenFile& f, int err, Site where) {
  const FailureCode code = failure_for(err, Doing::Write);
  if (code == FailureCode::DiskFull) release(table, f);
  fail_run(code, where);
}

void flush_or_fail(FileTable& table, OpenFile& f, Site where) {
  if (const int err = f.window.flush()) write_failed(table, f, err, where);
}

void meet_each_sharer(FileTable& table, OpenFile& f, bool writing, Site where) {
  for (OpenFile* other : f.file->openings) {
    if (other == &f) continue;
    flush_or_fail(table, *other, where);
    if (writing) other->window.drop();
  }
}

void forget_emptied(OpenFile& f) {
  for (OpenFile* other : f.file->openings) {
    if (other != &f) other->window.emptied_elsewhere();
  }
}

void give_back_reservations(FileTable& table, Site where) {
  table.each([&](OpenFile& other) { flush_or_fail(table, other, where); });
  table.each([&](OpenFile& other) {
    if (other.file->windows.reserved) give_back(*other.file);
  });
}

}  // namespace msgsift

// The open files of one run: what refusals mean, and the rules between openings of one file.
#include "rt/files/table.h"

#include <sys/stat.h>

#include <cerrno>

namespace msgsift {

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

int release(FileTable& table, OpenFile& f) {
  // Space past the end belongs to the inode: while another open file shares it, that one gives
  // it back when it closes, since its own pending bytes may lie there.
  OpenFile* heir = nullptr;
  table.each([&](OpenFile& other) {
    if (&other != &f && same_inode(other, f)) {
      --other.sharers;
      heir = &other;
    }
  });
  if (f.window.holds_reservation() && heir != nullptr) {
    heir->window.take_reservation();
  } else if (f.window.holds_reservation()) {
    f.window.give_back();
  }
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

void meet_sharers(FileTable& table, OpenFile& f, bool writing, Site where) {
  if (f.sharers == 0) return;
  table.each([&](OpenFile& other) {
    if (&other == &f || !same_inode(other, f)) return;
    flush_or_fail(table, other, where);
    if (writing) other.window.drop();
  });
}

void forget_emptied(FileTable& table, OpenFile& f) {
  table.each([&](OpenFile& other) {
    if (&other == &f || !same_inode(other, f)) return;
    other.window.emptied_elsewhere();
  });
}

void give_back_reservations(FileTable& table, Site where) {
  table.each([&](OpenFile& other) { flush_or_fail(table, other, where); });
  table.each([&](OpenFile& other) {
    if (other.window.holds_reservation()) other.window.give_back();
  });
}

}  // namespace msgsift

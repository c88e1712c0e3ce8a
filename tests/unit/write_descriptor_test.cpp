// The write-through descriptor of standard output: a description of its own, non-blocking, for a
// pipe or a terminal, so that no write waits anywhere a terminating signal cannot end; the
// descriptor itself for what never makes a write wait. The descriptor's own flags, which other
// processes share, never change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "rt/base/sys.h"
#include "support/process.h"

namespace msgsift {
namespace {

bool non_blocking(int fd) {
  return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

TEST(WriteDescriptor, OwnNonBlockingDescriptionWhereAWriteCanWait) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  for (const int fd : {ends[1], slave}) {
    const int flags = ::fcntl(fd, F_GETFL);
    {
      const sys::WriteDescriptor out(fd);
      EXPECT_NE(out.get(), fd);
      EXPECT_TRUE(non_blocking(out.get()));
      EXPECT_EQ(::fcntl(fd, F_GETFL), flags) << "the shared description was changed";
      // The same file: bytes written through it come out at the other end.
      ASSERT_EQ(::write(out.get(), "x", 1), 1);
    }
    char byte = 0;
    ASSERT_EQ(::read(fd == slave ? master : ends[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
  }
  for (const int fd : {ends[0], ends[1], master, slave}) ::close(fd);
}

TEST(WriteDescriptor, TheDescriptorItselfWhereNoWriteWaits) {
  testing::ScratchDir dir;
  const int file = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  const int null = ::open("/dev/null", O_WRONLY);
  for (const int fd : {file, null}) {
    const sys::WriteDescriptor out(fd);
    EXPECT_EQ(out.get(), fd);
  }
  ::close(file);
  ::close(null);
}

}  // namespace
}  // namespace msgsift

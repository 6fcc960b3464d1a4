/*
 * Runs the system layer against real files, folders, processes and clocks instead of mocks. Tests
 * that touch the disk work in a temporary folder of their own, so they do not depend on each
 * other. Calls on descriptors answer -1 on failure, and a failed open leaves a reason code and a
 * text to be fetched afterwards. File contents are checked by moving the position explicitly and
 * reading back, or by positioned reads compared with the bytes in memory.
 */
#include "kolvaio/kolva_platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/kolva_test_log.h"
#include "tests/support/kolva_test_support.h"

using KolvaTest::TempDir;

TEST(Platform, ClockIsMonotonicMilliseconds) {
  int64_t a = KolvaPlatformMilliseconds();
  KolvaPlatformSleep(5);
  int64_t b = KolvaPlatformMilliseconds();
  // One millisecond of slack below the requested sleep of 5.
  EXPECT_GE(b - a, 4);
  EXPECT_EQ(KolvaPlatformPerformanceFrequency(), 1000000000);
  int64_t c = KolvaPlatformPerformanceCounter();
  // The counter ticks in nanoseconds, so dividing by 1000000 gives milliseconds. The clock is read
  // after the counter and may be slightly later; the extra 1000 allows for that.
  EXPECT_LE(KolvaPlatformMilliseconds(), c / 1000000 + 1000);
}

TEST(Platform, ExclusiveCreateReadWriteAndSixtyFourBitSeek) {
  TempDir tmp;
  std::string f = tmp.file("data.bin");
  int flags = KOLVA_OPEN_READWRITE | KOLVA_OPEN_CREATE | KOLVA_OPEN_EXCLUSIVE;
  int fd = KolvaPlatformOpen(f.c_str(), flags, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(KolvaPlatformOpen(f.c_str(), flags, 0600), -1);  // exists already
  EXPECT_EQ(KolvaPlatformWrite(fd, "abcdef", 6), 6);
  // An offset cut to 32 bits would become 10, and the size and the seek from the end below would
  // then disagree with far.
  const int64_t far = (int64_t(1) << 32) + 10;  // sparse, beyond 4 GiB
  EXPECT_EQ(KolvaPlatformSeek(fd, far, KOLVA_SEEK_SET), far);
  EXPECT_EQ(KolvaPlatformWrite(fd, "xyz", 3), 3);
  EXPECT_EQ(KolvaPlatformFileSize(fd), far + 3);
  EXPECT_EQ(KolvaPlatformSeek(fd, -3, KOLVA_SEEK_END), far);
  char buf[8] = {0};
  EXPECT_EQ(KolvaPlatformRead(fd, buf, 8), 3);  // short only at the end
  EXPECT_EQ(std::string(buf, 3), "xyz");
  EXPECT_EQ(KolvaPlatformSeek(fd, 2, KOLVA_SEEK_SET), 2);
  // Seeks answer the new absolute position, here 2 + 1 = 3, so the next two bytes of "abcdef" are
  // "de".
  EXPECT_EQ(KolvaPlatformSeek(fd, 1, KOLVA_SEEK_CUR), 3);
  EXPECT_EQ(KolvaPlatformRead(fd, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "de");
  EXPECT_EQ(KolvaPlatformClose(fd), 0);

  fd = KolvaPlatformOpen(f.c_str(), KOLVA_OPEN_READ, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(KolvaPlatformWrite(fd, "q", 1), -1);  // read-only
  EXPECT_EQ(KolvaPlatformClose(fd), 0);
  EXPECT_EQ(KolvaPlatformOpen(tmp.file("missing").c_str(), KOLVA_OPEN_READ, 0), -1);
  EXPECT_EQ(KolvaPlatformRead(-1, buf, 1), -1);
  EXPECT_EQ(KolvaPlatformSeek(-1, 0, KOLVA_SEEK_SET), -1);
  EXPECT_EQ(KolvaPlatformClose(-1), -1);
}

TEST(Platform, FoldersRemovalAndProcessId) {
  TempDir tmp;
  std::string d = tmp.file("sub");
  EXPECT_EQ(KolvaPlatformMkdir(d.c_str()), KOLVA_MKDIR_CREATED);
  EXPECT_EQ(KolvaPlatformMkdir(d.c_str()), KOLVA_MKDIR_EXISTS);
  EXPECT_EQ(KolvaPlatformMkdir(tmp.file("no/such").c_str()), KOLVA_MKDIR_FAILED);
  ASSERT_TRUE(KolvaTest::writeFileBytes(tmp.file("f"), {1, 2}));
  // A plain file of that name is not "exists already". The system's mkdir reports EEXIST for a
  // file and a folder alike, so the two have to be told apart. The missing parent above shows that
  // only the last path component is created.
  EXPECT_EQ(KolvaPlatformMkdir(tmp.file("f").c_str()), KOLVA_MKDIR_FAILED);
  EXPECT_EQ(KolvaPlatformRemove(tmp.file("f").c_str()), 0);
  EXPECT_EQ(KolvaPlatformRemove(tmp.file("f").c_str()), -1);
  EXPECT_EQ(KolvaPlatformGetPid(), int32_t(getpid()));
}

TEST(Platform, OpenFailuresTellTheirReason) {
  TempDir tmp;
  ASSERT_TRUE(KolvaTest::writeFileBytes(tmp.file("f"), {1}));
  ASSERT_EQ(mkfifo(tmp.file("pipe").c_str(), 0600), 0);
  const int create = KOLVA_OPEN_READWRITE | KOLVA_OPEN_CREATE | KOLVA_OPEN_EXCLUSIVE;
  // Several system errors share one reason while the text stays specific: a path below a plain
  // file counts as not found but reads "Not a directory". The pipe has no writer, so a plain
  // blocking open for reading would hang; the regular-file flag must refuse it at once. The name
  // of 300 characters exceeds the usual limit of 255.
  struct Case {
    std::string path;
    int flags, reason;
    const char* text;
  } cases[] = {
      {tmp.file("f"), create, KOLVA_ERROR_EXISTS, "File exists"},
      {tmp.file("missing"), KOLVA_OPEN_READ, KOLVA_ERROR_NOT_FOUND, "No such file or directory"},
      {tmp.file("f/below"), create, KOLVA_ERROR_NOT_FOUND, "Not a directory"},
      {tmp.file("pipe"), KOLVA_OPEN_READ | KOLVA_OPEN_REGULAR, KOLVA_ERROR_NOT_REGULAR, "not a regular file"},
      {tmp.path(), KOLVA_OPEN_READ | KOLVA_OPEN_REGULAR, KOLVA_ERROR_NOT_REGULAR, "not a regular file"},
      {"/dev/null", KOLVA_OPEN_READ | KOLVA_OPEN_REGULAR, KOLVA_ERROR_NOT_REGULAR, "not a regular file"},
      {tmp.file(std::string(300, 'n')), create, KOLVA_ERROR_OTHER, "File name too long"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KolvaPlatformOpen(c.path.c_str(), c.flags, 0600), -1) << c.path;
    // Reason and text are fetched right after the failed open, before another platform call can
    // replace them.
    EXPECT_EQ(KolvaPlatformLastError(), c.reason) << c.path;
    EXPECT_STREQ(KolvaPlatformLastErrorText(), c.text) << c.path;
  }
  int fd = KolvaPlatformOpen(tmp.file("f").c_str(), KOLVA_OPEN_READ | KOLVA_OPEN_REGULAR, 0);
  ASSERT_GE(fd, 0);
  char b = 0;
  EXPECT_EQ(KolvaPlatformRead(fd, &b, 1), 1);  // an ordinary blocking descriptor
  EXPECT_EQ(b, 1);
  KolvaPlatformClose(fd);
}

TEST(Platform, ProcessExists) {
  EXPECT_EQ(KolvaPlatformProcessExists(KolvaPlatformGetPid()), 1);
  pid_t child = fork();
  // _exit ends the child without running the exit handlers or flushing the output buffers it
  // inherited from the test program.
  if (child == 0) _exit(0);
  // The child has to be reaped first: until then it remains as a zombie and its id still exists.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(KolvaPlatformProcessExists(int32_t(child)), 0);
  // Id 0 names no single process; for kill it would mean the caller's own group and so appear to
  // exist.
  EXPECT_EQ(KolvaPlatformProcessExists(0), 0);
}

// Reads with read-ahead answer the bytes of a plain positioned read, both
// when the file is in the system's cache and after it was dropped from it
// (the read then waits for the disk and starts the read-ahead), and at and
// past the end of the file.
TEST(Platform, ReadAheadReadsTheSameBytes) {
  TempDir tmp;
  std::string f = tmp.file("blocks.bin");
  std::vector<uint8_t> bytes(3 << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 2654435761u >> 13);
  ASSERT_TRUE(KolvaTest::writeFileBytes(f, bytes));
  int fd = KolvaPlatformOpen(f.c_str(), KOLVA_OPEN_READ, 0);
  ASSERT_GE(fd, 0);
  for (bool dropped : {false, true}) {
    if (dropped) {
      // POSIX_FADV_DONTNEED drops only clean pages, so the freshly written data must reach the
      // disk first. A length of 0 means up to the end of the file.
      ASSERT_EQ(fdatasync(fd), 0);
      ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    }
    // The third offset, 2 MiB, lies beyond what the first two reads and 1 MiB of read-ahead can
    // cover, so it is not served by their read-ahead.
    for (int64_t at : {int64_t(0), int64_t(65536), int64_t(1) << 21}) {
      std::vector<uint8_t> got(65536);
      ASSERT_EQ(KolvaPlatformReadAtAhead(fd, got.data(), 65536, at, 1 << 20), 65536) << dropped << " " << at;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + at)) << dropped << " " << at;
    }
  }
  std::vector<uint8_t> tail(100);
  const int64_t size = int64_t(bytes.size());
  // Only 40 bytes remain, so the read is short. Starting exactly at the end gives 0, which differs
  // from the -1 for a negative offset or a bad descriptor.
  EXPECT_EQ(KolvaPlatformReadAtAhead(fd, tail.data(), 100, size - 40, 1 << 20), 40);
  EXPECT_EQ(KolvaPlatformReadAtAhead(fd, tail.data(), 100, size, 1 << 20), 0);
  EXPECT_EQ(KolvaPlatformReadAtAhead(fd, tail.data(), 100, -1, 1 << 20), -1);
  EXPECT_EQ(KolvaPlatformReadAtAhead(-1, tail.data(), 100, 0, 1 << 20), -1);
  EXPECT_EQ(KolvaPlatformClose(fd), 0);
}

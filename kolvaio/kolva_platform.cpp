/*
 * Wraps the Linux calls for clocks, file descriptors, directories and processes so that callers
 * see plain integers instead of errno. A call cut short by a signal is resumed in opening,
 * reading, writing and sleeping, and transfers loop until the full count is moved or the file
 * ends. Only opening records why it failed, in per-thread state that the two last-error functions
 * read back. Descriptors belong to the caller, who passes them to KolvaPlatformClose.
 */
#include "kolvaio/kolva_platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// Monotonic time has an arbitrary start and ignores changes of the wall clock, so only differences
// between two values mean something.
int64_t KolvaPlatformPerformanceCounter() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t KolvaPlatformPerformanceFrequency() { return 1000000000; }

int64_t KolvaPlatformMilliseconds() {
  // counter * 1000 / frequency, with the frequency of 10^9 ticks folded in so
  // that the multiplication cannot overflow.
  return int64_t(uint64_t(KolvaPlatformPerformanceCounter()) / 1000000u);
}

namespace {

// Only failOpen sets these and a successful open does not reset them, so read them right after
// KolvaPlatformOpen answered -1, on the same thread.
thread_local int lastError = KOLVA_ERROR_NONE;
thread_local int lastErrno = 0;
thread_local char lastErrorText[128];

int failOpen(int kind, int error) {
  lastError = kind;
  lastErrno = error;
  return -1;
}

}  // namespace

int KolvaPlatformOpen(const char* path, int flags, int mode) {
  if (!path || !*path) return failOpen(KOLVA_ERROR_NOT_FOUND, ENOENT);
  int f = (flags & KOLVA_OPEN_READWRITE) ? O_RDWR : O_RDONLY;
  if (flags & KOLVA_OPEN_CREATE) f |= O_CREAT;
  if (flags & KOLVA_OPEN_EXCLUSIVE) f |= O_EXCL;
  if (flags & KOLVA_OPEN_TRUNCATE) f |= O_TRUNC;
  // Opening a pipe without a writer would block; the type is checked below.
  if (flags & KOLVA_OPEN_REGULAR) f |= O_NONBLOCK;
  f |= O_CLOEXEC;
  int fd;
  do {
    fd = ::open(path, f, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    // A directory opened for writing fails here with EISDIR; opened read-only it succeeds and is
    // caught by the fstat test below. Both end as KOLVA_ERROR_NOT_REGULAR.
    return failOpen(error == EEXIST ? KOLVA_ERROR_EXISTS
                    : error == ENOENT || error == ENOTDIR ? KOLVA_ERROR_NOT_FOUND
                    : error == EISDIR && (flags & KOLVA_OPEN_REGULAR) ? KOLVA_ERROR_NOT_REGULAR
                                                                       : KOLVA_ERROR_OTHER,
                    error);
  }
  if (flags & KOLVA_OPEN_REGULAR) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return failOpen(KOLVA_ERROR_NOT_REGULAR, EINVAL);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return fd;
}

int KolvaPlatformLastError() { return lastError; }

const char* KolvaPlatformLastErrorText() {
  if (lastError == KOLVA_ERROR_NONE) return "";
  if (lastError == KOLVA_ERROR_NOT_REGULAR) return "not a regular file";
  // The GNU strerror_r may return a static text instead of filling the buffer.
  return strerror_r(lastErrno, lastErrorText, sizeof lastErrorText);
}

// A count below n means the end of the file was reached. An error answers -1 even when earlier
// rounds already moved bytes and the file position.
int64_t KolvaPlatformRead(int fd, void* buf, int64_t n) {
  if (fd < 0 || n < 0) return -1;
  char* p = static_cast<char*>(buf);
  int64_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, p + done, size_t(n - done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += r;
  }
  return done;
}

// pread leaves the descriptor's file position alone, so this does not disturb KolvaPlatformRead or
// KolvaPlatformSeek.
int64_t KolvaPlatformReadAt(int fd, void* buf, int64_t n, int64_t offset) {
  if (fd < 0 || n < 0 || offset < 0) return -1;
  char* p = static_cast<char*>(buf);
  int64_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, p + done, size_t(n - done), off_t(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += r;
  }
  return done;
}

// Asks for the next ahead bytes only when the cache could not serve the whole request. With n =
// 4096 and 1024 bytes cached, the advice covers the range from offset + 4096, then 3072 bytes are
// read at offset + 1024 and 4096 is returned.
int64_t KolvaPlatformReadAtAhead(int fd, void* buf, int64_t n, int64_t offset, int64_t ahead) {
  if (fd < 0 || n < 0 || offset < 0) return -1;
  if (n == 0 || ahead <= 0) return KolvaPlatformReadAt(fd, buf, n, offset);
  // A read that must not wait answers what the file cache holds.
  iovec v{buf, size_t(n)};
  ssize_t r;
  do {
    r = ::preadv2(fd, &v, 1, off_t(offset), RWF_NOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r == n || r == 0) return r;
  // A system without reads that do not wait reads as usual.
  if (r < 0 && errno != EAGAIN) return KolvaPlatformReadAt(fd, buf, n, offset);
  // EAGAIN means nothing was cached, so the waiting read starts from the beginning.
  const int64_t done = r > 0 ? r : 0;
  ::posix_fadvise(fd, off_t(offset + n), off_t(ahead), POSIX_FADV_WILLNEED);
  const int64_t rest = KolvaPlatformReadAt(fd, static_cast<char*>(buf) + done, n - done, offset + done);
  return rest < 0 ? -1 : done + rest;
}

int64_t KolvaPlatformWrite(int fd, const void* buf, int64_t n) {
  if (fd < 0 || n < 0) return -1;
  const char* p = static_cast<const char*>(buf);
  int64_t done = 0;
  while (done < n) {
    ssize_t r = ::write(fd, p + done, size_t(n - done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Without this, a write that makes no progress would loop forever.
    if (r == 0) return -1;
    done += r;
  }
  return done;
}

int64_t KolvaPlatformSeek(int fd, int64_t offset, int whence) {
  if (fd < 0) return -1;
  int w = whence == KOLVA_SEEK_CUR ? SEEK_CUR : whence == KOLVA_SEEK_END ? SEEK_END : SEEK_SET;
  off_t r = ::lseek(fd, off_t(offset), w);
  return r < 0 ? -1 : int64_t(r);
}

int64_t KolvaPlatformFileSize(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
  return int64_t(st.st_size);
}

int KolvaPlatformClose(int fd) {
  if (fd < 0) return -1;
  // Not repeated after EINTR: Linux has already released the number, and a second close could hit
  // a descriptor another thread just opened.
  return ::close(fd) == 0 ? 0 : -1;
}

int KolvaPlatformMkdir(const char* path) {
  if (!path || !*path) return KOLVA_MKDIR_FAILED;
  if (::mkdir(path, 0777) == 0) return KOLVA_MKDIR_CREATED;
  // EEXIST is also reported for a plain file, hence the type test; stat follows links, so a link
  // to a directory counts as existing.
  if (errno != EEXIST) return KOLVA_MKDIR_FAILED;
  struct stat st;
  if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return KOLVA_MKDIR_EXISTS;
  return KOLVA_MKDIR_FAILED;
}

int KolvaPlatformRemove(const char* path) {
  if (!path || !*path) return -1;
  return ::unlink(path) == 0 ? 0 : -1;
}

int32_t KolvaPlatformGetPid() { return int32_t(::getpid()); }

int KolvaPlatformProcessExists(int32_t pid) {
  // kill treats zero and negative ids as process groups, not single processes.
  if (pid <= 0) return 0;
  if (::kill(pid_t(pid), 0) == 0) return 1;
  // Signal 0 only tests and delivers nothing; -1 covers a process that exists but may not be
  // signalled.
  return errno == ESRCH ? 0 : -1;
}

void KolvaPlatformSleep(int32_t ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
  // nanosleep stores the unslept time back into ts, so an interrupted sleep continues with the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

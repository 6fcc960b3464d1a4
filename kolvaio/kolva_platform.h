// Kolva's thin operating-system layer: a monotonic millisecond clock, raw
// file descriptors with create-exclusive opening and 64-bit positions,
// folders, process id and sleeping.
//
// Everything above this header (storage library, kernel) reaches the
// operating system only through these calls. All functions are safe to call
// from any thread; none keeps state.
#ifndef KOLVAIO_KOLVA_PLATFORM_H
#define KOLVAIO_KOLVA_PLATFORM_H

#include <cstdint>

// High-resolution performance counter: ticks of a monotonic clock that never
// jumps with wall-clock changes. Only differences of two readings mean
// anything.
int64_t KolvaPlatformPerformanceCounter();

// Ticks of KolvaPlatformPerformanceCounter per second (constant).
int64_t KolvaPlatformPerformanceFrequency();

// Milliseconds of the performance counter: counter * 1000 / frequency
// (computed without overflow). This is the time base of every timing,
// time-out and log time stamp of Kolva.
int64_t KolvaPlatformMilliseconds();

// Flags of KolvaPlatformOpen; combine with |. Files are always binary (no
// line-end translation) and never inherited by child programs.
enum {
  KOLVA_OPEN_READ = 1,       // read only
  KOLVA_OPEN_READWRITE = 2,  // read and write
  KOLVA_OPEN_CREATE = 4,     // create the file when it does not exist
  KOLVA_OPEN_EXCLUSIVE = 8,  // with CREATE: fail when the file already exists
  KOLVA_OPEN_TRUNCATE = 16,  // empty an existing file
  KOLVA_OPEN_REGULAR = 32    // only a regular file: a folder, a pipe or a device fails at once, never blocks
};

// Opens path with the KOLVA_OPEN_* flags; mode gives the permission bits of
// a newly created file (for example 0600 or 0644). Returns a descriptor >= 0,
// or -1 when the file cannot be opened (or, with EXCLUSIVE, exists); the
// reason is then KolvaPlatformLastError().
int KolvaPlatformOpen(const char* path, int flags, int mode);

// Reasons of a failed KolvaPlatformOpen.
enum {
  KOLVA_ERROR_NONE = 0,
  KOLVA_ERROR_EXISTS = 1,       // EXCLUSIVE, and the file exists
  KOLVA_ERROR_NOT_FOUND = 2,    // the file (or a folder on its path) does not exist
  KOLVA_ERROR_NOT_REGULAR = 3,  // REGULAR, and the path names something else
  KOLVA_ERROR_OTHER = 4         // anything else: permissions, a read-only or full file system, ...
};

// The reason of the last KolvaPlatformOpen of the calling thread that
// failed, and its text for log lines ("Read-only file system"); NONE and
// "" before any failure.
int KolvaPlatformLastError();
const char* KolvaPlatformLastErrorText();

// Reads up to n bytes at the current position into buf, retrying short and
// interrupted reads. Returns the bytes read (less than n only at the end of
// the file), or -1 on an error or a bad descriptor.
int64_t KolvaPlatformRead(int fd, void* buf, int64_t n);

// Reads up to n bytes at byte offset of the file into buf, without moving
// the position, retrying short and interrupted reads. Returns the bytes read
// (less than n only at the end of the file), or -1 on an error, a bad
// descriptor or a negative offset.
int64_t KolvaPlatformReadAt(int fd, void* buf, int64_t n, int64_t offset);

// KolvaPlatformReadAt that, when the bytes are not all in the system's file
// cache yet, first asks the system to read the `ahead` bytes after them in
// the background, so that the disk works on what a caller reading in file
// order needs next while it uses these. Bytes already in memory cost no
// more than KolvaPlatformReadAt.
int64_t KolvaPlatformReadAtAhead(int fd, void* buf, int64_t n, int64_t offset, int64_t ahead);

// Writes n bytes from buf at the current position, retrying short and
// interrupted writes. Returns n, or -1 when not every byte could be written
// (disk full, bad descriptor, I/O error).
int64_t KolvaPlatformWrite(int fd, const void* buf, int64_t n);

// Whence values of KolvaPlatformSeek.
enum { KOLVA_SEEK_SET = 0, KOLVA_SEEK_CUR = 1, KOLVA_SEEK_END = 2 };

// Moves the position of fd (64-bit: files above 4 GiB work). Returns the new
// position from the start of the file, or -1 on failure.
int64_t KolvaPlatformSeek(int fd, int64_t offset, int whence);

// Size of the open file in bytes, or -1 on failure; the position is kept.
int64_t KolvaPlatformFileSize(int fd);

// Closes fd. Returns 0, or -1 for a bad descriptor or a failed flush.
int KolvaPlatformClose(int fd);

// Results of KolvaPlatformMkdir.
enum { KOLVA_MKDIR_FAILED = -1, KOLVA_MKDIR_CREATED = 0, KOLVA_MKDIR_EXISTS = 1 };

// Creates the folder path (its parent must exist). Returns CREATED, EXISTS
// when a folder of that name is already there, FAILED otherwise (also when a
// file that is not a folder has the name).
int KolvaPlatformMkdir(const char* path);

// Removes the file path. Returns 0 on success, -1 otherwise.
int KolvaPlatformRemove(const char* path);

// The calling process's id.
int32_t KolvaPlatformGetPid();

// 1 when a process with this id runs on this host, 0 when none does, -1
// when that cannot be told (no permission to ask).
int KolvaPlatformProcessExists(int32_t pid);

// Suspends the calling thread for about ms milliseconds (nothing for ms <= 0).
void KolvaPlatformSleep(int32_t ms);

#endif  // KOLVAIO_KOLVA_PLATFORM_H

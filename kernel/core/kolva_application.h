// The one process-wide kernel object: configuration, log and tracked memory.
//
// Every program builds exactly one Application first thing in main and
// destroys it last. While it exists it is reachable as
// Application::instance, and:
//   - every log line of the system goes through Application::log (use the
//     KOLVA_LOG macro below, which adds the source file and line);
//   - every large buffer outside the storage library comes from
//     Application::reallocMemory (use MemoryBlock, kolva_memoryblock.h);
//   - the storage library's memory, log and fatal-error hooks lead here.
//
// Threading: log, vlog, fatalError and reallocMemory may be called from any
// thread at any time between construction and destruction. The log mutex is
// held for one whole line, the memory mutex only around the counters; the two
// are never held together. Construction and destruction happen on the main
// thread while no other thread uses the Application.
#ifndef KOLVA_KERNEL_CORE_APPLICATION_H
#define KOLVA_KERNEL_CORE_APPLICATION_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace KolvaCpp {

class StringTree;

class Application {
 public:
  // Runs the whole start-up: log and memory mutexes, start time,
  // Application::instance, the storage library's hooks and KolvaInitialize,
  // the search for "kolva.config" (working folder, user documents folder +
  // "/kolva", executable folder; first hit wins), the memory limit
  // ("memory"/"limit"), the log file ("logfile"/"url", a "file" URL; default
  // "kolva.log" beside the executable) and the start-up log lines (the
  // configuration shown once, cut after kMaxConfigDump bytes).
  // moduleName: empty for the running executable.
  explicit Application(const std::string& moduleName = std::string());

  // Calls KolvaShutdown, logs the final memory line and clears
  // Application::instance. Nothing may log, allocate or use the storage
  // library through this object afterwards.
  virtual ~Application();

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Writes one log line (see vlog). category: a short upper-case word
  // ("APPL", "QUERY", ...); level: "INFO", "ERROR", "WARNING"/"Warning".
  void log(const char* file, int line, const char* category, const char* level, const char* format, ...)
      __attribute__((format(printf, 6, 7)));

  // Writes one log line under the log mutex, to standard output (flushed)
  // and appended to logFile (opened, written, flushed and closed for this
  // line; a log file that cannot be opened is silently skipped):
  //   "%04.3f %8s %5s " seconds since start, category, level,
  //   "file(%s) line(%d) " only when level is "error" in any case,
  //   the formatted message, "\n".
  // Once a category containing '!' has been logged, only categories
  // containing '!' are written, for the rest of the process.
  void vlog(const char* file, int line, const char* category, const char* level, const char* format,
            va_list args) __attribute__((format(printf, 6, 0)));

  // Logs the message with category "APPL" and level "ERROR", flushes
  // standard output and ends the process with exit status 255 (the
  // system's -1). Nothing is cleaned up. Never returns.
  [[noreturn]] void fatalError(const char* file, int line, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));

  // The tracked allocator: one entry point to allocate (old null), resize
  // (contents kept up to the smaller size) and free (size 0) blocks.
  // Returns the new block, or null:
  //   - size negative: null, no message;
  //   - size beyond kMaxAllocation: null and "Requested to allocate memory
  //     too big for the current OS" (APPL, ERROR);
  //   - old null and size 0, or any free: null;
  //   - over memLimit or refused by the system allocator: null and the
  //     "memory allocation error ..." line; the old block stays valid,
  //     unchanged and counted.
  // Blocks carry an 8-byte little-endian size header just before the
  // returned pointer, so they must be resized and freed only through this
  // function (or a hook that leads to it), never with free(). file and line
  // name the caller; they appear in no message.
  void* reallocMemory(const char* file, int line, void* old, int64_t size);

  // Bytes that may still be allocated under the memory limit: the limit
  // minus the bytes in live tracked blocks (0 when they exceed it), or
  // INT64_MAX without a limit. For memory that others allocate (a picture
  // library decoding a file) and that must be checked beforehand.
  int64_t getMemoryRoom();

  // A copy of moduleName.
  std::string getModuleName() const;

  // The configuration tree read at start-up (never null after construction);
  // callers may read and change its nodes in memory.
  std::shared_ptr<StringTree> getConfig() const;

  // Writes one line through Application::instance, or, when no Application
  // exists, to standard error in the storage library's default layout, so a
  // stray line never crashes. This is what KOLVA_LOG calls.
  static void logLine(const char* file, int line, const char* category, const char* level, const char* format,
                      ...) __attribute__((format(printf, 5, 6)));

  // The files the constructor looks for, in order (the first that exists as
  // a regular file is read): "kolva.config" in the working folder, in the
  // user documents folder + "/kolva", and beside the executable. A folder
  // that is not known (no documents folder) is left out.
  static std::vector<std::string> configCandidates();

  // Milliseconds of the system's monotonic clock.
  static int64_t clock();

  // The largest size the allocator passes to the system: the platform's own
  // limit, leaving room for the 8-byte header.
  static const int64_t kMaxAllocation;

  // Bytes of the configuration's XML text that the start-up line shows.
  static constexpr size_t kMaxConfigDump = 65536;

  // The one Application of the process; null before construction and after
  // destruction.
  static Application* instance;

  // ---- The record. Fields are public because other subsystems read them
  // (root, outdated) and the HTTP layer sets outdated; everything else is
  // maintained by the Application itself.
  // A peer announced a newer revision. Set by whichever thread parses an
  // HTTP response, read by the viewer, hence atomic.
  std::atomic<bool> outdated{false};
  std::shared_ptr<StringTree> root;     // the configuration tree ("kolva")
  std::string configFile;               // the file read; empty when none was found
  std::string moduleName;               // empty means the executable itself
  int64_t startTime = 0;                // clock() at construction
  std::mutex logMutex;                  // serialises log lines
  std::string logFile;                  // empty means no log file
  std::mutex memoryMutex;               // guards the four fields below
  int64_t memCurrent = 0;               // bytes in live tracked blocks (headers not counted)
  int64_t memPeak = 0;                  // highest memCurrent so far
  int64_t memLimit = 0;                 // 0 or -1: no limit; else the most memCurrent may reach
  int64_t lastInfoTime = 0;             // clock() of the last periodic memory line

 private:
  // The memory line with the given counters and the machine's free memory.
  void logMemoryInfo(const char* prefix, int64_t current, int64_t peak, int64_t limit);
};

// The storage library's hooks, installed by the Application constructor.
// Each forwards to Application::instance. Should anything call them when no
// Application exists, the allocation hook still handles tracked blocks
// (without accounting), the log hook writes to standard error and the error
// hook logs there and exits with 255.
void* applicationAllocHook(const char* file, int line, void* old, int64_t size);
void applicationLogHook(const char* file, int line, const char* category, const char* level, const char* format,
                        ...) __attribute__((format(printf, 5, 6)));
[[noreturn]] void applicationErrorHook(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace KolvaCpp

// KOLVA_LOG(category, level, format, ...): one log line through
// Application::instance with the caller's source file and line, e.g.
//   KOLVA_LOG("QUERY", "ERROR", "Cannot open %s", path.c_str());
// The format is checked like printf's; never pass outside text as the format
// (write KOLVA_LOG(cat, level, "%s", text) instead).
#define KOLVA_LOG(category, level, ...) \
  ::KolvaCpp::Application::logLine(__FILE__, __LINE__, (category), (level), __VA_ARGS__)

// KOLVA_ASSERT(expression), from the storage library's foundation header, is
// the assertion of the kernel too: a failed check calls the fatal-error hook
// (KolvaRaiseErrorHook, which the Application points at fatalError) with the
// source file, the line and the expression text; the line is logged under
// "APPL" at level "ERROR" and the process ends with exit status 255. It is
// for broken invariants only, never for bad input.
#include "kolvaio/kolva_foundation.h"

#endif  // KOLVA_KERNEL_CORE_APPLICATION_H

/*
 * Gives the process one Application that receives the storage library's allocations, log lines and
 * fatal errors through three hook functions. Its constructor installs the hooks, initializes the
 * library, then loads the configuration that sets the memory limit and the log file. Tracked
 * blocks carry their size in a header, so resizing and freeing can adjust the counters without
 * being told the old size. Counters are guarded by memoryMutex and log output by logMutex, and
 * neither is held here while the other is taken. The hooks look up the current instance on each
 * call and fall back to uncounted allocation and standard error when there is none.
 */
#include "kernel/core/kolva_application.h"

#include <strings.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/core/kolva_path.h"
#include "kernel/core/kolva_stringtree.h"
#include "kernel/core/kolva_utils.h"
#include "kernel/net/kolva_url.h"
#include "kernel/stream/kolva_outputstream.h"
#include "kolvaio/kolva_foundation.h"
#include "kolvaio/kolva_platform.h"

namespace KolvaCpp {

// Set at the start of the constructor and cleared by the destructor. The hooks and logLine test it
// on each call to choose between the Application and their fallback.
Application* Application::instance = nullptr;

// The header before every tracked block is 8 bytes, so the largest request
// leaves room for it within the platform's object size limit.
const int64_t Application::kMaxAllocation = PTRDIFF_MAX - 8;

namespace {

// Once a category containing '!' has been logged only such categories are
// written. Read and written under the log mutex only; never cleared.
bool categoryFilter = false;

// Size of the header in front of every tracked block: the block's size as
// an unsigned 64-bit little-endian integer.
constexpr size_t kHeaderSize = 8;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "tracked block headers are stored in native order");

// The block must be a pointer that rawRealloc returned; with other pointers the eight bytes before
// it are not a size.
uint64_t headerSize(void* block) {
  uint64_t size;
  std::memcpy(&size, static_cast<unsigned char*>(block) - kHeaderSize, sizeof size);
  return size;
}

// Allocates, resizes or frees one tracked block (header included) without
// any accounting. Returns the user pointer, or null on failure or free.
void* rawRealloc(void* old, int64_t size) {
  void* base = old ? static_cast<unsigned char*>(old) - kHeaderSize : nullptr;
  if (size == 0) {
    std::free(base);
    return nullptr;
  }
  // With a null base this allocates. A request for 100 bytes takes 108 from the heap, and the
  // caller gets the address 8 bytes in. When realloc fails, the old block and its header stay as
  // they were, so the caller may go on using it.
  void* grown = std::realloc(base, static_cast<size_t>(size) + kHeaderSize);
  if (!grown) return nullptr;
  uint64_t header = static_cast<uint64_t>(size);
  std::memcpy(grown, &header, sizeof header);
  return static_cast<unsigned char*>(grown) + kHeaderSize;
}

// The kernel reports freeram in units of mem_unit bytes, hence the product. A failed query answers
// 0.
int64_t freePhysicalMemory() {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return 0;
  return static_cast<int64_t>(info.freeram) * static_cast<int64_t>(info.mem_unit);
}

// Formats a message of any length.
std::string formatMessage(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// Formatting consumes a va_list, so the first attempt works on a copy and leaves args for a second
// one. Up to 1023 characters come straight from the stack buffer. A message of 1024 gets a string
// of 1025, with room for the terminating null, which is then cut back to 1024. A formatting error
// gives an empty string.
std::string formatMessage(const char* format, va_list args) {
  char buffer[1024];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&out[0], out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

// The storage library's default layout on standard error, for lines that
// arrive while no Application exists.
void logWithoutApplication(const char* category, const char* level, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
// The time column is fixed at 0.000 because there is no start time to measure from. Neither the
// category filter nor the log file applies here.
void logWithoutApplication(const char* category, const char* level, const char* format, va_list args) {
  std::string message = formatMessage(format, args);
  std::fprintf(stderr, "%04.3f %8s %5s %s\n", 0.0, category ? category : "", level ? level : "", message.c_str());
  std::fflush(stderr);
}

}  // namespace

int64_t Application::clock() { return KolvaPlatformMilliseconds(); }

Application::Application(const std::string& name) {
  instance = this;
  moduleName = name;
  outdated = false;
  startTime = clock();
  memCurrent = memPeak = memLimit = 0;
  lastInfoTime = clock();

  // From here on the storage library allocates, logs and fails through this
  // Application.
  KolvaMallocHook = applicationAllocHook;
  // All three hooks must be in place before KolvaInitialize: a block the library obtained some
  // other way would have no header, and a later resize or free through reallocMemory would misread
  // its size.
  KolvaLogHook = applicationLogHook;
  KolvaRaiseErrorHook = applicationErrorHook;
  KolvaInitialize();

  // The socket library needs no start on this platform.

  std::string candidate;
  // The first existing candidate wins, even if it later turns out to be unreadable; the others are
  // not tried or merged.
  for (const std::string& path : configCandidates()) {
    if (Path(path).exists()) {
      candidate = path;
      break;
    }
  }

  // Starting from an empty tree keeps root non-null, so the lookups below and getConfig work when
  // the file is missing, empty or does not parse.
  root = std::make_shared<StringTree>("kolva");
  if (!candidate.empty()) {
    FileInputStream in;
    std::string text = in.open(candidate) ? in.readAll() : std::string();
    if (!text.empty()) {
      if (StringTree::Ptr tree = StringTree::fromXml(text)) root = tree;
    }
  }

  if (StringTree::Ptr memory = root->findChild("memory")) {
    // Without a limit entry the text "0" is parsed, and a limit of 0 means unlimited in
    // reallocMemory and getMemoryRoom.
    int64_t limit = Utils::parseByteSize(memory->readString("limit", "0"));
    std::lock_guard<std::mutex> lock(memoryMutex);
    memLimit = limit;
  }

  // Only a local file can be a log file: any other location (an http URL, a
  // text that does not parse) leaves the default.
  if (StringTree::Ptr logfile = root->findChild("logfile")) {
    Url url(logfile->readString("url", ""));
    if (url.isValid() && url.protocol == "file") logFile = url.path;
  }
  if (logFile.empty()) {
    logFile = Path::getSpecialPath(Path::CurrentApplicationFile).getParent().toString() + "/kolva.log";
  }

  // This tests the tree and not the candidate, so a file that yielded no child elements is
  // reported like a missing one and configFile is not set.
  if (root->children.empty()) {
    log(__FILE__, __LINE__, "APPL", "INFO", "Cannot find %s file", "kolva.config");
  } else {
    configFile = candidate;
    log(__FILE__, __LINE__, "APPL", "INFO", "Found Kolva configuration [%s]", configFile.c_str());
    // The configuration is shown once, and at most kMaxConfigDump bytes of it.
    std::string xml = StringTree::toXml(root);
    if (xml.size() > kMaxConfigDump) {
      // Taken before the resize, which changes the size it is computed from.
      const size_t hidden = xml.size() - kMaxConfigDump;
      xml.resize(kMaxConfigDump);
      xml += "\n... (" + Utils::formatByteSize(static_cast<int64_t>(hidden)) + " more of the configuration not shown)";
    }
    log(__FILE__, __LINE__, "APPL", "INFO", "\n%s\n", xml.c_str());
  }
  log(__FILE__, __LINE__, "APPL", "INFO", "Log file %s", logFile.c_str());
  log(__FILE__, __LINE__, "APPL", "INFO", "$(KolvaUserDirectory)             %s",
      Path::getSpecialPath(Path::KolvaUserDirectory).toString().c_str());
  log(__FILE__, __LINE__, "APPL", "INFO", "$(CurrentApplicationFile)         %s",
      Path::getSpecialPath(Path::CurrentApplicationFile).toString().c_str());
  log(__FILE__, __LINE__, "APPL", "INFO", "$(CurrentWorkingDirectory)        %s",
      Path::getSpecialPath(Path::CurrentWorkingDirectory).toString().c_str());
  int64_t current, peak, limit;
  {
    std::lock_guard<std::mutex> lock(memoryMutex);
    current = memCurrent;
    peak = memPeak;
    limit = memLimit;
  }
  logMemoryInfo("memory allocation info           ", current, peak, limit);
}

// The order is the precedence: working directory, then user directory, then the folder of the
// executable.
std::vector<std::string> Application::configCandidates() {
  std::vector<std::string> candidates;
  // A folder that is not known is skipped: its child would be
  // "/kolva.config" in the root folder.
  Path folders[] = {Path::getSpecialPath(Path::CurrentWorkingDirectory),
                    Path::getSpecialPath(Path::KolvaUserDirectory),
                    Path::getSpecialPath(Path::CurrentApplicationFile).getParent()};
  for (const Path& folder : folders) {
    if (!folder.empty()) candidates.push_back(folder.getChild("kolva.config").toString());
  }
  return candidates;
}

Application::~Application() {
  // Runs while instance is still set, so memory the library frees during shutdown is subtracted
  // before the final figures are logged. The hooks stay installed afterwards and use their
  // fallbacks.
  KolvaShutdown();
  int64_t current, peak, limit;
  {
    std::lock_guard<std::mutex> lock(memoryMutex);
    current = memCurrent;
    peak = memPeak;
    limit = memLimit;
  }
  logMemoryInfo("memory allocation info", current, peak, limit);
  // The test keeps the destructor from clearing the pointer of another Application constructed
  // since.
  if (instance == this) instance = nullptr;
}

std::string Application::getModuleName() const { return moduleName; }

std::shared_ptr<StringTree> Application::getConfig() const { return root; }

void Application::log(const char* file, int line, const char* category, const char* level, const char* format,
                      ...) {
  va_list args;
  va_start(args, format);
  vlog(file, line, category, level, format, args);
  va_end(args);
}

void Application::vlog(const char* file, int line, const char* category, const char* level, const char* format,
                       va_list args) {
  // The elapsed time is the low 32 bits of the difference, in seconds as a
  // single-precision number.
  int32_t elapsedMs = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(clock() - startTime)));
  float seconds = static_cast<float>(elapsedMs / 1000.0);
  if (!category) category = "";
  if (!level) level = "";

  // Held until the end, so that lines from several threads do not mix on standard output or in the
  // file.
  std::lock_guard<std::mutex> lock(logMutex);
  if (std::strchr(category, '!')) {
    // The line that switches the filter on is itself written; later lines without '!' in their
    // category are dropped.
    categoryFilter = true;
  } else if (categoryFilter) {
    return;
  }

  char prefix[128];
  std::snprintf(prefix, sizeof prefix, "%04.3f %8s %5s ", static_cast<double>(seconds), category, level);
  std::string text = prefix;
  // Only error lines, in whatever letter case, name their source position.
  if (strcasecmp(level, "error") == 0) {
    char where[64];
    std::snprintf(where, sizeof where, " line(%d) ", line);
    text += "file(";
    text += file ? file : "";
    text += ")";
    text += where;
  }
  text += formatMessage(format, args);
  text += '\n';

  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (!logFile.empty()) {
    // Opened and closed for each line, so no handle is kept between calls. If the open fails, the
    // line has still gone to standard output.
    if (FILE* f = std::fopen(logFile.c_str(), "a")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fflush(f);
      std::fclose(f);
    }
  }
}

void Application::fatalError(const char* file, int line, const char* format, va_list args) {
  vlog(file, line, "APPL", "ERROR", format, args);
  // _Exit runs no destructors or exit handlers and need not flush streams, so all open output
  // streams are flushed first.
  std::fflush(nullptr);
  std::_Exit(255);
}

void Application::logMemoryInfo(const char* prefix, int64_t current, int64_t peak, int64_t limit) {
  log(__FILE__, __LINE__, "APPL", "INFO", "%s Cur(%s) Peak(%s) Limit(%s) Free(%s)", prefix,
      Utils::formatByteSize(current).c_str(), Utils::formatByteSize(peak).c_str(),
      Utils::formatByteSize(limit).c_str(), Utils::formatByteSize(freePhysicalMemory()).c_str());
}

// Follows realloc: a null old allocates, and size 0 frees and answers null. A null answer to a
// nonzero size means failure, with the old block still valid.
void* Application::reallocMemory(const char* /*file*/, int /*line*/, void* old, int64_t size) {
  if (size < 0) return nullptr;
  if (size > kMaxAllocation) {
    KolvaLogHook(__FILE__, __LINE__, "APPL", "ERROR", "Requested to allocate memory too big for the current OS");
    return nullptr;
  }
  if (!old && size == 0) return nullptr;

  int64_t current, peak, limit;
  {
    std::lock_guard<std::mutex> lock(memoryMutex);
    current = memCurrent;
    peak = memPeak;
    limit = memLimit;
  }
  int64_t oldSize = old ? static_cast<int64_t>(headerSize(old)) : 0;

  void* result = nullptr;
  if (size == 0) {
    rawRealloc(old, 0);
  } else {
    // The test uses the total as it would be after the call. With 900 in use, a limit of 1000 and
    // an old block of 200, growing to 300 gives exactly 1000 and passes, while 350 gives 1050 and
    // is refused.
    bool refused = limit != 0 && static_cast<uint64_t>(current - oldSize + size) > static_cast<uint64_t>(limit);
    if (!refused) result = rawRealloc(old, size);
    if (!result) {
      log(__FILE__, __LINE__, "APPL", "ERROR", "memory allocation error ReqSize(%s) Cur(%s) Peak(%s) Limit(%s) Free(%s)",
          Utils::formatByteSize(size).c_str(), Utils::formatByteSize(current).c_str(),
          Utils::formatByteSize(peak).c_str(), Utils::formatByteSize(limit).c_str(),
          Utils::formatByteSize(freePhysicalMemory()).c_str());
      return nullptr;
    }
  }

  bool lineDue = false;
  {
    std::lock_guard<std::mutex> lock(memoryMutex);
    // Only the difference counts: growing 200 to 300 adds 100, and freeing 300 subtracts 300.
    // Headers are not included.
    memCurrent += size - oldSize;
    if (static_cast<uint64_t>(memPeak) < static_cast<uint64_t>(memCurrent)) memPeak = memCurrent;
    current = memCurrent;
    peak = memPeak;
    limit = memLimit;
    int64_t now = clock();
    // Allocation calls drive the periodic report, at most one per five seconds. Updating
    // lastInfoTime under the lock lets a single thread claim it; the logging waits until the lock
    // is released.
    if (static_cast<uint64_t>(now - lastInfoTime) > 5000) {
      lastInfoTime = now;
      lineDue = true;
    }
  }
  if (lineDue) logMemoryInfo("memory allocation info", current, peak, limit);
  return result;
}

int64_t Application::getMemoryRoom() {
  std::lock_guard<std::mutex> lock(memoryMutex);
  if (memLimit <= 0) return INT64_MAX;
  // Usage can exceed the limit, since the library is initialized before the limit is read; the
  // room is then 0 and not negative.
  return memCurrent >= memLimit ? 0 : memLimit - memCurrent;
}

void Application::logLine(const char* file, int line, const char* category, const char* level, const char* format,
                          ...) {
  va_list args;
  va_start(args, format);
  if (Application* app = instance) {
    app->vlog(file, line, category, level, format, args);
  } else {
    logWithoutApplication(category, level, format, args);
  }
  va_end(args);
}

void* applicationAllocHook(const char* file, int line, void* old, int64_t size) {
  if (Application* app = Application::instance) return app->reallocMemory(file, line, old, size);
  if (size < 0 || size > Application::kMaxAllocation) return nullptr;
  if (!old && size == 0) return nullptr;
  // Writes the same header as the counted path, so a block can be resized or freed on either side
  // of an Application's lifetime.
  return rawRealloc(old, size);
}

void applicationLogHook(const char* file, int line, const char* category, const char* level, const char* format,
                        ...) {
  va_list args;
  va_start(args, format);
  if (Application* app = Application::instance) {
    app->vlog(file, line, category, level, format, args);
  } else {
    logWithoutApplication(category, level, format, args);
  }
  va_end(args);
}

void applicationErrorHook(const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // fatalError ends the process, so the lines below run only when there is no Application. Either
  // way the caller does not get control back.
  if (Application* app = Application::instance) app->fatalError(file, line, format, args);
  logWithoutApplication("APPL", "ERROR", format, args);
  va_end(args);
  std::fflush(nullptr);
  std::_Exit(255);
}

}  // namespace KolvaCpp

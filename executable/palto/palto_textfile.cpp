// The whole-or-nothing text file of the firm's viewer.
#include "executable/palto/palto_textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kernel/core/kolva_application.h"

namespace KolvaCpp {

namespace {

const char* const kCategory = "PALTO";

// The file a save replaces: the target itself, or the file its symbolic
// link names (when the link resolves).
std::string resolveTarget(const std::string& target) {
  // lstat describes the link itself; stat would follow it and S_ISLNK could not be true. For a
  // link whose file is missing, realpath gives null and the link's own name is returned.
  struct stat st;
  if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
  char* real = realpath(target.c_str(), nullptr);
  if (!real) return target;
  std::string resolved(real);
  std::free(real);
  return resolved;
}

}  // namespace

PaltoTextFile::PaltoTextFile(const std::string& target_) : target(target_) {
  if (target.empty()) {
    KOLVA_LOG(kCategory, "ERROR", "Cannot open file %s", target.c_str());
    return;
  }
  finalPath = resolveTarget(target);
  mode_t mode = 0666;
  struct stat st;
  const bool exists = stat(finalPath.c_str(), &st) == 0;
  // The mask keeps the permission, set-id and sticky bits and drops the file type, which st_mode
  // also holds.
  if (exists) mode = st.st_mode & 07777;

  static std::atomic<unsigned> counter{0};
  // The process id separates running programs and the counter separates writers within one. O_EXCL
  // refuses a name already taken, so the loop goes on to the next number; other errors end it at
  // once.
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    tempPath = finalPath + ".kolva-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    // The umask applied to a new file; an existing target keeps its bits.
    if (exists) (void)fchmod(fd, mode);
    file = fdopen(fd, "w");
    if (!file) {
      ::close(fd);
      ::unlink(tempPath.c_str());
    }
    break;
  }
  if (!file) {
    tempPath.clear();
    KOLVA_LOG(kCategory, "ERROR", "Cannot open file %s", target.c_str());
  }
}

// After commit, file is null and tempPath is empty, so abandon has nothing to close or remove.
PaltoTextFile::~PaltoTextFile() { abandon(); }

bool PaltoTextFile::write(const std::string& text) {
  if (!file || failed) return false;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size()) failed = true;
  return !failed;
}

bool PaltoTextFile::commit() {
  if (!file) return false;
  // fflush hands the buffered text to the system before fsync puts it on disk; the other order
  // would sync an incomplete file. fclose runs even after a failure, because it also releases the
  // stream.
  bool ok = !failed && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
  const bool closed = std::fclose(file) == 0;
  file = nullptr;
  ok = ok && closed && std::rename(tempPath.c_str(), finalPath.c_str()) == 0;
  if (!ok) {
    ::unlink(tempPath.c_str());
    tempPath.clear();
    KOLVA_LOG(kCategory, "ERROR", "Cannot write file %s", target.c_str());
    return false;
  }
  tempPath.clear();
  return true;
}

void PaltoTextFile::abandon() {
  if (file) {
    std::fclose(file);
    file = nullptr;
  }
  if (!tempPath.empty()) {
    ::unlink(tempPath.c_str());
    tempPath.clear();
  }
}

}  // namespace KolvaCpp

// A scratch file for fuzz targets whose reader takes a path: one file per
// process and suffix (so parallel fuzzing jobs never share one), rewritten
// with each input and removed when the process exits. It lives in TMPDIR
// when that is set, else in the memory file system when there is one (the
// writers under test sync what they save), else in /tmp.
#ifndef KOLVA_FUZZ_FILE_H
#define KOLVA_FUZZ_FILE_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace KolvaFuzz {

class ScratchFile {
 public:
  // A new empty file named "<folder>/kolva-fuzz-<pid>-XXXXXX<suffix>";
  // aborts when none can be made (a fuzz run without one tests nothing).
  explicit ScratchFile(const std::string& suffix) {
    std::string pattern = folder() + "/kolva-fuzz-" + std::to_string(getpid()) + "-XXXXXX" + suffix;
    int fd = mkstemps(&pattern[0], int(suffix.size()));
    if (fd < 0) std::abort();
    close(fd);
    path = pattern;
  }
  ~ScratchFile() { unlink(path.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Replaces the file's bytes with data[0..size); aborts when it cannot.
  void write(const uint8_t* data, size_t size) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    if (std::fclose(f) != 0) std::abort();
  }

  // The folder scratch files go to (see above).
  static std::string folder() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp) return tmp;
    return access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
  }

  std::string path;
};

}  // namespace KolvaFuzz

#endif  // KOLVA_FUZZ_FILE_H

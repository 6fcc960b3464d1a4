// Fuzz target: block files. The first input byte picks the format version
// (1 to 6); the rest is a block file. Reading its table and every block of
// every field must fail cleanly or succeed, never reading or writing outside
// the buffers that a disk access would own.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_io.h"
#include "kolvaio/kolva_platform.h"

namespace {

void quietLog(const char*, int, const char*, const char*, const char*, ...) {}

const char kHeader[] =
    "(version)\n6\n(box)\n0 15 0 15\n"
    "(fields)\na 1*uint8 compressed bitfield\n+ b 1*float32\n+ c 1*uint8 compressed(jpg) format(1)\n"
    "(bits)\nV01010101\n(bitsperblock)\n6\n(blocksperfile)\n4\n(filename_template)\n./f/%01x.bin\n";

std::string scratch;

void removeScratch() { std::remove(scratch.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KolvaLogHook = quietLog;
  static KolvaFile* file = [] {
    std::vector<char> text(kHeader, kHeader + sizeof kHeader);
    return KolvaOpenFromBuffer("/nonexistent/fuzz.idx", text.data());
  }();
  if (!file || size < 1) return 0;
  if (scratch.empty()) {
    const char* dir = std::getenv("TMPDIR");
    scratch = std::string(dir && *dir ? dir : "/tmp") + "/kolva-fuzz-block-" + std::to_string(getpid()) + ".bin";
    std::atexit(removeScratch);
  }
  file->version = 1 + data[0] % 6;
  int fd = KolvaPlatformOpen(scratch.c_str(), KOLVA_OPEN_READWRITE | KOLVA_OPEN_CREATE | KOLVA_OPEN_TRUNCATE, 0600);
  if (fd < 0) return 0;
  KolvaPlatformWrite(fd, data + 1, int64_t(size - 1));
  // Exact-size heap buffers, as a disk access sizes them.
  std::vector<uint8_t> table(size_t(KolvaGetHeaderSize(file)));
  std::vector<uint8_t> block(size_t(file->max_blockdim + file->max_bitfielddim));
  std::vector<uint8_t> cbuf(size_t(KolvaGetCompressedBufferSize(file)));
  int ok = file->version == 6 ? KolvaReadHeaderV6(fd, table.data(), file) : KolvaReadHeaderV5(fd, table.data(), file);
  if (ok) {
    for (int f = 0; f < file->nfields; ++f)
      for (uint64_t b = 0; b < 4; ++b) {
        int32_t format = -1;
        if (KolvaReadBlockFromFile(fd, table.data(), file, &file->fields[f], b, &format, block.data(), cbuf.data()) &&
            format != 0 && format != 1)
          __builtin_trap();
      }
  }
  KolvaPlatformClose(fd);
  return 0;
}

// Fuzz target: IDX header text. Any input must parse or be refused without a
// crash, a leak or an out-of-bounds access; a header that opens has usable
// level geometry.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "kolvaio/kolva.h"

namespace {

void quietLog(const char*, int, const char*, const char*, const char*, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KolvaLogHook = quietLog;
  std::vector<char> text(data, data + size);
  text.push_back(0);
  // Unknown keywords are echoed on standard output; keep the run quiet.
  std::FILE* saved = stdout;
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  if (devnull) stdout = devnull;
  KolvaFile* f = KolvaOpenFromBuffer("/nonexistent/fuzz/header.idx", text.data());
  stdout = saved;
  if (!f) return 0;
  // Touch the derived data the rest of the library relies on.
  for (int H = 0; H <= f->maxh; ++H) KolvaGetLevelBox(f->bitmask, f->maxh, H);
  KolvaGetPointDim(f);
  KolvaClose(f);
  return 0;
}

// Fuzz target: an IDX header that validates must be usable for writing.
// Any header text is parsed; one that opens gets a write query of its first
// block (levels 0 to bitsperblock over the whole box, every field) through
// an in-memory access, then a read query of the same samples: every size
// the engine derives from the header must fit the buffers it hands out, and
// the samples must come back as written.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_io.h"
#include "kolvaio/kolva_query.h"

namespace {

void quietLog(const char*, int, const char*, const char*, const char*, ...) {}

// The blocks written so far, by field and first HZ address: samples, then
// the validity bits.
struct MemoryStore {
  std::map<std::pair<const KolvaField*, uint64_t>, std::vector<uint8_t>> blocks;
};

// The bytes of the range's samples and validity bits; aborts when the
// engine's buffers cannot hold them.
void sizes(const KolvaField* field, uint64_t from, uint64_t to, const KolvaQueryBuffers& b, int64_t* data,
           int64_t* mask) {
  if (to <= from) std::abort();
  *data = KolvaGetNumBytes(field->dtype, field->ndtype, int64_t(to - from));
  *mask = field->bitfield ? KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, int64_t(to - from)) : 0;
  if (*data < 0 || !b.data || b.data_size < *data) std::abort();
  if (*mask && (!b.bitmask || b.bitmask_size < *mask)) std::abort();
}

int storeRead(KolvaAccess* a, int, KolvaField* field, double, uint64_t from, uint64_t to, int32_t* format,
              KolvaQueryBuffers b) {
  auto* store = static_cast<MemoryStore*>(a->owner);
  int64_t data = 0, mask = 0;
  sizes(field, from, to, b, &data, &mask);
  auto it = store->blocks.find({field, from});
  if (it == store->blocks.end()) return KOLVA_ACCESS_ABSENT;
  std::memcpy(b.data, it->second.data(), size_t(data));
  if (mask) std::memcpy(b.bitmask, it->second.data() + data, size_t(mask));
  *format = field->format;
  return KOLVA_ACCESS_DONE;
}

int storeWrite(KolvaAccess* a, int, KolvaField* field, double, uint64_t from, uint64_t to, int32_t,
               KolvaQueryBuffers b) {
  auto* store = static_cast<MemoryStore*>(a->owner);
  int64_t data = 0, mask = 0;
  sizes(field, from, to, b, &data, &mask);
  std::vector<uint8_t>& block = store->blocks[{field, from}];
  block.assign(b.data, b.data + data);
  if (mask) block.insert(block.end(), b.bitmask, b.bitmask + mask);
  return 1;
}

int storeWait(KolvaAccess*, int, KolvaField**, double*, uint64_t*, uint64_t*, int32_t*, KolvaQueryBuffers) {
  return KOLVA_ACCESS_FAILED;
}
int storeClose(KolvaAccess*) { return 1; }
void storeAbort(KolvaAccess*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  KolvaLogHook = quietLog;
  std::vector<char> text(input, input + size);
  text.push_back(0);
  std::FILE* saved = stdout;  // unknown keywords are echoed there
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  if (devnull) stdout = devnull;
  KolvaFile* file = KolvaOpenFromBuffer("/nonexistent/kolva-fuzz/header.idx", text.data());
  stdout = saved;
  if (!file) return 0;

  // The sizes validation accepted; the write itself only for blocks of a
  // few hundred kilobytes, to keep each run short.
  for (int i = 0; i < file->nfields; ++i) {
    const KolvaField& f = file->fields[i];
    if (f.blockdim <= 0 || f.blockdim > INT32_MAX - f.bitfielddim || (f.bitfield && f.bitfielddim <= 0)) std::abort();
  }
  if (int64_t(file->max_blockdim) + file->max_bitfielddim > (int64_t(1) << 18)) {
    KolvaClose(file);
    return 0;
  }

  MemoryStore store;
  KolvaAccess access;
  std::memset(&access, 0, sizeof access);
  access.owner = &store;
  access.can_read = access.can_write = 1;
  access.bitsperblock = file->bitsperblock;
  access.close = storeClose;
  access.read = storeRead;
  access.write = storeWrite;
  access.wait = storeWait;
  access.abort = storeAbort;

  for (int i = 0; i < file->nfields; ++i) {
    KolvaField* field = &file->fields[i];
    KolvaQuery* query = KolvaCreateQuery(file, file->box, file->maxh, 0, file->bitsperblock);
    if (!query) break;  // the same box and levels for every field
    const int64_t n = query->totsamples;
    const int64_t data = KolvaGetNumBytes(field->dtype, field->ndtype, n);
    const int64_t mask = field->bitfield ? KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, n) : 0;
    if (data <= 0 || data > field->blockdim || mask > field->bitfielddim) std::abort();  // one block at most
    std::vector<uint8_t> samples(static_cast<size_t>(data)), bits(static_cast<size_t>(mask), 0xff);
    for (size_t k = 0; k < samples.size(); ++k) samples[k] = uint8_t(k * 7 + 3);
    // Samples narrower than a byte leave unused bits in the last byte.
    const int64_t used = KolvaGetNumBits(field->dtype, field->ndtype, n) % 8;
    if (used) samples.back() &= uint8_t((1u << used) - 1);
    const int written = KolvaWriteQuery(file, &access, query, field, file->time_from,
                                        KolvaMakeQueryBuffers(data, samples.data(), mask, mask ? bits.data() : nullptr));
    KolvaFreeQuery(file, query);
    if (written != KOLVA_QUERY_FINISHED) std::abort();

    query = KolvaCreateQuery(file, file->box, file->maxh, 0, file->bitsperblock);
    if (!query) std::abort();
    std::vector<uint8_t> back(static_cast<size_t>(data), 0), backBits(static_cast<size_t>(mask), 0);
    const int read = KolvaReadQuery(file, &access, query, field, file->time_from,
                                    KolvaMakeQueryBuffers(data, back.data(), mask, mask ? backBits.data() : nullptr));
    KolvaFreeQuery(file, query);
    if (read != KOLVA_QUERY_FINISHED || back != samples) std::abort();
  }
  KolvaClose(file);
  return 0;
}

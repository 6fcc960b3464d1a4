#include "db/access/kolva_access_lruram.h"

#include <cmath>
#include <cstring>

#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_thread.h"
#include "kernel/core/kolva_utils.h"

namespace KolvaCpp {

namespace {

// Blocks of more than 2^kMaxBits samples cannot be addressed by a cache.
const int kMaxBits = 62;

bool validBits(int b) { return b >= 0 && b <= kMaxBits; }

int64_t bitmaskBytesOf(int64_t n) { return (n + 7) / 8; }

}  // namespace

bool LRURamAccess::Key::operator<(const Key& other) const {
  if (block != other.block) return block < other.block;
  // A strict order on times even for NaN (all NaN are one time, after the others).
  bool nan = std::isnan(time), otherNan = std::isnan(other.time);
  if (nan != otherNan) return otherNan;
  if (!nan && time != other.time) return time < other.time;
  return reinterpret_cast<uintptr_t>(field) < reinterpret_cast<uintptr_t>(other.field);
}

LRURamAccess::LRURamAccess(KolvaFile* vf, int64_t available, int bitsperblock, const std::string& chmod)
    : Access(bitsperblock, chmod), vf(vf), available(available) {
  if (vf && validBits(bitsperblock)) {
    for (int i = 0; i < vf->nfields; ++i) {
      const KolvaField* f = &vf->fields[i];
      if (dataBytes(f) > maxblockdim) maxblockdim = dataBytes(f);
      if (bitmaskBytes(f) > maxbitfielddim) maxbitfielddim = bitmaskBytes(f);
    }
  }
  int64_t one = maxblockdim + maxbitfielddim;
  maxBlocks = one > 0 && available > 0 ? available / one : 0;
}

LRURamAccess::~LRURamAccess() {
  ScopedLock lock(mutex);
  index.clear();
  lru.clear();
}

int64_t LRURamAccess::dataBytes(const KolvaField* field) const {
  return KolvaGetNumBytes(field->dtype, field->ndtype, int64_t(1) << record->bitsperblock);
}

int64_t LRURamAccess::bitmaskBytes(const KolvaField* field) const {
  return field->bitfield ? bitmaskBytesOf(int64_t(1) << record->bitsperblock) : 0;
}

KolvaField* LRURamAccess::cacheField(KolvaField* field) const {
  if (!field || !vf) return nullptr;
  if (field->owner == vf) return field;
  return KolvaFindField(vf, field->name);
}

void LRURamAccess::printInfo() {
  ScopedLock lock(mutex);
  int64_t one = maxblockdim + maxbitfielddim;
  int64_t used = static_cast<int64_t>(lru.size());
  KOLVA_LOG("LRURAM", "INFO", "used(%lld/%lld %s/%s) maxblockdim+maxbitfielddim(%s)",
            static_cast<long long>(used), static_cast<long long>(maxBlocks),
            Utils::formatByteSize(one * used).c_str(), Utils::formatByteSize(one * maxBlocks).c_str(),
            Utils::formatByteSize(one).c_str());
  printStatistics("LRURAM");
}

int LRURamAccess::endIO() { return 1; }

void LRURamAccess::abort() {}

int LRURamAccess::readBlock(int, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t* format,
                            KolvaQueryBuffers buffers) {
  if (!canRead()) return 0;
  int64_t start = beginRead();
  KolvaField* f = cacheField(field);
  int b = record->bitsperblock;
  if (!f || !validBits(b) || to < from) {
    endRead(start);
    return 0;
  }
  const uint64_t samples = uint64_t(1) << b;
  const uint64_t block = from & ~(samples - 1);
  const uint64_t offset = from - block;
  const uint64_t count = to - from;
  const int64_t data = dataBytes(f), mask = bitmaskBytes(f);
  const int64_t wantData = KolvaGetNumBytes(f->dtype, f->ndtype, int64_t(count));
  const int64_t wantMask = bitmaskBytesOf(int64_t(count));

  ScopedLock lock(mutex);
  auto it = index.find(Key{block, float(time), f});
  bool usable = it != index.end() && count <= samples - offset &&
                (!buffers.data || buffers.data_size >= wantData) &&
                (!buffers.bitmask || mask == 0 || buffers.bitmask_size >= wantMask);
  if (!usable) {
    addReadFail(data + mask);
    endRead(start);
    return 0;
  }
  Block& cached = *it->second;
  const uint8_t* bytes = cached.memory.getData();
  if (buffers.data && data > 0) {
    if (wantData == data) {
      std::memcpy(buffers.data, bytes, size_t(data));
    } else {
      KolvaCopyBits(f->dtype, f->ndtype, int64_t(count), buffers.data, 0, bytes, int64_t(offset));
    }
  }
  if (buffers.bitmask && mask > 0) {
    if (wantMask == mask) {
      std::memcpy(buffers.bitmask, bytes + data, size_t(mask));
    } else {
      KolvaCopyBits(KOLVA_DTYPE_BIT, 1, int64_t(count), buffers.bitmask, 0, bytes + data, int64_t(offset));
    }
  }
  if (format) *format = cached.format;
  lru.splice(lru.begin(), lru, it->second);
  addReadOk(data + mask);
  endRead(start);
  return 1;
}

int LRURamAccess::writeBlock(int, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t format,
                             KolvaQueryBuffers buffers) {
  if (!canWrite()) return 0;
  int64_t start = beginWrite();
  KolvaField* f = cacheField(field);
  int b = record->bitsperblock;
  if (!f || !validBits(b)) {
    endWrite(start);
    return 0;
  }
  const uint64_t samples = uint64_t(1) << b;
  const int64_t data = dataBytes(f), mask = bitmaskBytes(f);
  bool whole = (from & (samples - 1)) == 0 && to >= from && to - from == samples &&
               (!buffers.data || data == 0 || buffers.data_size >= data) &&
               (!buffers.bitmask || mask == 0 || buffers.bitmask_size >= mask);
  if (!whole) {
    addWriteFail(data + mask);
    endWrite(start);
    return 0;
  }
  Key key{from, float(time), f};

  ScopedLock lock(mutex);
  List::iterator node;
  bool fresh = false;
  auto it = index.find(key);
  if (it != index.end()) {
    node = it->second;
  } else if (maxBlocks != 0 && static_cast<int64_t>(lru.size()) >= maxBlocks) {
    node = std::prev(lru.end());  // the least recently used block takes the new key
    index.erase(node->key);
    node->key = key;
    index[key] = node;
  } else {
    lru.emplace_front();
    node = lru.begin();
    fresh = true;
    node->key = key;
    index[key] = node;
  }
  lru.splice(lru.begin(), lru, node);
  if (!node->memory.resize(data + mask)) {
    index.erase(node->key);
    lru.erase(node);
    addWriteFail(data + mask);
    endWrite(start);
    return 0;
  }
  if (fresh) node->memory.fill(0);
  node->format = format;
  uint8_t* bytes = node->memory.getData();
  if (buffers.data && data > 0) std::memcpy(bytes, buffers.data, size_t(data));
  if (buffers.bitmask && mask > 0) std::memcpy(bytes + data, buffers.bitmask, size_t(mask));
  addWriteOk(data + mask);
  endWrite(start);
  return 1;
}

int LRURamAccess::waitBlock(int, KolvaField**, double*, uint64_t*, uint64_t*, int32_t*, KolvaQueryBuffers) {
  return 2;
}

int64_t LRURamAccess::getNumberOfBlocks() {
  ScopedLock lock(mutex);
  return static_cast<int64_t>(lru.size());
}

bool LRURamAccess::contains(KolvaField* field, double time, uint64_t block) {
  KolvaField* f = cacheField(field);
  ScopedLock lock(mutex);
  return f && index.count(Key{block, float(time), f}) != 0;
}

}  // namespace KolvaCpp

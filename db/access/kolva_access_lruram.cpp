/*
 * Keeps whole blocks in memory under a least-recently-used rule and serves reads of a block or
 * part of one from them. The list lru owns the blocks, most recent first, and index maps a key of
 * data set, block start, time and field to a list position; the two must change together.
 * cacheField turns a caller's field into the data set and field numbers of that key, using the
 * volumes registered earlier or the file vf. Reads, writes and addVolume take one mutex.
 */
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

// What tells two data sets apart: where it was opened from (the file name
// when the volume has no URL) and the header's layout.
std::string datasetIdentity(const Volume& volume) {
  const KolvaFile* vf = volume.vf;
  // The layout is part of the text so that a different header under the same URL or file name gets
  // its own number and does not hit the older blocks.
  std::string id = volume.url.isValid() ? volume.url.toString() : std::string(vf->filename);
  id += Utils::format("\n%d %d %d %d %d %d %d %d %d %d\n%s %d %d\n", vf->box.min[0], vf->box.max[0], vf->box.min[1],
                      vf->box.max[1], vf->box.min[2], vf->box.max[2], vf->box.min[3], vf->box.max[3],
                      vf->box.min[4], vf->box.max[4], vf->bitmask_pattern, vf->bitsperblock, vf->nfields);
  for (int i = 0; i < vf->nfields; ++i) {
    const KolvaField& f = vf->fields[i];
    id += Utils::format("%s %d*%s %d\n", f.name, int(f.ndtype), f.dtype_name, int(f.bitfield));
  }
  return id;
}

}  // namespace

bool LRURamAccess::Key::operator<(const Key& other) const {
  if (dataset != other.dataset) return dataset < other.dataset;
  if (block != other.block) return block < other.block;
  // A strict order on times even for NaN (all NaN are one time, after the others).
  bool nan = std::isnan(time), otherNan = std::isnan(other.time);
  if (nan != otherNan) return otherNan;
  if (!nan && time != other.time) return time < other.time;
  return field < other.field;
}

LRURamAccess::LRURamAccess(KolvaFile* vf, int64_t available, int bitsperblock, const std::string& chmod)
    : Access(bitsperblock, chmod), vf(vf), available(available) {
  addBlockSizes(vf);
}

LRURamAccess::LRURamAccess(const Volume::Ptr& volume, int64_t available, int bitsperblock,
                           const std::string& chmod)
    : Access(bitsperblock, chmod), vf(nullptr), available(available) {
  addVolumeLocked(volume);
}

void LRURamAccess::addVolume(const Volume::Ptr& volume) {
  ScopedLock lock(mutex);
  addVolumeLocked(volume);
}

void LRURamAccess::addVolumeLocked(const Volume::Ptr& volume) {
  if (!volume || !volume->vf) return;
  std::string identity = datasetIdentity(*volume);
  auto known = datasetNumbers.find(identity);
  // Numbers start at 1 because 0 stands for vf. Entries stay in datasetNumbers, so a data set
  // closed and opened again gets its old number and finds blocks still cached from before.
  int32_t number = known != datasetNumbers.end() ? known->second : int32_t(datasetNumbers.size()) + 1;
  datasetNumbers[identity] = number;
  // Entries of files whose volumes are gone are dropped on the way: their
  // memory may hold another file by now.
  for (auto it = openFiles.begin(); it != openFiles.end();) {
    it = it->second.volume.expired() ? openFiles.erase(it) : std::next(it);
  }
  openFiles[volume->vf] = OpenFile{volume, number};
  addBlockSizes(volume->vf);
}

// Sizes only grow, as the block limit has to hold for the largest data and the largest bitmask
// seen so far, even when they come from different fields.
void LRURamAccess::addBlockSizes(const KolvaFile* file) {
  if (file && validBits(record->bitsperblock)) {
    for (int i = 0; i < file->nfields; ++i) {
      const KolvaField* f = &file->fields[i];
      if (dataBytes(f) > maxblockdim) maxblockdim = dataBytes(f);
      if (bitmaskBytes(f) > maxbitfielddim) maxbitfielddim = bitmaskBytes(f);
    }
  }
  // With 196608 bytes a block and 1000000 available, maxBlocks is 5. A result of 0 makes
  // writeBlock skip its eviction steps.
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

// Callers hold the mutex, since a stale registration may be erased here. A field of a registered
// file is used directly; otherwise vf supplies the field, found by name if the caller's belongs to
// another file. Null means the cache cannot place the field.
KolvaField* LRURamAccess::cacheField(KolvaField* field, int32_t* dataset, int32_t* index) {
  if (!field) return nullptr;
  KolvaFile* owner = field->owner;
  auto open = owner && owner != vf ? openFiles.find(owner) : openFiles.end();
  if (open != openFiles.end()) {
    Volume::Ptr volume = open->second.volume.lock();
    int64_t i = field - owner->fields;
    // A new file may sit at the address of a closed one, so the volume must be alive, still hold
    // this file, and have the pointer inside its field array.
    if (volume && volume->vf == owner && i >= 0 && i < owner->nfields) {
      *dataset = open->second.dataset;
      *index = int32_t(i);
      return field;
    }
    openFiles.erase(open);
  }
  if (!vf) return nullptr;
  KolvaField* f = field->owner == vf ? field : KolvaFindField(vf, field->name);
  if (!f) return nullptr;
  *dataset = 0;
  *index = int32_t(f - vf->fields);
  return f;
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
  ScopedLock lock(mutex);
  int32_t dataset = 0, fieldIndex = 0;
  KolvaField* f = cacheField(field, &dataset, &fieldIndex);
  int b = record->bitsperblock;
  if (!f || !validBits(b) || to < from) {
    endRead(start);
    return 0;
  }
  const uint64_t samples = uint64_t(1) << b;
  // Clearing the low bits gives the start under which writeBlock stored the block. With b = 16 and
  // a read of [70000, 70100), block is 65536, offset 4464 and count 100.
  const uint64_t block = from & ~(samples - 1);
  const uint64_t offset = from - block;
  const uint64_t count = to - from;
  const int64_t data = dataBytes(f), mask = bitmaskBytes(f);
  const int64_t wantData = KolvaGetNumBytes(f->dtype, f->ndtype, int64_t(count));
  const int64_t wantMask = bitmaskBytesOf(int64_t(count));

  auto it = index.find(Key{dataset, block, float(time), fieldIndex});
  // The range must end inside the block. A null buffer is no error: that part is just not copied.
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
      // Offsets count samples, not bytes: sample 4464 of the block becomes sample 0 of the
      // caller's buffer in the example above.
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
  // Moves the node to the front without invalidating list iterators, so index stays correct.
  lru.splice(lru.begin(), lru, it->second);
  addReadOk(data + mask);
  endRead(start);
  return 1;
}

int LRURamAccess::writeBlock(int, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t format,
                             KolvaQueryBuffers buffers) {
  if (!canWrite()) return 0;
  int64_t start = beginWrite();
  ScopedLock lock(mutex);
  int32_t dataset = 0, fieldIndex = 0;
  KolvaField* f = cacheField(field, &dataset, &fieldIndex);
  int b = record->bitsperblock;
  if (!f || !validBits(b)) {
    endWrite(start);
    return 0;
  }
  const uint64_t samples = uint64_t(1) << b;
  const int64_t data = dataBytes(f), mask = bitmaskBytes(f);
  // Unlike a read, a write must cover one full aligned block. With b = 16, [65536, 131072) is
  // taken and [65536, 70000) refused.
  bool whole = (from & (samples - 1)) == 0 && to >= from && to - from == samples &&
               (!buffers.data || data == 0 || buffers.data_size >= data) &&
               (!buffers.bitmask || mask == 0 || buffers.bitmask_size >= mask);
  if (!whole) {
    addWriteFail(data + mask);
    endWrite(start);
    return 0;
  }
  // Time is narrowed to float here, in readBlock and in contains; all three must agree or a stored
  // block is not found.
  Key key{dataset, from, float(time), fieldIndex};

  List::iterator node;
  bool fresh = false;
  auto it = index.find(key);
  if (it == index.end()) {
    // A data set with larger blocks may have lowered maxBlocks below what
    // the cache holds: the least recently used blocks beyond it go.
    while (maxBlocks != 0 && static_cast<int64_t>(lru.size()) > maxBlocks) {
      index.erase(lru.back().key);
      lru.pop_back();
    }
  }
  if (it != index.end()) {
    node = it->second;
  } else if (maxBlocks != 0 && static_cast<int64_t>(lru.size()) >= maxBlocks) {
    node = std::prev(lru.end());  // the least recently used block takes the new key
    // The old key has to leave index before it is overwritten, or its entry would go on pointing
    // at a node that holds another block.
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
  // A reused node may have held a block of another size. If the resize fails, node and index entry
  // are both dropped, so that no key leads to a block without its bytes.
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
  // The bitmask follows the data in one buffer; readBlock relies on the same split.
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

// The block argument must be the aligned start of a block, as it is not rounded down. Asking
// neither moves the entry in lru nor counts as a read.
bool LRURamAccess::contains(KolvaField* field, double time, uint64_t block) {
  ScopedLock lock(mutex);
  int32_t dataset = 0, fieldIndex = 0;
  KolvaField* f = cacheField(field, &dataset, &fieldIndex);
  return f && index.count(Key{dataset, block, float(time), fieldIndex}) != 0;
}

}  // namespace KolvaCpp

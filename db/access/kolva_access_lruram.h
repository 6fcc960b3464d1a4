// LRURamAccess: a cache of recently used blocks in memory, up to a byte
// budget, that evicts the least recently used block when the budget is
// full. It answers reads only from what it holds and never fetches anything:
// it stands first among the children of a MultiplexAccess, whose write-back
// fills it with every block a later child delivers.
//
// A cache made for one file (vf) serves that file's fields and the fields of
// the same names of any other file (another parse of the same header). A
// cache made for a volume instead serves the data sets of every volume
// registered with addVolume, each under its own entries: the viewer shares
// one such cache, with one budget, between all the data sets it opens, and a
// block of one data set is never served for another. Data sets are told
// apart by their URL and header layout, so a data set opened again finds the
// blocks it left; a field of a file that no live registered volume holds is
// refused.
//
// The budget is 64-bit: every block is counted at the largest block size of
// the fields of every data set the cache has served (samples plus bitmask),
// and maxBlocks = budget / that size. A budget smaller than one block (or
// not positive) gives maxBlocks 0, which means no limit. Registering a data
// set with larger blocks lowers maxBlocks; the blocks beyond it go with the
// next write.
//
// A write must cover exactly one cache block (from a multiple of
// 2^bitsperblock, 2^bitsperblock samples) with buffers holding all of it; a
// read must lie inside one cache block. Other ranges, buffers too small for
// the samples asked, and fields the data set does not have (by name) are
// refused with 0, touching nothing outside the caller's buffers.
//
// Ownership: the data set vf is not owned and must outlive the cache;
// registered volumes are only watched (weak pointers), never kept alive.
// Block memory comes from the tracked allocator (MemoryBlock).
//
// Threading: safe for concurrent use by any number of query threads: every
// read, write and report runs under LRURamAccess::mutex; statistics touched
// outside it are atomic.
#ifndef KOLVA_DB_ACCESS_LRURAM_H
#define KOLVA_DB_ACCESS_LRURAM_H

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "db/access/kolva_access.h"
#include "db/kolva_volume.h"
#include "kernel/core/kolva_memoryblock.h"

namespace KolvaCpp {

class LRURamAccess : public Access {
 public:
  // Data set, block, time and field of a cached block, ordered by data
  // set, block, time, then field.
  struct Key {
    int32_t dataset = 0;  // number of the data set: 0 for vf, see addVolume
    uint64_t block = 0;   // first HZ address of the cache block
    float time = 0;       // the operation's time as float
    int32_t field = 0;    // index of the field in its data set
    bool operator<(const Key& other) const;
  };

  // A cache for the fields of vf with blocks of 2^bitsperblock samples and
  // a budget of available bytes.
  LRURamAccess(KolvaFile* vf, int64_t available, int bitsperblock, const std::string& chmod);
  // A cache for the data sets of registered volumes, the first one volume
  // (which must have a file); vf stays null.
  LRURamAccess(const Volume::Ptr& volume, int64_t available, int bitsperblock, const std::string& chmod);
  ~LRURamAccess() override;

  // Serves the fields of volume's file from now on (nothing for a volume
  // without a file): under the data set number of an earlier volume with the
  // same URL and header layout, else under a new one. maxblockdim,
  // maxbitfielddim and maxBlocks take the new data set's block sizes into
  // account. Call it before the first read of a query over volume.
  void addVolume(const Volume::Ptr& volume);

  // Under the mutex: "used(%d/%d %s/%s) maxblockdim+maxbitfielddim(%s)"
  // (blocks cached, maxBlocks, their byte sizes, the size of one block),
  // then the statistics under "LRURAM".
  void printInfo() override;
  // Nothing to do: 1.
  int endIO() override;
  // Nothing is ever pending.
  void abort() override;
  // 1 when the block is cached (samples, bitmask and stored format copied
  // out; the block becomes the most recently used), else 0 (a miss counts a
  // whole cache block as failed). Never 2.
  int readBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t* format,
                KolvaQueryBuffers buffers) override;
  // 1 when stored (evicting the least recently used block when the cache
  // holds maxBlocks), 0 when refused or out of memory.
  int writeBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t format,
                 KolvaQueryBuffers buffers) override;
  // Always 2.
  int waitBlock(int mode, KolvaField** field, double* time, uint64_t* from, uint64_t* to, int32_t* format,
                KolvaQueryBuffers buffers) override;

  // Under the mutex: the number of blocks cached, and whether a key is.
  int64_t getNumberOfBlocks();
  bool contains(KolvaField* field, double time, uint64_t block);

  KolvaFile* const vf;         // the data set whose fields size the blocks; not owned; null for a volume cache
  const int64_t available;     // the budget in bytes
  int64_t maxblockdim = 0;     // largest sample bytes of one block over the fields (written under the mutex)
  int64_t maxbitfielddim = 0;  // largest bitmask bytes of one block over the fields with a bitmask (idem)
  int64_t maxBlocks = 0;       // available / (maxblockdim + maxbitfielddim); 0: no limit (idem)

 private:
  struct Block {
    Key key;
    MemoryBlock memory;  // sample bytes, then bitmask bytes
    int32_t format = 0;
  };
  using List = std::list<Block>;

  // A file of a registered volume: the volume watched, its data set number.
  struct OpenFile {
    std::weak_ptr<Volume> volume;
    int32_t dataset = 0;
  };

  // The field the cache stores field's blocks under: field itself for a
  // field of vf or of a live registered volume's file, else the field of vf
  // with its name; null when there is none. Its data set number and index go
  // to *dataset and *index. The caller holds the mutex.
  KolvaField* cacheField(KolvaField* field, int32_t* dataset, int32_t* index);
  // Grows the block sizes by the fields of file and recomputes maxBlocks.
  // The caller holds the mutex (or is the constructor).
  void addBlockSizes(const KolvaFile* file);
  void addVolumeLocked(const Volume::Ptr& volume);
  int64_t dataBytes(const KolvaField* field) const;
  int64_t bitmaskBytes(const KolvaField* field) const;

  std::mutex mutex;
  std::map<Key, List::iterator> index;                // guarded by mutex
  List lru;                                           // guarded by mutex; most recently used first
  std::map<std::string, int32_t> datasetNumbers;      // guarded by mutex; identity to number
  std::map<const KolvaFile*, OpenFile> openFiles;     // guarded by mutex
};

}  // namespace KolvaCpp

#endif  // KOLVA_DB_ACCESS_LRURAM_H

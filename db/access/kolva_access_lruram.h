// LRURamAccess: a cache of recently used blocks in memory, up to a byte
// budget, that evicts the least recently used block when the budget is
// full. It answers reads only from what it holds and never fetches anything:
// it stands first among the children of a MultiplexAccess, whose write-back
// fills it with every block a later child delivers.
//
// The budget is 64-bit: every block is counted at the largest block size of
// the data set's fields (samples plus bitmask), and maxBlocks = budget /
// that size. A budget smaller than one block (or not positive) gives
// maxBlocks 0, which means no limit.
//
// A write must cover exactly one cache block (from a multiple of
// 2^bitsperblock, 2^bitsperblock samples) with buffers holding all of it; a
// read must lie inside one cache block. Other ranges, buffers too small for
// the samples asked, and fields the data set does not have (by name) are
// refused with 0, touching nothing outside the caller's buffers.
//
// Ownership: the data set (vf) is not owned and must outlive the cache.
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
#include "kernel/core/kolva_memoryblock.h"

namespace KolvaCpp {

class LRURamAccess : public Access {
 public:
  // Block, time and field of a cached block, ordered by block, then time,
  // then the field pointer.
  struct Key {
    uint64_t block = 0;           // first HZ address of the cache block
    float time = 0;               // the operation's time as float
    KolvaField* field = nullptr;  // the field of vf the block belongs to
    bool operator<(const Key& other) const;
  };

  // A cache for the fields of vf with blocks of 2^bitsperblock samples and
  // a budget of available bytes.
  LRURamAccess(KolvaFile* vf, int64_t available, int bitsperblock, const std::string& chmod);
  ~LRURamAccess() override;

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

  KolvaFile* const vf;         // the data set whose fields size the blocks; not owned
  const int64_t available;     // the budget in bytes
  int64_t maxblockdim = 0;     // largest sample bytes of one block over the fields
  int64_t maxbitfielddim = 0;  // largest bitmask bytes of one block over the fields with a bitmask
  int64_t maxBlocks = 0;       // available / (maxblockdim + maxbitfielddim); 0: no limit

 private:
  struct Block {
    Key key;
    MemoryBlock memory;  // sample bytes, then bitmask bytes
    int32_t format = 0;
  };
  using List = std::list<Block>;

  // The field of vf for field (itself, or the one with its name), or null.
  KolvaField* cacheField(KolvaField* field) const;
  int64_t dataBytes(const KolvaField* field) const;
  int64_t bitmaskBytes(const KolvaField* field) const;

  std::mutex mutex;
  std::map<Key, List::iterator> index;  // guarded by mutex
  List lru;                             // guarded by mutex; most recently used first
};

}  // namespace KolvaCpp

#endif  // KOLVA_DB_ACCESS_LRURAM_H

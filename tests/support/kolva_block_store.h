// A test double of the storage library's block access record: blocks kept in
// memory, every request recorded, and faults injected on chosen blocks.
#ifndef KOLVA_TESTS_SUPPORT_BLOCK_STORE_H
#define KOLVA_TESTS_SUPPORT_BLOCK_STORE_H

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kolvaio/kolva_io.h"

namespace KolvaTest {

// An in-memory KolvaAccess. Blocks are whole blocks of 2^bitsperblock
// samples of one field (keyed by field name and block number; the time is
// ignored). A read of a block that was never stored answers
// KOLVA_ACCESS_ABSENT (or KOLVA_ACCESS_FAILED with absentAsFailure). Not
// thread-safe: one query at a time, like the engine.
class BlockStore {
 public:
  struct Block {
    std::vector<uint8_t> data;
    std::vector<uint8_t> bitmask;
    int32_t format = 0;
  };
  // One call seen by the access: 'r' read, 'w' write, 'c' close, 'a' wait
  // that delivered a block.
  struct Request {
    char op;
    uint64_t block;
    int mode;
  };

  BlockStore(int bitsperblock);
  ~BlockStore() = default;
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;

  KolvaAccess* access() { return &record_; }

  std::map<std::pair<std::string, uint64_t>, Block> blocks;
  std::vector<Request> requests;

  // Faults: reads of these blocks answer 0; writes of these blocks fail.
  std::set<uint64_t> failRead;
  std::set<uint64_t> failWrite;
  // Missing blocks answer 0 instead of 3.
  bool absentAsFailure = false;
  // Reads answer 2 and waits deliver the blocks, last requested first,
  // after answering 2 once.
  bool pendingReads = false;
  // What close answers.
  int closeResult = 1;

  // Blocks read or written, in request order.
  std::vector<uint64_t> reads() const;
  std::vector<uint64_t> writes() const;
  int closes() const;

 private:
  static int closeCb(KolvaAccess* a);
  static int readCb(KolvaAccess* a, int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                    int32_t* format, KolvaQueryBuffers buffers);
  static int writeCb(KolvaAccess* a, int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                     int32_t format, KolvaQueryBuffers buffers);
  static int waitCb(KolvaAccess* a, int mode, KolvaField** field, double* time, uint64_t* from, uint64_t* to,
                    int32_t* format, KolvaQueryBuffers buffers);
  static void abortCb(KolvaAccess* a);

  int readNow(KolvaField* field, uint64_t from, uint64_t to, int32_t* format, KolvaQueryBuffers buffers);

  struct Pending {
    KolvaField* field;
    double time;
    uint64_t from, to;
    int mode;
  };
  KolvaAccess record_;
  std::deque<Pending> pending_;
  bool waitedOnce_ = false;
};

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_SUPPORT_BLOCK_STORE_H

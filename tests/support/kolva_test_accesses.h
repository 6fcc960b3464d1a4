// Test doubles of the Access interface: an in-memory block store, a
// fault-injecting decorator that fails chosen reads or writes, and a
// recording decorator that keeps every call it sees.
//
// They are ordinary Access implementations: hand their record to the query
// engine, or put them under a MultiplexAccess or FilterAccess. Each keeps the
// class layer's statistics (hits and milliseconds; byte totals for
// MemoryAccess), so printInfo shows what went through it.
#ifndef KOLVA_TESTS_SUPPORT_TEST_ACCESSES_H
#define KOLVA_TESTS_SUPPORT_TEST_ACCESSES_H

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "db/access/kolva_access.h"

namespace KolvaTest {

// Blocks kept in memory, keyed by (field name, time as float, from, to).
// A read of a stored key copies the stored data and bitmask bytes (as many
// as both the stored block and the caller's buffer hold) and its format and
// answers 1; any other read answers 0. With setPending(true) a read of a
// stored key answers 2 instead and the block comes out of a later
// waitBlock (oldest first); a read of an absent key still answers 0, unless
// setPendingFailures(true) also queues it, so that its wait answers 0.
// missResult is the answer for a key that is not stored (0, or 3 for an
// access that knows the block does not exist), in reads and in waits.
// Writes store copies (1), or fail (0) when the chmod has no "w".
// Safe for concurrent use (one mutex around the store).
class MemoryAccess : public KolvaCpp::Access {
 public:
  explicit MemoryAccess(int bitsperblock, const std::string& chmod = "rw");

  void printInfo() override;
  int endIO() override;
  void abort() override;
  int readBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t* format,
                KolvaQueryBuffers buffers) override;
  int writeBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t format,
                 KolvaQueryBuffers buffers) override;
  int waitBlock(int mode, KolvaField** field, double* time, uint64_t* from, uint64_t* to, int32_t* format,
                KolvaQueryBuffers buffers) override;

  struct Block {
    std::vector<uint8_t> data;
    std::vector<uint8_t> bitmask;
    int32_t format = 0;
  };
  using Key = std::tuple<std::string, float, uint64_t, uint64_t>;

  // Stores a block directly (no statistics).
  void put(const std::string& field, double time, uint64_t from, uint64_t to, std::vector<uint8_t> data,
           std::vector<uint8_t> bitmask = {}, int32_t format = 0);
  // True and a copy of the block when it is stored.
  bool get(const std::string& field, double time, uint64_t from, uint64_t to, Block* out) const;
  size_t size() const;

  void setPending(bool on) { pending_ = on; }
  void setPendingFailures(bool on) { pendingFailures_ = on; }
  int missResult = 0;
  int endIOCalls() const { return endIOCalls_; }
  int abortCalls() const { return abortCalls_; }

 private:
  struct Queued {
    KolvaField* field;
    double time;
    uint64_t from, to;
  };
  bool copyOut(const Key& key, int32_t* format, KolvaQueryBuffers buffers);

  mutable std::mutex mutex_;
  std::map<Key, Block> blocks_;  // guarded by mutex_
  std::deque<Queued> queue_;     // guarded by mutex_
  bool pending_ = false;
  bool pendingFailures_ = false;
  int endIOCalls_ = 0;
  int abortCalls_ = 0;
};

// Forwards everything to an inner access, but answers 0 without forwarding
// to the reads (writes) whose 1-based number is in failReads (failWrites);
// with failAllReadsFrom / failAllWritesFrom every call from that number on
// fails. Calls it fails are counted too.
class FaultyAccess : public KolvaCpp::Access {
 public:
  explicit FaultyAccess(KolvaCpp::Access::Ptr inner, const std::string& chmod = "rw");

  void printInfo() override;
  int endIO() override;
  void abort() override;
  int readBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t* format,
                KolvaQueryBuffers buffers) override;
  int writeBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t format,
                 KolvaQueryBuffers buffers) override;
  int waitBlock(int mode, KolvaField** field, double* time, uint64_t* from, uint64_t* to, int32_t* format,
                KolvaQueryBuffers buffers) override;

  std::vector<int> failReads;
  std::vector<int> failWrites;
  int failAllReadsFrom = 0;   // 0: off
  int failAllWritesFrom = 0;  // 0: off
  int reads() const { return reads_; }
  int writes() const { return writes_; }

 private:
  KolvaCpp::Access::Ptr inner_;
  int reads_ = 0;
  int writes_ = 0;
};

// Keeps one text per call, e.g. "read r data 0 65536 131072",
// "write w data 0 0 65536 format=1", "wait r", "endIO", "abort" (time
// written with %g), then forwards to the inner access when there is one;
// without one, reads answer readResult, writes writeResult and waits
// waitResult. Safe for concurrent use.
class RecordingAccess : public KolvaCpp::Access {
 public:
  explicit RecordingAccess(KolvaCpp::Access::Ptr inner = nullptr, int bitsperblock = 16,
                           const std::string& chmod = "rw");

  void printInfo() override;
  int endIO() override;
  void abort() override;
  int readBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t* format,
                KolvaQueryBuffers buffers) override;
  int writeBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t format,
                 KolvaQueryBuffers buffers) override;
  int waitBlock(int mode, KolvaField** field, double* time, uint64_t* from, uint64_t* to, int32_t* format,
                KolvaQueryBuffers buffers) override;

  std::vector<std::string> calls() const;
  void clear();

  int readResult = 0;
  int writeResult = 0;
  int waitResult = 2;

 private:
  void record(const std::string& call);

  KolvaCpp::Access::Ptr inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
};

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_SUPPORT_TEST_ACCESSES_H

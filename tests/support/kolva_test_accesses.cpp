/*
 * Answers block reads, writes and waits from memory, or counts or logs them and passes them to an
 * inner access. The same result codes run through it all: 1 is done, 0 is failed, and 2 is pending
 * or, from a wait on the memory store, nothing queued. In that store a read either copies at once
 * or queues a request, and a later wait takes the oldest request and looks its key up again, under
 * the same mutex. The wrappers check their own chmod before they forward a read or write, so the
 * inner access sees only what the wrapper permits.
 */
#include "tests/support/kolva_test_accesses.h"

#include <algorithm>
#include <cstring>

#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_utils.h"

namespace KolvaTest {

namespace {

// A null field becomes the empty name, so keys and log texts can be built without a field.
std::string fieldName(const KolvaField* field) { return field ? field->name : std::string(); }

// Bytes of the samples and bitmask of [from, to) of field.
int64_t rangeBytes(const KolvaField* field, uint64_t from, uint64_t to) {
  // Must come before the subtraction: the bounds are unsigned, and a reversed range would wrap to
  // a huge count.
  if (!field || to <= from) return 0;
  int64_t n = static_cast<int64_t>(to - from);
  // The bitmask holds one bit per sample, rounded up to whole bytes: 10 samples add (10 + 7) / 8 =
  // 2 bytes.
  return KolvaGetNumBytes(field->dtype, field->ndtype, n) + (field->bitfield ? (n + 7) / 8 : 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// MemoryAccess

MemoryAccess::MemoryAccess(int bitsperblock, const std::string& chmod) : Access(bitsperblock, chmod) {}

// size() locks mutex_ itself, so this must not run with the mutex already held.
void MemoryAccess::printInfo() {
  KOLVA_LOG("MEMORY", "INFO", "blocks(%d)", static_cast<int>(size()));
  printStatistics("MEMORY");
}

int MemoryAccess::endIO() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++endIOCalls_;
  return 1;
}

// Forgets queued reads, so a following wait answers 2 instead of delivering them; stored blocks
// stay.
void MemoryAccess::abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++abortCalls_;
  queue_.clear();
}

// The caller must hold mutex_. On a miss nothing is written to the outputs or the statistics, and
// the caller records the failure.
bool MemoryAccess::copyOut(const Key& key, int32_t* format, KolvaQueryBuffers buffers) {
  auto it = blocks_.find(key);
  if (it == blocks_.end()) return false;
  const Block& b = it->second;
  // The smaller size wins: a 100-byte block fills a 64-byte buffer, while a 64-byte block leaves
  // the last 36 bytes of a 100-byte buffer as they were. A null buffer skips the copy but is still
  // a hit.
  if (buffers.data && !b.data.empty())
    std::memcpy(buffers.data, b.data.data(), std::min<size_t>(b.data.size(), size_t(buffers.data_size)));
  if (buffers.bitmask && !b.bitmask.empty())
    std::memcpy(buffers.bitmask, b.bitmask.data(),
                std::min<size_t>(b.bitmask.size(), size_t(buffers.bitmask_size)));
  if (format) *format = b.format;
  // Counts the stored sizes, even when a short or null buffer took fewer bytes.
  addReadOk(int64_t(b.data.size() + b.bitmask.size()));
  return true;
}

int MemoryAccess::readBlock(int, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t* format,
                            KolvaQueryBuffers buffers) {
  if (!canRead()) return 0;
  int64_t start = beginRead();
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every lookup narrows the time to float in the same way, so times that round to one float
    // share a block: 16777216 and 16777217 give the same key.
    Key key(fieldName(field), float(time), from, to);
    bool stored = blocks_.count(key) != 0;
    // Decided before any copy, because a pending read must leave the buffers alone. An absent key
    // without pendingFailures_ falls through to copyOut, misses there and answers missResult at
    // once.
    if (pending_ && (stored || pendingFailures_)) {
      // Keeps the field pointer, not its name, so the field must outlive the matching wait.
      queue_.push_back(Queued{field, time, from, to});
      result = 2;
    } else if (copyOut(key, format, buffers)) {
      result = 1;
    } else {
      addReadFail(rangeBytes(field, from, to));
      result = missResult;
    }
  }
  endRead(start);
  return result;
}

int MemoryAccess::writeBlock(int, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t format,
                             KolvaQueryBuffers buffers) {
  if (!canWrite()) return 0;
  int64_t start = beginWrite();
  // Built before the lock is taken, so copying the caller's buffers does not hold up other
  // threads.
  Block b;
  if (buffers.data) b.data.assign(buffers.data, buffers.data + buffers.data_size);
  if (buffers.bitmask) b.bitmask.assign(buffers.bitmask, buffers.bitmask + buffers.bitmask_size);
  b.format = format;
  // The sizes must be read before the move below takes the vectors out of b.
  addWriteOk(int64_t(b.data.size() + b.bitmask.size()));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the whole block, so a rewrite with a null bitmask also drops the old bitmask.
    blocks_[Key(fieldName(field), float(time), from, to)] = std::move(b);
  }
  endWrite(start);
  return 1;
}

int MemoryAccess::waitBlock(int, KolvaField** field, double* time, uint64_t* from, uint64_t* to,
                            int32_t* format, KolvaQueryBuffers buffers) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty()) return 2;
  // Copied, since pop_front destroys the element.
  Queued q = queue_.front();
  queue_.pop_front();
  if (field) *field = q.field;
  if (time) *time = q.time;
  if (from) *from = q.from;
  if (to) *to = q.to;
  // The lookup uses the store as it is now: a block put after the read was queued is delivered,
  // and an overwritten one arrives with its newer bytes. They go into this call's buffers, not
  // those of the read.
  if (copyOut(Key(fieldName(q.field), float(q.time), q.from, q.to), format, buffers)) return 1;
  addReadFail(rangeBytes(q.field, q.from, q.to));
  return missResult;
}

void MemoryAccess::put(const std::string& field, double time, uint64_t from, uint64_t to,
                       std::vector<uint8_t> data, std::vector<uint8_t> bitmask, int32_t format) {
  std::lock_guard<std::mutex> lock(mutex_);
  Block& b = blocks_[Key(field, float(time), from, to)];
  b.data = std::move(data);
  b.bitmask = std::move(bitmask);
  b.format = format;
}

// A miss leaves out untouched, and a null out makes this a plain test for presence.
bool MemoryAccess::get(const std::string& field, double time, uint64_t from, uint64_t to, Block* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = blocks_.find(Key(field, float(time), from, to));
  if (it == blocks_.end()) return false;
  if (out) *out = it->second;
  return true;
}

size_t MemoryAccess::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_.size();
}

// ---------------------------------------------------------------------------
// FaultyAccess

FaultyAccess::FaultyAccess(KolvaCpp::Access::Ptr inner, const std::string& chmod)
    : Access(inner ? inner->getBitsPerBlock() : 0, chmod), inner_(std::move(inner)) {}

void FaultyAccess::printInfo() {
  KOLVA_LOG("FAULTY", "INFO", "reads(%d) writes(%d)", reads_, writes_);
  printStatistics("FAULTY");
  if (inner_) inner_->printInfo();
}

int FaultyAccess::endIO() { return inner_ ? inner_->endIO() : 1; }

void FaultyAccess::abort() {
  if (inner_) inner_->abort();
}

int FaultyAccess::readBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                            int32_t* format, KolvaQueryBuffers buffers) {
  // A read refused by the chmod returns before the counter moves, so it uses up no number in
  // failReads.
  if (!canRead()) return 0;
  int64_t start = beginRead();
  int n = ++reads_;
  // With failReads = {2} and failAllReadsFrom = 5, reads 1, 3 and 4 reach the inner access, while
  // 2 and everything from 5 on answer 0. A missing inner access counts as a failure too, which
  // keeps the call below from dereferencing null.
  bool fail = (failAllReadsFrom > 0 && n >= failAllReadsFrom) ||
              std::find(failReads.begin(), failReads.end(), n) != failReads.end() || !inner_;
  int result = fail ? 0 : inner_->readBlock(mode, field, time, from, to, format, buffers);
  endRead(start);
  return result;
}

int FaultyAccess::writeBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                             int32_t format, KolvaQueryBuffers buffers) {
  if (!canWrite()) return 0;
  int64_t start = beginWrite();
  int n = ++writes_;
  // Writes have their own numbering, so failWrites = {1} hits the first write however many reads
  // came before it.
  bool fail = (failAllWritesFrom > 0 && n >= failAllWritesFrom) ||
              std::find(failWrites.begin(), failWrites.end(), n) != failWrites.end() || !inner_;
  int result = fail ? 0 : inner_->writeBlock(mode, field, time, from, to, format, buffers);
  endWrite(start);
  return result;
}

// Waits are neither counted nor failed; a read failed above never reached the inner access, so it
// left nothing there to wait for.
int FaultyAccess::waitBlock(int mode, KolvaField** field, double* time, uint64_t* from, uint64_t* to,
                            int32_t* format, KolvaQueryBuffers buffers) {
  return inner_ ? inner_->waitBlock(mode, field, time, from, to, format, buffers) : 2;
}

// ---------------------------------------------------------------------------
// RecordingAccess

RecordingAccess::RecordingAccess(KolvaCpp::Access::Ptr inner, int bitsperblock, const std::string& chmod)
    : Access(inner ? inner->getBitsPerBlock() : bitsperblock, chmod), inner_(std::move(inner)) {}

void RecordingAccess::record(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<std::string> RecordingAccess::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void RecordingAccess::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

void RecordingAccess::printInfo() {
  // Recorded first, so the count logged next includes this call: a fresh object prints calls(1).
  record("printInfo");
  KOLVA_LOG("RECORDING", "INFO", "calls(%d)", static_cast<int>(calls().size()));
  printStatistics("RECORDING");
  if (inner_) inner_->printInfo();
}

int RecordingAccess::endIO() {
  record("endIO");
  return inner_ ? inner_->endIO() : 1;
}

void RecordingAccess::abort() {
  record("abort");
  if (inner_) inner_->abort();
}

int RecordingAccess::readBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                               int32_t* format, KolvaQueryBuffers buffers) {
  // Recorded before the chmod check, so refused reads show up in the list as well.
  record(KolvaCpp::Utils::format("read %c %s %g %llu %llu", char(mode), fieldName(field).c_str(), time,
                                 static_cast<unsigned long long>(from), static_cast<unsigned long long>(to)));
  if (!canRead()) return 0;
  int64_t start = beginRead();
  int result = inner_ ? inner_->readBlock(mode, field, time, from, to, format, buffers) : readResult;
  endRead(start);
  return result;
}

int RecordingAccess::writeBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                                int32_t format, KolvaQueryBuffers buffers) {
  record(KolvaCpp::Utils::format("write %c %s %g %llu %llu format=%d", char(mode), fieldName(field).c_str(),
                                 time, static_cast<unsigned long long>(from),
                                 static_cast<unsigned long long>(to), int(format)));
  if (!canWrite()) return 0;
  int64_t start = beginWrite();
  int result = inner_ ? inner_->writeBlock(mode, field, time, from, to, format, buffers) : writeResult;
  endWrite(start);
  return result;
}

int RecordingAccess::waitBlock(int mode, KolvaField** field, double* time, uint64_t* from, uint64_t* to,
                               int32_t* format, KolvaQueryBuffers buffers) {
  // Only the mode is logged, because which block is ready is known only after the inner access
  // answers.
  record(KolvaCpp::Utils::format("wait %c", char(mode)));
  return inner_ ? inner_->waitBlock(mode, field, time, from, to, format, buffers) : waitResult;
}

}  // namespace KolvaTest

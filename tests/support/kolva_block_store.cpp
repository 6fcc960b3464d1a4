/*
 * Answers block reads and writes from a map in memory, through a record of callbacks. Reads answer
 * at once or, with pendingReads, queue up until wait calls deliver them; both ways end in readNow,
 * so faults and missing blocks behave alike. Reads and writes are logged before their outcome is
 * known, so the log holds failed requests too.
 */
#include "tests/support/kolva_block_store.h"

#include <cstring>

namespace KolvaTest {

BlockStore::BlockStore(int bitsperblock) {
  std::memset(&record_, 0, sizeof(record_));
  // The callbacks are static and get back to this object through owner, so the store must outlive
  // every use of the record.
  record_.owner = this;
  record_.can_read = 1;
  record_.can_write = 1;
  record_.bitsperblock = bitsperblock;
  record_.close = closeCb;
  record_.read = readCb;
  record_.write = writeCb;
  record_.wait = waitCb;
  record_.abort = abortCb;
}

std::vector<uint64_t> BlockStore::reads() const {
  std::vector<uint64_t> r;
  for (const Request& q : requests)
    if (q.op == 'r') r.push_back(q.block);
  return r;
}

std::vector<uint64_t> BlockStore::writes() const {
  std::vector<uint64_t> r;
  for (const Request& q : requests)
    if (q.op == 'w') r.push_back(q.block);
  return r;
}

int BlockStore::closes() const {
  int n = 0;
  for (const Request& q : requests) n += q.op == 'c';
  return n;
}

int BlockStore::closeCb(KolvaAccess* a) {
  auto* self = static_cast<BlockStore*>(a->owner);
  self->requests.push_back(Request{'c', 0, 0});
  self->pending_.clear();
  self->waitedOnce_ = false;
  return self->closeResult;
}

int BlockStore::readNow(KolvaField* field, uint64_t from, uint64_t to, int32_t* format, KolvaQueryBuffers buffers) {
  const int b = record_.bitsperblock;
  const uint64_t block = from >> b;
  // An injected fault wins over a missing block, so it also fails reads of blocks that were never
  // stored.
  if (failRead.count(block)) return KOLVA_ACCESS_FAILED;
  auto it = blocks.find({field->name, block});
  if (it == blocks.end()) return absentAsFailure ? KOLVA_ACCESS_FAILED : KOLVA_ACCESS_ABSENT;
  const Block& blk = it->second;
  // Only whole-block lengths pass: with bitsperblock 16, the range from 131072 to 196608 is block
  // 2, 65536 samples long.
  if (to - from != (uint64_t(1) << b)) return KOLVA_ACCESS_FAILED;
  if (buffers.data) {
    if (buffers.data_size < int64_t(blk.data.size())) return KOLVA_ACCESS_FAILED;
    std::memcpy(buffers.data, blk.data.data(), blk.data.size());
  }
  if (buffers.bitmask && !blk.bitmask.empty()) {
    if (buffers.bitmask_size < int64_t(blk.bitmask.size())) return KOLVA_ACCESS_FAILED;
    std::memcpy(buffers.bitmask, blk.bitmask.data(), blk.bitmask.size());
  }
  *format = blk.format;
  return KOLVA_ACCESS_DONE;
}

int BlockStore::readCb(KolvaAccess* a, int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                         int32_t* format, KolvaQueryBuffers buffers) {
  auto* self = static_cast<BlockStore*>(a->owner);
  self->requests.push_back(Request{'r', from >> a->bitsperblock, mode});
  ++a->rhit;
  if (self->pendingReads) {
    // The caller's buffers are not kept: the wait that delivers the block brings its own.
    self->pending_.push_back(Pending{field, time, from, to, mode});
    return KOLVA_ACCESS_PENDING;
  }
  return self->readNow(field, from, to, format, buffers);
}

int BlockStore::writeCb(KolvaAccess* a, int mode, KolvaField* field, double, uint64_t from, uint64_t to,
                          int32_t format, KolvaQueryBuffers buffers) {
  auto* self = static_cast<BlockStore*>(a->owner);
  const uint64_t block = from >> a->bitsperblock;
  self->requests.push_back(Request{'w', block, mode});
  ++a->whit;
  // A refused write leaves an earlier block in place and counts its bytes, data and bitmask, as
  // failed.
  if (self->failWrite.count(block) || to - from != (uint64_t(1) << a->bitsperblock)) {
    a->wfail += buffers.data_size + buffers.bitmask_size;
    return 0;
  }
  Block& blk = self->blocks[{field->name, block}];
  blk.data.assign(buffers.data, buffers.data + buffers.data_size);
  if (buffers.bitmask)
    blk.bitmask.assign(buffers.bitmask, buffers.bitmask + buffers.bitmask_size);
  else
    blk.bitmask.clear();
  blk.format = format;
  a->wok += buffers.data_size + buffers.bitmask_size;
  return 1;
}

int BlockStore::waitCb(KolvaAccess* a, int, KolvaField** field, double* time, uint64_t* from, uint64_t* to,
                         int32_t* format, KolvaQueryBuffers buffers) {
  auto* self = static_cast<BlockStore*>(a->owner);
  if (self->pending_.empty()) return KOLVA_ACCESS_FAILED;
  // The flag stays set until close, so only the first wait with reads queued answers pending.
  // After reads of blocks 4, 5 and 6, the waits give pending, 6, 5, 4.
  if (!self->waitedOnce_) {
    self->waitedOnce_ = true;
    return KOLVA_ACCESS_PENDING;
  }
  Pending p = self->pending_.back();
  self->pending_.pop_back();
  self->requests.push_back(Request{'a', p.from >> a->bitsperblock, p.mode});
  *field = p.field;
  *time = p.time;
  *from = p.from;
  *to = p.to;
  // Faults and blocks are looked up now, not when the read was requested, so changes made in
  // between count.
  return self->readNow(p.field, p.from, p.to, format, buffers);
}

void BlockStore::abortCb(KolvaAccess* a) { static_cast<BlockStore*>(a->owner)->pending_.clear(); }

}  // namespace KolvaTest

// Box query engine: creation, the level walk that requests the blocks of a
// box level by level, block handling for reads and writes, and the
// execution entry points of both engines.
#include "kolvaio/kolva_query.h"

#include <cstring>

#include "kolvaio/kolva_internal.h"
#include "kolvaio/kolva_platform.h"
#include "kolvaio/kolva_query_internal.h"

using namespace KolvaInternal;

namespace {

// Handles one block whose read answered result with the block in blk:
// merge (and for a write, store) it, or build it from zeros when a write
// finds it absent; a read skips blocks that failed or do not exist.
void handleBlock(KolvaFile* file, KolvaAccess* access, KolvaQuery* q, KolvaField* field, double time,
                 KolvaQueryBuffers buffers, BlockBuffers& blk, int result, int32_t format, uint64_t from,
                 uint64_t to, MergeState& ms, int write, Tally& tally) {
  // Only a block that arrived is merged on a read. A failed merge just sets ms.failed, which
  // runBoxQuery logs at the end, so the remaining blocks are still handled.
  if (!write) {
    if (result == KOLVA_ACCESS_DONE && !mergeBlock(file, field, buffers, q, format, blk.b, from, to, ms, 0))
      ms.failed = true;
    return;
  }
  // No stored bytes gave a format here, so the field's own applies. The zeroing matters because
  // blk serves all blocks of the execution and may still hold an earlier one's samples.
  if (result == KOLVA_ACCESS_ABSENT) {
    format = field->format;
    blk.zero();
  } else if (result != KOLVA_ACCESS_DONE) {
    // The block may exist but could not be read: overwriting it would lose
    // its other samples.
    ++tally.failed_writes;
    return;
  }
  if (!mergeBlock(file, field, buffers, q, format, blk.b, from, to, ms, 1)) {
    ++tally.failed_writes;
    return;
  }
  // An access without a write callback counts as a failed store, as does any answer other than 1.
  if (!access->write || access->write(access, KOLVA_ACCESS_WRITE, field, time, from, to, format, blk.b) != 1)
    ++tally.failed_writes;
}

// Collects the pending blocks of an execution. Returns false when aborted.
bool drainPending(KolvaFile* file, KolvaAccess* access, KolvaQuery* q, KolvaField* field, double time,
                  KolvaQueryBuffers buffers, BlockBuffers& blk, int64_t pending, MergeState& ms, int write,
                  Tally& tally) {
  const int mode = write ? KOLVA_ACCESS_WRITE : KOLVA_ACCESS_READ;
  // Every answer except PENDING settles one request, whether or not its block is usable. Without a
  // wait callback each round yields FAILED, so the loop still ends.
  while (pending > 0) {
    if (pollAbort(q)) return false;
    KolvaField* f = field;
    double t = time;
    uint64_t from = 0, to = 0;
    int32_t format = 0;
    int r =
        access->wait ? access->wait(access, mode, &f, &t, &from, &to, &format, blk.b) : KOLVA_ACCESS_FAILED;
    if (r == KOLVA_ACCESS_PENDING) {
      KolvaPlatformSleep(1);
      continue;
    }
    --pending;
    if (!f) f = field;
    // The wait names its own block and field. blk was sized for one block of the requested field,
    // so a different sample type, bitmask or block size would not match its layout.
    if (!isBlockRange(from, to, access->bitsperblock) || f->dtype != field->dtype ||
        f->ndtype != field->ndtype || f->bitfield != field->bitfield) {
      if (write) ++tally.failed_writes;
      continue;
    }
    handleBlock(file, access, q, f, t, buffers, blk, r, format, from, to, ms, write, tally);
  }
  return true;
}

// The level walk of a box query.
void runBoxQuery(KolvaFile* file, KolvaAccess* access, KolvaQuery* q, KolvaField* field, double time,
                 KolvaQueryBuffers buffers, BlockBuffers& blk, int write) {
  const int b = access->bitsperblock;
  const int maxh = q->maxh;
  const int lastH = minInt(q->toh, maxh);
  const int mode = write ? KOLVA_ACCESS_WRITE : KOLVA_ACCESS_READ;

  KolvaFastLoopTable* tables[kTableSlots];
  std::memset(tables, 0, sizeof(tables));
  int32_t half[kMaxLevels];
  KolvaFillQueryHalf(file, maxh, half);
  MergeState ms(tables, half, q);
  Tally tally;
  int64_t pending = 0;
  int32_t format = 0;
  bool aborted = false;

  for (int H = q->currenth + 1; H <= lastH && !aborted; ++H) {
    if (H < 0) continue;
    KolvaBox lb = KolvaGetLevelBox(file->bitmask, maxh, H);
    // hz tracks the HZ address of the first sample of the box popped next. Level 0 is address 0
    // alone, and level H > 0 fills 2^(H-1) to 2^H - 1, so level 4 starts at 8.
    uint64_t hz = H == 0 ? 0 : bit(H - 1);
    KolvaBox s = q->aligned_box;
    KolvaPoint n;
    if (!KolvaClipBoxToLevel(&n, maxh, file, &s, H)) continue;
    WalkStack stack;
    stack.push(lb, H == 0 ? 0 : 1);
    while (!stack.empty()) {
      WalkBox w = stack.pop();
      const uint64_t count = bit(H - w.depth);
      // Lower halves are popped first, so boxes come in increasing HZ order. A box outside the
      // query must still advance hz by its sample count, or all later addresses of the level would
      // be wrong.
      if (!KolvaBoxIntersectsBox(w.box, s)) {
        hz += count;
        continue;
      }
      // Splitting goes on until a box is exactly one block. With b = 2, level 4 starts as 8
      // samples at depth 1 and splits once, into blocks [8, 12) and [12, 16).
      if (H - w.depth > b) {
        splitBox(stack, file, half, w);
        continue;
      }
      if (pollAbort(q)) {
        aborted = true;
        break;
      }
      // Rounding down matters only for levels up to b, which share block 0: with b = 16, level 3
      // has hz = 4 and requests [0, 65536). Above b, hz is already a multiple of the block size.
      const uint64_t from = hz & ~(bit(b) - 1), to = from + bit(b);
      int r = access->read(access, mode, field, time, from, to, &format, blk.b);
      if (r == KOLVA_ACCESS_PENDING)
        ++pending;
      else
        handleBlock(file, access, q, field, time, buffers, blk, r, format, from, to, ms, write, tally);
      if (from == 0) {
        H = b;  // block 0 served every level up to b
        break;
      }
      hz += count;
    }
  }
  // An abort skips the drain, so requests still pending are not collected, but the tables are
  // freed and the access is closed either way.
  if (!aborted)
    aborted = !drainPending(file, access, q, field, time, buffers, blk, pending, ms, write, tally);
  freeTables(file, tables);
  int closed = access->close ? access->close(access) : 1;
  if (aborted) {
    q->status = KOLVA_QUERY_ABORTED;
    return;
  }
  if (ms.failed && !write)
    KOLVA_LOG_ERROR("read query: samples of some levels could not be merged (no memory)");
  q->status = KOLVA_QUERY_FINISHED;
  // finishWrite may turn the status into FAILED, so it has to run before currenth moves. A failed
  // write then keeps its old currenth and covers the same levels when executed again.
  if (write) finishWrite(q, tally, closed);
  if (q->status == KOLVA_QUERY_FINISHED) q->currenth = q->toh;
}

void executeBoxQuery(KolvaFile* file, KolvaAccess* access, KolvaQuery* q, KolvaField* field, double time,
                     KolvaQueryBuffers buffers, int write) {
  const int b = access->bitsperblock;
  if (!KolvaBoxIsValid(q->aligned_box) || !buffersFit(field, buffers, q->totsamples) || b < 0 || b > 30 ||
      !access->read) {
    q->status = KOLVA_QUERY_FAILED;
    return;
  }
  BlockBuffers blk;
  if (!blk.allocate(field, b)) {
    q->status = KOLVA_QUERY_FAILED;
    return;
  }
  runBoxQuery(file, access, q, field, time, buffers, blk, write);
}

int executeQuery(KolvaFile* file, KolvaAccess* access, KolvaQuery* q, KolvaField* field, double time,
                 KolvaQueryBuffers buffers, int write) {
  if (!q) return KOLVA_QUERY_FAILED;
  q->status = KOLVA_QUERY_RUNNING;
  if (!file || !access || !field) {
    q->status = KOLVA_QUERY_FAILED;
  } else if (q->mode == KOLVA_QUERY_FASTLOOP) {
    executeBoxQuery(file, access, q, field, time, buffers, write);
  } else if (q->mode == KOLVA_QUERY_LOCBYLOC) {
    KolvaExecuteLocQuery(file, access, q, field, time, buffers, write);
  } else {
    q->status = KOLVA_QUERY_FAILED;
  }
  return q->status;
}

}  // namespace

void KolvaFillQueryHalf(const KolvaFile* file, int maxh, int32_t* half) {
  half[0] = 0;
  for (int i = 1; i <= maxh && i < kMaxLevels; ++i) {
    const int a = file->bitmask[i];
    // A position whose axis is outside 0 to 4 gets 0, and splitBox leaves the box unchanged there.
    // A level delta of 8 gives 4.
    half[i] = (a >= 0 && a < 5) ? KolvaGetLevelDelta(file->bitmask, maxh, i)[a] >> 1 : 0;
  }
}

KolvaQuery* KolvaCreateQuery(KolvaFile* file, KolvaBox box, int maxh, int fromh, int toh) {
  if (!file) return nullptr;
  if (maxh < file->maxh) KolvaAssertFailed(__FILE__, __LINE__, "maxh>=KolvaGetMaxH(vf)");
  if (!KolvaBoxIsValid(box) || maxh < 0 || maxh > KOLVA_MAX_MAXH) return nullptr;
  // Other ranges would leave holes in the grid. On one axis with maxh 3, levels 2 and 3 hold 1, 2,
  // 3, 5, 6 and 7, but 4 belongs to level 1.
  if (!((fromh == 0 && toh >= 0) || fromh == toh)) return nullptr;
  KolvaBox aligned = KolvaBoxInvalid();
  KolvaPoint counts = KolvaPointFill(0);
  bool any = false;
  for (int H = maxInt(fromh, 0); H <= minInt(toh, maxh); ++H) {
    KolvaBox s = box;
    KolvaPoint n;
    if (!KolvaClipBoxToLevel(&n, maxh, file, &s, H)) continue;
    if (!any) {
      aligned = s;
      counts = n;
      any = true;
    } else {
      aligned = KolvaBoxUnion(aligned, s);
      const int a = file->bitmask[H];
      // Each further level refines the grid along its own bitmask axis only, so just that count
      // grows. For a one-axis box 0 to 7 with maxh 3, levels 0 to 3 add up as 1 + 1 + 2 + 4 = 8.
      if (a >= 0 && a < 5) counts[a] += n[a];
    }
  }
  const int64_t total = any ? countProduct(counts) : 0;
  // Also refuses a grid whose sample count exceeds 62 bits, for which countProduct returns -1.
  if (total <= 0) return nullptr;
  auto* q = static_cast<KolvaQuery*>(KOLVA_MALLOC(sizeof(KolvaQuery)));
  if (!q) return nullptr;
  // The zero fill leaves abort_callback null, so the query cannot be aborted until the caller sets
  // one.
  std::memset(q, 0, sizeof(*q));
  q->mode = KOLVA_QUERY_FASTLOOP;
  q->status = KOLVA_QUERY_CREATED;
  q->user_box = box;
  q->maxh = maxh;
  q->fromh = fromh;
  q->toh = toh;
  q->currenth = fromh - 1;
  q->aligned_box = aligned;
  q->nsamples = counts;
  q->totsamples = total;
  q->stride = KolvaPointStride(counts);
  q->shift = KolvaGetSampleShift(aligned, counts);
  for (int k = 0; k < 5; ++k) q->step[k] = 1 << q->shift[k];
  q->points = nullptr;
  return q;
}

void KolvaFreeQuery(KolvaFile* /*file*/, KolvaQuery* query) { KOLVA_FREE(query); }

int KolvaReadQuery(KolvaFile* file, KolvaAccess* access, KolvaQuery* query, KolvaField* field, double time,
                   KolvaQueryBuffers buffers) {
  return executeQuery(file, access, query, field, time, buffers, 0);
}

int KolvaWriteQuery(KolvaFile* file, KolvaAccess* access, KolvaQuery* query, KolvaField* field, double time,
                    KolvaQueryBuffers buffers) {
  return executeQuery(file, access, query, field, time, buffers, 1);
}

KolvaPoint KolvaQueryLocalPoint(const KolvaQuery* q, int32_t x0, int32_t x1, int32_t x2, int32_t x3,
                                int32_t x4) {
  const int32_t x[5] = {x0, x1, x2, x3, x4};
  KolvaPoint r;
  // The subtraction is 64-bit because two int32 coordinates can differ by more than an int32
  // holds. The shift rounds down: with min 3 and shift 2, x = 14 gives 11 >> 2 = 2, and x = 2
  // gives -1.
  for (int k = 0; k < 5; ++k) r[k] = int32_t((int64_t(x[k]) - q->aligned_box.min[k]) >> q->shift[k]);
  return r;
}

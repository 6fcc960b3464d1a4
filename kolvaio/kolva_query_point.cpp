// Point query engine: the samples at a list of points, sorted by HZ
// address and moved block by block.
#include <cstring>

#include "kolvaio/kolva_internal.h"
#include "kolvaio/kolva_platform.h"
#include "kolvaio/kolva_query.h"
#include "kolvaio/kolva_query_internal.h"

using namespace KolvaInternal;

namespace {

// Reads or writes the samples at a list of points. KolvaExecuteLocQuery gives each point an HZ
// address and sorts the addresses together with the points' original indices, so that points of
// one block become neighbours. walkPoints then asks the access for each block once, and
// handlePointBlock merges it with the caller's buffers, writing it back for a write query. Points
// outside the file get the largest address, sort to the end and are skipped, which leaves their
// caller samples untouched. The access is closed at the end of execution, also on failure or
// abort.
constexpr uint64_t kOutside = ~uint64_t(0);

// The points of one block: entries [first, last) of the sorted arrays.
struct PointRun {
  int64_t first, last;
};

// Block positions of the run's points for a row-major block.
struct RowMajorBlock {
  KolvaBox box;
  KolvaPoint shift;
  int64_t stride[5];
};

// Block positions come from the sorted entry k, caller positions from index[k], so results land in
// the order the points were given. Duplicate points each get their own copy on a read; on a write
// the last one in sorted order stays.
template <class Copy>
void movePoints(const KolvaQuery* q, const int64_t* index, const uint64_t* hz, PointRun run, uint64_t from,
                const RowMajorBlock* rm, const KolvaPoint& m, int pointdim, KolvaQueryBuffers buffers,
                KolvaQueryBuffers blk, bool mask, bool write, const Copy& copy) {
  for (int64_t k = run.first; k < run.last; ++k) {
    const int64_t src = index[k];
    int64_t pos;
    // Without rm the block is in HZ order and the position is the distance from its start: address
    // 70 in a block from 64 is sample 6.
    if (!rm) {
      pos = int64_t(hz[k] - from);
    } else {
      pos = 0;
      const KolvaPoint& p = q->points[src];
      // The mask m is the one used for the address, so both name the same sample. With masked
      // coordinate 6, box minimum 2, shift 1 and stride 4, the axis adds ((6 - 2) >> 1) * 4 = 8.
      for (int a = 0; a < pointdim; ++a)
        pos += ((int64_t(p[a] & m[a]) - rm->box.min[a]) >> rm->shift[a]) * rm->stride[a];
    }
    if (!write) {
      if (mask && !getBit(blk.bitmask, pos)) continue;
      copy.one(buffers.data, src, blk.data, pos);
      if (mask) setBit(buffers.bitmask, src);
    } else {
      // A sample the caller's mask leaves out keeps the block's value and mask bit.
      if (mask && !getBit(buffers.bitmask, src)) continue;
      copy.one(blk.data, pos, buffers.data, src);
      if (mask) setBit(blk.bitmask, pos);
    }
  }
}

void mergePoints(KolvaFile* file, const KolvaQuery* q, KolvaField* field, const int64_t* index,
                 const uint64_t* hz, PointRun run, uint64_t from, uint64_t to, int format,
                 const KolvaPoint& m, int pointdim, KolvaQueryBuffers buffers, KolvaQueryBuffers blk,
                 bool write) {
  RowMajorBlock rmb;
  const RowMajorBlock* rm = nullptr;
  // Format 1 is row-major; its grid is derived from the points of the block's first and last
  // addresses.
  if (format == 1) {
    const int maxh = q->maxh;
    rmb.box = KolvaBox{KolvaZToPoint(file->bitmask, maxh, KolvaHzToZ(file->bitmask, maxh, from)),
                       KolvaZToPoint(file->bitmask, maxh, KolvaHzToZ(file->bitmask, maxh, to - 1))};
    KolvaPoint dims = KolvaGetHzRangeDims(file, from, to);
    rmb.shift = KolvaGetSampleShift(rmb.box, dims);
    int64_t st = 1;
    // Axis 0 varies fastest: dims 4, 8, 2 give strides 1, 4, 32.
    for (int a = 0; a < 5; ++a) {
      rmb.stride[a] = st;
      st *= dims[a];
    }
    rm = &rmb;
  }
  const bool mask = field->bitfield != 0;
  // The copy is chosen by the size of the whole sample: three components of 8 bits make 24 and use
  // WordCopy<3>. Sizes without a case go through BitCopy.
  const int64_t bits = int64_t(KolvaDTypeBits(field->dtype)) * field->ndtype;
  switch (bits) {
    case 8:
      return movePoints(q, index, hz, run, from, rm, m, pointdim, buffers, blk, mask, write, WordCopy<1>());
    case 16:
      return movePoints(q, index, hz, run, from, rm, m, pointdim, buffers, blk, mask, write, WordCopy<2>());
    case 24:
      return movePoints(q, index, hz, run, from, rm, m, pointdim, buffers, blk, mask, write, WordCopy<3>());
    case 32:
      return movePoints(q, index, hz, run, from, rm, m, pointdim, buffers, blk, mask, write, WordCopy<4>());
    case 64:
      return movePoints(q, index, hz, run, from, rm, m, pointdim, buffers, blk, mask, write, WordCopy<8>());
    default:
      return movePoints(q, index, hz, run, from, rm, m, pointdim, buffers, blk, mask, write,
                        BitCopy{field->dtype, field->ndtype});
  }
}

// Everything a point execution keeps.
struct PointState {
  KolvaFile* file;
  KolvaAccess* access;
  KolvaQuery* q;
  KolvaField* field;
  double time;
  KolvaQueryBuffers buffers;
  // One buffer serves all blocks in turn, so a block must be merged before the next read or wait.
  BlockBuffers* blk;
  const int64_t* index;
  const uint64_t* hz;
  int64_t valid;  // entries before the first point outside the file
  KolvaPoint m;
  int pointdim;
  int write;
  Tally tally;
};

// A read merges only a block that arrived, else the caller's samples stay as they were. A write is
// read, modify, write, because the points may cover only part of the block.
void handlePointBlock(PointState& ps, KolvaField* field, double time, int result, int32_t format,
                      PointRun run, uint64_t from, uint64_t to) {
  BlockBuffers& blk = *ps.blk;
  if (!ps.write) {
    if (result == KOLVA_ACCESS_DONE)
      mergePoints(ps.file, ps.q, field, ps.index, ps.hz, run, from, to, format, ps.m, ps.pointdim, ps.buffers,
                  blk.b, false);
    return;
  }
  // An absent block starts from zeros in the field's own format, so that samples no point names
  // have a defined value.
  if (result == KOLVA_ACCESS_ABSENT) {
    format = field->format;
    blk.zero();
  } else if (result != KOLVA_ACCESS_DONE) {
    // Writing here would replace stored samples with whatever the buffer holds, so the block is
    // only counted.
    ++ps.tally.failed_writes;
    return;
  }
  mergePoints(ps.file, ps.q, field, ps.index, ps.hz, run, from, to, format, ps.m, ps.pointdim, ps.buffers,
              blk.b, true);
  if (!ps.access->write ||
      ps.access->write(ps.access, KOLVA_ACCESS_WRITE, field, time, from, to, format, blk.b) != 1)
    ++ps.tally.failed_writes;
}

// The run of sorted entries inside [from, to), found by binary search.
PointRun findRun(const PointState& ps, uint64_t from, uint64_t to) {
  // The search stops at valid, so outside entries never match. For addresses 3, 9, 9, 20 and the
  // range [8, 16) the run is [1, 3); no match gives first == last.
  int64_t lo = 0, hi = ps.valid;
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (ps.hz[mid] < from)
      lo = mid + 1;
    else
      hi = mid;
  }
  int64_t last = lo;
  while (last < ps.valid && ps.hz[last] < to) ++last;
  return PointRun{lo, last};
}

// Walks the blocks of the sorted points; returns false when aborted.
bool walkPoints(PointState& ps) {
  const int b = ps.access->bitsperblock;
  const int mode = ps.write ? KOLVA_ACCESS_WRITE : KOLVA_ACCESS_READ;
  int64_t pending = 0;
  int32_t format = 0;
  for (int64_t i = 0; i < ps.valid;) {
    // Clearing the low b bits aligns the address to its block: with b = 4, address 37 gives [32,
    // 48).
    const uint64_t from = ps.hz[i] & ~(bit(b) - 1), to = from + bit(b);
    int64_t j = i + 1;
    while (j < ps.valid && ps.hz[j] < to) ++j;
    if (pollAbort(ps.q)) return false;
    int r = ps.access->read(ps.access, mode, ps.field, ps.time, from, to, &format, ps.blk->b);
    if (r == KOLVA_ACCESS_PENDING)
      ++pending;
    else
      handlePointBlock(ps, ps.field, ps.time, r, format, PointRun{i, j}, from, to);
    i = j;
  }
  while (pending > 0) {
    if (pollAbort(ps.q)) return false;
    // Preset values stand in for outputs that wait leaves unset; the empty range 0, 0 then finds
    // no run.
    KolvaField* f = ps.field;
    double t = ps.time;
    uint64_t from = 0, to = 0;
    int32_t fmt = 0;
    // Without a wait function every pending block counts as failed, which lets the loop end.
    int r = ps.access->wait ? ps.access->wait(ps.access, mode, &f, &t, &from, &to, &fmt, ps.blk->b)
                            : KOLVA_ACCESS_FAILED;
    if (r == KOLVA_ACCESS_PENDING) {
      KolvaPlatformSleep(1);
      continue;
    }
    --pending;
    if (!f) f = ps.field;
    // Blocks may complete in any order, so the run is searched again from the returned range.
    PointRun run = isBlockRange(from, to, b) ? findRun(ps, from, to) : PointRun{0, 0};
    // The buffers were sized for ps.field, so a block with another sample layout must not be
    // merged.
    if (run.first == run.last || f->dtype != ps.field->dtype || f->ndtype != ps.field->ndtype ||
        f->bitfield != ps.field->bitfield) {
      if (ps.write) ++ps.tally.failed_writes;
      continue;
    }
    handlePointBlock(ps, f, t, r, fmt, run, from, to);
  }
  return true;
}

}  // namespace

// Sets up the shape and levels only. The points must be filled in before execution, which fails
// without them. A toh above maxh is clamped, a negative one gives null.
KolvaQuery* KolvaCreateLocQuery(KolvaFile* file, KolvaPoint arrangement, int maxh, int fromh, int toh) {
  if (!file) return nullptr;
  if (maxh != file->maxh) KolvaAssertFailed(__FILE__, __LINE__, "maxh==KolvaGetMaxH(vf)");
  if (fromh != 0) KolvaAssertFailed(__FILE__, __LINE__, "fromh==0");
  if (toh < 0) return nullptr;
  if (toh > maxh) toh = maxh;
  const int64_t total = countProduct(arrangement);
  if (total <= 0) return nullptr;
  auto* q = static_cast<KolvaQuery*>(KOLVA_MALLOC(sizeof(KolvaQuery)));
  if (!q) return nullptr;
  std::memset(q, 0, sizeof(*q));
  q->mode = KOLVA_QUERY_LOCBYLOC;
  q->nsamples = arrangement;
  q->totsamples = total;
  q->fromh = fromh;
  q->toh = toh;
  q->points = nullptr;
  q->maxh = maxh;
  q->status = KOLVA_QUERY_CREATED;
  // One below the first level means that nothing has been done yet.
  q->currenth = fromh - 1;
  q->stride = KolvaPointStride(arrangement);
  q->shift = KolvaPointFill(0);
  q->step = KolvaPointFill(0);
  q->user_box = q->aligned_box = KolvaBoxInvalid();
  return q;
}

// Quicksort of the inclusive range [lo, hi] by address, swapping index in step so that the pairs
// stay together. Equal addresses may change order.
void KolvaSortLocs(int64_t* index, uint64_t* hz, int64_t lo, int64_t hi) {
  while (lo < hi) {
    // The pivot is kept by value, since its entry can move during the swaps.
    const uint64_t pivot = hz[lo + (hi - lo) / 2];
    int64_t i = lo, j = hi;
    do {
      while (hz[i] < pivot) ++i;
      while (hz[j] > pivot) --j;
      if (i <= j) {
        uint64_t th = hz[i];
        hz[i] = hz[j];
        hz[j] = th;
        int64_t ti = index[i];
        index[i] = index[j];
        index[j] = ti;
        ++i;
        --j;
      }
    } while (i <= j);
    // Recurse into the smaller side and loop over the larger one, so the
    // recursion depth stays logarithmic.
    if (j - lo < hi - i) {
      if (lo < j) KolvaSortLocs(index, hz, lo, j);
      lo = i;
    } else {
      if (i < hi) KolvaSortLocs(index, hz, i, hi);
      hi = j;
    }
  }
}

void KolvaExecuteLocQuery(KolvaFile* file, KolvaAccess* access, KolvaQuery* q, KolvaField* field, double time,
                          KolvaQueryBuffers buffers, int write) {
  const int b = access->bitsperblock;
  // The points, the block size and the read function are checked before anything is allocated.
  if (!q->points || q->totsamples <= 0 || b < 0 || b > 30 || !access->read) {
    q->status = KOLVA_QUERY_FAILED;
    if (access->close) access->close(access);
    return;
  }
  BlockBuffers blk;
  uint64_t* hz = nullptr;
  int64_t* index = nullptr;
  const int64_t n = q->totsamples;
  bool ok = blk.allocate(field, b) && buffersFit(field, buffers, n);
  if (ok) {
    hz = static_cast<uint64_t*>(KOLVA_MALLOC(n * 8));
    index = static_cast<int64_t*>(KOLVA_MALLOC(n * 8));
    ok = hz && index;
  }
  if (!ok) {
    q->status = KOLVA_QUERY_FAILED;
    if (access->close) access->close(access);
    KOLVA_FREE(hz);
    KOLVA_FREE(index);
    return;
  }

  const int maxh = q->maxh;
  // ANDing with m drops coordinate bits finer than level toh: where m is 6, coordinate 7 becomes
  // 6.
  const KolvaPoint m = KolvaZToPoint(file->bitmask, maxh, KolvaGetLevelLastZ(file->bitmask, maxh, q->toh));
  const KolvaBox fbox = KolvaGetBox(file, maxh);
  const int pointdim = KolvaGetPointDim(file);
  const KolvaLocCache* cache = maxh < KOLVA_MAX_LEVELS ? file->loccache[maxh] : nullptr;
  const uint64_t top = bit(maxh);
  if (!cache)
    KolvaLogHook(__FILE__, __LINE__, "NKOLVAIO", "WARNING",
                 "The loc cache has not been created, so loc-by-loc queries will be a lot slower!!!!");
  for (int64_t k = 0; k < n; ++k) {
    const KolvaPoint& p = q->points[k];
    index[k] = k;
    if (!KolvaBoxContainsPoint(fbox, p)) {
      hz[k] = kOutside;
      continue;
    }
    KolvaPoint s = p;
    for (int a = 0; a < pointdim; ++a) s[a] &= m[a];
    if (cache) {
      // The address is the Z value with a marker bit on top, shifted past its lowest set bit. With
      // maxh = 4 and z = 4 the shift is 3 and (4 | 16) >> 3 = 2. For z = 0 the starting shift of 5
      // removes the marker too, giving address 0.
      uint64_t z = 0;
      int t = 1 + __builtin_ctzll(top);
      for (int a = 0; a < pointdim; ++a) {
        z |= cache->zbits[a][s[a]];
        const int ta = cache->hzshift[a][s[a]];
        if (ta < t) t = ta;
      }
      hz[k] = (z | top) >> t;
    } else {
      hz[k] = KolvaZToHz(file->bitmask, maxh, KolvaPointToZ(file->bitmask, maxh, s));
    }
  }

  bool aborted = pollAbort(q);
  if (!aborted) {
    // The sort does not poll for an abort itself, so this is done on both sides of it.
    KolvaSortLocs(index, hz, 0, n - 1);
    aborted = pollAbort(q);
  }
  PointState ps{file, access, q, field, time, buffers, &blk, index, hz, 0, m, pointdim, write, Tally()};
  if (!aborted) {
    int64_t lo = 0, hi = n;  // first entry equal to kOutside
    while (lo < hi) {
      int64_t mid = lo + (hi - lo) / 2;
      if (hz[mid] == kOutside)
        hi = mid;
      else
        lo = mid + 1;
    }
    ps.valid = lo;
    aborted = !walkPoints(ps);
  }
  // Closing comes before the status is set because a write's outcome also depends on its result; a
  // missing close counts as success.
  int closed = access->close ? access->close(access) : 1;
  KOLVA_FREE(hz);
  KOLVA_FREE(index);
  if (aborted) {
    q->status = KOLVA_QUERY_ABORTED;
    return;
  }
  q->status = KOLVA_QUERY_FINISHED;
  if (write) finishWrite(q, ps.tally, closed);
  // finishWrite may change the status, so the level advances only if the query is still finished.
  if (q->status == KOLVA_QUERY_FINISHED) q->currenth = q->toh;
}

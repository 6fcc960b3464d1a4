// Block merges of the box query engine: the samples of one block moved
// between the block buffers and the caller's grid (fastloop runs, whole-part
// row copies, row-major blocks), and the merge of a finished query into a
// finer one.
#include <cstring>

#include "kolvaio/kolva_internal.h"
#include "kolvaio/kolva_platform.h"
#include "kolvaio/kolva_query.h"
#include "kolvaio/kolva_query_internal.h"

using namespace KolvaInternal;

namespace {

// Sample index in the caller's buffers of a point of the query's grid.
inline int64_t gridIndex(const KolvaQuery* q, const Strides& st, const KolvaPoint& p) {
  int64_t idx = 0;
  for (int k = 0; k < 5; ++k) idx += ((int64_t(p[k]) - q->aligned_box.min[k]) >> q->shift[k]) * st.s[k];
  return idx;
}

// The table of level H for a merge: the execution's entry, else the file's
// own table, else a new one stored in the table array (freed by the owner
// of the array).
KolvaFastLoopTable* levelTable(KolvaFile* file, KolvaFastLoopTable** tables, int H) {
  if (tables[H]) return tables[H];
  KolvaFastLoopTable* t = H < KOLVA_MAX_LEVELS ? file->fastloop[H] : nullptr;
  if (!t) t = KolvaCreateFastLoopTable(file, H - 1, nullptr);
  tables[H] = t;
  return t;
}

// Caller-index weight of bit j of a level-H HZ offset: the coordinate value
// of bitmask position H - 1 - j (half of it is what a split moves), on the
// query's grid.
inline int64_t bitWeight(const KolvaFile* file, const MergeState& ms, const KolvaQuery* q, int H, int j) {
  const int p = H - 1 - j;
  const int a = file->bitmask[p];
  if (p < 1 || a < 0 || a >= 5) return 0;
  return (int64_t(ms.half[p]) >> q->shift[a]) * ms.st.s[a];
}

// The offsets of a run are linear in the bits of the sample's HZ offset, so
// the table's n entries are built by doubling: entries 2^j .. 2^(j+1) - 1 are
// entries 0 .. 2^j - 1 plus the weight of bit j. This is the running sum of
// the table's increments (moved by the level shift) on the query's grid.
const LevelOffsets* levelOffsets(MergeState& ms, const KolvaFile* file, const KolvaQuery* q,
                                 const KolvaFastLoopTable* table, int H) {
  LevelOffsets& l = ms.levels[H];
  if (l.off) return &l;
  l.off = static_cast<int64_t*>(KOLVA_MALLOC(int64_t(table->n) * 8));
  if (!l.off) return nullptr;
  l.n = table->n;
  l.off[0] = 0;
  for (int j = 0; (int32_t(1) << j) < table->n; ++j) {
    const int32_t half = int32_t(1) << j;
    const int64_t w = bitWeight(file, ms, q, H, j);
    for (int32_t k = 0; k < half; ++k) l.off[half + k] = l.off[k] + w;
  }
  return &l;
}

// Blocks of at most 2^20 samples get whole-block tables.
constexpr int kMaxGatherBits = 20;

// The whole-block tables of level H for blocks of c bits, or null when
// memory is short or the level cannot hold such blocks.
const LevelGather* levelGather(MergeState& ms, const KolvaFile* file, const KolvaQuery* q, int H, int c) {
  LevelGather& lg = ms.gathers[H];
  if (lg.memory && lg.bits == c) return &lg;
  KOLVA_FREE(lg.memory);
  std::memset(&lg, 0, sizeof(lg));
  if (c > kMaxGatherBits || H - c < 1) return nullptr;
  int axisBits[5][kMaxGatherBits];
  for (int j = 0; j < c; ++j) {
    const int a = file->bitmask[H - 1 - j];
    if (a < 0 || a >= 5) return nullptr;
    if (lg.m[a] == 0) lg.g[a] = bitWeight(file, ms, q, H, j);
    axisBits[a][lg.m[a]++] = j;
  }
  int64_t total = 0;
  for (int a = 0; a < 5; ++a) total += int64_t(1) << lg.m[a];
  lg.memory = static_cast<uint32_t*>(KOLVA_MALLOC(total * 4));
  if (!lg.memory) return nullptr;
  lg.bits = c;
  uint32_t* at = lg.memory;
  for (int a = 0; a < 5; ++a) {
    lg.pos[a] = at;
    const int64_t n = int64_t(1) << lg.m[a];
    for (int64_t i = 0; i < n; ++i) {
      uint32_t v = 0;
      for (int t = 0; t < lg.m[a]; ++t)
        if ((i >> t) & 1) v |= uint32_t(1) << axisBits[a][t];
      at[i] = v;
    }
    at += n;
  }
  return &lg;
}

// The row-copy plan of level H for parts of c address bits of `bytes`-byte
// samples, or null when the fast path cannot copy them.
const KolvaInternal::RowPlan* levelPlan(MergeState& ms, const KolvaFile* file, const KolvaQuery* q, int H,
                                        int c, int bytes) {
  LevelPlan& lp = ms.plans[H];
  if (lp.tried && lp.bits == c) return lp.plan;
  KolvaInternal::freeRowPlan(lp.plan);
  lp.plan = nullptr;
  lp.bits = c;
  lp.tried = true;
  if (c > KolvaInternal::kRowPlanMaxBits || H - c < 1) return nullptr;
  int64_t weight[KolvaInternal::kRowPlanMaxBits];
  for (int j = 0; j < c; ++j) weight[j] = bitWeight(file, ms, q, H, j);
  lp.plan = KolvaInternal::buildRowPlan(bytes, c, weight);
  return lp.plan;
}

// Copies a whole block between its HZ positions and the caller's grid, rows
// along axis 0 of the block box; base is the caller index of the box minimum.
template <int Bytes, bool Write>
void copyWholeBlock(uint8_t* __restrict data, int64_t base, uint8_t* __restrict blk, const LevelGather& lg) {
  const uint32_t* p0 = lg.pos[0];
  const int64_t n0 = int64_t(1) << lg.m[0], g0 = lg.g[0];
  const int64_t n1 = int64_t(1) << lg.m[1], n2 = int64_t(1) << lg.m[2], n3 = int64_t(1) << lg.m[3],
                n4 = int64_t(1) << lg.m[4];
  for (int64_t i4 = 0; i4 < n4; ++i4)
    for (int64_t i3 = 0; i3 < n3; ++i3)
      for (int64_t i2 = 0; i2 < n2; ++i2)
        for (int64_t i1 = 0; i1 < n1; ++i1) {
          const uint32_t rowpos = lg.pos[1][i1] | lg.pos[2][i2] | lg.pos[3][i3] | lg.pos[4][i4];
          uint8_t* row = data + (base + i1 * lg.g[1] + i2 * lg.g[2] + i3 * lg.g[3] + i4 * lg.g[4]) * Bytes;
          uint8_t* b = blk + int64_t(rowpos) * Bytes;
          if (g0 == 1) {
            for (int64_t i0 = 0; i0 < n0; ++i0) {
              if (Write)
                std::memcpy(b + int64_t(p0[i0]) * Bytes, row + i0 * Bytes, Bytes);
              else
                std::memcpy(row + i0 * Bytes, b + int64_t(p0[i0]) * Bytes, Bytes);
            }
          } else {
            for (int64_t i0 = 0; i0 < n0; ++i0) {
              if (Write)
                std::memcpy(b + int64_t(p0[i0]) * Bytes, row + i0 * g0 * Bytes, Bytes);
              else
                std::memcpy(row + i0 * g0 * Bytes, b + int64_t(p0[i0]) * Bytes, Bytes);
            }
          }
        }
}

// Whole-block copy for the sample sizes that have word copies; false when
// the size has none (the run copy then does the block).
bool copyWholeBlockBySize(int64_t bits, bool write, uint8_t* data, int64_t base, uint8_t* blk,
                          const LevelGather& lg) {
  switch (bits) {
    case 8:
      write ? copyWholeBlock<1, true>(data, base, blk, lg) : copyWholeBlock<1, false>(data, base, blk, lg);
      return true;
    case 16:
      write ? copyWholeBlock<2, true>(data, base, blk, lg) : copyWholeBlock<2, false>(data, base, blk, lg);
      return true;
    case 24:
      write ? copyWholeBlock<3, true>(data, base, blk, lg) : copyWholeBlock<3, false>(data, base, blk, lg);
      return true;
    case 32:
      write ? copyWholeBlock<4, true>(data, base, blk, lg) : copyWholeBlock<4, false>(data, base, blk, lg);
      return true;
    case 64:
      write ? copyWholeBlock<8, true>(data, base, blk, lg) : copyWholeBlock<8, false>(data, base, blk, lg);
      return true;
    default:
      return false;
  }
}

// Copy loops over one run: count samples at block positions pos, pos + 1,
// ... and caller indexes base + off[k]. Specialised by sample size,
// direction and bitmask.
template <int Bytes>
void runReadPlain(uint8_t* __restrict dst, int64_t base, const int64_t* __restrict off,
                  const uint8_t* __restrict src, int64_t pos, int64_t count) {
  uint8_t* d = dst + base * Bytes;
  const uint8_t* s = src + pos * Bytes;
  for (int64_t k = 0; k < count; ++k) std::memcpy(d + off[k] * Bytes, s + k * Bytes, Bytes);
}

template <int Bytes>
void runWritePlain(uint8_t* __restrict blk, int64_t pos, const int64_t* __restrict off,
                   const uint8_t* __restrict src, int64_t base, int64_t count) {
  uint8_t* d = blk + pos * Bytes;
  const uint8_t* s = src + base * Bytes;
  for (int64_t k = 0; k < count; ++k) std::memcpy(d + k * Bytes, s + off[k] * Bytes, Bytes);
}

// Everything one run copy needs.
struct Run {
  uint8_t* data;       // caller's samples
  uint8_t* bitmask;    // caller's bitmask, or null without a field bitmask
  uint8_t* blk;        // block samples
  uint8_t* blkmask;    // block bitmask, or null without a field bitmask
  int64_t base;        // caller index of the run's first sample
  int64_t pos;         // block position of the run's first sample
  const int64_t* off;  // caller-index offsets
  int64_t count;
};

template <class Copy>
void runMasked(const Run& r, bool write, const Copy& copy) {
  if (!write) {
    for (int64_t k = 0; k < r.count; ++k) {
      if (!getBit(r.blkmask, r.pos + k)) continue;
      const int64_t idx = r.base + r.off[k];
      copy.one(r.data, idx, r.blk, r.pos + k);
      setBit(r.bitmask, idx);
    }
  } else {
    for (int64_t k = 0; k < r.count; ++k) {
      const int64_t idx = r.base + r.off[k];
      if (!getBit(r.bitmask, idx)) continue;
      copy.one(r.blk, r.pos + k, r.data, idx);
      setBit(r.blkmask, r.pos + k);
    }
  }
}

template <class Copy>
void runUnmasked(const Run& r, bool write, const Copy& copy) {
  if (!write) {
    for (int64_t k = 0; k < r.count; ++k) copy.one(r.data, r.base + r.off[k], r.blk, r.pos + k);
  } else {
    for (int64_t k = 0; k < r.count; ++k) copy.one(r.blk, r.pos + k, r.data, r.base + r.off[k]);
  }
}

void copyRun(const Run& r, bool write, KolvaDType dtype, int32_t ndtype) {
  const int64_t bits = int64_t(KolvaDTypeBits(dtype)) * ndtype;
  if (r.blkmask) {
    switch (bits) {
      case 8:
        return runMasked(r, write, WordCopy<1>());
      case 16:
        return runMasked(r, write, WordCopy<2>());
      case 24:
        return runMasked(r, write, WordCopy<3>());
      case 32:
        return runMasked(r, write, WordCopy<4>());
      case 64:
        return runMasked(r, write, WordCopy<8>());
      default:
        return runMasked(r, write, BitCopy{dtype, ndtype});
    }
  }
  if (!write) {
    switch (bits) {
      case 8:
        return runReadPlain<1>(r.data, r.base, r.off, r.blk, r.pos, r.count);
      case 16:
        return runReadPlain<2>(r.data, r.base, r.off, r.blk, r.pos, r.count);
      case 24:
        return runReadPlain<3>(r.data, r.base, r.off, r.blk, r.pos, r.count);
      case 32:
        return runReadPlain<4>(r.data, r.base, r.off, r.blk, r.pos, r.count);
      case 64:
        return runReadPlain<8>(r.data, r.base, r.off, r.blk, r.pos, r.count);
      default:
        break;
    }
  } else {
    switch (bits) {
      case 8:
        return runWritePlain<1>(r.blk, r.pos, r.off, r.data, r.base, r.count);
      case 16:
        return runWritePlain<2>(r.blk, r.pos, r.off, r.data, r.base, r.count);
      case 24:
        return runWritePlain<3>(r.blk, r.pos, r.off, r.data, r.base, r.count);
      case 32:
        return runWritePlain<4>(r.blk, r.pos, r.off, r.data, r.base, r.count);
      case 64:
        return runWritePlain<8>(r.blk, r.pos, r.off, r.data, r.base, r.count);
      default:
        break;
    }
  }
  runUnmasked(r, write, BitCopy{dtype, ndtype});
}

// One sample grid of a strided copy (box, spacing, dims, buffers) with
// 64-bit strides.
struct GridRef {
  KolvaBox box;
  KolvaPoint shift;
  int64_t stride[5];
  uint8_t* data;
  uint8_t* mask;
  GridRef(KolvaBox b, KolvaPoint sh, KolvaPoint dims, uint8_t* d, uint8_t* m)
      : box(b), shift(sh), data(d), mask(m) {
    int64_t st = 1;
    for (int k = 0; k < 5; ++k) {
      stride[k] = st;
      st *= dims[k] > 0 ? dims[k] : 1;
    }
  }
  // Offset of coordinate p on axis k, clamped into the grid's box.
  int64_t offset(int k, int64_t p) const {
    if (p < box.min[k]) p = box.min[k];
    if (p > box.max[k]) p = box.max[k];
    return ((p - box.min[k]) >> shift[k]) * stride[k];
  }
};

template <class Copy>
void gridLoop(const KolvaBox& box, const KolvaPoint& step, const GridRef& dst, const GridRef& src,
              const Copy& copy) {
  for (int64_t p4 = box.min[4]; p4 <= box.max[4]; p4 += step[4]) {
    const int64_t d4 = dst.offset(4, p4), s4 = src.offset(4, p4);
    for (int64_t p3 = box.min[3]; p3 <= box.max[3]; p3 += step[3]) {
      const int64_t d3 = d4 + dst.offset(3, p3), s3 = s4 + src.offset(3, p3);
      for (int64_t p2 = box.min[2]; p2 <= box.max[2]; p2 += step[2]) {
        const int64_t d2 = d3 + dst.offset(2, p2), s2 = s3 + src.offset(2, p2);
        for (int64_t p1 = box.min[1]; p1 <= box.max[1]; p1 += step[1]) {
          const int64_t d1 = d2 + dst.offset(1, p1), s1 = s2 + src.offset(1, p1);
          for (int64_t p0 = box.min[0]; p0 <= box.max[0]; p0 += step[0]) {
            const int64_t di = d1 + dst.offset(0, p0), si = s1 + src.offset(0, p0);
            if (src.mask && !getBit(src.mask, si)) continue;
            copy.one(dst.data, di, src.data, si);
            if (dst.mask) setBit(dst.mask, di);
          }
        }
      }
    }
  }
}

// Copies the samples at box.min + j * step from one grid to another. A
// sample is copied when the source has no bitmask or its bit is set, and
// only a copied sample is marked valid in the destination bitmask, so that
// a merged or row-major result marks exactly what a read delivers. Returns
// false for an invalid grid box or a bad step or shift.
bool copyGridSamples(KolvaDType dtype, int32_t ndtype, const KolvaBox& box, const KolvaPoint& step,
                     const GridRef& dst, const GridRef& src) {
  if (!KolvaBoxIsValid(dst.box) || !KolvaBoxIsValid(src.box)) return false;
  for (int k = 0; k < 5; ++k) {
    if (step[k] <= 0 || dst.shift[k] < 0 || dst.shift[k] > 31 || src.shift[k] < 0 || src.shift[k] > 31)
      return false;
    if (box.min[k] > box.max[k]) return true;
  }
  switch (int64_t(KolvaDTypeBits(dtype)) * ndtype) {
    case 8:
      gridLoop(box, step, dst, src, WordCopy<1>());
      break;
    case 16:
      gridLoop(box, step, dst, src, WordCopy<2>());
      break;
    case 24:
      gridLoop(box, step, dst, src, WordCopy<3>());
      break;
    case 32:
      gridLoop(box, step, dst, src, WordCopy<4>());
      break;
    case 64:
      gridLoop(box, step, dst, src, WordCopy<8>());
      break;
    default:
      gridLoop(box, step, dst, src, BitCopy{dtype, ndtype});
      break;
  }
  return true;
}

// Row-major block (format 1): the levels' samples moved with the strided
// grid copy. Returns false when a copy was refused.
bool mergeRowMajor(KolvaFile* file, KolvaField* field, KolvaQueryBuffers buffers, KolvaQuery* q,
                   KolvaQueryBuffers blk, uint64_t from, uint64_t to, int hstart, int hend, int write) {
  const int maxh = q->maxh;
  KolvaBox bbox{KolvaZToPoint(file->bitmask, maxh, KolvaHzToZ(file->bitmask, maxh, from)),
                KolvaZToPoint(file->bitmask, maxh, KolvaHzToZ(file->bitmask, maxh, to - 1))};
  KolvaPoint bdims = KolvaGetHzRangeDims(file, from, to);
  KolvaPoint bshift = KolvaGetSampleShift(bbox, bdims);
  const bool mask = field->bitfield != 0;
  bool ok = true;
  for (int H = hstart; H <= hend; ++H) {
    KolvaBox lb = KolvaGetLevelBox(file->bitmask, maxh, H);
    if (from != 0) lb = bbox;
    KolvaBox s = KolvaBoxIntersection(q->aligned_box, lb);
    KolvaPoint n;
    if (!KolvaBoxIsValid(s) || !KolvaClipBoxToLevel(&n, maxh, file, &s, H)) continue;
    KolvaPoint delta = KolvaGetLevelDelta(file->bitmask, maxh, H);
    GridRef caller(q->aligned_box, q->shift, q->nsamples, buffers.data, mask ? buffers.bitmask : nullptr);
    GridRef block(bbox, bshift, bdims, blk.data, mask ? blk.bitmask : nullptr);
    const bool copied = write ? copyGridSamples(field->dtype, field->ndtype, s, delta, block, caller)
                              : copyGridSamples(field->dtype, field->ndtype, s, delta, caller, block);
    ok = ok && copied;
  }
  return ok;
}

}  // namespace

namespace KolvaInternal {

bool mergeBlock(KolvaFile* file, KolvaField* field, KolvaQueryBuffers buffers, KolvaQuery* q, int format,
                KolvaQueryBuffers blk, uint64_t from, uint64_t to, MergeState& ms, int write) {
  if (to <= from) return true;
  const int maxh = q->maxh;
  const int hstart = maxInt(q->currenth + 1, KolvaGetHzLevel(from));
  const int hend = minInt(minInt(q->toh, KolvaGetHzLevel(to - 1)), maxh);
  if (hstart > hend) return true;
  if (format == 1) return mergeRowMajor(file, field, buffers, q, blk, from, to, hstart, hend, write);

  const int c = KolvaLog2(to - from);
  const bool mask = field->bitfield != 0;
  bool ok = true;
  for (int H = hstart; H <= hend; ++H) {
    uint64_t a = from, b = to - 1;
    if (from == 0) {
      a = H == 0 ? 0 : bit(H - 1);
      b = H == 0 ? 0 : bit(H) - 1;
    }
    KolvaBox lb{KolvaZToPoint(file->bitmask, maxh, KolvaHzToZ(file->bitmask, maxh, a)),
                KolvaZToPoint(file->bitmask, maxh, KolvaHzToZ(file->bitmask, maxh, b))};
    KolvaBox s = KolvaBoxIntersection(q->aligned_box, lb);
    KolvaPoint n;
    if (!KolvaBoxIsValid(s) || !KolvaClipBoxToLevel(&n, maxh, file, &s, H)) continue;

    // The level's part of the block (the whole block, or in block 0 the
    // 2^(H-1) samples of level H) lies wholly inside the query, without a
    // bitmask: a read goes through the row copy when it fits, else (and
    // for a write) row by row over the position tables.
    const int64_t bits = int64_t(KolvaDTypeBits(field->dtype)) * field->ndtype;
    if (!mask && H > 0 && bits % 8 == 0 && KolvaBoxContainsBox(q->aligned_box, lb)) {
      const int cbits = from != 0 ? c : H - 1;
      uint8_t* part = blk.data + int64_t(a - from) * (bits / 8);
      const int64_t base = gridIndex(q, ms.st, lb.min);
      if (!write) {
        const KolvaInternal::RowPlan* plan = levelPlan(ms, file, q, H, cbits, int(bits / 8));
        if (plan && KolvaInternal::copyRows(*plan, buffers.data, base, part)) continue;
      }
      const LevelGather* lg = levelGather(ms, file, q, H, cbits);
      if (lg && copyWholeBlockBySize(bits, write != 0, buffers.data, base, part, *lg)) continue;
    }

    KolvaFastLoopTable* table = levelTable(file, ms.tables, H);
    const LevelOffsets* offs = table ? levelOffsets(ms, file, q, table, H) : nullptr;
    if (!offs) {
      ok = false;
      continue;
    }
    const uint64_t limit = uint64_t(table->n) < to - from ? uint64_t(table->n) : to - from;

    Run run{buffers.data,
            mask ? buffers.bitmask : nullptr,
            blk.data,
            mask ? blk.bitmask : nullptr,
            0,
            0,
            offs->off,
            0};
    WalkStack stack;
    stack.push(lb, H == 0 ? 0 : maxInt(H - c, 1));
    uint64_t hz = a;
    while (!stack.empty()) {
      WalkBox w = stack.pop();
      const uint64_t count = bit(H - w.depth);
      if (!KolvaBoxIntersectsBox(w.box, s)) {
        hz += count;
        continue;
      }
      if (count > limit || !KolvaBoxContainsBox(s, w.box)) {
        splitBox(stack, file, ms.half, w);
        continue;
      }
      run.base = gridIndex(q, ms.st, w.box.min);
      run.pos = int64_t(hz - from);
      run.count = int64_t(count);
      copyRun(run, write != 0, field->dtype, field->ndtype);
      hz += count;
    }
  }
  return ok;
}

void freeTables(KolvaFile* file, KolvaFastLoopTable** tables) {
  for (int H = 0; H < kTableSlots; ++H) {
    if (tables[H] && !(H < KOLVA_MAX_LEVELS && tables[H] == file->fastloop[H]))
      KolvaFreeFastLoopTable(file, tables[H]);
    tables[H] = nullptr;
  }
}

}  // namespace KolvaInternal

void KolvaMergeBlock(KolvaFile* file, KolvaField* field, KolvaQueryBuffers buffers, KolvaQuery* query,
                     int format, KolvaQueryBuffers block_buffers, uint64_t from, uint64_t to,
                     KolvaFastLoopTable** tables, const int32_t* half, int write) {
  if (!file || !field || !query || !tables || !half || query->mode != KOLVA_QUERY_FASTLOOP) return;
  MergeState ms(tables, half, query);
  mergeBlock(file, field, buffers, query, format, block_buffers, from, to, ms, write);
}

int KolvaMergeQueries(int mode, KolvaDType dtype, int ndtype, KolvaQuery* W, KolvaQueryBuffers W_buffers,
                      KolvaQuery* R, KolvaQueryBuffers R_buffers) {
  if (!R) return 1;
  if (!W || W->mode == KOLVA_QUERY_LOCBYLOC || R->mode == KOLVA_QUERY_LOCBYLOC ||
      R->mode != KOLVA_QUERY_FASTLOOP || W->mode != R->mode || W->maxh != R->maxh)
    return 0;
  GridRef target(W->aligned_box, W->shift, W->nsamples, W_buffers.data, W_buffers.bitmask);
  GridRef source(R->aligned_box, R->shift, R->nsamples, R_buffers.data, R_buffers.bitmask);
  if (mode == 2) {
    if (W->fromh != 0) KolvaAssertFailed(__FILE__, __LINE__, "Wquery->fromh==0");
    if (R->currenth != R->toh) KolvaAssertFailed(__FILE__, __LINE__, "Rquery->currenth==Rquery->toh");
    if (!(W->currenth < R->currenth))
      KolvaAssertFailed(__FILE__, __LINE__, "Wquery->currenth<Rquery->currenth");
    if (!copyGridSamples(dtype, ndtype, W->aligned_box, W->step, target, source)) return 0;
  } else {
    KolvaBox s = KolvaBoxIntersection(R->aligned_box, W->aligned_box);
    s = KolvaAlignBox(s, R->aligned_box.min, R->step);
    if (!KolvaBoxIsValid(s)) return 0;
    if (!copyGridSamples(dtype, ndtype, s, R->step, target, source)) return 0;
  }
  W->currenth = R->currenth;
  W->toh = maxInt(W->toh, R->currenth);
  if (R->currenth == W->toh) W->status = KOLVA_QUERY_FINISHED;
  return 1;
}

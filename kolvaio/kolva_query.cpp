#include "kolvaio/kolva_query.h"

#include <cstring>

#include "kolvaio/kolva_internal.h"
#include "kolvaio/kolva_platform.h"
#include "kolvaio/kolva_query_internal.h"

using KolvaInternal::getBit;
using KolvaInternal::setBit;

// ---------------------------------------------------------------------------
// Fastloop tables

KolvaFastLoopTable* KolvaCreateFastLoopTable(const KolvaFile* file, int L, int* memsize) {
  int b = L < 0 ? 0 : L > 10 ? 10 : L;
  auto* table = static_cast<KolvaFastLoopTable*>(KOLVA_MALLOC(sizeof(KolvaFastLoopTable)));
  if (!table) return nullptr;
  if (memsize) *memsize = 12;
  table->n = 1 << b;
  table->dims = 2;
  table->increments = static_cast<KolvaPoint*>(KOLVA_MALLOC(sizeof(KolvaPoint) * size_t(table->n)));
  if (!table->increments) {
    KOLVA_FREE(table);
    return nullptr;
  }
  if (memsize) *memsize += 20 * table->n;
  KolvaPoint prev = KolvaZToPoint(file->bitmask, L, 0);
  for (int32_t z = 0; z + 1 < table->n; ++z) {
    KolvaPoint next = KolvaZToPoint(file->bitmask, L, uint64_t(z) + 1);
    KolvaPoint& inc = table->increments[z];
    for (int k = 0; k < 5; ++k) {
      inc[k] = next[k] - prev[k];
      if (inc[k] != 0 && k + 1 > table->dims) table->dims = k + 1;
    }
    prev = next;
  }
  table->increments[table->n - 1] = KolvaPointFill(0);
  return table;
}

void KolvaFreeFastLoopTable(const KolvaFile* /*file*/, KolvaFastLoopTable* table) {
  if (!table) return;
  KOLVA_FREE(table->increments);
  KOLVA_FREE(table);
}

// ---------------------------------------------------------------------------
// Box queries

namespace {

// Entries of the per-execution table array: levels 0 to 512.
constexpr int kTableSlots = KOLVA_MAX_LEVELS + 1;
// Levels a query can have (maxh is at most 63).
constexpr int kMaxLevels = KOLVA_MAX_MAXH + 1;

inline uint64_t bit(int k) { return uint64_t(1) << k; }

inline int minInt(int a, int b) { return a < b ? a : b; }
inline int maxInt(int a, int b) { return a > b ? a : b; }

// 64-bit row-major strides of a query's grid.
struct Strides {
  int64_t s[5];
};

Strides strides64(KolvaPoint n) {
  Strides r;
  int64_t s = 1;
  for (int k = 0; k < 5; ++k) {
    r.s[k] = s;
    s *= n[k] > 0 ? n[k] : 1;
  }
  return r;
}

// Sample index in the caller's buffers of a point of the query's grid.
inline int64_t gridIndex(const KolvaQuery* q, const Strides& st, const KolvaPoint& p) {
  int64_t idx = 0;
  for (int k = 0; k < 5; ++k) idx += ((int64_t(p[k]) - q->aligned_box.min[k]) >> q->shift[k]) * st.s[k];
  return idx;
}

// Caller-index offsets of the samples of an aligned run of a level,
// relative to the run's first sample: the fastloop increments of the level
// accumulated once per execution, so that a run costs one table load per
// sample. Valid for every run of the level because all of its samples lie
// on the query's grid (the level's spacing is a multiple of the grid's).
struct LevelOffsets {
  int64_t* off;  // n entries, or null when not built yet
  int32_t n;
};

// Whole-block copy of a level: a block inside one level is a dense box of
// the level's grid whose HZ offset interleaves the bits of its coordinates,
// so the block position of grid point (i0, ..., i4) of the block is
// pos[0][i0] | ... | pos[4][i4]. With these tables a block that lies wholly
// inside the query is copied row by row along axis 0 of the caller's grid.
struct LevelGather {
  uint32_t* memory;  // the five position tables, one allocation; null when not built
  uint32_t* pos[5];  // 2^m[a] block positions per axis
  int32_t m[5];      // block bits of each axis
  int64_t g[5];      // caller-index step of one coordinate on each axis
  int32_t bits;      // block bits the tables were built for
};

// The row-copy plan of a level (kolva_query_internal.h) for parts of
// `bits` address bits; tried is set once a build was attempted, so that a
// level the fast path cannot do is not tried again for every block.
struct LevelPlan {
  KolvaInternal::RowPlan* plan;
  int32_t bits;
  bool tried;
};

// Per-execution state shared by the block merges of one execution.
struct MergeState {
  KolvaFastLoopTable** tables;
  const int32_t* half;
  Strides st;
  LevelOffsets levels[kMaxLevels];
  LevelGather gathers[kMaxLevels];
  LevelPlan plans[kMaxLevels];
  bool failed;  // a merge could not get what it needed (a table, memory)

  MergeState(KolvaFastLoopTable** t, const int32_t* h, const KolvaQuery* q) : tables(t), half(h), failed(false) {
    st = strides64(q->nsamples);
    std::memset(levels, 0, sizeof(levels));
    std::memset(gathers, 0, sizeof(gathers));
    std::memset(plans, 0, sizeof(plans));
  }
  ~MergeState() {
    for (LevelOffsets& l : levels) KOLVA_FREE(l.off);
    for (LevelGather& g : gathers) KOLVA_FREE(g.memory);
    for (LevelPlan& p : plans) KolvaInternal::freeRowPlan(p.plan);
  }
  MergeState(const MergeState&) = delete;
  MergeState& operator=(const MergeState&) = delete;
};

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
const KolvaInternal::RowPlan* levelPlan(MergeState& ms, const KolvaFile* file, const KolvaQuery* q, int H, int c,
                                        int bytes) {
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
bool copyWholeBlockBySize(int64_t bits, bool write, uint8_t* data, int64_t base, uint8_t* blk, const LevelGather& lg) {
  switch (bits) {
    case 8: write ? copyWholeBlock<1, true>(data, base, blk, lg) : copyWholeBlock<1, false>(data, base, blk, lg); return true;
    case 16: write ? copyWholeBlock<2, true>(data, base, blk, lg) : copyWholeBlock<2, false>(data, base, blk, lg); return true;
    case 24: write ? copyWholeBlock<3, true>(data, base, blk, lg) : copyWholeBlock<3, false>(data, base, blk, lg); return true;
    case 32: write ? copyWholeBlock<4, true>(data, base, blk, lg) : copyWholeBlock<4, false>(data, base, blk, lg); return true;
    case 64: write ? copyWholeBlock<8, true>(data, base, blk, lg) : copyWholeBlock<8, false>(data, base, blk, lg); return true;
    default: return false;
  }
}

// Copy loops over one run: count samples at block positions pos, pos + 1,
// ... and caller indexes base + off[k]. Specialised by sample size,
// direction and bitmask.
template <int Bytes>
struct WordCopy {
  static inline void one(uint8_t* dst, int64_t di, const uint8_t* src, int64_t si) {
    std::memcpy(dst + di * Bytes, src + si * Bytes, Bytes);
  }
};

struct BitCopy {
  KolvaDType dtype;
  int32_t ndtype;
  inline void one(uint8_t* dst, int64_t di, const uint8_t* src, int64_t si) const {
    KolvaCopyBits(dtype, ndtype, 1, dst, di, src, si);
  }
};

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
  uint8_t* data;        // caller's samples
  uint8_t* bitmask;     // caller's bitmask, or null without a field bitmask
  uint8_t* blk;         // block samples
  uint8_t* blkmask;     // block bitmask, or null without a field bitmask
  int64_t base;         // caller index of the run's first sample
  int64_t pos;          // block position of the run's first sample
  const int64_t* off;   // caller-index offsets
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
      case 8: return runMasked(r, write, WordCopy<1>());
      case 16: return runMasked(r, write, WordCopy<2>());
      case 24: return runMasked(r, write, WordCopy<3>());
      case 32: return runMasked(r, write, WordCopy<4>());
      case 64: return runMasked(r, write, WordCopy<8>());
      default: return runMasked(r, write, BitCopy{dtype, ndtype});
    }
  }
  if (!write) {
    switch (bits) {
      case 8: return runReadPlain<1>(r.data, r.base, r.off, r.blk, r.pos, r.count);
      case 16: return runReadPlain<2>(r.data, r.base, r.off, r.blk, r.pos, r.count);
      case 24: return runReadPlain<3>(r.data, r.base, r.off, r.blk, r.pos, r.count);
      case 32: return runReadPlain<4>(r.data, r.base, r.off, r.blk, r.pos, r.count);
      case 64: return runReadPlain<8>(r.data, r.base, r.off, r.blk, r.pos, r.count);
      default: break;
    }
  } else {
    switch (bits) {
      case 8: return runWritePlain<1>(r.blk, r.pos, r.off, r.data, r.base, r.count);
      case 16: return runWritePlain<2>(r.blk, r.pos, r.off, r.data, r.base, r.count);
      case 24: return runWritePlain<3>(r.blk, r.pos, r.off, r.data, r.base, r.count);
      case 32: return runWritePlain<4>(r.blk, r.pos, r.off, r.data, r.base, r.count);
      case 64: return runWritePlain<8>(r.blk, r.pos, r.off, r.data, r.base, r.count);
      default: break;
    }
  }
  runUnmasked(r, write, BitCopy{dtype, ndtype});
}

// A box of the level walks: the 2^(H - depth) samples of level H whose HZ
// addresses share their top depth - 1 offset bits.
struct WalkBox {
  KolvaBox box;
  int depth;
};

// Stack of a level walk: each split pops one box and pushes two, at most
// one per depth stays behind.
struct WalkStack {
  WalkBox items[2 * kMaxLevels + 2];
  int size = 0;
  void push(const KolvaBox& b, int d) { items[size++] = WalkBox{b, d}; }
  WalkBox pop() { return items[--size]; }
  bool empty() const { return size == 0; }
};

// Pushes the two halves of a box split at bitmask position d, the lower
// half (the lower HZ addresses) on top.
inline void splitBox(WalkStack& stack, const KolvaFile* file, const int32_t* half, const WalkBox& w) {
  const int d = w.depth;
  const int a = file->bitmask[d];
  const int32_t h = half[d];
  KolvaBox upper = w.box, lower = w.box;
  if (a >= 0 && a < 5) {
    upper.min[a] += h;
    lower.max[a] -= h;
  }
  stack.push(upper, d + 1);
  stack.push(lower, d + 1);
}

// One sample grid of a strided copy (box, spacing, dims, buffers) with
// 64-bit strides.
struct GridRef {
  KolvaBox box;
  KolvaPoint shift;
  int64_t stride[5];
  uint8_t* data;
  uint8_t* mask;
  GridRef(KolvaBox b, KolvaPoint sh, KolvaPoint dims, uint8_t* d, uint8_t* m) : box(b), shift(sh), data(d), mask(m) {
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
void gridLoop(const KolvaBox& box, const KolvaPoint& step, const GridRef& dst, const GridRef& src, const Copy& copy) {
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
bool copyGridSamples(KolvaDType dtype, int32_t ndtype, const KolvaBox& box, const KolvaPoint& step, const GridRef& dst,
                     const GridRef& src) {
  if (!KolvaBoxIsValid(dst.box) || !KolvaBoxIsValid(src.box)) return false;
  for (int k = 0; k < 5; ++k) {
    if (step[k] <= 0 || dst.shift[k] < 0 || dst.shift[k] > 31 || src.shift[k] < 0 || src.shift[k] > 31) return false;
    if (box.min[k] > box.max[k]) return true;
  }
  switch (int64_t(KolvaDTypeBits(dtype)) * ndtype) {
    case 8: gridLoop(box, step, dst, src, WordCopy<1>()); break;
    case 16: gridLoop(box, step, dst, src, WordCopy<2>()); break;
    case 24: gridLoop(box, step, dst, src, WordCopy<3>()); break;
    case 32: gridLoop(box, step, dst, src, WordCopy<4>()); break;
    case 64: gridLoop(box, step, dst, src, WordCopy<8>()); break;
    default: gridLoop(box, step, dst, src, BitCopy{dtype, ndtype}); break;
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

// Merges one block. Returns false when a level could not be merged (no
// table or no memory), so that a write does not store a block that misses
// the caller's samples.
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

    Run run{buffers.data, mask ? buffers.bitmask : nullptr, blk.data, mask ? blk.bitmask : nullptr,
            0, 0, offs->off, 0};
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

// Frees the tables of an execution's array that are not the file's own.
void freeTables(KolvaFile* file, KolvaFastLoopTable** tables) {
  for (int H = 0; H < kTableSlots; ++H) {
    if (tables[H] && !(H < KOLVA_MAX_LEVELS && tables[H] == file->fastloop[H]))
      KolvaFreeFastLoopTable(file, tables[H]);
    tables[H] = nullptr;
  }
}

bool pollAbort(const KolvaQuery* q) { return q->abort_callback && q->abort_callback(q->abort_arg) != 0; }

// Checks the caller's buffers for n samples of field.
bool buffersFit(const KolvaField* field, KolvaQueryBuffers buffers, int64_t n) {
  const int64_t need = KolvaGetNumBytes(field->dtype, field->ndtype, n);
  if (need != 0 && (!buffers.data || buffers.data_size < need)) return false;
  if (field->bitfield) {
    const int64_t bits = KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, n);
    if (!buffers.bitmask || buffers.bitmask_size < bits) return false;
  }
  return true;
}

// Block buffers of one execution: 2^bitsperblock samples of the field and,
// for a field with a bitmask, 2^bitsperblock bits; one allocation.
struct BlockBuffers {
  uint8_t* memory = nullptr;
  KolvaQueryBuffers b{0, nullptr, 0, nullptr};

  bool allocate(const KolvaField* field, int bitsperblock) {
    const int64_t n = int64_t(1) << bitsperblock;
    const int64_t data = KolvaGetNumBytes(field->dtype, field->ndtype, n);
    const int64_t mask = field->bitfield ? KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, n) : 0;
    memory = static_cast<uint8_t*>(KOLVA_MALLOC(data + mask > 0 ? data + mask : 1));
    if (!memory) return false;
    b = KolvaMakeQueryBuffers(data, memory, mask, mask ? memory + data : nullptr);
    zero();
    return true;
  }
  void zero() {
    if (b.data) std::memset(b.data, 0, size_t(b.data_size));
    if (b.bitmask) std::memset(b.bitmask, 0, size_t(b.bitmask_size));
  }
  ~BlockBuffers() { KOLVA_FREE(memory); }
};

// Outcome of handling one block of an execution.
struct Tally {
  int64_t failed_writes = 0;  // blocks of a write that could not be stored
};

// Handles one block whose read answered result with the block in blk:
// merge (and for a write, store) it, or build it from zeros when a write
// finds it absent; a read skips blocks that failed or do not exist.
void handleBlock(KolvaFile* file, KolvaAccess* access, KolvaQuery* q, KolvaField* field, double time,
                 KolvaQueryBuffers buffers, BlockBuffers& blk, int result, int32_t format, uint64_t from,
                 uint64_t to, MergeState& ms, int write, Tally& tally) {
  if (!write) {
    if (result == KOLVA_ACCESS_DONE && !mergeBlock(file, field, buffers, q, format, blk.b, from, to, ms, 0))
      ms.failed = true;
    return;
  }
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
  if (!access->write || access->write(access, KOLVA_ACCESS_WRITE, field, time, from, to, format, blk.b) != 1)
    ++tally.failed_writes;
}

// A block range reported by a wait must be one block of this access.
bool isBlockRange(uint64_t from, uint64_t to, int b) {
  return to > from && to - from == bit(b) && (from & (bit(b) - 1)) == 0;
}

// Collects the pending blocks of an execution. Returns false when aborted.
bool drainPending(KolvaFile* file, KolvaAccess* access, KolvaQuery* q, KolvaField* field, double time,
                  KolvaQueryBuffers buffers, BlockBuffers& blk, int64_t pending, MergeState& ms, int write,
                  Tally& tally) {
  const int mode = write ? KOLVA_ACCESS_WRITE : KOLVA_ACCESS_READ;
  while (pending > 0) {
    if (pollAbort(q)) return false;
    KolvaField* f = field;
    double t = time;
    uint64_t from = 0, to = 0;
    int32_t format = 0;
    int r = access->wait ? access->wait(access, mode, &f, &t, &from, &to, &format, blk.b) : KOLVA_ACCESS_FAILED;
    if (r == KOLVA_ACCESS_PENDING) {
      KolvaPlatformSleep(1);
      continue;
    }
    --pending;
    if (!f) f = field;
    if (!isBlockRange(from, to, access->bitsperblock) || f->dtype != field->dtype || f->ndtype != field->ndtype ||
        f->bitfield != field->bitfield) {
      if (write) ++tally.failed_writes;
      continue;
    }
    handleBlock(file, access, q, f, t, buffers, blk, r, format, from, to, ms, write, tally);
  }
  return true;
}

// Ends a write execution: a write that lost blocks or whose access could not
// finish its work fails.
void finishWrite(KolvaQuery* q, const Tally& tally, int closed) {
  if (tally.failed_writes == 0 && closed) return;
  if (tally.failed_writes)
    KOLVA_LOG_ERROR("write query: %lld block(s) could not be written", static_cast<long long>(tally.failed_writes));
  else
    KOLVA_LOG_ERROR("write query: the access could not store its block tables");
  q->status = KOLVA_QUERY_FAILED;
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
    uint64_t hz = H == 0 ? 0 : bit(H - 1);
    KolvaBox s = q->aligned_box;
    KolvaPoint n;
    if (!KolvaClipBoxToLevel(&n, maxh, file, &s, H)) continue;
    WalkStack stack;
    stack.push(lb, H == 0 ? 0 : 1);
    while (!stack.empty()) {
      WalkBox w = stack.pop();
      const uint64_t count = bit(H - w.depth);
      if (!KolvaBoxIntersectsBox(w.box, s)) {
        hz += count;
        continue;
      }
      if (H - w.depth > b) {
        splitBox(stack, file, half, w);
        continue;
      }
      if (pollAbort(q)) {
        aborted = true;
        break;
      }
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
  if (!aborted) aborted = !drainPending(file, access, q, field, time, buffers, blk, pending, ms, write, tally);
  freeTables(file, tables);
  int closed = access->close ? access->close(access) : 1;
  if (aborted) {
    q->status = KOLVA_QUERY_ABORTED;
    return;
  }
  if (ms.failed && !write) KOLVA_LOG_ERROR("read query: samples of some levels could not be merged (no memory)");
  q->status = KOLVA_QUERY_FINISHED;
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

// Product of the counts, or -1 when it does not fit 62 bits.
int64_t countProduct(KolvaPoint n) {
  int64_t r = 1;
  for (int k = 0; k < 5; ++k) {
    if (n[k] <= 0) return 0;
    if (r > (int64_t(1) << 62) / n[k]) return -1;
    r *= n[k];
  }
  return r;
}

}  // namespace

void KolvaFillQueryHalf(const KolvaFile* file, int maxh, int32_t* half) {
  half[0] = 0;
  for (int i = 1; i <= maxh && i < kMaxLevels; ++i) {
    const int a = file->bitmask[i];
    half[i] = (a >= 0 && a < 5) ? KolvaGetLevelDelta(file->bitmask, maxh, i)[a] >> 1 : 0;
  }
}

KolvaQuery* KolvaCreateQuery(KolvaFile* file, KolvaBox box, int maxh, int fromh, int toh) {
  if (!file) return nullptr;
  if (maxh < file->maxh) KolvaAssertFailed(__FILE__, __LINE__, "maxh>=KolvaGetMaxH(vf)");
  if (!KolvaBoxIsValid(box) || maxh < 0 || maxh > KOLVA_MAX_MAXH) return nullptr;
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
      if (a >= 0 && a < 5) counts[a] += n[a];
    }
  }
  const int64_t total = any ? countProduct(counts) : 0;
  if (total <= 0) return nullptr;
  auto* q = static_cast<KolvaQuery*>(KOLVA_MALLOC(sizeof(KolvaQuery)));
  if (!q) return nullptr;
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

void KolvaMergeBlock(KolvaFile* file, KolvaField* field, KolvaQueryBuffers buffers, KolvaQuery* query, int format,
                     KolvaQueryBuffers block_buffers, uint64_t from, uint64_t to, KolvaFastLoopTable** tables,
                     const int32_t* half, int write) {
  if (!file || !field || !query || !tables || !half || query->mode != KOLVA_QUERY_FASTLOOP) return;
  MergeState ms(tables, half, query);
  mergeBlock(file, field, buffers, query, format, block_buffers, from, to, ms, write);
}

int KolvaMergeQueries(int mode, KolvaDType dtype, int ndtype, KolvaQuery* W, KolvaQueryBuffers W_buffers,
                      KolvaQuery* R, KolvaQueryBuffers R_buffers) {
  if (!R) return 1;
  if (!W || W->mode == KOLVA_QUERY_LOCBYLOC || R->mode == KOLVA_QUERY_LOCBYLOC || R->mode != KOLVA_QUERY_FASTLOOP ||
      W->mode != R->mode || W->maxh != R->maxh)
    return 0;
  GridRef target(W->aligned_box, W->shift, W->nsamples, W_buffers.data, W_buffers.bitmask);
  GridRef source(R->aligned_box, R->shift, R->nsamples, R_buffers.data, R_buffers.bitmask);
  if (mode == 2) {
    if (W->fromh != 0) KolvaAssertFailed(__FILE__, __LINE__, "Wquery->fromh==0");
    if (R->currenth != R->toh) KolvaAssertFailed(__FILE__, __LINE__, "Rquery->currenth==Rquery->toh");
    if (!(W->currenth < R->currenth)) KolvaAssertFailed(__FILE__, __LINE__, "Wquery->currenth<Rquery->currenth");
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

KolvaPoint KolvaQueryLocalPoint(const KolvaQuery* q, int32_t x0, int32_t x1, int32_t x2, int32_t x3, int32_t x4) {
  const int32_t x[5] = {x0, x1, x2, x3, x4};
  KolvaPoint r;
  for (int k = 0; k < 5; ++k) r[k] = int32_t((int64_t(x[k]) - q->aligned_box.min[k]) >> q->shift[k]);
  return r;
}

// ---------------------------------------------------------------------------
// Point queries

namespace {

constexpr uint64_t kOutside = ~uint64_t(0);

// Moves one sample between block position pos and caller index idx.
template <int Bytes>
struct PointWord {
  static inline void one(uint8_t* dst, int64_t di, const uint8_t* src, int64_t si) {
    std::memcpy(dst + di * Bytes, src + si * Bytes, Bytes);
  }
};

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

template <class Copy>
void movePoints(const KolvaQuery* q, const int64_t* index, const uint64_t* hz, PointRun run, uint64_t from,
                const RowMajorBlock* rm, const KolvaPoint& m, int pointdim, KolvaQueryBuffers buffers,
                KolvaQueryBuffers blk, bool mask, bool write, const Copy& copy) {
  for (int64_t k = run.first; k < run.last; ++k) {
    const int64_t src = index[k];
    int64_t pos;
    if (!rm) {
      pos = int64_t(hz[k] - from);
    } else {
      pos = 0;
      const KolvaPoint& p = q->points[src];
      for (int a = 0; a < pointdim; ++a)
        pos += ((int64_t(p[a] & m[a]) - rm->box.min[a]) >> rm->shift[a]) * rm->stride[a];
    }
    if (!write) {
      if (mask && !getBit(blk.bitmask, pos)) continue;
      copy.one(buffers.data, src, blk.data, pos);
      if (mask) setBit(buffers.bitmask, src);
    } else {
      if (mask && !getBit(buffers.bitmask, src)) continue;
      copy.one(blk.data, pos, buffers.data, src);
      if (mask) setBit(blk.bitmask, pos);
    }
  }
}

void mergePoints(KolvaFile* file, const KolvaQuery* q, KolvaField* field, const int64_t* index, const uint64_t* hz,
                 PointRun run, uint64_t from, uint64_t to, int format, const KolvaPoint& m, int pointdim,
                 KolvaQueryBuffers buffers, KolvaQueryBuffers blk, bool write) {
  RowMajorBlock rmb;
  const RowMajorBlock* rm = nullptr;
  if (format == 1) {
    const int maxh = q->maxh;
    rmb.box = KolvaBox{KolvaZToPoint(file->bitmask, maxh, KolvaHzToZ(file->bitmask, maxh, from)),
                       KolvaZToPoint(file->bitmask, maxh, KolvaHzToZ(file->bitmask, maxh, to - 1))};
    KolvaPoint dims = KolvaGetHzRangeDims(file, from, to);
    rmb.shift = KolvaGetSampleShift(rmb.box, dims);
    int64_t st = 1;
    for (int a = 0; a < 5; ++a) {
      rmb.stride[a] = st;
      st *= dims[a];
    }
    rm = &rmb;
  }
  const bool mask = field->bitfield != 0;
  const int64_t bits = int64_t(KolvaDTypeBits(field->dtype)) * field->ndtype;
  switch (bits) {
    case 8: return movePoints(q, index, hz, run, from, rm, m, pointdim, buffers, blk, mask, write, PointWord<1>());
    case 16: return movePoints(q, index, hz, run, from, rm, m, pointdim, buffers, blk, mask, write, PointWord<2>());
    case 24: return movePoints(q, index, hz, run, from, rm, m, pointdim, buffers, blk, mask, write, PointWord<3>());
    case 32: return movePoints(q, index, hz, run, from, rm, m, pointdim, buffers, blk, mask, write, PointWord<4>());
    case 64: return movePoints(q, index, hz, run, from, rm, m, pointdim, buffers, blk, mask, write, PointWord<8>());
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
  BlockBuffers* blk;
  const int64_t* index;
  const uint64_t* hz;
  int64_t valid;  // entries before the first point outside the file
  KolvaPoint m;
  int pointdim;
  int write;
  Tally tally;
};

void handlePointBlock(PointState& ps, KolvaField* field, double time, int result, int32_t format, PointRun run,
                      uint64_t from, uint64_t to) {
  BlockBuffers& blk = *ps.blk;
  if (!ps.write) {
    if (result == KOLVA_ACCESS_DONE)
      mergePoints(ps.file, ps.q, field, ps.index, ps.hz, run, from, to, format, ps.m, ps.pointdim, ps.buffers, blk.b,
                  false);
    return;
  }
  if (result == KOLVA_ACCESS_ABSENT) {
    format = field->format;
    blk.zero();
  } else if (result != KOLVA_ACCESS_DONE) {
    ++ps.tally.failed_writes;
    return;
  }
  mergePoints(ps.file, ps.q, field, ps.index, ps.hz, run, from, to, format, ps.m, ps.pointdim, ps.buffers, blk.b,
              true);
  if (!ps.access->write ||
      ps.access->write(ps.access, KOLVA_ACCESS_WRITE, field, time, from, to, format, blk.b) != 1)
    ++ps.tally.failed_writes;
}

// The run of sorted entries inside [from, to), found by binary search.
PointRun findRun(const PointState& ps, uint64_t from, uint64_t to) {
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
    KolvaField* f = ps.field;
    double t = ps.time;
    uint64_t from = 0, to = 0;
    int32_t fmt = 0;
    int r = ps.access->wait ? ps.access->wait(ps.access, mode, &f, &t, &from, &to, &fmt, ps.blk->b)
                            : KOLVA_ACCESS_FAILED;
    if (r == KOLVA_ACCESS_PENDING) {
      KolvaPlatformSleep(1);
      continue;
    }
    --pending;
    if (!f) f = ps.field;
    PointRun run = isBlockRange(from, to, b) ? findRun(ps, from, to) : PointRun{0, 0};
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
  q->currenth = fromh - 1;
  q->stride = KolvaPointStride(arrangement);
  q->shift = KolvaPointFill(0);
  q->step = KolvaPointFill(0);
  q->user_box = q->aligned_box = KolvaBoxInvalid();
  return q;
}

void KolvaSortLocs(int64_t* index, uint64_t* hz, int64_t lo, int64_t hi) {
  while (lo < hi) {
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
  int closed = access->close ? access->close(access) : 1;
  KOLVA_FREE(hz);
  KOLVA_FREE(index);
  if (aborted) {
    q->status = KOLVA_QUERY_ABORTED;
    return;
  }
  q->status = KOLVA_QUERY_FINISHED;
  if (write) finishWrite(q, ps.tally, closed);
  if (q->status == KOLVA_QUERY_FINISHED) q->currenth = q->toh;
}

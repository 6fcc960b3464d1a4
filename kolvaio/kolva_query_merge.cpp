// Block merges of the box query engine: the samples of one block moved
// between the block buffers and the caller's grid, level by level, as the
// sub-box of the level's part that the query holds (row plans for whole
// parts, the dense grid for any sub-box, position tables sample by sample,
// fastloop runs for bit-packed samples, the strided copy of row-major
// blocks), and the merge of a finished query into a finer one.
#include <emmintrin.h>

#include <atomic>
#include <cstring>

#include "kolvaio/kolva_internal.h"
#include "kolvaio/kolva_platform.h"
#include "kolvaio/kolva_query.h"
#include "kolvaio/kolva_query_internal.h"

using namespace KolvaInternal;

namespace {

std::atomic<uint64_t> g_paths[int(MergePath::Count)];

inline void countPath(MergePath p) { g_paths[int(p)].fetch_add(1, std::memory_order_relaxed); }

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

// The geometry of level H for parts of c bits, or null when the level
// cannot hold such parts or a position names no axis.
LevelGather* levelGather(MergeState& ms, const KolvaFile* file, const KolvaQuery* q, int H, int c) {
  LevelGather& lg = ms.gathers[H];
  if (lg.ready && lg.bits == c) return &lg;
  KOLVA_FREE(lg.memory);
  std::memset(&lg, 0, sizeof(lg));
  if (c > kMaxGatherBits || H - c < 1) return nullptr;
  for (int j = 0; j < c; ++j) {
    const int a = file->bitmask[H - 1 - j];
    if (a < 0 || a >= 5) return nullptr;
    if (lg.m[a]++ == 0) lg.g[a] = bitWeight(file, ms, q, H, j);
  }
  lg.delta = KolvaGetLevelDelta(file->bitmask, q->maxh, H);
  for (int a = 0; a < 5; ++a) lg.shift[a] = KolvaLog2(uint32_t(lg.delta[a]));
  lg.box = KolvaGetLevelBox(file->bitmask, q->maxh, H);
  lg.bits = c;
  lg.ready = true;
  return &lg;
}

// The position tables of a level's geometry; false when memory is short.
bool levelTables(LevelGather& lg, const KolvaFile* file, int H) {
  if (lg.memory) return true;
  int64_t total = 0;
  for (int a = 0; a < 5; ++a) total += int64_t(1) << lg.m[a];
  lg.memory = static_cast<uint32_t*>(KOLVA_MALLOC(total * 4));
  if (!lg.memory) return false;
  int axisBits[5][kMaxGatherBits];
  int seen[5] = {0, 0, 0, 0, 0};
  for (int j = 0; j < lg.bits; ++j) {
    const int a = file->bitmask[H - 1 - j];
    axisBits[a][seen[a]++] = j;
  }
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
  return true;
}

// Clips s, which lies inside the level's box, to the level's samples (as
// KolvaClipBoxToLevel does). False when it holds none.
inline bool clipToLevel(const LevelGather& lg, KolvaBox* s) {
  if (!KolvaBoxIsValid(*s)) return false;
  *s = KolvaAlignBox(*s, lg.box.min, lg.delta);
  return KolvaBoxIsValid(*s);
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

// The dense grid of level H's parts of c bits for the two-stage copies, or
// null when the fast path cannot transpose them.
const LevelDense* levelDense(MergeState& ms, const KolvaFile* file, const LevelGather& lg, int H, int c,
                             int bytes) {
  LevelDense& ld = ms.dense[H];
  if (ld.tried && ld.bits == c) return ld.plan ? &ld : nullptr;
  KolvaInternal::freeRowPlan(ld.plan);
  ld.plan = nullptr;
  ld.bits = c;
  ld.tried = true;
  if (c > KolvaInternal::kRowPlanMaxBits) return nullptr;
  int64_t t = 1;
  for (int a = 0; a < 5; ++a) {
    ld.t[a] = t;
    t <<= lg.m[a];
  }
  // Bit j of a part is bit k of the level coordinate of its axis, k
  // counting that axis's bits from the lowest address bit up.
  int64_t weight[KolvaInternal::kRowPlanMaxBits];
  int32_t seen[5] = {0, 0, 0, 0, 0};
  for (int j = 0; j < c; ++j) {
    const int a = file->bitmask[H - 1 - j];
    weight[j] = ld.t[a] << seen[a]++;
  }
  ld.plan = KolvaInternal::buildRowPlan(bytes, c, weight);
  if (ld.plan && !ld.plan->gather) {
    KolvaInternal::freeRowPlan(ld.plan);
    ld.plan = nullptr;
  }
  return ld.plan ? &ld : nullptr;
}

// The execution's dense grid, at least `bytes` long, or null.
uint8_t* denseGrid(MergeState& ms, int64_t bytes) {
  if (ms.grid_bytes >= bytes) return ms.grid;
  KOLVA_FREE(ms.grid);
  ms.grid = static_cast<uint8_t*>(KOLVA_MALLOC(bytes));
  ms.grid_bytes = ms.grid ? bytes : 0;
  return ms.grid;
}

// The sub-box of the part whose first sample is at first that holds the
// query's samples s of the level (s lies on the level's grid).
SubBox subBox(const LevelGather& lg, const KolvaPoint& first, const KolvaBox& s) {
  SubBox sb;
  for (int a = 0; a < 5; ++a) {
    sb.lo[a] = int32_t((int64_t(s.min[a]) - first[a]) >> lg.shift[a]);
    sb.n[a] = int32_t(((int64_t(s.max[a]) - s.min[a]) >> lg.shift[a]) + 1);
  }
  return sb;
}

int64_t subBoxSamples(const SubBox& sb) {
  int64_t n = 1;
  for (int a = 0; a < 5; ++a) n *= sb.n[a];
  return n;
}

// One sample of `bytes` bytes (a size without a word copy).
struct ByteCopy {
  int32_t bytes;
  inline void one(uint8_t* dst, int64_t di, const uint8_t* src, int64_t si) const {
    std::memcpy(dst + di * bytes, src + si * bytes, size_t(bytes));
  }
};

// Moves the samples of a sub-box between the part's HZ positions (blk: the
// part's first sample, bit bbit of blkmask its first bitmask bit) and the
// caller's grid, base being the caller index of the sub-box's first sample:
// rows along axis 0 over the position tables. With a bitmask a read takes
// the valid samples of the block and marks them, a write the valid samples
// of the caller.
template <bool Write, bool Mask, class Copy>
void copySubBox(const Copy& copy, uint8_t* __restrict data, uint8_t* __restrict mask, int64_t base,
                uint8_t* __restrict blk, uint8_t* __restrict blkmask, int64_t bbit, const LevelGather& lg,
                const SubBox& sb) {
  const uint32_t* p0 = lg.pos[0] + sb.lo[0];
  const int64_t n0 = sb.n[0], g0 = lg.g[0];
  for (int32_t i4 = 0; i4 < sb.n[4]; ++i4)
    for (int32_t i3 = 0; i3 < sb.n[3]; ++i3)
      for (int32_t i2 = 0; i2 < sb.n[2]; ++i2)
        for (int32_t i1 = 0; i1 < sb.n[1]; ++i1) {
          const uint32_t rowpos = lg.pos[1][sb.lo[1] + i1] | lg.pos[2][sb.lo[2] + i2] |
                                  lg.pos[3][sb.lo[3] + i3] | lg.pos[4][sb.lo[4] + i4];
          const int64_t row = base + i1 * lg.g[1] + i2 * lg.g[2] + i3 * lg.g[3] + i4 * lg.g[4];
          for (int64_t k = 0; k < n0; ++k) {
            const int64_t pos = int64_t(rowpos | p0[k]), idx = row + k * g0;
            if (!Write) {
              if (Mask && !getBit(blkmask, bbit + pos)) continue;
              copy.one(data, idx, blk, pos);
              if (Mask) setBit(mask, idx);
            } else {
              if (Mask && !getBit(mask, idx)) continue;
              copy.one(blk, pos, data, idx);
              if (Mask) setBit(blkmask, bbit + pos);
            }
          }
        }
}

template <bool Write, class Copy>
void copySubBoxMasked(bool mask, const Copy& copy, KolvaQueryBuffers buffers, int64_t base, uint8_t* blk,
                      uint8_t* blkmask, int64_t bbit, const LevelGather& lg, const SubBox& sb) {
  if (mask)
    copySubBox<Write, true>(copy, buffers.data, buffers.bitmask, base, blk, blkmask, bbit, lg, sb);
  else
    copySubBox<Write, false>(copy, buffers.data, nullptr, base, blk, nullptr, 0, lg, sb);
}

// copySubBox for a sample of `bytes` bytes.
void copySubBoxBySize(int bytes, bool write, bool mask, KolvaQueryBuffers buffers, int64_t base, uint8_t* blk,
                      uint8_t* blkmask, int64_t bbit, const LevelGather& lg, const SubBox& sb) {
#define KOLVA_SUBBOX(COPY)                                                                     \
  return write ? copySubBoxMasked<true>(mask, COPY, buffers, base, blk, blkmask, bbit, lg, sb) \
               : copySubBoxMasked<false>(mask, COPY, buffers, base, blk, blkmask, bbit, lg, sb)
  switch (bytes) {
    case 1:
      KOLVA_SUBBOX(WordCopy<1>());
    case 2:
      KOLVA_SUBBOX(WordCopy<2>());
    case 3:
      KOLVA_SUBBOX(WordCopy<3>());
    case 4:
      KOLVA_SUBBOX(WordCopy<4>());
    case 8:
      KOLVA_SUBBOX(WordCopy<8>());
    default:
      KOLVA_SUBBOX(ByteCopy{bytes});
  }
#undef KOLVA_SUBBOX
}

// Copies n bytes between buffers that do not overlap, for the short rows
// of the two-stage copies: unaligned 16-byte moves, the last one ending at
// the last byte.
inline void moveBytes(uint8_t* __restrict dst, const uint8_t* __restrict src, int64_t n) {
  // Explicit 16-byte moves; the empty statement keeps the compiler from
  // turning the loop into a library call per row.
  if (n >= 16) {
    int64_t k = 0;
    for (; k + 16 < n; k += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k)));
      __asm__ volatile("" ::: "memory");
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + n - 16),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + n - 16)));
  } else if (n >= 8) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else if (n >= 2) {
    std::memcpy(dst, src, 2);
    std::memcpy(dst + n - 2, src + n - 2, 2);
  } else if (n == 1) {
    dst[0] = src[0];
  }
}

// Rows between the fetch of a caller's row and its use.
constexpr int64_t kRowsAhead = 16;

// The rows of a sub-box between the dense grid of the part (strides t) and
// the caller's grid (steps g): whole rows of bytes when the caller's row
// has no gaps, the spread kernels for gaps of 2 and 4, else sample by
// sample.
template <int Bytes, bool Write>
void denseRows(uint8_t* __restrict data, int64_t base, const int64_t* g, uint8_t* __restrict grid,
               const int64_t* t, const SubBox& sb) {
  const int64_t n0 = sb.n[0], g0 = g[0];
  const int64_t first = sb.lo[0] + sb.lo[1] * t[1] + sb.lo[2] * t[2] + sb.lo[3] * t[3] + sb.lo[4] * t[4];
  const KolvaInternal::SpreadRows* spread =
      (g0 == 2 || g0 == 4) && n0 * Bytes >= 16 ? KolvaInternal::spreadRows(Bytes, int(g0)) : nullptr;
  if (spread) countPath(MergePath::Spread);
  // The caller's rows a few rows ahead are fetched early: blends and
  // gathers wait on their loads.
  const int64_t ahead = kRowsAhead * g[1] * Bytes, span = ((n0 - 1) * g0 + 1) * Bytes - 1;
  for (int32_t i4 = 0; i4 < sb.n[4]; ++i4)
    for (int32_t i3 = 0; i3 < sb.n[3]; ++i3)
      for (int32_t i2 = 0; i2 < sb.n[2]; ++i2)
        for (int32_t i1 = 0; i1 < sb.n[1]; ++i1) {
          uint8_t* d = data + (base + i1 * g[1] + i2 * g[2] + i3 * g[3] + i4 * g[4]) * Bytes;
          uint8_t* r = grid + (first + i1 * t[1] + i2 * t[2] + i3 * t[3] + i4 * t[4]) * Bytes;
          if (g0 != 1 || Write) {
            __builtin_prefetch(d + ahead, Write ? 0 : 1);
            __builtin_prefetch(d + ahead + span, Write ? 0 : 1);
          }
          if (g0 == 1) {
            if (Write)
              moveBytes(r, d, n0 * Bytes);
            else
              moveBytes(d, r, n0 * Bytes);
            continue;
          }
          if (spread) {
            if (Write)
              KolvaInternal::gatherSpread(*spread, d, r, n0);
            else
              KolvaInternal::copySpread(*spread, d, r, n0);
            continue;
          }
          for (int64_t k = 0; k < n0; ++k) {
            if (Write)
              std::memcpy(r + k * Bytes, d + k * g0 * Bytes, Bytes);
            else
              std::memcpy(d + k * g0 * Bytes, r + k * Bytes, Bytes);
          }
        }
}

void denseRowsBySize(int bytes, bool write, uint8_t* data, int64_t base, const int64_t* g, uint8_t* grid,
                     const int64_t* t, const SubBox& sb) {
  switch (bytes) {
    case 1:
      return write ? denseRows<1, true>(data, base, g, grid, t, sb)
                   : denseRows<1, false>(data, base, g, grid, t, sb);
    case 2:
      return write ? denseRows<2, true>(data, base, g, grid, t, sb)
                   : denseRows<2, false>(data, base, g, grid, t, sb);
    case 4:
      return write ? denseRows<4, true>(data, base, g, grid, t, sb)
                   : denseRows<4, false>(data, base, g, grid, t, sb);
    default:
      return write ? denseRows<8, true>(data, base, g, grid, t, sb)
                   : denseRows<8, false>(data, base, g, grid, t, sb);
  }
}

// Parts whose sub-box holds less than this share of their samples are
// copied sample by sample: the two-stage copy transposes the whole part.
constexpr int kDenseShareLog = 5;

// The fast paths of a part without a bitmask, samples of 1, 2, 4 or 8
// bytes: a whole part goes straight between its HZ order and the caller's
// grid with the level's row plan when it has one (a gather for a write
// needs rows without gaps); any other part, and a sub-box, through the
// dense grid. Returns false when none applies (the caller then copies the
// part sample by sample).
bool mergeFast(MergeState& ms, const KolvaFile* file, const KolvaQuery* q, int H, int c, int bytes,
               const LevelGather& lg, const SubBox& sb, bool whole, uint8_t* data, int64_t base,
               uint8_t* part, bool write) {
  if (KolvaInternal::rowKernel() == KolvaInternal::RowKernel::Scalar) return false;
  if (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8) return false;
  if (whole) {
    const KolvaInternal::RowPlan* plan = levelPlan(ms, file, q, H, c, bytes);
    if (plan && !write && KolvaInternal::copyRows(*plan, data, base, part)) {
      countPath(MergePath::DirectCopy);
      return true;
    }
    if (plan && write && KolvaInternal::gatherRows(*plan, data, base, part)) {
      countPath(MergePath::DirectGather);
      return true;
    }
  } else if ((subBoxSamples(sb) << kDenseShareLog) < (int64_t(1) << c)) {
    return false;
  }
  const LevelDense* ld = levelDense(ms, file, lg, H, c, bytes);
  uint8_t* grid = ld ? denseGrid(ms, int64_t(bytes) << c) : nullptr;
  if (!grid) return false;
  if (!write) {
    KolvaInternal::copyRows(*ld->plan, grid, 0, part);
    denseRowsBySize(bytes, false, data, base, lg.g, grid, ld->t, sb);
    countPath(MergePath::DenseCopy);
  } else {
    if (!whole) KolvaInternal::copyRows(*ld->plan, grid, 0, part);
    denseRowsBySize(bytes, true, data, base, lg.g, grid, ld->t, sb);
    KolvaInternal::gatherRows(*ld->plan, grid, 0, part);
    countPath(MergePath::DenseGather);
  }
  return true;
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
  if (format == 1) {
    countPath(MergePath::RowMajor);
    return mergeRowMajor(file, field, buffers, q, blk, from, to, hstart, hend, write);
  }

  const int c = KolvaLog2(to - from);
  const bool mask = field->bitfield != 0;
  const int64_t bits = int64_t(KolvaDTypeBits(field->dtype)) * field->ndtype;
  bool ok = true;
  for (int H = hstart; H <= hend; ++H) {
    uint64_t a = from, b = to - 1;
    if (from == 0) {
      a = H == 0 ? 0 : bit(H - 1);
      b = H == 0 ? 0 : bit(H) - 1;
    }
    // Samples of whole bytes: the level's part of the block (the whole
    // block, or in block 0 the 2^(H-1) samples of level H) is copied as the
    // sub-box that holds the query's samples, through the fast paths when
    // they apply, else over the position tables.
    const int cbits = from != 0 ? c : H - 1;
    LevelGather* lg = H > 0 && bits > 0 && bits % 8 == 0 ? levelGather(ms, file, q, H, cbits) : nullptr;
    KolvaBox lb;
    if (lg && from == 0) {
      lb = lg->box;
    } else {
      lb = KolvaBox{KolvaZToPoint(file->bitmask, maxh, KolvaHzToZ(file->bitmask, maxh, a)),
                    KolvaZToPoint(file->bitmask, maxh, KolvaHzToZ(file->bitmask, maxh, b))};
    }
    KolvaBox s = KolvaBoxIntersection(q->aligned_box, lb);
    KolvaPoint n;
    if (lg ? !clipToLevel(*lg, &s) : !KolvaBoxIsValid(s) || !KolvaClipBoxToLevel(&n, maxh, file, &s, H))
      continue;
    if (lg) {
      const int bytes = int(bits / 8);
      uint8_t* part = blk.data + int64_t(a - from) * bytes;
      const SubBox sb = subBox(*lg, lb.min, s);
      const bool whole = subBoxSamples(sb) == (int64_t(1) << cbits);
      const int64_t base = gridIndex(q, ms.st, s.min);
      if (!mask &&
          mergeFast(ms, file, q, H, cbits, bytes, *lg, sb, whole, buffers.data, base, part, write != 0))
        continue;
      if (levelTables(*lg, file, H)) {
        copySubBoxBySize(bytes, write != 0, mask, buffers, base, part, mask ? blk.bitmask : nullptr,
                         int64_t(a - from), *lg, sb);
        countPath(MergePath::SubBox);
        continue;
      }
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
    if (H > 0) countPath(MergePath::Walk);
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

uint64_t mergePathCount(MergePath p) { return g_paths[int(p)].load(std::memory_order_relaxed); }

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

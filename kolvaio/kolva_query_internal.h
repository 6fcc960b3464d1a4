// Internals of the query engines, not part of the library's interface: the
// row copies and the pieces the engine's sources share (the tests use the
// row copies).
//
// Row copies: the fast path that moves the samples of a level of a block (a
// part, samples in HZ order) between the block and a row-major grid with
// byte shuffles, in both directions.
//
// The grid index of the sample at position p of such a part is additive
// over the bits of p: base + sum over the set bits j of weight[j]. The bits
// whose weights are g, 2g, 4g, ... (g = the smallest weight, 1 or 2 or 4)
// form rows of the grid. A plan gathers 16 bytes of consecutive samples per
// register, shuffles and transposes a few registers so that each one holds
// a row piece, and stores it (g = 1) or blends it into the grid's row
// (g > 1); for g = 1 the same plan runs backwards (gatherRows). The block
// merges use plans on the caller's grid for parts that lie wholly inside
// the query, and on a dense grid of the part's own extents (g = 1) for any
// other part, whose rows are then copied to or from the caller's rows
// (spread over gaps of 2 or 4 with copySpread and gatherSpread). Parts that
// do not fit (other sample sizes, too few row bits, a bitmask) keep the
// engine's general copy loops.
#ifndef KOLVAIO_KOLVA_QUERY_INTERNAL_H
#define KOLVAIO_KOLVA_QUERY_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_foundation.h"
#include "kolvaio/kolva_query.h"

namespace KolvaInternal {

// Copy kernels. Auto is the best one the processor runs; Scalar turns the
// row copies off, so that the general copy loops do every part.
enum class RowKernel { Auto = 0, Scalar = 1, Ssse3 = 2, Avx2 = 3 };

// Chooses the kernel of all later copies (a test switch; Auto at start).
// Returns false, changing nothing, when the processor cannot run it. Not to
// be called while queries run on other threads.
bool setRowKernel(RowKernel kernel);

// The kernel in use, Auto resolved.
RowKernel rowKernel();

// True when the processor runs the kernel.
bool rowKernelSupported(RowKernel kernel);

// Parts copied by copyRows and gatherRows since the program started, in all
// threads (lets the tests see that the fast path ran).
uint64_t rowCopyCount();

// How the block merges moved the parts of blocks (a part: the samples of
// one level in one block), counted since the program started in all
// threads, so that the tests see which copies ran.
enum class MergePath {
  DirectCopy,    // a whole part to the caller's grid with its row plan
  DirectGather,  // a whole part from the caller's grid with its row plan
  DenseCopy,     // a part or sub-box to the caller's grid through the dense grid
  DenseGather,   // a part or sub-box from the caller's grid through the dense grid
  Spread,        // dense-grid rows to or from caller rows with gaps of 2 or 4
  SubBox,        // a part or sub-box sample by sample over the position tables
  Walk,          // a part split into fastloop runs (bit-packed samples)
  RowMajor,      // the levels of a row-major block
  Count
};

// Parts merged through path p so far.
uint64_t mergePathCount(MergePath p);

// The largest part a plan is built for, in address bits.
constexpr int kRowPlanMaxBits = 24;

// How to copy one kind of part: made once per level of an execution by
// buildRowPlan, used for every part of that level, freed by freeRowPlan.
// A group is 2^regs_log registers of 16 bytes; after the shuffle and the
// transpose, register j of a group holds one row piece of 16 / bytes
// samples, caller index row_dst[j] + gap * i for its sample i.
struct RowPlan {
  int32_t bytes;              // sample size: 1, 2, 4 or 8
  int32_t bits;               // address bits of the part
  int32_t regs_log;           // registers per group: 2^regs_log
  int32_t gap;                // caller-index step inside a row: 1, 2 or 4
  int32_t windows;            // windows per row, 1 to 4; 0: one, its bytes already in caller order
  uint8_t pre[16];            // shuffle of a loaded register
  uint8_t place[4][16];       // per window: where the row's bytes go (0x80: nowhere)
  uint8_t keep[4][16];        // per window: 0xFF where the caller's bytes stay
  int32_t window_at[4];       // first caller index of each window past the row's first
  uint32_t reg_src[16];       // byte offset of each register of a group
  int64_t row_dst[16];        // caller-index offset of each transposed register's row
  int32_t inner_n, outer_n;   // groups: inner_n * outer_n
  const uint32_t* inner_src;  // byte offsets of the groups: inner_src[i] + outer_src[o]
  const uint32_t* outer_src;
  const int64_t* inner_dst;  // caller-index offsets of the groups
  const int64_t* outer_dst;
  // The gather direction (caller to part), for plans whose rows have no
  // gaps: register i is loaded from the row at caller offset gather_row[i]
  // and shuffled by gather_load; after the transpose register t is
  // shuffled by gather_store and stored at reg_src[t].
  int32_t gather;  // 1 when gatherRows can run the plan
  uint8_t gather_load[16];
  uint8_t gather_store[16];
  int64_t gather_row[16];
};

// Builds the plan of a part of 2^bits samples of `bytes` bytes whose bit j
// moves the caller index by weight[j]. The weights must be those of a box of
// the caller's row-major grid, as the engine computes them: then no two
// samples share an index and no row of the part lies between the samples of
// another, which the windows of rows with gaps rely on. Returns the plan (one allocation
// through the memory hook, freed by freeRowPlan), or null when the part does
// not fit the fast path or memory is short.
RowPlan* buildRowPlan(int bytes, int bits, const int64_t* weight);

// Frees a plan; null is fine.
void freeRowPlan(RowPlan* plan);

// Copies every sample of a part (src: its first sample) into the caller's
// samples data, the first sample at caller index base, with the kernel in
// use. Returns false, copying nothing, when that kernel is Scalar.
bool copyRows(const RowPlan& plan, uint8_t* data, int64_t base, const uint8_t* src);

// The inverse of copyRows: gathers every sample of the part (dst: its first
// sample) from the caller's samples data, the first at caller index base.
// Returns false, copying nothing, when the kernel is Scalar or the plan has
// no gather direction (rows with gaps).
bool gatherRows(const RowPlan& plan, const uint8_t* data, int64_t base, uint8_t* dst);

// Runs of samples of `bytes` bytes (1, 2, 4 or 8) between a dense run and
// caller samples gap (2 or 4) samples apart, the caller's samples between
// them left alone. spreadRows gives the kernel of a size and gap, or null
// when the kernel in use is Scalar or none fits; copySpread moves n samples
// from the dense run to the caller, gatherSpread back.
struct SpreadRows;
const SpreadRows* spreadRows(int bytes, int gap);
void copySpread(const SpreadRows& rows, uint8_t* caller, const uint8_t* dense, int64_t n);
void gatherSpread(const SpreadRows& rows, const uint8_t* caller, uint8_t* dense, int64_t n);

// The references of the tests, sample by sample from the additive weights
// (slow): gatherRowsReference is the inverse of copyRowsReference.
void gatherRowsReference(int bytes, int bits, const int64_t* weight, const uint8_t* data, int64_t base,
                         uint8_t* dst);

void copyRowsReference(int bytes, int bits, const int64_t* weight, uint8_t* data, int64_t base,
                       const uint8_t* src);

// ---------------------------------------------------------------------------
// Pieces shared by the box engine (kolva_query.cpp), the block merges
// (kolva_query_merge.cpp) and the point engine (kolva_query_point.cpp).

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

inline Strides strides64(KolvaPoint n) {
  Strides r;
  int64_t s = 1;
  for (int k = 0; k < 5; ++k) {
    r.s[k] = s;
    s *= n[k] > 0 ? n[k] : 1;
  }
  return r;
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
// The same tables copy any sub-box of the part: rows i0 = lo0 .. lo0 + n0 - 1
// at every (i1, ..., i4) of the sub-box.
// The geometry is made once per level and execution, the tables only for
// levels that copy sample by sample.
struct LevelGather {
  uint32_t* memory;  // the five position tables, one allocation; null until built
  uint32_t* pos[5];  // 2^m[a] block positions per axis
  int32_t m[5];      // block bits of each axis
  int64_t g[5];      // caller-index step of one coordinate on each axis
  int32_t shift[5];  // log2 of the level's sample spacing per axis
  KolvaPoint delta;  // the level's sample spacing
  KolvaBox box;      // the level's box (KolvaGetLevelBox)
  int32_t bits;      // block bits the geometry was made for
  bool ready;        // geometry made for `bits`
};

// The part of a level's grid inside a block that a merge moves: per axis
// the first coordinate (in samples of the level's grid, from the part's
// first sample) and the count.
struct SubBox {
  int32_t lo[5];
  int32_t n[5];
};

// Two-stage copies of a level: the part is transposed (row plan with gap 1)
// between its HZ order and a dense row-major grid of its own extents (axis
// 0 fastest, strides t), and that grid's rows are copied to or from the
// caller's rows. Any sub-box of the part goes this way, for reads and
// writes.
struct LevelDense {
  KolvaInternal::RowPlan* plan;  // the part in HZ order <-> the dense grid, or null
  int64_t t[5];                  // strides of the dense grid
  int32_t bits;
  bool tried;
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
  LevelDense dense[kMaxLevels];
  uint8_t* grid;       // the dense grid of the two-stage copies, or null
  int64_t grid_bytes;  // its size
  bool failed;         // a merge could not get what it needed (a table, memory)

  MergeState(KolvaFastLoopTable** t, const int32_t* h, const KolvaQuery* q)
      : tables(t), half(h), grid(nullptr), grid_bytes(0), failed(false) {
    st = strides64(q->nsamples);
    std::memset(levels, 0, sizeof(levels));
    std::memset(gathers, 0, sizeof(gathers));
    std::memset(plans, 0, sizeof(plans));
    std::memset(dense, 0, sizeof(dense));
  }
  ~MergeState() {
    for (LevelOffsets& l : levels) KOLVA_FREE(l.off);
    for (LevelGather& g : gathers) KOLVA_FREE(g.memory);
    for (LevelPlan& p : plans) KolvaInternal::freeRowPlan(p.plan);
    for (LevelDense& d : dense) KolvaInternal::freeRowPlan(d.plan);
    KOLVA_FREE(grid);
  }
  MergeState(const MergeState&) = delete;
  MergeState& operator=(const MergeState&) = delete;
};

// Merges one block [from, to) stored with block format `format` between
// blk and the query's buffers (block to caller for a read, caller to block
// for a write). Returns false when a level could not be merged (no table or
// no memory), so that a write does not store a block that misses the
// caller's samples.
bool mergeBlock(KolvaFile* file, KolvaField* field, KolvaQueryBuffers buffers, KolvaQuery* q, int format,
                KolvaQueryBuffers blk, uint64_t from, uint64_t to, MergeState& ms, int write);

// Frees the tables of an execution's array that are not the file's own.
void freeTables(KolvaFile* file, KolvaFastLoopTable** tables);

// One sample moved from sample index si of src to sample index di of dst:
// word copies by sample size, and a bit copy for the other sizes.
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

// True when the query's abort callback asks to stop.
inline bool pollAbort(const KolvaQuery* q) {
  return q->abort_callback && q->abort_callback(q->abort_arg) != 0;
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

// A block range reported by a wait must be one block of this access.
inline bool isBlockRange(uint64_t from, uint64_t to, int b) {
  return to > from && to - from == bit(b) && (from & (bit(b) - 1)) == 0;
}

// Checks the caller's buffers for n samples of field.
inline bool buffersFit(const KolvaField* field, KolvaQueryBuffers buffers, int64_t n) {
  const int64_t need = KolvaGetNumBytes(field->dtype, field->ndtype, n);
  if (need != 0 && (!buffers.data || buffers.data_size < need)) return false;
  if (field->bitfield) {
    const int64_t bits = KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, n);
    if (!buffers.bitmask || buffers.bitmask_size < bits) return false;
  }
  return true;
}

// Ends a write execution: a write that lost blocks or whose access could not
// finish its work fails.
inline void finishWrite(KolvaQuery* q, const Tally& tally, int closed) {
  if (tally.failed_writes == 0 && closed) return;
  if (tally.failed_writes)
    KOLVA_LOG_ERROR("write query: %lld block(s) could not be written",
                    static_cast<long long>(tally.failed_writes));
  else
    KOLVA_LOG_ERROR("write query: the access could not store its block tables");
  q->status = KOLVA_QUERY_FAILED;
}

// Product of the counts, or -1 when it does not fit 62 bits.
inline int64_t countProduct(KolvaPoint n) {
  int64_t r = 1;
  for (int k = 0; k < 5; ++k) {
    if (n[k] <= 0) return 0;
    if (r > (int64_t(1) << 62) / n[k]) return -1;
    r *= n[k];
  }
  return r;
}

}  // namespace KolvaInternal

#endif  // KOLVAIO_KOLVA_QUERY_INTERNAL_H

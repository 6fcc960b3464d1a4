// Row copies of the box query engine: the fast path that moves a whole
// level of a block (a part that lies wholly inside the query, samples in HZ
// order) into the caller's grid with byte shuffles. Not part of the
// library's interface; kolva_query.cpp and the tests use it.
//
// The caller-grid index of the sample at position p of such a part is
// additive over the bits of p: base + sum over the set bits j of weight[j].
// The bits whose weights are g, 2g, 4g, ... (g = the smallest weight, 1 or
// 2 or 4) form rows of the caller's grid. A plan gathers 16 bytes of
// consecutive samples per register, shuffles and transposes a few registers
// so that each one holds a row piece, and stores it (g = 1) or blends it
// into the caller's row (g > 1). Parts that do not fit (other sample sizes,
// too few row bits, a larger g) keep the engine's general copy loops.
#ifndef KOLVAIO_KOLVA_QUERY_INTERNAL_H
#define KOLVAIO_KOLVA_QUERY_INTERNAL_H

#include <cstdint>

namespace KolvaInternal {

// Copy kernels. Auto is the best one the processor runs; Scalar turns the
// fast path off, so that the general copy loops do every part.
enum class RowKernel { Auto = 0, Scalar = 1, Ssse3 = 2, Avx2 = 3 };

// Chooses the kernel of all later copies (a test switch; Auto at start).
// Returns false, changing nothing, when the processor cannot run it. Not to
// be called while queries run on other threads.
bool setRowKernel(RowKernel kernel);

// The kernel in use, Auto resolved.
RowKernel rowKernel();

// True when the processor runs the kernel.
bool rowKernelSupported(RowKernel kernel);

// Parts copied by copyRows since the program started, in all threads (lets
// the tests see that the fast path ran).
uint64_t rowCopyCount();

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

// Copies the part sample by sample from the additive weights (the
// reference of the tests; slow).
void copyRowsReference(int bytes, int bits, const int64_t* weight, uint8_t* data, int64_t base,
                       const uint8_t* src);

}  // namespace KolvaInternal

#endif  // KOLVAIO_KOLVA_QUERY_INTERNAL_H

// Query engines of the storage library: the box query engine (all samples
// of a box at a range of levels, read, written or carried from a coarser
// query into a finer one) and the point query engine (the samples at a list
// of points). The per-level fastloop tables they walk with are in kolva.h.
//
// The engines are plain functions over plain records. They run on the
// calling thread, take no locks and keep no state between calls except what
// the query record holds. One query must not be executed by two threads at
// once; any number of queries may share one KolvaFile (its tables are only
// read).
#ifndef KOLVAIO_KOLVA_QUERY_H
#define KOLVAIO_KOLVA_QUERY_H

#include <cstdint>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_foundation.h"
#include "kolvaio/kolva_io.h"

// ---------------------------------------------------------------------------
// Queries

// Query modes.
enum {
  KOLVA_QUERY_FASTLOOP = 1,  // all samples of a box at a range of levels
  KOLVA_QUERY_LOCBYLOC = 2   // the samples at a list of points
};

// Query statuses.
enum {
  KOLVA_QUERY_CREATED = 1,
  KOLVA_QUERY_RUNNING = 2,
  KOLVA_QUERY_FAILED = 3,
  KOLVA_QUERY_ABORTED = 4,
  KOLVA_QUERY_FINISHED = 5
};

// Abort callback: polled on the query's thread; nonzero means stop.
typedef int (*KolvaQueryAbortFunc)(void* arg);

// One query. Allocated zero-filled by KolvaCreateQuery or
// KolvaCreateLocQuery and owned by the caller until KolvaFreeQuery; the
// point list and the buffers always stay the caller's.
//
// The samples of a box query are the points aligned_box.min + i * step (i
// per axis from 0 to nsamples - 1): all samples of the levels fromh to toh
// inside user_box. Grid index i sits at sample index sum_k i_k * stride_k
// of the caller's buffers (64-bit; the 32-bit stride field wraps for grids
// beyond 2^31 samples, the engine computes its own 64-bit strides). The data
// buffer holds the samples back to back, bit-packed when a sample is not a
// whole number of bytes, at least KolvaGetNumBytes(dtype, ndtype,
// totsamples) bytes; for a field with a bitmask the bitmask buffer holds one
// bit per sample (bit i & 7 of byte i >> 3).
struct KolvaQuery {
  int32_t mode;                      // KOLVA_QUERY_FASTLOOP or KOLVA_QUERY_LOCBYLOC
  KolvaBox user_box;                 // the box asked for (the unset box for a point query)
  KolvaBox aligned_box;              // bounding box of the query's samples
  int32_t maxh;                      // maximum level of all HZ arithmetic, at least the file's maxh
  int32_t fromh;                     // first level
  int32_t toh;                       // last level
  int32_t currenth;                  // last level done: fromh - 1 at creation, toh once finished
  KolvaPoint nsamples;               // samples per axis of the grid (the arrangement of a point query)
  int64_t totsamples;                // product of nsamples
  KolvaPoint shift;                  // log2 of the grid spacing per axis (0 for a point query)
  KolvaPoint step;                   // 2^shift per axis (0 for a point query)
  KolvaPoint stride;                 // row-major strides of nsamples (32-bit)
  KolvaQueryAbortFunc abort_callback;  // or null
  void* abort_arg;                   // passed to abort_callback
  int32_t status;                    // KOLVA_QUERY_*
  KolvaPoint* points;                // point list of a point query (caller's), null for a box query
};

// Creates a box query of the samples of levels fromh..toh (either 0..toh or
// one single level fromh == toh) inside box, with HZ arithmetic at maxh.
// maxh below the file's maxh is a programming error (fatal-error hook,
// "maxh>=KolvaGetMaxH(vf)"). Returns null when the box is invalid, maxh is
// negative or above 63, the level range is unusable, or the box holds no
// sample of those levels (levels beyond maxh hold none). Free the result
// with KolvaFreeQuery.
KolvaQuery* KolvaCreateQuery(KolvaFile* file, KolvaBox box, int maxh, int fromh, int toh);

// Frees the record only (null is fine); the file is not used.
void KolvaFreeQuery(KolvaFile* file, KolvaQuery* query);

// Executes the query: reads the samples of the levels currenth + 1 to toh of
// field at time through access into buffers. Blocks that fail to read or do
// not exist are skipped (their samples keep their previous content) and the
// query still finishes. Returns the status: KOLVA_QUERY_FINISHED (currenth =
// toh), KOLVA_QUERY_ABORTED (the abort callback answered nonzero; currenth
// unchanged, samples merged so far stay) or KOLVA_QUERY_FAILED (missing or
// too small buffers, no memory, an unknown mode). The access's close
// callback ends every execution that passed the buffer checks.
int KolvaReadQuery(KolvaFile* file, KolvaAccess* access, KolvaQuery* query, KolvaField* field, double time,
                   KolvaQueryBuffers buffers);

// Executes the query as a write: every touched block is read (mode 'w'),
// the caller's samples are merged into it (with a bitmask only those whose
// caller bit is set) and the block is written back. A block that does not
// exist yet (KOLVA_ACCESS_ABSENT) starts from zeros in the field's format; a
// block that exists but cannot be read is not overwritten. Returns
// KOLVA_QUERY_FINISHED only when every touched block was written and the
// access's close succeeded; otherwise KOLVA_QUERY_FAILED (after writing all
// the blocks it could, one "ERROR" line logged; currenth unchanged) or
// KOLVA_QUERY_ABORTED.
int KolvaWriteQuery(KolvaFile* file, KolvaAccess* access, KolvaQuery* query, KolvaField* field, double time,
                    KolvaQueryBuffers buffers);

// Carries the samples of a source query R into a target query W (mode 1:
// the samples of R's grid inside W's box; mode 2: every sample of W's grid
// from R, which must be finished and cover W's box). W's currenth becomes
// R's, so executing W afterwards reads only the levels R lacked. Returns 1
// when merged (also for a null R), 0 when refused (null W, a point query,
// different modes or maxh) or when the copy failed.
int KolvaMergeQueries(int mode, KolvaDType dtype, int ndtype, KolvaQuery* W, KolvaQueryBuffers W_buffers,
                      KolvaQuery* R, KolvaQueryBuffers R_buffers);

// Moves the samples of the block [from, to) (stored with block format
// format: 0 HZ order, 1 row-major box) between block_buffers and the
// query's buffers, for the levels currenth + 1 to toh: block to caller for a
// read (write 0), caller to block for a write (write 1). tables is an array
// of 513 per-level table pointers (null entries are filled from the file's
// tables or created; the caller frees created ones with
// KolvaFreeFastLoopTable) and half an array of at least maxh + 1 int32
// filled by KolvaFillQueryHalf.
void KolvaMergeBlock(KolvaFile* file, KolvaField* field, KolvaQueryBuffers buffers, KolvaQuery* query, int format,
                     KolvaQueryBuffers block_buffers, uint64_t from, uint64_t to, KolvaFastLoopTable** tables,
                     const int32_t* half, int write);

// Fills half[1..maxh] with the coordinate value of each bitmask position
// (half the level delta on the position's axis); half[0] = 0.
void KolvaFillQueryHalf(const KolvaFile* file, int maxh, int32_t* half);

// Grid index of a point of the query: per axis (coordinate -
// aligned_box.min) >> shift.
KolvaPoint KolvaQueryLocalPoint(const KolvaQuery* query, int32_t x0, int32_t x1, int32_t x2, int32_t x3,
                                int32_t x4);

// ---------------------------------------------------------------------------
// Point queries

// Creates a point query of totsamples = product of arrangement points,
// snapped to the grid of levels 0..toh. maxh must be the file's maxh and
// fromh 0 (programming errors: fatal-error hook, "maxh==KolvaGetMaxH(vf)",
// "fromh==0"). A toh above maxh is taken as maxh. Returns null for an
// arrangement without points, a negative toh or no memory. Set points (an
// array of totsamples KolvaPoint, the caller's) before executing; the
// sample of point k goes to index k of the caller's buffers.
KolvaQuery* KolvaCreateLocQuery(KolvaFile* file, KolvaPoint arrangement, int maxh, int fromh, int toh);

// Sorts hz[lo..hi] in increasing order, moving index[] along (quicksort,
// not stable).
void KolvaSortLocs(int64_t* index, uint64_t* hz, int64_t lo, int64_t hi);

// Executes a point query (reached through KolvaReadQuery and
// KolvaWriteQuery, which set KOLVA_QUERY_RUNNING first): every block that
// holds one of the points is requested once, in increasing HZ order. Points
// outside the file's box are neither read nor written. Sets the query's
// status as the box engine does.
void KolvaExecuteLocQuery(KolvaFile* file, KolvaAccess* access, KolvaQuery* query, KolvaField* field, double time,
                          KolvaQueryBuffers buffers, int write);

#endif  // KOLVAIO_KOLVA_QUERY_H

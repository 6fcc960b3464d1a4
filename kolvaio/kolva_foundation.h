// Base of the Kolva storage library: the three process-wide hooks (memory,
// log, fatal error), library start and end, sample types, five-dimensional
// points and boxes, caller buffers, path helpers and the sample copies that
// the query engines use to move samples between grids.
//
// The library is a set of plain functions over plain records. It starts no
// threads and takes no locks; the only state kept here is the three hook
// pointers, the initialised flag and the start time, written by the owner of
// the process before and after all other use.
#ifndef KOLVAIO_KOLVA_FOUNDATION_H
#define KOLVAIO_KOLVA_FOUNDATION_H

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define KOLVA_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KOLVA_PRINTF_LIKE(fmt, args)
#endif

// ---------------------------------------------------------------------------
// Hooks

// Memory hook: one entry point for allocate, resize and free.
//   old == null, size > 0: allocate size bytes;
//   old != null, size > 0: resize, contents kept up to the smaller size;
//   size == 0: free old (null in, null out).
// Returns the block, or null when it cannot be provided (a failed resize
// leaves old valid). file and line name the calling source line.
typedef void* (*KolvaMallocFunc)(const char* file, int line, void* old, int64_t size);

// Log hook: one line with category (for example "NKOLVAIO") and level ("INFO"
// or "ERROR"); format and the further arguments are printf-style.
typedef void (*KolvaLogFunc)(const char* file, int line, const char* category, const char* level,
                             const char* format, ...) KOLVA_PRINTF_LIKE(5, 6);

// Fatal-error hook: logs the printf-style message and ends the process. It
// never returns.
typedef void (*KolvaRaiseErrorFunc)(const char* file, int line, const char* format, ...)
    KOLVA_PRINTF_LIKE(3, 4);

// The hooks. The owner of the process may point them at its own functions
// before KolvaInitialize and must not change them afterwards.
extern KolvaMallocFunc KolvaMallocHook;          // default KolvaDefaultMalloc
extern KolvaLogFunc KolvaLogHook;                // default KolvaDefaultLog
extern KolvaRaiseErrorFunc KolvaRaiseErrorHook;  // default KolvaRaiseError

// Default memory hook over the runtime's malloc/realloc/free. A negative size
// returns null silently; a size beyond what the platform can address logs
// "Requested to allocate memory too big for the current OS" (category
// "KOLVAIO", level "ERROR") and returns null; a failed allocation logs
// "Cannot malloc memory of size %dkb" (or "Cannot realloc ...") and returns
// null. Never ends the process.
void* KolvaDefaultMalloc(const char* file, int line, void* old, int64_t size);

// Default log hook: writes "%04.3f %8s %5s %s\n" (seconds since
// KolvaInitialize, category, level, message) to standard error and flushes.
// Messages are cut at 1023 characters. file and line are not written.
void KolvaDefaultLog(const char* file, int line, const char* category, const char* level,
                     const char* format, ...) KOLVA_PRINTF_LIKE(5, 6);

// Default fatal-error hook: logs "KolvaRaiseError at %s. Error message: %s"
// (category "NKOLVIIO", level "ERROR") through KolvaLogHook and exits with -1.
[[noreturn]] void KolvaRaiseError(const char* file, int line, const char* format, ...)
    KOLVA_PRINTF_LIKE(3, 4);

// Calls KolvaRaiseErrorHook with the failed expression text; never returns
// (the process is aborted should a hook return). Used by KOLVA_ASSERT.
[[noreturn]] void KolvaAssertFailed(const char* file, int line, const char* expression);

// Checks an internal invariant; a failure is fatal and never recoverable.
#define KOLVA_ASSERT(expr) ((expr) ? (void)0 : KolvaAssertFailed(__FILE__, __LINE__, #expr))

// Allocation and log shorthands: every call passes its own file and line.
#define KOLVA_MALLOC(size) KolvaMallocHook(__FILE__, __LINE__, nullptr, int64_t(size))
#define KOLVA_REALLOC(ptr, size) KolvaMallocHook(__FILE__, __LINE__, (ptr), int64_t(size))
#define KOLVA_FREE(ptr) ((void)KolvaMallocHook(__FILE__, __LINE__, (ptr), 0))
#define KOLVA_LOG_INFO(...) KolvaLogHook(__FILE__, __LINE__, "NKOLVAIO", "INFO", __VA_ARGS__)
#define KOLVA_LOG_ERROR(...) KolvaLogHook(__FILE__, __LINE__, "NKOLVAIO", "ERROR", __VA_ARGS__)

// ---------------------------------------------------------------------------
// Start and end

// The revision number that the library logs and the data-server messages
// carry.
enum { KOLVA_SVN_REVISION = 8746 };

// First call: records the start time, logs the banner, the revision and the
// pointer width (category "NKOLVAIO", level "INFO") and initialises FreeImage.
// Later calls do nothing. Returns 1.
int KolvaInitialize();

// When initialised: clears the flag, releases FreeImage and logs
// "KolvaShutdown()". Returns 1.
int KolvaShutdown();

// ---------------------------------------------------------------------------
// Sample types

// Sample type code: bits per component in bits 0 to 15, bit 16 floating
// point, bit 17 signed integer. 0 names no type.
typedef int32_t KolvaDType;

enum : KolvaDType {
  KOLVA_DTYPE_BIT = 0x1,  // the one-bit type of validity bitmasks
  KOLVA_DTYPE_UINT8 = 0x8,
  KOLVA_DTYPE_INT8 = 0x20008,
  KOLVA_DTYPE_UINT16 = 0x10,
  KOLVA_DTYPE_INT16 = 0x20010,
  KOLVA_DTYPE_UINT32 = 0x20,
  KOLVA_DTYPE_INT32 = 0x20020,
  KOLVA_DTYPE_FLOAT32 = 0x10020,
  KOLVA_DTYPE_FLOAT64 = 0x10040
};

// Bits per component of a type code.
inline int32_t KolvaDTypeBits(KolvaDType dtype) { return dtype & 0xFFFF; }

// Type code of a type text such as "uint8", "int16" or "float32"; 0 for null,
// empty or unknown text (plain "float", "double", "int"). A leading "u"
// before "float" is ignored.
KolvaDType KolvaParseDType(const char* text);

// Bytes of n samples of ndtype components: bits * ndtype * n bits rounded up
// to whole bytes. -1 when ndtype or n is negative or the bit count does not
// fit a signed 64-bit number: callers size no buffer from a negative count.
int64_t KolvaGetNumBytes(KolvaDType dtype, int32_t ndtype, int64_t n);

// Bits of n samples of ndtype components; -1 as for KolvaGetNumBytes.
int64_t KolvaGetNumBits(KolvaDType dtype, int32_t ndtype, int64_t n);

// Output capacity for compressing n bytes with the "zip" codec:
// n + (n >> 12) + (n >> 14) + 11 (capped at INT32_MAX). Compressed blocks are
// kept only when smaller than their input, so they always fit.
int32_t KolvaCompressBound(int32_t n);

// Smallest power of two >= a; 1 for a <= 1; 0 when it exceeds 2^30 (not
// representable as a positive int32).
int32_t KolvaNextPowerOfTwo(int32_t a);

// floor(log2(v)); 0 for 0 and 1.
int32_t KolvaLog2(uint64_t v);

// Pseudo-random value in [0, 1] from the runtime's rand (15 bits of it).
double KolvaRandom();

// ---------------------------------------------------------------------------
// Points and boxes

// Five signed 32-bit coordinates, axis 0 (x) to axis 4. Unused axes are 0.
struct KolvaPoint {
  int32_t x[5];
  int32_t& operator[](int i) { return x[i]; }
  const int32_t& operator[](int i) const { return x[i]; }
};

// Minimum and maximum corner, both inclusive. Valid when on every axis
// 0 <= min <= max.
struct KolvaBox {
  KolvaPoint min;
  KolvaPoint max;
};

KolvaPoint KolvaPointFill(int32_t v);
bool KolvaPointEqual(KolvaPoint a, KolvaPoint b);
// Row-major strides (1, d0, d0*d1, d0*d1*d2, d0*d1*d2*d3) in 32 bits.
KolvaPoint KolvaPointStride(KolvaPoint dims);
// Product of the five coordinates (64-bit).
int64_t KolvaPointProduct(KolvaPoint p);
// Sum of a[k] * b[k], each product and the sum in 64 bits.
int64_t KolvaPointDot(KolvaPoint a, KolvaPoint b);
// Sets *point to all 0, then reads up to five whitespace-separated integers
// from text into it. Returns true when at least two were read. A number that
// does not fit 32 bits ends the reading.
bool KolvaScanfPoint(const char* text, KolvaPoint* point);

KolvaBox KolvaBoxMake(int32_t min0, int32_t min1, int32_t min2, int32_t min3, int32_t min4,
                      int32_t max0, int32_t max1, int32_t max2, int32_t max3, int32_t max4);
// The unset box: min (1, 1, 1, 1, 1), max (0, 0, 0, 0, 0).
KolvaBox KolvaBoxInvalid();
bool KolvaBoxIsValid(KolvaBox box);
bool KolvaBoxEqual(KolvaBox a, KolvaBox b);
// True when the boxes overlap or touch on every axis.
bool KolvaBoxIntersectsBox(KolvaBox a, KolvaBox b);
// True when b lies inside a.
bool KolvaBoxContainsBox(KolvaBox a, KolvaBox b);
bool KolvaBoxContainsPoint(KolvaBox box, KolvaPoint p);
// Larger minimum, smaller maximum per axis; may be invalid (test it).
KolvaBox KolvaBoxIntersection(KolvaBox a, KolvaBox b);
KolvaBox KolvaBoxUnion(KolvaBox a, KolvaBox b);
// max - min + 1 per axis.
KolvaPoint KolvaBoxSize(KolvaBox box);
// Reads "min0 max0 min1 max1 ..." (up to ten integers). Returns true and the
// box when more than three numbers, an even count and a valid box were read
// (axes not given are 0 to 0); otherwise false and the unset box.
bool KolvaScanfBox(const char* text, KolvaBox* box);

// Bytes a text buffer needs for KolvaSprintfPoint: five "%d " items of at
// most 12 characters each and the terminating NUL.
enum { KOLVA_POINT_TEXT_SIZE = 64 };

// Writes the five coordinates of point into text (which must hold
// KOLVA_POINT_TEXT_SIZE bytes), each followed by one blank: "0 0 0 0 0 "
// for the origin. Returns 1.
int KolvaSprintfPoint(KolvaPoint point, char* text);

// ---------------------------------------------------------------------------
// Caller buffers of a query or a block transfer; the caller owns both.
struct KolvaQueryBuffers {
  int64_t data_size;   // capacity of data in bytes
  uint8_t* data;       // samples, or null
  int64_t bitmask_size;  // capacity of bitmask in bytes
  uint8_t* bitmask;    // validity bits (bit i of byte i/8 for sample i), or null
};

KolvaQueryBuffers KolvaMakeQueryBuffers(int64_t data_size, uint8_t* data, int64_t bitmask_size,
                                        uint8_t* bitmask);

// ---------------------------------------------------------------------------
// Paths (up to 1023 characters; longer paths fail)

// Creates the folder path and all its missing parents ("/" or "\\"
// separators, one trailing separator allowed). Returns true when the folder
// exists afterwards.
bool KolvaMakeDirs(const char* path);

// Splits path at its last "/" or "\\": folder gets the text before it (empty
// when there is none), name the text after it. Both buffers must hold 1024
// bytes. Returns false for a null, empty or over-long path.
bool KolvaSplitPath(const char* path, char* folder, char* name);

// ---------------------------------------------------------------------------
// Sample copies

// Copies n samples of ndtype components bit-exactly from sample src_offset of
// src to sample dst_offset of dst. Samples of whole bytes are one memmove;
// other sizes keep every destination bit outside the copied run.
void KolvaCopyBits(KolvaDType dtype, int32_t ndtype, int64_t n, uint8_t* dst, int64_t dst_offset,
                   const uint8_t* src, int64_t src_offset);

// Copies the samples at the points box.min + j * step (per axis, while
// <= box.max) from a source grid to a destination grid. A grid is a box, a
// power-of-two spacing (shift per axis), dims (samples per axis), a sample
// buffer and an optional validity bitmask; the sample of point p sits at
// linear index sum_k ((p_k - box.min_k) >> shift_k) * (d_0 * ... * d_(k-1)),
// each point clamped into the grid's box first.
// A sample is copied when the source has no bitmask or its source bit is set;
// the destination bit (when a destination bitmask is given) is set for every
// visited point. Returns false, copying nothing, when either grid box is
// invalid, a step is not positive or a shift is outside 0..31; true
// otherwise (also when box is empty).
bool KolvaCopySamples(KolvaDType dtype, int32_t ndtype, KolvaBox box, KolvaPoint step, KolvaBox dst_box,
                      KolvaPoint dst_shift, KolvaPoint dst_dims, uint8_t* dst, uint8_t* dst_bitmask,
                      KolvaBox src_box, KolvaPoint src_shift, KolvaPoint src_dims, const uint8_t* src,
                      const uint8_t* src_bitmask);

// ---------------------------------------------------------------------------
// HZ order
//
// A decoded bitmask is 512 signed bytes: entry 0 is the letter 'V', entries
// 1 to maxh the axis (0 to 4) of each bitmask position, later entries the
// repeated group of the pattern (or 0). Z and HZ addresses are unsigned
// 64-bit, so maxh may be up to 63. Bit j of a Z address belongs to position
// maxh - j; level h (1..maxh) holds the HZ addresses 2^(h-1) .. 2^h - 1 and
// level 0 the single address 0. Results are undefined (but never crash) for
// addresses or points outside the maxh positions.

// Z address of an HZ address; HZ 0 gives Z 0.
uint64_t KolvaHzToZ(const int8_t* bitmask, int maxh, uint64_t hz);
// HZ address of a Z address; Z 0 gives HZ 0.
uint64_t KolvaZToHz(const int8_t* bitmask, int maxh, uint64_t z);
// Level of an HZ address: its number of significant bits.
int KolvaGetHzLevel(uint64_t hz);
// Z address of a point inside the power-of-two box of the maxh positions.
uint64_t KolvaPointToZ(const int8_t* bitmask, int maxh, KolvaPoint p);
// Point of a Z address.
KolvaPoint KolvaZToPoint(const int8_t* bitmask, int maxh, uint64_t z);
// Z address of the first / last sample of level H (0 for level 0).
uint64_t KolvaGetLevelFirstZ(const int8_t* bitmask, int maxh, int H);
uint64_t KolvaGetLevelLastZ(const int8_t* bitmask, int maxh, int H);
// Spacing of the level-H sample grid per axis (all 1 for level 0), and its
// base-2 logarithm.
KolvaPoint KolvaGetLevelDelta(const int8_t* bitmask, int maxh, int H);
KolvaPoint KolvaGetLevelShift(const int8_t* bitmask, int maxh, int H);
// Box from the first to the last sample of level H (the origin for level 0).
KolvaBox KolvaGetLevelBox(const int8_t* bitmask, int maxh, int H);
// Per axis floor(log2((max - min) / (nsamples - 1))); 0 where nsamples is 1
// or less or the step is 0 or 1.
KolvaPoint KolvaGetSampleShift(KolvaBox box, KolvaPoint nsamples);
// Shrinks a valid box onto the grid origin + k * step per axis (minimum up,
// maximum down); the result may be empty. An invalid box, and axes with a
// step below 1, come back unchanged.
KolvaBox KolvaAlignBox(KolvaBox box, KolvaPoint origin, KolvaPoint step);

// ---------------------------------------------------------------------------
// Block compression
//
// codec "zip" (any case) is zlib. Any other name is an image format of
// FreeImage, chosen by the name as a file extension ("jpg", "png", "exr",
// ...): the block's samples (row-major over dims, axis 0 fastest) are laid
// out as a stack of two-dimensional images of uint8 (1, 3 or 4 components)
// or float32 (1, 3 or 4 components) pixels. Both functions keep no state and
// may run on several threads at once; they log nothing.

// Compresses input_len bytes of input into output, whose capacity is
// *output_len on entry (size it with KolvaCompressBound(input_len)).
// Returns 1 when the compressed form is strictly smaller than the input
// (*output_len set to its size); 0 otherwise (output and *output_len then
// undefined): the caller stores the raw bytes. 0 is also the answer for an
// unknown codec or a block that cannot be an image.
int KolvaCompress(const char* codec, KolvaDType dtype, int32_t ndtype, KolvaPoint dims, int32_t input_len,
                  const uint8_t* input, int32_t* output_len, uint8_t* output);

// Decodes input_len bytes of input into output, whose capacity is
// *output_len on entry. Returns 1 with *output_len set to the bytes produced,
// or 0 for any corrupt, truncated or oversized input. dims, dtype and ndtype
// must be those given to KolvaCompress. Never reads or writes outside the
// given buffers.
int KolvaDecompress(const char* codec, KolvaDType dtype, int32_t ndtype, KolvaPoint dims, int32_t input_len,
                    const uint8_t* input, int32_t* output_len, uint8_t* output);

#endif  // KOLVAIO_KOLVA_FOUNDATION_H

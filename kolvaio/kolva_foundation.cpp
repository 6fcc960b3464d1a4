/*
 * Gives a store of sampled grids its base layer: replaceable hooks for memory, logging and fatal
 * errors, arithmetic on five-axis points and boxes, strided sample copies, the HZ ordering and
 * block compression. Hooks, start time and the initialized flag are the shared state; most other
 * functions work only on their arguments. Failure comes back as 0, false, -1, null or an invalid
 * box, so callers must test results. Level geometry is built from Z addresses: a level's first and
 * last address are decoded into a box, and its spacing into shifts of the kind the sample copier
 * takes. Compression sends "zip" to zlib and other codec names to FreeImage, which sees the block
 * as a stack of images.
 */
#include "kolvaio/kolva_foundation.h"

#include <FreeImage.h>
#include <strings.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kolvaio/kolva_internal.h"
#include "kolvaio/kolva_platform.h"

using KolvaInternal::getBit;
using KolvaInternal::isSeparator;
using KolvaInternal::setBit;

// The defaults below report through KolvaLogHook rather than calling KolvaDefaultLog directly, so
// replacing the log hook also captures allocation errors and the last message before a fatal exit.
KolvaMallocFunc KolvaMallocHook = KolvaDefaultMalloc;
KolvaLogFunc KolvaLogHook = KolvaDefaultLog;
KolvaRaiseErrorFunc KolvaRaiseErrorHook = KolvaRaiseError;

namespace {

bool initialized = false;
// Negative means the clock has not been started. KolvaShutdown leaves the value alone, so messages
// logged after it still count from the last start.
int64_t startTime = -1;

// Largest block the default memory hook asks the runtime for: the user
// address space of this platform (47 bits on x86-64 and AArch64 Linux).
const int64_t kMaxAllocation = int64_t(1) << 47;

// Bits are numbered from the least significant end of each byte: bit 10 is in byte 1 under mask 4.
// The other seven bits of the byte keep their values.
inline void putBit(uint8_t* buf, int64_t i, bool v) {
  uint8_t m = uint8_t(1u << (i & 7));
  if (v)
    buf[i >> 3] |= m;
  else
    buf[i >> 3] &= uint8_t(~m);
}

// Reads up to max integers; returns how many were read.
int readInts(const char* text, int32_t* out, int max) {
  // The bound is tested first, so out[max] is not touched even when the text holds more numbers.
  int n = 0;
  while (n < max && KolvaInternal::readInt32(text, &out[n])) ++n;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Hooks

void* KolvaDefaultMalloc(const char* file, int line, void* old, int64_t size) {
  // One entry point covers allocate, resize and free, chosen by old and size: no old block
  // allocates, an old block with size 0 frees, anything else resizes. A null result is therefore
  // an error only when size was not 0.
  if (size < 0) return nullptr;
  if (size >= kMaxAllocation) {
    KolvaLogHook(file, line, "KOLVAIO", "ERROR", "Requested to allocate memory too big for the current OS");
    return nullptr;
  }
  if (!old) {
    if (size == 0) return nullptr;
    void* p = std::malloc(size_t(size));
    if (!p)
      KolvaLogHook(file, line, "KOLVAIO", "ERROR", "Cannot malloc memory of size %dkb",
                   int(uint32_t(uint64_t(size) / 1024)));
    return p;
  }
  if (size == 0) {
    std::free(old);
    return nullptr;
  }
  // When realloc fails, the old block is still allocated and still belongs to the caller, who must
  // keep the old pointer until the result has been tested.
  void* p = std::realloc(old, size_t(size));
  if (!p)
    KolvaLogHook(file, line, "KOLVAIO", "ERROR", "Cannot realloc memory of size %dkb",
                 int(uint32_t(uint64_t(size) / 1024)));
  return p;
}

void KolvaDefaultLog(const char* /*file*/, int /*line*/, const char* category, const char* level,
                     const char* format, ...) {
  char msg[1024];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 1023 characters plus the terminating zero.
  std::vsnprintf(msg, sizeof msg, format, args);
  va_end(args);
  // Before KolvaInitialize has run, the printed time is the raw platform clock instead of seconds
  // since the start.
  int64_t start = startTime < 0 ? 0 : startTime;
  float seconds = float(KolvaPlatformMilliseconds() - start) / 1000.0f;
  std::fprintf(stderr, "%04.3f %8s %5s %s\n", double(seconds), category, level, msg);
  std::fflush(stderr);
}

void KolvaRaiseError(const char* file, int line, const char* format, ...) {
  char msg[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(msg, sizeof msg, format, args);
  va_end(args);
  // The finished message is passed as an argument, not as the format, so percent signs inside it
  // are printed as they are.
  KolvaLogHook(file, line, "NKOLVIIO", "ERROR", "KolvaRaiseError at %s. Error message: %s", file, msg);
  std::exit(-1);
}

void KolvaAssertFailed(const char* file, int line, const char* expression) {
  // The expression goes through "%s" because source text such as "a % 2 == 0" would otherwise be
  // parsed as a format.
  KolvaRaiseErrorHook(file, line, "%s", expression);
  std::abort();  // a fatal-error hook must not return
}

// ---------------------------------------------------------------------------
// Start and end

int KolvaInitialize() {
  // Repeated calls succeed without doing anything. Calls are not counted, so a single
  // KolvaShutdown ends the session however often this ran.
  if (initialized) return 1;
  initialized = true;
  // Must come before the first log line below, whose time stamp is measured from this value.
  startTime = KolvaPlatformMilliseconds();

  static const char* const kBanner[] = {"",
                                        "Kolva",
                                        "",
                                        "Storage library for IDX data sets",
                                        "hierarchical Z order, block files,",
                                        "box and point queries",
                                        "",
                                        "Made by the Kolva developers",
                                        "",
                                        "",
                                        ""};
  // 13 lines of 52 characters, framed by asterisks.
  char banner[13 * 53];
  char* out = banner;
  // The buffer is filled exactly: 52 asterisks, 11 lines of 53 with their leading newline, one
  // newline, 52 asterisks and the final zero make 689 = 13 * 53. Adding a line to kBanner means
  // raising the 13 as well.
  std::memset(out, '*', 52);
  out += 52;
  for (const char* text : kBanner) {
    // Padding and cutting to 48 columns gives every line the same length: 1 + 2 + 48 + 2 = 53
    // characters. The limit is 54 to leave room for the terminating zero, which the next line's
    // newline then overwrites.
    std::snprintf(out, 54, "\n* %-48.48s *", text);
    out += 53;
  }
  *out++ = '\n';
  std::memset(out, '*', 52);
  out[52] = 0;
  KOLVA_LOG_INFO("KolvaInitialize()\n%s\n", banner);
  KOLVA_LOG_INFO("KOLVA_SVN_REVISION %d", int(KOLVA_SVN_REVISION));
  KOLVA_LOG_INFO("Operating system %d bit", int(sizeof(void*) * 8));
  // TRUE limits FreeImage to its built-in plugins, so none are loaded from external files.
  FreeImage_Initialise(TRUE);
  return 1;
}

int KolvaShutdown() {
  // A shutdown without a matching start counts as success. Clearing the flag afterwards lets
  // KolvaInitialize set everything up again.
  if (!initialized) return 1;
  initialized = false;
  FreeImage_DeInitialise();
  KOLVA_LOG_INFO("KolvaShutdown()");
  return 1;
}

// ---------------------------------------------------------------------------
// Sample types

KolvaDType KolvaParseDType(const char* text) {
  // The result packs the bit width into bits 0 to 15, the float flag into bit 16 and the signed
  // flag into bit 17: "uint8" gives 0x00008, "int32" gives 0x20020 and "float64" gives 0x10040.
  // Zero means the text names no type. Text after the digits is ignored.
  if (!text || !*text) return 0;
  // The prefix only decides the sign of integers; before "float" it is skipped without effect.
  bool unsignedPrefix = text[0] == 'u';
  const char* p = unsignedPrefix ? text + 1 : text;
  int isFloat = 0, isSigned = 0;
  if (std::strncmp(p, "float", 5) == 0) {
    isFloat = 1;
    p += 5;
  } else if (std::strncmp(p, "int", 3) == 0) {
    isSigned = unsignedPrefix ? 0 : 1;
    p += 3;
  } else {
    return 0;
  }
  // Leading decimal digits; anything that is not a plain digit run counts as
  // 0 (atoi of such text), and only the low 16 bits are kept.
  int64_t v = 0;
  while (*p >= '0' && *p <= '9' && v < 0x10000000) v = v * 10 + (*p++ - '0');
  if (v == 0) return 0;
  return (isFloat << 16) | (isSigned << 17) | KolvaDType(v & 0xFFFF);
}

// Counts the bits of n samples with ndtype components each: 10 samples of three float32 take 32 *
// 3 * 10 = 960. Negative counts and products beyond 64 bits give -1, which KolvaGetNumBytes passes
// on.
int64_t KolvaGetNumBits(KolvaDType dtype, int32_t ndtype, int64_t n) {
  if (ndtype < 0 || n < 0) return -1;
  int64_t sample = int64_t(KolvaDTypeBits(dtype)) * ndtype;  // at most 2^16 * 2^31: no overflow
  int64_t bits;
  if (__builtin_mul_overflow(sample, n, &bits)) return -1;
  return bits;
}

int64_t KolvaGetNumBytes(KolvaDType dtype, int32_t ndtype, int64_t n) {
  int64_t t = KolvaGetNumBits(dtype, ndtype, n);
  if (t < 0) return -1;
  // Rounds up to whole bytes, so 12 bits need 2. Dividing first avoids the overflow that adding 7
  // could cause near the 64-bit limit.
  return t / 8 + (t % 8 != 0 ? 1 : 0);
}

// The bound is computed in 64 bits and then capped, so a large n yields INT32_MAX instead of a
// wrapped negative size.
int32_t KolvaCompressBound(int32_t n) {
  int64_t v = KolvaInternal::compressBound64(n);
  return v > INT32_MAX ? INT32_MAX : int32_t(v);
}

int32_t KolvaNextPowerOfTwo(int32_t a) {
  // The next power after 2^30 does not fit into int32_t, and the loop below would overflow looking
  // for it; 0 reports that. Values of 1 or less, negative ones included, give 1, and 5 gives 8.
  if (a > (1 << 30)) return 0;
  int32_t p = 1;
  while (p < a) p <<= 1;
  return p;
}

// Rounds down, so 10 gives 3. Zero is handled apart because __builtin_clzll is undefined for it;
// it shares the result 0 with 1.
int32_t KolvaLog2(uint64_t v) { return v <= 1 ? 0 : 63 - __builtin_clzll(v); }

// Keeps 15 bits of rand(), so the result is one of 32768 evenly spaced values, with both 0 and 1
// possible.
double KolvaRandom() { return double(std::rand() & 0x7FFF) / 32767.0; }

// ---------------------------------------------------------------------------
// Points and boxes

KolvaPoint KolvaPointFill(int32_t v) { return KolvaPoint{{v, v, v, v, v}}; }

bool KolvaPointEqual(KolvaPoint a, KolvaPoint b) {
  for (int k = 0; k < 5; ++k)
    if (a[k] != b[k]) return false;
  return true;
}

// Strides are counted in samples with axis 0 running fastest: dimensions 4, 3, 2, 1, 1 give 1, 4,
// 12, 24, 24. The last dimension has no influence, since no axis follows it.
KolvaPoint KolvaPointStride(KolvaPoint d) {
  // Unsigned arithmetic: a grid too large for 32-bit strides wraps instead
  // of overflowing; callers that need such grids use 64-bit offsets.
  uint32_t s1 = uint32_t(d[0]), s2 = s1 * uint32_t(d[1]), s3 = s2 * uint32_t(d[2]), s4 = s3 * uint32_t(d[3]);
  return KolvaPoint{{1, int32_t(s1), int32_t(s2), int32_t(s3), int32_t(s4)}};
}

int64_t KolvaPointProduct(KolvaPoint p) {
  int64_t r = 1;
  for (int k = 0; k < 5; ++k) {
    if (p[k] == 0) return 0;
    r *= p[k];
  }
  return r;
}

// Each factor is widened before multiplying, so a single product cannot overflow. Together with
// KolvaPointStride this yields a flat offset: point (1, 2, 0, 0, 0) with strides (1, 4, 12, 24,
// 24) gives 9.
int64_t KolvaPointDot(KolvaPoint a, KolvaPoint b) {
  int64_t r = 0;
  for (int k = 0; k < 5; ++k) r += int64_t(a[k]) * int64_t(b[k]);
  return r;
}

bool KolvaScanfPoint(const char* text, KolvaPoint* point) {
  *point = KolvaPointFill(0);
  if (!text || !*text) return false;
  // Two numbers are the minimum, and axes without one stay 0. A failed call may still leave a
  // number behind: "5" returns false with 5 on axis 0.
  return readInts(text, point->x, 5) >= 2;
}

// Takes all minimums first and then all maximums, unlike the text read by KolvaScanfBox, which
// gives minimum and maximum axis by axis.
KolvaBox KolvaBoxMake(int32_t min0, int32_t min1, int32_t min2, int32_t min3, int32_t min4, int32_t max0,
                      int32_t max1, int32_t max2, int32_t max3, int32_t max4) {
  return KolvaBox{{{min0, min1, min2, min3, min4}}, {{max0, max1, max2, max3, max4}}};
}

// A minimum of 1 above a maximum of 0 on every axis guarantees that KolvaBoxIsValid rejects it.
KolvaBox KolvaBoxInvalid() { return KolvaBox{KolvaPointFill(1), KolvaPointFill(0)}; }

// Both corners belong to the box, so min == max is a single sample and a valid box cannot be
// empty. Negative coordinates are not valid.
bool KolvaBoxIsValid(KolvaBox b) {
  for (int k = 0; k < 5; ++k)
    if (b.min[k] < 0 || b.max[k] < b.min[k]) return false;
  return true;
}

bool KolvaBoxEqual(KolvaBox a, KolvaBox b) {
  return KolvaPointEqual(a.min, b.min) && KolvaPointEqual(a.max, b.max);
}

// Since corners are inclusive, boxes that merely share an edge intersect: 0..3 and 3..5 have
// sample 3 in common.
bool KolvaBoxIntersectsBox(KolvaBox a, KolvaBox b) {
  for (int k = 0; k < 5; ++k)
    if (a.max[k] < b.min[k] || b.max[k] < a.min[k]) return false;
  return true;
}

bool KolvaBoxContainsBox(KolvaBox a, KolvaBox b) {
  for (int k = 0; k < 5; ++k)
    if (b.min[k] < a.min[k] || a.max[k] < b.max[k]) return false;
  return true;
}

bool KolvaBoxContainsPoint(KolvaBox box, KolvaPoint p) {
  for (int k = 0; k < 5; ++k)
    if (p[k] < box.min[k] || box.max[k] < p[k]) return false;
  return true;
}

// Boxes that do not meet give a minimum above the maximum on at least one axis. The result is not
// replaced by KolvaBoxInvalid, so callers test it with KolvaBoxIsValid.
KolvaBox KolvaBoxIntersection(KolvaBox a, KolvaBox b) {
  KolvaBox r;
  for (int k = 0; k < 5; ++k) {
    r.min[k] = a.min[k] > b.min[k] ? a.min[k] : b.min[k];
    r.max[k] = a.max[k] < b.max[k] ? a.max[k] : b.max[k];
  }
  return r;
}

// The smallest box around both, samples in the gap between them included. An invalid box is not a
// neutral start value: KolvaBoxInvalid joined with 5..9 on an axis gives 1..9.
KolvaBox KolvaBoxUnion(KolvaBox a, KolvaBox b) {
  KolvaBox r;
  for (int k = 0; k < 5; ++k) {
    r.min[k] = a.min[k] < b.min[k] ? a.min[k] : b.min[k];
    r.max[k] = a.max[k] > b.max[k] ? a.max[k] : b.max[k];
  }
  return r;
}

KolvaPoint KolvaBoxSize(KolvaBox b) {
  KolvaPoint r;
  // The extra 1 counts the inclusive end, so 2..5 has size 4. The subtraction is done in 64 bits
  // because the difference of two extreme corners does not fit into 32.
  for (int k = 0; k < 5; ++k) r[k] = int32_t(int64_t(b.max[k]) - b.min[k] + 1);
  return r;
}

// Numbers come in pairs, minimum then maximum for each axis: "0 9 0 4" is 0..9 by 0..4, with the
// other axes at 0..0. At least two complete pairs are needed. On failure the output is the invalid
// box, not its former value.
bool KolvaScanfBox(const char* text, KolvaBox* box) {
  if (text && *text) {
    int32_t v[10] = {0};
    int n = readInts(text, v, 10);
    KolvaBox b{KolvaPointFill(0), KolvaPointFill(0)};
    for (int k = 0; k < 5; ++k) {
      b.min[k] = v[2 * k];
      b.max[k] = v[2 * k + 1];
    }
    if (n > 3 && n % 2 == 0 && KolvaBoxIsValid(b)) {
      *box = b;
      return true;
    }
  }
  *box = KolvaBoxInvalid();
  return false;
}

int KolvaSprintfPoint(KolvaPoint point, char* text) {
  char* at = text;
  // The caller's buffer must hold KOLVA_POINT_TEXT_SIZE bytes. Every number is followed by a
  // space, the last one included, as in "1 2 3 0 0 ".
  for (int k = 0; k < 5; ++k) at += std::snprintf(at, size_t(text + KOLVA_POINT_TEXT_SIZE - at), "%d ", point[k]);
  return 1;
}

KolvaQueryBuffers KolvaMakeQueryBuffers(int64_t data_size, uint8_t* data, int64_t bitmask_size,
                                        uint8_t* bitmask) {
  return KolvaQueryBuffers{data_size, data, bitmask_size, bitmask};
}

// ---------------------------------------------------------------------------
// Paths

bool KolvaMakeDirs(const char* path) {
  // Creates the folders from the outermost inwards: "/a/b/c" makes "/a" and "/a/b" in the loop and
  // "/a/b/c" in the final call. Folders made before a failure stay in place.
  if (!path || !*path) return false;
  size_t len = std::strlen(path);
  if (len > 1023) return false;
  char copy[1024];
  std::memcpy(copy, path, len + 1);
  // One trailing separator is dropped so that the last folder goes to the final call. A path that
  // is only a separator names nothing to create.
  if (isSeparator(copy[len - 1])) {
    if (len == 1) return false;
    copy[--len] = 0;
  }
  for (size_t i = 1; i < len; ++i) {
    // The root ("/x": separator at 0) has nothing to create; every other
    // prefix up to a separator is a folder to make, absolute paths included.
    if (!isSeparator(copy[i]) || isSeparator(copy[i - 1])) continue;
    // The copy is cut at the separator for the call and joined again afterwards, so the next round
    // sees the longer prefix. Doubled separators were skipped above and do not cause a second call
    // for the same folder.
    copy[i] = 0;
    int r = KolvaPlatformMkdir(copy);
    copy[i] = '/';
    if (r == KOLVA_MKDIR_FAILED) return false;
  }
  return KolvaPlatformMkdir(copy) != KOLVA_MKDIR_FAILED;
}

bool KolvaSplitPath(const char* path, char* folder, char* name) {
  // Neither output is written when this returns false. Otherwise each can receive up to 1023
  // characters plus the zero, which the caller's buffers must allow for.
  if (!path || !*path) return false;
  size_t len = std::strlen(path);
  if (len > 1023) return false;
  size_t k = len;
  while (k > 0 && !isSeparator(path[k - 1])) --k;
  // No separator means an empty folder. "/x" also gives an empty folder, with the name "x", so the
  // two cases cannot be told apart afterwards; "a/" gives folder "a" and an empty name.
  if (k == 0) {
    folder[0] = 0;
    std::memcpy(name, path, len + 1);
  } else {
    std::memcpy(folder, path, k - 1);
    folder[k - 1] = 0;
    std::memcpy(name, path + k, len - k + 1);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Sample copies

void KolvaCopyBits(KolvaDType dtype, int32_t ndtype, int64_t n, uint8_t* dst, int64_t dst_offset,
                   const uint8_t* src, int64_t src_offset) {
  // Offsets and n count whole samples, components included, not bits or bytes. The sample size s
  // turns them into bit positions.
  int64_t s = int64_t(KolvaDTypeBits(dtype)) * ndtype;
  if (n <= 0 || s <= 0) return;
  // Samples of whole bytes start on byte boundaries, so one memmove does the job, and the two
  // ranges may overlap.
  if (s % 8 == 0) {
    int64_t bytes = s / 8;
    std::memmove(dst + dst_offset * bytes, src + src_offset * bytes, size_t(n * bytes));
    return;
  }
  int64_t count = n * s, d = dst_offset * s, r = src_offset * s;
  // When source and target start at different positions within a byte, no byte lines up with
  // another, and every bit is moved singly.
  if ((d & 7) != (r & 7)) {
    for (int64_t i = 0; i < count; ++i) putBit(dst, d + i, getBit(src, r + i));
    return;
  }
  // From here on both sides share the same position within a byte. Copying 20 bits from bit 11 to
  // bit 3 moves 5 bits here, 7 in the tail loop and the remaining byte with memmove. Bits next to
  // the range survive because putBit changes one bit at a time.
  while (count > 0 && (d & 7)) {  // head, up to the first byte boundary
    putBit(dst, d++, getBit(src, r++));
    --count;
  }
  while (count > 0 && ((d + count) & 7)) {  // tail, back to the last boundary
    --count;
    putBit(dst, d + count, getBit(src, r + count));
  }
  // Head and tail have left d and r on byte boundaries and count a multiple of 8, so the shifts
  // lose nothing.
  if (count > 0) std::memmove(dst + (d >> 3), src + (r >> 3), size_t(count >> 3));
}

namespace {

// One grid of KolvaCopySamples with 64-bit strides.
struct Grid {
  // Corners are inclusive box coordinates; strides count samples in the stored array.
  int64_t min[5], max[5], stride[5];
  // Stored samples lie 1 << shift coordinates apart.
  int shift[5];
  // Offset contribution of coordinate p on axis k, p clamped into the box.
  int64_t offset(int k, int64_t p) const {
    // Clamping keeps the index inside the grid's box, so a position beyond it maps to an edge
    // sample. With min 0, max 15, shift 2 and stride 10, p = 9 gives 20, and p = 20 is treated as
    // 15 and gives 30.
    if (p < min[k]) p = min[k];
    if (p > max[k]) p = max[k];
    return ((p - min[k]) >> shift[k]) * stride[k];
  }
};

// Strides are the running product of dims, axis 0 first. dims must describe the real array, as
// they are not compared with the box and shift.
Grid makeGrid(KolvaBox box, KolvaPoint shift, KolvaPoint dims) {
  Grid g;
  int64_t s = 1;
  for (int k = 0; k < 5; ++k) {
    g.min[k] = box.min[k];
    g.max[k] = box.max[k];
    g.shift[k] = shift[k];
    g.stride[k] = s;
    s *= dims[k];
  }
  return g;
}

// Each copier also tells how many bytes one sample takes when runs of
// consecutive samples may be moved with one memcpy (0: they may not).
template <int Bytes>
struct CopyBytes {
  // The size is a compile-time constant here, which lets the compiler turn the memcpy of one
  // sample into a plain load and store.
  int64_t runBytes() const { return Bytes; }
  void operator()(uint8_t* dst, int64_t di, const uint8_t* src, int64_t si) const {
    std::memcpy(dst + di * Bytes, src + si * Bytes, Bytes);
  }
};

// Serves whole-byte samples whose size has no case of its own in KolvaCopySamples, such as three
// float64 components with 24 bytes.
struct CopyWholeBytes {
  int64_t bytes;
  int64_t runBytes() const { return bytes; }
  void operator()(uint8_t* dst, int64_t di, const uint8_t* src, int64_t si) const {
    std::memcpy(dst + di * bytes, src + si * bytes, size_t(bytes));
  }
};

struct CopyOddBits {
  KolvaDType dtype;
  int32_t ndtype;
  // Zero keeps copyLoop away from its memcpy path, since such samples need not start on a byte
  // boundary.
  int64_t runBytes() const { return 0; }
  void operator()(uint8_t* dst, int64_t di, const uint8_t* src, int64_t si) const {
    KolvaCopyBits(dtype, ndtype, 1, dst, di, src, si);
  }
};

// Both masks may be null. copyDispatch picks the template flags from them, so copyLoop only
// touches a mask that is present.
struct CopyJob {
  KolvaBox box;
  KolvaPoint step;
  Grid dg, sg;
  uint8_t* dst;
  uint8_t* dmask;
  const uint8_t* src;
  const uint8_t* smask;
};

template <class Copy, bool SrcMask, bool DstMask>
void copyLoop(const CopyJob& job, Copy copy) {
  // Offsets are sums of one term per axis. Each outer loop adds its own term once, so the
  // innermost loop deals with axis 0 alone.
  const Grid& dg = job.dg;
  const Grid& sg = job.sg;
  const int64_t step0 = job.step[0];
  const int64_t x0 = job.box.min[0], x1 = job.box.max[0];
  // Along axis 0, indexes grow by a constant when the whole run lies inside
  // both grids and the step is a multiple of both spacings.
  const bool straight = x0 >= dg.min[0] && x1 <= dg.max[0] && x0 >= sg.min[0] && x1 <= sg.max[0] &&
                        step0 % (int64_t(1) << dg.shift[0]) == 0 && step0 % (int64_t(1) << sg.shift[0]) == 0;
  // Counts the visited positions including x0: 0..9 with step 4 visits 0, 4 and 8, which is 3.
  const int64_t count0 = (x1 - x0) / step0 + 1;
  // Index growth per step, used only when the run is straight. x0 need not fall on a stored
  // sample: with min 0, shift 2 and step 4, the positions 1, 5, 9 still map to 0, 1, 2.
  const int64_t dinc = step0 >> dg.shift[0], sinc = step0 >> sg.shift[0];
  // Runs of consecutive samples on both sides, all copied: one memcpy each.
  const int64_t runBytes = copy.runBytes();
  // A source mask rules this out because each sample must be tested. A target mask does not, as
  // all bits of the run are set anyway.
  const bool contiguous = straight && !SrcMask && dinc == 1 && sinc == 1 && runBytes > 0;

  // The target bit is set for each visited position, whether or not the source mask let the sample
  // through.
  auto visit = [&](int64_t di, int64_t si) {
    if (!SrcMask || getBit(job.smask, si)) copy(job.dst, di, job.src, si);
    if (DstMask) setBit(job.dmask, di);
  };

  // The 64-bit counters let the final step run past INT32_MAX without overflow.
  for (int64_t p4 = job.box.min[4]; p4 <= job.box.max[4]; p4 += job.step[4]) {
    const int64_t d4 = dg.offset(4, p4), s4 = sg.offset(4, p4);
    for (int64_t p3 = job.box.min[3]; p3 <= job.box.max[3]; p3 += job.step[3]) {
      const int64_t d3 = d4 + dg.offset(3, p3), s3 = s4 + sg.offset(3, p3);
      for (int64_t p2 = job.box.min[2]; p2 <= job.box.max[2]; p2 += job.step[2]) {
        const int64_t d2 = d3 + dg.offset(2, p2), s2 = s3 + sg.offset(2, p2);
        for (int64_t p1 = job.box.min[1]; p1 <= job.box.max[1]; p1 += job.step[1]) {
          const int64_t d1 = d2 + dg.offset(1, p1), s1 = s2 + sg.offset(1, p1);
          if (contiguous) {
            int64_t di = d1 + dg.offset(0, x0), si = s1 + sg.offset(0, x0);
            // Uses memcpy, so source and target buffers must not overlap.
            std::memcpy(job.dst + di * runBytes, job.src + si * runBytes, size_t(count0 * runBytes));
            if (DstMask)
              for (int64_t j = 0; j < count0; ++j) setBit(job.dmask, di + j);
          } else if (straight) {
            int64_t di = d1 + dg.offset(0, x0), si = s1 + sg.offset(0, x0);
            for (int64_t j = 0; j < count0; ++j, di += dinc, si += sinc) visit(di, si);
          } else {
            // Positions outside a grid, or steps that do not fit its spacing, need the full
            // clamped offset for every sample.
            for (int64_t x = x0; x <= x1; x += step0) visit(d1 + dg.offset(0, x), s1 + sg.offset(0, x));
          }
        }
      }
    }
  }
}

template <class Copy>
void copyDispatch(const CopyJob& job, Copy copy) {
  // Mask presence is decided once per call and compiled into the loop, so it is not tested again
  // for each sample.
  if (job.smask) {
    if (job.dmask)
      copyLoop<Copy, true, true>(job, copy);
    else
      copyLoop<Copy, true, false>(job, copy);
  } else {
    if (job.dmask)
      copyLoop<Copy, false, true>(job, copy);
    else
      copyLoop<Copy, false, false>(job, copy);
  }
}

}  // namespace

// Copies the samples at box.min, box.min + step and so on, each grid translating the position into
// its own index. False means an invalid source or target box, a step below 1 or a shift outside
// 0..31. box itself may reach beyond the grids, where offsets are clamped.
bool KolvaCopySamples(KolvaDType dtype, int32_t ndtype, KolvaBox box, KolvaPoint step, KolvaBox dst_box,
                      KolvaPoint dst_shift, KolvaPoint dst_dims, uint8_t* dst, uint8_t* dst_bitmask,
                      KolvaBox src_box, KolvaPoint src_shift, KolvaPoint src_dims, const uint8_t* src,
                      const uint8_t* src_bitmask) {
  if (!KolvaBoxIsValid(src_box) || !KolvaBoxIsValid(dst_box)) return false;
  for (int k = 0; k < 5; ++k) {
    if (step[k] <= 0) return false;
    if (dst_shift[k] < 0 || dst_shift[k] > 31 || src_shift[k] < 0 || src_shift[k] > 31) return false;
    // An empty box is a success. Axes are checked in order, so this can return before the step and
    // shifts of later axes have been looked at.
    if (box.min[k] > box.max[k]) return true;  // nothing to visit
  }
  CopyJob job{box, step, makeGrid(dst_box, dst_shift, dst_dims), makeGrid(src_box, src_shift, src_dims),
              dst, dst_bitmask, src, src_bitmask};
  // Bits of one sample with all components: three uint8 components make 24 and take the 3-byte
  // copier.
  const int64_t s = int64_t(KolvaDTypeBits(dtype)) * ndtype;
  switch (s) {
    case 8: copyDispatch(job, CopyBytes<1>()); break;
    case 16: copyDispatch(job, CopyBytes<2>()); break;
    case 24: copyDispatch(job, CopyBytes<3>()); break;
    case 32: copyDispatch(job, CopyBytes<4>()); break;
    case 64: copyDispatch(job, CopyBytes<8>()); break;
    default:
      if (s > 0 && s % 8 == 0)
        copyDispatch(job, CopyWholeBytes{s / 8});
      else
        copyDispatch(job, CopyOddBits{dtype, ndtype});
  }
  return true;
}

// ---------------------------------------------------------------------------
// HZ order

namespace {

// Shifting a 64-bit value by 64 is undefined, hence the separate case. lowMask(3) is 7.
inline uint64_t lowMask(int maxh) { return maxh >= 64 ? ~uint64_t(0) : (uint64_t(1) << maxh) - 1; }

// Axis of bitmask position p, or -1 when p is outside the decoded bitmask or
// the entry is not an axis.
inline int axisAt(const int8_t* bitmask, int p) {
  if (p < 1 || p > 511) return -1;
  int a = bitmask[p];
  return (a >= 0 && a < 5) ? a : -1;
}

}  // namespace

// The level is the position of the highest set bit, counted from 1. Level h > 0 holds the
// addresses 2^(h-1) to 2^h - 1, so address 5 is on level 3, and only address 0 is on level 0.
int KolvaGetHzLevel(uint64_t hz) { return hz == 0 ? 0 : 64 - __builtin_clzll(hz); }

uint64_t KolvaHzToZ(const int8_t* /*bitmask*/, int maxh, uint64_t hz) {
  if (hz == 0 || maxh <= 0 || maxh > 63) return 0;
  int h = KolvaGetHzLevel(hz);
  if (h > maxh) return 0;
  // Appends a 1 to hz, shifts it up to the level's spacing and masks off the leading 1. With maxh
  // 4 and hz 5 (level 3): 11 << 1 is 22, and the low 4 bits give z = 6. KolvaZToHz takes 6 back to
  // 5.
  return ((2 * hz + 1) << (maxh - h)) & lowMask(maxh);
}

uint64_t KolvaZToHz(const int8_t* /*bitmask*/, int maxh, uint64_t z) {
  if (maxh <= 0 || maxh > 63) return 0;
  // The marker bit above the address keeps v nonzero, which __builtin_ctzll requires, and encodes
  // the level: after trailing zeros and the last 1 are removed, it becomes the leading 1 of hz. It
  // needs bit maxh, hence the limit of 63. z = 0 leaves only the marker and yields 0.
  uint64_t v = (z & lowMask(maxh)) | (uint64_t(1) << maxh);
  v >>= __builtin_ctzll(v);
  return v >> 1;
}

uint64_t KolvaPointToZ(const int8_t* bitmask, int maxh, KolvaPoint point) {
  uint32_t c[5];
  // Negative coordinates are treated as 0.
  for (int k = 0; k < 5; ++k) c[k] = point[k] < 0 ? 0 : uint32_t(point[k]);
  uint64_t z = 0;
  // Walks the bitmask from its last position, which supplies the lowest bit of z, and takes the
  // lowest unused bit of the axis named there. With axes 0, 1, 0, 1 at positions 1 to 4, point (2,
  // 1) gives binary 1001, so z = 9. Coordinate bits left over when the positions run out are
  // dropped.
  for (int i = 0, p = maxh; p >= 1 && i < 64 && (c[0] | c[1] | c[2] | c[3] | c[4]); ++i, --p) {
    int a = axisAt(bitmask, p);
    // Skipping an entry still advances i and p together, so its bit of z stays 0 and later bits
    // keep their places.
    if (a < 0) continue;
    z |= uint64_t(c[a] & 1) << i;
    c[a] >>= 1;
  }
  return z;
}

KolvaPoint KolvaZToPoint(const int8_t* bitmask, int maxh, uint64_t z) {
  uint32_t c[5] = {0, 0, 0, 0, 0};
  int counter[5] = {0, 0, 0, 0, 0};
  // The inverse walk: each bit of z goes to the next higher bit of its axis, so 9 in the example
  // of KolvaPointToZ gives (2, 1) again. Once z is 0 the remaining coordinate bits are 0 too, and
  // the loop can stop.
  for (int p = maxh; z && p >= 1; --p, z >>= 1) {
    int a = axisAt(bitmask, p);
    if (a < 0) continue;
    // Shifting a 32-bit value by 32 or more is undefined, so further bits of an axis are dropped.
    if (counter[a] < 32) c[a] |= uint32_t(z & 1) << counter[a];
    ++counter[a];
  }
  return KolvaPoint{{int32_t(c[0]), int32_t(c[1]), int32_t(c[2]), int32_t(c[3]), int32_t(c[4])}};
}

uint64_t KolvaGetLevelFirstZ(const int8_t* /*bitmask*/, int maxh, int H) {
  if (H <= 0 || H > maxh || maxh > 63) return 0;
  // The samples of level H lie at the odd multiples of 2^(maxh - H). With maxh 4 and H 2 these are
  // 4 and 12; this returns 4 and KolvaGetLevelLastZ returns 12. Level 0 and levels out of range
  // give 0.
  return uint64_t(1) << (maxh - H);
}

uint64_t KolvaGetLevelLastZ(const int8_t* /*bitmask*/, int maxh, int H) {
  if (H <= 0 || H > maxh || maxh > 63) return 0;
  return (uint64_t(1) << maxh) - (uint64_t(1) << (maxh - H));
}

// Distance between neighbouring samples of a level on each axis. Every bitmask position from H to
// maxh doubles its axis: with axes 0, 1, 0, 1 and maxh 4, level 4 has (2^0, 2^1) = (1, 2) and
// level 2 has (2, 4) on the first two axes. Level 0 is a single sample and reports 1 everywhere.
KolvaPoint KolvaGetLevelDelta(const int8_t* bitmask, int maxh, int H) {
  uint32_t d[5] = {1, 1, 1, 1, 1};
  if (H != 0) {
    for (int p = maxh; p >= H && p >= 1; --p) {
      int a = axisAt(bitmask, p);
      if (a >= 0) d[a] <<= 1;
    }
  }
  return KolvaPoint{{int32_t(d[0]), int32_t(d[1]), int32_t(d[2]), int32_t(d[3]), int32_t(d[4])}};
}

KolvaPoint KolvaGetLevelShift(const int8_t* bitmask, int maxh, int H) {
  KolvaPoint d = KolvaGetLevelDelta(bitmask, maxh, H);
  // A spacing of 2^31 is negative as int32_t; the cast to unsigned restores it before the
  // logarithm.
  for (int k = 0; k < 5; ++k) d[k] = KolvaLog2(uint32_t(d[k]));
  return d;
}

KolvaBox KolvaGetLevelBox(const int8_t* bitmask, int maxh, int H) {
  if (H == 0) return KolvaBox{KolvaPointFill(0), KolvaPointFill(0)};
  // Corners are the decoded first and last address of the level. With axes 0, 1, 0, 1, maxh 4 and
  // H 2, addresses 4 and 12 decode to (0, 2) and (2, 2).
  return KolvaBox{KolvaZToPoint(bitmask, maxh, KolvaGetLevelFirstZ(bitmask, maxh, H)),
                  KolvaZToPoint(bitmask, maxh, KolvaGetLevelLastZ(bitmask, maxh, H))};
}

KolvaPoint KolvaGetSampleShift(KolvaBox box, KolvaPoint nsamples) {
  KolvaPoint r = KolvaPointFill(0);
  for (int k = 0; k < 5; ++k) {
    if (nsamples[k] <= 1) continue;
    // Samples sit on both ends of the box, so n of them span n - 1 gaps: 0..12 with 4 samples has
    // spacing 4 and shift 2. A spacing that is not a power of two is rounded down.
    int64_t step = (int64_t(box.max[k]) - box.min[k]) / (nsamples[k] - 1);
    r[k] = step <= 1 ? 0 : KolvaLog2(uint64_t(step));
  }
  return r;
}

// Shrinks the box to positions at origin plus a multiple of step, given an origin not above
// box.min: 3..14 with origin 0 and step 4 becomes 4..12. If no such position lies inside, the
// minimum ends up above the maximum, as 5..6 becomes 8..4. A step below 1 leaves its axis alone.
KolvaBox KolvaAlignBox(KolvaBox box, KolvaPoint origin, KolvaPoint step) {
  if (!KolvaBoxIsValid(box)) return box;
  for (int k = 0; k < 5; ++k) {
    if (step[k] < 1) continue;
    int64_t r = (int64_t(box.min[k]) - origin[k]) % step[k];
    int64_t mn = box.min[k], mx = box.max[k];
    if (r != 0) mn = mn + step[k] - r;
    mx -= (mx - origin[k]) % step[k];
    // Rounding the minimum up can pass the 32-bit range, so it is worked out in 64 bits and
    // capped.
    box.min[k] = int32_t(mn > INT32_MAX ? INT32_MAX : mn);
    box.max[k] = int32_t(mx < INT32_MIN ? INT32_MIN : mx);
  }
  return box;
}

// ---------------------------------------------------------------------------
// Block compression

namespace {

bool isZip(const char* codec) { return strcasecmp(codec, "zip") == 0; }

// How a block is laid out as a stack of images.
struct ImageLayout {
  // depth is the number of images in the stack, each encoded separately; sliceBytes is the size of
  // one image in the flat block, without row padding.
  int32_t width, height, depth;
  int32_t bytesPerPixel;
  int32_t components;
  bool isFloat;
  int64_t sliceBytes;
};

bool imageLayout(KolvaDType dtype, int32_t ndtype, KolvaPoint dims, ImageLayout* out) {
  // Axes of length 1 are left out, and the first three that remain become width, height and depth.
  int64_t e[5] = {1, 1, 1, 1, 1};
  int n = 0;
  for (int k = 0; k < 5; ++k) {
    if (dims[k] < 1) return false;
    if (dims[k] > 1) e[n++] = dims[k];
  }
  int64_t w = e[0], h = e[1], d = e[2];
  if (h == 1 && d == 1) {
    // A block with one long axis is folded into a nearly square image whose width is a power of
    // two: 32768 samples have root 181, so width 256 and height 128. The two loops that follow
    // correct any rounding of the floating-point root. A length the width does not divide is
    // refused.
    int64_t r = int64_t(std::sqrt(double(e[0])));
    while (r * r > e[0]) --r;
    while ((r + 1) * (r + 1) <= e[0]) ++r;
    w = 1;
    while (w < r) w <<= 1;
    if (e[0] % w != 0) return false;
    h = e[0] / w;
  }
  // Fails when a fourth or fifth axis is longer than 1, since an image stack has no place for it.
  if (e[0] * e[1] * e[2] * e[3] * e[4] != d * h * w) return false;
  if (w > 65500 || h > 6550) return false;
  if (dtype == KOLVA_DTYPE_UINT8 && (ndtype == 1 || ndtype == 3 || ndtype == 4)) {
    out->isFloat = false;
    out->bytesPerPixel = ndtype;
  } else if (dtype == KOLVA_DTYPE_FLOAT32 && (ndtype == 1 || ndtype == 3 || ndtype == 4)) {
    out->isFloat = true;
    out->bytesPerPixel = 4 * ndtype;
  } else {
    return false;
  }
  out->components = ndtype;
  out->width = int32_t(w);
  out->height = int32_t(h);
  out->depth = int32_t(d);
  out->sliceBytes = w * h * out->bytesPerPixel;
  return true;
}

FREE_IMAGE_FORMAT imageFormat(const char* codec) {
  char name[64];
  // FreeImage picks the format from the file extension, so the codec name is dressed up as a file
  // name: "png" becomes "temp.png". No such file is opened.
  int n = std::snprintf(name, sizeof name, "temp.%s", codec);
  if (n < 0 || size_t(n) >= sizeof name) return FIF_UNKNOWN;
  return FreeImage_GetFIFFromFilename(name);
}

FIBITMAP* allocateBitmap(const ImageLayout& L) {
  if (!L.isFloat) {
    FIBITMAP* dib = FreeImage_Allocate(L.width, L.height, 8 * L.components);
    if (dib && L.components == 1) {
      // An 8-bit bitmap stores palette indexes. Making entry j the grey value j lets the stored
      // bytes stand for the sample values themselves.
      RGBQUAD* pal = FreeImage_GetPalette(dib);
      for (int j = 0; j < 256 && pal; ++j) {
        pal[j].rgbRed = pal[j].rgbGreen = pal[j].rgbBlue = BYTE(j);
        pal[j].rgbReserved = 0;
      }
    }
    return dib;
  }
  FREE_IMAGE_TYPE t = L.components == 1 ? FIT_FLOAT : L.components == 3 ? FIT_RGBF : FIT_RGBAF;
  return FreeImage_AllocateT(t, L.width, L.height);
}

// True when a decoded bitmap has exactly the pixel type and size of the
// layout.
bool bitmapMatches(FIBITMAP* dib, const ImageLayout& L) {
  // moveSlice copies rows by the layout's sizes without checking the bitmap, so a decoded image
  // must pass this test before its pixels are read.
  if (int32_t(FreeImage_GetWidth(dib)) != L.width || int32_t(FreeImage_GetHeight(dib)) != L.height) return false;
  if (!FreeImage_GetBits(dib)) return false;
  FREE_IMAGE_TYPE t = FreeImage_GetImageType(dib);
  unsigned bpp = FreeImage_GetBPP(dib);
  if (!L.isFloat) return t == FIT_BITMAP && bpp == unsigned(8 * L.components);
  FREE_IMAGE_TYPE want = L.components == 1 ? FIT_FLOAT : L.components == 3 ? FIT_RGBF : FIT_RGBAF;
  return t == want && bpp == unsigned(32 * L.components);
}

// Channel of the pixel that holds component c: components 0 and 2 swap.
inline int channelOf(int c) { return c == 0 ? 2 : c == 2 ? 0 : c; }

// Copies one slice (flat order, x fastest) into the bitmap, or back.
template <bool ToBitmap>
void moveSlice(FIBITMAP* dib, const ImageLayout& L, uint8_t* flat) {
  BYTE* bits = FreeImage_GetBits(dib);
  // Bitmap rows are padded to a multiple of 4 bytes: width 5 with 3 bytes per pixel uses 15 bytes
  // of a 16-byte row. The flat side has no padding, so rows are moved one at a time.
  unsigned pitch = FreeImage_GetPitch(dib);
  const int64_t rowBytes = int64_t(L.width) * L.bytesPerPixel;
  const int comp = L.components;
  const int size = L.isFloat ? 4 : 1;  // bytes per component
  for (int32_t y = 0; y < L.height; ++y) {
    uint8_t* row = bits + int64_t(y) * pitch;
    uint8_t* f = flat + y * rowBytes;
    if (comp == 1) {
      if (ToBitmap)
        std::memcpy(row, f, size_t(rowBytes));
      else
        std::memcpy(f, row, size_t(rowBytes));
      continue;
    }
    for (int32_t x = 0; x < L.width; ++x) {
      uint8_t* px = row + int64_t(x) * L.bytesPerPixel;
      uint8_t* sm = f + int64_t(x) * L.bytesPerPixel;
      for (int c = 0; c < comp; ++c) {
        if (ToBitmap)
          std::memcpy(px + channelOf(c) * size, sm + c * size, size_t(size));
        else
          std::memcpy(sm + c * size, px + channelOf(c) * size, size_t(size));
      }
    }
  }
}

// Bytes an EXR header attribute of a fixed-size type takes; -1 for the
// types whose size comes from the stream ("string", handled by the caller)
// and for types the guard below does not accept.
int64_t exrAttributeSize(const char* type) {
  static const struct {
    const char* type;
    int64_t size;
  } kFixed[] = {{"box2i", 16}, {"box2f", 16}, {"compression", 1}, {"lineOrder", 1}, {"envmap", 1},
                {"deepImageState", 1}, {"float", 4}, {"int", 4}, {"double", 8}, {"rational", 8},
                {"timecode", 8}, {"v2i", 8}, {"v2f", 8}, {"v2d", 16}, {"v3i", 12}, {"v3f", 12},
                {"v3d", 24}, {"m33f", 36}, {"m33d", 72}, {"m44f", 64}, {"m44d", 128},
                {"chromaticities", 32}, {"keycode", 28}, {"tiledesc", 9}};
  // The caller compares the result with a length it already knows is not negative, so the -1 for
  // unlisted types matches nothing and the attribute is refused.
  for (const auto& f : kFixed)
    if (!std::strcmp(type, f.type)) return f.size;
  return -1;
}

// OpenEXR, as FreeImage drives it, keeps reading header attributes past the
// end of a memory stream without noticing: a cut EXR stream never stops
// decoding. It also reads an attribute of a known type by its type, not by
// the size the stream gives, so a wrong size makes it read the following
// bytes as further attributes (one of which may then ask for an allocation
// of any size). So an EXR stream is only decoded when its whole header lies
// inside the stream, every attribute has a type whose reading is known here
// and exactly the size that reading takes, and its data window has the
// block's width and height.
bool exrHeaderFits(const uint8_t* data, int64_t size, const ImageLayout& L) {
  if (size < 8 || data[0] != 0x76 || data[1] != 0x2f || data[2] != 0x31 || data[3] != 0x01) return false;
  uint32_t version = uint32_t(data[4]) | uint32_t(data[5]) << 8 | uint32_t(data[6]) << 16 | uint32_t(data[7]) << 24;
  if ((version & 0xFF) != 2 || (version & 0x1800)) return false;  // single-part, not deep
  auto le32 = [&](int64_t at) {
    return int32_t(uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
                   uint32_t(data[at + 3]) << 24);
  };
  // Moves at past the terminating zero, so successive calls read successive texts. Texts over 255
  // characters, or without a zero before the end, give null.
  auto text = [&](int64_t& at) -> const char* {  // a NUL-terminated text inside the stream
    const char* start = reinterpret_cast<const char*>(data + at);
    while (at < size && data[at]) ++at;
    if (at >= size || at - (start - reinterpret_cast<const char*>(data)) > 255) return nullptr;
    ++at;
    return start;
  };
  bool window = false;
  for (int64_t at = 8;;) {
    const char* name = text(at);
    if (!name) return false;
    // An empty name closes the header, which is accepted only if a matching dataWindow came before
    // it.
    if (!*name) return window;
    const char* type = text(at);
    if (!type || at + 4 > size) return false;
    int32_t n = le32(at);
    at += 4;
    // Written as size - at so that a huge n cannot overflow the sum. After this check the whole
    // attribute value can be read.
    if (n < 0 || n > size - at) return false;
    if (!std::strcmp(type, "chlist")) {
      // Channels: name, pixel type (4), linear flag and 3 reserved bytes,
      // x and y sampling (4 each); an empty name ends the list.
      int64_t c = at;
      const int64_t end = at + n;
      for (;;) {
        // The list must end with its own zero as the last byte of the attribute: a single channel
        // "R" takes 2 + 16 + 1 = 19 bytes.
        if (c >= end) return false;
        if (!data[c]) break;
        while (c < end && data[c]) ++c;
        if (c >= end || end - c - 1 < 16) return false;
        c += 1 + 16;
      }
      if (c + 1 != end) return false;
    } else if (std::strcmp(type, "string") && exrAttributeSize(type) != n) {
      return false;
    }
    if (!std::strcmp(name, "dataWindow")) {
      if (std::strcmp(type, "box2i") || n != 16) return false;
      // The window stores inclusive corners, x and y minimum and then maximum, so 0, 0, 63, 31 is
      // 64 by 32. 64-bit arithmetic keeps extreme corners from overflowing.
      int64_t w = int64_t(le32(at + 8)) - le32(at) + 1, h = int64_t(le32(at + 12)) - le32(at + 4) + 1;
      if (w != L.width || h != L.height) return false;
      window = true;
    }
    at += n;
  }
}

// Encodes the block slice by slice. With several slices, each piece is preceded by its length as 4
// big-endian bytes; a single slice is written without one. *output_len is the capacity on entry
// and changes only on success, though output may hold partial data after a failure.
int compressImage(const char* codec, KolvaDType dtype, int32_t ndtype, KolvaPoint dims, int32_t input_len,
                  const uint8_t* input, int32_t* output_len, uint8_t* output) {
  ImageLayout L;
  if (!imageLayout(dtype, ndtype, dims, &L)) return 0;
  FREE_IMAGE_FORMAT fif = imageFormat(codec);
  if (fif == FIF_UNKNOWN) return 0;
  if (int64_t(input_len) != L.sliceBytes * L.depth) return 0;
  FIBITMAP* dib = allocateBitmap(L);
  if (!dib) return 0;
  const int64_t capacity = *output_len;
  int64_t written = 0, consumed = 0;
  bool ok = true;
  for (int32_t s = 0; s < L.depth && ok; ++s) {
    if (input_len - consumed < L.sliceBytes) {
      ok = false;
      break;
    }
    const uint8_t* slice = input + consumed;
    // The cast is harmless because moveSlice<true> only reads from the flat side.
    moveSlice<true>(dib, L, const_cast<uint8_t*>(slice));
    FIMEMORY* mem = FreeImage_OpenMemory(nullptr, 0);
    BYTE* encoded = nullptr;
    DWORD encodedSize = 0;
    bool coded = mem && FreeImage_SaveToMemory(fif, dib, mem, 0) && FreeImage_AcquireMemory(mem, &encoded, &encodedSize);
    const uint8_t* piece = slice;
    int64_t pieceSize = L.sliceBytes;
    // A slice that does not shrink is stored raw. The decoder recognises this by a piece length
    // equal to sliceBytes, so an encoded piece must be strictly shorter.
    if (coded && int64_t(encodedSize) < L.sliceBytes) {
      piece = encoded;
      pieceSize = encodedSize;
    }
    int64_t need = (L.depth > 1 ? 4 : 0) + pieceSize;
    // The whole result must be smaller than the input. Two slices of 1000 bytes, one encoded to
    // 300 and one raw, need 4 + 300 + 4 + 1000 = 1308 and pass; a lone raw slice equals the input
    // and fails.
    if (written + need > capacity || written + need >= input_len) {
      ok = false;
    } else {
      if (L.depth > 1) {
        KolvaInternal::storeBigEndian32(output + written, uint32_t(pieceSize));
        written += 4;
      }
      std::memcpy(output + written, piece, size_t(pieceSize));
      written += pieceSize;
    }
    // The encoded bytes belong to this memory stream, so it is closed only after they have been
    // copied.
    if (mem) FreeImage_CloseMemory(mem);
    consumed += L.sliceBytes;
  }
  FreeImage_Unload(dib);
  if (!ok) return 0;
  KOLVA_ASSERT(consumed == input_len);   // FLAT==(flat + flat_len )
  KOLVA_ASSERT(written <= capacity);     // COMPRESSED<=(compressed +*compressed_len)
  KOLVA_ASSERT(written < input_len);     // *compressed_len<flat_len
  *output_len = int32_t(written);
  return 1;
}

// Reverses compressImage, working out the slice layout from dtype, ndtype and dims, which must
// therefore match those used for compression.
int decompressImage(const char* codec, KolvaDType dtype, int32_t ndtype, KolvaPoint dims, int32_t input_len,
                    const uint8_t* input, int32_t* output_len, uint8_t* output) {
  ImageLayout L;
  if (!imageLayout(dtype, ndtype, dims, &L)) return 0;
  FREE_IMAGE_FORMAT fif = imageFormat(codec);
  if (fif == FIF_UNKNOWN) return 0;
  const int64_t capacity = *output_len;
  int64_t produced = 0, pos = 0;
  for (int32_t s = 0; s < L.depth; ++s) {
    // Room for the full slice is checked before anything is decoded into it.
    if (produced + L.sliceBytes > capacity) return 0;
    // A lone slice has no length prefix and takes up the entire input.
    int64_t len = input_len;
    if (L.depth > 1) {
      if (input_len - pos < 4) return 0;
      len = KolvaInternal::loadBigEndian32(input + pos);
      pos += 4;
    }
    if (len > input_len - pos) return 0;
    // The piece length tells the forms apart: shorter than the raw slice is an encoded image,
    // equal is raw data, and longer is refused.
    if (len < L.sliceBytes) {
      if (fif == FIF_EXR && !exrHeaderFits(input + pos, len, L)) return 0;
      FIMEMORY* mem = FreeImage_OpenMemory(const_cast<BYTE*>(input + pos), DWORD(len));
      if (!mem) return 0;
      FIBITMAP* dib = FreeImage_LoadFromMemory(fif, mem, 0);
      bool ok = dib && bitmapMatches(dib, L);
      // Pixels are moved only after bitmapMatches has confirmed type and size. Bitmap and stream
      // are released on success and failure alike.
      if (ok) moveSlice<false>(dib, L, output + produced);
      if (dib) FreeImage_Unload(dib);
      FreeImage_CloseMemory(mem);
      if (!ok) return 0;
    } else {
      if (len != L.sliceBytes) return 0;
      std::memcpy(output + produced, input + pos, size_t(len));
    }
    pos += len;
    produced += L.sliceBytes;
  }
  // Trailing bytes after the last slice mean a corrupt stream.
  if (pos != input_len) return 0;
  *output_len = int32_t(produced);
  return 1;
}

}  // namespace

int KolvaCompress(const char* codec, KolvaDType dtype, int32_t ndtype, KolvaPoint dims, int32_t input_len,
                  const uint8_t* input, int32_t* output_len, uint8_t* output) {
  if (!codec || !*codec || !output_len || *output_len < 0 || input_len < 0 || (!input && input_len)) return 0;
  if (isZip(codec)) {
    uLongf size = uLongf(*output_len);
    if (compress(output, &size, input, uLong(input_len)) != Z_OK) return 0;
    // Output that is no smaller than the input counts as failure, the same rule compressImage
    // applies. Empty input therefore fails as well.
    if (size >= uLongf(input_len)) return 0;
    *output_len = int32_t(size);
    return 1;
  }
  // Only this path uses dtype, ndtype and dims; zip treats the input as plain bytes.
  return compressImage(codec, dtype, ndtype, dims, input_len, input, output_len, output);
}

int KolvaDecompress(const char* codec, KolvaDType dtype, int32_t ndtype, KolvaPoint dims, int32_t input_len,
                    const uint8_t* input, int32_t* output_len, uint8_t* output) {
  if (!codec || !*codec || !output_len || *output_len < 0 || input_len < 0 || (!input && input_len)) return 0;
  if (isZip(codec)) {
    // zlib reads the capacity from size and replaces it with the number of bytes produced. Output
    // that would not fit is an error, but a shorter result is accepted, so callers expecting a
    // fixed block size must compare *output_len.
    uLongf size = uLongf(*output_len);
    if (uncompress(output, &size, input, uLong(input_len)) != Z_OK) return 0;
    *output_len = int32_t(size);
    return 1;
  }
  return decompressImage(codec, dtype, ndtype, dims, input_len, input, output_len, output);
}

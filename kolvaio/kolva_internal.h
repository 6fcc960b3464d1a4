// Small helpers shared by the storage library's sources; not part of its
// interface.
#ifndef KOLVAIO_KOLVA_INTERNAL_H
#define KOLVAIO_KOLVA_INTERNAL_H

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace KolvaInternal {

inline bool isSeparator(char c) { return c == '/' || c == '\\'; }

inline bool getBit(const uint8_t* buf, int64_t i) { return (buf[i >> 3] >> (i & 7)) & 1; }

inline void setBit(uint8_t* buf, int64_t i) { buf[i >> 3] |= uint8_t(1u << (i & 7)); }

// Reads one decimal integer that fits 32 bits after optional white space and
// moves cursor past it. Returns false (cursor unchanged) when there is none
// or it does not fit.
inline bool readInt32(const char*& cursor, int32_t* out) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(cursor, &end, 10);
  if (end == cursor || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *out = int32_t(v);
  cursor = end;
  return true;
}

// Big-endian 32-bit words.
inline uint32_t loadBigEndian32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void storeBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

inline uint32_t byteSwap32(uint32_t v) { return __builtin_bswap32(v); }

// Bytes of one block table of format version `version` holding `entries`
// entries (blocks per file times fields), 0 for an unknown version. The
// layout sizes are those of kolva_io.h (KOLVA_V6_PREAMBLE, ...), which
// checks that they agree; the header validation needs the size before any
// block file exists.
inline int64_t blockTableBytes(int32_t version, int64_t entries) {
  if (version == 6) return 40 + 40 * entries;
  if (version >= 2 && version <= 5) return 16 + 12 * entries;
  if (version == 1) return 12 * entries;
  return 0;
}

// Output capacity for zip-compressing n bytes, in 64 bits (KolvaCompressBound
// caps it at INT32_MAX).
inline int64_t compressBound64(int64_t n) { return n + (n >> 12) + (n >> 14) + 11; }

}  // namespace KolvaInternal

#endif  // KOLVAIO_KOLVA_INTERNAL_H

/*
 * Stores and fetches single blocks of samples in block files, where a table at datablocks_offset
 * records the place, size and flags of the bytes of a field's blocks. A request enters through
 * KolvaDiskReadBlock or KolvaDiskWriteBlock, which turn a sample range into a block number, switch
 * to the file that holds it and hand the block to the coder for the file's version. An access
 * keeps one file open at a time, with its table in memory in host order. A block write changes
 * only that copy, and closing the file stores it, so KolvaDiskClose has to come after the last
 * write and before KolvaFreeAccess. With write locking on, the lock is taken before the file is
 * opened and given back after the table is stored.
 */
#include "kolvaio/kolva_io.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "kolvaio/kolva_internal.h"
#include "kolvaio/kolva_platform.h"

using KolvaInternal::byteSwap32;
using KolvaInternal::loadBigEndian32;
using KolvaInternal::storeBigEndian32;

namespace {

// Stands for "no block". KolvaGetFileFirstBlock maps it to itself, so with this value in
// last_block no real block seems to be in the current file and the next request opens one.
const uint64_t kNoBlock = ~uint64_t(0);

// p has to be aligned to four bytes. Preambles and entries are multiples of four long, so a table
// that starts aligned stays aligned at each entry.
inline uint32_t* words(uint8_t* p) { return reinterpret_cast<uint32_t*>(p); }

// Version 1 has no preamble and versions 2 to 5 share one size. Other numbers would also get the
// version-5 size, so the callers check the version themselves.
int64_t preambleBytes(int version) { return version == 6 ? KOLVA_V6_PREAMBLE : version == 1 ? 0 : KOLVA_V5_PREAMBLE; }

// Table entry index of field and block, or -1 when the field is not one of
// the file's.
int64_t entryIndex(const KolvaFile* f, const KolvaField* field, uint64_t block) {
  // Works on the pointer's position in the file's own array. A field of the same name from another
  // file gives -1, which is why requests go through ownField first.
  if (!f->fields || field < f->fields || field >= f->fields + f->nfields) return -1;
  uint64_t il = f->interleave > 0 ? uint64_t(f->interleave) : 1;
  // Blocks of one file lie il apart. With interleave 2 and 4 blocks per file, block 5 gives (5 /
  // 2) % 4 = slot 2. blocksperfile divides here and has to be above zero.
  uint64_t slot = (block / il) % uint64_t(f->blocksperfile);
  // The table is grouped by field: all slots of the first field, then all of the second. With 4
  // blocks per file, slot 2 of the second field is entry 1 * 4 + 2 = 6.
  return int64_t(field - f->fields) * f->blocksperfile + int64_t(slot);
}

// Positions fd at offset (-1: stays where it is).
bool seekTo(int fd, int64_t offset) {
  if (offset == -1) return true;
  return offset >= 0 && KolvaPlatformSeek(fd, offset, KOLVA_SEEK_SET) == offset;
}

// A short read counts as a failure, so the callers can take the whole buffer as filled once this
// returns true.
bool readExactly(int fd, void* buf, int64_t n) { return n >= 0 && KolvaPlatformRead(fd, buf, n) == n; }

// Reads n bytes at offset after checking that they lie inside a file of
// fileSize bytes.
bool readAt(int fd, int64_t fileSize, int64_t offset, void* buf, int64_t n) {
  if (n < 0) return false;
  // Comparing n with fileSize - offset keeps the sum offset + n from overflowing. An offset of -1
  // has no known position to check, so there only a short read reveals the end of the file.
  if (offset != -1 && (offset < 0 || offset > fileSize || n > fileSize - offset)) return false;
  return seekTo(fd, offset) && readExactly(fd, buf, n);
}

// What a block read that finds its bytes on disk asks the system to read
// after them in the background: the next blocks of a file written in order.
constexpr int64_t kReadAhead = int64_t(1) << 20;

// Reads exactly n bytes at offset: one positioned read, so that a file
// shorter than its table says fails the read.
bool readExactlyAt(int fd, int64_t offset, void* buf, int64_t n) {
  return n >= 0 && offset >= 0 && KolvaPlatformReadAtAhead(fd, buf, n, offset, kReadAhead) == n;
}

// With n at zero there is nothing to contradict v, so the result is true.
bool allBytes(const uint8_t* p, int64_t n, uint8_t v) {
  for (int64_t i = 0; i < n; ++i)
    if (p[i] != v) return false;
  return true;
}

// Gives the number kept in the low four bits of an entry's data flags, or -1 for a codec that has
// no such number. Only "zip" is matched without regard to case.
int codecNibble(const char* codec) {
  if (!strcasecmp(codec, "zip")) return KOLVA_CODEC_ZIP;
  if (!std::strcmp(codec, "jpg")) return KOLVA_CODEC_JPG;
  if (!std::strcmp(codec, "exr")) return KOLVA_CODEC_EXR;
  return -1;
}

// The reverse of codecNibble. KolvaReadBlockV6 also uses the null result to refuse an entry whose
// codec number it does not know.
const char* codecName(uint32_t nibble) {
  switch (nibble) {
    case KOLVA_CODEC_ZIP: return "zip";
    case KOLVA_CODEC_JPG: return "jpg";
    case KOLVA_CODEC_EXR: return "exr";
    default: return nullptr;
  }
}

KolvaPoint blockDims(const KolvaFile* f, uint64_t block) {
  // A block covers 2^bitsperblock consecutive HZ addresses. With 16 bits, block 3 runs from 196608
  // up to, but not including, 262144.
  uint64_t from = block << f->bitsperblock;
  return KolvaGetHzRangeDims(f, from, from + (uint64_t(1) << f->bitsperblock));
}

// Unzips n bytes of src into exactly `want` bytes of dst.
bool unzipExactly(const uint8_t* src, int64_t n, uint8_t* dst, int32_t want, KolvaDType dtype, int32_t ndtype,
                  KolvaPoint dims, const char* codec) {
  // The decompressor takes a 32-bit length, so a larger n would be cut down by the cast below.
  if (n > INT32_MAX) return false;
  int32_t len = want;
  // len goes in as the room in dst and has to equal want afterwards. A stream that unpacks to
  // fewer bytes therefore fails instead of leaving the tail of dst unfilled.
  return KolvaDecompress(codec, dtype, ndtype, dims, int32_t(n), src, &len, dst) && len == want;
}

// One version-6 entry in host order.
struct EntryV6 {
  uint32_t* w;
  // The low word comes first: w[2] = 0x10 and w[3] = 1 give 0x100000010.
  uint64_t dataOffset() const { return uint64_t(w[2]) | uint64_t(w[3]) << 32; }
  uint64_t maskOffset() const { return uint64_t(w[6]) | uint64_t(w[7]) << 32; }
  uint32_t dataSize() const { return w[4]; }
  uint32_t dataFlags() const { return w[5]; }
  uint32_t maskSize() const { return w[8]; }
  uint32_t maskFlags() const { return w[9]; }
};

// Does no range check, so index has to come from entryIndex or from a loop bounded by the table's
// entry count.
EntryV6 entryV6(uint8_t* table, int64_t index) {
  return EntryV6{words(table + KOLVA_V6_PREAMBLE + KOLVA_V6_ENTRY * index)};
}

// Converts the words after the preamble between big-endian and host order.
void swapTableWords(uint8_t* table, const KolvaFile* f) {
  int64_t pre = preambleBytes(f->version), n = (KolvaGetHeaderSize(f) - pre) / 4;
  uint32_t* w = words(table + pre);
  for (int64_t i = 0; i < n; ++i) w[i] = byteSwap32(w[i]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Sizes and names

static_assert(KOLVA_V6_PREAMBLE == 40 && KOLVA_V6_ENTRY == 40 && KOLVA_V5_PREAMBLE == 16 && KOLVA_V5_ENTRY == 12,
              "blockTableBytes in kolva_internal.h has the same layout sizes");

int64_t KolvaGetHeaderSize(const KolvaFile* f) {
  // The product is formed in 64 bits because blocks per file times fields may exceed 32 bits.
  return KolvaInternal::blockTableBytes(f->version, int64_t(f->blocksperfile) * f->nfields);
}

int64_t KolvaGetCompressedBufferSize(const KolvaFile* f) {
  using KolvaInternal::compressBound64;
  // The sum of two bounds covers KolvaWriteBlockV6, which compresses samples and bitmask
  // separately and puts one behind the other. The bound of the joint size is the second candidate,
  // and the larger one wins. Readers use the same number as the limit for what they load into
  // cbuf.
  int64_t a = compressBound64(f->max_blockdim) + compressBound64(f->max_bitfielddim);
  int64_t b = compressBound64(int64_t(f->max_blockdim) + f->max_bitfielddim);
  return a > b ? a : b;
}

// Names a file by its lowest block, so two blocks share a file exactly when this result is equal.
// With interleave 2 and 4 blocks per file, block 13 has slot (13 / 2) % 4 = 2 and gives 13 - 2 * 2
// = 9, the file of blocks 9, 11, 13 and 15.
uint64_t KolvaGetFileFirstBlock(const KolvaFile* f, uint64_t block) {
  if (block == kNoBlock) return kNoBlock;
  uint64_t il = f->interleave > 0 ? uint64_t(f->interleave) : 1;
  uint64_t bpf = f->blocksperfile > 0 ? uint64_t(f->blocksperfile) : 1;
  uint64_t slot = (block / il) % bpf;
  return block - il * slot;
}

// folder needs room for KOLVA_MAX_TIME_TEMPLATE bytes. A file without a time template succeeds
// with an empty folder.
int KolvaGetTimeFolder(const KolvaFile* f, float time, char* folder) {
  folder[0] = 0;
  if (!f->time_template[0]) return 1;
  double t = time;
  // A time outside the file's range takes the folder of the nearest end. The cast below then drops
  // the fraction: with a range of 0 to 10, 12.7 becomes 10 and 3.9 becomes 3.
  if (t < f->time_from) t = f->time_from;
  if (t > f->time_to) t = f->time_to;
  // The template holds one integer conversion (checked when the header was
  // validated).
  int n = std::snprintf(folder, KOLVA_MAX_TIME_TEMPLATE, f->time_template, int(t));
  // A cut-off folder name would point to a different place, so it counts as a failure and leaves
  // folder empty.
  if (n < 0 || n >= KOLVA_MAX_TIME_TEMPLATE) {
    folder[0] = 0;
    return 0;
  }
  return 1;
}

// Handles three kinds of template: plain text, a chain of hexadecimal conversions for versions
// above 4, and one printf conversion for the rest. The block enters the name only through its
// file's first block, so blocks of one file get one name. name needs KOLVA_MAX_PATH bytes, and a
// null time_folder counts as empty.
int KolvaGetBinFilename(const KolvaFile* f, uint64_t block, char* name, const char* time_folder) {
  const char* t = f->filename_template;
  const char* folder = time_folder ? time_folder : "";
  uint64_t F = KolvaGetFileFirstBlock(f, block);

  // Splits t into literal pieces ("%%" standing for "%") and conversions.
  struct Piece {
    const char* start;
    const char* end;
  };
  // lit[i] is the text before conversion i, and lit[k] the text after the last one, so there is
  // one more piece than there are conversions.
  Piece lit[64];
  int digits[64];
  const char* conv[64];
  int k = 0;
  const char* p = t;
  const char* start = t;
  bool hexOnly = true;
  for (; *p; ++p) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      ++p;
      continue;
    }
    // Stops at 63 conversions because the text after the last one still needs an element of lit.
    if (k >= 63) return 0;
    lit[k] = {start, p};
    conv[k] = p;
    // Accepts "%0Nx" or "%0NX" with N from 1 to 9. The tests run from left to right and stop at
    // the first mismatch, so none of them looks past the end of the template.
    bool hex = p[1] == '0' && p[2] >= '1' && p[2] <= '9' && (p[3] == 'x' || p[3] == 'X');
    hexOnly = hexOnly && hex;
    digits[k] = hex ? p[2] - '0' : 0;
    ++k;
    if (hex) {
      p += 3;
      start = p + 1;
    } else {
      // After any other conversion the pieces no longer split the text properly, but hexOnly is
      // false by then and the pieces are not used with k above zero.
      start = p + 1;
    }
  }
  lit[k] = {start, p};

  char out[2 * KOLVA_MAX_PATH];
  size_t n = 0;
  auto put = [&](const char* a, const char* b) -> bool {  // literal text with "%%" as "%"
    for (const char* q = a; q < b; ++q) {
      // Keeps one byte free for the terminating zero that is added after the last piece.
      if (n + 1 >= sizeof out) return false;
      out[n++] = *q;
      if (*q == '%' && q + 1 < b && q[1] == '%') ++q;
    }
    return true;
  };

  if (k == 0) {  // the template is the name (embedded data: the IDX file)
    // Nothing here depends on the block, so even kNoBlock gets a name.
    if (!put(t, p) || n >= KOLVA_MAX_PATH) return 0;
    out[n] = 0;
    std::memcpy(name, out, n + 1);
    return 1;
  }

  if (f->version > 4 && hexOnly) {
    if (block == kNoBlock) return 0;
    // Digits from the right: the last conversion gets the lowest digits.
    static const char kHex[] = "0123456789abcdef";
    char hexText[64][10];
    // Fills the conversions from right to left. For "data/%02x/%03x.bin" and first block 0x41a2b3,
    // the last one gets "2b3", the first gets "1a", and F is left at 4.
    for (int i = k - 1; i >= 0; --i) {
      for (int d = digits[i] - 1; d >= 0; --d) {
        hexText[i][d] = kHex[F & 0xF];
        F >>= 4;
      }
      hexText[i][digits[i]] = 0;
    }
    // Digits left over become extra folder levels in front of the first.
    char extra[256];
    // Built backwards from the end of the array, as the lowest digits come off F first. In the
    // example the remaining 4 becomes "04/", so the name is "data/04/1a/2b3.bin".
    size_t e = sizeof extra;
    extra[--e] = 0;
    while (F != 0) {
      // A level takes digits[0] characters and a slash. digits[0] is at least 1, so each round
      // shortens F and the loop ends.
      if (e < size_t(digits[0]) + 2) return 0;
      extra[--e] = '/';
      for (int d = 0; d < digits[0]; ++d) {
        extra[--e] = kHex[F & 0xF];
        F >>= 4;
      }
    }
    // The order is first literal, time folder, extra levels, then conversions and literals in
    // turn. The time folder is copied byte for byte here, so a percent sign in it needs no
    // doubling, unlike in the printf case below.
    if (!put(lit[0].start, lit[0].end)) return 0;
    size_t fl = std::strlen(folder), xl = std::strlen(extra + e);
    if (n + fl + xl >= sizeof out) return 0;
    std::memcpy(out + n, folder, fl);
    n += fl;
    std::memcpy(out + n, extra + e, xl);
    n += xl;
    for (int i = 0; i < k; ++i) {
      size_t hl = std::strlen(hexText[i]);
      if (n + hl >= sizeof out) return 0;
      std::memcpy(out + n, hexText[i], hl);
      n += hl;
      if (!put(lit[i + 1].start, lit[i + 1].end)) return 0;
    }
    // name is written only when the whole result fits. On a failure before this point it keeps its
    // old content, which is why nameBlockFile empties it beforehand.
    if (n >= KOLVA_MAX_PATH) return 0;
    out[n] = 0;
    std::memcpy(name, out, n + 1);
    return 1;
  }

  // An ordinary printf template with one integer conversion (checked when
  // the header was validated); the time folder goes right before it.
  if (k != 1) return 0;
  char fmt[2 * KOLVA_MAX_PATH + 2 * KOLVA_MAX_TIME_TEMPLATE];
  size_t m = 0;
  for (const char* q = t; q < conv[0]; ++q) {
    if (m + 1 >= sizeof fmt) return 0;
    fmt[m++] = *q;
  }
  for (const char* q = folder; *q; ++q) {  // the folder stands for itself
    // Leaves room for two characters, since a percent sign is doubled to come out of snprintf as
    // one.
    if (m + 2 >= sizeof fmt) return 0;
    fmt[m++] = *q;
    if (*q == '%') fmt[m++] = '%';
  }
  size_t rest = std::strlen(conv[0]);
  if (m + rest >= sizeof fmt) return 0;
  std::memcpy(fmt + m, conv[0], rest + 1);
  const char* c = conv[0] + 1;
  while (*c >= '0' && *c <= '9') ++c;
  uint32_t v = uint32_t(F);
  // The argument's type has to match the conversion letter found behind the width digits: signed
  // for %d, unsigned for the others. Both are 32 bits wide, so F is narrowed first.
  int w = *c == 'd' ? std::snprintf(name, KOLVA_MAX_PATH, fmt, int32_t(v)) : std::snprintf(name, KOLVA_MAX_PATH, fmt, v);
  if (w < 0 || w >= KOLVA_MAX_PATH) {
    name[0] = 0;
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Tables

int KolvaReadHeaderV5(int fd, uint8_t* table, const KolvaFile* f) {
  // table needs KolvaGetHeaderSize(f) bytes. After a failed read its content is not usable, as it
  // may be partly filled and still in disk order.
  int64_t size = KolvaGetHeaderSize(f);
  if (fd < 0 || f->version < 1 || f->version > 5 || size <= 0) return 0;
  if (!seekTo(fd, f->datablocks_offset) || !readExactly(fd, table, size)) return 0;
  int64_t pre = preambleBytes(f->version);
  uint32_t* w = words(table + pre);
  // An entry is three words: offset, size and flags. They are converted one by one because the
  // flag word depends on the version.
  int64_t entries = (size - pre) / KOLVA_V5_ENTRY;
  for (int64_t i = 0; i < entries; ++i) {
    w[3 * i] = byteSwap32(w[3 * i]);
    w[3 * i + 1] = byteSwap32(w[3 * i + 1]);
    // Before version 3 the flag word only tells zero from nonzero, which is the same in either
    // byte order. It becomes 1, the bit that KolvaReadBlockV5 takes as "zipped".
    w[3 * i + 2] = f->version >= 3 ? byteSwap32(w[3 * i + 2]) : (w[3 * i + 2] != 0 ? 1 : 0);
  }
  return 1;
}

int KolvaReadHeaderV6(int fd, uint8_t* table, const KolvaFile* f) {
  int64_t size = KolvaGetHeaderSize(f);
  if (fd < 0 || f->version != 6 || size <= 0) return 0;
  if (!seekTo(fd, f->datablocks_offset) || !readExactly(fd, table, size)) return 0;
  // From here on the table is in host order, as KolvaIsBlockStored and the block functions expect
  // it.
  swapTableWords(table, f);
  return 1;
}

int KolvaWriteHeaderV6(int fd, uint8_t* table, const KolvaFile* f) {
  int64_t size = KolvaGetHeaderSize(f);
  if (fd < 0 || f->version != 6 || size <= 0) return 0;
  // The table is swapped in place instead of copied. The second swap below runs after a failed
  // write too, so the caller gets its table back in host order either way.
  swapTableWords(table, f);
  bool ok = seekTo(fd, f->datablocks_offset) && KolvaPlatformWrite(fd, table, size) == size;
  swapTableWords(table, f);
  return ok ? 1 : 0;
}

// Tables of versions below 6 are only read, so a request to write one is refused.
int KolvaWriteHeader(int fd, uint8_t* table, const KolvaFile* f) {
  return f->version == 6 ? KolvaWriteHeaderV6(fd, table, f) : 0;
}

// Lets a caller tell a block without data from one that is there but damaged. table has to be in
// host order. A field that is not the file's own counts as not stored.
int KolvaIsBlockStored(const uint8_t* table, const KolvaFile* f, const KolvaField* field, uint64_t block) {
  int64_t index = entryIndex(f, field, block);
  if (index < 0 || block == kNoBlock) return 0;
  if (f->version == 6) {
    // EntryV6 holds a writable pointer, hence the cast; the entry is only read here.
    EntryV6 e = entryV6(const_cast<uint8_t*>(table), index);
    // When no sample is valid, the block counts as not stored whatever its data words say.
    if (field->bitfield && e.maskFlags() == KOLVA_BITMASK_NONE_VALID) return 0;
    uint32_t codec = e.dataFlags() & 0xF;
    // Blocks coded as all zeros or all ones have no bytes in the file, so their offset may be 0.
    // For the other codecs an offset of 0 means that nothing was written.
    return (codec == KOLVA_CODEC_ZEROS || codec == KOLVA_CODEC_ONES || e.dataOffset() != 0) ? 1 : 0;
  }
  if (f->version < 1 || f->version > 5) return 0;
  const uint8_t* entry = table + preambleBytes(f->version) + KOLVA_V5_ENTRY * index;
  int32_t offset, size;
  uint32_t flags;
  std::memcpy(&offset, entry, 4);
  std::memcpy(&size, entry + 4, 4);
  std::memcpy(&flags, entry + 8, 4);
  // Only an offset of exactly 0 marks an empty entry. -1 passes, since the reader takes it as "at
  // the current file position".
  if (offset == 0 || size <= 0) return 0;
  // Bit 4 says that all samples are valid and bit 2 that a bitmask is to be read. With neither
  // there is no validity information to return.
  if (field->bitfield && !(flags & 6)) return 0;
  return 1;
}

// ---------------------------------------------------------------------------
// Reading blocks

int KolvaReadBlockFromFile(int fd, uint8_t* table, const KolvaFile* f, const KolvaField* field, uint64_t block,
                           int32_t* format, uint8_t* buf, uint8_t* cbuf) {
  // buf needs blockdim bytes, plus bitfielddim when the field has a bitmask, and cbuf needs
  // KolvaGetCompressedBufferSize(f) bytes.
  if (f->version >= 1 && f->version < 6) return KolvaReadBlockV5(fd, table, f, field, block, format, buf, cbuf);
  if (f->version == 6) return KolvaReadBlockV6(fd, table, f, field, block, format, buf, cbuf);
  return 0;
}

int KolvaReadBlockV5(int fd, uint8_t* table, const KolvaFile* f, const KolvaField* field, uint64_t block,
                     int32_t* format, uint8_t* buf, uint8_t* cbuf) {
  // Reads the samples first and then the bitmask, which lies directly behind them on disk and goes
  // directly behind them in buf. *format is set only on success.
  int64_t index = entryIndex(f, field, block);
  if (fd < 0 || index < 0 || block == kNoBlock || f->version < 1 || f->version > 5) return 0;
  if (!KolvaIsBlockStored(table, f, field, block)) return 0;
  const uint32_t* entry = words(table + preambleBytes(f->version) + KOLVA_V5_ENTRY * index);
  // The words are read as signed before they are widened, so that a stored -1 stays -1 and readAt
  // leaves the file position alone.
  const int64_t offset = int32_t(entry[0]), size = int32_t(entry[1]);
  const uint32_t flags = entry[2];
  const int64_t fileSize = KolvaPlatformFileSize(fd);
  const int64_t cap = KolvaGetCompressedBufferSize(f);
  const KolvaPoint dims = blockDims(f, block);
  uint8_t* mask = buf + field->blockdim;

  if (flags & 1) {
    // The size comes from the file, so it is held against the capacity of cbuf before anything is
    // loaded.
    if (size > cap || !readAt(fd, fileSize, offset, cbuf, size)) return 0;
    if (!unzipExactly(cbuf, size, buf, field->blockdim, field->dtype, field->ndtype, dims, "zip")) return 0;
  } else {
    // An unzipped block is read by the field's own size; the entry's size is used only to find the
    // bitmask behind it.
    if (!readAt(fd, fileSize, offset, buf, field->blockdim)) return 0;
  }

  if (field->bitfield) {
    if (flags & 4) {
      std::memset(mask, 0xFF, size_t(field->bitfielddim));
    } else {
      // With an offset of -1 the file position already stands behind the samples just read, so the
      // bitmask is read from there too.
      int64_t at = offset == -1 ? -1 : offset + size;
      if (flags & 1) {
        uint8_t len[4];
        if (!readAt(fd, fileSize, at, len, 4)) return 0;
        // A zipped bitmask starts with its length as four big-endian bytes. The read after it
        // passes -1 to go on right behind them. cbuf can be used again because the samples are
        // already unpacked.
        int64_t n = int32_t(loadBigEndian32(len));
        if (n < 0 || n > cap || !readAt(fd, fileSize, -1, cbuf, n)) return 0;
        if (!unzipExactly(cbuf, n, mask, field->bitfielddim, KOLVA_DTYPE_BIT, 1, dims, "zip")) return 0;
      } else if (!readAt(fd, fileSize, at, mask, field->bitfielddim)) {
        return 0;
      }
    }
  }

  if (f->version <= 2 && !std::strcmp(field->dtype_name, "float32")) {
    // Runs after unpacking, because the byte order belongs to the samples and not to the zipped
    // stream. memcpy avoids any demand on the alignment of buf.
    for (int32_t i = 0; i + 4 <= field->blockdim; i += 4) {
      uint32_t w;
      std::memcpy(&w, buf + i, 4);
      w = byteSwap32(w);
      std::memcpy(buf + i, &w, 4);
    }
  }
  *format = 0;
  return 1;
}

int KolvaReadBlockV6(int fd, uint8_t* table, const KolvaFile* f, const KolvaField* field, uint64_t block,
                     int32_t* format, uint8_t* buf, uint8_t* cbuf) {
  // Works in three steps: take from the entry what has to be read and check its sizes, read it
  // with as few calls as possible, then unpack or move the parts into buf. *format is set only
  // when all of that succeeded.
  int64_t index = entryIndex(f, field, block);
  if (fd < 0 || index < 0 || block == kNoBlock || f->version != 6) return 0;
  const EntryV6 e = entryV6(table, index);
  const KolvaPoint dims = blockDims(f, block);
  const int64_t B = field->blockdim, M = field->bitfielddim;
  const int64_t cap = KolvaGetCompressedBufferSize(f);
  uint8_t* mask = buf + B;

  // What has to be read: data and bitmask, with their place and coding.
  bool readMask = false, maskCoded = false;
  if (field->bitfield) {
    uint32_t mf = e.maskFlags();
    if (mf == KOLVA_BITMASK_NONE_VALID) return 0;
    if (mf == KOLVA_BITMASK_ALL_VALID) {
      std::memset(mask, 0xFF, size_t(M));
    } else if (mf == KOLVA_BITMASK_RAW) {
      // A raw bitmask has to be exactly M bytes, as it may be read straight into the M bytes
      // behind the samples.
      if (e.maskOffset() == 0 || e.maskSize() != uint64_t(M)) return 0;
      readMask = true;
    } else {
      // Any other flag value is treated as a zipped bitmask. Its size cannot be compared with M
      // here, but unzipExactly demands M bytes of output.
      if (e.maskOffset() == 0 || e.maskSize() == 0) return 0;
      readMask = maskCoded = true;
    }
  }
  const uint32_t codec = e.dataFlags() & 0xF;
  bool readData = false, dataCoded = false;
  if (codec == KOLVA_CODEC_ZEROS) {
    std::memset(buf, 0x00, size_t(B));
  } else if (codec == KOLVA_CODEC_ONES) {
    std::memset(buf, 0xFF, size_t(B));
  } else if (codec == KOLVA_CODEC_RAW) {
    // As with the bitmask, raw samples have to fill their part of buf exactly.
    if (e.dataOffset() == 0 || e.dataSize() != uint64_t(B)) return 0;
    readData = true;
  } else {
    if (e.dataOffset() == 0 || e.dataSize() == 0 || !codecName(codec)) return 0;
    readData = dataCoded = true;
  }

  // A part that needs no reading counts as zero bytes, so the sums below hold for one part as well
  // as for two.
  const int64_t ds = readData ? int64_t(e.dataSize()) : 0, ms = readMask ? int64_t(e.maskSize()) : 0;
  const uint64_t dof = e.dataOffset(), mof = e.maskOffset();
  // Larger offsets would turn negative in the casts to int64_t below. The limit also keeps offset
  // plus a 32-bit size from wrapping in the comparison that follows.
  if (dof > uint64_t(INT64_MAX) || mof > uint64_t(INT64_MAX)) return 0;

  // Where each part ended up: null when it is already in place in buf.
  const uint8_t* dataAt = nullptr;
  const uint8_t* maskAt = nullptr;
  // Two parts that touch are fetched with one read. Samples at 1000 with 300 bytes and a bitmask
  // at 1300 qualify, and so does the opposite order.
  if (readData && readMask && (dof + uint64_t(ds) == mof || mof + uint64_t(ms) == dof)) {
    const bool dataFirst = dof + uint64_t(ds) == mof;
    const int64_t first = int64_t(dataFirst ? dof : mof);
    // Only raw samples followed by a raw bitmask have the same layout on disk as in buf, so only
    // they can be read in place.
    if (dataFirst && !dataCoded && !maskCoded) {
      if (!readExactlyAt(fd, first, buf, ds + ms)) return 0;  // B + M bytes, both checked above
    } else {
      // In the other joined cases both parts land in cbuf, raw ones included, so their sum has to
      // fit.
      if (ds + ms > cap || !readExactlyAt(fd, first, cbuf, ds + ms)) return 0;
      dataAt = dataFirst ? cbuf : cbuf + ms;
      maskAt = dataFirst ? cbuf + ds : cbuf;
    }
  } else {
    if ((dataCoded ? ds : 0) + (maskCoded ? ms : 0) > cap) return 0;  // what goes through cbuf must fit
    if (readData) {
      uint8_t* to = dataCoded ? cbuf : buf;
      if (!readExactlyAt(fd, int64_t(dof), to, ds)) return 0;
      if (dataCoded) dataAt = cbuf;
    }
    if (readMask) {
      // A zipped bitmask goes behind the zipped samples in cbuf, since neither is unpacked before
      // both reads are done. A raw one goes straight to its final place.
      uint8_t* to = maskCoded ? cbuf + (dataCoded ? ds : 0) : mask;
      if (!readExactlyAt(fd, int64_t(mof), to, ms)) return 0;
      if (maskCoded) maskAt = to;
    }
  }

  if (dataAt) {
    if (dataCoded) {
      if (!unzipExactly(dataAt, ds, buf, int32_t(B), field->dtype, field->ndtype, dims, codecName(codec))) return 0;
    } else {
      // Raw samples come through cbuf only when they were read together with a zipped bitmask or
      // with one that lies before them.
      std::memcpy(buf, dataAt, size_t(ds));
    }
  }
  if (maskAt) {
    if (maskCoded) {
      if (!unzipExactly(maskAt, ms, mask, int32_t(M), KOLVA_DTYPE_BIT, 1, dims, "zip")) return 0;
    } else {
      std::memcpy(mask, maskAt, size_t(ms));
    }
  }
  *format = (e.dataFlags() & KOLVA_FORMAT_FLAG) ? 1 : 0;
  return 1;
}

// ---------------------------------------------------------------------------
// Writing blocks

namespace {

// True when the bytes [start, end) of a version-6 block file are entry
// index's alone: behind the block table (and, for embedded data, the header
// text before it), inside the file, and not pointed into by any other
// entry's data or bitmask. Only such bytes may be rewritten in place.
bool ownsBytes(uint8_t* table, const KolvaFile* f, int64_t index, uint64_t start, uint64_t end, int fd) {
  // Bytes before this point belong to the table or to text in front of it. Rewriting them would
  // destroy the index of the whole file.
  const int64_t tableEnd = int64_t(f->datablocks_offset) + KolvaGetHeaderSize(f);
  const int64_t fileSize = KolvaPlatformFileSize(fd);
  // fileSize has to be tested for a negative value before the cast, which would turn it into a
  // huge number and let any end pass.
  if (end <= start || start < uint64_t(tableEnd) || fileSize < 0 || end > uint64_t(fileSize)) return false;
  const int64_t entries = (KolvaGetHeaderSize(f) - KOLVA_V6_PREAMBLE) / KOLVA_V6_ENTRY;
  for (int64_t j = 0; j < entries; ++j) {
    if (j == index) continue;
    const EntryV6 o = entryV6(table, j);
    const uint64_t dof = o.dataOffset(), mof = o.maskOffset();
    // Two half-open ranges overlap when each starts before the other ends. [100, 200) and [150,
    // 250) do, while [100, 200) and [200, 300) do not, so neighbours may touch.
    if (dof != 0 && o.dataSize() != 0 && dof < end && start < dof + o.dataSize()) return false;
    if (mof != 0 && o.maskSize() != 0 && mof < end && start < mof + o.maskSize()) return false;
  }
  return true;
}

}  // namespace

int KolvaWriteBlockV6(int fd, uint8_t* table, const KolvaFile* f, const KolvaField* field, uint64_t block,
                      int32_t format, uint8_t* buf, uint8_t* cbuf) {
  // Writes samples and bitmask with a single call and then updates the entry in memory only; the
  // caller has to see that the table is stored later. buf is not changed, and cbuf needs
  // KolvaGetCompressedBufferSize(f) bytes. Returns 0 on failure.
  int64_t index = entryIndex(f, field, block);
  if (fd < 0 || index < 0 || block == kNoBlock || f->version != 6) return 0;
  EntryV6 e = entryV6(table, index);
  const uint64_t oldDataOffset = e.dataOffset(), oldMaskOffset = e.maskOffset();
  const int64_t oldDataSize = e.dataSize(), oldMaskSize = e.maskSize();
  const int64_t B = field->blockdim, M = field->bitfielddim;
  const uint8_t* mask = buf + B;

  uint32_t maskFlags = KOLVA_BITMASK_RAW;
  int64_t maskSize = 0;
  if (field->bitfield) {
    if (allBytes(mask, M, 0x00)) {
      // Without a valid sample nothing is worth storing: the entry gives up its old place, the
      // file is not touched, and the call succeeds. KolvaIsBlockStored then reports the block as
      // not stored.
      for (int w = 2; w <= 8; ++w) e.w[w] = 0;
      e.w[9] = KOLVA_BITMASK_NONE_VALID;
      return 1;
    }
    if (allBytes(mask, M, 0xFF)) {
      // The flag alone describes a full bitmask, so maskSize stays 0 and only the samples are
      // written.
      maskFlags = KOLVA_BITMASK_ALL_VALID;
    } else {
      maskFlags = KOLVA_BITMASK_RAW;
      maskSize = M;
    }
  }

  uint32_t codec = KOLVA_CODEC_RAW;
  int64_t dataSize = B;
  // Without a codec buf goes out as it is, which works because the bitmask already lies right
  // behind the B bytes of samples.
  const uint8_t* source = buf;
  if (field->codec[0] && B != 0) {
    // len goes in as the room for the output and comes back as the compressed size.
    int32_t len = KolvaCompressBound(int32_t(B));
    if (KolvaCompress(field->codec, field->dtype, field->ndtype, blockDims(f, block), int32_t(B), buf, &len, cbuf)) {
      int nibble = codecNibble(field->codec);
      if (nibble < 0) return 0;  // compressed, but this codec cannot be recorded
      codec = uint32_t(nibble);
      dataSize = len;
    } else {
      // When compression fails the samples are stored raw. They are still copied to cbuf, because
      // the bitmask is placed behind them there and both go out in one write.
      std::memcpy(cbuf, buf, size_t(B));
    }
    if (maskSize) {
      int32_t mlen = KolvaCompressBound(int32_t(M));
      // The bitmask is zipped whatever codec the samples use. If that fails, its flag and size
      // stay at the raw values set above.
      if (KolvaCompress("zip", KOLVA_DTYPE_BIT, 1, KolvaPointFill(1), int32_t(M), mask, &mlen, cbuf + dataSize)) {
        maskFlags = KOLVA_BITMASK_ZIP;
        maskSize = mlen;
      } else {
        std::memcpy(cbuf + dataSize, mask, size_t(M));
      }
    }
    source = cbuf;
  }

  // Rewrite in place when the block fits its old place and that place is
  // its own (an entry pointing into the table or into another block's bytes
  // is not trusted), else append.
  const int64_t total = dataSize + maskSize;
  // Only a place without a gap between samples and bitmask can be reused, as the new bytes are
  // written in one piece.
  const bool oldContiguous = oldMaskOffset == 0 || oldMaskOffset == oldDataOffset + uint64_t(oldDataSize);
  // Old samples of 500 bytes with a bitmask of 100 give a place of 600. A new total of 550 is
  // written there, one of 650 is appended.
  const int64_t oldTotal = oldDataSize + (oldMaskOffset ? oldMaskSize : 0);
  int64_t position;
  // Limiting the offset to half the range keeps the end of the old place, offset plus oldTotal,
  // from overflowing.
  if (oldDataOffset != 0 && oldDataSize != 0 && oldContiguous && oldDataOffset <= uint64_t(INT64_MAX / 2) &&
      total <= oldTotal && ownsBytes(table, f, index, oldDataOffset, oldDataOffset + uint64_t(oldTotal), fd)) {
    position = int64_t(oldDataOffset);
    if (KolvaPlatformSeek(fd, position, KOLVA_SEEK_SET) != position) return 0;
  } else {
    // Appending leaves the old bytes of the block in the file, where its entry no longer points to
    // them.
    position = KolvaPlatformSeek(fd, 0, KOLVA_SEEK_END);
    if (position < 0) return 0;
  }
  // The entry is changed only after the complete write, so after a failure it still describes the
  // old place.
  if (KolvaPlatformWrite(fd, source, total) != total) return 0;

  const uint64_t pos = uint64_t(position);
  // A mask offset of 0 means that no bitmask bytes exist, which the test for the old place above
  // relies on at the next rewrite.
  const uint64_t maskPos = maskSize ? pos + uint64_t(dataSize) : 0;
  e.w[2] = uint32_t(pos);
  e.w[3] = uint32_t(pos >> 32);
  e.w[4] = uint32_t(dataSize);
  // The codec sits in the low four bits, which the readers mask out, and the format flag is kept
  // beside it.
  e.w[5] = codec | (format == 1 ? uint32_t(KOLVA_FORMAT_FLAG) : 0u);
  e.w[6] = uint32_t(maskPos);
  e.w[7] = uint32_t(maskPos >> 32);
  e.w[8] = uint32_t(maskSize);
  e.w[9] = maskFlags;
  return 1;
}

// ---------------------------------------------------------------------------
// Opening block files

namespace {

bool nameBlockFile(KolvaDiskAccess* state, const KolvaFile* f, float time, uint64_t block) {
  char folder[KOLVA_MAX_TIME_TEMPLATE];
  // Emptied first, so that a failure while making the name does not leave the previous file's name
  // behind.
  state->binfile[0] = 0;
  return KolvaGetTimeFolder(f, time, folder) && KolvaGetBinFilename(f, block, state->binfile, folder);
}

// Reports no result: the callers try to create their file again and learn from that whether the
// folder exists.
void makeParentFolder(const char* path) {
  char folder[KOLVA_MAX_PATH], name[KOLVA_MAX_PATH];
  if (KolvaSplitPath(path, folder, name) && folder[0]) KolvaMakeDirs(folder);
}

}  // namespace

int KolvaOpenBinFileRead(KolvaDiskAccess* state, const KolvaFile* f, float time, uint64_t block) {
  // Set before anything can fail, so that later requests can tell a failed opening for reading
  // from a failed one for writing.
  state->mode = 1;
  state->missing = 0;
  if (!nameBlockFile(state, f, time, block)) return 0;
  int fd = KolvaPlatformOpen(state->binfile, KOLVA_OPEN_READ, 0);
  if (fd < 0) {
    // The error has to be fetched right after the failed open. Only "not found" counts as missing;
    // other errors mean that data may exist but cannot be reached.
    state->missing = KolvaPlatformLastError() == KOLVA_ERROR_NOT_FOUND ? 1 : 0;
    return 0;
  }
  // Stored before the table is read. If that read fails, closeBlockFile still finds the descriptor
  // and closes it.
  state->fd = fd;
  if (f->version >= 1 && f->version <= 5) return KolvaReadHeaderV5(fd, state->table, f);
  if (f->version == 6) return KolvaReadHeaderV6(fd, state->table, f);
  return 0;
}

int KolvaOpenBinFileWrite(KolvaDiskAccess* state, const KolvaFile* f, float time, uint64_t block) {
  state->mode = 2;
  if (!nameBlockFile(state, f, time, block)) return 0;
  // The lock comes before the open, so the table read below cannot be outdated by another writer
  // that uses the same lock.
  if (state->write_lock) {
    int held = KolvaLockFile(f, state->binfile, state->lock_timeout, state->lock_poll, state->verbose);
    if (held == 0) {  // timed out: one more wait (a lock that cannot be made at all fails at once)
      makeParentFolder(state->binfile);
      held = KolvaLockFile(f, state->binfile, state->lock_timeout, state->lock_poll, state->verbose);
    }
    // Set only for a lock obtained here, because closeBlockFile removes the lock file whenever
    // this is 1.
    state->lock_held = held == 1 ? 1 : 0;
    if (held != 1) return 0;
  }
  int fd = KolvaPlatformOpen(state->binfile, KOLVA_OPEN_READWRITE, 0);
  if (fd < 0) {
    // Only version-6 block files are ever written: create nothing else.
    if (f->version != 6) return 0;
    const int create = KOLVA_OPEN_READWRITE | KOLVA_OPEN_CREATE | KOLVA_OPEN_EXCLUSIVE;
    // Exclusive creation fails when another process has made the file in the meantime, instead of
    // putting an empty table over the one it wrote.
    fd = KolvaPlatformOpen(state->binfile, create, 0600);
    if (fd < 0) {
      makeParentFolder(state->binfile);
      fd = KolvaPlatformOpen(state->binfile, create, 0600);
    }
    if (fd < 0) return 0;
    state->fd = fd;
    // The empty table goes to disk at once. Blocks are appended at the end of the file, so the
    // table's space has to exist before the first one is written.
    std::memset(state->table, 0, size_t(KolvaGetHeaderSize(f)));
    return KolvaWriteHeaderV6(fd, state->table, f);
  }
  state->fd = fd;
  int ok = 0;
  if (f->version >= 1 && f->version <= 5) ok = KolvaReadHeaderV5(fd, state->table, f);
  if (f->version == 6) ok = KolvaReadHeaderV6(fd, state->table, f);
  if (ok) return 1;
  // A file that ends where its table would start gets an empty table.
  if (KolvaPlatformFileSize(fd) == f->datablocks_offset) {
    // As with a new file, storing the table now makes appended blocks land behind it. For versions
    // below 6 KolvaWriteHeader refuses and the opening fails.
    std::memset(state->table, 0, size_t(KolvaGetHeaderSize(f)));
    return KolvaWriteHeader(fd, state->table, f);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Lock files

namespace {

// The process id stored in a lock file, or -1 when it cannot be read.
int32_t lockHolder(const char* lock) {
  // Reads the id as raw bytes in host order, the way KolvaLockFile stores it. The result is used
  // only for the message about a lock that could not be had.
  int fd = KolvaPlatformOpen(lock, KOLVA_OPEN_READ | KOLVA_OPEN_REGULAR, 0);
  if (fd < 0) return -1;
  int32_t pid = -1;
  if (KolvaPlatformRead(fd, &pid, sizeof pid) != int64_t(sizeof pid)) pid = -1;
  KolvaPlatformClose(fd);
  return pid;
}

}  // namespace

int KolvaLockFile(const KolvaFile* /*file*/, const char* name, int32_t timeout_seconds, int32_t poll_msec,
                  int verbose) {
  // Creates "<name>.lock" exclusively, so that of several processes only one succeeds. Returns 1
  // when the lock is held, 0 when the time ran out and -1 when it cannot be made;
  // KolvaOpenBinFileWrite waits again only after 0.
  if (!name || !*name) return -1;
  char lock[KOLVA_MAX_PATH + 8];
  int n = std::snprintf(lock, sizeof lock, "%s.lock", name);
  if (n < 0 || size_t(n) >= sizeof lock) return -1;
  const int64_t start = KolvaPlatformMilliseconds();
  const int create = KOLVA_OPEN_READWRITE | KOLVA_OPEN_CREATE | KOLVA_OPEN_EXCLUSIVE;
  bool firstFailure = true;
  for (;;) {
    int fd = KolvaPlatformOpen(lock, create, 0600);
    // The first failure may just mean that the folder does not exist yet. It is created once and
    // the lock tried again at once, so the error examined below belongs to this second try.
    if (fd < 0 && firstFailure) {
      firstFailure = false;
      makeParentFolder(lock);
      fd = KolvaPlatformOpen(lock, create, 0600);
    }
    if (fd >= 0) {
      int32_t pid = KolvaPlatformGetPid();
      const bool written = KolvaPlatformWrite(fd, &pid, sizeof pid) == int64_t(sizeof pid);
      // Closing comes first in the condition so that it happens even after a failed write. Its
      // result counts because some systems report a write error only then.
      if (KolvaPlatformClose(fd) != 0 || !written) {
        // A lock that does not name its holder is removed again: nobody
        // could tell who holds it.
        KolvaPlatformRemove(lock);
        KOLVA_LOG_ERROR("cannot write the lock file %s", lock);
        return -1;
      }
      if (verbose) KOLVA_LOG_INFO("OK file lock %s", lock);
      return 1;
    }
    // Only an existing lock is worth waiting for; any other failure (a
    // read-only or full file system, no permission) will not go away.
    if (KolvaPlatformLastError() != KOLVA_ERROR_EXISTS) {
      KOLVA_LOG_ERROR("cannot create the lock file %s: %s", lock, KolvaPlatformLastErrorText());
      return -1;
    }
    // Tested after a failed try, so even a timeout of 0 allows at least one. With 2 seconds the
    // call gives up at the first failed try more than 2000 ms after the start.
    if (KolvaPlatformMilliseconds() - start > int64_t(timeout_seconds) * 1000) {
      if (verbose) KOLVA_LOG_ERROR("file lock %s", lock);
      const int32_t holder = lockHolder(lock);
      if (holder < 0) {
        KOLVA_LOG_ERROR("gave up waiting %d seconds for the lock file %s (its holder cannot be read)",
                        int(timeout_seconds), lock);
      } else {
        // The lock may come from another host, so it is never removed here.
        const int alive = KolvaPlatformProcessExists(holder);
        KOLVA_LOG_ERROR("gave up waiting %d seconds for the lock file %s held by process %d%s", int(timeout_seconds),
                        lock, int(holder),
                        alive == 0 ? " (no such process on this host: remove the lock file if no other host writes)"
                                   : "");
      }
      return 0;
    }
    KOLVA_LOG_INFO("[PID=%d] Waiting for lock on %s", int(KolvaPlatformGetPid()), name);
    KolvaPlatformSleep(poll_msec);
  }
}

// Removes the lock file without looking at the id in it, so it is to be called only by the holder;
// closeBlockFile checks lock_held for that.
int KolvaUnlockFile(const char* name, int verbose) {
  if (!name || !*name) return 0;
  char lock[KOLVA_MAX_PATH + 8];
  int n = std::snprintf(lock, sizeof lock, "%s.lock", name);
  if (n < 0 || size_t(n) >= sizeof lock) return 0;
  bool ok = KolvaPlatformRemove(lock) == 0;
  if (verbose) KOLVA_LOG_INFO("%s file unlocked %s", ok ? "OK" : "ERROR", lock);
  return ok ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The disk access

namespace {

inline KolvaDiskAccess* diskOf(KolvaAccess* access) { return static_cast<KolvaDiskAccess*>(access->owner); }

// KolvaDiskReadBlock finishes its work before it returns, so no result is ever handed out here.
int diskWait(KolvaAccess*, int, KolvaField**, double*, uint64_t*, uint64_t*, int32_t*, KolvaQueryBuffers) {
  return KOLVA_ACCESS_PENDING;
}

void diskAbort(KolvaAccess*) {}

// The access's own field for a field that may belong to another file; null
// when the file has none of that name.
KolvaField* ownField(KolvaFile* f, KolvaField* field) {
  // Table positions depend on where a field stands in this file's array. A field from elsewhere is
  // therefore looked up by name, and one inside the array is used directly.
  if (!field) return nullptr;
  if (f->fields && field >= f->fields && field < f->fields + f->nfields) return field;
  return KolvaFindField(f, field->name);
}

// The block of [from, to), or kNoBlock when the range is not inside one
// block of the file.
uint64_t blockOfRange(const KolvaFile* f, uint64_t from, uint64_t to) {
  const int b = f->bitsperblock;
  if (to <= from) return kNoBlock;
  const uint64_t block = from >> b;
  // to is exclusive, so the last sample is to - 1. With 16 bits per block, 65536 to 131072 is
  // block 1, while 65536 to 131073 reaches into block 2 and is refused. A range shorter than a
  // block is accepted.
  if (block == kNoBlock || ((to - 1) >> b) != block) return kNoBlock;
  return block;
}

bool sameFile(const KolvaFile* f, uint64_t a, uint64_t b) {
  return KolvaGetFileFirstBlock(f, a) == KolvaGetFileFirstBlock(f, b);
}

// The record's statistics are written with relaxed atomic operations: a
// report may read them on another thread while a query reads blocks.
void statAdd(int64_t* field, int64_t value) { __atomic_fetch_add(field, value, __ATOMIC_RELAXED); }
void statStore(int64_t* field, int64_t value) { __atomic_store_n(field, value, __ATOMIC_RELAXED); }

// Relies on start_time having been set at the start of the same request.
void finishOp(KolvaAccess* access, int64_t* total) {
  const int64_t now = KolvaPlatformMilliseconds();
  statStore(&access->end_time, now);
  statAdd(total, now - access->start_time);
}

// Declared ahead because openFor has to close a file whose opening failed halfway.
int closeBlockFile(KolvaAccess* access);

// Counts a block that exists but cannot be read, with a line of its own for
// the first ones.
void reportUnreadable(KolvaDiskAccess* d, const KolvaField* field, uint64_t block, const char* why) {
  // Counted twice: unreadable_now starts again at each KolvaDiskClose, while unreadable_blocks
  // runs for the life of the access and limits the number of log lines.
  ++d->unreadable_now;
  if (++d->unreadable_blocks > KOLVA_UNREADABLE_LINES) return;
  KOLVA_LOG_ERROR("cannot read block %llu of field %s from %s: %s%s", static_cast<unsigned long long>(block),
                  field->name, d->binfile, why,
                  d->unreadable_blocks == KOLVA_UNREADABLE_LINES ? " (further unreadable blocks are only counted)" : "");
}

// Opens the file of block for mode ('r' or 'w'); logs a failure when
// verbose.
bool openFor(KolvaAccess* access, KolvaDiskAccess* d, int mode, double time, uint64_t block) {
  KolvaFile* f = d->file;
  const bool ok = mode == KOLVA_ACCESS_WRITE ? KolvaOpenBinFileWrite(d, f, float(time), block) != 0
                                              : KolvaOpenBinFileRead(d, f, float(time), block) != 0;
  if (!ok) {
    if (d->verbose) {
      if (mode == KOLVA_ACCESS_WRITE)
        KOLVA_LOG_INFO("Failed to open file block(%d) idxfilename(%s) binfile(%s)", int(block), f->filename, d->binfile);
      else
        KOLVA_LOG_INFO("Failed to read file block(%d) idxfilename(%s) binfile(%s)", int(block), f->filename, d->binfile);
    }
    // closeBlockFile closes what was opened, gives back the lock and clears these values, so they
    // are saved around it.
    char name[KOLVA_MAX_PATH];
    std::memcpy(name, d->binfile, sizeof name);
    const int32_t missing = d->missing;
    closeBlockFile(access);
    std::memcpy(d->binfile, name, sizeof name);  // names the failed file while it stays current
    d->missing = missing;
    // Recording the block keeps the failure in force: the next request for the same file finds it
    // current with no descriptor and fails without another open, or another wait for the lock.
    d->last_block = block;
    return false;
  }
  if (d->verbose) KOLVA_LOG_INFO("Opened file block(%d) idxfilename(%s) binfile(%s)", int(block), f->filename, d->binfile);
  return true;
}

}  // namespace

KolvaAccess* KolvaCreateAccess(KolvaFile* file, int verbose) {
  if (!file) return nullptr;
  // One buffer holds the table (T), the samples and bitmask of a block (B + M) and the compressed
  // bytes (C), in that order. B and M are the largest sizes of any field, so one buffer serves
  // them all.
  const int64_t T = KolvaGetHeaderSize(file), B = file->max_blockdim, M = file->max_bitfielddim;
  const int64_t C = KolvaGetCompressedBufferSize(file);
  auto* access = static_cast<KolvaAccess*>(KOLVA_MALLOC(sizeof(KolvaAccess)));
  auto* d = static_cast<KolvaDiskAccess*>(KOLVA_MALLOC(sizeof(KolvaDiskAccess)));
  auto* buffer = static_cast<uint8_t*>(KOLVA_MALLOC(T + B + M + C));
  if (!access || !d || !buffer) {
    KOLVA_FREE(access);
    KOLVA_FREE(d);
    KOLVA_FREE(buffer);
    return nullptr;
  }
  std::memset(access, 0, sizeof(*access));
  std::memset(d, 0, sizeof(*d));
  std::memset(buffer, 0, size_t(T + B + M + C));
  access->owner = d;
  access->can_read = 1;
  access->can_write = 1;
  access->bitsperblock = file->bitsperblock;
  access->close = KolvaDiskClose;
  access->read = KolvaDiskReadBlock;
  access->write = KolvaDiskWriteBlock;
  access->wait = diskWait;
  access->abort = diskAbort;
  // Only the pointer is kept, so the file has to outlive the access.
  d->file = file;
  d->table = buffer;
  d->block = buffer + T;
  d->compressed = buffer + T + B + M;
  // The zero left by memset would be a valid descriptor, so "no file open" has to be set
  // explicitly.
  d->fd = -1;
  d->last_block = kNoBlock;
  d->binfile[0] = 0;
  d->verbose = verbose;
  d->lock_timeout = KOLVA_LOCK_TIMEOUT_SECONDS;
  d->lock_poll = KOLVA_LOCK_POLL_MSEC;
  return access;
}

// Releases memory only. An open file, a changed table or a held lock is not dealt with here.
void KolvaFreeAccess(KolvaAccess* access) {
  if (!access) return;
  if (KolvaDiskAccess* d = diskOf(access)) {
    KOLVA_FREE(d->table);  // the start of the one buffer
    KOLVA_FREE(d);
  }
  KOLVA_FREE(access);
}

// Looked at when a file is opened for writing, so a change does not affect a file that is already
// open.
void KolvaSetWriteLock(KolvaAccess* access, int flag) {
  if (access && access->owner) diskOf(access)->write_lock = flag ? 1 : 0;
}

// Closes the current file and reports the blocks that could not be read since the last close.
// Those do not affect the result, which is 0 only when written data may be lost. The access can be
// used again afterwards.
int KolvaDiskClose(KolvaAccess* access) {
  KolvaDiskAccess* d = diskOf(access);
  const int ok = closeBlockFile(access);
  if (d->unreadable_now) {
    KOLVA_LOG_ERROR("%lld block(s) of %s could not be read or decoded", static_cast<long long>(d->unreadable_now),
                    d->file->filename);
    d->unreadable_now = 0;
  }
  return ok;
}

int64_t KolvaDiskUnreadableBlocks(const KolvaAccess* access) {
  return access && access->owner ? static_cast<const KolvaDiskAccess*>(access->owner)->unreadable_blocks : 0;
}

namespace {

int closeBlockFile(KolvaAccess* access) {
  // The order matters: the table needs the open descriptor, the lock may go only when table and
  // file are finished, and the lock's name comes from binfile, which is cleared after that.
  KolvaDiskAccess* d = diskOf(access);
  KolvaFile* f = d->file;
  int ok = 1;
  if (d->table_changed) {
    const int64_t t0 = KolvaPlatformMilliseconds();
    // The place where changed entries reach the disk. Until then, blocks appended since the file
    // was opened are not found by other readers.
    if (f->version == 6 && (d->fd < 0 || !KolvaWriteHeaderV6(d->fd, d->table, f))) ok = 0;
    statAdd(&access->wtime, KolvaPlatformMilliseconds() - t0);
    d->table_changed = 0;
  }
  if (d->fd >= 0) {
    // A close error matters only when blocks were written; after mere reading nothing can be lost.
    if (KolvaPlatformClose(d->fd) != 0 && d->unsaved_bytes) ok = 0;
    d->fd = -1;
  }
  if (!ok) {
    KOLVA_LOG_ERROR("cannot write the block table of %s", d->binfile);
    // These bytes were counted as written block by block, but without their table they cannot be
    // found, so they are counted as failed too.
    statAdd(&access->wfail, d->unsaved_bytes);
  }
  d->unsaved_bytes = 0;
  if (d->lock_held) {
    KolvaUnlockFile(d->binfile, d->verbose);
    d->lock_held = 0;
  }
  d->last_block = kNoBlock;
  d->binfile[0] = 0;
  d->missing = 0;
  // Clears the old entries, so that the next file's requests cannot meet them if its own table
  // fails to load.
  std::memset(d->table, 0, size_t(KolvaGetHeaderSize(f)));
  std::memset(d->block, 0, size_t(int64_t(f->max_blockdim) + f->max_bitfielddim));
  return ok;
}

}  // namespace

int KolvaDiskReadBlock(KolvaAccess* access, int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                       int32_t* format, KolvaQueryBuffers buffers) {
  // Returns DONE, ABSENT for a block with nothing stored, or FAILED for a bad request or
  // unreadable data. buffers may ask for samples, bitmask or both, and the range may be only part
  // of a block.
  KolvaDiskAccess* d = diskOf(access);
  KolvaFile* f = d->file;
  field = ownField(f, field);
  const uint64_t block = blockOfRange(f, from, to);
  if (d->verbose) KOLVA_LOG_INFO("Request to read block(%d)", int(from >> f->bitsperblock));
  if (!access->can_read) return KOLVA_ACCESS_FAILED;
  statStore(&access->start_time, KolvaPlatformMilliseconds());
  statAdd(&access->rhit, 1);
  const int64_t bytes = field ? int64_t(field->blockdim) + field->bitfielddim : 0;
  auto fail = [&](int result) {
    // Recorded on failure as well, so that further requests for the same file do not open it
    // again.
    if (block != kNoBlock) d->last_block = block;
    statAdd(&access->rfail, bytes);
    finishOp(access, &access->rtime);
    return result;
  };
  if (!field || block == kNoBlock || !format) return fail(KOLVA_ACCESS_FAILED);

  // A write query's read takes the file for writing (and its lock) before
  // it reads the block it will update.
  const bool reopen = mode == KOLVA_ACCESS_WRITE && d->fd >= 0 && d->mode == 1;
  if (reopen || !sameFile(f, block, d->last_block)) {
    closeBlockFile(access);
    if (mode != KOLVA_ACCESS_READ && mode != KOLVA_ACCESS_WRITE) return fail(KOLVA_ACCESS_FAILED);
    // The result is not needed here: the test of fd below covers this failure as well as an
    // earlier one for the same file.
    openFor(access, d, mode, time, block);
  }
  if (d->fd < 0) {
    // No block file: none of its blocks was ever written. A file that is
    // there but cannot be opened or whose table cannot be read loses them.
    if (mode == KOLVA_ACCESS_READ && d->missing) return fail(KOLVA_ACCESS_ABSENT);
    if (mode == KOLVA_ACCESS_READ && d->mode == 1) reportUnreadable(d, field, block, "its block table cannot be read");
    return fail(KOLVA_ACCESS_FAILED);
  }
  if (!KolvaIsBlockStored(d->table, f, field, block)) return fail(KOLVA_ACCESS_ABSENT);

  const int b = f->bitsperblock;
  const uint64_t blockstart = block << b;
  // Both count samples. With 16 bits per block, the range 65636 to 65736 lies in block 1 and gives
  // n = 100 and offset = 100.
  const int64_t n = int64_t(to - from), offset = int64_t(from - blockstart);
  const int64_t dataBytes = KolvaGetNumBytes(field->dtype, field->ndtype, n);
  const int64_t maskBytes = KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, n);
  if ((buffers.data && buffers.data_size < dataBytes) ||
      (buffers.bitmask && field->bitfield && buffers.bitmask_size < maskBytes))
    return fail(KOLVA_ACCESS_FAILED);

  // A whole block of a field without a bitmask goes straight into the
  // caller's buffer.
  const bool direct = buffers.data && !field->bitfield && dataBytes == field->blockdim;
  // Without a bitmask the block readers fill exactly blockdim bytes, so the caller's buffer is
  // large enough. After a failed read it may be partly overwritten.
  uint8_t* target = direct ? buffers.data : d->block;
  if (!KolvaReadBlockFromFile(d->fd, d->table, f, field, block, format, target, d->compressed)) {
    reportUnreadable(d, field, block, "its entry or its bytes are damaged");
    return fail(KOLVA_ACCESS_FAILED);
  }
  d->last_block = block;
  if (buffers.data && !direct) {
    // The range lies inside one block, so an equal size means the whole block from its start and a
    // plain copy will do. A shorter range is cut out starting at offset.
    if (dataBytes == field->blockdim)
      std::memcpy(buffers.data, d->block, size_t(dataBytes));
    else
      KolvaCopyBits(field->dtype, field->ndtype, n, buffers.data, 0, d->block, offset);
  }
  if (buffers.bitmask && field->bitfield) {
    const uint8_t* mask = d->block + field->blockdim;
    if (maskBytes == field->bitfielddim)
      std::memcpy(buffers.bitmask, mask, size_t(maskBytes));
    else
      KolvaCopyBits(KOLVA_DTYPE_BIT, 1, n, buffers.bitmask, 0, mask, offset);
  }
  if (d->verbose) KOLVA_LOG_INFO("Read block(%d) idxfilename(%s) binfile(%s)", int(block), f->filename, d->binfile);
  statAdd(&access->rok, bytes);
  finishOp(access, &access->rtime);
  return KOLVA_ACCESS_DONE;
}

int KolvaDiskWriteBlock(KolvaAccess* access, int /*mode*/, KolvaField* field, double time, uint64_t from,
                        uint64_t to, int32_t format, KolvaQueryBuffers buffers) {
  // Writes a whole block: the range only selects it, and the buffers have to hold all of its
  // samples and bitmask. Returns 1 on success and 0 on failure.
  KolvaDiskAccess* d = diskOf(access);
  KolvaFile* f = d->file;
  field = ownField(f, field);
  const uint64_t block = blockOfRange(f, from, to);
  if (!access->can_write) return 0;
  if (d->verbose) KOLVA_LOG_INFO("Request to write block(%d) idxfilename(%s)", int(from >> f->bitsperblock), f->filename);
  statStore(&access->start_time, KolvaPlatformMilliseconds());
  statAdd(&access->whit, 1);
  const int64_t bytes = field ? int64_t(field->blockdim) + field->bitfielddim : 0;
  auto fail = [&]() {
    if (block != kNoBlock) d->last_block = block;
    statAdd(&access->wfail, bytes);
    finishOp(access, &access->wtime);
    return 0;
  };
  if (!field || block == kNoBlock) return fail();
  // A file that is open for reading, or whose opening for reading failed
  // (a disk cache's block file that does not exist yet), is opened anew for
  // writing; only a failed opening for writing keeps failing at once.
  if (d->mode == 1) closeBlockFile(access);
  // Closing a file that was open for reading resets last_block, so this test then leads to a new
  // opening for writing.
  if (!sameFile(f, block, d->last_block)) {
    closeBlockFile(access);
    if (!openFor(access, d, KOLVA_ACCESS_WRITE, time, block)) return fail();
  }
  // Catches an earlier failed opening for writing, which leaves no descriptor, and files of
  // versions that are only read.
  if (d->fd < 0 || d->mode != 2 || f->version != 6) return fail();
  const int64_t B = field->blockdim, M = field->bitfielddim;
  if ((buffers.data && B && buffers.data_size < B) || (buffers.bitmask && M && buffers.bitmask_size < M)) return fail();

  // Samples and bitmask must lie back to back: the caller's buffers when
  // they already do, else the block buffer.
  uint8_t* source = d->block;
  if (buffers.data && (M == 0 || buffers.bitmask == buffers.data + B)) {
    source = buffers.data;
  } else {
    if (buffers.data && B) std::memcpy(d->block, buffers.data, size_t(B));
    if (buffers.bitmask && M) std::memcpy(d->block + B, buffers.bitmask, size_t(M));
  }
  if (!KolvaWriteBlockV6(d->fd, d->table, f, field, block, format, source, d->compressed)) return fail();
  d->last_block = block;
  // Makes closeBlockFile store the table. Doing it once per file saves a table write for each
  // block.
  d->table_changed = 1;
  // Remembers how much depends on that table write, so that closeBlockFile can count it as failed
  // if the table cannot be stored.
  d->unsaved_bytes += bytes;
  if (d->verbose) KOLVA_LOG_INFO("Written block(%d) idxfilename(%s) binfile(%s)", int(block), f->filename, d->binfile);
  statAdd(&access->wok, bytes);
  finishOp(access, &access->wtime);
  return 1;
}

// The IDX header: the in-memory record of an open data set (KolvaFile with
// its KolvaField records), its text form (parse, validate, save, create,
// close) and the file-level geometry of the HZ order (boxes at a level, the
// extents of a block, clipping a box to a level's sample grid, the per-level
// fastloop tables and loc cache).
//
// A KolvaFile is complete and validated when returned and is only read
// afterwards (KolvaSave excepted), so any number of threads may read it.
// Opening, saving and closing belong to one thread at a time.
#ifndef KOLVAIO_KOLVA_H
#define KOLVAIO_KOLVA_H

#include <cstdint>

#include "kolvaio/kolva_foundation.h"

struct KolvaFile;
struct KolvaFastLoopTable;
struct KolvaLocCache;

// Sizes of the fixed text fields, terminating NUL included. Header text
// longer than a field is refused, never cut.
enum {
  KOLVA_MAX_PATH = 1024,
  KOLVA_MAX_PATTERN = 512,
  KOLVA_MAX_FIELD_NAME = 256,
  KOLVA_MAX_FIELD_OPTIONS = 256,
  KOLVA_MAX_DTYPE_NAME = 16,
  KOLVA_MAX_CODEC = 32,
  KOLVA_MAX_TIME_TEMPLATE = 64,
  KOLVA_MAX_LEVELS = 512,  // entries of the bitmask and the per-level tables
  KOLVA_MAX_MAXH = 63,     // HZ addresses are 64-bit
  KOLVA_MAX_AXIS_POSITIONS = 30,  // positions naming one axis: its sample spacing 2^30 fits 32 bits
  KOLVA_MAX_HEADER_TEXT = 1048576  // bytes of header text KolvaOpen reads before "(datablocks)"
};

// One field of a data set.
struct KolvaField {
  KolvaFile* owner;                       // the file the field belongs to
  char name[KOLVA_MAX_FIELD_NAME];        // field name
  char dtype_name[KOLVA_MAX_DTYPE_NAME];  // sample type as written, e.g. "float32"
  int32_t ndtype;                         // components per sample, >= 1
  KolvaDType dtype;                       // code of dtype_name
  char options[KOLVA_MAX_FIELD_OPTIONS];  // everything after the type, verbatim
  int32_t blockdim;                       // bytes of one block of samples
  int32_t bitfielddim;                    // bytes of one block's validity bitmask (0 without "bitfield")
  int32_t bitfield;                       // 1 when blocks carry a validity bitmask
  char codec[KOLVA_MAX_CODEC];            // block codec ("zip", an image format) or empty
  int32_t format;                         // 0 blocks in HZ order, 1 row-major box of samples
  double min;                             // option "min", else 0
  double max;                             // option "max", else 0
};

// An open data set. Allocated zero-filled by KolvaOpen / KolvaOpenFromBuffer
// and freed by KolvaClose.
struct KolvaFile {
  int32_t version;                             // format version, 1 to 6
  char filename[KOLVA_MAX_PATH];               // path of the IDX file
  KolvaBox box;                                // the grid's samples, both corners inclusive
  KolvaBox pow2_box;                           // 0 .. 2^k - 1 per axis, k positions naming it
  KolvaBox bound;                              // "(bound)", else the box
  int32_t maxh;                                // number of bitmask positions
  int32_t nfields;                             // number of fields
  KolvaField* fields;                          // the fields in header order (owned)
  char bitmask_pattern[KOLVA_MAX_PATTERN];     // e.g. "V0101" or "V01{01}*"
  int8_t bitmask[KOLVA_MAX_LEVELS];            // decoded pattern, see kolva_foundation.h
  int32_t bitsperblock;                        // a block holds 2^bitsperblock samples
  char filename_template[KOLVA_MAX_PATH];      // block file names, relative templates resolved
  int32_t blocksperfile;                       // blocks held by one block file
  int32_t samplesperblock;                     // 2^bitsperblock
  int32_t datablocks_offset;                   // block table of embedded data in the IDX file, else 0
  int32_t time_from;                           // first time step
  int32_t time_to;                             // last time step
  char time_template[KOLVA_MAX_TIME_TEMPLATE];  // printf template of the per-time folder, or empty
  int32_t interleave;                          // consecutive blocks spread over this many files (0 = 1)
  int32_t max_blockdim;                        // largest blockdim of the fields
  int32_t max_bitfielddim;                     // largest bitfielddim of the fields
  KolvaFastLoopTable* fastloop[KOLVA_MAX_LEVELS];  // per-level fastloop tables (owned)
  KolvaLocCache* loccache[KOLVA_MAX_LEVELS];       // per-level loc caches (owned), null until built
};

// ---------------------------------------------------------------------------
// Opening and closing

// Reads the header text of the regular file at path (up to and including a
// "(datablocks)" line, whose embedded data are left on disk; at most
// KOLVA_MAX_HEADER_TEXT bytes) and parses it with KolvaOpenFromBuffer.
// Returns the new record (free it with KolvaClose), or null after logging
// "cannot open IDX file %s" (also for a path that names a folder, a pipe or
// a device, and for a longer header) or the parse error.
KolvaFile* KolvaOpen(const char* path);

// Parses header text (cut into lines in place) into a new validated record
// with its fastloop tables; path becomes the record's file name and the base
// of relative block-file templates. Returns null on any parse or validation
// failure, after logging the cause and "parsing file, last line %s" (category
// "NKOLVAIO", level "ERROR"). Never crashes on arbitrary text.
KolvaFile* KolvaOpenFromBuffer(const char* path, char* text);

// Derives every derived field and checks the header's consistency. Returns
// 1, or 0 after logging the first problem found.
int KolvaValidate(KolvaFile* file);

// Writes the header text to path (through a temporary file renamed over it,
// so a failed save never leaves a half-written header), creating missing
// folders. For embedded data (a template without a conversion) the template
// becomes path and datablocks_offset the end of the header. Sets the file
// name. Returns 1, or 0 after logging "failed to save kolva file %s".
int KolvaSave(KolvaFile* file, const char* path);

// Creates and saves a new version-6 header at path; pattern, template and
// time template may be null (defaults are chosen), bitsperblock 0 means 16
// and blocksperfile 0 means 256. Writes no block file and keeps no record.
// Returns 1, or 0 after logging why ("Cannot create idx, ...").
int KolvaCreate(const char* path, KolvaBox box, const char* fields, const char* pattern, int32_t bitsperblock,
                int32_t blocksperfile, const char* filename_template, int32_t time_from, int32_t time_to,
                const char* time_template);

// Frees the record with its fields, per-level tables and loc caches; null
// is fine.
void KolvaClose(KolvaFile* file);

// The first field named exactly name, or null.
KolvaField* KolvaFindField(KolvaFile* file, const char* name);

// Logs the facts of an open data set, every line beginning with prefix (null
// counts as empty), category "NKOLVAIO", level "INFO": a title line, the
// number of time steps, the bitmask pattern, the resolution range, the
// estimated block files per time step (2^maxh samples in blocks of
// 2^bitsperblock, blocksperfile to a file, rounded down), the uncompressed
// size of one block file (its block table plus every field's blocks and
// bitmasks) and the uncompressed storage of one time step in megabytes,
// then one line per field. Numbers are computed in 64 bits and printed as
// their low 32 bits.
void KolvaPrintInfo(const KolvaFile* file, const char* prefix);

// ---------------------------------------------------------------------------
// Parsing helpers

// Parses a "+"-separated field list into a new array (free it with the
// memory hook). Returns the number of fields, or 0 on any failure (nothing
// then stays allocated).
int KolvaParseFields(const char* text, KolvaFile* owner, KolvaField** fields);

// Parses one description "name type options" (type "uint8" or "3*uint8")
// into field. Returns 1, or 0 for a missing type, a bad count, an unknown
// type ("Unknown dtype(%s)" logged) or a part too long for its field.
int KolvaParseField(const char* description, KolvaField* field, KolvaFile* owner);

// Copies text into the record's pattern. Returns 1, or 0 when it is too long.
int KolvaSetBitmaskPattern(KolvaFile* file, const char* text);

// Writes into text (512 bytes) the default pattern for a grid with these
// dimensions: axes with the smallest padded dimension split first, the
// longest axes last.
void KolvaGuessBitmaskPattern(char* text, int32_t d0, int32_t d1, int32_t d2, int32_t d3, int32_t d4);

// Strips white space at both ends in place; returns the first kept
// character (null for null).
char* KolvaTrim(char* text);

// Returns the next line of *cursor, cut (NUL at its end) and stripped, and
// moves *cursor past its line end (a run of CR and LF); null at the end of
// the text.
char* KolvaNextLine(char** cursor);

// ---------------------------------------------------------------------------
// File-level geometry

// Extents of the sample grid of the block [from, to) (2^c aligned addresses
// inside one level, or block 0 holding levels 0 to c).
KolvaPoint KolvaGetHzRangeDims(const KolvaFile* file, uint64_t from, uint64_t to);

// The file's box (or pow2 box) expressed at level H: unchanged up to the
// file's maxh, each further level doubles the axis of its position.
KolvaBox KolvaGetBox(const KolvaFile* file, int H);
KolvaBox KolvaGetPow2Box(const KolvaFile* file, int H);

// Number of axes in use: 1 + the highest axis whose extent is above 1, 0
// when every extent is 1.
int KolvaGetPointDim(const KolvaFile* file);

// Clips *box to the samples of level H (computed with maxh positions) and
// writes their count per axis to *nsamples. Returns 1, or 0 without touching
// the outputs when the box holds no sample of level H, H is outside 0..maxh,
// maxh names an axis more than KOLVA_MAX_AXIS_POSITIONS times (its
// coordinates would not fit 32 bits, so no query is made at such a maxh) or
// an argument is null or invalid.
int KolvaClipBoxToLevel(KolvaPoint* nsamples, int maxh, const KolvaFile* file, KolvaBox* box, int H);

// ---------------------------------------------------------------------------
// Fastloop tables: the walk of the samples of a level by small increments,
// used by the box query engines.

// Point increments between consecutive addresses of a level. The table built
// with table level L = H - 1 is the table of level H: stepping from HZ
// 2^(H-1) + k to the next address of the level moves the point by
// increments[k mod n] shifted left per axis by the level shift of H, when
// k + 1 is not a multiple of n.
struct KolvaFastLoopTable {
  int32_t n;               // entries, a power of two from 1 to 1024
  KolvaPoint* increments;  // n increments; the last one is all zero
  int32_t dims;            // 1 + the highest axis with a nonzero increment, at least 2
};

// Builds the table of table level L (clamped to 0..10 bits of entries).
// When memsize is given it is set to the bytes the table takes. Returns the
// new table (free it with KolvaFreeFastLoopTable), or null when memory is
// short.
KolvaFastLoopTable* KolvaCreateFastLoopTable(const KolvaFile* file, int L, int* memsize);

// Frees a table; null is fine. The file is not used.
void KolvaFreeFastLoopTable(const KolvaFile* file, KolvaFastLoopTable* table);

// ---------------------------------------------------------------------------
// Loc cache: turns the HZ address of a point at the file's maxh into a few
// table look-ups for the point query engine.

// Built for one level (the file's maxh). Entry j of axis a: the Z address of
// the point with coordinate j on axis a and 0 elsewhere, and 1 + the number
// of trailing zero bits of (that Z OR 2^maxh). Axes own disjoint Z bits, so
// a point's Z is the OR of its entries and its HZ is (Z OR 2^maxh) shifted
// right by the smallest of its shifts. Each axis has
// KolvaNextPowerOfTwo(box max + 1) entries.
struct KolvaLocCache {
  uint64_t* zbits[5];
  int32_t* hzshift[5];
  int32_t entries[5];  // entries per axis
};

// Builds the loc cache of the file's maxh into file->loccache[maxh] and logs
// "loc cache built in %d msec memsize=%dkb". Returns 0 for a null file, else
// 1 (also when memory was short: the cache then stays null and point queries
// convert points bit by bit). Build it before any point query runs on the
// file, never while one runs.
int KolvaCreateLocCache(KolvaFile* file);

// Builds a loc cache of level H, which must be the file's maxh (fatal-error
// hook, "H==MaxH"); *memsize (may be null) gets its bytes. Returns the
// cache (free it with KolvaFreeLocCache), or null when memory is short.
KolvaLocCache* KolvaBuildLocCache(KolvaFile* file, int H, int* memsize);

// Frees a loc cache; null is fine. The file is not used.
void KolvaFreeLocCache(KolvaFile* file, KolvaLocCache* cache);

#endif  // KOLVAIO_KOLVA_H

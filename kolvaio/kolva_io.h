// Block access of the storage library: the KolvaAccess record through which
// the query engines move blocks, the contract of its five callbacks, and the
// library's own disk access over the block files of a local data set.
//
// Every callback takes the record itself first. Block operations answer 0
// (failed), 1 (done) or 2 (pending: the block comes out of a later wait); a
// write never answers 2. The query engine calls close once at the end of
// every execution that passed its checks and never calls abort.
#ifndef KOLVAIO_KOLVA_IO_H
#define KOLVAIO_KOLVA_IO_H

#include <cstdint>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_foundation.h"

struct KolvaAccess;

// Results of read, write and wait.
enum {
  KOLVA_ACCESS_FAILED = 0,   // the block could not be moved
  KOLVA_ACCESS_DONE = 1,     // the block was moved
  KOLVA_ACCESS_PENDING = 2,  // read: the block will come out of a later wait; wait: nothing arrived yet
  KOLVA_ACCESS_ABSENT = 3    // read: the block does not exist (never written, or stored with no valid
                             // sample); a read query skips it, a write query builds it from zeros
};

// Mode characters passed to read, write and wait.
enum {
  KOLVA_ACCESS_READ = 'r',   // 114: a read query
  KOLVA_ACCESS_WRITE = 'w'   // 119: a write query (also its read of a block before merging into it)
};

// End of one execution. Returns 1, or 0 when work kept back until now (a
// block table write-back) failed; a write query then fails.
typedef int (*KolvaAccessCloseFunc)(KolvaAccess* access);

// Reads the samples of [from, to) of one field at time into the start of
// buffers.data and their validity bits into the start of buffers.bitmask
// (either pointer may be null: that part is neither filled nor read), and the
// stored block's format into *format. The field may belong to another
// KolvaFile: implementations find their own field by name. Returns 0 failed,
// 1 done, 2 pending, or 3 when the block certainly does not exist. An access
// that cannot tell a missing block from an unreadable one answers 0: a write
// query then refuses to overwrite the block rather than risk losing samples.
typedef int (*KolvaAccessReadFunc)(KolvaAccess* access, int mode, KolvaField* field, double time, uint64_t from,
                                   uint64_t to, int32_t* format, KolvaQueryBuffers buffers);

// Writes the block [from, to) of one field at time from buffers, stored with
// format. Returns 1 stored, 0 failed.
typedef int (*KolvaAccessWriteFunc)(KolvaAccess* access, int mode, KolvaField* field, double time, uint64_t from,
                                    uint64_t to, int32_t format, KolvaQueryBuffers buffers);

// Collects one block whose read answered 2. Returns 2 while nothing has
// arrived; 1 when a pending block arrived (its field, time, range and format
// written to the out arguments, its samples in buffers); 0 when one pending
// block failed, or 3 when it does not exist (the out arguments name it).
typedef int (*KolvaAccessWaitFunc)(KolvaAccess* access, int mode, KolvaField** field, double* time, uint64_t* from,
                                   uint64_t* to, int32_t* format, KolvaQueryBuffers buffers);

// Drops pending transfers.
typedef void (*KolvaAccessAbortFunc)(KolvaAccess* access);

// The block-access record shared by the query engines and every access
// implementation. Statistics count blocks as blockdim + bitfielddim bytes of
// the field; times are milliseconds (KolvaPlatformMilliseconds). The disk
// access writes its statistics with relaxed atomic operations, so another
// thread may read them (__atomic_load_n) while a query uses the access.
struct KolvaAccess {
  void* owner;           // the implementation's own state
  int32_t can_read;      // reads are allowed
  int32_t can_write;     // writes are allowed
  int32_t bitsperblock;  // blocks hold 2^bitsperblock samples; sizes the engine's block buffers
  int64_t start_time;    // start of the current block operation
  int64_t end_time;      // end of the last block operation
  int64_t rhit;          // read requests that passed the permission test
  int64_t rok;           // bytes of blocks read successfully
  int64_t rfail;         // bytes of blocks whose read failed
  int64_t rtime;         // milliseconds spent in reads
  int64_t whit;          // write requests that passed the permission test
  int64_t wok;           // bytes of blocks written successfully
  int64_t wfail;         // bytes of blocks whose write failed (table write-backs included)
  int64_t wtime;         // milliseconds spent in writes, table write-backs included
  KolvaAccessCloseFunc close;
  KolvaAccessReadFunc read;
  KolvaAccessWriteFunc write;
  KolvaAccessWaitFunc wait;
  KolvaAccessAbortFunc abort;
};

// Default lock-file time-out and poll interval of the disk access.
enum { KOLVA_LOCK_TIMEOUT_SECONDS = 60, KOLVA_LOCK_POLL_MSEC = 1000 };

// State of the disk access (KolvaAccess.owner). It keeps at most one block
// file open between calls, with its table in memory.
struct KolvaDiskAccess {
  KolvaFile* file;            // the data set; not owned, must outlive the access
  int32_t write_lock;         // take the lock file when a block file is opened for writing
  uint8_t* block;             // max_blockdim bytes of samples, then max_bitfielddim bytes of bitmask
  uint8_t* table;             // block table of the open block file (one table of the file's version)
  uint8_t* compressed;        // compressed data and bitmask
  int32_t fd;                 // descriptor of the open block file, -1 when none
  int32_t mode;               // 1 opened for reading, 2 for writing; 0 before the first open
  uint64_t last_block;        // a block of the current file; all bits set when none is current
  char binfile[KOLVA_MAX_PATH];  // name of the open block file
  int32_t lock_held;          // the lock file of the open block file is held
  int32_t table_changed;      // the table buffer holds entries the file does not have yet
  int32_t verbose;            // log every request
  int32_t lock_timeout;       // seconds to wait for a lock file (KOLVA_LOCK_TIMEOUT_SECONDS)
  int32_t lock_poll;          // milliseconds between lock attempts (KOLVA_LOCK_POLL_MSEC)
  int64_t unsaved_bytes;      // bytes of blocks written since the table was last written back
  int32_t missing;            // the last opening for reading found no block file (its blocks are absent)
  int64_t unreadable_blocks;  // blocks that exist but could not be read or decoded, since creation
  int64_t unreadable_now;     // of them, those since the last close
};

// Lines a disk access logs for single unreadable blocks; later ones are
// only counted (and told at each close).
enum { KOLVA_UNREADABLE_LINES = 10 };

// ---------------------------------------------------------------------------
// Block files and block tables
//
// Block b holds the HZ addresses b * 2^bitsperblock .. (b + 1) * 2^bitsperblock
// - 1. With il = interleave (1 when 0) and bpf = blocksperfile, block b sits
// in slot (b / il) % bpf of the block file whose first block is
// b - il * slot; field number f uses table entry f * bpf + slot. A table
// starts at KolvaFile.datablocks_offset (0 for a block file) and is 32-bit
// big-endian words on disk, host order in memory:
//   version 1:    no preamble, entries of 3 words (offset, size, flags)
//   versions 2-5: 16-byte preamble, entries of 3 words
//   version 6:    40-byte preamble (zeros), entries of 10 words:
//                 reserved, reserved, data offset low, high, data size,
//                 data flags, bitmask offset low, high, bitmask size,
//                 bitmask flags
// Data flags: bits 0-3 codec (0 raw, 1 all bytes 0x00, 2 all bytes 0xFF,
// 3 zip, 4 jpg, 5 exr), bit 4 samples in format 1. Bitmask flags: 0 raw,
// 1 no valid sample (block absent), 2 all valid (nothing stored), 3 zip.
// Only version 6 is written. Offsets are 64-bit. Every function here works
// on a descriptor and buffers that the disk access owns; none keeps state.

enum {
  KOLVA_V6_PREAMBLE = 40,   // bytes before the first version-6 entry
  KOLVA_V6_ENTRY = 40,      // 10 words
  KOLVA_V5_PREAMBLE = 16,   // versions 2 to 5; version 1 has none
  KOLVA_V5_ENTRY = 12       // 3 words
};

// Data codecs and bitmask states of version-6 entries.
enum {
  KOLVA_CODEC_RAW = 0,
  KOLVA_CODEC_ZEROS = 1,
  KOLVA_CODEC_ONES = 2,
  KOLVA_CODEC_ZIP = 3,
  KOLVA_CODEC_JPG = 4,
  KOLVA_CODEC_EXR = 5,
  KOLVA_FORMAT_FLAG = 0x10,  // data flags bit 4: samples in format 1
  KOLVA_BITMASK_RAW = 0,
  KOLVA_BITMASK_NONE_VALID = 1,
  KOLVA_BITMASK_ALL_VALID = 2,
  KOLVA_BITMASK_ZIP = 3
};

// Bytes of one block table of the file's version (0 for an unknown version).
int64_t KolvaGetHeaderSize(const KolvaFile* file);

// Bytes the compressed buffer of a disk access must hold: the larger of
// KolvaCompressBound(max_blockdim) + KolvaCompressBound(max_bitfielddim) and
// KolvaCompressBound(max_blockdim + max_bitfielddim). Stored sizes above it
// are refused by the block readers.
int64_t KolvaGetCompressedBufferSize(const KolvaFile* file);

// First block of the file that holds block; all bits set for a block of all
// bits set.
uint64_t KolvaGetFileFirstBlock(const KolvaFile* file, uint64_t block);

// Writes into name (KOLVA_MAX_PATH bytes) the block file of block, with the
// time folder text (may be null or empty) in front of its numbered part.
// Returns 1, or 0 for a block of all bits set (version 5 and up) or a name
// longer than the buffer.
int KolvaGetBinFilename(const KolvaFile* file, uint64_t block, char* name, const char* time_folder);

// Writes into folder (KOLVA_MAX_TIME_TEMPLATE bytes) the time folder text
// for time: the time template printed with time clamped to time_from ..
// time_to and truncated, or empty without a time template. Returns 1, or 0
// when the text does not fit.
int KolvaGetTimeFolder(const KolvaFile* file, float time, char* folder);

// Reads the block table at the file's table offset into table
// (KolvaGetHeaderSize bytes) and converts it to host order: versions 1 to 5
// (flags of versions 1 and 2 become 0 or 1) / version 6. Returns 1, or 0 on a
// bad descriptor, a failed seek or a short read.
int KolvaReadHeaderV5(int fd, uint8_t* table, const KolvaFile* file);
int KolvaReadHeaderV6(int fd, uint8_t* table, const KolvaFile* file);

// Writes a version-6 table (converted to big-endian for the write and back
// afterwards). Returns 1, or 0 when the seek or any byte of the write failed.
int KolvaWriteHeaderV6(int fd, uint8_t* table, const KolvaFile* file);
// KolvaWriteHeaderV6 for version 6; 0 and nothing written otherwise.
int KolvaWriteHeader(int fd, uint8_t* table, const KolvaFile* file);

// 1 when the table entry of field and block says the block exists (it was
// written and holds valid samples, stored or as a fill code); 0 when it was
// never written or holds no valid sample. A block that exists but then
// fails to read is damaged, not absent.
int KolvaIsBlockStored(const uint8_t* table, const KolvaFile* file, const KolvaField* field, uint64_t block);

// Reads block of field from the open block file: samples into buf
// (field->blockdim bytes) followed by the validity bitmask
// (field->bitfielddim bytes) when the field has one, and the stored format
// (0 or 1) into *format. cbuf holds KolvaGetCompressedBufferSize bytes.
// field must be one of file's fields. Returns 1, or 0 when the block is
// absent or cannot be read: bad entry, sizes beyond the buffers, offsets
// beyond the end of the file, short reads, failed decoding (buf is then
// undefined). KolvaReadBlockFromFile picks V5 (versions 1 to 5) or V6.
int KolvaReadBlockFromFile(int fd, uint8_t* table, const KolvaFile* file, const KolvaField* field, uint64_t block,
                           int32_t* format, uint8_t* buf, uint8_t* cbuf);
int KolvaReadBlockV5(int fd, uint8_t* table, const KolvaFile* file, const KolvaField* field, uint64_t block,
                     int32_t* format, uint8_t* buf, uint8_t* cbuf);
int KolvaReadBlockV6(int fd, uint8_t* table, const KolvaFile* file, const KolvaField* field, uint64_t block,
                     int32_t* format, uint8_t* buf, uint8_t* cbuf);

// Stores block of field from buf (samples, then bitmask when the field has
// one) into a version-6 block file and updates its entry in table (the file's
// table is written back later with KolvaWriteHeaderV6). An all-zero bitmask
// stores nothing and marks the block absent; data are compressed with the
// field's codec when that makes them smaller (a codec other than zip, jpg
// or exr then fails the write); the block is rewritten in place when it fits
// its old place and that place is its own (behind the table, inside the file,
// no other entry pointing into it), else appended. Returns 1, or 0 with the
// entry unchanged
// when a seek or write failed or the codec cannot be stored.
int KolvaWriteBlockV6(int fd, uint8_t* table, const KolvaFile* file, const KolvaField* field, uint64_t block,
                      int32_t format, uint8_t* buf, uint8_t* cbuf);

// Opens the block file of block for reading (state->mode = 1, state->binfile
// its name, state->fd its descriptor) and loads its table into state->table.
// Returns 1, or 0 when it does not exist (state->missing then 1) or its table
// cannot be read.
int KolvaOpenBinFileRead(KolvaDiskAccess* state, const KolvaFile* file, float time, uint64_t block);

// Opens the block file of block for reading and writing (state->mode = 2),
// first taking its lock file when state->write_lock is set (state->lock_held
// then 1; time-out and poll from state->lock_timeout / lock_poll). A missing
// file is created (version 6 only) with an empty table written at once; an
// existing one has its table loaded. Returns 1, or 0 (a lock that was taken
// stays held: closing the access releases it).
int KolvaOpenBinFileWrite(KolvaDiskAccess* state, const KolvaFile* file, float time, uint64_t block);

// Creates the lock file "<name>.lock" (exclusively, mode 0600, holding the
// 4-byte process id), polling every poll_msec milliseconds for up to
// timeout_seconds seconds (KOLVA_LOCK_TIMEOUT_SECONDS and KOLVA_LOCK_POLL_MSEC
// by default) while another writer holds it; every poll logs "[PID=%d]
// Waiting for lock on %s". Returns 1 when created; 0 after the time-out,
// logged (ERROR) with the lock file and the process id inside it (plus "file
// lock %s" when verbose), the lock left in place; -1 at once, logged with
// the reason, when the lock cannot be created for another reason than an
// existing lock (a read-only or full file system, no permission, a bad name).
int KolvaLockFile(const KolvaFile* file, const char* name, int32_t timeout_seconds, int32_t poll_msec, int verbose);

// Removes "<name>.lock". Returns 1 when it was removed.
int KolvaUnlockFile(const char* name, int verbose);

// ---------------------------------------------------------------------------
// The disk access: the library's own KolvaAccess over the block files of a
// local data set. One thread at a time may use it; lock files coordinate
// writers of different processes.

// Creates a disk access for file (which must outlive it): reads and writes
// allowed, bitsperblock the file's, no write lock, one buffer allocation
// sized for the largest field. verbose logs every request. Returns the
// record (free it with KolvaFreeAccess), or null when memory is short.
KolvaAccess* KolvaCreateAccess(KolvaFile* file, int verbose);

// Frees a disk access's buffers, state and record; null is fine. Closes
// nothing: call the close callback first.
void KolvaFreeAccess(KolvaAccess* access);

// Sets whether block files opened for writing are guarded by their lock
// file (default off).
void KolvaSetWriteLock(KolvaAccess* access, int flag);

// The disk access's callbacks (see the callback contract above).
//
// Close: writes the table of the open block file back when blocks were
// written, closes it and releases its lock, and logs how many blocks of
// this execution could not be read or decoded (when any). Returns 0 when
// the table write-back failed (logged; the bytes of the blocks written
// since the last write-back are counted as failed writes), else 1.
int KolvaDiskClose(KolvaAccess* access);
// Read: mode 'r' opens the block file read-only, mode 'w' for writing (with
// the lock when asked; a file that was opened read-only is reopened so). The
// block file stays open for the next block of the same file; a file that
// fails to open stays current, so further blocks of it fail at once.
// Answers 1, 0 (failed, including an entry that is stored but cannot be read
// or decoded), or 3 when the block was never written: its block file does
// not exist, or its table says so or that it holds no valid sample; a whole
// block straight into buffers of a field without a bitmask skips the block
// buffer. A block that exists but cannot be read (its entry or bytes
// damaged, its file's table unreadable) is reported: an ERROR line naming
// the block and its file for the first KOLVA_UNREADABLE_LINES of them, a
// count at each close, and KolvaDiskUnreadableBlocks.
int KolvaDiskReadBlock(KolvaAccess* access, int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                       int32_t* format, KolvaQueryBuffers buffers);
// Blocks that existed but could not be read or decoded since the disk
// access was created (0 for null).
int64_t KolvaDiskUnreadableBlocks(const KolvaAccess* access);

// Write: stores the whole block of from (version-6 files only); the table
// reaches the file at close. Answers 1 or 0.
int KolvaDiskWriteBlock(KolvaAccess* access, int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                        int32_t format, KolvaQueryBuffers buffers);

#endif  // KOLVAIO_KOLVA_IO_H

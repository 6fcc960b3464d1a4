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
// 1 done, 2 pending.
typedef int (*KolvaAccessReadFunc)(KolvaAccess* access, int mode, KolvaField* field, double time, uint64_t from,
                                   uint64_t to, int32_t* format, KolvaQueryBuffers buffers);

// Writes the block [from, to) of one field at time from buffers, stored with
// format. Returns 1 stored, 0 failed.
typedef int (*KolvaAccessWriteFunc)(KolvaAccess* access, int mode, KolvaField* field, double time, uint64_t from,
                                    uint64_t to, int32_t format, KolvaQueryBuffers buffers);

// Collects one block whose read answered 2. Returns 2 while nothing has
// arrived; 1 when a pending block arrived (its field, time, range and format
// written to the out arguments, its samples in buffers); 0 when one pending
// block failed (the out arguments name it).
typedef int (*KolvaAccessWaitFunc)(KolvaAccess* access, int mode, KolvaField** field, double* time, uint64_t* from,
                                   uint64_t* to, int32_t* format, KolvaQueryBuffers buffers);

// Drops pending transfers.
typedef void (*KolvaAccessAbortFunc)(KolvaAccess* access);

// The block-access record shared by the query engines and every access
// implementation. Statistics count blocks as blockdim + bitfielddim bytes of
// the field; times are milliseconds (KolvaPlatformMilliseconds).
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
};

#endif  // KOLVAIO_KOLVA_IO_H

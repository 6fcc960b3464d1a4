// Access: the abstract block source through which the storage library's
// query engines read and write blocks, and its bridge to the library's
// KolvaAccess record.
//
// Every Access owns one KolvaAccess record (Access::record) whose five
// callbacks lead back into the object's virtual operations, so handing an
// Access to the engine is handing over its record, and accesses can wrap
// other accesses freely (FilterAccess, MultiplexAccess and LRURamAccess are
// decorators over Access). The record also carries the access's permission
// flags, its bitsperblock and its read and write statistics.
//
// Block operations answer 0 (failed), 1 (done) or 2 (pending: the block comes
// out of a later waitBlock); writes never answer 2.
//
// Ownership: accesses are held by shared pointer (Access::Ptr); the record
// lives exactly as long as the object.
//
// Threading: Access itself holds no lock. Block operations run on the thread
// of the query that executes, abort() on the thread that aborts the query,
// printInfo() on whichever thread asks for the report. The statistics the
// class layer keeps in the record are updated with atomic operations, so a
// report from another thread reads whole values; an access shared by several
// queries at once locks for itself (LRURamAccess).
#ifndef KOLVA_DB_ACCESS_ACCESS_H
#define KOLVA_DB_ACCESS_ACCESS_H

#include <cstdint>
#include <memory>
#include <string>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_foundation.h"
#include "kolvaio/kolva_io.h"

namespace KolvaCpp {

class Access {
 public:
  using Ptr = std::shared_ptr<Access>;

  // An access whose record (allocated zero-filled with the ordinary
  // allocator) has owner = this, can_read = chmod contains "r", can_write =
  // chmod contains "w", the given bitsperblock, zero statistics and the five
  // trampolines. The chmod text itself is not kept. name is empty.
  Access(int bitsperblock, const std::string& chmod);

  // Frees the record when it is not null.
  virtual ~Access();

  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  // Three INFO lines under category:
  //   "chdmod('%s') bitsperblock(%d)         " (chmod rebuilt from the flags)
  //   "rhit(%d) rok(%s) rfail(%s) rtime(%d)"
  //   "whit(%d) wok(%s) wfail(%s) wtime(%d)"
  // Counts and milliseconds are printed as their low 32 bits, byte totals
  // with Utils::formatByteSize.
  virtual void printStatistics(const std::string& category);

  // The access's own report lines, ending with printStatistics under its
  // category.
  virtual void printInfo() = 0;

  // End of one execution of a storage-library query, covering all its
  // levels (the record's close callback). Returns 1, or 0 when work kept back
  // until now (a block table write-back) failed.
  virtual int endIO() = 0;

  // Drops whatever is pending. Called by the thread that aborts a query,
  // never by the engine.
  virtual void abort() = 0;

  // Reads the block [from, to) of field at time into the start of the
  // buffers (either pointer may be null) and its format code into *format.
  // mode is 'r', or 'w' when a write query reads before merging. Returns 0
  // failed, 1 done, 2 pending (the block comes out of waitBlock).
  virtual int readBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t* format,
                        KolvaQueryBuffers buffers) = 0;

  // Writes the block [from, to) of field at time with format from the
  // buffers. mode is always 'w'. Returns 1 stored, 0 failed.
  virtual int writeBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t format,
                         KolvaQueryBuffers buffers) = 0;

  // Collects one pending block. Returns 2 while nothing has arrived; 1 when
  // one arrived (its field, time, range and format in the out arguments, its
  // samples in the buffers); 0 when one pending block failed.
  virtual int waitBlock(int mode, KolvaField** field, double* time, uint64_t* from, uint64_t* to,
                        int32_t* format, KolvaQueryBuffers buffers) = 0;

  // The record's flags and block size (0 for an access without a record).
  bool canRead() const;
  bool canWrite() const;
  int getBitsPerBlock() const;

  std::string name;               // a label; set by the access configuration from "name"
  KolvaAccess* record = nullptr;  // handed to the storage library; owned by this object

 protected:
  // An access without a record of its own: the subclass puts one in
  // Access::record and frees it itself (clearing the pointer) before this
  // destructor runs.
  Access();

  // The "timed" statistics pattern of the class layer. beginRead/beginWrite
  // store the current time in the record's start time, add one to the hit
  // count of the direction and return that time; endRead/endWrite store the
  // current time in the record's end time and add (end - start) to the
  // milliseconds of the direction.
  int64_t beginRead();
  void endRead(int64_t start);
  int64_t beginWrite();
  void endWrite(int64_t start);

  // Adds bytes to the record's read/write ok or fail totals.
  void addReadOk(int64_t bytes);
  void addReadFail(int64_t bytes);
  void addWriteOk(int64_t bytes);
  void addWriteFail(int64_t bytes);

  // Atomic access to one statistics field of any record.
  static void statAdd(int64_t* field, int64_t value);
  static void statStore(int64_t* field, int64_t value);
  static int64_t statLoad(const int64_t* field);

  // Frees a record made by the Access constructor (null is fine).
  static void freeRecord(KolvaAccess* record);
  // A record made as the Access constructor makes it, owned by owner.
  static KolvaAccess* makeRecord(Access* owner, int bitsperblock, const std::string& chmod);
};

}  // namespace KolvaCpp

#endif  // KOLVA_DB_ACCESS_ACCESS_H

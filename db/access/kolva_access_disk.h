// DiskAccess: the storage library's own disk access behind the Access
// interface; blocks come from and go to the block files of a local IDX data
// set.
//
// Two ways of working:
//   - plain (the constructor): Access::record IS the library's disk record
//     (KolvaCreateAccess), so the query engine calls the library's disk
//     callbacks directly. Such an access keeps one open block file and its
//     table in its record and takes no lock: one thread at a time.
//   - shared (DiskAccess::openShared): every access opened this way on the
//     same data set file within the process goes through one disk record
//     guarded by one mutex. A disk access holds the block table of its open
//     block file in memory and writes it back when it closes the file, so two
//     disk records writing into one file would each write back their own
//     table and lose the other's blocks; one shared record cannot. Each
//     shared DiskAccess keeps its own permission flags, name and statistics
//     (what its own calls cost), and its record's callbacks lead to the
//     locked operations, so it may be handed to the engine like any access
//     and used by several query threads at once.
//
// Ownership: a plain DiskAccess closes its data set when built with
// ownsFile; a shared one never owns vf: the shared state does, and closes it
// with the last DiskAccess on it.
#ifndef KOLVA_DB_ACCESS_DISK_H
#define KOLVA_DB_ACCESS_DISK_H

#include <functional>
#include <memory>
#include <string>

#include "db/access/kolva_access.h"
#include "kernel/net/kolva_url.h"

namespace KolvaCpp {

class DiskAccess : public Access {
 public:
  // A plain disk access: Access::record = KolvaCreateAccess(vf, verbose)
  // with can_read = chmod contains "r" and can_write = chmod contains "w".
  // When the library cannot make its record (memory), the record stays null
  // and every operation fails with 0.
  DiskAccess(KolvaFile* vf, const std::string& chmod, bool ownsFile, bool verbose);

  // Plain: the disk record's close callback (table write-back, block file
  // closed, lock released), KolvaFreeAccess, and KolvaClose(vf) when
  // ownsFile. Shared: this access's own record; the shared state goes with
  // the last access on it.
  ~DiskAccess() override;

  // A DiskAccess over the process-wide disk record of the IDX file that
  // url names, opening it (readidx) when no DiskAccess holds it yet; files
  // are told apart by their canonical path. chmod gives this access's own
  // flags; verbose is the disk record's flag when this call opens it. Null
  // for a url whose protocol is not "file" (ERROR line under "QUERY": a
  // header fetched from a server never decides where local block files are
  // read or written) and when the file cannot be opened (readidx logs why).
  static std::shared_ptr<DiskAccess> openShared(const Url& url, const std::string& chmod, bool verbose);

  // An empty line, then the statistics under "DISK".
  void printInfo() override;
  // The disk record's close callback: 1, or 0 when the table write-back failed.
  int endIO() override;
  // The disk record's abort callback (nothing to drop on a disk).
  void abort() override;
  // The disk record's read, write and wait callbacks with every argument
  // unchanged (they honour the flags and count the statistics themselves).
  int readBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t* format,
                KolvaQueryBuffers buffers) override;
  int writeBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t format,
                 KolvaQueryBuffers buffers) override;
  int waitBlock(int mode, KolvaField** field, double* time, uint64_t* from, uint64_t* to, int32_t* format,
                KolvaQueryBuffers buffers) override;

  // True for an access made by openShared.
  bool isShared() const { return shared != nullptr; }

  bool ownsFile;  // the destructor closes vf (plain only)
  KolvaFile* vf;  // the data set whose block files are read and written

 private:
  struct Shared;
  DiskAccess(std::shared_ptr<Shared> shared, const std::string& chmod);

  // Shared: calls call(disk) under the shared mutex and adds what it counted
  // in the shared record to this access's own statistics.
  int throughShared(const std::function<int(KolvaAccess*)>& call);

  std::shared_ptr<Shared> shared;  // null for a plain access
};

}  // namespace KolvaCpp

#endif  // KOLVA_DB_ACCESS_DISK_H

#include "db/access/kolva_access_disk.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include "db/kolva_volume.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_path.h"
#include "kernel/core/kolva_thread.h"

namespace KolvaCpp {

// The process-wide disk record of one data set file, shared by every
// DiskAccess opened on it with openShared.
struct DiskAccess::Shared {
  std::mutex mutex;             // serialises every call into disk
  KolvaFile* vf = nullptr;      // owned
  KolvaAccess* disk = nullptr;  // the library's disk record over vf; guarded by mutex
  std::string key;              // the file's canonical path

  ~Shared();

  // The Shared objects alive, by key. An entry whose weak pointer has
  // expired belongs to a Shared being destroyed: it is erased (and
  // `closed` notified) only after that Shared has written back and closed
  // everything, so that a new Shared on the same file never reads a table
  // the old one has still to write.
  struct Registry {
    std::mutex mutex;
    std::condition_variable closed;
    std::map<std::string, std::weak_ptr<Shared>> open;  // guarded by mutex
  };
  static Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: Shared objects may outlive static destruction
    return *r;
  }
};

DiskAccess::Shared::~Shared() {
  {
    ScopedLock lock(mutex);
    if (disk) {
      disk->close(disk);
      KolvaFreeAccess(disk);
      disk = nullptr;
    }
    KolvaClose(vf);
    vf = nullptr;
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.open.find(key);
  if (it != r.open.end() && it->second.expired()) r.open.erase(it);
  r.closed.notify_all();
}

namespace {

std::string canonicalPath(const std::string& path) {
  std::string normal = Path::normalize(path);
  char* resolved = ::realpath(normal.c_str(), nullptr);
  if (!resolved) return normal;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// The statistics fields of a record, in the order they are copied.
int64_t* statField(KolvaAccess* r, int i) {
  int64_t* fields[8] = {&r->rhit, &r->rok, &r->rfail, &r->rtime, &r->whit, &r->wok, &r->wfail, &r->wtime};
  return fields[i];
}

}  // namespace

DiskAccess::DiskAccess(KolvaFile* vf, const std::string& chmod, bool ownsFile, bool verbose)
    : Access(), ownsFile(ownsFile), vf(vf) {
  record = vf ? KolvaCreateAccess(vf, verbose ? 1 : 0) : nullptr;
  if (record) {
    record->can_read = chmod.find('r') != std::string::npos ? 1 : 0;
    record->can_write = chmod.find('w') != std::string::npos ? 1 : 0;
  }
}

DiskAccess::DiskAccess(std::shared_ptr<Shared> s, const std::string& chmod)
    : Access(s->vf->bitsperblock, chmod), ownsFile(false), vf(s->vf), shared(std::move(s)) {}

DiskAccess::~DiskAccess() {
  if (shared) return;  // the base frees this access's own record; the shared state goes with its last user
  if (record) {
    record->close(record);
    KolvaFreeAccess(record);
    record = nullptr;
  }
  if (ownsFile) KolvaClose(vf);
  vf = nullptr;
}

std::shared_ptr<DiskAccess> DiskAccess::openShared(const Url& url, const std::string& chmod, bool verbose) {
  if (url.protocol != "file") {
    KOLVA_LOG("QUERY", "ERROR", "disk access needs a file url, not \"%s\"", url.toString().c_str());
    return nullptr;
  }
  std::string key = canonicalPath(url.path);
  Shared::Registry& r = Shared::registry();
  std::shared_ptr<Shared> s;
  {
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
      auto it = r.open.find(key);
      if (it == r.open.end()) break;
      s = it->second.lock();
      if (s) break;
      r.closed.wait(lock);  // the last user is closing it: wait until it has
    }
    if (!s) {
      KolvaFile* vf = readidx(url);
      if (!vf) return nullptr;
      KolvaAccess* disk = KolvaCreateAccess(vf, verbose ? 1 : 0);
      if (!disk) {
        KOLVA_LOG("QUERY", "ERROR", "cannot create the disk access of %s", key.c_str());
        KolvaClose(vf);
        return nullptr;
      }
      s = std::make_shared<Shared>();
      s->vf = vf;
      s->disk = disk;
      s->key = key;
      r.open[key] = s;
    }
  }
  return std::shared_ptr<DiskAccess>(new DiskAccess(std::move(s), chmod));
}

void DiskAccess::printInfo() {
  KOLVA_LOG("DISK", "INFO", "%s", "");
  printStatistics("DISK");
}

int DiskAccess::throughShared(const std::function<int(KolvaAccess*)>& call) {
  ScopedLock lock(shared->mutex);
  KolvaAccess* d = shared->disk;
  int64_t before[8];
  for (int i = 0; i < 8; ++i) before[i] = *statField(d, i);
  int64_t startTime = d->start_time;
  int result = call(d);
  for (int i = 0; i < 8; ++i) statAdd(statField(record, i), *statField(d, i) - before[i]);
  if (d->start_time != startTime) {
    statStore(&record->start_time, d->start_time);
    statStore(&record->end_time, d->end_time);
  }
  return result;
}

int DiskAccess::endIO() {
  if (!shared) return record ? record->close(record) : 1;
  return throughShared([](KolvaAccess* d) { return d->close(d); });
}

void DiskAccess::abort() {
  if (!shared) {
    if (record) record->abort(record);
    return;
  }
  throughShared([](KolvaAccess* d) {
    d->abort(d);
    return 0;
  });
}

int DiskAccess::readBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                          int32_t* format, KolvaQueryBuffers buffers) {
  if (!shared) return record ? record->read(record, mode, field, time, from, to, format, buffers) : 0;
  if (!canRead()) return 0;
  return throughShared(
      [&](KolvaAccess* d) { return d->read(d, mode, field, time, from, to, format, buffers); });
}

int DiskAccess::writeBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                           int32_t format, KolvaQueryBuffers buffers) {
  if (!shared) return record ? record->write(record, mode, field, time, from, to, format, buffers) : 0;
  if (!canWrite()) return 0;
  return throughShared(
      [&](KolvaAccess* d) { return d->write(d, mode, field, time, from, to, format, buffers); });
}

int DiskAccess::waitBlock(int mode, KolvaField** field, double* time, uint64_t* from, uint64_t* to,
                          int32_t* format, KolvaQueryBuffers buffers) {
  if (!shared) return record ? record->wait(record, mode, field, time, from, to, format, buffers) : 2;
  return throughShared(
      [&](KolvaAccess* d) { return d->wait(d, mode, field, time, from, to, format, buffers); });
}

}  // namespace KolvaCpp

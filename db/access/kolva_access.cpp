/*
 * Connects the storage library's record of plain function pointers to the virtual operations of an
 * access object, and keeps the read and write statistics stored in that record. A callback
 * receives only the record, so it recovers the object from the owner field and forwards its
 * arguments and result unchanged. The constructor fills the record and the destructor frees it.
 * Between the two, timed operations bracket their work with a begin and an end call, and
 * printStatistics reads the totals back.
 */
#include "db/access/kolva_access.h"

#include <cstdlib>

#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_clock.h"
#include "kernel/core/kolva_utils.h"

namespace KolvaCpp {

namespace {

// The trampolines of the record: each finds the Access in the record's owner
// field and calls the virtual operation with the remaining arguments.
Access* ownerOf(KolvaAccess* record) { return static_cast<Access*>(record->owner); }

int closeTrampoline(KolvaAccess* record) { return ownerOf(record)->endIO(); }

int readTrampoline(KolvaAccess* record, int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                   int32_t* format, KolvaQueryBuffers buffers) {
  return ownerOf(record)->readBlock(mode, field, time, from, to, format, buffers);
}

int writeTrampoline(KolvaAccess* record, int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                    int32_t format, KolvaQueryBuffers buffers) {
  return ownerOf(record)->writeBlock(mode, field, time, from, to, format, buffers);
}

int waitTrampoline(KolvaAccess* record, int mode, KolvaField** field, double* time, uint64_t* from,
                   uint64_t* to, int32_t* format, KolvaQueryBuffers buffers) {
  return ownerOf(record)->waitBlock(mode, field, time, from, to, format, buffers);
}

void abortTrampoline(KolvaAccess* record) { ownerOf(record)->abort(); }

bool has(const std::string& text, char c) { return text.find(c) != std::string::npos; }

}  // namespace

// Stores owner without calling through it, so the constructor can pass this before a derived class
// is built. The order of the letters in chmod doesn't matter: "rw" and "wr" set both flags, and an
// empty string sets neither. The zero fill from calloc is what starts the statistics at 0.
KolvaAccess* Access::makeRecord(Access* owner, int bitsperblock, const std::string& chmod) {
  auto* record = static_cast<KolvaAccess*>(std::calloc(1, sizeof(KolvaAccess)));
  KOLVA_ASSERT(record != nullptr);
  record->owner = owner;
  record->can_read = has(chmod, 'r') ? 1 : 0;
  record->can_write = has(chmod, 'w') ? 1 : 0;
  record->bitsperblock = bitsperblock;
  record->close = closeTrampoline;
  record->read = readTrampoline;
  record->write = writeTrampoline;
  record->wait = waitTrampoline;
  record->abort = abortTrampoline;
  return record;
}

// Pairs with the calloc in makeRecord, so a record must not come from new.
void Access::freeRecord(KolvaAccess* record) { std::free(record); }

Access::Access() = default;

Access::Access(int bitsperblock, const std::string& chmod) : record(makeRecord(this, bitsperblock, chmod)) {}

// A subclass that freed its own record must have nulled the pointer by now, or the same memory
// would be freed twice.
Access::~Access() {
  freeRecord(record);
  record = nullptr;
}

bool Access::canRead() const { return record && record->can_read != 0; }
bool Access::canWrite() const { return record && record->can_write != 0; }
int Access::getBitsPerBlock() const { return record ? record->bitsperblock : 0; }

// Relaxed order keeps each field whole but doesn't order fields among themselves, so a report may
// count a hit whose time is not yet added.
void Access::statAdd(int64_t* field, int64_t value) { __atomic_fetch_add(field, value, __ATOMIC_RELAXED); }
void Access::statStore(int64_t* field, int64_t value) { __atomic_store_n(field, value, __ATOMIC_RELAXED); }
int64_t Access::statLoad(const int64_t* field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }

// Needs a non-null record. The caller keeps the returned time because start_time is overwritten by
// the next begin call, read or write.
int64_t Access::beginRead() {
  int64_t now = Clock::now();
  statStore(&record->start_time, now);
  statAdd(&record->rhit, 1);
  return now;
}

// Uses the caller's start, not the record's: a start of 1000 and an end at 1012 add 12 to rtime.
void Access::endRead(int64_t start) {
  int64_t now = Clock::now();
  statStore(&record->end_time, now);
  statAdd(&record->rtime, now - start);
}

int64_t Access::beginWrite() {
  int64_t now = Clock::now();
  statStore(&record->start_time, now);
  statAdd(&record->whit, 1);
  return now;
}

void Access::endWrite(int64_t start) {
  int64_t now = Clock::now();
  statStore(&record->end_time, now);
  statAdd(&record->wtime, now - start);
}

void Access::addReadOk(int64_t bytes) { statAdd(&record->rok, bytes); }
void Access::addReadFail(int64_t bytes) { statAdd(&record->rfail, bytes); }
void Access::addWriteOk(int64_t bytes) { statAdd(&record->wok, bytes); }
void Access::addWriteFail(int64_t bytes) { statAdd(&record->wfail, bytes); }

void Access::printStatistics(const std::string& category) {
  const char* cat = category.c_str();
  std::string chmod;
  int bitsperblock = 0;
  int64_t r[4] = {0, 0, 0, 0};
  int64_t w[4] = {0, 0, 0, 0};
  // Without a record, the lines are still printed, with an empty chmod and zeros.
  if (record) {
    if (record->can_read) chmod += "r";
    if (record->can_write) chmod += "w";
    bitsperblock = record->bitsperblock;
    r[0] = statLoad(&record->rhit);
    r[1] = statLoad(&record->rok);
    r[2] = statLoad(&record->rfail);
    r[3] = statLoad(&record->rtime);
    w[0] = statLoad(&record->whit);
    w[1] = statLoad(&record->wok);
    w[2] = statLoad(&record->wfail);
    w[3] = statLoad(&record->wtime);
  }
  KOLVA_LOG(cat, "INFO", "chdmod('%s') bitsperblock(%d)         ", chmod.c_str(), bitsperblock);
  KOLVA_LOG(cat, "INFO", "rhit(%d) rok(%s) rfail(%s) rtime(%d)", static_cast<int32_t>(r[0]),
            Utils::formatByteSize(r[1]).c_str(), Utils::formatByteSize(r[2]).c_str(),
            static_cast<int32_t>(r[3]));
  KOLVA_LOG(cat, "INFO", "whit(%d) wok(%s) wfail(%s) wtime(%d)", static_cast<int32_t>(w[0]),
            Utils::formatByteSize(w[1]).c_str(), Utils::formatByteSize(w[2]).c_str(),
            static_cast<int32_t>(w[3]));
}

}  // namespace KolvaCpp

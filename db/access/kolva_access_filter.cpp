/*
 * Stands in front of another access and passes on reads and writes only for blocks that fit wholly
 * in one of its address windows; a rejected block returns 0 without reaching the wrapped access.
 * The window test runs between the begin and end calls of the statistics, so rejected blocks are
 * timed as well. Waits, endIO and abort go through with no window test.
 */
#include "db/access/kolva_access_filter.h"

#include <limits>

#include "kernel/core/kolva_application.h"

namespace KolvaCpp {

FilterAccess::FilterAccess(Access::Ptr access, const std::vector<Condition>& conditions,
                           const std::string& chmod)
    : Access(access ? access->getBitsPerBlock() : 0, chmod),
      access(std::move(access)),
      conditions(conditions) {}

FilterAccess::~FilterAccess() = default;

bool FilterAccess::passes(const Condition& c, uint64_t from, uint64_t to) {
  // Also turns away an inverted range, and keeps the subtraction below from wrapping round.
  if (from < c.from || to < from) return false;
  uint64_t start = c.from;
  // Rounds down to the last window start. With c.from 100, step 64 and full 32, a block at 240
  // gives 100 + 140 / 64 * 64 = 228, so the window is [228, 260): [240, 256) fits if c.to is at
  // least 260, [250, 270) does not.
  if (c.step != 0) start += (from - c.from) / c.step * c.step;  // never beyond from: no overflow
  // A window reaching past the top of the address range ends after any to.
  if (c.full > std::numeric_limits<uint64_t>::max() - start) return false;
  uint64_t end = start + c.full;
  return end <= c.to && from >= start && to <= end;
}

bool FilterAccess::passes(uint64_t from, uint64_t to) const {
  for (const Condition& c : conditions) {
    if (passes(c, from, to)) return true;
  }
  return false;
}

void FilterAccess::printInfo() {
  KOLVA_LOG("FILTER", "INFO", "nconditions(%d)", static_cast<int>(conditions.size()));
  printStatistics("FILTER");
  if (access) access->printInfo();
}

int FilterAccess::endIO() { return access ? access->endIO() : 1; }

void FilterAccess::abort() {
  if (access) access->abort();
}

int FilterAccess::readBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                            int32_t* format, KolvaQueryBuffers buffers) {
  if (!canRead()) return 0;
  int64_t start = beginRead();
  int result = 0;
  if (access && passes(from, to)) result = access->readBlock(mode, field, time, from, to, format, buffers);
  endRead(start);
  return result;
}

int FilterAccess::writeBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                             int32_t format, KolvaQueryBuffers buffers) {
  if (!canWrite()) return 0;
  int64_t start = beginWrite();
  int result = 0;
  if (access && passes(from, to)) result = access->writeBlock(mode, field, time, from, to, format, buffers);
  endWrite(start);
  return result;
}

int FilterAccess::waitBlock(int mode, KolvaField** field, double* time, uint64_t* from, uint64_t* to,
                            int32_t* format, KolvaQueryBuffers buffers) {
  return access ? access->waitBlock(mode, field, time, from, to, format, buffers) : 2;
}

}  // namespace KolvaCpp

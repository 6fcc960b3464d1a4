/*
 * Passes block operations down an ordered chain of children and refills the earlier ones from
 * whichever later one delivers. A read goes through readBlockFrom into readChildren, where each
 * child's result code decides whether to stop, write back or move on. A pending answer leaves that
 * path, and waitBlock later collects the block and either writes it back or resumes the search
 * behind the child that gave it up.
 */
#include "db/access/kolva_access_multiplex.h"

#include "kernel/core/kolva_application.h"

namespace KolvaCpp {

namespace {

// Null pointers are dropped before childs is built, so the loops below can call through each child
// without a test.
std::vector<Access::Ptr> withoutEmpty(const std::vector<Access::Ptr>& list) {
  std::vector<Access::Ptr> out;
  for (const Access::Ptr& a : list) {
    if (a) out.push_back(a);
  }
  return out;
}

}  // namespace

MultiplexAccess::MultiplexAccess(const std::vector<Access::Ptr>& list, const std::string& chmod)
    : Access(0, chmod), childs(withoutEmpty(list)) {
  for (size_t i = 0; i < childs.size(); ++i) {
    int b = childs[i]->getBitsPerBlock();
    // The first child seeds the minimum, because the base starts at 0 and no usual block size
    // would be below that. Children of 16, 12 and 14 give 12.
    if (i == 0 || b < record->bitsperblock) record->bitsperblock = b;
  }
}

MultiplexAccess::~MultiplexAccess() = default;

void MultiplexAccess::printInfo() {
  KOLVA_LOG("MULTIPLEX", "INFO", "nchilds(%d)", static_cast<int>(childs.size()));
  printStatistics("MULTIPLEX");
  for (const Access::Ptr& child : childs) child->printInfo();
}

int MultiplexAccess::endIO() {
  int result = 1;
  for (const Access::Ptr& child : childs) {
    // There is no early return, so the children after a failing one still get their endIO.
    if (child->endIO() != 1) result = 0;
  }
  return result;
}

void MultiplexAccess::abort() {
  for (const Access::Ptr& child : childs) child->abort();
}

void MultiplexAccess::writeBack(size_t upto, KolvaField* field, double time, uint64_t from, uint64_t to,
                                int32_t format, KolvaQueryBuffers buffers) {
  int64_t start = beginWrite();
  // The index is unsigned, so it is tested before it is decremented: upto 2 writes child 1, then
  // child 0, and upto 0 writes nothing.
  for (size_t j = upto; j-- > 0;)
    childs[j]->writeBlock(KOLVA_ACCESS_WRITE, field, time, from, to, format, buffers);
  endWrite(start);
}

int MultiplexAccess::readBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                               int32_t* format, KolvaQueryBuffers buffers) {
  return readBlockFrom(mode, field, time, from, to, format, buffers, 0);
}

int MultiplexAccess::readBlockFrom(int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                                   int32_t* format, KolvaQueryBuffers buffers, size_t first) {
  return readChildren(mode, field, time, from, to, format, buffers, first, true, false);
}

int MultiplexAccess::readChildren(int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                                  int32_t* format, KolvaQueryBuffers buffers, size_t first, bool absent,
                                  bool asked) {
  if (!canRead()) return KOLVA_ACCESS_FAILED;
  int64_t start = beginRead();
  for (size_t i = first; i < childs.size(); ++i) {
    int r = childs[i]->readBlock(mode, field, time, from, to, format, buffers);
    if (r == KOLVA_ACCESS_PENDING) return r;  // pending at child i: no end time taken
    if (r == KOLVA_ACCESS_DONE) {
      if (canWrite()) {
        writeBack(i, field, time, from, to, *format, buffers);
        // The read's time runs from the start time last stored, the write-back's.
        start = statLoad(&record->start_time);
      }
      endRead(start);
      return r;
    }
    asked = true;
    absent = absent && r == KOLVA_ACCESS_ABSENT;
  }
  endRead(start);
  // With no child to ask, absent is still true, and asked turns that into a failure. A single 0
  // among answers of 3 also gives 0, since the block may exist at the child that failed.
  return asked && absent ? KOLVA_ACCESS_ABSENT : KOLVA_ACCESS_FAILED;
}

int MultiplexAccess::writeBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to,
                                int32_t format, KolvaQueryBuffers buffers) {
  if (!canWrite()) return 0;
  int64_t start = beginWrite();
  int result = 0;
  for (const Access::Ptr& child : childs) {
    if (child->canWrite() && child->writeBlock(mode, field, time, from, to, format, buffers) == 1) result = 1;
  }
  endWrite(start);
  return result;
}

int MultiplexAccess::waitBlock(int mode, KolvaField** field, double* time, uint64_t* from, uint64_t* to,
                               int32_t* format, KolvaQueryBuffers buffers) {
  for (size_t i = 0; i < childs.size(); ++i) {
    int r = childs[i]->waitBlock(mode, field, time, from, to, format, buffers);
    if (r == 1) {
      // The range and time come from what the child reported, because the finished block need not
      // be the one asked for last.
      if (canWrite()) writeBack(i, *field, *time, *from, *to, *format, buffers);
      return 1;
    }
    // This child's answer has been consumed, so the search goes on at i + 1 with its verdict as
    // the starting value. With the read flag set, a 3 from the last child stays 3 and a 0 stays 0.
    if (r == KOLVA_ACCESS_FAILED || r == KOLVA_ACCESS_ABSENT)
      return readChildren(mode, *field, *time, *from, *to, format, buffers, i + 1, r == KOLVA_ACCESS_ABSENT,
                          true);
  }
  return 2;
}

}  // namespace KolvaCpp

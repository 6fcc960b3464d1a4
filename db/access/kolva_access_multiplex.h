// MultiplexAccess: an ordered list of accesses in front of one another. A
// read tries the children in order; the block found further down the list is
// written back into the children before it, so that a fast local access in
// front of a slow remote one fills itself while the data is read. Writes go
// to every writable child.
//
// Ownership: shares its children. Threading: none of its own; the children
// are called on the caller's thread and a shared child locks for itself
// (LRURamAccess). Statistics are updated atomically (see Access).
#ifndef KOLVA_DB_ACCESS_MULTIPLEX_H
#define KOLVA_DB_ACCESS_MULTIPLEX_H

#include <string>
#include <vector>

#include "db/access/kolva_access.h"

namespace KolvaCpp {

class MultiplexAccess : public Access {
 public:
  // An access over a copy of the list (empty pointers are dropped) with the
  // given chmod; its bitsperblock is the smallest of the children's (0
  // without children).
  MultiplexAccess(const std::vector<Access::Ptr>& childs, const std::string& chmod);
  ~MultiplexAccess() override;

  // "nchilds(%d)", the statistics under "MULTIPLEX", then every child's
  // report in order.
  void printInfo() override;
  // Forwarded to every child in order; 1 when every child answered 1.
  int endIO() override;
  // Forwarded to every child in order.
  void abort() override;

  // readBlockFrom with the first child.
  int readBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t* format,
                KolvaQueryBuffers buffers) override;

  // Asks the children from index first on in order. 2: pending at that child
  // (returned at once). 1: the block is in the buffers; with the
  // multiplexer's own write flag it is written back into every child before
  // the one that delivered (results ignored). 3: every child asked says the
  // block does not exist. 0: no child delivered (also without children).
  // Without the read flag: 0, uncounted.
  int readBlockFrom(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t* format,
                    KolvaQueryBuffers buffers, size_t first);

  // Timed; forwarded to every child whose own write flag is set. 1 when at
  // least one child stored it. Without the write flag: 0, uncounted.
  int writeBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t format,
                 KolvaQueryBuffers buffers) override;

  // Asks every child's wait in order. 1 from child i: the block arrived (and
  // is written back into the children before i when the write flag is set).
  // 0 or 3 from child i: that block is asked of the children after i, so it
  // may become pending again (2), arrive (1) or fail (0; 3 when child i and
  // every later child say it does not exist). 2 when no child had anything,
  // and always without children.
  int waitBlock(int mode, KolvaField** field, double* time, uint64_t* from, uint64_t* to, int32_t* format,
                KolvaQueryBuffers buffers) override;

  std::vector<Access::Ptr> childs;  // asked in this order

 private:
  // readBlockFrom, where absent tells whether every child asked before
  // (asked) said the block does not exist.
  int readChildren(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t* format,
                   KolvaQueryBuffers buffers, size_t first, bool absent, bool asked);
  // Writes the block back into children [0, upto) in reverse order.
  void writeBack(size_t upto, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t format,
                 KolvaQueryBuffers buffers);
};

}  // namespace KolvaCpp

#endif  // KOLVA_DB_ACCESS_MULTIPLEX_H

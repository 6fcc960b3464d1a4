// FilterAccess: a decorator that lets through only the blocks whose HZ range
// lies wholly inside one of its windows.
//
// A condition describes a train of windows: the first starts at `from`, each
// is `full` addresses long, consecutive starts are `step` apart, and no
// window may end after `to`. All arithmetic is unsigned 64-bit, so windows
// anywhere in the 64-bit HZ range work.
//
// Ownership: shares the wrapped access. Threading: none of its own; it is
// driven by the thread of the query that uses it, and its statistics are
// updated atomically (see Access).
#ifndef KOLVA_DB_ACCESS_FILTER_H
#define KOLVA_DB_ACCESS_FILTER_H

#include <cstdint>
#include <string>
#include <vector>

#include "db/access/kolva_access.h"

namespace KolvaCpp {

class FilterAccess : public Access {
 public:
  struct Condition {
    uint64_t from = 0;  // first address of the first window
    uint64_t to = 0;    // no window may end after this address
    uint64_t full = 0;  // length of each window
    uint64_t step = 0;  // distance between the starts of consecutive windows; 0: the single window at from
    Condition() = default;
    Condition(uint64_t from, uint64_t to, uint64_t full, uint64_t step)
        : from(from), to(to), full(full), step(step) {}
  };

  // An access with the wrapped access's bitsperblock (0 without one), the
  // given chmod and a copy of the conditions.
  FilterAccess(Access::Ptr access, const std::vector<Condition>& conditions, const std::string& chmod);
  ~FilterAccess() override;

  // True when the block [from, to) lies inside a window of the condition:
  // the window that starts at the last window start not after from, when it
  // ends no later than the condition's to. A condition with step 0 has the
  // one window [from, from + full).
  static bool passes(const Condition& condition, uint64_t from, uint64_t to);
  // True when any condition passes the block; false without conditions.
  bool passes(uint64_t from, uint64_t to) const;

  // "nconditions(%d)", the statistics under "FILTER", then the wrapped
  // access's report.
  void printInfo() override;
  // Forwarded to the wrapped access (1 without one).
  int endIO() override;
  void abort() override;
  // 0 without the read (write) flag, uncounted. Otherwise timed: forwarded
  // when the block passes, else 0. Byte totals are left to the wrapped access.
  int readBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t* format,
                KolvaQueryBuffers buffers) override;
  int writeBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t format,
                 KolvaQueryBuffers buffers) override;
  // Forwarded unchanged (no filter, no statistics); 2 without a wrapped access.
  int waitBlock(int mode, KolvaField** field, double* time, uint64_t* from, uint64_t* to, int32_t* format,
                KolvaQueryBuffers buffers) override;

  Access::Ptr access;                 // the wrapped access
  std::vector<Condition> conditions;  // the windows that pass
};

}  // namespace KolvaCpp

#endif  // KOLVA_DB_ACCESS_FILTER_H

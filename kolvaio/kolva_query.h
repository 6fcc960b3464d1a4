// Query support of the storage library: the per-level fastloop tables that
// let the query engines walk the samples of a block by adding small point
// increments instead of converting every HZ address.
#ifndef KOLVAIO_KOLVA_QUERY_H
#define KOLVAIO_KOLVA_QUERY_H

#include <cstdint>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_foundation.h"

// Point increments between consecutive addresses of a level. The table built
// with table level L = H - 1 is the table of level H: stepping from HZ
// 2^(H-1) + k to the next address of the level moves the point by
// increments[k mod n] shifted left per axis by the level shift of H, when
// k + 1 is not a multiple of n.
struct KolvaFastLoopTable {
  int32_t n;               // entries, a power of two from 1 to 1024
  KolvaPoint* increments;  // n increments; the last one is all zero
  int32_t dims;            // 1 + the highest axis with a nonzero increment, at least 2
};

// Builds the table of table level L (clamped to 0..10 bits of entries).
// When memsize is given it is set to the bytes the table takes. Returns the
// new table (free it with KolvaFreeFastLoopTable), or null when memory is
// short.
KolvaFastLoopTable* KolvaCreateFastLoopTable(const KolvaFile* file, int L, int* memsize);

// Frees a table; null is fine. The file is not used.
void KolvaFreeFastLoopTable(const KolvaFile* file, KolvaFastLoopTable* table);

#endif  // KOLVAIO_KOLVA_QUERY_H

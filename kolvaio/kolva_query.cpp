#include "kolvaio/kolva_query.h"

KolvaFastLoopTable* KolvaCreateFastLoopTable(const KolvaFile* file, int L, int* memsize) {
  int b = L < 0 ? 0 : L > 10 ? 10 : L;
  auto* table = static_cast<KolvaFastLoopTable*>(KOLVA_MALLOC(sizeof(KolvaFastLoopTable)));
  if (!table) return nullptr;
  if (memsize) *memsize = 12;
  table->n = 1 << b;
  table->dims = 2;
  table->increments = static_cast<KolvaPoint*>(KOLVA_MALLOC(sizeof(KolvaPoint) * size_t(table->n)));
  if (!table->increments) {
    KOLVA_FREE(table);
    return nullptr;
  }
  if (memsize) *memsize += 20 * table->n;
  KolvaPoint prev = KolvaZToPoint(file->bitmask, L, 0);
  for (int32_t z = 0; z + 1 < table->n; ++z) {
    KolvaPoint next = KolvaZToPoint(file->bitmask, L, uint64_t(z) + 1);
    KolvaPoint& inc = table->increments[z];
    for (int k = 0; k < 5; ++k) {
      inc[k] = next[k] - prev[k];
      if (inc[k] != 0 && k + 1 > table->dims) table->dims = k + 1;
    }
    prev = next;
  }
  table->increments[table->n - 1] = KolvaPointFill(0);
  return table;
}

void KolvaFreeFastLoopTable(const KolvaFile* /*file*/, KolvaFastLoopTable* table) {
  if (!table) return;
  KOLVA_FREE(table->increments);
  KOLVA_FREE(table);
}

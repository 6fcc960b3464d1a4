// QueryFilter: the multiresolution filters a field may be stored with, named
// in its option text as "filter(" NAME ")": identity, min-max and the
// discrete and continuous de-Haar wavelets.
//
// A filter works level by level on pairs of samples. At level H (H >= 1)
// every sample of level H is paired with the sample half a level-H spacing
// before it along the axis of bitmask position H (a sample of a coarser
// level). The forward transform, run once over a stored data set from its
// finest level to its coarsest (applyToDataset), leaves in the coarser
// sample of each pair the pair's coarse value and in the level-H sample what
// undoes it; the inverse transform, applied to query results level by level
// from coarse to fine (applyToQuery), gives back the samples as they were.
//
// Min-max and discrete de-Haar keep a bit mask in the last component of a
// sample (the raw bits of that component: bit c belongs to data component
// c), so a field filtered by them is declared with one component more than
// its data needs.
//
// Ownership: filters are held by shared pointer (QueryFilter::Ptr) and own
// nothing but their fields.
//
// Threading: no lock. One thread at a time uses a filter: the query thread
// that created it, or the wavelet tool. applyToDataset switches the filter
// to the forward direction for its duration, so one filter must not serve a
// query while it filters a data set.
#ifndef KOLVA_DB_QUERY_QUERY_FILTER_H
#define KOLVA_DB_QUERY_QUERY_FILTER_H

#include <cstdint>
#include <memory>
#include <string>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_foundation.h"
#include "kolvaio/kolva_io.h"
#include "kolvaio/kolva_query.h"

namespace KolvaCpp {

class QueryFilter {
 public:
  using Ptr = std::shared_ptr<QueryFilter>;

  QueryFilter(int32_t ndtype) : ndtype(ndtype) {}
  virtual ~QueryFilter() = default;

  QueryFilter(const QueryFilter&) = delete;
  QueryFilter& operator=(const QueryFilter&) = delete;

  // "identity", "minmax", "discretedehaar" or "continousdehaar".
  virtual std::string getName() const = 0;

  // Filters, in place, the pairs of the query's current level (its
  // currenth) inside buffer: the query's grid of samples, row-major, x
  // fastest, ndtype components of the filter's sample type each (sized for
  // the query's totsamples). Inverse unless `forward` is set. The query must
  // hold levels 0 to at least currenth (fromh 0). Nothing is done at level
  // 0, when the query has fewer than `size` samples along the level's axis,
  // or when its box holds no whole pair. For a field with validity bits,
  // bitmask (the query's, or null) leaves alone every pair with an invalid
  // member: such a sample is never stored, and the forward pass must not
  // hide its partner's value in it.
  virtual void applyToQuery(KolvaFile* vf, KolvaField* field, KolvaQuery* query, uint8_t* buffer,
                            uint8_t* bitmask) = 0;

  // Forward-filters, in place, the stored samples of field at time through
  // access (read and written with the storage library's box queries), for
  // the levels toh down to fromh, each level window by window: a window
  // holds `window` samples per axis at level toh (each extent 1 or a
  // positive even number) and doubles along each level's axis after that
  // level (up to the data box), so every window keeps its number of
  // samples; along the level's axis a window is widened to whole pairs
  // when it is narrower, so no pair is ever split between two windows.
  // Windows holding no sample of the levels read are skipped, and so is
  // level 0 (it pairs with nothing). toh is the maximum level of the
  // queries (at least the file's). Logs "Applying filter to dataset
  // resolution(%d) range([%d %d])" (category "FILTER") per level. Returns
  // true. With fromh above toh nothing is read, written or logged.
  // Fatal (assertion, the process ends) on a window extent that is not 1 or
  // even and positive, on memory that cannot be had, and on a read or write
  // that does not finish: the levels above the current one are then
  // rewritten already and the current one partly.
  virtual bool applyToDataset(KolvaFile* vf, KolvaField* field, float time, KolvaAccess* access, int fromh,
                              int toh, KolvaPoint window) = 0;

  int32_t ndtype;        // components per sample, from the field
  int32_t size = 2;      // samples per filter group
  bool forward = false;  // kernel direction: true only while applyToDataset runs

 protected:
  // The one dataset pass shared by every family; calls applyToQuery.
  bool filterDataset(KolvaFile* vf, KolvaField* field, float time, KolvaAccess* access, int fromh, int toh,
                     KolvaPoint window);
};

// The filter named in the field's option text: empty when the text holds no
// "filter(" (no log line); otherwise the name up to the next ')' compared
// without case: "identity" (uint8, float32, float64), "min" or "max" (a
// min-max filter keeping the minimum or the maximum first; same types),
// "discretedehaar" (uint8), "continousdehaar" (float32, float64), built
// with the field's ndtype, size 2, inverse direction. Any other name, a name
// for a type its family does not serve, a name without a closing ')' or
// longer than 63 characters: ERROR "Cannot create filter, wrong name(%s)"
// (category "QUERYFILTER") and the empty pointer. A min-max or discrete
// de-Haar filter over more data components than its mask has bits is
// refused with ERROR "Cannot create filter(%s) for %d components" instead.
// vf is not consulted.
QueryFilter::Ptr createQueryFilter(KolvaFile* vf, KolvaField* field);

// The level step of a filter of group size `size` at level h of a query
// with maximum level maxh: the extents of the file's power-of-two box at
// maxh, halved once on every axis when h >= 1 and once more on the axis of
// each bitmask position 1 to h - 1, times size, and 1 where that is 0 or
// less. For size 2 and h >= 1 it is the spacing of the samples of levels 0
// to h, except along the axis of position h, where they lie at half of it.
KolvaPoint getFilterStep(const KolvaFile* file, int maxh, int h, int size);

// ---------------------------------------------------------------------------
// The families. T is the sample type, R the type in which the Haar filters
// compute. The constructors check their arguments with assertions
// ("(ndtype-1)<=sizeof(T)*8", "sizeof(R)>=sizeof(T)"); createQueryFilter
// never builds one that fails them.

template <typename T>
class FilterIdentity : public QueryFilter {
 public:
  explicit FilterIdentity(int32_t ndtype) : QueryFilter(ndtype) {}
  std::string getName() const override { return "identity"; }
  void applyToQuery(KolvaFile* vf, KolvaField* field, KolvaQuery* query, uint8_t* buffer,
                    uint8_t* bitmask) override;
  bool applyToDataset(KolvaFile* vf, KolvaField* field, float time, KolvaAccess* access, int fromh, int toh,
                      KolvaPoint window) override {
    return filterDataset(vf, field, time, access, fromh, toh, window);
  }
};

template <typename T>
class FilterMinMax : public QueryFilter {
 public:
  FilterMinMax(int32_t ndtype, bool minFirst);
  std::string getName() const override { return "minmax"; }
  void applyToQuery(KolvaFile* vf, KolvaField* field, KolvaQuery* query, uint8_t* buffer,
                    uint8_t* bitmask) override;
  bool applyToDataset(KolvaFile* vf, KolvaField* field, float time, KolvaAccess* access, int fromh, int toh,
                      KolvaPoint window) override {
    return filterDataset(vf, field, time, access, fromh, toh, window);
  }

  bool minFirst;  // the first sample of a pair keeps the minimum ("min"), else the maximum ("max")
};

template <typename T, typename R>
class FilterDiscreteDeHaar : public QueryFilter {
 public:
  explicit FilterDiscreteDeHaar(int32_t ndtype);
  std::string getName() const override { return "discretedehaar"; }
  void applyToQuery(KolvaFile* vf, KolvaField* field, KolvaQuery* query, uint8_t* buffer,
                    uint8_t* bitmask) override;
  bool applyToDataset(KolvaFile* vf, KolvaField* field, float time, KolvaAccess* access, int fromh, int toh,
                      KolvaPoint window) override {
    return filterDataset(vf, field, time, access, fromh, toh, window);
  }
};

template <typename T, typename R>
class FilterContinousDeHaar : public QueryFilter {
 public:
  explicit FilterContinousDeHaar(int32_t ndtype);
  std::string getName() const override { return "continousdehaar"; }
  void applyToQuery(KolvaFile* vf, KolvaField* field, KolvaQuery* query, uint8_t* buffer,
                    uint8_t* bitmask) override;
  bool applyToDataset(KolvaFile* vf, KolvaField* field, float time, KolvaAccess* access, int fromh, int toh,
                      KolvaPoint window) override {
    return filterDataset(vf, field, time, access, fromh, toh, window);
  }
};

// The instances the factory builds (defined in the source file).
extern template class FilterIdentity<uint8_t>;
extern template class FilterIdentity<float>;
extern template class FilterIdentity<double>;
extern template class FilterMinMax<uint8_t>;
extern template class FilterMinMax<float>;
extern template class FilterMinMax<double>;
extern template class FilterDiscreteDeHaar<uint8_t, int>;
extern template class FilterContinousDeHaar<float, float>;
extern template class FilterContinousDeHaar<double, double>;

}  // namespace KolvaCpp

#endif  // KOLVA_DB_QUERY_QUERY_FILTER_H

#include "db/query/kolva_query_filter.h"

#include <cctype>
#include <cstring>

#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_memoryblock.h"

// Broken invariants and caller errors end the process through the storage
// library's fatal-error hook, with the expression text given here.
#define FILTER_CHECK(cond, text)                              \
  do {                                                        \
    if (!(cond)) KolvaAssertFailed(__FILE__, __LINE__, text); \
  } while (0)

namespace KolvaCpp {

namespace {

// Raw bits of one component (the mask component of min-max and discrete
// de-Haar), little-endian, as an integer.
template <typename T>
inline uint64_t readMask(const T* component) {
  uint64_t m = 0;
  std::memcpy(&m, component, sizeof(T));
  return m;
}

template <typename T>
inline void writeMask(T* component, uint64_t m) {
  std::memcpy(component, &m, sizeof(T));
}

inline int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

inline bool validBit(const uint8_t* bitmask, int64_t i) { return (bitmask[i >> 3] >> (i & 7)) & 1; }

// The pair walk shared by every family: calls kernel(first, second) on the
// two component runs of every whole pair of the query's current level. With
// a bitmask (a field with validity bits), pairs with an invalid member are
// left alone: an invalid sample is never stored, so whatever the kernel put
// into it would be lost, and its partner with it.
template <typename T, typename Kernel>
void forEachPair(const KolvaFile* vf, const KolvaField* field, const KolvaQuery* q, uint8_t* buffer,
                 const uint8_t* bitmask, int32_t ndtype, int32_t size, Kernel kernel) {
  if (!vf || !field || !q || !buffer || q->mode != KOLVA_QUERY_FASTLOOP || size < 2) return;
  // The buffer must hold samples of this filter's type and component count.
  if (field->ndtype != ndtype ||
      KolvaGetNumBits(field->dtype, field->ndtype, 1) != int64_t(sizeof(T)) * 8 * ndtype)
    return;
  const int H = q->currenth;
  if (H < 1 || H >= KOLVA_MAX_LEVELS) return;
  const int a = vf->bitmask[H];
  if (a < 0 || a > 4) return;
  if (q->nsamples[a] < size) return;

  const KolvaPoint s = getFilterStep(vf, q->maxh, H, size);
  KolvaBox B = KolvaBoxIntersection(KolvaGetBox(vf, q->maxh), q->aligned_box);
  if (!KolvaBoxIsValid(B)) return;

  // Whole pairs only: on axis a the last sample kept is the second of a pair.
  for (int k = 0; k < 5; ++k) {
    const int64_t sk = s[k];
    if (sk == 1) continue;
    const int64_t lo = floorDiv(int64_t(B.min[k]) + sk - 1, sk) * sk;
    const int64_t tail = k == a ? sk - sk / size : 0;
    const int64_t hi = floorDiv(int64_t(B.max[k]) - tail, sk) * sk + tail;
    if (lo > hi) return;
    B.min[k] = int32_t(lo);
    B.max[k] = int32_t(hi);
  }
  if (!KolvaBoxIsValid(B)) return;

  const KolvaPoint p0 = KolvaQueryLocalPoint(q, B.min[0], B.min[1], B.min[2], B.min[3], B.min[4]);
  const KolvaPoint p1 = KolvaQueryLocalPoint(q, B.max[0], B.max[1], B.max[2], B.max[3], B.max[4]);
  int64_t l[5], stride[5];
  int64_t st = 1;
  for (int k = 0; k < 5; ++k) {
    l[k] = int64_t(s[k]) >> q->shift[k];
    if (l[k] < 1) l[k] = 1;
    stride[k] = st;
    st *= q->nsamples[k] > 0 ? q->nsamples[k] : 1;
  }
  if (l[a] < size) return;  // the partner would not be a sample of its own

  if (!field->bitfield) bitmask = nullptr;
  const int64_t n = ndtype;
  const int64_t d = stride[a] * l[a];  // samples between the first samples of two neighbouring pairs
  const int64_t partner = d / size;
  T* data = reinterpret_cast<T*>(buffer);

  int64_t qp[5];
  for (int k = 0; k < 5; ++k) qp[k] = p0[k];
  for (;;) {
    int64_t first = 0;
    for (int k = 0; k < 5; ++k) first += qp[k] * stride[k];
    if (bitmask) {
      for (int64_t t = p0[a]; t <= p1[a]; t += l[a], first += d) {
        if (validBit(bitmask, first) && validBit(bitmask, first + partner))
          kernel(data + first * n, data + (first + partner) * n);
      }
    } else {
      for (int64_t t = p0[a]; t <= p1[a]; t += l[a], first += d)
        kernel(data + first * n, data + (first + partner) * n);
    }
    // Next line of pairs: x innermost, v outermost, axis a held at p0.
    int k = 0;
    for (; k < 5; ++k) {
      if (k == a) continue;
      qp[k] += l[k];
      if (qp[k] <= p1[k]) break;
      qp[k] = p0[k];
    }
    if (k == 5) break;
  }
}

}  // namespace

KolvaPoint getFilterStep(const KolvaFile* file, int maxh, int h, int size) {
  KolvaBox pow2 = KolvaGetPow2Box(file, maxh);
  KolvaPoint p = KolvaBoxSize(pow2);
  if (h >= 1) {
    for (int k = 0; k < 5; ++k) p[k] >>= 1;
    for (int pos = 1; pos <= h - 1 && pos < KOLVA_MAX_LEVELS; ++pos) {
      int axis = file->bitmask[pos];
      if (axis >= 0 && axis < 5) p[axis] >>= 1;
    }
  }
  KolvaPoint s;
  for (int k = 0; k < 5; ++k) {
    int64_t v = int64_t(size) * p[k];
    s[k] = v <= 0 ? 1 : v > INT32_MAX ? INT32_MAX : int32_t(v);
  }
  return s;
}

// ---------------------------------------------------------------------------
// Kernels

template <typename T>
void FilterIdentity<T>::applyToQuery(KolvaFile*, KolvaField*, KolvaQuery*, uint8_t*, uint8_t*) {}

template <typename T>
FilterMinMax<T>::FilterMinMax(int32_t ndtype, bool minFirst) : QueryFilter(ndtype), minFirst(minFirst) {
  FILTER_CHECK(int64_t(ndtype) - 1 <= int64_t(sizeof(T)) * 8, "(ndtype-1)<=sizeof(T)*8");
}

template <typename T>
void FilterMinMax<T>::applyToQuery(KolvaFile* vf, KolvaField* field, KolvaQuery* query, uint8_t* buffer,
                                   uint8_t* bitmask) {
  const int32_t n = ndtype;
  if (n < 1) return;
  if (forward) {
    const bool minFirst_ = minFirst;
    forEachPair<T>(vf, field, query, buffer, bitmask, n, size, [n, minFirst_](T* first, T* second) {
      uint64_t mask = 0;
      for (int32_t c = 0; c < n - 1; ++c) {
        const T e = first[c], f = second[c];
        // Exchanging (rather than recomputing both values) keeps every bit
        // pattern, so the inverse restores the pair exactly.
        if (minFirst_ ? (f < e) : (e < f)) {
          first[c] = f;
          second[c] = e;
          mask |= uint64_t(1) << c;
        }
      }
      writeMask(first + n - 1, 0);
      writeMask(second + n - 1, mask);
    });
  } else {
    forEachPair<T>(vf, field, query, buffer, bitmask, n, size, [n](T* first, T* second) {
      const uint64_t mask = readMask(second + n - 1);
      for (int32_t c = 0; c < n - 1; ++c) {
        if (mask & (uint64_t(1) << c)) {
          T tmp = first[c];
          first[c] = second[c];
          second[c] = tmp;
        }
      }
      writeMask(first + n - 1, 0);
      writeMask(second + n - 1, 0);
    });
  }
}

template <typename T, typename R>
FilterDiscreteDeHaar<T, R>::FilterDiscreteDeHaar(int32_t ndtype) : QueryFilter(ndtype) {
  FILTER_CHECK(int64_t(ndtype) - 1 <= int64_t(sizeof(T)) * 8, "(ndtype-1)<=sizeof(T)*8");
}

template <typename T, typename R>
void FilterDiscreteDeHaar<T, R>::applyToQuery(KolvaFile* vf, KolvaField* field, KolvaQuery* query,
                                              uint8_t* buffer, uint8_t* bitmask) {
  const int32_t n = ndtype;
  if (n < 1) return;
  if (forward) {
    forEachPair<T>(vf, field, query, buffer, bitmask, n, size, [n](T* first, T* second) {
      uint64_t mask = 0;
      for (int32_t c = 0; c < n - 1; ++c) {
        const R e = R(first[c]), f = R(second[c]);
        first[c] = T((e + f) >> 1);
        R diff = e - f;
        if (diff < 0) {
          mask |= uint64_t(1) << c;
          diff = -diff;
        }
        second[c] = T(diff);
      }
      writeMask(first + n - 1, 0);
      writeMask(second + n - 1, mask);
    });
  } else {
    forEachPair<T>(vf, field, query, buffer, bitmask, n, size, [n](T* first, T* second) {
      const uint64_t mask = readMask(second + n - 1);
      for (int32_t c = 0; c < n - 1; ++c) {
        const R m = R(first[c]), d = R(second[c]);
        const R sgn = (mask & (uint64_t(1) << c)) ? -d : d;
        const R sum = 2 * m + (d & 1);
        first[c] = T((sum + sgn) >> 1);
        second[c] = T((sum - sgn) >> 1);
      }
      writeMask(first + n - 1, 0);
      writeMask(second + n - 1, 0);
    });
  }
}

template <typename T, typename R>
FilterContinousDeHaar<T, R>::FilterContinousDeHaar(int32_t ndtype) : QueryFilter(ndtype) {
  FILTER_CHECK(sizeof(R) >= sizeof(T), "sizeof(R)>=sizeof(T)");
}

template <typename T, typename R>
void FilterContinousDeHaar<T, R>::applyToQuery(KolvaFile* vf, KolvaField* field, KolvaQuery* query,
                                               uint8_t* buffer, uint8_t* bitmask) {
  const int32_t n = ndtype;
  if (n < 1) return;
  if (forward) {
    forEachPair<T>(vf, field, query, buffer, bitmask, n, size, [n](T* first, T* second) {
      for (int32_t c = 0; c < n; ++c) {
        const R e = R(first[c]), f = R(second[c]);
        first[c] = T((e + f) * R(0.5));
        second[c] = T((e - f) * R(0.5));
      }
    });
  } else {
    forEachPair<T>(vf, field, query, buffer, bitmask, n, size, [n](T* first, T* second) {
      for (int32_t c = 0; c < n; ++c) {
        const R e = R(first[c]), f = R(second[c]);
        first[c] = T(e + f);
        second[c] = T(e - f);
      }
    });
  }
}

template class FilterIdentity<uint8_t>;
template class FilterIdentity<float>;
template class FilterIdentity<double>;
template class FilterMinMax<uint8_t>;
template class FilterMinMax<float>;
template class FilterMinMax<double>;
template class FilterDiscreteDeHaar<uint8_t, int>;
template class FilterContinousDeHaar<float, float>;
template class FilterContinousDeHaar<double, double>;

// ---------------------------------------------------------------------------
// The dataset pass

bool QueryFilter::filterDataset(KolvaFile* vf, KolvaField* field, float time, KolvaAccess* access, int fromh,
                                int toh, KolvaPoint window) {
  const bool keepForward = forward;
  forward = true;
  FILTER_CHECK(size == 2, "filter->size==2");

  const KolvaBox D = KolvaGetBox(vf, toh);
  int64_t w[5];
  for (int k = 0; k < 5; ++k) {
    const int32_t e = window[k];
    FILTER_CHECK(e >= 1, "size>=1");
    FILTER_CHECK(e == 1 || (e / 2) * 2 == e, "size==1 || (size/2)*2==size");
    w[k] = e;
  }

  MemoryBlock samples, bits;
  for (int H = toh; H >= fromh; --H) {
    KOLVA_LOG("FILTER", "INFO", "Applying filter to dataset resolution(%d) range([%d %d])", H, fromh, toh);
    const int a = H >= 1 && H < KOLVA_MAX_LEVELS ? vf->bitmask[H] : -1;
    if (a < 0 || a > 4) continue;  // level 0 pairs with nothing

    const KolvaPoint s = getFilterStep(vf, toh, H, size);
    int64_t start[5], step[5];
    for (int k = 0; k < 5; ++k) {
      start[k] = D.min[k];
      step[k] = w[k];
    }
    const int64_t sa = s[a];
    if (start[a] % sa) start[a] += sa - start[a] % sa;
    // A window must hold whole pairs along the level's axis: windows that
    // start on pair boundaries and span a multiple of the pair step never
    // cut a pair, whatever window size the caller chose.
    step[a] = (step[a] + sa - 1) / sa * sa;

    int64_t o[5];
    for (int k = 0; k < 5; ++k) o[k] = start[k];
    bool any = true;
    for (int k = 0; k < 5; ++k) any = any && start[k] <= D.max[k];
    while (any) {
      KolvaBox W;
      for (int k = 0; k < 5; ++k) {
        W.min[k] = int32_t(o[k]);
        const int64_t hi = o[k] + step[k] - 1;
        W.max[k] = int32_t(hi < D.max[k] ? hi : D.max[k]);
      }
      W = KolvaBoxIntersection(W, D);
      // A window without any sample of levels 0 to H makes no query; there
      // is nothing in it to filter.
      KolvaQuery* read = KolvaBoxIsValid(W) ? KolvaCreateQuery(vf, W, toh, 0, H) : nullptr;
      if (read) {
        const int64_t nbytes = KolvaGetNumBytes(field->dtype, field->ndtype, read->totsamples);
        const int64_t mbytes = field->bitfield ? KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, read->totsamples) : 0;
        bool bOk = samples.resize(nbytes);
        FILTER_CHECK(bOk, "bOk");
        bOk = bits.resize(mbytes);
        FILTER_CHECK(bOk, "bOk");
        samples.fill(0);
        bits.fill(0);
        KolvaQueryBuffers buffers =
            KolvaMakeQueryBuffers(samples.size, samples.getData(), bits.size, bits.getData());

        KolvaReadQuery(vf, access, read, field, double(time), buffers);
        FILTER_CHECK(read->status == KOLVA_QUERY_FINISHED, "read->status==KOLVA_QUERY_FINISHED");
        applyToQuery(vf, field, read, samples.getData(), bits.getData());

        KolvaQuery* write = KolvaCreateQuery(vf, W, toh, 0, H);
        FILTER_CHECK(write != nullptr, "write");
        KolvaWriteQuery(vf, access, write, field, double(time), buffers);
        FILTER_CHECK(write->status == KOLVA_QUERY_FINISHED, "write->status==KOLVA_QUERY_FINISHED");
        KolvaFreeQuery(vf, read);
        KolvaFreeQuery(vf, write);
      }
      // Next window origin: x innermost, v outermost.
      int k = 0;
      for (; k < 5; ++k) {
        o[k] += step[k];
        if (o[k] <= D.max[k]) break;
        o[k] = start[k];
      }
      if (k == 5) break;
    }
    // The next, coarser level keeps the samples per window; a window wider
    // than the data box need not grow further (and so stays in range).
    if (w[a] <= int64_t(D.max[a]) - D.min[a]) w[a] *= 2;
  }

  forward = keepForward;
  bits.clear();
  samples.clear();
  return true;
}

// ---------------------------------------------------------------------------
// Factory

namespace {

// Longest filter name the option text may carry.
constexpr size_t kMaxFilterName = 63;

}  // namespace

QueryFilter::Ptr createQueryFilter(KolvaFile* /*vf*/, KolvaField* field) {
  if (!field) return nullptr;
  const char* options = field->options;
  const char* open = std::strstr(options, "filter(");
  if (!open) return nullptr;
  const char* begin = open + std::strlen("filter(");
  const char* close = std::strchr(begin, ')');
  std::string name = close ? std::string(begin, close) : std::string(begin);
  if (!close || name.size() > kMaxFilterName) {
    KOLVA_LOG("QUERYFILTER", "ERROR", "Cannot create filter, wrong name(%s)", name.c_str());
    return nullptr;
  }
  std::string lower = name;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));

  const KolvaDType dtype = field->dtype;
  const int32_t n = field->ndtype;
  const bool u8 = dtype == KOLVA_DTYPE_UINT8, f32 = dtype == KOLVA_DTYPE_FLOAT32,
             f64 = dtype == KOLVA_DTYPE_FLOAT64;

  // Min-max and discrete de-Haar need one data component at least, and no
  // more data components than their mask component has bits: anything else
  // would overwrite the data with the mask.
  auto maskFits = [&](int64_t bits) {
    if (n >= 2 && int64_t(n) - 1 <= bits) return true;
    KOLVA_LOG("QUERYFILTER", "ERROR", "Cannot create filter(%s) for %d components", name.c_str(), int(n));
    return false;
  };

  if (n >= 1) {
    if (lower == "identity") {
      if (u8) return std::make_shared<FilterIdentity<uint8_t>>(n);
      if (f32) return std::make_shared<FilterIdentity<float>>(n);
      if (f64) return std::make_shared<FilterIdentity<double>>(n);
    } else if (lower == "min" || lower == "max") {
      const bool minFirst = lower == "min";
      if (u8) return maskFits(8) ? std::make_shared<FilterMinMax<uint8_t>>(n, minFirst) : nullptr;
      if (f32) return maskFits(32) ? std::make_shared<FilterMinMax<float>>(n, minFirst) : nullptr;
      if (f64) return maskFits(64) ? std::make_shared<FilterMinMax<double>>(n, minFirst) : nullptr;
    } else if (lower == "discretedehaar") {
      if (u8) return maskFits(8) ? std::make_shared<FilterDiscreteDeHaar<uint8_t, int>>(n) : nullptr;
    } else if (lower == "continousdehaar") {
      if (f32) return std::make_shared<FilterContinousDeHaar<float, float>>(n);
      if (f64) return std::make_shared<FilterContinousDeHaar<double, double>>(n);
    }
  }
  KOLVA_LOG("QUERYFILTER", "ERROR", "Cannot create filter, wrong name(%s)", name.c_str());
  return nullptr;
}

}  // namespace KolvaCpp

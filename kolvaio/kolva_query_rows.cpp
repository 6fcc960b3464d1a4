// Row copies of the box query engine (see kolva_query_internal.h).
//
// A part of 2^bits samples in HZ order maps its position p to caller index
// base + sum_j bit_j(p) * weight[j]. Take the k low bits of p as the lane
// of a 16-byte register (16 / bytes samples) and call the bits with weights
// g, 2g, ..., 2^(k-1) g the row bits: a register of one row holds the
// samples that differ only in those. Some row bits lie in the lane, the m
// others above it; the m lane bits that are not row bits say which row a
// lane sample belongs to. So a group of 2^m registers, loaded at the
// offsets of the m high row bits, holds 2^m rows:
//
// 1. pre: one byte shuffle per register puts the lane's row bits lowest;
//    each register is then 2^m elements of 16 / 2^m bytes, one per row.
// 2. A transpose of the 2^m x 2^m elements (m unpack stages) gathers each
//    row in one register.
// 3. place: one byte shuffle puts the row's samples in caller order (for
//    g > 1 spread over windows of 16 bytes, blended with the caller's bytes
//    between them); then one store per window.
//
// The plan simulates the transpose on byte labels once, so that what the
// registers hold is checked before any copy uses it.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kolvaio/kolva_foundation.h"
#include "kolvaio/kolva_query_internal.h"

namespace KolvaInternal {

namespace {

std::atomic<int> g_kernel{int(RowKernel::Auto)};
std::atomic<uint64_t> g_copies{0};

RowKernel detectKernel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return RowKernel::Avx2;
  if (__builtin_cpu_supports("ssse3")) return RowKernel::Ssse3;
  return RowKernel::Scalar;
}

RowKernel bestKernel() {
  static const RowKernel best = detectKernel();
  return best;
}

inline int bitOf(uint64_t v, int j) { return int((v >> j) & 1); }

// ---------------------------------------------------------------------------
// The transpose network, on byte labels (for the plan) and on registers.
//
// Stage s pairs registers 2t and 2t + 1 and interleaves their elements of
// (16 >> m) << s bytes: the low halves go to register t, the high halves to
// register t + 2^(m-1), as the unpack instructions do.

void unpackLabels(const uint16_t* a, const uint16_t* b, int size, bool high, uint16_t* out) {
  const int n = 8 / size, from = high ? n : 0;
  for (int i = 0; i < n; ++i)
    for (int x = 0; x < size; ++x) {
      out[2 * i * size + x] = a[(from + i) * size + x];
      out[(2 * i + 1) * size + x] = b[(from + i) * size + x];
    }
}

void transposeLabels(uint16_t (*lab)[16], int m) {
  const int R = 1 << m;
  for (int s = 0; s < m; ++s) {
    const int size = (16 >> m) << s;
    uint16_t tmp[16][16];
    for (int t = 0; t < R / 2; ++t) {
      unpackLabels(lab[2 * t], lab[2 * t + 1], size, false, tmp[t]);
      unpackLabels(lab[2 * t], lab[2 * t + 1], size, true, tmp[t + R / 2]);
    }
    std::memcpy(lab, tmp, sizeof(uint16_t) * 16 * size_t(R));
  }
}

// ---------------------------------------------------------------------------
// SSSE3 kernels: one group per step.

// The kernels are compiled for their instruction sets one function at a
// time and chosen at run time; their helpers are always inlined so that the
// registers of a group stay registers.
#define KOLVA_SSSE3 __attribute__((target("ssse3")))
#define KOLVA_SSSE3_INLINE __attribute__((target("ssse3"), always_inline)) inline
#define KOLVA_UNROLL _Pragma("GCC unroll 16")

template <int Size>
KOLVA_SSSE3_INLINE __m128i unpackLo(__m128i a, __m128i b) {
  if constexpr (Size == 1) return _mm_unpacklo_epi8(a, b);
  if constexpr (Size == 2) return _mm_unpacklo_epi16(a, b);
  if constexpr (Size == 4) return _mm_unpacklo_epi32(a, b);
  if constexpr (Size == 8) return _mm_unpacklo_epi64(a, b);
}

template <int Size>
KOLVA_SSSE3_INLINE __m128i unpackHi(__m128i a, __m128i b) {
  if constexpr (Size == 1) return _mm_unpackhi_epi8(a, b);
  if constexpr (Size == 2) return _mm_unpackhi_epi16(a, b);
  if constexpr (Size == 4) return _mm_unpackhi_epi32(a, b);
  if constexpr (Size == 8) return _mm_unpackhi_epi64(a, b);
}

template <int M, int S>
KOLVA_SSSE3_INLINE void transposeStage(__m128i* r) {
  constexpr int R = 1 << M, Size = (16 >> M) << S;
  __m128i t[R];
  KOLVA_UNROLL for (int i = 0; i < R / 2; ++i) {
    t[i] = unpackLo<Size>(r[2 * i], r[2 * i + 1]);
    t[i + R / 2] = unpackHi<Size>(r[2 * i], r[2 * i + 1]);
  }
  KOLVA_UNROLL for (int i = 0; i < R; ++i) { r[i] = t[i]; }
}

template <int M>
KOLVA_SSSE3_INLINE void transpose(__m128i* r) {
  if constexpr (M >= 1) transposeStage<M, 0>(r);
  if constexpr (M >= 2) transposeStage<M, 1>(r);
  if constexpr (M >= 3) transposeStage<M, 2>(r);
  if constexpr (M >= 4) transposeStage<M, 3>(r);
}

// One transposed row into the caller's samples: a plain store for g = 1
// (W = 0 when the row's bytes are already in caller order, W = 1 after a
// shuffle), else every window is loaded first (windows may share caller
// bytes that they all keep), blended and stored.
template <int W>
KOLVA_SSSE3_INLINE void putRow(uint8_t* row, __m128i v, const __m128i* place, const __m128i* keep,
                               const int32_t* at) {
  if constexpr (W == 0) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row), v);
  } else if constexpr (W == 1) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm_shuffle_epi8(v, place[0]));
  } else {
    __m128i w[W];
    KOLVA_UNROLL for (int q = 0; q < W; ++q) {
      w[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at[q]));
    }
    KOLVA_UNROLL for (int q = 0; q < W; ++q) {
      w[q] = _mm_or_si128(_mm_and_si128(w[q], keep[q]), _mm_shuffle_epi8(v, place[q]));
    }
    KOLVA_UNROLL for (int q = 0; q < W; ++q) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + at[q]), w[q]);
    }
  }
}

template <int M, int W>
KOLVA_SSSE3 void rowsSsse3(const RowPlan& p, uint8_t* data, int64_t base, const uint8_t* src) {
  constexpr int R = 1 << M;
  const int64_t S = p.bytes;
  const __m128i pre = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.pre));
  constexpr int NW = W == 0 ? 1 : W;
  __m128i place[NW], keep[NW];
  int32_t at[NW];
  KOLVA_UNROLL for (int q = 0; q < NW; ++q) {
    place[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.place[q]));
    keep[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.keep[q]));
    at[q] = int32_t(p.window_at[q] * S);
  }
  uint32_t regSrc[R];
  int64_t rowDst[R];
  KOLVA_UNROLL for (int t = 0; t < R; ++t) {
    regSrc[t] = p.reg_src[t];
    rowDst[t] = p.row_dst[t] * S;
  }
  uint8_t* out = data + base * S;
  const uint32_t* innerSrc = p.inner_src;
  const int64_t* innerDst = p.inner_dst;
  const int32_t innerN = p.inner_n, outerN = p.outer_n;
  for (int32_t o = 0; o < outerN; ++o) {
    const uint8_t* so = src + p.outer_src[o];
    uint8_t* doo = out + p.outer_dst[o] * S;
    for (int32_t i = 0; i < innerN; ++i) {
      const uint8_t* s = so + innerSrc[i];
      uint8_t* d = doo + innerDst[i] * S;
      __m128i r[R];
      KOLVA_UNROLL for (int t = 0; t < R; ++t) {
        r[t] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + regSrc[t])), pre);
      }
      transpose<M>(r);
      KOLVA_UNROLL for (int j = 0; j < R; ++j) { putRow<W>(d + rowDst[j], r[j], place, keep, at); }
    }
  }
}

// Gather of a part from the caller's rows (gap 1): the copy run backwards.
template <int M>
KOLVA_SSSE3 void gatherSsse3(const RowPlan& p, const uint8_t* data, int64_t base, uint8_t* dst) {
  constexpr int R = 1 << M;
  const int64_t S = p.bytes;
  const __m128i load = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.gather_load));
  const __m128i store = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.gather_store));
  uint32_t regSrc[R];
  int64_t rowSrc[R];
  KOLVA_UNROLL for (int t = 0; t < R; ++t) {
    regSrc[t] = p.reg_src[t];
    rowSrc[t] = p.gather_row[t] * S;
  }
  const uint8_t* in = data + base * S;
  for (int32_t o = 0; o < p.outer_n; ++o) {
    uint8_t* so = dst + p.outer_src[o];
    const uint8_t* doo = in + p.outer_dst[o] * S;
    for (int32_t i = 0; i < p.inner_n; ++i) {
      uint8_t* s = so + p.inner_src[i];
      const uint8_t* d = doo + p.inner_dst[i] * S;
      __m128i r[R];
      KOLVA_UNROLL for (int t = 0; t < R; ++t) {
        r[t] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + rowSrc[t])), load);
      }
      transpose<M>(r);
      KOLVA_UNROLL for (int t = 0; t < R; ++t) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s + regSrc[t]), _mm_shuffle_epi8(r[t], store));
      }
    }
  }
}

// Runs of samples at a gap of 2 or 4 in the caller's rows, to or from a
// dense run: 16 bytes of the dense run per step, spread over the windows of
// 16 bytes that cover their caller samples (the last window ends at the
// last sample, so none leaves the run), blended with the caller's bytes
// between them.
}  // namespace

struct SpreadRows {
  int32_t bytes, gap;
  int32_t lane, windows;
  int32_t at[4];         // first caller sample of each window
  uint8_t place[4][16];  // dense byte of each window byte (0x80: none)
  uint8_t keep[4][16];   // 0xFF where the caller's byte stays
  uint8_t take[4][16];   // window byte of each dense byte (0x80: none)
};

namespace {

SpreadRows makeSpread(int bytes, int gap) {
  SpreadRows m;
  std::memset(&m, 0, sizeof m);
  m.bytes = bytes;
  m.gap = gap;
  m.lane = 16 / bytes;
  const int span = gap * (m.lane - 1) + 1;
  m.windows = (span + m.lane - 1) / m.lane;
  for (int q = 0; q < m.windows; ++q) {
    m.at[q] = std::min(q * m.lane, span - m.lane);
    std::memset(m.place[q], 0x80, 16);
    std::memset(m.keep[q], 0xFF, 16);
    std::memset(m.take[q], 0x80, 16);
    for (int slot = 0; slot < m.lane; ++slot) {
      const int e = gap * slot - m.at[q];
      if (e < 0 || e >= m.lane) continue;
      for (int b = 0; b < bytes; ++b) {
        m.place[q][e * bytes + b] = uint8_t(slot * bytes + b);
        m.keep[q][e * bytes + b] = 0;
        m.take[q][slot * bytes + b] = uint8_t(e * bytes + b);
      }
    }
  }
  return m;
}

const SpreadRows& spreadMasks(int bytes, int gap) {
  static const SpreadRows masks[4][2] = {{makeSpread(1, 2), makeSpread(1, 4)},
                                         {makeSpread(2, 2), makeSpread(2, 4)},
                                         {makeSpread(4, 2), makeSpread(4, 4)},
                                         {makeSpread(8, 2), makeSpread(8, 4)}};
  const int b = bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : 3;
  return masks[b][gap == 2 ? 0 : 1];
}

template <int W>
KOLVA_SSSE3 int64_t spreadSsse3(const SpreadRows& m, uint8_t* caller, const uint8_t* dense, int64_t n) {
  const int bytes = m.bytes, gap = m.gap;
  __m128i place[W], keep[W];
  int64_t at[W];
  KOLVA_UNROLL for (int q = 0; q < W; ++q) {
    place[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.place[q]));
    keep[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.keep[q]));
    at[q] = int64_t(m.at[q]) * bytes;
  }
  const int64_t step = int64_t(m.lane) * gap * bytes;
  int64_t k = 0;
  for (; k + m.lane <= n; k += m.lane, caller += step, dense += 16) {
    // Every window is loaded before any is stored: the last one shares
    // caller bytes (kept by both) with the one before it.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dense));
    __m128i w[W];
    KOLVA_UNROLL for (int q = 0; q < W; ++q) {
      w[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(caller + at[q]));
    }
    KOLVA_UNROLL for (int q = 0; q < W; ++q) {
      w[q] = _mm_or_si128(_mm_and_si128(w[q], keep[q]), _mm_shuffle_epi8(v, place[q]));
    }
    KOLVA_UNROLL for (int q = 0; q < W; ++q) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(caller + at[q]), w[q]);
    }
  }
  return k;
}

template <int W>
KOLVA_SSSE3 int64_t takeSsse3(const SpreadRows& m, const uint8_t* caller, uint8_t* dense, int64_t n) {
  const int bytes = m.bytes, gap = m.gap;
  __m128i take[W];
  int64_t at[W];
  KOLVA_UNROLL for (int q = 0; q < W; ++q) {
    take[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.take[q]));
    at[q] = int64_t(m.at[q]) * bytes;
  }
  const int64_t step = int64_t(m.lane) * gap * bytes;
  int64_t k = 0;
  for (; k + m.lane <= n; k += m.lane, caller += step, dense += 16) {
    __m128i v = _mm_setzero_si128();
    KOLVA_UNROLL for (int q = 0; q < W; ++q) {
      v = _mm_or_si128(
          v, _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(caller + at[q])), take[q]));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dense), v);
  }
  return k;
}

// ---------------------------------------------------------------------------
// AVX2 kernels: two groups per step, one in each 128-bit lane (the shuffles
// and unpacks of AVX2 work within lanes, so each lane runs the SSSE3 steps).

#define KOLVA_AVX2 __attribute__((target("avx2")))
#define KOLVA_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

template <int Size>
KOLVA_AVX2_INLINE __m256i unpackLo2(__m256i a, __m256i b) {
  if constexpr (Size == 1) return _mm256_unpacklo_epi8(a, b);
  if constexpr (Size == 2) return _mm256_unpacklo_epi16(a, b);
  if constexpr (Size == 4) return _mm256_unpacklo_epi32(a, b);
  if constexpr (Size == 8) return _mm256_unpacklo_epi64(a, b);
}

template <int Size>
KOLVA_AVX2_INLINE __m256i unpackHi2(__m256i a, __m256i b) {
  if constexpr (Size == 1) return _mm256_unpackhi_epi8(a, b);
  if constexpr (Size == 2) return _mm256_unpackhi_epi16(a, b);
  if constexpr (Size == 4) return _mm256_unpackhi_epi32(a, b);
  if constexpr (Size == 8) return _mm256_unpackhi_epi64(a, b);
}

template <int M, int S>
KOLVA_AVX2_INLINE void transposeStage2(__m256i* r) {
  constexpr int R = 1 << M, Size = (16 >> M) << S;
  __m256i t[R];
  KOLVA_UNROLL for (int i = 0; i < R / 2; ++i) {
    t[i] = unpackLo2<Size>(r[2 * i], r[2 * i + 1]);
    t[i + R / 2] = unpackHi2<Size>(r[2 * i], r[2 * i + 1]);
  }
  KOLVA_UNROLL for (int i = 0; i < R; ++i) { r[i] = t[i]; }
}

template <int M>
KOLVA_AVX2_INLINE void transpose2(__m256i* r) {
  if constexpr (M >= 1) transposeStage2<M, 0>(r);
  if constexpr (M >= 2) transposeStage2<M, 1>(r);
  if constexpr (M >= 3) transposeStage2<M, 2>(r);
  if constexpr (M >= 4) transposeStage2<M, 3>(r);
}

KOLVA_AVX2_INLINE __m256i loadTwo(const uint8_t* lo, const uint8_t* hi) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

KOLVA_AVX2_INLINE void storeTwo(uint8_t* lo, uint8_t* hi, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lo), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hi), _mm256_extracti128_si256(v, 1));
}

template <int W>
KOLVA_AVX2_INLINE void putRows2(uint8_t* row0, uint8_t* row1, __m256i v, const __m256i* place,
                                const __m256i* keep, const int32_t* at) {
  if constexpr (W == 0) {
    storeTwo(row0, row1, v);
  } else if constexpr (W == 1) {
    storeTwo(row0, row1, _mm256_shuffle_epi8(v, place[0]));
  } else {
    __m256i w[W];
    KOLVA_UNROLL for (int q = 0; q < W; ++q) { w[q] = loadTwo(row0 + at[q], row1 + at[q]); }
    KOLVA_UNROLL for (int q = 0; q < W; ++q) {
      w[q] = _mm256_or_si256(_mm256_and_si256(w[q], keep[q]), _mm256_shuffle_epi8(v, place[q]));
    }
    KOLVA_UNROLL for (int q = 0; q < W; ++q) { storeTwo(row0 + at[q], row1 + at[q], w[q]); }
  }
}

// Groups between a prefetch of the caller's rows and their use.
constexpr int32_t kGroupsAhead = 8;

template <int M, int W>
KOLVA_AVX2 void rowsAvx2(const RowPlan& p, uint8_t* data, int64_t base, const uint8_t* src) {
  if (p.inner_n < 2) return rowsSsse3<M, W>(p, data, base, src);
  constexpr int R = 1 << M;
  const int64_t S = p.bytes;
  const __m256i pre = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p.pre)));
  constexpr int NW = W == 0 ? 1 : W;
  __m256i place[NW], keep[NW];
  int32_t at[NW];
  KOLVA_UNROLL for (int q = 0; q < NW; ++q) {
    place[q] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p.place[q])));
    keep[q] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p.keep[q])));
    at[q] = int32_t(p.window_at[q] * S);
  }
  uint32_t regSrc[R];
  int64_t rowDst[R];
  KOLVA_UNROLL for (int t = 0; t < R; ++t) {
    regSrc[t] = p.reg_src[t];
    rowDst[t] = p.row_dst[t] * S;
  }
  uint8_t* out = data + base * S;
  const uint32_t* innerSrc = p.inner_src;
  const int64_t* innerDst = p.inner_dst;
  const int32_t innerN = p.inner_n, outerN = p.outer_n;
  // Rows without gaps whose two lanes follow each other: one 32-byte store.
  const bool joined = W <= 1 && innerDst[1] * S == 16;
  for (int32_t o = 0; o < outerN; ++o) {
    const uint8_t* so = src + p.outer_src[o];
    uint8_t* doo = out + p.outer_dst[o] * S;
    for (int32_t i = 0; i < innerN; i += 2) {
      const uint8_t* s0 = so + innerSrc[i];
      const uint8_t* s1 = so + innerSrc[i + 1];
      uint8_t* d0 = doo + innerDst[i] * S;
      uint8_t* d1 = doo + innerDst[i + 1] * S;
      __m256i r[R];
      KOLVA_UNROLL for (int t = 0; t < R; ++t) {
        r[t] = _mm256_shuffle_epi8(loadTwo(s0 + regSrc[t], s1 + regSrc[t]), pre);
      }
      transpose2<M>(r);
      // Rows that are blended wait for the caller's bytes: the rows of the
      // groups a few steps ahead are fetched now.
      if (W >= 2 && i + kGroupsAhead < innerN) {
        uint8_t* ahead = doo + innerDst[i + kGroupsAhead] * S;
        KOLVA_UNROLL for (int j = 0; j < R; ++j) {
          _mm_prefetch(reinterpret_cast<const char*>(ahead + rowDst[j]), _MM_HINT_T0);
        }
      }
      if (joined) {
        KOLVA_UNROLL for (int j = 0; j < R; ++j) {
          const __m256i v = W == 0 ? r[j] : _mm256_shuffle_epi8(r[j], place[0]);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(d0 + rowDst[j]), v);
        }
      } else {
        KOLVA_UNROLL for (int j = 0; j < R; ++j) {
          putRows2<W>(d0 + rowDst[j], d1 + rowDst[j], r[j], place, keep, at);
        }
      }
    }
  }
}

template <int M>
KOLVA_AVX2 void gatherAvx2(const RowPlan& p, const uint8_t* data, int64_t base, uint8_t* dst) {
  if (p.inner_n < 2) return gatherSsse3<M>(p, data, base, dst);
  constexpr int R = 1 << M;
  const int64_t S = p.bytes;
  const __m256i load =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p.gather_load)));
  const __m256i store =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p.gather_store)));
  uint32_t regSrc[R];
  int64_t rowSrc[R];
  KOLVA_UNROLL for (int t = 0; t < R; ++t) {
    regSrc[t] = p.reg_src[t];
    rowSrc[t] = p.gather_row[t] * S;
  }
  const uint8_t* in = data + base * S;
  const uint32_t* innerSrc = p.inner_src;
  const int64_t* innerDst = p.inner_dst;
  // Two groups whose rows follow each other: one 32-byte load per row.
  const bool joined = innerDst[1] * S == 16;
  for (int32_t o = 0; o < p.outer_n; ++o) {
    uint8_t* so = dst + p.outer_src[o];
    const uint8_t* doo = in + p.outer_dst[o] * S;
    for (int32_t i = 0; i < p.inner_n; i += 2) {
      uint8_t* s0 = so + innerSrc[i];
      uint8_t* s1 = so + innerSrc[i + 1];
      const uint8_t* d0 = doo + innerDst[i] * S;
      const uint8_t* d1 = doo + innerDst[i + 1] * S;
      // The caller's rows of the groups a few steps ahead are fetched now:
      // a part's rows are short, too short for the processor to see them
      // coming.
      if (i + kGroupsAhead < p.inner_n) {
        const uint8_t* ahead = doo + innerDst[i + kGroupsAhead] * S;
        KOLVA_UNROLL for (int t = 0; t < R; ++t) {
          _mm_prefetch(reinterpret_cast<const char*>(ahead + rowSrc[t]), _MM_HINT_T0);
        }
      }
      __m256i r[R];
      if (joined) {
        KOLVA_UNROLL for (int t = 0; t < R; ++t) {
          r[t] =
              _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(d0 + rowSrc[t])), load);
        }
      } else {
        KOLVA_UNROLL for (int t = 0; t < R; ++t) {
          r[t] = _mm256_shuffle_epi8(loadTwo(d0 + rowSrc[t], d1 + rowSrc[t]), load);
        }
      }
      transpose2<M>(r);
      KOLVA_UNROLL for (int t = 0; t < R; ++t) {
        storeTwo(s0 + regSrc[t], s1 + regSrc[t], _mm256_shuffle_epi8(r[t], store));
      }
    }
  }
}

typedef void (*GatherFunc)(const RowPlan&, const uint8_t*, int64_t, uint8_t*);

GatherFunc gatherFunc(RowKernel kernel, int m) {
  const bool avx2 = kernel == RowKernel::Avx2;
  switch (m) {
    case 0:
      return avx2 ? gatherAvx2<0> : gatherSsse3<0>;
    case 1:
      return avx2 ? gatherAvx2<1> : gatherSsse3<1>;
    case 2:
      return avx2 ? gatherAvx2<2> : gatherSsse3<2>;
    case 3:
      return avx2 ? gatherAvx2<3> : gatherSsse3<3>;
    default:
      return avx2 ? gatherAvx2<4> : gatherSsse3<4>;
  }
}

typedef void (*RowsFunc)(const RowPlan&, uint8_t*, int64_t, const uint8_t*);

template <int M>
RowsFunc ssse3For(int w) {
  switch (w) {
    case 0:
      return rowsSsse3<M, 0>;
    case 1:
      return rowsSsse3<M, 1>;
    case 2:
      return rowsSsse3<M, 2>;
    case 3:
      return rowsSsse3<M, 3>;
    default:
      return rowsSsse3<M, 4>;
  }
}

template <int M>
RowsFunc avx2For(int w) {
  switch (w) {
    case 0:
      return rowsAvx2<M, 0>;
    case 1:
      return rowsAvx2<M, 1>;
    case 2:
      return rowsAvx2<M, 2>;
    case 3:
      return rowsAvx2<M, 3>;
    default:
      return rowsAvx2<M, 4>;
  }
}

RowsFunc avx2Func(int m, int w) {
  switch (m) {
    case 0:
      return avx2For<0>(w);
    case 1:
      return avx2For<1>(w);
    case 2:
      return avx2For<2>(w);
    case 3:
      return avx2For<3>(w);
    default:
      return avx2For<4>(w);
  }
}

RowsFunc ssse3Func(int m, int w) {
  switch (m) {
    case 0:
      return ssse3For<0>(w);
    case 1:
      return ssse3For<1>(w);
    case 2:
      return ssse3For<2>(w);
    case 3:
      return ssse3For<3>(w);
    default:
      return ssse3For<4>(w);
  }
}

}  // namespace

bool rowKernelSupported(RowKernel kernel) {
  switch (kernel) {
    case RowKernel::Auto:
    case RowKernel::Scalar:
      return true;
    case RowKernel::Ssse3:
      __builtin_cpu_init();
      return __builtin_cpu_supports("ssse3");
    case RowKernel::Avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
  }
  return false;
}

bool setRowKernel(RowKernel kernel) {
  if (!rowKernelSupported(kernel)) return false;
  g_kernel.store(int(kernel), std::memory_order_relaxed);
  return true;
}

RowKernel rowKernel() {
  const auto k = RowKernel(g_kernel.load(std::memory_order_relaxed));
  return k == RowKernel::Auto ? bestKernel() : k;
}

namespace {

inline int reverseBits(int v, int m) {
  int r = 0;
  for (int t = 0; t < m; ++t) r |= ((v >> t) & 1) << (m - 1 - t);
  return r;
}

// The gather direction of a plan whose rows have no gaps. The transpose T
// of 2^m registers of 2^m elements leaves in register j the column
// bitrev(j), so applying it twice reverses the bits of both the register
// and the element index; loading register i from row bitrev(i) with its
// elements reversed and transposing therefore gives back the registers as
// they were after pre. The mapping is then checked byte by byte against the
// copy direction on labels; gather stays 0 when it does not hold.
void planGather(RowPlan* plan) {
  const int m = plan->regs_log, R = 1 << m, bytes = plan->bytes;
  const int elem = 16 >> m;
  uint8_t invPlace[16], invPre[16];
  for (int q = 0; q < 16; ++q) {
    const uint8_t v = plan->windows == 0 ? uint8_t(q) : plan->place[0][q];
    if (v >= 16) return;
    invPlace[v] = uint8_t(q);
    invPre[plan->pre[q]] = uint8_t(q);
  }
  for (int q = 0; q < 16; ++q) {
    const int e = q / elem, rest = q % elem;
    plan->gather_load[q] = invPlace[reverseBits(e, m) * elem + rest];
    plan->gather_store[q] = invPre[q];
  }
  for (int i = 0; i < R; ++i) plan->gather_row[i] = plan->row_dst[reverseBits(i, m)];

  // Copy direction: the caller byte (offset from the group's base) that
  // byte q of loaded register r goes to.
  int64_t copyTo[16][16];
  uint16_t lab[16][16];
  for (int r = 0; r < R; ++r)
    for (int q = 0; q < 16; ++q) lab[r][q] = uint16_t(r * 16 + q);
  transposeLabels(lab, m);
  for (int j = 0; j < R; ++j)
    for (int p = 0; p < 16; ++p) {
      const int v = plan->windows == 0 ? p : plan->place[0][p];
      const int r = lab[j][v] >> 4, q = plan->pre[lab[j][v] & 15];
      copyTo[r][q] = plan->row_dst[j] * bytes + p;
    }
  // Gather direction: the caller byte that ends up in byte q of stored
  // register t.
  uint16_t back[16][16];
  for (int i = 0; i < R; ++i)
    for (int q = 0; q < 16; ++q) back[i][q] = uint16_t(i * 16 + q);
  transposeLabels(back, m);
  for (int t = 0; t < R; ++t)
    for (int q = 0; q < 16; ++q) {
      const int label = back[t][plan->gather_store[q]];
      const int i = label >> 4, b = label & 15;
      if (plan->gather_row[i] * bytes + plan->gather_load[b] != copyTo[t][q]) return;
    }
  plan->gather = 1;
}

}  // namespace

RowPlan* buildRowPlan(int bytes, int bits, const int64_t* weight) {
  int k;
  switch (bytes) {
    case 1:
      k = 4;
      break;
    case 2:
      k = 3;
      break;
    case 4:
      k = 2;
      break;
    case 8:
      k = 1;
      break;
    default:
      return nullptr;
  }
  if (bits < k || bits > kRowPlanMaxBits) return nullptr;

  // The row bits: weights g, 2g, ..., 2^(k-1) g, g the smallest weight.
  int64_t g = 0;
  for (int j = 0; j < bits; ++j) {
    if (weight[j] <= 0) return nullptr;
    for (int i = 0; i < j; ++i)
      if (weight[i] == weight[j]) return nullptr;
    if (g == 0 || weight[j] < g) g = weight[j];
  }
  if (g != 1 && g != 2 && g != 4) return nullptr;
  int rowBit[4];
  int rowIndex[kRowPlanMaxBits];
  for (int j = 0; j < bits; ++j) rowIndex[j] = -1;
  for (int i = 0; i < k; ++i) {
    rowBit[i] = -1;
    for (int j = 0; j < bits; ++j)
      if (weight[j] == g << i) rowBit[i] = j;
    if (rowBit[i] < 0) return nullptr;
    rowIndex[rowBit[i]] = i;
  }

  // Lane row bits by row index, the lane's other bits, the high row bits.
  int laneRow[4], laneOther[4], high[4];
  int nLaneRow = 0, nLaneOther = 0, m = 0;
  for (int i = 0; i < k; ++i)
    if (rowBit[i] < k)
      laneRow[nLaneRow++] = rowBit[i];
    else
      high[m++] = rowBit[i];
  for (int j = 0; j < k; ++j)
    if (rowIndex[j] < 0) laneOther[nLaneOther++] = j;

  // The other bits pick the group, by increasing weight so that the groups
  // of one step of the inner loop lie close together in the caller's grid.
  int rest[kRowPlanMaxBits];
  int nRest = 0;
  for (int j = k; j < bits; ++j)
    if (rowIndex[j] < 0) rest[nRest++] = j;
  std::sort(rest, rest + nRest, [&](int a, int b) { return weight[a] < weight[b]; });
  const int nInner = (nRest + 1) / 2, nOuter = nRest - nInner;
  const int32_t innerN = int32_t(1) << nInner, outerN = int32_t(1) << nOuter;

  const size_t tables = (sizeof(uint32_t) + sizeof(int64_t)) * size_t(innerN + outerN);
  auto* plan = static_cast<RowPlan*>(KOLVA_MALLOC(int64_t(sizeof(RowPlan) + tables)));
  if (!plan) return nullptr;
  std::memset(plan, 0, sizeof(RowPlan));
  plan->bytes = bytes;
  plan->bits = bits;
  plan->regs_log = m;
  plan->gap = int32_t(g);
  auto* innerDst = reinterpret_cast<int64_t*>(plan + 1);
  int64_t* outerDst = innerDst + innerN;
  auto* innerSrc = reinterpret_cast<uint32_t*>(outerDst + outerN);
  uint32_t* outerSrc = innerSrc + innerN;
  plan->inner_n = innerN;
  plan->outer_n = outerN;
  plan->inner_src = innerSrc;
  plan->outer_src = outerSrc;
  plan->inner_dst = innerDst;
  plan->outer_dst = outerDst;
  for (int32_t v = 0; v < innerN; ++v) {
    int64_t s = 0, d = 0;
    for (int t = 0; t < nInner; ++t)
      if (bitOf(uint64_t(v), t)) {
        s += int64_t(1) << rest[t];
        d += weight[rest[t]];
      }
    innerSrc[v] = uint32_t(s * bytes);
    innerDst[v] = d;
  }
  for (int32_t v = 0; v < outerN; ++v) {
    int64_t s = 0, d = 0;
    for (int t = 0; t < nOuter; ++t)
      if (bitOf(uint64_t(v), t)) {
        s += int64_t(1) << rest[nInner + t];
        d += weight[rest[nInner + t]];
      }
    outerSrc[v] = uint32_t(s * bytes);
    outerDst[v] = d;
  }

  // pre: lane sample l goes to slot (its lane row bits) + 2^(k-m) (its
  // other lane bits).
  const int lane = 1 << k;
  for (int l = 0; l < lane; ++l) {
    int slot = 0;
    for (int t = 0; t < nLaneRow; ++t) slot |= bitOf(uint64_t(l), laneRow[t]) << t;
    for (int t = 0; t < nLaneOther; ++t) slot |= bitOf(uint64_t(l), laneOther[t]) << (nLaneRow + t);
    for (int b = 0; b < bytes; ++b) plan->pre[slot * bytes + b] = uint8_t(l * bytes + b);
  }
  const int R = 1 << m;
  for (int r = 0; r < R; ++r) {
    int64_t s = 0;
    for (int t = 0; t < m; ++t)
      if (bitOf(uint64_t(r), t)) s += int64_t(1) << high[t];
    plan->reg_src[r] = uint32_t(s * bytes);
  }

  // Follow every byte through the transpose: label r * 16 + q is byte q of
  // register r after pre, that is byte pre[q] of the 16 loaded at reg_src[r].
  uint16_t lab[16][16];
  for (int r = 0; r < R; ++r)
    for (int q = 0; q < 16; ++q) lab[r][q] = uint16_t(r * 16 + q);
  transposeLabels(lab, m);

  // Each transposed register must hold one row, in the same order for all.
  int order[16];  // row index of the sample in each slot
  for (int j = 0; j < R; ++j) {
    int64_t dst[16], low = 0;
    for (int slot = 0; slot < lane; ++slot) {
      const int r = lab[j][slot * bytes] >> 4, q = lab[j][slot * bytes] & 15;
      const int loaded = plan->pre[q];
      if (loaded % bytes != 0) {
        freeRowPlan(plan);
        return nullptr;
      }
      for (int b = 1; b < bytes; ++b)
        if (lab[j][slot * bytes + b] != lab[j][slot * bytes] + b || plan->pre[q + b] != loaded + b) {
          freeRowPlan(plan);
          return nullptr;
        }
      const int64_t pos = (loaded / bytes) + (int64_t(plan->reg_src[r]) / bytes);
      int64_t d = 0;
      for (uint64_t rest = uint64_t(pos); rest; rest &= rest - 1) d += weight[__builtin_ctzll(rest)];
      dst[slot] = d;
      if (slot == 0 || d < low) low = d;
    }
    for (int slot = 0; slot < lane; ++slot) {
      const int64_t off = dst[slot] - low;
      const int i = off % g == 0 && off / g < lane ? int(off / g) : -1;
      if (i < 0 || (j > 0 && order[slot] != i)) {
        freeRowPlan(plan);
        return nullptr;
      }
      order[slot] = i;
    }
    plan->row_dst[j] = low;
  }

  // Windows of 16 bytes over the row's span g (lane - 1) + 1; the last one
  // ends at the row's last sample, so no window leaves the row.
  const int span = int(g) * (lane - 1) + 1;
  const int windows = (span + lane - 1) / lane;
  for (int q = 0; q < 4; ++q) plan->window_at[q] = -1;
  for (int q = 0; q < windows; ++q) {
    const int at = std::min(q * lane, span - lane);
    plan->window_at[q] = at;
    std::memset(plan->place[q], 0x80, 16);
    std::memset(plan->keep[q], 0xFF, 16);
    for (int slot = 0; slot < lane; ++slot) {
      const int e = int(g) * order[slot] - at;
      if (e < 0 || e >= lane) continue;
      for (int b = 0; b < bytes; ++b) {
        plan->place[q][e * bytes + b] = uint8_t(slot * bytes + b);
        plan->keep[q][e * bytes + b] = 0;
      }
    }
  }
  plan->windows = windows;
  if (windows == 1) {
    bool inOrder = true;
    for (int b = 0; b < 16; ++b) inOrder = inOrder && plan->place[0][b] == b;
    if (inOrder) plan->windows = 0;
  }
  if (g == 1) planGather(plan);
  return plan;
}

void freeRowPlan(RowPlan* plan) { KOLVA_FREE(plan); }

uint64_t rowCopyCount() { return g_copies.load(std::memory_order_relaxed); }

bool copyRows(const RowPlan& plan, uint8_t* data, int64_t base, const uint8_t* src) {
  switch (rowKernel()) {
    case RowKernel::Ssse3:
      ssse3Func(plan.regs_log, plan.windows)(plan, data, base, src);
      break;
    case RowKernel::Avx2:
      avx2Func(plan.regs_log, plan.windows)(plan, data, base, src);
      break;
    default:
      return false;
  }
  g_copies.fetch_add(1, std::memory_order_relaxed);
  return true;
}

const SpreadRows* spreadRows(int bytes, int gap) {
  const RowKernel kernel = rowKernel();
  if ((kernel != RowKernel::Ssse3 && kernel != RowKernel::Avx2) || (gap != 2 && gap != 4) ||
      (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8))
    return nullptr;
  return &spreadMasks(bytes, gap);
}

void copySpread(const SpreadRows& m, uint8_t* caller, const uint8_t* dense, int64_t n) {
  int64_t done;
  switch (m.windows) {
    case 2:
      done = spreadSsse3<2>(m, caller, dense, n);
      break;
    case 3:
      done = spreadSsse3<3>(m, caller, dense, n);
      break;
    default:
      done = spreadSsse3<4>(m, caller, dense, n);
      break;
  }
  for (int64_t k = done; k < n; ++k)
    std::memcpy(caller + k * m.gap * m.bytes, dense + k * m.bytes, size_t(m.bytes));
}

void gatherSpread(const SpreadRows& m, const uint8_t* caller, uint8_t* dense, int64_t n) {
  int64_t done;
  switch (m.windows) {
    case 2:
      done = takeSsse3<2>(m, caller, dense, n);
      break;
    case 3:
      done = takeSsse3<3>(m, caller, dense, n);
      break;
    default:
      done = takeSsse3<4>(m, caller, dense, n);
      break;
  }
  for (int64_t k = done; k < n; ++k)
    std::memcpy(dense + k * m.bytes, caller + k * m.gap * m.bytes, size_t(m.bytes));
}

bool gatherRows(const RowPlan& plan, const uint8_t* data, int64_t base, uint8_t* dst) {
  const RowKernel kernel = rowKernel();
  if (!plan.gather || (kernel != RowKernel::Ssse3 && kernel != RowKernel::Avx2)) return false;
  gatherFunc(kernel, plan.regs_log)(plan, data, base, dst);
  g_copies.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void gatherRowsReference(int bytes, int bits, const int64_t* weight, const uint8_t* data, int64_t base,
                         uint8_t* dst) {
  for (int64_t p = 0; p < (int64_t(1) << bits); ++p) {
    int64_t d = base;
    for (int j = 0; j < bits; ++j)
      if (bitOf(uint64_t(p), j)) d += weight[j];
    std::memcpy(dst + p * bytes, data + d * bytes, size_t(bytes));
  }
}

void copyRowsReference(int bytes, int bits, const int64_t* weight, uint8_t* data, int64_t base,
                       const uint8_t* src) {
  for (int64_t p = 0; p < (int64_t(1) << bits); ++p) {
    int64_t d = base;
    for (int j = 0; j < bits; ++j)
      if (bitOf(uint64_t(p), j)) d += weight[j];
    std::memcpy(data + d * bytes, src + p * bytes, size_t(bytes));
  }
}

}  // namespace KolvaInternal

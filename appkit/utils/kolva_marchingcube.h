// Marching cubes: the iso-surface of a regular grid of samples as
// triangles, one slab of cells per run, collected in fixed-size batches
// that the iso-surface render draws as vertex arrays.
//
// Cells and corners: the cell whose lowest corner is (x, y, z) has the
// corners 0 (0,0,0), 1 (1,0,0), 2 (1,1,0), 3 (0,1,0), 4 (0,0,1), 5 (1,0,1),
// 6 (1,1,1), 7 (0,1,1) as offsets, and the edges 0 (0-1), 1 (1-2), 2 (2-3),
// 3 (3-0), 4 (4-5), 5 (5-6), 6 (6-7), 7 (7-4), 8 (0-4), 9 (1-5), 10 (2-6),
// 11 (3-7). Bit i of a cell's cube index is set when corner i's sample is
// strictly below the iso value; the standard edge and triangle tables give
// the crossed edges and the triangles of each index.
//
// Vertices are in grid-index coordinates (the sample (i, j, k) sits at
// (i, j, k)), 9 floats (three x, y, z) per triangle.
//
// Ownership: MarchingCube owns its batches (shared with whoever draws
// them); batch memory comes from the tracked allocator and counts against
// the memory limit. Threading: none of its own; one thread at a time.
#ifndef KOLVA_APPKIT_UTILS_MARCHINGCUBE_H
#define KOLVA_APPKIT_UTILS_MARCHINGCUBE_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/core/kolva_geometry.h"
#include "kernel/core/kolva_memoryblock.h"

namespace KolvaCpp {

// What the three sample types share: the tables, the batches and the
// batch size.
class MarchingCubeBase {
 public:
  // A block of triangles, 36 bytes (9 floats) each.
  class TriangleBatch {
   public:
    using Ptr = std::shared_ptr<TriangleBatch>;

    TriangleBatch() = default;
    // Frees the block.
    virtual ~TriangleBatch() = default;
    TriangleBatch(const TriangleBatch&) = delete;
    TriangleBatch& operator=(const TriangleBatch&) = delete;

    // The vertex data (9 floats per triangle), null while the size is 0.
    float* getVertices() { return reinterpret_cast<float*>(vertices.getData()); }
    const float* getVertices() const { return reinterpret_cast<const float*>(vertices.getData()); }
    // Triangles held: the size in bytes divided by 36.
    int64_t getNumTriangles() const { return vertices.size / kBytesPerTriangle; }

    // Sets the size to n triangles; a smaller capacity grows to exactly that
    // through the tracked allocator (the capacity never shrinks). False, the
    // block unchanged, when n is negative or the allocator refuses.
    bool resize(int64_t n) {
      int64_t bytes;
      if (n < 0 || __builtin_mul_overflow(n, kBytesPerTriangle, &bytes)) return false;
      return vertices.resize(bytes, __FILE__, __LINE__);
    }

    // Exchanges the blocks of two batches.
    void swap(TriangleBatch& other) { vertices.swap(other.vertices); }

    static const int64_t kBytesPerTriangle = 36;
    MemoryBlock vertices;
  };

  MarchingCubeBase() = default;
  virtual ~MarchingCubeBase() = default;
  MarchingCubeBase(const MarchingCubeBase&) = delete;
  MarchingCubeBase& operator=(const MarchingCubeBase&) = delete;

  // Releases every batch and the vector's storage.
  void clear() { std::vector<TriangleBatch::Ptr>().swap(batches); }

  // Triangles in all batches.
  int64_t getNumTriangles() const {
    int64_t n = 0;
    for (const auto& b : batches) n += b->getNumTriangles();
    return n;
  }

  // Triangles per batch (the iso-surface render sets 16384).
  int32_t batchSize = 16384;
  // Finished batches in the order they were filled.
  std::vector<TriangleBatch::Ptr> batches;

  // The standard tables: for each cube index the 12-bit mask of crossed
  // edges, and its triangles as edge numbers three at a time ended by -1.
  static const int32_t edgeTable[256];
  static const int32_t triTable[256][16];
  // Corner offsets and the two corners of each edge.
  static const int32_t cornerOffset[8][3];
  static const int32_t edgeCorners[12][2];
};

// The extractor for one sample type: uint8_t, float or double.
template <typename T>
class MarchingCube : public MarchingCubeBase {
 public:
  // The iso value a grid of T is compared with: for 8-bit samples the value
  // truncated to an integer and reduced to its low 8 bits (127.9 is 127),
  // for float samples the value rounded to single precision, for double
  // samples the value itself.
  static double isoFor(double iso);

  // Extracts the triangles of the cells whose lowest corner (x, y, z) has
  // int(from) <= x < to on each axis, within the grid's cells 0 .. X-2,
  // 0 .. Y-2, 0 .. Z-2 (from and to are clamped to them; to cover the grid
  // pass from (0, 0, 0) and to (X-1, Y-1, Z-1); successive slabs share
  // their boundary plane of samples). samples: X * Y * Z values, x fastest.
  // On an edge whose two samples differ the vertex is where the samples'
  // line reaches the iso value; on an edge of equal samples at its middle.
  // Full batches of batchSize triangles, and a last partial one, are
  // appended to batches. Returns true when the slab was processed (also
  // when it yielded nothing); false for a missing grid (a dimension below 1,
  // no samples), a batch size below 1, or when memory runs out (the batches
  // appended so far stay valid).
  bool run(int X, int Y, int Z, const T* samples, double iso, Point3d from, Point3d to);
};

template <>
inline double MarchingCube<uint8_t>::isoFor(double iso) {
  // Truncation toward zero of a value that fits; the low 8 bits of it.
  if (!(iso > -2147483648.0 && iso < 2147483648.0)) return 0;
  return double(int64_t(iso) & 0xff);
}
template <>
inline double MarchingCube<float>::isoFor(double iso) {
  return double(float(iso));
}
template <>
inline double MarchingCube<double>::isoFor(double iso) {
  return iso;
}

template <typename T>
bool MarchingCube<T>::run(int X, int Y, int Z, const T* samples, double isoValue, Point3d from, Point3d to) {
  if (X < 1 || Y < 1 || Z < 1 || !samples || batchSize < 1) return false;
  const double iso = isoFor(isoValue);

  // Cell ranges per axis, clamped to the grid's cells: [begin, end).
  int begin[3], end[3];
  const int dims[3] = {X, Y, Z};
  for (int a = 0; a < 3; ++a) {
    const double lastCell = dims[a] - 1;  // cells are 0 .. dims - 2
    double f = from.at(a), t = to.at(a);
    f = f >= 0 ? (f <= lastCell ? f : lastCell) : 0;  // NaN gives 0
    begin[a] = int(f);
    // Cells x with x < t: up to ceil(t) - 1, within the grid.
    t = t <= lastCell ? t : lastCell;  // NaN gives the last cell
    end[a] = t > 0 ? int(std::ceil(t)) : 0;
    if (end[a] > dims[a] - 1) end[a] = dims[a] - 1;
  }

  auto working = std::make_shared<TriangleBatch>();
  if (!working->resize(batchSize)) return false;
  float* out = working->getVertices();
  int32_t count = 0;

  const int64_t sx = 1, sy = X, sz = int64_t(X) * Y;
  // Linear offsets of the eight corners.
  const int64_t off[8] = {0, sx, sx + sy, sy, sz, sz + sx, sz + sx + sy, sz + sy};

  for (int z = begin[2]; z < end[2]; ++z) {
    for (int y = begin[1]; y < end[1]; ++y) {
      const T* row = samples + int64_t(y) * sy + int64_t(z) * sz;
      // The face x of the cell row: corners 0, 3, 4, 7 of cell x are
      // corners 1, 2, 5, 6 of cell x - 1.
      double f0 = double(row[begin[0] + off[0]]), f3 = double(row[begin[0] + off[3]]);
      double f4 = double(row[begin[0] + off[4]]), f7 = double(row[begin[0] + off[7]]);
      for (int x = begin[0]; x < end[0]; ++x) {
        const T* c = row + x;
        const double f1 = double(c[off[1]]), f2 = double(c[off[2]]);
        const double f5 = double(c[off[5]]), f6 = double(c[off[6]]);
        const double f[8] = {f0, f1, f2, f3, f4, f5, f6, f7};
        f0 = f1;
        f3 = f2;
        f4 = f5;
        f7 = f6;

        int index = 0;
        for (int i = 0; i < 8; ++i) index |= int(f[i] < iso) << i;
        const int32_t mask = edgeTable[index];
        if (!mask) continue;

        float point[12][3];
        for (int e = 0; e < 12; ++e) {
          if (!(mask & (1 << e))) continue;
          const int a = edgeCorners[e][0], b = edgeCorners[e][1];
          const double fa = f[a], fb = f[b];
          const double t = fa == fb ? 0.5 : (iso - fa) / (fb - fa);
          for (int k = 0; k < 3; ++k) {
            const double pa = double((k == 0 ? x : (k == 1 ? y : z)) + cornerOffset[a][k]);
            const double pb = double((k == 0 ? x : (k == 1 ? y : z)) + cornerOffset[b][k]);
            point[e][k] = float(pa + t * (pb - pa));
          }
        }

        const int32_t* tri = triTable[index];
        for (int i = 0; tri[i] != -1; i += 3) {
          float* v = out + int64_t(count) * 9;
          std::memcpy(v, point[tri[i]], 3 * sizeof(float));
          std::memcpy(v + 3, point[tri[i + 1]], 3 * sizeof(float));
          std::memcpy(v + 6, point[tri[i + 2]], 3 * sizeof(float));
          if (++count == batchSize) {
            auto full = std::make_shared<TriangleBatch>();
            full->swap(*working);
            batches.push_back(full);
            if (!working->resize(batchSize)) return false;
            out = working->getVertices();
            count = 0;
          }
        }
      }
    }
  }

  if (count > 0) {
    auto last = std::make_shared<TriangleBatch>();
    last->swap(*working);
    last->resize(count);  // shrinking keeps the capacity: cannot fail
    batches.push_back(last);
  }
  return true;
}

extern template class MarchingCube<uint8_t>;
extern template class MarchingCube<float>;
extern template class MarchingCube<double>;

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_UTILS_MARCHINGCUBE_H

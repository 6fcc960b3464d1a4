// Marching cubes on a 256^3 float sphere: MarchingCube::run against a
// naive reference in the same run (every cell reads its eight samples
// anew, interpolates all twelve edges, and pushes its triangles into a
// std::vector). Both report triangles per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "appkit/utils/kolva_marchingcube.h"

namespace {

const int kN = 256;

// The grid is built on the first call and kept. Both benchmarks call this before their timing
// loops, so filling it is not timed. x varies fastest, then y, then z.
const std::vector<float>& sphere() {
  static const std::vector<float> grid = [] {
    std::vector<float> f(size_t(kN) * kN * kN);
    // For 256 samples the centre is 127.5, midway between two samples, so the field is symmetric
    // along each axis.
    const double c = (kN - 1) / 2.0;
    for (int z = 0; z < kN; ++z)
      for (int y = 0; y < kN; ++y)
        for (int x = 0; x < kN; ++x)
          f[(size_t(z) * kN + y) * kN + x] =
              float(std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c)));
    return f;
  }();
  return grid;
}

// Below 127.5, the distance from the centre to the nearest face, so the sphere closes inside the
// grid.
const double kIso = 100.3;

void BM_MarchingCubeRun(benchmark::State& state) {
  const std::vector<float>& f = sphere();
  int64_t triangles = 0;
  for (auto _ : state) {
    // A fresh object per iteration keeps earlier triangles out of the count; its construction and
    // destruction are timed too.
    KolvaCpp::MarchingCube<float> mc;
    mc.run(kN, kN, kN, f.data(), kIso, KolvaCpp::Point3d(0, 0, 0), KolvaCpp::Point3d(kN - 1, kN - 1, kN - 1));
    triangles += mc.getNumTriangles();
    benchmark::DoNotOptimize(mc.batches.data());
  }
  state.counters["triangles/s"] = benchmark::Counter(double(triangles), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MarchingCubeRun)->Unit(benchmark::kMillisecond);

// The textbook loop.
int64_t naiveMarchingCubes(const float* f, int n, float iso, std::vector<float>& out) {
  using MC = KolvaCpp::MarchingCubeBase;
  // Strides in samples: for n = 256, one step in y skips 256 and one in z skips 65536.
  const int64_t sy = n, sz = int64_t(n) * n;
  for (int z = 0; z + 1 < n; ++z) {
    for (int y = 0; y + 1 < n; ++y) {
      for (int x = 0; x + 1 < n; ++x) {
        float v[8];
        int index = 0;
        for (int i = 0; i < 8; ++i) {
          const int* o = MC::cornerOffset[i];
          v[i] = f[(x + o[0]) + (y + o[1]) * sy + (z + o[2]) * sz];
          // Bit i marks corner i as below iso: corners 0 and 3 alone give 1 + 8 = 9. A sample
          // equal to iso counts as not below.
          if (v[i] < iso) index |= 1 << i;
        }
        float p[12][3];
        for (int e = 0; e < 12; ++e) {
          const int a = MC::edgeCorners[e][0], b = MC::edgeCorners[e][1];
          // Equal ends would divide by zero, hence the midpoint. Otherwise, ends of 100 and 101
          // with iso 100.3 give t of about 0.3.
          const float t = v[a] == v[b] ? 0.5f : (iso - v[a]) / (v[b] - v[a]);
          const int* oa = MC::cornerOffset[a];
          const int* ob = MC::cornerOffset[b];
          p[e][0] = x + oa[0] + t * (ob[0] - oa[0]);
          p[e][1] = y + oa[1] + t * (ob[1] - oa[1]);
          p[e][2] = z + oa[2] + t * (ob[2] - oa[2]);
        }
        // The row lists edge numbers up to a -1, and each one appends a vertex.
        for (int i = 0; MC::triTable[index][i] != -1; ++i) {
          const float* q = p[MC::triTable[index][i]];
          out.push_back(q[0]);
          out.push_back(q[1]);
          out.push_back(q[2]);
        }
      }
    }
  }
  // Nine floats make a triangle: three vertices of three coordinates.
  return int64_t(out.size() / 9);
}

void BM_NaiveReference(benchmark::State& state) {
  const std::vector<float>& f = sphere();
  int64_t triangles = 0;
  for (auto _ : state) {
    // Starts empty in each iteration, so the vector's growth is part of the measured time.
    std::vector<float> out;
    triangles += naiveMarchingCubes(f.data(), kN, float(kIso), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["triangles/s"] = benchmark::Counter(double(triangles), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NaiveReference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

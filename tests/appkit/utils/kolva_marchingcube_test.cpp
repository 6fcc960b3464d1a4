#include "appkit/utils/kolva_marchingcube.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "tests/support/kolva_test_support.h"

namespace {

using KolvaCpp::MarchingCube;
using KolvaCpp::MarchingCubeBase;
using KolvaCpp::Point3d;

using Triangle = std::array<float, 9>;

std::vector<Triangle> triangles(const MarchingCubeBase& mc) {
  std::vector<Triangle> out;
  for (const auto& b : mc.batches) {
    const float* v = b->getVertices();
    for (int64_t t = 0; t < b->getNumTriangles(); ++t) {
      Triangle tri;
      std::copy(v + 9 * t, v + 9 * t + 9, tri.begin());
      out.push_back(tri);
    }
  }
  return out;
}

// A 2 x 2 x 2 grid with the given corners below the iso value 0.5 (value 0)
// and the others at 1.
std::vector<float> cell(int belowMask) {
  std::vector<float> f(8);
  for (int i = 0; i < 8; ++i) {
    const int* o = MarchingCubeBase::cornerOffset[i];
    f[o[0] + 2 * o[1] + 4 * o[2]] = (belowMask >> i) & 1 ? 0.0f : 1.0f;
  }
  return f;
}

// A grid of n^3 float samples: the distance from the centre c.
std::vector<float> sphere(int n, double c) {
  std::vector<float> f(size_t(n) * n * n);
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        f[(size_t(z) * n + y) * n + x] =
            float(std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c)));
  return f;
}

const Point3d kOrigin(0, 0, 0);

// ---- The tables

TEST(MarchingCubeTablesTest, KnownEntries) {
  const int32_t* e = MarchingCubeBase::edgeTable;
  const int32_t first[8] = {0x0, 0x109, 0x203, 0x30a, 0x406, 0x50f, 0x605, 0x70c};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(first[i], e[i]) << i;
  EXPECT_EQ(0x8c0, e[128]);
  EXPECT_EQ(0, e[255]);

  struct Row {
    int index;
    std::vector<int> edges;
  };
  const Row rows[] = {{0, {}},           {1, {0, 8, 3}},   {2, {0, 1, 9}}, {3, {1, 8, 3, 9, 8, 1}},
                      {128, {7, 6, 11}}, {254, {0, 3, 8}}, {255, {}}};
  for (const Row& r : rows) {
    const int32_t* t = MarchingCubeBase::triTable[r.index];
    std::vector<int> got;
    for (int i = 0; t[i] != -1; ++i) got.push_back(t[i]);
    EXPECT_EQ(r.edges, got) << "row " << r.index;
  }
}

// Every row is a patch of surface that fits the cube: it uses exactly the
// crossed edges, each inner side is shared by two triangles running in
// opposite directions, the open sides lie on the cube's faces and join the
// crossings of each face in pairs, and every triangle faces the corners
// below the iso value.
TEST(MarchingCubeTablesTest, EveryRowIsAConsistentPatch) {
  // The faces of the cube as their four edges.
  const int faces[6][4] = {{0, 1, 2, 3},   {4, 5, 6, 7},  {0, 9, 4, 8},
                           {2, 10, 6, 11}, {3, 11, 7, 8}, {1, 10, 5, 9}};
  auto faceOf = [&](int a, int b) {
    for (int f = 0; f < 6; ++f) {
      const int* e = faces[f];
      if (std::count(e, e + 4, a) && std::count(e, e + 4, b)) return f;
    }
    return -1;
  };
  auto midpoint = [](int edge) {
    const int* a = MarchingCubeBase::cornerOffset[MarchingCubeBase::edgeCorners[edge][0]];
    const int* b = MarchingCubeBase::cornerOffset[MarchingCubeBase::edgeCorners[edge][1]];
    return Point3d((a[0] + b[0]) / 2.0, (a[1] + b[1]) / 2.0, (a[2] + b[2]) / 2.0);
  };
  for (int index = 0; index < 256; ++index) {
    const int32_t* t = MarchingCubeBase::triTable[index];
    int n = 0;
    while (n < 16 && t[n] != -1) ++n;
    ASSERT_EQ(0, n % 3) << "row " << index;
    ASSERT_LT(n, 16) << "row " << index;
    int used = 0;
    std::map<std::pair<int, int>, int> directed;
    for (int i = 0; i < n; ++i) used |= 1 << t[i];
    EXPECT_EQ(MarchingCubeBase::edgeTable[index], used) << "row " << index;
    for (int i = 0; i < n; i += 3) {
      for (int k = 0; k < 3; ++k) ++directed[{t[i + k], t[i + (k + 1) % 3]}];
      // The normal points to the below side: towards the centroid of the
      // below corners of its edges.
      Point3d a = midpoint(t[i]), b = midpoint(t[i + 1]), c = midpoint(t[i + 2]);
      Point3d normal = (b - a).cross(c - a);
      Point3d towardsBelow;
      for (int k = 0; k < 3; ++k) {
        const int* ends = MarchingCubeBase::edgeCorners[t[i + k]];
        const int below = (index >> ends[0]) & 1 ? ends[0] : ends[1];
        const int above = below == ends[0] ? ends[1] : ends[0];
        const int* pb = MarchingCubeBase::cornerOffset[below];
        const int* pa = MarchingCubeBase::cornerOffset[above];
        towardsBelow = towardsBelow + Point3d(pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]);
      }
      EXPECT_GT(normal.dot(towardsBelow), 0) << "row " << index << " triangle " << i / 3;
    }
    std::map<int, std::vector<std::pair<int, int>>> open;  // face -> open sides
    for (const auto& d : directed) {
      ASSERT_EQ(1, d.second) << "row " << index << " side " << d.first.first << "-" << d.first.second;
      const std::pair<int, int> back{d.first.second, d.first.first};
      if (directed.count(back)) continue;
      const int f = faceOf(d.first.first, d.first.second);
      ASSERT_GE(f, 0) << "row " << index << " open side " << d.first.first << "-" << d.first.second;
      open[f].push_back(d.first);
    }
    for (int f = 0; f < 6; ++f) {
      std::multiset<int> ends, crossings;
      for (const auto& s : open[f]) {
        ends.insert(s.first);
        ends.insert(s.second);
      }
      for (int e : faces[f])
        if (MarchingCubeBase::edgeTable[index] & (1 << e)) crossings.insert(e);
      EXPECT_EQ(crossings, ends) << "row " << index << " face " << f;
    }
  }
}

// ---- Runs

TEST(MarchingCubeTest, OneCornerBelowGivesOneTriangle) {
  KolvaTest::TestApplication app;
  MarchingCube<float> mc;
  std::vector<float> f = cell(0x01);
  ASSERT_TRUE(mc.run(2, 2, 2, f.data(), 0.25, kOrigin, Point3d(1, 1, 1)));
  std::vector<Triangle> t = triangles(mc);
  ASSERT_EQ(1u, t.size());
  // Edges 0, 8 and 3, a quarter of the way from corner 0.
  const Triangle want = {0.25f, 0, 0, 0, 0, 0.25f, 0, 0.25f, 0};
  EXPECT_EQ(want, t[0]);

  // Halfway between the samples: the middles of the edges.
  mc.clear();
  ASSERT_TRUE(mc.run(2, 2, 2, f.data(), 0.5, kOrigin, Point3d(1, 1, 1)));
  const Triangle middles = {0.5f, 0, 0, 0, 0, 0.5f, 0, 0.5f, 0};
  EXPECT_EQ(middles, triangles(mc).at(0));
}

TEST(MarchingCubeTest, UniformSidesGiveNoBatch) {
  KolvaTest::TestApplication app;
  struct Case {
    const char* what;
    float value;
  };
  for (Case c : {Case{"all below", 0.0f}, Case{"all at the iso value", 0.5f}, Case{"all above", 1.0f}}) {
    std::vector<float> f(27, c.value);
    MarchingCube<float> mc;
    EXPECT_TRUE(mc.run(3, 3, 3, f.data(), 0.5, kOrigin, Point3d(2, 2, 2))) << c.what;
    EXPECT_TRUE(mc.batches.empty()) << c.what;
  }
  // Samples equal to the iso value count as above: only corner 0 is below.
  std::vector<float> f(8, 0.5f);
  f[0] = 0.25f;
  MarchingCube<float> mc;
  ASSERT_TRUE(mc.run(2, 2, 2, f.data(), 0.5, kOrigin, Point3d(1, 1, 1)));
  EXPECT_EQ(1, mc.getNumTriangles());
}

TEST(MarchingCubeTest, FullBatchesThenTheRest) {
  KolvaTest::TestApplication app;
  std::vector<float> f = cell(0x3d);  // corners 0, 2, 3, 4, 5 below: five triangles
  ASSERT_EQ(15, std::find(MarchingCubeBase::triTable[0x3d], MarchingCubeBase::triTable[0x3d] + 16, -1) -
                    MarchingCubeBase::triTable[0x3d]);
  MarchingCube<float> mc;
  mc.batchSize = 2;
  ASSERT_TRUE(mc.run(2, 2, 2, f.data(), 0.5, kOrigin, Point3d(1, 1, 1)));
  ASSERT_EQ(3u, mc.batches.size());
  EXPECT_EQ(2, mc.batches[0]->getNumTriangles());
  EXPECT_EQ(2, mc.batches[1]->getNumTriangles());
  EXPECT_EQ(1, mc.batches[2]->getNumTriangles());
  // The last batch keeps its block: no copy to a smaller one.
  EXPECT_EQ(2 * 36, mc.batches[2]->vertices.capacity);

  // The same five triangles in one batch.
  MarchingCube<float> one;
  ASSERT_TRUE(one.run(2, 2, 2, f.data(), 0.5, kOrigin, Point3d(1, 1, 1)));
  ASSERT_EQ(1u, one.batches.size());
  EXPECT_EQ(triangles(one), triangles(mc));

  mc.clear();
  EXPECT_TRUE(mc.batches.empty());
  EXPECT_EQ(0u, mc.batches.capacity());
}

TEST(MarchingCubeTest, SampleTypesReadTheirIsoValue) {
  KolvaTest::TestApplication app;
  // All 127 but corner 0 at 126: with 127 only corner 0 is below, with
  // 127.9 all would be.
  std::vector<uint8_t> bytes(8, 127);
  bytes[0] = 126;
  for (double iso : {127.9, 127.0, 383.5}) {  // 383 keeps its low 8 bits, 127
    MarchingCube<uint8_t> mc;
    ASSERT_TRUE(mc.run(2, 2, 2, bytes.data(), iso, kOrigin, Point3d(1, 1, 1)));
    EXPECT_EQ(1, mc.getNumTriangles()) << iso;
  }
  EXPECT_EQ(127.0, MarchingCube<uint8_t>::isoFor(127.9));
  EXPECT_EQ(0.0, MarchingCube<uint8_t>::isoFor(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(double(0.1f), MarchingCube<float>::isoFor(0.1));
  EXPECT_EQ(0.1, MarchingCube<double>::isoFor(0.1));

  // The three types agree on the same small integers.
  const std::vector<float> f = sphere(6, 2.5);
  std::vector<double> d(f.begin(), f.end());
  std::vector<uint8_t> u(f.size());
  for (size_t i = 0; i < f.size(); ++i) u[i] = uint8_t(std::lround(f[i] * 10));
  std::vector<float> rounded(u.begin(), u.end());
  MarchingCube<float> mf;
  MarchingCube<double> md;
  MarchingCube<uint8_t> mu;
  ASSERT_TRUE(mf.run(6, 6, 6, rounded.data(), 20, kOrigin, Point3d(5, 5, 5)));
  ASSERT_TRUE(mu.run(6, 6, 6, u.data(), 20, kOrigin, Point3d(5, 5, 5)));
  ASSERT_TRUE(md.run(6, 6, 6, d.data(), 2, kOrigin, Point3d(5, 5, 5)));
  EXPECT_GT(mf.getNumTriangles(), 0);
  EXPECT_EQ(triangles(mf), triangles(mu));
  EXPECT_GT(md.getNumTriangles(), 0);
}

// On a sphere every side of a triangle is shared with exactly one other
// triangle that runs along it the other way (vertices matched after
// rounding: neighbouring cells compute a shared vertex from opposite ends).
TEST(MarchingCubeTest, SphereIsClosedAndSlabsSplitIt) {
  KolvaTest::TestApplication app;
  const int n = 24;
  const std::vector<float> f = sphere(n, 11.3);
  MarchingCube<float> whole;
  ASSERT_TRUE(whole.run(n, n, n, f.data(), 8.2, kOrigin, Point3d(n - 1, n - 1, n - 1)));
  const std::vector<Triangle> all = triangles(whole);
  ASSERT_GT(all.size(), 500u);

  auto key = [](const float* p) {
    return std::array<long, 3>{std::lround(p[0] * 4096), std::lround(p[1] * 4096), std::lround(p[2] * 4096)};
  };
  std::map<std::pair<std::array<long, 3>, std::array<long, 3>>, int> sides;
  for (const Triangle& t : all) {
    for (int k = 0; k < 3; ++k) ++sides[{key(&t[3 * k]), key(&t[3 * ((k + 1) % 3)])}];
  }
  for (const auto& s : sides) {
    ASSERT_EQ(1, s.second);
    ASSERT_EQ(1u, sides.count({s.first.second, s.first.first})) << "an open side";
  }

  // Slabs that share their boundary plane give the same triangles.
  MarchingCube<float> slabs;
  ASSERT_TRUE(slabs.run(n, n, n, f.data(), 8.2, kOrigin, Point3d(n - 1, n - 1, 9)));
  ASSERT_TRUE(slabs.run(n, n, n, f.data(), 8.2, Point3d(0, 0, 9), Point3d(n - 1, n - 1, 15.5)));
  ASSERT_TRUE(slabs.run(n, n, n, f.data(), 8.2, Point3d(0, 0, 16), Point3d(n - 1, n - 1, n - 1)));
  std::vector<Triangle> a = all, b = triangles(slabs);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

// A slab reaching past the grid covers only the grid's own cells.
TEST(MarchingCubeTest, SlabIsClampedToTheGrid) {
  KolvaTest::TestApplication app;
  const int n = 7;
  const std::vector<float> f = sphere(n, 3.1);
  MarchingCube<float> inside;
  ASSERT_TRUE(inside.run(n, n, n, f.data(), 2.4, kOrigin, Point3d(n - 1, n - 1, n - 1)));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Point3d from, to;
  };
  for (Case c : {Case{"past both ends", Point3d(-5, -5, -5), Point3d(100, 100, 100)},
                 Case{"huge values", Point3d(-1e300, -1e300, -1e300), Point3d(1e300, 1e300, 1e300)},
                 Case{"not a number", Point3d(nan, nan, nan), Point3d(nan, nan, nan)}}) {
    MarchingCube<float> mc;
    ASSERT_TRUE(mc.run(n, n, n, f.data(), 2.4, c.from, c.to)) << c.what;
    EXPECT_EQ(triangles(inside), triangles(mc)) << c.what;
  }
  MarchingCube<float> empty;
  EXPECT_TRUE(empty.run(n, n, n, f.data(), 2.4, Point3d(4, 4, 4), Point3d(2, 2, 2)));
  EXPECT_TRUE(empty.batches.empty());
}

TEST(MarchingCubeTest, MissingGridIsRefused) {
  KolvaTest::TestApplication app;
  std::vector<float> f = cell(1);
  struct Case {
    const char* what;
    int x, y, z;
    const float* samples;
    int32_t batchSize;
  };
  for (Case c :
       {Case{"no x", 0, 2, 2, f.data(), 16}, Case{"no z", 2, 2, 0, f.data(), 16},
        Case{"negative y", 2, -2, 2, f.data(), 16}, Case{"no samples", 2, 2, 2, nullptr, 16},
        Case{"batch size 0", 2, 2, 2, f.data(), 0}, Case{"negative batch size", 2, 2, 2, f.data(), -3}}) {
    MarchingCube<float> mc;
    mc.batchSize = c.batchSize;
    EXPECT_FALSE(mc.run(c.x, c.y, c.z, c.samples, 0.5, kOrigin, Point3d(1, 1, 1))) << c.what;
    EXPECT_TRUE(mc.batches.empty()) << c.what;
  }
}

TEST(MarchingCubeTest, MemoryLimitStopsTheRunAndKeepsEarlierBatches) {
  KolvaTest::TestApplication app;
  const int n = 24;
  const std::vector<float> f = sphere(n, 11.3);
  MarchingCube<float> full;
  full.batchSize = 16;
  ASSERT_TRUE(full.run(n, n, n, f.data(), 8.2, kOrigin, Point3d(n - 1, n - 1, n - 1)));
  ASSERT_GT(full.batches.size(), 10u);

  MarchingCube<float> mc;
  mc.batchSize = 16;
  {
    std::lock_guard<std::mutex> lock(app->memoryMutex);
    app->memLimit = app->memCurrent + 4 * 16 * 36 + 8;  // room for four blocks of 16 triangles
  }
  EXPECT_FALSE(mc.run(n, n, n, f.data(), 8.2, kOrigin, Point3d(n - 1, n - 1, n - 1)));
  {
    std::lock_guard<std::mutex> lock(app->memoryMutex);
    app->memLimit = 0;
  }
  // Four blocks filled and handed on; the fifth is refused.
  ASSERT_EQ(4u, mc.batches.size());
  std::vector<Triangle> kept = triangles(mc), first = triangles(full);
  first.resize(kept.size());
  EXPECT_EQ(first, kept);

  // Refused at the start: no batch at all.
  {
    std::lock_guard<std::mutex> lock(app->memoryMutex);
    app->memLimit = app->memCurrent + 100;
  }
  MarchingCube<float> none;
  none.batchSize = 16;
  EXPECT_FALSE(none.run(n, n, n, f.data(), 8.2, kOrigin, Point3d(n - 1, n - 1, n - 1)));
  EXPECT_TRUE(none.batches.empty());
  std::lock_guard<std::mutex> lock(app->memoryMutex);
  app->memLimit = 0;
}

}  // namespace

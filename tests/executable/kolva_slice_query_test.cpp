// Slice queries over data sets the converter wrote, filtered and not, at
// the centre and at odd and even coordinates of each axis: every published
// pass is an image of the slice's two in-plane extents holding what a
// direct read of the slice at the pass's levels gives, a pass whose levels
// hold no sample of the slice publishes nothing while the run goes on, and
// every run ends with the full-resolution plane equal to the stored samples.
// Box and slice regions cut by the data box or the view: every pass of a
// filtered field is placed as the same pass of the plain field, and each
// sample of the finest pass, mapped through the query-to-world matrix,
// lands on the cell of the stored sample it holds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/access/kolva_access_disk.h"
#include "db/kolva_volume.h"
#include "db/query/kolva_query.h"
#include "kolvaio/kolva.h"
#include "kolvaio/kolva_io.h"
#include "kolvaio/kolva_query.h"
#include "tests/executable/kolva_tool_test.h"

using namespace KolvaCpp;

namespace {

// What one published pass held.
struct Pass {
  QueryData::Version version;
  KolvaPoint dims;
  std::vector<uint8_t> samples;
};

// The passes of one run of a slice query.
struct SliceRun {
  std::vector<Pass> passes;  // every version published, in order
  bool finished = false;     // the run ended after its last pass
  int maxh = 0;
};

// Sample (x, y, z): a value that differs between neighbours on every axis.
int sampleAt(int x, int y, int z) { return (x * 7 + y * 31 + z * 101 + (x ^ y ^ z)) & 0xff; }

// The samples of a cube of n per axis, x fastest, as bytes of one type.
std::string cube(int n, bool asFloat) {
  std::string out;
  out.reserve(size_t(n) * n * n * (asFloat ? 4 : 1));
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        if (asFloat) {
          const float f = float(sampleAt(x, y, z)) - 100.0f;
          out.append(reinterpret_cast<const char*>(&f), 4);
        } else {
          out.push_back(char(sampleAt(x, y, z)));
        }
      }
  return out;
}

// The in-plane axes of a slice perpendicular to axis, in image order.
int firstAxis(int axis) { return axis == 0 ? 1 : 0; }
int secondAxis(int axis) { return axis == 2 ? 1 : 2; }

// The stored plane at coordinate c of axis, first in-plane axis fastest.
std::vector<uint8_t> storedPlane(int n, int axis, int c, bool asFloat) {
  std::vector<uint8_t> out;
  for (int b = 0; b < n; ++b)
    for (int a = 0; a < n; ++a) {
      int p[3];
      p[axis] = c;
      p[firstAxis(axis)] = a;
      p[secondAxis(axis)] = b;
      if (asFloat) {
        const float f = float(sampleAt(p[0], p[1], p[2])) - 100.0f;
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&f);
        out.insert(out.end(), bytes, bytes + 4);
      } else {
        out.push_back(uint8_t(sampleAt(p[0], p[1], p[2])));
      }
    }
  return out;
}

class SliceQueryTest : public KolvaTest::ToolTest {
 protected:
  // Creates name.idx, a cube of n samples per axis with fields, and imports
  // the raw samples into each of importFields.
  void dataset(const std::string& name, int n, const std::string& fields, const std::string& dtype,
               const std::vector<std::string>& importFields, const std::string& samples) {
    const std::string last = std::to_string(n - 1);
    const std::string box = "0 " + last + " 0 " + last + " 0 " + last;
    const std::string dims = std::to_string(n) + " " + std::to_string(n) + " " + std::to_string(n);
    auto run = convert({"--create", name + ".idx", "--box", box, "--fields", fields, "--bitsperblock", "12"});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    write(name + ".raw", samples);
    for (const std::string& field : importFields) {
      run = convert({"--import", name + ".raw", "--dtype", dtype, "--ndtype", "1", "--dims", dims, "--export",
                     name + ".idx", "--box", box, "--field", field});
      ASSERT_EQ(run.exitCode, 0) << run.out;
    }
    std::remove(file(name + ".raw").c_str());
  }

  // Runs a slice of field perpendicular to axis through coordinate c (the
  // centre preset when c < 0), from end resolution endResolution down to 0,
  // giving leave until the run ends.
  SliceRun slice(const std::string& name, const std::string& field, int axis, int c, int endResolution) {
    SliceRun result;
    auto vol = std::make_shared<Volume>();
    if (!vol->setFile(KolvaOpen(file(name + ".idx").c_str()))) {
      ADD_FAILURE() << "cannot open " << name;
      return result;
    }
    result.maxh = vol->vf->maxh;
    auto access = std::make_shared<DiskAccess>(vol->vf, "r", false, false);
    Query q(vol, access, true);
    q.requested.field = field;
    q.setSliceQuery(axis);
    if (c >= 0) q.requested.position(axis, 3) = c;
    // Window x and y along the slice's in-plane axes, two pixels per sample
    // unit (the screen level is the finest, and a point grid over the slice
    // gets one point per sample); the depth along the slice's own axis.
    const int n = KolvaBoxSize(vol->vf->box)[0];
    Matrix screen = Matrix::scale(0, 0, 0);
    screen(0, firstAxis(axis)) = 2;
    screen(1, secondAxis(axis)) = 2;
    screen(2, axis) = 1.0 / n;
    screen(3, 3) = 1;
    q.requested.screen = screen;
    q.requested.viewport = Viewport(0, 0, 2 * n, 2 * n);
    q.requested.endResolution = endResolution;
    q.start();
    for (int leave = 0; leave < 64; ++leave) {
      q.state.wait(Query::Idle);
      {
        ScopedLock lock(q.data->mutex);
        if (q.data->version != QueryData::Version() &&
            (result.passes.empty() || result.passes.back().version != q.data->version)) {
          const MemoryBlock& b = q.data->image->buffer;
          result.passes.push_back({q.data->version, q.data->image->dims, {b.data, b.data + b.size}});
        }
      }
      if (q.finished) break;
      q.allowNextPass();
    }
    result.finished = q.finished;
    return result;
  }

  // The samples of the slice box at levels 0..toh of field read straight
  // from disk, with the query's samples per axis; false when these levels
  // hold no sample of it.
  bool directRead(const std::string& name, const std::string& fieldName, int axis, int c, int toh,
                  std::vector<uint8_t>& out, KolvaPoint& nsamples) {
    KolvaFile* f = KolvaOpen(file(name + ".idx").c_str());
    if (!f) return false;
    KolvaBox box = f->box;
    box.min[axis] = box.max[axis] = c;
    KolvaField* field = KolvaFindField(f, fieldName.c_str());
    KolvaQuery* q = field ? KolvaCreateQuery(f, box, f->maxh, 0, toh) : nullptr;
    bool ok = false;
    if (q) {
      KolvaAccess* disk = KolvaCreateAccess(f, 0);
      out.assign(size_t(KolvaGetNumBytes(field->dtype, field->ndtype, q->totsamples)), 0);
      ok = disk && KolvaReadQuery(f, disk, q, field, 0.0,
                                  KolvaMakeQueryBuffers(int64_t(out.size()), out.data(), 0, nullptr)) ==
                       KOLVA_QUERY_FINISHED;
      nsamples = q->nsamples;
      if (disk) KolvaFreeAccess(disk);
      KolvaFreeQuery(f, q);
    }
    KolvaClose(f);
    return ok;
  }

  // Checks one run: every pass an image of the slice's in-plane extents;
  // with compareLevels, every pass equal to a direct read of its levels
  // (passes whose levels hold no sample of the slice are not published);
  // the last pass the stored plane.
  void expectRun(const std::string& name, const std::string& field, int n, int axis, int c, bool asFloat,
                 bool compareLevels) {
    const int at = c < 0 ? (n - 1) / 2 : c;
    SCOPED_TRACE(name + "/" + field + " axis " + std::to_string(axis) + " at " + std::to_string(at));
    const int endResolution = 6;
    SliceRun run = slice(name, field, axis, c, endResolution);
    ASSERT_FALSE(run.passes.empty());
    EXPECT_TRUE(run.finished);
    const int sampleBytes = asFloat ? 4 : 1;
    std::vector<int> seen;
    for (const Pass& p : run.passes) seen.push_back(p.version.minor);
    std::vector<int> expected;
    for (int deltah = endResolution; deltah >= 0; deltah -= 3) {
      std::vector<uint8_t> direct;
      KolvaPoint ns;
      const bool held = directRead(name, field, axis, at, run.maxh - deltah, direct, ns);
      if (!compareLevels) continue;
      if (held) expected.push_back(deltah);
      for (const Pass& p : run.passes) {
        if (p.version.minor != deltah || !held) continue;
        EXPECT_EQ(p.dims[0], ns[firstAxis(axis)]) << "deltah " << deltah;
        EXPECT_EQ(p.dims[1], ns[secondAxis(axis)]) << "deltah " << deltah;
        EXPECT_TRUE(p.samples == direct) << "deltah " << deltah;
      }
    }
    if (compareLevels) {
      EXPECT_EQ(seen, expected);
    }
    for (const Pass& p : run.passes) {
      EXPECT_EQ(p.version.major, 1);
      EXPECT_EQ(p.dims[2] * p.dims[3] * p.dims[4], 1);
      EXPECT_EQ(int64_t(p.dims[0]) * p.dims[1] * sampleBytes, int64_t(p.samples.size()))
          << "deltah " << p.version.minor;
    }
    const Pass& last = run.passes.back();
    EXPECT_EQ(last.version.minor, 0);
    EXPECT_EQ(last.dims[0], n);
    EXPECT_EQ(last.dims[1], n);
    EXPECT_TRUE(last.samples == storedPlane(n, axis, at, asFloat));
  }

  KolvaTest::TestApplication app;
};

TEST_F(SliceQueryTest, SlicesOfA64CubeEndWithTheStoredPlane) {
  const int n = 64;
  dataset("cube", n, "plain 1*uint8 + same 1*uint8 filter(identity)", "uint8", {"plain", "same"},
          cube(n, false));
  // A field stored filtered: the passes undo the wavelet level by level.
  dataset("haar", n, "data 1*float32 filter(continousdehaar)", "float32", {"data"}, cube(n, true));
  auto run = wavelet({"haar.idx"});
  ASSERT_EQ(run.exitCode, 0) << run.out;

  for (int axis = 0; axis < 3; ++axis) {
    for (int c : {-1, 0, 1, 17, 32, 63}) {
      // The plain field reads a point grid where a level holds no sample of
      // the slice: only box passes are compared level by level.
      expectRun("cube", "plain", n, axis, c, false, c % 2 == 0);
      // The identity filter changes no sample: every pass is the plain read
      // of its levels.
      expectRun("cube", "same", n, axis, c, false, true);
      expectRun("haar", "data", n, axis, c, true, false);
    }
  }
}

TEST_F(SliceQueryTest, SlicesOfA512CubeEndWithTheStoredPlane) {
  const int n = 512;
  dataset("big", n, "plain 1*uint8 + same 1*uint8 filter(identity)", "uint8", {"plain", "same"},
          cube(n, false));
  for (int axis = 0; axis < 3; ++axis) {
    for (int c : {-1, 1, 256, 511}) {
      expectRun("big", "plain", n, axis, c, false, c % 2 == 0);
      expectRun("big", "same", n, axis, c, false, true);
    }
  }
}

// Placed regions: sample (x, y, z) of a cube of n per axis holds 1 + its index
// as a float, so that every value names the one sample it was stored at (0
// is no sample).
std::string indexCube(int n) {
  std::string out;
  out.reserve(size_t(n) * n * n * 4);
  for (int64_t i = 0; i < int64_t(n) * n * n; ++i) {
    const float f = float(i + 1);
    out.append(reinterpret_cast<const char*>(&f), 4);
  }
  return out;
}

struct BoxPass {
  QueryData::Version version;
  KolvaPoint dims;
  Matrix query2world;
  std::vector<float> values;
};

class BoxQueryTest : public SliceQueryTest {
 protected:
  // A region of type (the unit cube or square placed by position) seen one
  // pixel per sample unit through viewport: every pass published from end
  // resolution 9 (four passes on a 3-D data set) down to 0.
  std::vector<BoxPass> run(const std::string& name, const std::string& field, int type,
                           const Matrix& position, const Viewport& viewport) {
    std::vector<BoxPass> passes;
    auto vol = std::make_shared<Volume>();
    if (!vol->setFile(KolvaOpen(file(name + ".idx").c_str()))) {
      ADD_FAILURE() << "cannot open " << name;
      return passes;
    }
    const int n = KolvaBoxSize(vol->vf->box)[2];
    auto access = std::make_shared<DiskAccess>(vol->vf, "r", false, false);
    Query q(vol, access, true);
    q.requested.field = field;
    q.requested.type = type;
    q.requested.position = position;
    q.requested.screen = Matrix::scale(1, 1, 1.0 / n);
    q.requested.viewport = viewport;
    q.requested.endResolution = 9;
    q.start();
    for (int leave = 0; leave < 16; ++leave) {
      q.state.wait(Query::Idle);
      {
        ScopedLock lock(q.data->mutex);
        if (q.data->version != QueryData::Version() &&
            (passes.empty() || passes.back().version != q.data->version)) {
          const MemoryBlock& b = q.data->image->buffer;
          BoxPass p{q.data->version, q.data->image->dims, q.data->query2world, {}};
          p.values.resize(size_t(b.size / 4));
          std::memcpy(p.values.data(), b.data, p.values.size() * 4);
          passes.push_back(std::move(p));
        }
      }
      if (q.finished) break;
      q.allowNextPass();
    }
    EXPECT_TRUE(q.finished);
    return passes;
  }

  // Checks where a pass puts the samples of a cube of n per axis: each
  // image sample, its cell mapped through the query-to-world matrix, must
  // hold a stored sample inside the image's world box; with finest, the
  // stored sample whose own cell is that cell.
  static void expectPlaced(const BoxPass& p, int n, bool finest) {
    SCOPED_TRACE("deltah " + std::to_string(p.version.minor));
    const int64_t count = int64_t(p.dims[0]) * p.dims[1] * p.dims[2];
    ASSERT_EQ(p.dims[3] * p.dims[4], 1);
    ASSERT_EQ(int64_t(p.values.size()), count);
    const Point3d lo = p.query2world.transformPoint(Point3d(0, 0, 0));
    const Point3d hi = p.query2world.transformPoint(Point3d(1, 1, 1));
    int64_t misplaced = 0;
    std::string first;
    int64_t at = 0;
    for (int k = 0; k < p.dims[2]; ++k)
      for (int j = 0; j < p.dims[1]; ++j)
        for (int i = 0; i < p.dims[0]; ++i, ++at) {
          const double v = p.values[size_t(at)];
          const int64_t id = int64_t(std::llround(v)) - 1;
          const int64_t held[3] = {id % n, (id / n) % n, id / (int64_t(n) * n)};
          const Point3d a = p.query2world.transformPoint(
              Point3d(double(i) / p.dims[0], double(j) / p.dims[1], double(k) / p.dims[2]));
          const Point3d b = p.query2world.transformPoint(
              Point3d(double(i + 1) / p.dims[0], double(j + 1) / p.dims[1], double(k + 1) / p.dims[2]));
          bool ok = std::fabs(v - std::round(v)) < 0.01 && id >= 0 && id < int64_t(n) * n * n;
          for (int axis = 0; axis < 3 && ok; ++axis) {
            const double c = double(held[axis]);
            const double cellLo = std::min(a.at(axis), b.at(axis)), cellHi = std::max(a.at(axis), b.at(axis));
            ok = c >= std::min(lo.at(axis), hi.at(axis)) && c < std::max(lo.at(axis), hi.at(axis));
            if (finest) ok = ok && std::fabs(cellLo - c) < 1e-9 && std::fabs(cellHi - (c + 1)) < 1e-9;
          }
          if (!ok && misplaced++ == 0) {
            first = "image sample (" + std::to_string(i) + "," + std::to_string(j) + "," + std::to_string(k) +
                    ") holds " + std::to_string(v) + " in the cell " + a.toString() + " - " + b.toString();
          }
        }
    EXPECT_EQ(misplaced, 0) << first << " (image " << p.dims[0] << "x" << p.dims[1] << "x" << p.dims[2]
                            << " placed on " << lo.toString() << " - " << hi.toString() << ")";
  }
};

TEST_F(BoxQueryTest, RegionsCutByTheDataOrTheViewArePlacedWhereTheirSamplesAre) {
  const int n = 32;
  dataset("box", n,
          "plain 1*float32 + same 1*float32 filter(identity) + haar 1*float32 filter(continousdehaar)",
          "float32", {"plain", "same", "haar"}, indexCube(n));
  auto wavelets = wavelet({"box.idx", "--field", "haar"});
  ASSERT_EQ(wavelets.exitCode, 0) << wavelets.out;

  struct Region {
    const char* name;
    int type;
    Matrix position;
    Viewport viewport;
  };
  const int box = QueryParameters::TypeBox, slice = QueryParameters::TypeSlice;
  const Region regions[] = {
      {"partly outside the data", box, Matrix::translate(-6, 5, 9) * Matrix::scale(30, 20, 30),
       Viewport(0, 0, n, n)},
      {"partly outside the view", box, Matrix::translate(3, 5, 9) * Matrix::scale(26, 20, 15),
       Viewport(9, 3, 14, n)},
      {"inside both, off the filter cells", box, Matrix::translate(5, 3, 7) * Matrix::scale(17, 21, 13),
       Viewport(0, 0, n, n)},
      // Seen through a narrow window: the first, coarse pass holds one
      // sample across, later passes more.
      {"box in a narrow window", box, Matrix::translate(2, 4, 6) * Matrix::scale(25, 20, 20),
       Viewport(7, 0, 7, n)},
      {"slice in a narrow window", slice, Matrix::translate(0, 0, 16) * Matrix::scale(31, 31, 1),
       Viewport(7, 0, 7, n)},
  };
  for (const Region& region : regions) {
    SCOPED_TRACE(region.name);
    // The plain field is the reference: its passes are placed on their own
    // samples.
    const std::vector<BoxPass> plain = run("box", "plain", region.type, region.position, region.viewport);
    ASSERT_EQ(plain.size(), 4u);
    for (const BoxPass& p : plain) expectPlaced(p, n, p.version.minor == 0);

    for (const char* field : {"same", "haar"}) {
      SCOPED_TRACE(field);
      const std::vector<BoxPass> passes = run("box", field, region.type, region.position, region.viewport);
      ASSERT_EQ(passes.size(), plain.size());
      for (size_t i = 0; i < passes.size(); ++i) {
        SCOPED_TRACE("pass " + std::to_string(i));
        EXPECT_EQ(passes[i].version, plain[i].version);
        EXPECT_TRUE(KolvaPointEqual(passes[i].dims, plain[i].dims))
            << passes[i].dims[0] << "x" << passes[i].dims[1] << "x" << passes[i].dims[2] << " against "
            << plain[i].dims[0] << "x" << plain[i].dims[1] << "x" << plain[i].dims[2];
        EXPECT_EQ(passes[i].query2world, plain[i].query2world);
        // The identity filter changes no value: every pass shows what the
        // plain field shows.
        if (std::string(field) == "same") {
          EXPECT_TRUE(passes[i].values == plain[i].values);
        }
      }
      expectPlaced(passes.back(), n, true);
    }
  }
}

}  // namespace

// Region setup: clipping a slice or a box to the data and the view, the
// screen level, box and point queries with their query-to-world matrices,
// the point grid, filter-aligned boxes, and the geometry helpers they use.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "db/query/kolva_query.h"
#include "tests/db/query/kolva_query_testing.h"
#include "tests/support/kolva_test_datasets.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;
using KolvaTest::headerText;
using KolvaTest::KolvaFilePtr;
using KolvaTest::parseHeader;

namespace {

void expectMatrix(const Matrix& m, const Matrix& want, const std::string& what) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(m.mat[i], want.mat[i], 1e-9) << what << " element " << i;
}

KolvaBox box3(int x0, int y0, int z0, int x1, int y1, int z1) {
  return KolvaBoxMake(x0, y0, z0, 0, 0, x1, y1, z1, 0, 0);
}

void expectBox(const KolvaBox& b, const KolvaBox& want) {
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(b.min[k], want.min[k]) << "axis " << k;
    EXPECT_EQ(b.max[k], want.max[k]) << "axis " << k;
  }
}

class RegionTest : public ::testing::Test {
 protected:
  // 512 x 512 x 512 (header only: the region setup reads no block).
  KolvaFilePtr cube512() {
    return parseHeader(
        headerText("0 511 0 511 0 511", "data 1*uint8", "V012012012012012012012012012", 16, 256));
  }
  // A query over `file` with the slice or box presets of the thread's
  // Query (built without starting it).
  static Volume::Ptr volumeOf(KolvaFilePtr& f) {
    auto v = std::make_shared<Volume>();
    v->setFile(f.release());
    return v;
  }
  // Sample coordinates to window pixels one to one, depth over the data's z.
  static Matrix screenFor(double depth) { return Matrix::scale(1, 1, 1.0 / depth); }

  KolvaTest::TestApplication app;
};

TEST_F(RegionTest, GeometryHelpers) {
  Matrix m = Matrix::fromAxes(Point3d(1, 2, 3), Point3d(4, 0, 0), Point3d(0, 5, 0), Point3d(0, 0, 6));
  expectMatrix(m, Matrix(4, 0, 0, 1, 0, 5, 0, 2, 0, 0, 6, 3, 0, 0, 0, 1), "fromAxes");
  EXPECT_TRUE(m.isAxisAligned());
  EXPECT_TRUE(
      Matrix::fromAxes(Point3d(), Point3d(0, 4, 0), Point3d(0, 0, 5), Point3d(6, 0, 0)).isAxisAligned());
  EXPECT_FALSE(
      Matrix::fromAxes(Point3d(), Point3d(1, 1, 0), Point3d(0, 0, 5), Point3d(6, 0, 0)).isAxisAligned());
  EXPECT_TRUE(Matrix::scale(0, 0, 0).isAxisAligned());

  Box3d a(0, 0, 0, 4, 4, 4), b(2, -1, 3, 6, 2, 9);
  Box3d i = a.getIntersection(b);
  EXPECT_EQ(i.toString(), "2 0 3 4 2 4");
  EXPECT_LT(a.getIntersection(Box3d(5, 5, 5, 6, 6, 6)).p2.x, a.getIntersection(Box3d(5, 5, 5, 6, 6, 6)).p1.x);

  // The plane x <= 10 in the frame of M = translate(5, 0, 0) x scale(2, 1, 1)
  // is u <= 2.5 in the unit frame.
  double plane[4] = {1, 0, 0, -10};
  transformPlane(plane, Matrix::translate(5, 0, 0) * Matrix::scale(2, 1, 1));
  EXPECT_DOUBLE_EQ(plane[0], 1);
  EXPECT_DOUBLE_EQ(plane[3], -2.5);
  double zero[4] = {0, 0, 0, 3};
  transformPlane(zero, Matrix::scale(0, 0, 0));
  EXPECT_DOUBLE_EQ(zero[3], 3);

  EXPECT_EQ(Matrix(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0.5, 1).toString(),
            "1 2 3 4 5 6 7 8 9 10 11 12 0 0 0.5 1");
}

TEST_F(RegionTest, SliceThroughTheMiddleFullyInView) {
  KolvaFilePtr f = cube512();
  ASSERT_TRUE(f);
  KolvaFile* vf = f.get();
  Volume::Ptr vol = volumeOf(f);
  Query query(vol, nullptr, false);
  query.setSliceQuery(2);
  EXPECT_EQ(query.requested.type, QueryParameters::TypeSlice);
  EXPECT_TRUE(query.requested.changed);

  Matrix P = query.requested.position;
  int endh = -2;
  RefCountedKolvaQuery::Ptr q =
      buildQuery(vf, QueryParameters::TypeSlice, P, screenFor(512), Viewport(0, 0, 512, 512), vf->maxh, 0,
                 kAllowBoxQuery | kAllowLocQuery, false, &endh);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->c_query()->mode, KOLVA_QUERY_FASTLOOP);
  expectBox(q->c_query()->user_box, box3(0, 0, 255, 511, 511, 255));
  EXPECT_EQ(endh, vf->maxh);  // one sample per pixel
  EXPECT_EQ(q->c_query()->toh, vf->maxh);
  expectMatrix(P, Matrix(512, 0, 0, 0, 0, 512, 0, 0, 0, 0, 1, 255, 0, 0, 0, 1), "query2world");

  // deltah lowers the last level; beyond the screen level it is 0.
  P = query.requested.position;
  q = buildQuery(vf, QueryParameters::TypeSlice, P, screenFor(512), Viewport(0, 0, 512, 512), vf->maxh, 6, 3,
                 false);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->c_query()->toh, vf->maxh - 6);
  P = query.requested.position;
  q = buildQuery(vf, QueryParameters::TypeSlice, P, screenFor(512), Viewport(0, 0, 512, 512), vf->maxh, 100,
                 3, false);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->c_query()->toh, 0);
  EXPECT_EQ(q->c_query()->totsamples, 1);
}

TEST_F(RegionTest, SlicePerpendicularToXPutsYFirst) {
  KolvaFilePtr f = cube512();
  ASSERT_TRUE(f);
  KolvaFile* vf = f.get();
  Volume::Ptr vol = volumeOf(f);
  Query query(vol, nullptr, false);
  query.setSliceQuery(0);
  // The screen shows y across and z up: a rotation of the data axes.
  Matrix screen(0, 1, 0, 0, 0, 0, 1, 0, 1.0 / 512, 0, 0, 0, 0, 0, 0, 1);
  Matrix P = query.requested.position;
  RefCountedKolvaQuery::Ptr q = buildQuery(vf, 2, P, screen, Viewport(0, 0, 512, 512), vf->maxh, 0, 3, false);
  ASSERT_TRUE(q);
  expectBox(q->c_query()->user_box, box3(255, 0, 0, 255, 511, 511));
  EXPECT_EQ(q->c_query()->nsamples[0], 1);
  expectMatrix(P, Matrix(0, 0, 1, 255, 512, 0, 0, 0, 0, 512, 0, 0, 0, 0, 0, 1), "query2world");
}

TEST_F(RegionTest, RegionsThatReadNothing) {
  KolvaFilePtr f = cube512();
  ASSERT_TRUE(f);
  KolvaFile* vf = f.get();
  const Viewport view(0, 0, 512, 512);
  Matrix P;
  // Type 0 (the default parameters) describes no region.
  EXPECT_FALSE(buildQuery(vf, 0, P, screenFor(512), view, vf->maxh, 0, 3, false));
  // A box entirely outside the data box.
  P = Matrix::translate(600, 0, 0) * Matrix::scale(10, 10, 10);
  EXPECT_FALSE(buildQuery(vf, 3, P, screenFor(512), view, vf->maxh, 0, 3, false));
  // A box inside the data but outside the window.
  P = Matrix::scale(100, 100, 100);
  EXPECT_FALSE(
      buildQuery(vf, 3, P, Matrix::translate(1000, 0, 0) * screenFor(512), view, vf->maxh, 0, 3, false));
}

TEST_F(RegionTest, BoxHalfOutsideTheWindowCoversTheVisibleHalf) {
  KolvaFilePtr f = parseHeader(headerText("0 63 0 63 0 63", "data 1*uint8", "V012012012012012012", 9, 16));
  ASSERT_TRUE(f);
  KolvaFile* vf = f.get();
  Matrix P = Matrix::scale(63, 63, 63);
  // The window shows x from 31.5 on: the pixels are x - 31.5.
  Matrix screen = Matrix::translate(-31.5, 0, 0) * screenFor(64);
  RefCountedKolvaQuery::Ptr q = buildQuery(vf, 3, P, screen, Viewport(0, 0, 64, 64), vf->maxh, 0, 3, false);
  ASSERT_TRUE(q);
  expectBox(q->c_query()->user_box, box3(31, 0, 0, 63, 63, 63));
  // One unit cell per sample: 33 samples along x from 31.
  expectMatrix(P, Matrix(33, 0, 0, 31, 0, 64, 0, 0, 0, 0, 64, 0, 0, 0, 0, 1), "query2world");
}

TEST_F(RegionTest, CornerWithinTheToleranceCountsAsInside) {
  KolvaFilePtr f = parseHeader(headerText("0 63 0 63 0 63", "data 1*uint8", "V012012012012012012", 9, 16));
  ASSERT_TRUE(f);
  KolvaFile* vf = f.get();
  const double data[6] = {0, 0, 0, 63, 63, 63};
  Matrix out;
  // The unit cube reaches 0.00005 unit beyond the data box's maximum x.
  Matrix M = Matrix::scale(63.0 * 1.00005, 63, 63);
  ASSERT_TRUE(clipQueryRegion(vf, 3, out, M, data));
  expectMatrix(out, Matrix(), "within tolerance: the whole cube");
  // Half the cube beyond the data box: its lower half remains.
  M = Matrix::scale(126, 63, 63);
  ASSERT_TRUE(clipQueryRegion(vf, 3, out, M, data));
  expectMatrix(out, Matrix::scale(0.5, 1, 1), "half");
  EXPECT_FALSE(clipQueryRegion(vf, 7, out, M, data));
  // A slice through the middle of z, tilted about x, cut to the data.
  Matrix S = Matrix::translate(0, 0, 31.5) * Matrix::scale(63, 63, 1);
  ASSERT_TRUE(clipQueryRegion(vf, 2, out, S, data));
  expectMatrix(out, Matrix(), "slice inside");
  S = Matrix::translate(-63, 0, 31.5) * Matrix::scale(126, 63, 1);
  ASSERT_TRUE(clipQueryRegion(vf, 2, out, S, data));
  expectMatrix(out, Matrix(0.5, 0, 0, 0.5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1), "slice half");
  S = Matrix::translate(0, 0, 70) * Matrix::scale(63, 63, 1);
  EXPECT_FALSE(clipQueryRegion(vf, 2, out, S, data));
}

TEST_F(RegionTest, ScreenLevelFollowsSamplesPerPixel) {
  KolvaFilePtr f = cube512();
  ASSERT_TRUE(f);
  KolvaFile* vf = f.get();
  Matrix P = Matrix::translate(0, 0, 255.5) * Matrix::scale(511, 511, 1);
  EXPECT_EQ(guessEndh(vf, 2, P, screenFor(512)), vf->maxh);
  // Four sample units per pixel: two positions of x (and of y) fewer.
  // Positions 27, 26, 25 name z, y, x: the x at 25 halves 4 to 2, the x at
  // 22 halves it to 1, so the level is 21.
  EXPECT_EQ(guessEndh(vf, 2, P, Matrix::scale(0.25, 0.25, 1.0 / 512)), 21);
  // Finer than one sample per pixel stays at the maximum level.
  EXPECT_EQ(guessEndh(vf, 2, P, Matrix::scale(4, 4, 1.0 / 512)), vf->maxh);
  // Everything on one pixel: the maximum level.
  EXPECT_EQ(guessEndh(vf, 2, P, Matrix::scale(0, 0, 0)), vf->maxh);
}

TEST_F(RegionTest, TiltedSliceBecomesAPointQuery) {
  KolvaFilePtr f = parseHeader(headerText("0 63 0 63 0 63", "data 1*uint8", "V012012012012012012", 9, 16));
  ASSERT_TRUE(f);
  KolvaFile* vf = f.get();
  // A slice through the data's centre, rotated about x.
  Matrix P = Matrix::translate(0, 31.5, 31.5) * Matrix::rotate(Point3d(1, 0, 0), 0.3) *
             Matrix::translate(0, -31.5, 0) * Matrix::scale(63, 63, 1);
  ASSERT_FALSE(P.isAxisAligned());
  Matrix screen = screenFor(64);
  Matrix region = P;
  RefCountedKolvaQuery::Ptr q =
      buildQuery(vf, 2, region, screen, Viewport(0, 0, 64, 64), vf->maxh, 0, 3, false);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->c_query()->mode, KOLVA_QUERY_LOCBYLOC);
  const KolvaPoint n = q->c_query()->nsamples;
  EXPECT_EQ(n[2], 1);
  // One point per pixel along u (63 pixels wide) and v (about 63 cos 0.3).
  EXPECT_EQ(n[0], 63);
  EXPECT_GE(n[1], 55);
  EXPECT_LE(n[1], 63);
  // At level 6 (4 x 4 x 4 samples of the power-of-two grid) never more
  // points than samples.
  KolvaPoint coarse = guessLocDims(vf, 2, region, screen, 6);
  EXPECT_EQ(coarse[0], 4);
  EXPECT_LE(coarse[1], 4);
  EXPECT_EQ(coarse[2], 1);

  // The point list runs over the region, both ends included, u fastest.
  MemoryBlock locs;
  ASSERT_TRUE(createLocs(vf, q, region, locs));
  EXPECT_EQ(locs.size, int64_t(sizeof(KolvaPoint)) * q->c_query()->totsamples);
  const KolvaPoint* pts = reinterpret_cast<const KolvaPoint*>(locs.data);
  const Point3d first = region.transformPoint(Point3d(0, 0, 0));
  const Point3d lastU = region.transformPoint(Point3d(1, 0, 0));
  const Point3d last = region.transformPoint(Point3d(1, 1, 0));
  EXPECT_EQ(pts[0][0], int(first.x));
  EXPECT_EQ(pts[0][1], int(first.y));
  EXPECT_NEAR(pts[n[0] - 1][0], int(lastU.x), 1);
  EXPECT_NEAR(pts[q->c_query()->totsamples - 1][1], int(last.y), 1);
  EXPECT_NEAR(pts[q->c_query()->totsamples - 1][2], int(last.z), 1);
  EXPECT_EQ(pts[1][3], 0);
  EXPECT_FALSE(createLocs(vf, nullptr, region, locs));

  // Only box queries allowed: none for a tilted region unless forced.
  region = P;
  EXPECT_FALSE(buildQuery(vf, 2, region, screen, Viewport(0, 0, 64, 64), vf->maxh, 0, kAllowBoxQuery, false));
  region = P;
  q = buildQuery(vf, 2, region, screen, Viewport(0, 0, 64, 64), vf->maxh, 0, kAllowBoxQuery, true);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->c_query()->mode, KOLVA_QUERY_FASTLOOP);
}

TEST_F(RegionTest, FilterAlignedBoxes) {
  KolvaFilePtr f = parseHeader(headerText("0 6 0 4", "data 1*uint8", "V010101", 2, 16));
  ASSERT_TRUE(f);
  KolvaFile* vf = f.get();
  const KolvaBox data = KolvaGetBox(vf, vf->maxh);
  // Level 0: the step is the whole power-of-two extent times 2.
  expectBox(alignBoxToFilter(vf, KolvaBoxMake(3, 2, 0, 0, 0, 3, 2, 0, 0, 0), vf->maxh, 0, 2), data);
  // Level 6 (the finest, axis y): step (1, 2): y widened to whole pairs.
  KolvaPoint s = getFilterStep(vf, vf->maxh, 6, 2);
  EXPECT_EQ(s[0], 1);
  EXPECT_EQ(s[1], 2);
  expectBox(alignBoxToFilter(vf, KolvaBoxMake(3, 1, 0, 0, 0, 4, 2, 0, 0, 0), vf->maxh, 6, 2),
            KolvaBoxMake(3, 0, 0, 0, 0, 4, 3, 0, 0, 0));
  // Level 3 (axis x): step (4, 4); clipped to the data box.
  expectBox(alignBoxToFilter(vf, KolvaBoxMake(5, 3, 0, 0, 0, 6, 4, 0, 0, 0), vf->maxh, 3, 2),
            KolvaBoxMake(4, 0, 0, 0, 0, 6, 4, 0, 0, 0));
  // Outside the data box: returned invalid.
  EXPECT_FALSE(
      KolvaBoxIsValid(alignBoxToFilter(vf, KolvaBoxMake(9, 0, 0, 0, 0, 9, 0, 0, 0, 0), vf->maxh, 3, 2)));
}

TEST_F(RegionTest, PresetsOfTheQuery) {
  KolvaFilePtr f = parseHeader(headerText("0 63 0 31 0 0", "data 1*uint8", "V01010101010", 9, 16));
  ASSERT_TRUE(f);
  Volume::Ptr vol = volumeOf(f);
  Query query(vol, nullptr, false);
  EXPECT_EQ(query.requested.field, "data");
  EXPECT_EQ(query.requested.endResolution, -1);
  EXPECT_EQ(query.requested.levelFactor, 3);
  query.setSliceQuery(2);
  // Extents below 1 count as 1.
  expectMatrix(query.requested.position, Matrix(63, 0, 0, 0, 0, 31, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1), "slice z");
  query.setSliceQuery(1);
  expectMatrix(query.requested.position, Matrix(63, 0, 0, 0, 0, 0, 31, 15.5, 0, 1, 0, 0, 0, 0, 0, 1),
               "slice y");
  query.requested.changed = false;
  query.setSliceQuery(5);
  EXPECT_TRUE(query.requested.changed);
  expectMatrix(query.requested.position, Matrix(63, 0, 0, 0, 0, 0, 31, 15.5, 0, 1, 0, 0, 0, 0, 0, 1),
               "unchanged");
  query.setBoxQuery(0.5);
  EXPECT_EQ(query.requested.type, QueryParameters::TypeBox);
  expectMatrix(query.requested.position, Matrix(31.5, 0, 0, 15.75, 0, 15.5, 0, 7.75, 0, 0, 0, 0, 0, 0, 0, 1),
               "box");
  EXPECT_TRUE(query.aborted);
}

TEST_F(RegionTest, QueryDataCopies) {
  QueryData a, b;
  a.version = {4, 3};
  a.query2world = Matrix::scale(2, 2, 2);
  a.position = Matrix::translate(1, 2, 3);
  a.image->dtype = KOLVA_DTYPE_UINT8;
  a.image->ndtype = 1;
  a.image->dims = KolvaPointFill(1);
  a.image->dims[0] = 3;
  ASSERT_TRUE(a.image->buffer.resize(3));
  std::memcpy(a.image->buffer.data, "abc", 3);
  ASSERT_TRUE(b.copyFrom(a));
  EXPECT_EQ(b.version, a.version);
  EXPECT_EQ(b.query2world, a.query2world);
  EXPECT_EQ(b.position, a.position);
  ASSERT_TRUE(b.image);
  EXPECT_NE(b.image, a.image);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.image->buffer.data), 3), "abc");
  // A source without an image gives an empty pointer.
  a.image.reset();
  a.version = {5, 0};
  ASSERT_TRUE(b.copyFrom(a));
  EXPECT_FALSE(b.image);
  EXPECT_EQ(b.version.major, 5);
}

}  // namespace

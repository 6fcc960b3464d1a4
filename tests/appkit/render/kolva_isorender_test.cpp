// IsoRender on an offscreen context: the slab plan of the marching-cube
// budget, slabs that together give exactly one direct extraction, the iso
// value across data versions and before data, the draw budget in whole
// batches, colours and ranges, and a lit surface read back.
#include "appkit/render/kolva_isorender.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "opengl/kolva_texture.h"
#include "tests/appkit/render/kolva_render_testing.h"
#include "tests/support/kolva_test_gl.h"

using namespace KolvaCpp;
using namespace KolvaRenderTesting;

namespace {

using Triangle = std::array<float, 9>;

// The triangles of batches, sorted (slabs visit cells in another order than
// one run over the whole grid).
std::vector<Triangle> sortedTriangles(const std::vector<MarchingCubeBase::TriangleBatch::Ptr>& batches) {
  std::vector<Triangle> out;
  for (const auto& b : batches) {
    const float* v = b->getVertices();
    for (int64_t t = 0; t < b->getNumTriangles(); ++t) {
      Triangle tri;
      std::copy(v + 9 * t, v + 9 * t + 9, tri.begin());
      out.push_back(tri);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The distance of every sample of an n^3 grid from its centre.
std::vector<float> sphere(int n) {
  std::vector<float> v;
  const double c = (n - 1) / 2.0;
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        v.push_back(float(std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c))));
  return v;
}

class IsoRenderTest : public KolvaTest::GLFixture {
 protected:
  void SetUp() override {
    GLFixture::SetUp();
    data = std::make_shared<QueryData>();
  }

  // Publishes a grid of n^3 one-component samples placed on 0..64.
  void publishBytes(int major, int n, uint8_t value) {
    publish(*data, major, 0, Matrix::scale(64, 64, 64), KOLVA_DTYPE_UINT8, 1, {n, n, n},
            std::string(size_t(n) * n * n, char(value)));
  }
  void publishFloats(int major, int n, const std::vector<float>& values) {
    publish(*data, major, 0, Matrix::scale(64, 64, 64), KOLVA_DTYPE_FLOAT32, 1, {n, n, n},
            floatBytes(values));
  }

  // doWork until it answers false; the number of true answers.
  static int stepsUntilDone(IsoRender& render) {
    int steps = 0;
    while (render.doWork(nullptr)) ++steps;
    unbindPackBuffer();
    return steps;
  }

  std::shared_ptr<QueryData> data;
};

TEST_F(IsoRenderTest, TheMarchingCubeBudgetCutsTheGridIntoSlabsOfWholePlanes) {
  // 983040 / (256 x 256 x 15) = one plane of cells per step.
  IsoRender render(&gl, 983040, 0);
  publishBytes(1, 256, 0);
  ASSERT_TRUE(render.setData(data));
  EXPECT_EQ(render.from, Point3d(0, 0, 0));
  EXPECT_EQ(render.to, Point3d(1, 255, 255));
  EXPECT_EQ(stepsUntilDone(render), 254);
  EXPECT_FALSE(render.doWork(nullptr));  // no work left
  unbindPackBuffer();

  // Without a budget one step takes the whole grid.
  IsoRender whole(&gl, 0, 0);
  ASSERT_TRUE(whole.setData(data));
  EXPECT_EQ(whole.to, Point3d(255, 255, 255));
  EXPECT_EQ(stepsUntilDone(whole), 0);
  EXPECT_FALSE(whole.from.x <= whole.to.x);
}

TEST_F(IsoRenderTest, SlabsTogetherGiveExactlyOneDirectRun) {
  const int n = 24;
  const std::vector<float> field = sphere(n);
  IsoRender render(&gl, n * n * 15 * 3, 0);  // three planes of cells per slab
  publishFloats(1, n, field);
  ASSERT_TRUE(render.setData(data));
  render.setIsoValue(7.3);
  EXPECT_EQ(stepsUntilDone(render), 7);  // cells 0..22 in slabs of 3

  MarchingCube<float> direct;
  direct.batchSize = 16384;
  ASSERT_TRUE(direct.run(n, n, n, field.data(), 7.3, Point3d(0, 0, 0), Point3d(n - 1, n - 1, n - 1)));
  const std::vector<Triangle> expected = sortedTriangles(direct.batches);
  ASSERT_GT(expected.size(), 500u);
  EXPECT_TRUE(sortedTriangles(render.marchingCube.batches) == expected);
}

TEST_F(IsoRenderTest, NewDataWithoutAGivenValueTakesTheTypesDefault) {
  IsoRender render(&gl, 0, 0);
  publishBytes(1, 4, 9);
  EXPECT_TRUE(render.setData(data));
  EXPECT_EQ(render.getIsoValue(), 127);
  stepsUntilDone(render);

  std::vector<float> values(27, 5.0f);
  values[3] = 2.0f;
  values[20] = 10.0f;
  publishFloats(2, 3, values);
  EXPECT_TRUE(render.setData(data));
  EXPECT_EQ(render.getIsoValue(), 6.0);
  EXPECT_TRUE(render.marchingCube.batches.empty());
  EXPECT_EQ(render.from, Point3d(0, 0, 0));
  EXPECT_EQ(render.drawnBatches, 0);
  EXPECT_FALSE(render.setData(data));  // the same version again
}

TEST_F(IsoRenderTest, AnEqualIsoValueChangesNothingAndAnotherRestartsTheExtraction) {
  const int n = 16;
  IsoRender render(&gl, 0, 0);
  publishFloats(1, n, sphere(n));
  ASSERT_TRUE(render.setData(data));
  render.setIsoValue(5);
  stepsUntilDone(render);
  const size_t batches = render.marchingCube.batches.size();
  ASSERT_GT(batches, 0u);
  render.drawnBatches = 1;

  EXPECT_EQ(render.setIsoValue(5), 5);
  EXPECT_EQ(render.marchingCube.batches.size(), batches);
  EXPECT_EQ(render.drawnBatches, 1);
  EXPECT_FALSE(render.doWork(nullptr));
  unbindPackBuffer();

  EXPECT_EQ(render.setIsoValue(3), 3);
  EXPECT_TRUE(render.marchingCube.batches.empty());
  EXPECT_EQ(render.drawnBatches, 0);
  EXPECT_EQ(render.from, Point3d(0, 0, 0));
  stepsUntilDone(render);
  EXPECT_FALSE(render.marchingCube.batches.empty());
}

TEST_F(IsoRenderTest, AValueGivenBeforeDataIsStoredAndSurvivesLaterVersions) {
  IsoRender render(&gl, 983040, 0);
  EXPECT_EQ(render.setIsoValue(42), 42);
  EXPECT_EQ(render.setIsoValue(43), 43);  // twice before data: only stored
  EXPECT_FALSE(render.doWork(nullptr));
  EXPECT_TRUE(render.noData);

  publishBytes(1, 8, 50);
  EXPECT_TRUE(render.setData(data));
  EXPECT_FALSE(render.noData);
  EXPECT_EQ(render.getIsoValue(), 43);
  EXPECT_EQ(render.from, Point3d(0, 0, 0));
  publishBytes(2, 8, 60);
  EXPECT_TRUE(render.setData(data));
  EXPECT_EQ(render.getIsoValue(), 43);
}

TEST_F(IsoRenderTest, TheDrawBudgetDrawsWholeBatchesFrameByFrame) {
  auto render = std::make_shared<IsoRender>(&gl, 0, 3 * 16384);
  publishBytes(1, 4, 0);
  FrameDriver driver(gl, fixedView(64, 64, 0, 64, 0, 64, 0.5, 200, Matrix::translate(0, 0, -100)),
                     std::make_shared<Camera>());
  driver.add(render, data);
  driver.tick();  // the data taken, its one slab extracted (no triangle)
  unbindPackBuffer();
  EXPECT_FALSE(driver.redisplayRequested);
  ASSERT_TRUE(render->marchingCube.batches.empty());
  for (int b = 0; b < 4; ++b) {
    auto batch = std::make_shared<MarchingCubeBase::TriangleBatch>();
    ASSERT_TRUE(batch->resize(16384));
    batch->vertices.fill(0);
    render->marchingCube.batches.push_back(batch);
  }
  driver.redisplay(true);
  std::vector<bool> answers;
  for (int frame = 0; frame < 10 && driver.tick(); ++frame) answers.push_back(driver.redisplayRequested);
  EXPECT_EQ(answers, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(render->drawnBatches, 4);
  render->restartDraw();
  EXPECT_EQ(render->drawnBatches, 0);
}

TEST_F(IsoRenderTest, ColoursAndRanges) {
  IsoRender render(&gl, 0, 0);
  // A random opaque colour, the back at half of it.
  const Color front = render.frontMaterial.diffuse;
  EXPECT_EQ(front.a, 1.0f);
  EXPECT_EQ(render.backMaterial.diffuse, Color(front.r / 2, front.g / 2, front.b / 2, 1));
  EXPECT_EQ(render.frontMaterial.specular, Color(0.6f, 0.6f, 0.6f, 1));
  render.setColor(0.8f, 0.6f, 0.4f, 0.5f);
  EXPECT_EQ(render.frontMaterial.diffuse, Color(0.8f, 0.6f, 0.4f, 0.5f));
  EXPECT_EQ(render.backMaterial.diffuse, Color(0.4f, 0.3f, 0.2f, 0.5f));

  double lo = -1, hi = -1;
  render.getRange(lo, hi);
  EXPECT_EQ(std::make_pair(lo, hi), std::make_pair(0.0, 0.0));
  publishBytes(1, 4, 7);
  render.setData(data);
  render.getRange(lo, hi);
  EXPECT_EQ(std::make_pair(lo, hi), std::make_pair(0.0, 255.0));
  std::vector<float> values(8, 1.5f);
  values[5] = -2.5f;
  publishFloats(2, 2, values);
  render.setData(data);
  render.getRange(lo, hi);
  EXPECT_EQ(std::make_pair(lo, hi), std::make_pair(-2.5, 1.5));
}

TEST_F(IsoRenderTest, AnUploadThatFailsKeepsTheSurface) {
  IsoRender render(&gl, 0, 0);
  const int n = 12;
  publishFloats(1, n, sphere(n));
  ASSERT_TRUE(render.setData(data));
  stepsUntilDone(render);
  const size_t batches = render.marchingCube.batches.size();
  // Two components, then a type the texture refuses: no new surface.
  publish(*data, 2, 0, Matrix(), KOLVA_DTYPE_UINT8, 2, {2, 2, 2}, std::string(16, 'x'));
  EXPECT_FALSE(render.setData(data));
  publish(*data, 3, 0, Matrix(), KOLVA_DTYPE_INT16, 1, {2, 2, 2}, std::string(16, 'x'));
  EXPECT_FALSE(render.setData(data));
  EXPECT_EQ(render.marchingCube.batches.size(), batches);
  EXPECT_EQ(render.fieldTexture->dims[0], n);
  EXPECT_EQ(render.position, Matrix::scale(64, 64, 64));
}

TEST_F(IsoRenderTest, TheSurfaceIsDrawnLitFromTheViewer) {
  const int n = 32;
  auto render = std::make_shared<IsoRender>(&gl, n * n * 15 * 4, 0);
  publishFloats(1, n, sphere(n));
  auto camera = std::make_shared<Camera>();
  camera->frustum = fixedView(64, 64, 0, 64, 0, 64, 0.5, 200, Matrix::translate(0, 0, -100));
  FrameDriver driver(gl, camera->frustum, camera);
  driver.add(render, data);
  render->setColor(1, 0, 0, 1);
  render->setIsoValue(12);
  const int frames = driver.runUntilIdle(100);
  unbindPackBuffer();
  EXPECT_EQ(frames, 8);  // one slab of four planes of cells per frame
  // The sphere of radius 12 samples (24 of the 64 pixels) about the middle,
  // red where it faces the light, the background around it.
  const Rgba centre = context.pixel(32, 32);
  EXPECT_GT(centre[0], 150) << ::testing::PrintToString(centre);
  EXPECT_LT(centre[1], 60) << ::testing::PrintToString(centre);
  EXPECT_EQ(context.pixel(2, 2), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(context.pixel(32, 58), (Rgba{0, 0, 0, 0}));
  EXPECT_TRUE(isEnabled(GL_DEPTH_TEST));
  EXPECT_FALSE(isEnabled(GL_CULL_FACE));
  GLint twoSided = 1;
  glGetIntegerv(GL_LIGHT_MODEL_TWO_SIDE, &twoSided);
  EXPECT_EQ(twoSided, 0);
}

}  // namespace

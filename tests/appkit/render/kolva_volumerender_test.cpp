// VolumeRender driven by the frame protocol on an offscreen context: the
// frame budget of view-aligned slices, restarts from the far end, the value
// range handed to the shader, the log lines of setData, and the kd-tree
// mode's traversal (leaves outside the query box, far child first,
// one-sample-thick leaves), and volumes one sample thick in z (the box of a
// 2-D data set) in both modes.
#include "appkit/render/kolva_volumerender.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "db/query/kolva_kdquery.h"
#include "opengl/kolva_shader.h"
#include "opengl/kolva_texture.h"
#include "tests/appkit/render/kolva_render_testing.h"
#include "tests/support/kolva_test_gl.h"

using namespace KolvaCpp;
using namespace KolvaRenderTesting;

namespace {

// An image of n x n x n samples of one byte, f(x, y, z).
template <typename F>
Image::Ptr byteCube(int n, F f) {
  auto image = std::make_shared<Image>();
  image->dtype = KOLVA_DTYPE_UINT8;
  image->ndtype = 1;
  image->dims = KolvaPointFill(1);
  image->dims[0] = image->dims[1] = image->dims[2] = n;
  image->buffer.resize(int64_t(n) * n * n);
  for (int z = 0, i = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x, ++i) image->buffer.data[i] = uint8_t(f(x, y, z));
  return image;
}

class VolumeRenderTest : public KolvaTest::GLFixture {
 protected:
  // The 64 x 64 surface shows x, y 0..64; the camera looks down -z from
  // z = 65, so sample z 0 is the far end of a volume placed at 0..64.
  VolumeRenderTest()
      : view(fixedView(64, 64, 0, 64, 0, 64, 0.5, 70, Matrix::translate(0, 0, -65))), driver(gl, view) {}

  void SetUp() override {
    GLFixture::SetUp();
    data = std::make_shared<QueryData>();
  }

  // Publishes a cube of n samples per axis placed on 0..64 on every axis.
  void publishCube(int major, int minor, const Image::Ptr& image) {
    std::lock_guard<std::mutex> lock(data->mutex);
    data->version.major = major;
    data->version.minor = minor;
    data->query2world = Matrix::scale(64, 64, 64);
    data->image = image;
  }

  // The glRender results of the frames until a frame asks for no other.
  std::vector<bool> framesUntilDone(VolumeRender& render, std::vector<int64_t>* drawn = nullptr) {
    std::vector<bool> results;
    for (int i = 0; i < 100; ++i) {
      driver.tick();
      results.push_back(driver.redisplayRequested);
      if (drawn) drawn->push_back(render.drawn);
      if (!driver.redisplayRequested) break;
    }
    return results;
  }

  Rgba pixel(int x, int y) { return context.pixel(x, y); }

  Frustum view;
  FrameDriver driver;
  std::shared_ptr<QueryData> data;
};

TEST_F(VolumeRenderTest, TheBudgetSetsTheSlicesPerFrame) {
  auto render = std::make_shared<VolumeRender>(&gl, 64 * 64 * 16);
  publishCube(1, 0, byteCube(64, [](int x, int, int) { return x * 4; }));
  driver.add(render, data);
  std::vector<int64_t> drawn;
  EXPECT_EQ(framesUntilDone(*render, &drawn), (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(drawn, (std::vector<int64_t>{16, 32, 48, 64}));
  // Nothing more to draw: further frames draw no slice.
  driver.redisplay();
  driver.tick();
  EXPECT_FALSE(driver.redisplayRequested);
  EXPECT_EQ(render->drawn, 64);

  // Without a budget every slice goes in one frame.
  auto unlimited = std::make_shared<VolumeRender>(&gl, 0);
  FrameDriver one(gl, view);
  one.add(unlimited, data);
  one.tick();
  EXPECT_FALSE(one.redisplayRequested);
  EXPECT_EQ(unlimited->drawn, 64);

  // A budget whose product with the slice count overflows 32 bits.
  auto large = std::make_shared<VolumeRender>(&gl, 2000000000);
  FrameDriver big(gl, view);
  big.add(large, data);
  big.tick();
  EXPECT_FALSE(big.redisplayRequested);
  EXPECT_EQ(large->drawn, 64);
}

TEST_F(VolumeRenderTest, DrawingStartsAtTheFarEndAfterEveryRestart) {
  // Opaque white in the far quarter (z 0..15), transparent elsewhere: the
  // first frame's 16 slices show it only when they start at the far end.
  auto render = std::make_shared<VolumeRender>(&gl, 64 * 64 * 16);
  publishCube(1, 0, byteCube(64, [](int, int, int z) { return z < 16 ? 255 : 0; }));
  driver.add(render, data);
  driver.tick();
  EXPECT_EQ(render->drawn, 16);
  EXPECT_GE(pixel(32, 32)[0], 250);
  framesUntilDone(*render);
  EXPECT_GE(pixel(32, 32)[0], 250);

  driver.redisplay(true);
  driver.tick();
  EXPECT_TRUE(driver.lastRestart);
  EXPECT_EQ(render->drawn, 16);
  EXPECT_TRUE(driver.redisplayRequested);
  EXPECT_GE(pixel(32, 32)[0], 250);
  render->restartDraw();
  EXPECT_EQ(render->drawn, 0);
}

TEST_F(VolumeRenderTest, FloatSamplesUseTheirComputedRange) {
  auto render = std::make_shared<VolumeRender>(&gl, 0);
  auto image = std::make_shared<Image>();
  image->dtype = KOLVA_DTYPE_FLOAT32;
  image->ndtype = 1;
  image->dims = KolvaPointFill(1);
  image->dims[0] = image->dims[1] = image->dims[2] = 4;
  std::vector<float> values(64, 15.0f);
  values[0] = 10.0f;
  values[63] = 20.0f;
  const std::string bytes = floatBytes(values);
  image->buffer.resize(int64_t(bytes.size()));
  std::memcpy(image->buffer.data, bytes.data(), bytes.size());
  publishCube(1, 0, image);
  driver.add(render, data);
  driver.tick();
  ASSERT_TRUE(render->shader);
  GLfloat minimum = 0, maximum = 0;
  glGetUniformfv(render->shader->program, glGetUniformLocation(render->shader->program, "Min"), &minimum);
  glGetUniformfv(render->shader->program, glGetUniformLocation(render->shader->program, "Max"), &maximum);
  EXPECT_EQ(minimum, 10.0f);
  EXPECT_EQ(maximum, 20.0f);
  // The middle value maps to the palette's middle: four slices of it
  // blended over black.
  const uint8_t* mid = render->palette.entries + 4 * 127;
  const double alpha = mid[3] / 255.0;
  EXPECT_NEAR(pixel(32, 32)[0], mid[0] * (1 - std::pow(1 - alpha, 4)), 3);
}

TEST_F(VolumeRenderTest, SetDataLogsItsUploadAndTakesEachVersionOnce) {
  auto render = std::make_shared<VolumeRender>(&gl, 0);
  auto count = [&](const std::string& pattern) {
    const std::string log = app.logText();
    const std::regex re(pattern);
    return std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator());
  };
  app.clearLog();
  // The empty image of a new QueryData is no data: nothing logged.
  EXPECT_FALSE(render->setData(data));
  EXPECT_EQ(count("VR"), 0);

  publishCube(1, 3, byteCube(8, [](int x, int, int) { return x; }));
  EXPECT_TRUE(render->setData(data));
  EXPECT_EQ(count(R"( VR +INFO setData started dims\(8 8 8\)\.\.\.\n)"), 1) << app.logText();
  EXPECT_EQ(count(R"( VR +INFO setData success in \d+ msec!\n)"), 1) << app.logText();
  EXPECT_FALSE(render->setData(data));
  EXPECT_EQ(count("setData"), 2);

  // More than one component: not a volume, nothing logged.
  publish(*data, 1, 0, Matrix::scale(64, 64, 64), KOLVA_DTYPE_UINT8, 3, {2, 2, 2}, std::string(24, 'x'));
  EXPECT_FALSE(render->setData(data));
  EXPECT_EQ(count("setData"), 2);

  // Samples a texture cannot hold: the upload fails and the old texture
  // stays.
  publish(*data, 2, 6, Matrix::scale(64, 64, 64), KOLVA_DTYPE_INT16, 1, {2, 2, 2}, std::string(16, 'x'));
  EXPECT_FALSE(render->setData(data));
  EXPECT_EQ(count(R"( VR +INFO setData started dims\(2 2 2\)\.\.\.\n)"), 1);
  EXPECT_EQ(count(R"( VR +ERROR .*setData failed!\n)"), 1) << app.logText();
  ASSERT_TRUE(render->fieldTexture);
  EXPECT_EQ(render->fieldTexture->dims[0], 8);
  EXPECT_FALSE(render->setData(data));  // the version stays taken
}

TEST_F(VolumeRenderTest, VolumesOneSampleThickInZShowTheirSamples) {
  // Opaque white samples, seen along z over the whole surface: the box
  // query of a 2-D data set, a row, a single sample; as a plain result
  // placed on 0..64 in x and y, and as the one leaf of a kd-tree whose box
  // is 64 x 64 x 1 samples.
  const std::array<int, 3> shapes[] = {{8, 8, 1}, {8, 1, 1}, {1, 1, 1}};
  for (const auto& dims : shapes) {
    SCOPED_TRACE(::testing::Message() << dims[0] << "x" << dims[1] << "x" << dims[2]);
    const int n = dims[0] * dims[1] * dims[2];
    auto plain = std::make_shared<QueryData>();
    publish(*plain, 1, 0, Matrix::scale(64, 64, 64), KOLVA_DTYPE_UINT8, 1, dims, std::string(n, '\xff'));
    auto render = std::make_shared<VolumeRender>(&gl, 0);
    FrameDriver frames(gl, view);
    frames.add(render, plain);
    frames.tick();
    ASSERT_TRUE(render->fieldTexture);
    EXPECT_FALSE(frames.redisplayRequested);
    EXPECT_EQ(pixel(32, 32), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(pixel(2, 61), (Rgba{255, 255, 255, 255}));

    auto kd = std::make_shared<QueryData>();
    {
      std::lock_guard<std::mutex> lock(kd->mutex);
      auto image = std::make_shared<Image>();
      image->dtype = KOLVA_DTYPE_UINT8;
      image->ndtype = 1;
      image->dims = KolvaPointFill(1);
      for (int k = 0; k < 3; ++k) image->dims[k] = dims[k];
      image->buffer.resize(n);
      image->buffer.fill(255);
      kd->root = new KdNode(nullptr, 0, KolvaBoxMake(0, 0, 0, 0, 0, 63, 63, 0, 0, 0), 0, image);
      kd->query2world = Matrix::scale(64, 64, 1);
      kd->position = Matrix::translate(0, 0, -1) * Matrix::scale(64, 64, 3);
    }
    auto kdRender = std::make_shared<VolumeRender>(&gl, 0);
    FrameDriver kdFrames(gl, view);
    kdFrames.add(kdRender, kd);
    kdFrames.tick();
    EXPECT_EQ(kdRender->drawn, n);
    EXPECT_EQ(pixel(32, 32), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(pixel(2, 61), (Rgba{255, 255, 255, 255}));
  }
}

// A kd-tree result of two leaves split along z over the box 0..63: the far
// leaf (z 0..31) half transparent grey, the near one opaque white.
class VolumeKdTest : public VolumeRenderTest {
 protected:
  void SetUp() override {
    VolumeRenderTest::SetUp();
    std::lock_guard<std::mutex> lock(data->mutex);
    data->root = new KdNode(nullptr, 0, KolvaBoxMake(0, 0, 0, 0, 0, 63, 63, 63, 0, 0), 0, nullptr);
    data->root->split(2, 1);
    data->root->left->image = byteCube(8, [](int, int, int) { return 160; });
    data->root->right->image = byteCube(8, [](int, int, int) { return 255; });
    data->root->texture = std::make_shared<Texture>();
    data->query2world = Matrix::scale(64, 64, 64);
    data->position = Matrix::scale(64, 64, 64);
  }
  KdNode* root() { return data->root; }
};

TEST_F(VolumeKdTest, TheFarChildIsDrawnFirst) {
  auto render = std::make_shared<VolumeRender>(&gl, 64 * 64 * 16);
  driver.add(render, data);
  driver.tick();
  EXPECT_EQ(driver.lastSetData, std::vector<bool>{true});
  EXPECT_FALSE(driver.redisplayRequested);
  EXPECT_EQ(render->budget, 0);       // never limited in kd-tree mode
  EXPECT_EQ(render->drawn, 2 * 512);  // both leaves counted
  // The opaque near leaf drawn last covers the far one.
  EXPECT_EQ(pixel(32, 32), (Rgba{255, 255, 255, 255}));
  std::lock_guard<std::mutex> lock(data->mutex);
  EXPECT_FALSE(root()->texture);
  EXPECT_TRUE(root()->left->texture);
  EXPECT_TRUE(root()->right->texture);
}

TEST_F(VolumeKdTest, LeavesOutsideTheQueryBoxDropTheirTextures) {
  auto render = std::make_shared<VolumeRender>(&gl, 0);
  driver.add(render, data);
  driver.tick();
  {
    std::lock_guard<std::mutex> lock(data->mutex);
    ASSERT_TRUE(root()->right->texture);
    // The query now covers the far half only.
    data->query2world = Matrix::scale(64, 64, 31);
  }
  driver.redisplay();
  driver.tick();
  EXPECT_TRUE(driver.lastRestart);
  EXPECT_EQ(render->drawn, 512);
  // Only the half transparent far leaf shows.
  EXPECT_LT(pixel(32, 32)[0], 250);
  EXPECT_GT(pixel(32, 32)[0], 0);
  std::lock_guard<std::mutex> lock(data->mutex);
  EXPECT_TRUE(root()->left->texture);
  EXPECT_FALSE(root()->right->texture);
}

TEST_F(VolumeKdTest, OneSampleThickLeavesShow) {
  // A leaf one sample thick along y, seen along y: one slice through its
  // middle.
  {
    std::lock_guard<std::mutex> lock(data->mutex);
    delete data->root;
    auto image = std::make_shared<Image>();
    image->dtype = KOLVA_DTYPE_UINT8;
    image->ndtype = 1;
    image->dims = KolvaPointFill(1);
    image->dims[0] = image->dims[2] = 8;
    image->buffer.resize(64);
    image->buffer.fill(255);
    data->root = new KdNode(nullptr, 0, KolvaBoxMake(0, 0, 0, 0, 0, 63, 0, 63, 0, 0), 0, image);
    data->query2world = Matrix::scale(64, 1, 64);
    data->position = Matrix::translate(0, -1, 0) * Matrix::scale(64, 3, 64);
  }
  FrameDriver alongY(gl,
                     fixedView(64, 64, -32, 32, -32, 32, 0.5, 70,
                               Matrix::lookAt(Point3d(32, 65, 32), Point3d(32, 0, 32), Point3d(0, 0, 1))));
  auto render = std::make_shared<VolumeRender>(&gl, 0);
  alongY.add(render, data);
  alongY.tick();
  EXPECT_EQ(render->drawn, 64);
  EXPECT_EQ(pixel(32, 32), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(pixel(2, 60), (Rgba{255, 255, 255, 255}));
}

}  // namespace

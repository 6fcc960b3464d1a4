// SliceRender driven by the frame protocol on an offscreen context, pixels
// read back: versions taken once, the palette lookup of scalar slices (with
// and without a given range), palette changes, colour slices, empty and
// refused data, and the kd-tree mode's clipping to the placed unit box.
#include "appkit/render/kolva_slicerender.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include "db/query/kolva_kdquery.h"
#include "opengl/kolva_shader.h"
#include "opengl/kolva_texture.h"
#include "tests/appkit/render/kolva_render_testing.h"
#include "tests/support/kolva_test_gl.h"

using namespace KolvaCpp;
using namespace KolvaRenderTesting;

namespace {

class SliceRenderTest : public KolvaTest::GLFixture {
 protected:
  // One window pixel per unit of sample space over the 64 x 64 surface.
  SliceRenderTest() : view(fixedView(64, 64, 0, 64, 0, 64)), driver(gl, view) {}

  void SetUp() override {
    GLFixture::SetUp();
    render = std::make_shared<SliceRender>(&gl);
    data = std::make_shared<QueryData>();
  }

  Rgba pixel(int x, int y) { return context.pixel(x, y); }
  // The entry of a palette of the kind.
  static Rgba entry(int kind, int i) {
    Palette p;
    p.build(kind);
    return {p.entries[4 * i], p.entries[4 * i + 1], p.entries[4 * i + 2], p.entries[4 * i + 3]};
  }

  // A 16 x 2 byte slice of the band middles 16 k + 8 along x, placed on
  // the window's lowest 16 x 2 pixels (one texel per pixel).
  void publishBands(int major, int minor, double rangeMin = 0, double rangeMax = 0) {
    publish(*data, major, minor, Matrix::scale(16, 2, 1), KOLVA_DTYPE_UINT8, 1, {16, 2, 1},
            bytesOf(32, [](size_t i) { return 16 * (i % 16) + 8; }), rangeMin, rangeMax);
  }

  Frustum view;
  FrameDriver driver;
  std::shared_ptr<SliceRender> render;
  std::shared_ptr<QueryData> data;
};

TEST_F(SliceRenderTest, BandMiddlesShowTheSixteenBandColoursWithAndWithoutAGivenRange) {
  render->palette.build(Palette::Lut16);
  render->paletteKind = Palette::Lut16;
  driver.add(render, data);
  for (double rangeMax : {0.0, 255.0}) {
    SCOPED_TRACE("given range (0, " + std::to_string(rangeMax) + ")");
    publishBands(rangeMax == 0 ? 1 : 2, 0, 0, rangeMax);
    driver.redisplay();
    ASSERT_TRUE(driver.tick());
    ASSERT_EQ(driver.lastSetData, std::vector<bool>{true});
    for (int k = 0; k < 16; ++k)
      for (int y = 0; y < 2; ++y) EXPECT_EQ(pixel(k, y), entry(Palette::Lut16, 16 * k + 8)) << "band " << k;
    EXPECT_EQ(pixel(20, 0), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(pixel(0, 2), (Rgba{0, 0, 0, 0}));
  }
}

TEST_F(SliceRenderTest, AVersionIsTakenOnceAndTheSameVersionKeepsThePicture) {
  render->palette.build(Palette::Lut16);
  driver.add(render, data);
  publishBands(1, 6);
  ASSERT_TRUE(driver.tick());
  EXPECT_EQ(driver.lastSetData, std::vector<bool>{true});
  EXPECT_TRUE(driver.lastRestart);
  EXPECT_FALSE(driver.redisplayRequested);  // drawn whole in one frame
  const Rgba first = pixel(3, 0);
  EXPECT_EQ(first, entry(Palette::Lut16, 56));

  driver.redisplay();
  ASSERT_TRUE(driver.tick());
  EXPECT_EQ(driver.lastSetData, std::vector<bool>{false});
  EXPECT_FALSE(driver.lastRestart);
  EXPECT_EQ(pixel(3, 0), first);
  // Drawn again from the texture it kept, into a cleared frame.
  driver.redisplay(true);
  driver.tick();
  EXPECT_EQ(driver.lastSetData, std::vector<bool>{false});
  EXPECT_EQ(pixel(3, 0), first);
  EXPECT_EQ(render->takenMajor, 1);
  EXPECT_EQ(render->takenMinor, 6);

  // The next pass is taken again.
  publishBands(1, 3);
  driver.redisplay();
  driver.tick();
  EXPECT_EQ(driver.lastSetData, std::vector<bool>{true});
}

TEST_F(SliceRenderTest, APaletteChangeShowsOnTheNextFrameWithoutNewData) {
  render->palette.build(Palette::Lut16);
  driver.add(render, data);
  publishBands(1, 0);
  driver.tick();
  EXPECT_EQ(pixel(5, 1), entry(Palette::Lut16, 88));
  render->palette.build(Palette::Banded);
  render->paletteKind = Palette::Banded;
  // The viewer's palette command redraws with a restart (the slice is
  // drawn again at the same depth, which only a cleared frame lets through).
  driver.redisplay(true);
  driver.tick();
  EXPECT_EQ(driver.lastSetData, std::vector<bool>{false});
  // The band middle falls between entries 88 and 89 of the new palette.
  const Rgba p = pixel(5, 1), a = entry(Palette::Banded, 88), b = entry(Palette::Banded, 89);
  for (int c = 0; c < 4; ++c) {
    EXPECT_GE(p[c], std::min(a[c], b[c]) - 1) << c;
    EXPECT_LE(p[c], std::max(a[c], b[c]) + 1) << c;
  }
  EXPECT_NE(p, entry(Palette::Lut16, 88));
}

TEST_F(SliceRenderTest, ColourSlicesShowTheirOwnColoursWithoutTheShader) {
  struct Case {
    int components;
    std::vector<Rgba> texels;  // 2 x 2, row by row from the bottom
  } cases[] = {
      {3, {Rgba{255, 0, 0, 255}, Rgba{0, 255, 0, 255}, Rgba{0, 0, 255, 255}, Rgba{200, 100, 50, 255}}},
      {4, {Rgba{255, 0, 0, 255}, Rgba{0, 255, 0, 128}, Rgba{0, 0, 255, 64}, Rgba{10, 20, 30, 40}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.components) + " components");
    auto slice = std::make_shared<SliceRender>(&gl);
    auto colours = std::make_shared<QueryData>();
    std::string bytes;
    for (const Rgba& t : c.texels)
      bytes.append(reinterpret_cast<const char*>(t.data()), size_t(c.components));
    publish(*colours, 1, 0, Matrix::scale(2, 2, 1), KOLVA_DTYPE_UINT8, c.components, {2, 2, 1}, bytes);
    FrameDriver frame(gl, view);
    frame.add(slice, colours);
    ASSERT_TRUE(frame.tick());
    EXPECT_EQ(frame.lastSetData, std::vector<bool>{true});
    EXPECT_FALSE(slice->shader);
    EXPECT_FALSE(slice->paletteTexture);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pixel(i % 2, i / 2), c.texels[size_t(i)]) << "texel " << i;
  }
}

TEST_F(SliceRenderTest, DataWithoutSamplesDrawsNothing) {
  // A new QueryData's empty image, then an image with a zero dimension.
  driver.add(render, data);
  ASSERT_TRUE(driver.tick());
  EXPECT_EQ(driver.lastSetData, std::vector<bool>{false});
  publish(*data, 1, 0, Matrix::scale(16, 16, 1), KOLVA_DTYPE_UINT8, 1, {0, 16, 1}, "");
  driver.redisplay();
  driver.tick();
  EXPECT_EQ(driver.lastSetData, std::vector<bool>{false});
  EXPECT_FALSE(render->glRender(nullptr));
  EXPECT_FALSE(render->fieldTexture);
  EXPECT_EQ(pixel(4, 4), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(app.logText().find("cannot fit"), std::string::npos);
}

TEST_F(SliceRenderTest, AFailedUploadKeepsThePictureAndTheNextVersionIsTried) {
  render->palette.build(Palette::Lut16);
  driver.add(render, data);
  publishBands(1, 6);
  driver.tick();
  const Rgba before = pixel(7, 1);
  const Matrix placed = render->position;

  // 16-bit samples cannot become a texture.
  publish(*data, 1, 3, Matrix::scale(32, 32, 1), KOLVA_DTYPE_INT16, 1, {4, 4, 1}, std::string(32, '\x7f'));
  driver.redisplay(true);  // into a cleared frame: what is drawn is what was kept
  driver.tick();
  EXPECT_EQ(driver.lastSetData, std::vector<bool>{false});
  EXPECT_EQ(render->position, placed);
  EXPECT_EQ(pixel(7, 1), before);
  EXPECT_EQ(pixel(20, 20), (Rgba{0, 0, 0, 0}));
  // That version is not tried again.
  driver.redisplay();
  driver.tick();
  EXPECT_EQ(driver.lastSetData, std::vector<bool>{false});

  publishBands(1, 0);
  driver.redisplay();
  driver.tick();
  EXPECT_EQ(driver.lastSetData, std::vector<bool>{true});
  EXPECT_EQ(render->takenMinor, 0);
}

// A kd-tree result: one leaf of 32 x 32 samples over x, y 0..31 at z 0,
// whose placed unit box (the second matrix) covers x, y 8..24 only.
TEST_F(SliceRenderTest, KdTreeDrawsOnlyInsideThePlacedUnitBox) {
  auto image = std::make_shared<Image>();
  image->dtype = KOLVA_DTYPE_UINT8;
  image->ndtype = 1;
  image->dims = KolvaPointFill(1);
  image->dims[0] = image->dims[1] = 32;
  image->buffer.resize(32 * 32);
  image->buffer.fill(255);
  {
    std::lock_guard<std::mutex> lock(data->mutex);
    data->root = new KdNode(nullptr, 0, KolvaBoxMake(0, 0, 0, 0, 0, 31, 31, 0, 0, 0), 0, image);
    data->position = Matrix::translate(8, 8, -1) * Matrix::scale(16, 16, 2);
    data->query2world = Matrix::scale(32, 32, 1);
  }
  render->palette.build(Palette::Lut16);
  driver.add(render, data);
  ASSERT_TRUE(driver.tick());
  EXPECT_EQ(driver.lastSetData, std::vector<bool>{true});
  EXPECT_EQ(pixel(16, 16), entry(Palette::Lut16, 255));
  EXPECT_EQ(pixel(9, 23), entry(Palette::Lut16, 255));
  for (auto xy :
       {std::make_pair(4, 4), std::make_pair(16, 4), std::make_pair(26, 16), std::make_pair(16, 30)})
    EXPECT_EQ(pixel(xy.first, xy.second), (Rgba{0, 0, 0, 0})) << xy.first << " " << xy.second;
  EXPECT_TRUE(isEnabled(GL_DEPTH_TEST));
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(isEnabled(GL_CLIP_PLANE0 + i)) << i;
  {
    std::lock_guard<std::mutex> lock(data->mutex);
    EXPECT_TRUE(data->root->texture);  // cached in the leaf
  }
  EXPECT_FALSE(render->fieldTexture);
  // Every call takes a kd-tree result again.
  driver.redisplay();
  driver.tick();
  EXPECT_EQ(driver.lastSetData, std::vector<bool>{true});
  EXPECT_TRUE(driver.lastRestart);
}

TEST_F(SliceRenderTest, KdTreeSplitNodesDropTheirTexturesAndBothLeavesShow) {
  auto leaf = [](uint8_t v) {
    auto image = std::make_shared<Image>();
    image->dtype = KOLVA_DTYPE_UINT8;
    image->ndtype = 1;
    image->dims = KolvaPointFill(1);
    image->dims[0] = 16;
    image->dims[1] = 32;
    image->buffer.resize(16 * 32);
    image->buffer.fill(v);
    return image;
  };
  {
    std::lock_guard<std::mutex> lock(data->mutex);
    data->root = new KdNode(nullptr, 0, KolvaBoxMake(0, 0, 0, 0, 0, 31, 31, 0, 0, 0), 0, leaf(0));
    data->root->split(0, 1);
    data->root->texture = std::make_shared<Texture>();
    data->root->left->image = leaf(8);
    data->root->right->image = leaf(248);
    data->position = Matrix::translate(0, 0, -1) * Matrix::scale(64, 64, 2);
  }
  render->palette.build(Palette::Lut16);
  driver.add(render, data);
  driver.tick();
  EXPECT_EQ(pixel(4, 10), entry(Palette::Lut16, 8));
  EXPECT_EQ(pixel(28, 10), entry(Palette::Lut16, 248));
  EXPECT_EQ(pixel(40, 10), (Rgba{0, 0, 0, 0}));
  std::lock_guard<std::mutex> lock(data->mutex);
  EXPECT_FALSE(data->root->texture);
  EXPECT_TRUE(data->root->left->texture);
  EXPECT_TRUE(data->root->right->texture);
}

}  // namespace

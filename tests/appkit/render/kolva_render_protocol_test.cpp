// The frame protocol every render keeps, checked on each render and mode:
// a version offered twice answers false (kd-tree modes answer true on every
// call), and no call changes the matrix stacks, the texture targets of
// units 0 and 1, the program in use or the clip planes; progressive
// drawing asks for frames only while it has more to draw.
#include <GL/glew.h>
#include <gtest/gtest.h>

#include <functional>

#include "appkit/render/kolva_isorender.h"
#include "appkit/render/kolva_slicerender.h"
#include "appkit/render/kolva_volumerender.h"
#include "db/query/kolva_kdquery.h"
#include "tests/appkit/render/kolva_render_testing.h"
#include "tests/support/kolva_test_gl.h"

using namespace KolvaCpp;
using namespace KolvaRenderTesting;

namespace {

// A scalar image of bytes, dims x, y, z, value (x + y + z) * 16.
Image::Ptr bytes(int x, int y, int z) {
  auto image = std::make_shared<Image>();
  image->dtype = KOLVA_DTYPE_UINT8;
  image->ndtype = 1;
  image->dims = KolvaPointFill(1);
  image->dims[0] = x;
  image->dims[1] = y;
  image->dims[2] = z;
  image->buffer.resize(int64_t(x) * y * z);
  for (int64_t i = 0; i < image->buffer.size; ++i) image->buffer.data[i] = uint8_t(i * 16);
  return image;
}

// A plain result, or a kd-tree one whose root is split along x.
QueryData::Ptr resultOf(bool kd, int x, int y, int z) {
  auto data = std::make_shared<QueryData>();
  std::lock_guard<std::mutex> lock(data->mutex);
  data->version = {1, 3};
  data->query2world = Matrix::scale(32, 32, z > 1 ? 32 : 1);
  if (!kd) {
    data->image = bytes(x, y, z);
    return data;
  }
  data->position = data->query2world;
  data->root = new KdNode(nullptr, 0, KolvaBoxMake(0, 0, 0, 0, 0, 31, 31, z > 1 ? 31 : 0, 0, 0), 0, nullptr);
  data->root->split(0, 1);
  data->root->left->image = bytes(x, y, z);
  data->root->right->image = bytes(x, y, z);
  return data;
}

class RenderProtocolTest : public KolvaTest::GLFixture {
 protected:
  struct Case {
    const char* name;
    std::function<Render::Ptr(GLState*)> make;
    bool kd;
    int z;       // 1 for a slice
    int frames;  // frames drawn after a restart until none is asked for
  };
  static std::vector<Case> cases() {
    return {
        {"slice", [](GLState* gl) { return std::make_shared<SliceRender>(gl); }, false, 1, 1},
        {"kd slice", [](GLState* gl) { return std::make_shared<SliceRender>(gl); }, true, 1, 1},
        {"volume", [](GLState* gl) { return std::make_shared<VolumeRender>(gl, 8 * 8 * 2); }, false, 8, 4},
        {"kd volume", [](GLState* gl) { return std::make_shared<VolumeRender>(gl, 8 * 8 * 2); }, true, 8, 1},
        {"iso", [](GLState* gl) { return std::make_shared<IsoRender>(gl, 0, 0); }, false, 8, 1},
    };
  }
};

TEST_F(RenderProtocolTest, VersionsAndTheStateEveryCallLeaves) {
  const Frustum view = fixedView(64, 64, 0, 32, 0, 32, 0.5, 70, Matrix::translate(0, 0, -40));
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Render::Ptr render = c.make(&gl);
    QueryData::Ptr data = resultOf(c.kd, 8, 8, c.z);
    gl.setViewport(view.viewport);
    gl.loadMatrix(view.projection, true);
    gl.loadMatrix(view.modelview, false);
    const GLSnapshot before = snapshot(gl);
    EXPECT_TRUE(render->setData(data));
    EXPECT_EQ(snapshot(gl), before);
    EXPECT_EQ(render->setData(data), c.kd);
    render->restartDraw();
    EXPECT_EQ(snapshot(gl), before);
    EXPECT_FALSE(render->doWork(nullptr));
    unbindPackBuffer();
    EXPECT_EQ(snapshot(gl), before);
    for (int frame = 0; frame < 5; ++frame) {
      render->glRender(nullptr);
      EXPECT_EQ(snapshot(gl), before) << "frame " << frame;
    }
    EXPECT_TRUE(isEnabled(GL_DEPTH_TEST));
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  }
}

TEST_F(RenderProtocolTest, ProgressiveDrawingAnswersTrueOnlyWhileWorkRemains) {
  // A plain volume of 8 slices drawn 2 per frame; every other render draws
  // everything in one frame (the iso-surface's one slab included).
  const Frustum view = fixedView(64, 64, 0, 32, 0, 32, 0.5, 70, Matrix::translate(0, 0, -40));
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    FrameDriver driver(gl, view);
    driver.add(c.make(&gl), resultOf(c.kd, 8, 8, c.z));
    // (A kd-tree result restarts every frame it is drawn in, but asks for
    // no frame of its own.)
    EXPECT_EQ(driver.runUntilIdle(50), c.frames);
    unbindPackBuffer();
    // A restart without new data draws everything again.
    driver.redisplay(true);
    EXPECT_EQ(driver.runUntilIdle(50), c.frames);
  }
}

// A render without data draws nothing and asks for nothing.
TEST_F(RenderProtocolTest, NothingToDrawBeforeData) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Render::Ptr render = c.make(&gl);
    EXPECT_FALSE(render->glRender(nullptr));
    EXPECT_FALSE(render->setData(std::make_shared<QueryData>()));
    EXPECT_FALSE(render->setData(nullptr));
    EXPECT_FALSE(render->glRender(nullptr));
  }
}

}  // namespace

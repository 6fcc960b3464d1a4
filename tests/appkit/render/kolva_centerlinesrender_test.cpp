// CenterlinesRender under the frame protocol on an offscreen context:
// frames of at most 100000 edges, removed edges counted, the state it
// leaves, one material per tree in edge order, and a render without a
// graph.
#include "appkit/render/kolva_centerlinesrender.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "appkit/camera/kolva_camera.h"
#include "tests/appkit/render/kolva_render_testing.h"
#include "tests/support/kolva_test_gl.h"

using namespace KolvaCpp;
using namespace KolvaRenderTesting;

namespace {

// Primitives of one drawn edge: two spheres (2 fans of 12 and 7 strips of
// 24 triangles each) and a line.
const uint32_t kEdgePrimitives = 2 * (2 * 12 + 7 * 24) + 1;

class CenterlinesRenderTest : public KolvaTest::GLFixture {
 protected:
  CenterlinesRenderTest() : view(fixedView(64, 64, -8, 8, -8, 8, -10, 10)) {
    camera = std::make_shared<Camera>();
    camera->frustum = view;
    camera->frustum.modelview = Matrix::translate(0, 0, -5);  // eye at (0, 0, 5)
  }

  // A graph of two nodes and n edges between them, of tree `tree`.
  static std::shared_ptr<Centerlines> twoNodes(int n, double tree = 1) {
    auto g = std::make_shared<Centerlines>();
    Centerlines::Node a, b;
    a.x = -2;
    a.radius = 2;
    b.x = 2;
    b.radius = 2;
    g->nodes = {a, b};
    for (int i = 0; i < n; ++i) g->addEdge(1, 0, tree);
    return g;
  }

  Frustum view;
  std::shared_ptr<Camera> camera;
};

TEST_F(CenterlinesRenderTest, LargeGraphIsDrawnInFramesOfAHundredThousandEdges) {
  auto g = twoNodes(250000);
  // Only edges 0, 99999, 100000 and 249999 are drawn; the rest are removed
  // but count towards each frame's limit.
  for (auto& e : g->edges) e.removed = true;
  for (int i : {0, 99999, 100000, 249999}) g->edges[size_t(i)].removed = false;
  auto render = std::make_shared<CenterlinesRender>(&gl, g);
  FrameDriver driver(gl, view, camera);
  driver.add(render);

  struct Frame {
    int32_t drawn;
    uint32_t primitives;
    bool more;
  };
  for (Frame f : {Frame{100000, 2 * kEdgePrimitives, true}, Frame{200000, kEdgePrimitives, true},
                  Frame{250000, kEdgePrimitives, false}}) {
    KolvaTest::PrimitiveCounter counter;
    ASSERT_TRUE(driver.tick());
    EXPECT_EQ(f.primitives, counter.end()) << "up to edge " << f.drawn;
    EXPECT_EQ(f.drawn, render->drawn);
    EXPECT_EQ(f.more, driver.redisplayRequested) << "up to edge " << f.drawn;
  }
  EXPECT_FALSE(driver.tick());  // nothing asked for another frame

  // Once done, a frame draws nothing until the drawing restarts.
  EXPECT_FALSE(render->glRender(camera));
  render->restartDraw();
  EXPECT_EQ(0, render->drawn);
  KolvaTest::PrimitiveCounter counter;
  EXPECT_TRUE(render->glRender(camera));
  EXPECT_EQ(2 * kEdgePrimitives, counter.end());
}

TEST_F(CenterlinesRenderTest, DrawsLitSpheresAndSwitchesCullingOffAgain) {
  auto render = std::make_shared<CenterlinesRender>(&gl, twoNodes(1));
  FrameDriver driver(gl, view, camera);
  driver.add(render);
  const GLSnapshot before = snapshot(gl);
  ASSERT_TRUE(driver.tick());
  EXPECT_FALSE(driver.redisplayRequested);
  EXPECT_EQ(before, snapshot(gl));
  EXPECT_FALSE(isEnabled(GL_CULL_FACE));
  EXPECT_TRUE(isEnabled(GL_LIGHTING));
  EXPECT_TRUE(isEnabled(GL_DEPTH_TEST));
  EXPECT_TRUE(isEnabled(GL_LIGHT0));
  // The head light sits at the camera's eye (0, 0, 5): OpenGL keeps it in
  // eye space, where the eye is the origin.
  float pos[4];
  glGetLightfv(GL_LIGHT0, GL_POSITION, pos);
  EXPECT_NEAR(0, pos[0], 1e-5);
  EXPECT_NEAR(0, pos[1], 1e-5);
  EXPECT_NEAR(0, pos[2], 1e-5);
  EXPECT_FLOAT_EQ(1, pos[3]);

  // Sphere centres (-2, 0) and (2, 0) of drawn radius 1: lit pixels there,
  // none far away.
  const Rgba left = context.pixel(32 - 8, 32), right = context.pixel(32 + 8, 32),
             corner = context.pixel(2, 2);
  EXPECT_GT(int(left[0]) + left[1] + left[2], 30);
  EXPECT_GT(int(right[0]) + right[1] + right[2], 30);
  EXPECT_EQ((Rgba{0, 0, 0, 0}), corner);
  EXPECT_FALSE(render->setData(std::make_shared<QueryData>()));
}

TEST_F(CenterlinesRenderTest, EachTreeGetsOneMaterialInEdgeOrder) {
  auto g = std::make_shared<Centerlines>();
  g->nodes.resize(6);
  g->addEdge(1, 0, 5);
  g->addEdge(2, 1, 3.7);  // tree 3
  g->addEdge(3, 2, 5);
  g->addEdge(4, 3, 9);
  g->edges.back().removed = true;  // a removed edge brings no material
  g->addEdge(5, 4, -1);
  std::srand(1234);
  CenterlinesRender render(&gl, g);
  std::srand(1234);
  std::vector<Color> expected;
  for (int i = 0; i < 3; ++i) {
    const float r = float(KolvaRandom()), gg = float(KolvaRandom()), b = float(KolvaRandom());
    expected.push_back(Color(r, gg, b, 1));
  }
  ASSERT_EQ(3u, render.materials.size());
  EXPECT_EQ(expected[0], render.materials.at(5).diffuse);
  EXPECT_EQ(expected[1], render.materials.at(3).diffuse);
  EXPECT_EQ(expected[2], render.materials.at(-1).diffuse);
  const Material& m = render.materials.at(5);
  EXPECT_EQ(Color(0.1f, 0.1f, 0.1f, 1), m.ambient);
  EXPECT_EQ(Color(0.6f, 0.6f, 0.6f, 1), m.specular);
  EXPECT_EQ(Color(0, 0, 0, 1), m.emission);
  EXPECT_EQ(10.0f, m.shininess);
  EXPECT_EQ(Palette::Gray, render.paletteKind);

  // The render draws its own copy.
  ASSERT_TRUE(render.graph);
  EXPECT_NE(g, render.graph);
  g->edges.clear();
  EXPECT_EQ(5u, render.graph->edges.size());

  EXPECT_EQ(7, CenterlinesRender::materialKey(7.9));
  EXPECT_EQ(-7, CenterlinesRender::materialKey(-7.9));
  EXPECT_EQ(INT32_MAX, CenterlinesRender::materialKey(1e300));
  EXPECT_EQ(0, CenterlinesRender::materialKey(std::nan("")));
}

TEST_F(CenterlinesRenderTest, WithoutAGraphNothingIsDrawn) {
  CenterlinesRender none(&gl, nullptr);
  EXPECT_FALSE(none.graph);
  CenterlinesRender empty(&gl, std::make_shared<Centerlines>());
  for (CenterlinesRender* r : {&none, &empty}) {
    KolvaTest::PrimitiveCounter counter;
    EXPECT_FALSE(r->glRender(camera));
    EXPECT_EQ(0u, counter.end());
  }
  none.rebuild(nullptr);
  EXPECT_FALSE(none.graph);
}

}  // namespace

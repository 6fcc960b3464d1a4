// JTreeRender under the frame protocol on an offscreen context: frames of
// at most 100000 nodes by kind, a new publication restarting them, the
// materials of both hierarchies seen in the pixels, component colours kept
// per root, the data pass answering while the JTree works, and the state
// the drawing leaves.
#include "appkit/utils/kolva_jtreerender.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "appkit/camera/kolva_camera.h"
#include "tests/appkit/render/kolva_render_testing.h"
#include "tests/appkit/utils/kolva_jtree_testing.h"
#include "tests/support/kolva_test_gl.h"

using namespace KolvaCpp;
using namespace KolvaRenderTesting;
using KolvaJTreeTesting::Gate;
using KolvaJTreeTesting::makeData;
using KolvaJTreeTesting::waitIdle;

namespace {

// Primitives of one sphere: two fans of 12 triangles and seven strips of 24.
const uint32_t kSpherePrimitives = 2 * 12 + 7 * 24;

// The child and parent arguments are arc indices, not node indices, and -1 stands for no parent
// arc. With the arcs {arc(0, 1), arc(1, 2)}, node(0, {0}, 1) is node 1: arc 0 comes up from node 0
// and arc 1 leads on to node 2. Child slots beyond those given keep what Node itself sets.
JTree::Node node(float x, std::vector<int32_t> children = {}, int32_t parent = -1, bool removed = false) {
  JTree::Node n;
  n.x = x;
  n.removed = removed;
  for (size_t s = 0; s < children.size(); ++s) n.childArcs[s] = children[s];
  n.parentArc = parent;
  return n;
}

// Both ends are indices into the node vector published with the arc, so reordering the nodes of a
// test means renumbering its arcs.
JTree::Arc arc(int32_t child, int32_t parent) {
  JTree::Arc a;
  a.child = child;
  a.parent = parent;
  return a;
}

class JTreeRenderTest : public KolvaTest::GLFixture {
 protected:
  // 64 pixels over 16 world units make 4 pixels a unit with x = 0 at pixel 32, which is what at()
  // computes: x = -5 is pixel 12 and x = 5 is pixel 52. A change of this view has to change at()
  // too.
  JTreeRenderTest() : view(fixedView(64, 64, -8, 8, -8, 8, -10, 10)) {
    camera = std::make_shared<Camera>();
    camera->frustum = view;
    camera->frustum.modelview = Matrix::translate(0, 0, -5);  // eye at (0, 0, 5)
  }

  // Publishes a graph into the render's JTree, as its worker does.
  static void publish(JTreeRender& r, std::vector<JTree::Node> nodes, std::vector<JTree::Arc> arcs = {}) {
    // The nodes, the arcs and the count change under one lock, so a reader that takes the same
    // mutex sees them as one publication.
    std::lock_guard<std::mutex> lock(r.jtree->graph.mutex);
    r.jtree->graph.nodes = std::move(nodes);
    r.jtree->graph.arcs = std::move(arcs);
    // The count alone marks a publication as new: the tests publish identical nodes twice and
    // expect drawing to start over.
    ++r.jtree->graph.changeCount;
  }

  // The pixel at world x (y = 0).
  Rgba at(double x) { return context.pixel(int(32 + x * 4), 32); }

  Frustum view;
  std::shared_ptr<Camera> camera;
};

// Each frame's range of indices starts and ends with a visible node: 0 and 99999, 100000 and
// 199999, 200000 and 249999. A limit that is off by one would move a sphere into the neighbouring
// frame and change the count from 2 * 192 = 384 primitives.
TEST_F(JTreeRenderTest, ByKindALargeTreeTakesFramesOfAHundredThousandNodes) {
  auto render = std::make_shared<JTreeRender>(&gl, false);
  render->colorByComponent = false;
  // Only nodes 0, 99999, 100000, 199999, 200000 and 249999 are drawn; the
  // removed ones count towards each frame's limit.
  std::vector<JTree::Node> nodes(250000, node(0, {}, -1, true));
  for (int i : {0, 99999, 100000, 199999, 200000, 249999}) nodes[size_t(i)].removed = 0;
  publish(*render, nodes);
  FrameDriver driver(gl, view, camera);
  driver.add(render);
  struct Frame {
    int32_t drawn;
    bool more;
  };
  // The drawn count adds up over the frames, and the last frame takes only the remaining 50000
  // nodes. Only the first two ask for another frame.
  for (Frame f : {Frame{100000, true}, Frame{200000, true}, Frame{250000, false}}) {
    KolvaTest::PrimitiveCounter counter;
    ASSERT_TRUE(driver.tick());
    EXPECT_EQ(2 * kSpherePrimitives, counter.end()) << "up to node " << f.drawn;
    EXPECT_EQ(f.drawn, render->nodesDrawn);
    EXPECT_EQ(f.more, driver.redisplayRequested) << "up to node " << f.drawn;
  }
  // With no redisplay requested by the last frame, the driver has nothing to run. That is why the
  // check below calls glRender directly.
  EXPECT_FALSE(driver.tick());
  {
    // Unchanged and all drawn: nothing.
    KolvaTest::PrimitiveCounter counter;
    EXPECT_FALSE(render->glRender(camera));
    EXPECT_EQ(0u, counter.end());
  }
  // A new publication starts again from node 0 on the next frame.
  publish(*render, nodes);
  // publish() only changes the graph, so the test has to ask for the frame itself.
  driver.redisplay();
  KolvaTest::PrimitiveCounter counter;
  ASSERT_TRUE(driver.tick());
  EXPECT_EQ(2 * kSpherePrimitives, counter.end());
  // The count is that of a first frame, not 250000 plus another 100000.
  EXPECT_EQ(100000, render->nodesDrawn);
  EXPECT_TRUE(driver.redisplayRequested);
}

// The diffuse colours follow the values and not the roles: maxima trees have orange-red leaves and
// blue roots, minima trees the reverse. Join nodes have one colour in both, and the three
// materials differ in nothing but diffuse.
TEST_F(JTreeRenderTest, MaterialsOfTheTwoHierarchies) {
  struct Case {
    bool minima;
    Color root, leaf;
  };
  for (const Case& c : {Case{false, Color(0, 0.2f, 1, 1), Color(1, 0.2f, 0, 1)},
                        Case{true, Color(1, 0.2f, 0, 1), Color(0, 0.2f, 1, 1)}}) {
    SCOPED_TRACE(c.minima ? "minima" : "maxima");
    JTreeRender render(&gl, c.minima);
    EXPECT_EQ(c.root, render.rootMaterial.diffuse);
    EXPECT_EQ(c.leaf, render.leafMaterial.diffuse);
    EXPECT_EQ(Color(0.8f, 1, 0.2f, 1), render.joinMaterial.diffuse);
    for (const Material* m : {&render.rootMaterial, &render.leafMaterial, &render.joinMaterial}) {
      EXPECT_EQ(Color(0.1f, 0.1f, 0.1f, 1), m->ambient);
      EXPECT_EQ(Color(0.6f, 0.6f, 0.6f, 1), m->specular);
      EXPECT_EQ(Color(0, 0, 0, 1), m->emission);
      EXPECT_EQ(10.0f, m->shininess);
    }
    EXPECT_EQ(c.minima, render.jtree->minima);
    EXPECT_EQ(Palette::Gray, render.paletteKind);
    EXPECT_TRUE(render.colorByComponent);
    EXPECT_EQ(2.0, render.sphereRadius);
  }
}

TEST_F(JTreeRenderTest, ByKindLeavesJoinsAndRootsShowTheirColours) {
  // A leaf at x = -5, a join node at 0, a root at 5, and a lone root with
  // no children at -5 in another hierarchy run: drawn as a leaf.
  for (bool minima : {false, true}) {
    SCOPED_TRACE(minima ? "minima" : "maxima");
    setupPixelView(-8, 8, -8, 8);
    auto render = std::make_shared<JTreeRender>(&gl, minima);
    render->colorByComponent = false;
    // Arc 0 joins the leaf to the join node and arc 1 the join node to the root. The fourth node
    // is marked removed and lies at x = 0, the same place as the join node.
    publish(*render, {node(-5, {}, 0), node(0, {0}, 1), node(5, {1}), node(0, {}, -1, true)},
            {arc(0, 1), arc(1, 2)});
    FrameDriver driver(gl, view, camera);
    driver.add(render);
    driver.runUntilIdle();
    const Rgba leaf = at(-5), join = at(0), root = at(5);
    // The leaf is the high end in a maxima tree and the low end in a minima tree, so one pair of
    // colour checks serves both runs.
    const Rgba high = minima ? root : leaf, low = minima ? leaf : root;
    EXPECT_GT(high[0], high[2]) << "high values orange-red";
    EXPECT_GT(low[2], low[0]) << "low values blue";
    EXPECT_GT(join[1], join[2]) << "join nodes yellow-green";
    EXPECT_GT(join[0], join[2]);
    // Pixel (2, 2) is at world (-7.5, -7.5), away from the spheres, and must stay background.
    EXPECT_EQ((Rgba{0, 0, 0, 0}), context.pixel(2, 2));
  }
  setupPixelView(-8, 8, -8, 8);
  auto render = std::make_shared<JTreeRender>(&gl, false);
  render->colorByComponent = false;
  // This node has neither child nor parent arcs, so it is a root and a leaf at once. The leaf
  // colour must win.
  publish(*render, {node(-5)});
  FrameDriver driver(gl, view, camera);
  driver.add(render);
  driver.runUntilIdle();
  EXPECT_GT(at(-5)[0], at(-5)[2]) << "a lone root is drawn as a leaf";
}

TEST_F(JTreeRenderTest, ComponentColoursStayWithTheirRoots) {
  std::srand(77);
  std::vector<Color> expected;
  for (int i = 0; i < 2; ++i) {
    // The three draws are separate initialisers, which run from left to right. As arguments of
    // Color their order would be unspecified, and the expected channels could come out swapped.
    const float r = float(KolvaRandom()), g = float(KolvaRandom()), b = float(KolvaRandom());
    expected.push_back(Color(r, g, b, 1));
  }
  // Seeding again replays the numbers just recorded. Nothing between here and the first frame may
  // draw other random numbers, or the colours no longer match.
  std::srand(77);
  auto render = std::make_shared<JTreeRender>(&gl, false);
  // Component of root 1 (leaf 0 at -5), component of root 3 (a lone root at
  // 5), and a removed node.
  const std::vector<JTree::Node> nodes = {node(-5, {}, 0), node(-1, {0}), node(0, {}, -1, true), node(5)};
  publish(*render, nodes, {arc(0, 1)});
  FrameDriver driver(gl, view, camera);
  driver.add(render);
  ASSERT_TRUE(driver.tick());
  EXPECT_FALSE(driver.redisplayRequested);
  // The keys are root node indices, and colours are handed out in node order: root 1 gets the
  // first three numbers, root 3 the next three. The removed node 2 gets no entry and uses up no
  // numbers.
  ASSERT_EQ(2u, render->componentColors.size());
  EXPECT_EQ(expected[0], render->componentColors.at(1));
  EXPECT_EQ(expected[1], render->componentColors.at(3));
  const Rgba leaf = at(-5), lone = at(5);
  EXPECT_NE(leaf, lone);
  EXPECT_NE((Rgba{0, 0, 0, 0}), lone);

  // The next frames, also after a new publication, draw the same colours.
  publish(*render, nodes, {arc(0, 1)});
  driver.redisplay(true);
  // The publication restarts the drawing but must not clear the colour map, or the components
  // would change colour whenever the graph is recomputed.
  ASSERT_TRUE(driver.tick());
  EXPECT_EQ(leaf, at(-5));
  EXPECT_EQ(lone, at(5));
  EXPECT_EQ(expected[0], render->componentColors.at(1));

  // A new render draws new colours.
  auto other = std::make_shared<JTreeRender>(&gl, false);
  publish(*other, nodes, {arc(0, 1)});
  FrameDriver second(gl, view, camera);
  second.add(other);
  ASSERT_TRUE(second.tick());
  // The generator is not seeded again here, so the second render continues the sequence and its
  // root 1 gets a different colour.
  EXPECT_NE(expected[0], other->componentColors.at(1));
}

TEST_F(JTreeRenderTest, TheDataPassAnswersTrueUntilTheFrameAfterTheWorkEnds) {
  auto render = std::make_shared<JTreeRender>(&gl, false);
  Gate gate;
  // The hook passes every phase the JTree reports to the gate, which lets the test stop the work
  // at a chosen phase and look at a frame while it is pending.
  render->jtree->testHook = [&gate](JTree::Phase p) { gate.reached(p); };
  auto data = makeData<float>({5, 1, 1}, {3, 1, 4, 0, 5}, 1);
  FrameDriver driver(gl, view, camera);
  driver.add(render, data);

  // The gate is armed before the first tick, since that tick hands over the data and starts the
  // work. Armed later, it could miss the phase.
  gate.arm(JTree::SliceStart);
  ASSERT_TRUE(driver.tick());
  EXPECT_EQ(std::vector<bool>{true}, driver.lastSetData) << "new data";
  ASSERT_TRUE(gate.waitHeld());
  ASSERT_TRUE(driver.tick());
  EXPECT_EQ(std::vector<bool>{true}, driver.lastSetData) << "the same data, work pending";
  EXPECT_TRUE(driver.redisplayRequested) << "the JTree is busy";
  gate.release();
  ASSERT_TRUE(waitIdle(*render->jtree));
  // One more frame answers true after the JTree is idle, and it is this frame that clears
  // workPending. Only the one after it answers false.
  ASSERT_TRUE(driver.tick());
  EXPECT_EQ(std::vector<bool>{true}, driver.lastSetData) << "the frame after the work";
  EXPECT_FALSE(render->workPending);
  driver.redisplay();
  ASSERT_TRUE(driver.tick());
  EXPECT_EQ(std::vector<bool>{false}, driver.lastSetData);
  EXPECT_FALSE(render->jtree->graph.nodes.empty());
}

TEST_F(JTreeRenderTest, AnEmptyGraphDrawsNothing) {
  auto render = std::make_shared<JTreeRender>(&gl, false);
  for (bool byComponent : {true, false}) {
    render->colorByComponent = byComponent;
    for (bool moved : {false, true}) {
      // The first pass sees a graph that was never published, the second one whose count has moved
      // while it is still empty. Both must draw nothing and ask for no further frame.
      if (moved) publish(*render, {});
      KolvaTest::PrimitiveCounter counter;
      EXPECT_FALSE(render->glRender(camera));
      EXPECT_EQ(0u, counter.end());
    }
  }
}

TEST_F(JTreeRenderTest, DrawingLeavesLightingAndDepthOnAndCullingOff) {
  auto render = std::make_shared<JTreeRender>(&gl, false);
  publish(*render, {node(-5, {}, 0), node(0, {0})}, {arc(0, 1)});
  FrameDriver driver(gl, view, camera);
  driver.add(render);
  const GLSnapshot before = snapshot(gl);
  ASSERT_TRUE(driver.tick());
  // The snapshots only have to agree with each other, so the checks below name the states that
  // must be on or off.
  EXPECT_EQ(before, snapshot(gl));
  EXPECT_TRUE(isEnabled(GL_LIGHTING));
  EXPECT_TRUE(isEnabled(GL_DEPTH_TEST));
  EXPECT_TRUE(isEnabled(GL_LIGHT0));
  EXPECT_FALSE(isEnabled(GL_CULL_FACE));
  float pos[4];
  // OpenGL returns light positions in eye coordinates, so zeros with w = 1 mean a positional light
  // at the eye.
  glGetLightfv(GL_LIGHT0, GL_POSITION, pos);
  EXPECT_NEAR(0, pos[0], 1e-5);
  EXPECT_NEAR(0, pos[2], 1e-5);
  EXPECT_FLOAT_EQ(1, pos[3]);
  EXPECT_NE((Rgba{0, 0, 0, 0}), at(-5));
}

TEST_F(JTreeRenderTest, TheTypedDataRangeSetsWorkPendingToTheJTreesAnswer) {
  JTreeRender render(&gl, false);
  render.setDataRange(0, 5);  // the threshold (-1, 1) becomes (0, 1)
  EXPECT_TRUE(render.workPending);
  // The same range again changes nothing, so the JTree answers false. The render assigns that
  // answer over the earlier true and does not merge the two.
  render.setDataRange(0, 5);
  EXPECT_FALSE(render.workPending);
  double lo, hi;
  render.jtree->getDataRange(lo, hi);
  EXPECT_EQ(0, lo);
  EXPECT_EQ(5, hi);
}

}  // namespace

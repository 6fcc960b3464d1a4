/*
 * Turns the tree published by a worker thread into spheres and lines, one frame at a time. New
 * data goes to the JTree through setData, which raises workPending; doWork then polls the worker
 * and, once it is idle, rewinds the drawing so that the finished tree is shown. glRender holds the
 * graph mutex while one of the two drawing routines runs, so these read the graph without locking
 * and must not lock it again. The counters nodesDrawn and arcsDrawn carry progress between frames
 * only when drawing by kind.
 */
#include "appkit/utils/kolva_jtreerender.h"

#include <vector>

#include "appkit/camera/kolva_camera.h"
#include "appkit/render/kolva_render_helpers.h"
#include "kolvaio/kolva_foundation.h"
#include "opengl/kolva_gl.h"

namespace KolvaCpp {

namespace {

const Color kBlue(0, 0.2f, 1, 1);
const Color kOrangeRed(1, 0.2f, 0, 1);
const Color kYellowGreen(0.8f, 1, 0.2f, 1);

Material nodeMaterial(const Color& diffuse) {
  Material m;
  m.ambient = Color(0.1f, 0.1f, 0.1f, 1);
  m.diffuse = diffuse;
  m.specular = Color(0.6f, 0.6f, 0.6f, 1);
  m.emission = Color(0, 0, 0, 1);
  m.shininess = 10;
  return m;
}

// All six slots are tested, and any negative value counts as empty, not just -1.
bool hasChildren(const JTree::Node& n) {
  for (int s = 0; s < 6; ++s)
    if (n.childArcs[s] >= 0) return true;
  return false;
}

Point3d positionOf(const JTree::Node& n) { return Point3d(n.x, n.y, n.z); }

}  // namespace

JTreeRender::JTreeRender(GLState* gl_, bool minima) : Render(gl_) {
  paletteKind = Palette::Gray;
  rootMaterial = nodeMaterial(minima ? kOrangeRed : kBlue);
  leafMaterial = nodeMaterial(minima ? kBlue : kOrangeRed);
  joinMaterial = nodeMaterial(kYellowGreen);
  jtree = std::make_shared<JTree>(minima);
}

// When this is the last reference, the JTree's destructor waits for the worker's current slice, so
// the call can block for that long.
JTreeRender::~JTreeRender() { jtree.reset(); }

bool JTreeRender::setData(std::shared_ptr<QueryData> data) {
  // A refused version leaves the flag as it was, so the answer can still be true because of
  // earlier data.
  if (jtree->setData(data, true)) workPending = true;
  return workPending;
}

bool JTreeRender::doWork(std::shared_ptr<Camera> /*camera*/) {
  const bool busy = jtree->isBusy();
  if (!busy && workPending) {
    restartDraw();
    workPending = false;
  }
  return busy;
}

void JTreeRender::restartDraw() { nodesDrawn = arcsDrawn = 0; }

void JTreeRender::setDataRange(double min, double max) { workPending = jtree->setDataRange(min, max); }

bool JTreeRender::glRender(std::shared_ptr<Camera> camera) {
  // The monitor is released again before graph.mutex is taken, so this thread does not hold both.
  jtree->waitForMonitor();
  JTree::Graph& graph = jtree->graph;
  std::lock_guard<std::mutex> lock(graph.mutex);
  const int64_t nodeCount = int64_t(graph.nodes.size()), arcCount = int64_t(graph.arcs.size());
  // Before the first publication the change counts are both 0 and the arrays are empty, so this
  // returns without touching the GL state.
  if (graph.changeCount == drawnChangeCount && nodesDrawn >= nodeCount && arcsDrawn >= arcCount) return false;
  if (graph.changeCount != drawnChangeCount) restartDraw();
  drawnChangeCount = graph.changeCount;

  setHeadLight(*gl, camera);
  gl->setEnabled(GLState::DepthTest, true);
  gl->setEnabled(GLState::CullFace, true);
  const bool result = colorByComponent ? drawByComponent() : drawByKind();
  gl->setEnabled(GLState::CullFace, false);
  return result;
}

bool JTreeRender::drawByKind() {
  const JTree::Graph& graph = jtree->graph;
  const int64_t nodeCount = int64_t(graph.nodes.size()), arcCount = int64_t(graph.arcs.size());
  const int64_t nodeLimit = nodesPerFrame > 0 ? nodesPerFrame : 0;
  const int64_t arcLimit = arcsPerFrame > 0 ? arcsPerFrame : 0;

  int64_t i = nodesDrawn;
  // Removed entries count toward the limit too, which bounds the scan as well as the drawing. With
  // 250000 nodes and a limit of 100000, successive calls stop at 100000, 200000 and 250000.
  for (int64_t examined = 0; i < nodeCount && examined < nodeLimit; ++i, ++examined) {
    const JTree::Node& n = graph.nodes[size_t(i)];
    if (n.removed) continue;
    const bool children = hasChildren(n);
    // Having no children is tested first, so a lone node without a parent arc is drawn as a leaf,
    // not as a root.
    gl->setFrontMaterial(!children ? leafMaterial : n.parentArc < 0 ? rootMaterial : joinMaterial);
    gl->drawSphere(positionOf(n), sphereRadius);
  }
  nodesDrawn = int32_t(i);

  gl->setFrontMaterial(joinMaterial);
  int64_t j = arcsDrawn;
  for (int64_t examined = 0; j < arcCount && examined < arcLimit; ++j, ++examined) {
    const JTree::Arc& a = graph.arcs[size_t(j)];
    if (a.removed || a.child < 0 || a.parent < 0 || a.child >= nodeCount || a.parent >= nodeCount) continue;
    gl->drawLine(positionOf(graph.nodes[size_t(a.child)]), positionOf(graph.nodes[size_t(a.parent)]));
  }
  arcsDrawn = int32_t(j);
  return nodesDrawn < nodeCount || arcsDrawn < arcCount;
}

bool JTreeRender::drawByComponent() {
  const JTree::Graph& graph = jtree->graph;
  const int64_t nodeCount = int64_t(graph.nodes.size()), arcCount = int64_t(graph.arcs.size());
  std::vector<int32_t> roots;
  for (int64_t i = 0; i < nodeCount; ++i) {
    const JTree::Node& n = graph.nodes[size_t(i)];
    if (!n.removed && n.parentArc < 0) roots.push_back(int32_t(i));
  }
  const Color white(1, 1, 1, 1);
  for (int32_t r : roots) {
    // White marks a root index that has no colour yet: emplace inserts it only when the key is
    // absent and otherwise yields the colour kept from earlier frames.
    Color& c = componentColors.emplace(r, white).first->second;
    if (c == white) {
      // Separate statements fix the order of the random draws, which constructor arguments in
      // parentheses would not.
      const float red = float(KolvaRandom());
      const float green = float(KolvaRandom());
      const float blue = float(KolvaRandom());
      c = Color(red, green, blue, 1);
    }
  }

  Material m = leafMaterial;
  std::vector<int32_t> stack;
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
    m.diffuse = componentColors[*it];
    gl->setFrontMaterial(m);
    // Depth-first walk with an explicit stack, so a deep tree cannot exhaust the call stack. A
    // node has a single parent arc, so no visited marks are needed.
    stack.assign(1, *it);
    while (!stack.empty()) {
      const JTree::Node& n = graph.nodes[size_t(stack.back())];
      stack.pop_back();
      gl->drawSphere(positionOf(n), sphereRadius);
      for (int s = 0; s < 6; ++s) {
        const int32_t a = n.childArcs[s];
        if (a < 0 || a >= arcCount) continue;
        const int32_t child = graph.arcs[size_t(a)].child;
        if (child >= 0 && child < nodeCount) stack.push_back(child);
      }
    }
  }

  gl->setFrontMaterial(joinMaterial);
  for (const JTree::Arc& a : graph.arcs) {
    if (a.removed || a.child < 0 || a.parent < 0 || a.child >= nodeCount || a.parent >= nodeCount) continue;
    gl->drawLine(positionOf(graph.nodes[size_t(a.child)]), positionOf(graph.nodes[size_t(a.parent)]));
  }
  // The whole graph was drawn in this call, so no further frame is requested; the progress
  // counters are left alone.
  return false;
}

}  // namespace KolvaCpp

// JTreeRender: the scene render of the join-tree analysis. It owns a JTree,
// hands it a private copy of every new version of the query's data, and
// draws the tree the JTree publishes: a lit sphere at every node and a line
// along every arc.
//
// Colouring: by connected component (the default: every root with all
// below it in a random colour kept per root index for the life of the
// render, the whole graph on every frame), or by node kind (leaves, join
// nodes and roots in their three materials, at most nodesPerFrame nodes and
// arcsPerFrame arcs per frame, so a large tree is drawn over several
// frames). High values are orange-red and low values blue in both
// hierarchies: the leaves of the maxima hierarchy, the roots of the minima
// hierarchy.
//
// Drawing state: glRender switches lighting on with a head light at the
// camera's eye and the depth test on (both left on, as the frame's other
// renders expect), and face culling on while it draws (switched off again
// before it returns, so that later quads seen from behind are not culled).
//
// Threading: message thread only, with the canvas's context current for
// glRender. The graph is read under its mutex for the whole of a drawing.
#ifndef KOLVA_APPKIT_UTILS_JTREERENDER_H
#define KOLVA_APPKIT_UTILS_JTREERENDER_H

#include <cstdint>
#include <map>
#include <memory>

#include "appkit/render/kolva_render.h"
#include "appkit/utils/kolva_jtree.h"
#include "appkit/utils/kolva_palette.h"

namespace KolvaCpp {

class JTreeRender : public Render {
 public:
  // Palette kind Gray, the three materials of the hierarchy, and a new
  // JTree(minima), whose worker starts at once and waits for data.
  JTreeRender(GLState* gl, bool minima);
  // Releases the JTree (its worker ends with the last reference).
  ~JTreeRender() override;

  // Gives the JTree the data (a private copy of a new version); answers
  // workPending, so that every frame restarts while the JTree works on
  // data it took, and once more in the frame after it has become idle.
  bool setData(std::shared_ptr<QueryData> data) override;
  // The JTree's busy state; the first call that finds it idle with work
  // pending restarts the drawing and clears workPending.
  bool doWork(std::shared_ptr<Camera> camera) override;
  void restartDraw() override;
  // Draws the published tree (a new publication restarts the drawing by
  // kind); true while drawing by kind is incomplete. Nothing is drawn, and
  // the answer is false, when the graph is unchanged and everything was
  // drawn. Without a camera the head light goes to the eye of the current
  // modelview.
  bool glRender(std::shared_ptr<Camera> camera) override;

  // The data range typed by the user: workPending = JTree::setDataRange.
  void setDataRange(double min, double max);

  int32_t nodesPerFrame = 100000;
  int32_t arcsPerFrame = 100000;
  int32_t nodesDrawn = 0;
  int32_t arcsDrawn = 0;
  uint64_t drawnChangeCount = 0;
  bool workPending = false;
  bool colorByComponent = true;
  std::map<int32_t, Color> componentColors;  // per root node index
  std::shared_ptr<JTree> jtree;
  double sphereRadius = 2.0;
  Material rootMaterial, leafMaterial, joinMaterial;

 private:
  bool drawByKind();
  bool drawByComponent();
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_UTILS_JTREERENDER_H

// CenterlinesRender: draws a centre-line graph progressively, a sphere at
// both ends of every edge and a line along it, each tree in its own
// randomly coloured material, at most 100000 edges per frame. It has no
// query and never receives new data: it draws the copy of the graph it was
// built with.
//
// Drawing state: glRender switches lighting on with a head light at the
// camera's eye, and the depth test on (both left on, as the frame's other
// renders expect), and face culling on while it draws spheres (switched
// off again before it returns, so later quads seen from behind are not
// culled).
//
// Threading: message thread only, with the canvas's context current.
#ifndef KOLVA_APPKIT_RENDER_CENTERLINESRENDER_H
#define KOLVA_APPKIT_RENDER_CENTERLINESRENDER_H

#include <cstdint>
#include <map>
#include <memory>

#include "appkit/render/kolva_render.h"
#include "appkit/utils/kolva_centerlines.h"
#include "appkit/utils/kolva_palette.h"

namespace KolvaCpp {

class CenterlinesRender : public Render {
 public:
  // Palette kind Gray, no materials, then rebuild with the graph (an empty
  // pointer leaves the render without a graph: it draws nothing).
  CenterlinesRender(GLState* gl, std::shared_ptr<Centerlines> graph);

  // Copies the graph's nodes and edges into a graph of the render's own
  // (after waiting for a writer that holds the graph's mutex), restarts the
  // drawing and gives every tree without a material one: ambient 0.1,
  // diffuse (r, g, b) drawn in this order from KolvaRandom, specular 0.6,
  // no emission, shininess 10; trees get their colours in edge order. An
  // empty pointer changes nothing.
  void rebuild(std::shared_ptr<Centerlines> graph);

  // Drawing starts again from the first edge.
  void restartDraw() override { drawn = 0; }

  // Draws the next perFrameLimit edges (removed edges are skipped but
  // count). True while edges remain; false without a graph or once every
  // edge has been drawn since the last restart.
  bool glRender(std::shared_ptr<Camera> camera) override;

  // The material key of a tree value: the value truncated to an integer
  // (clamped to the 32-bit range, NaN giving 0).
  static int32_t materialKey(double value);

  std::shared_ptr<Centerlines> graph;     // the render's own copy
  std::map<int32_t, Material> materials;  // per tree
  int32_t perFrameLimit = 100000;
  int32_t drawn = 0;  // edges handled since the last restart
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_RENDER_CENTERLINESRENDER_H

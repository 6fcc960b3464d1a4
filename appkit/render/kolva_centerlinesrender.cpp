/*
 * Copies a centre-line graph and draws it in slices over several frames, with a count of handled
 * edges carrying the progress from call to call. Rebuilding resets that count and gives trees
 * their colours, which drawing looks up through the same key.
 */
#include "appkit/render/kolva_centerlinesrender.h"

#include <climits>
#include <mutex>

#include "appkit/camera/kolva_camera.h"
#include "appkit/render/kolva_render_helpers.h"
#include "kernel/core/kolva_utils.h"
#include "kolvaio/kolva_foundation.h"
#include "opengl/kolva_gl.h"

namespace KolvaCpp {

CenterlinesRender::CenterlinesRender(GLState* gl_, std::shared_ptr<Centerlines> g) : Render(gl_) {
  rebuild(std::move(g));
}

int32_t CenterlinesRender::materialKey(double value) { return Utils::saturateToInt32(value); }

void CenterlinesRender::rebuild(std::shared_ptr<Centerlines> source) {
  if (!source) return;
  auto copy = std::make_shared<Centerlines>();
  { std::lock_guard<std::mutex> wait(source->mutex); }  // lets a writer finish
  if (copy != source) {
    copy->nodes = source->nodes;
    copy->edges = source->edges;
  }
  graph = copy;
  restartDraw();
  for (const Centerlines::Edge& e : graph->edges) {
    if (e.removed) continue;
    const int32_t key = materialKey(e.value);
    // materials is not cleared, so a tree keeps its colour across rebuilds.
    if (materials.count(key)) continue;
    Material m;
    m.ambient = Color(0.1f, 0.1f, 0.1f, 1);
    // Separate statements fix the order of the random draws; C++ leaves the order of function
    // arguments open.
    const float r = float(KolvaRandom());
    const float g = float(KolvaRandom());
    const float b = float(KolvaRandom());
    m.diffuse = Color(r, g, b, 1);
    m.specular = Color(0.6f, 0.6f, 0.6f, 1);
    m.emission = Color(0, 0, 0, 1);
    m.shininess = 10;
    materials[key] = m;
  }
}

bool CenterlinesRender::glRender(std::shared_ptr<Camera> camera) {
  if (!graph) return false;
  const int64_t total = int64_t(graph->edges.size());
  if (drawn >= total) return false;

  setHeadLight(*gl, camera);
  gl->setEnabled(GLState::DepthTest, true);
  gl->setEnabled(GLState::CullFace, true);

  const int64_t limit = perFrameLimit > 0 ? perFrameLimit : 0;
  // With 250000 edges and a limit of 100000, three calls end at 100000, 200000 and 250000 and
  // answer true, true and false. The 64-bit sum cannot overflow.
  const int64_t end = drawn + limit < total ? drawn + limit : total;
  const int64_t nodes = int64_t(graph->nodes.size());
  const Material fallback;
  for (int64_t i = drawn; i < end; ++i) {
    const Centerlines::Edge& e = graph->edges[size_t(i)];
    // Edges naming a node outside the array are passed over but still count as handled.
    if (e.removed || e.a < 0 || e.b < 0 || e.a >= nodes || e.b >= nodes) continue;
    auto m = materials.find(materialKey(e.value));
    gl->setFrontMaterial(m != materials.end() ? m->second : fallback);
    const Centerlines::Node& a = graph->nodes[size_t(e.a)];
    const Centerlines::Node& b = graph->nodes[size_t(e.b)];
    const Point3d pa(a.x, a.y, a.z), pb(b.x, b.y, b.z);
    gl->drawSphere(pa, a.radius);
    gl->drawSphere(pb, b.radius);
    gl->drawLine(pa, pb);
  }
  drawn = int32_t(end);
  gl->setEnabled(GLState::CullFace, false);
  return drawn < total;
}

}  // namespace KolvaCpp

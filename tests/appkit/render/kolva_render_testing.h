// Helpers of the render tests: a frame driver that runs the viewer's frame
// protocol step by step on the test's OpenGL context, cameras with a fixed
// frustum, QueryData records published the way a query publishes them, and
// a snapshot of the OpenGL state a render must leave as it found it.
#ifndef KOLVA_TESTS_APPKIT_RENDER_RENDER_TESTING_H
#define KOLVA_TESTS_APPKIT_RENDER_RENDER_TESTING_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "appkit/camera/kolva_camera.h"
#include "appkit/render/kolva_isorender.h"
#include "appkit/render/kolva_render.h"
#include "db/query/kolva_query.h"
#include "kernel/core/kolva_geometry.h"
#include "kernel/image/kolva_image.h"
#include "opengl/kolva_gl.h"

namespace KolvaRenderTesting {

using KolvaCpp::Camera;
using KolvaCpp::Color;
using KolvaCpp::Frustum;
using KolvaCpp::GLState;
using KolvaCpp::Image;
using KolvaCpp::IsoRender;
using KolvaCpp::Matrix;
using KolvaCpp::QueryData;
using KolvaCpp::Render;

// Runs the viewer's frame protocol on the current context, one timer tick
// at a time:
//   1. the redraw request is cleared;
//   2. setData with the QueryData of every item that has one, the results
//      ORed into the restart request;
//   3. on a restart: colour and depth buffers cleared, restartDraw on every
//      render;
//   4. the camera's viewport, projection and modelview loaded (those of
//      `view` when there is no camera: renders that do not read the camera
//      are handed none);
//   5. doWork on every render, the results ORed into the redraw request;
//   6. for every shown item: modelview pushed, the item's data set transform
//      multiplied on for an item with a QueryData, glRender (ORed into the
//      redraw request), modelview popped;
//   7. a redraw request still set asks for the next tick.
class FrameDriver {
 public:
  struct Item {
    std::shared_ptr<Render> render;
    std::shared_ptr<QueryData> data;  // empty: an item without a query
    Matrix transform;                 // the data set's data-to-world matrix
    bool shown = true;
  };

  FrameDriver(GLState& gl, const Frustum& view, std::shared_ptr<Camera> camera = nullptr)
      : gl(gl), view(view), camera(std::move(camera)) {}

  // Adds an item and asks for a frame that restarts.
  void add(std::shared_ptr<Render> render, std::shared_ptr<QueryData> data = nullptr,
           const Matrix& transform = Matrix()) {
    items.push_back({std::move(render), std::move(data), transform, true});
    redisplayRequested = restartRequested = true;
  }

  // One timer tick: a frame when a redraw was requested. True when a frame
  // was drawn.
  bool tick() {
    if (!redisplayRequested) return false;
    redisplayRequested = false;
    bool restart = restartRequested;
    restartRequested = false;
    lastSetData.clear();
    for (Item& item : items) {
      if (!item.data) continue;
      const bool took = item.render->setData(item.data);
      lastSetData.push_back(took);
      restart = restart || took;
    }
    lastRestart = restart;
    if (restart) {
      gl.clearColorBuffer(clearColor);
      gl.clearDepthBuffer();
      for (Item& item : items) item.render->restartDraw();
    }
    const Frustum& f = camera ? camera->frustum : view;
    gl.setViewport(f.viewport);
    gl.loadMatrix(f.projection, true);
    gl.loadMatrix(f.modelview, false);
    for (Item& item : items) redisplayRequested = item.render->doWork(camera) || redisplayRequested;
    for (Item& item : items) {
      if (!item.shown) continue;
      gl.pushMatrix(false);
      if (item.data) gl.multMatrix(item.transform, false);
      redisplayRequested = item.render->glRender(camera) || redisplayRequested;
      gl.popMatrix(false);
    }
    ++frames;
    return true;
  }

  // Ticks until a tick draws nothing, at most maxTicks; the frames drawn.
  int runUntilIdle(int maxTicks = 10000) {
    const int before = frames;
    for (int i = 0; i < maxTicks && tick(); ++i) {
    }
    return frames - before;
  }

  // Asks for a frame (a redisplay), or for one that clears and restarts.
  void redisplay(bool restart = false) {
    redisplayRequested = true;
    restartRequested = restartRequested || restart;
  }

  GLState& gl;
  Frustum view;
  std::shared_ptr<Camera> camera;
  std::vector<Item> items;
  Color clearColor{0, 0, 0, 0};
  bool redisplayRequested = true;
  bool restartRequested = true;
  int frames = 0;
  bool lastRestart = false;       // the last frame cleared and restarted
  std::vector<bool> lastSetData;  // the last frame's setData results, item order
};

// A fixed view: an orthographic projection of the box left..right x
// bottom..top with eye-space depth -nearVal..-farVal, the modelview given,
// the viewport width x height.
inline Frustum fixedView(int width, int height, double left, double right, double bottom, double top,
                         double nearVal = -1, double farVal = 1, const Matrix& modelview = Matrix()) {
  Frustum f;
  f.viewport = KolvaCpp::Viewport(0, 0, width, height);
  f.projection = Matrix::orthographic(left, right, bottom, top, nearVal, farVal);
  f.modelview = modelview;
  return f;
}

// Publishes samples into data as a query does: under the mutex, with the
// version, the query-to-world matrix, and a new image of the type, the
// components, the dims and the range given, holding `bytes`.
inline void publish(QueryData& data, int major, int minor, const Matrix& query2world, KolvaDType dtype,
                    int ndtype, std::array<int, 3> dims, const std::string& bytes, double rangeMin = 0,
                    double rangeMax = 0) {
  auto image = std::make_shared<Image>();
  image->dtype = dtype;
  image->ndtype = ndtype;
  image->dims = KolvaPointFill(1);
  for (int k = 0; k < 3; ++k) image->dims[k] = dims[k];
  image->rangeMin = rangeMin;
  image->rangeMax = rangeMax;
  if (!bytes.empty()) {
    image->buffer.resize(int64_t(bytes.size()));
    std::memcpy(image->buffer.data, bytes.data(), bytes.size());
  }
  std::lock_guard<std::mutex> lock(data.mutex);
  data.version.major = major;
  data.version.minor = minor;
  data.query2world = query2world;
  data.image = image;
}

// Bytes as a string: n bytes, byte i = f(i).
template <typename F>
std::string bytesOf(size_t n, F f) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = char(uint8_t(f(i)));
  return out;
}

// Floats as bytes.
inline std::string floatBytes(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  std::memcpy(&out[0], v.data(), out.size());
  return out;
}

// An iso-surface over a 16^3 field of bytes (a ramp along x) or of floats
// from -3 to 12, taken and extracted whole, its first batch counted as
// drawn. Its pixel buffer may stay bound for packing (unbindPackBuffer).
inline std::shared_ptr<IsoRender> extractedIsoRender(GLState* gl, bool floats) {
  auto iso = std::make_shared<IsoRender>(gl, 16 * 16 * 15 * 4, 0);
  auto data = std::make_shared<QueryData>();
  if (floats) {
    std::vector<float> v(16 * 16 * 16);
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(i % 16) - 3;
    publish(*data, 1, 0, Matrix(), KOLVA_DTYPE_FLOAT32, 1, {16, 16, 16}, floatBytes(v));
  } else {
    publish(*data, 1, 0, Matrix(), KOLVA_DTYPE_UINT8, 1, {16, 16, 16},
            bytesOf(4096, [](size_t i) { return (i % 16) * 16; }));
  }
  EXPECT_TRUE(iso->setData(data));
  while (iso->doWork(nullptr)) {
  }
  iso->drawnBatches = 1;
  return iso;
}

// What a render must leave as it found it: the depth of both matrix
// stacks, the texture targets enabled on units 0 and 1 (a texture is
// unbound by disabling its target), the program in use and the clip planes
// enabled.
struct GLSnapshot {
  int modelviewDepth = 0;
  int projectionDepth = 0;
  std::array<int, 6> targets{};  // units 0 and 1: 1-D, 2-D, 3-D enabled
  int program = 0;
  std::array<int, 8> clipPlanes{};

  bool operator==(const GLSnapshot& o) const {
    return modelviewDepth == o.modelviewDepth && projectionDepth == o.projectionDepth &&
           targets == o.targets && program == o.program && clipPlanes == o.clipPlanes;
  }
  bool operator!=(const GLSnapshot& o) const { return !(*this == o); }
};
GLSnapshot snapshot(const GLState& gl);
std::ostream& operator<<(std::ostream& out, const GLSnapshot& s);

// The pixel buffer object bound for packing is set back to none, so pixels
// can be read into client memory (Texture::unmapBuffer leaves its buffer
// bound).
void unbindPackBuffer();
// Whether an OpenGL feature (glIsEnabled) is on.
bool isEnabled(unsigned feature);

using Rgba = std::array<uint8_t, 4>;

}  // namespace KolvaRenderTesting

#endif  // KOLVA_TESTS_APPKIT_RENDER_RENDER_TESTING_H

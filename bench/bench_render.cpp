// The renders' frame work on the offscreen context, each beside a reference
// in the same run:
//   - SliceRender: a new 512 x 512 uint8 slice per frame (setData uploads
//     it, glRender draws it through the palette shader) in a 400 x 300
//     view, against the texture layer's upload and quad alone and a direct
//     glTexImage2D and one textured quad;
//   - IsoRender::doWork over a 256^3 float field (a sphere) through the
//     texture's pixel buffer, the whole grid in one step and in slabs of 16
//     planes, against MarchingCube::run over the same samples in client
//     memory in the same slabs, as triangles per second;
//   - VolumeRender: the frames of a 256^3 uint8 volume drawn within a
//     budget of 256 x 256 x 16 samples, against one unlimited frame: the
//     time of a budgeted frame next to the unlimited frame's time per 16
//     slices, frame after frame.
// Every timed step ends with glFinish.
#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "appkit/render/kolva_isorender.h"
#include "appkit/render/kolva_slicerender.h"
#include "appkit/render/kolva_volumerender.h"
#include "appkit/utils/kolva_marchingcube.h"
#include "db/query/kolva_query.h"
#include "kernel/image/kolva_image.h"
#include "opengl/kolva_gl.h"
#include "opengl/kolva_texture.h"
#include "tests/support/kolva_test_gl.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;

namespace {

struct Context {
  KolvaTest::TestApplication app;
  KolvaTest::OffscreenGL gl{400, 300};
  GLState state;
  Context() {
    state.init();
    state.setViewport(Viewport(0, 0, 400, 300));
  }
};

Context& context() {
  static Context* c = new Context;  // lives for the whole program
  return *c;
}

// A view of the sample box 0..size on x and y (depth 0.5 .. 70 looking
// down -z from z = size + 1).
void loadView(double size) {
  GLState& gl = context().state;
  gl.loadMatrix(Matrix::orthographic(0, size, 0, size, 0.5, 3 * size + 2), true);
  gl.loadMatrix(Matrix::translate(0, 0, -(size + 1)), false);
}

Image::Ptr imageOf(KolvaDType dtype, int x, int y, int z, const void* bytes, int64_t size) {
  auto image = std::make_shared<Image>();
  image->dtype = dtype;
  image->ndtype = 1;
  image->dims = KolvaPointFill(1);
  image->dims[0] = x;
  image->dims[1] = y;
  image->dims[2] = z;
  image->buffer.resize(size);
  std::memcpy(image->buffer.data, bytes, size_t(size));
  return image;
}

std::vector<uint8_t> byteSamples(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + (i >> 9));
  return v;
}

// ---------------------------------------------------------------------------
// Slices

void BM_SliceRenderFrame(benchmark::State& state) {
  if (!context().gl.ok()) return state.SkipWithError("no offscreen context");
  const std::vector<uint8_t> bytes = byteSamples(512 * 512);
  auto data = std::make_shared<QueryData>();
  data->image = imageOf(KOLVA_DTYPE_UINT8, 512, 512, 1, bytes.data(), int64_t(bytes.size()));
  data->query2world = Matrix::scale(512, 512, 1);
  SliceRender render(&context().state);
  loadView(512);
  int minor = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(data->mutex);
      data->version = {1, ++minor};
    }
    context().state.clearDepthBuffer();
    if (!render.setData(data)) return state.SkipWithError("setData refused");
    render.glRender(nullptr);
    glFinish();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_SliceDirectTexImage2DAndQuad(benchmark::State& state) {
  if (!context().gl.ok()) return state.SkipWithError("no offscreen context");
  const std::vector<uint8_t> bytes = byteSamples(512 * 512);
  loadView(512);
  GLuint name = 0;
  glGenTextures(1, &name);
  glActiveTexture(GL_TEXTURE0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  const float positions[12] = {0, 0, 0, 512, 0, 0, 512, 512, 0, 0, 512, 0};
  const float uv[8] = {0, 0, 1, 0, 1, 1, 0, 1};
  for (auto _ : state) {
    context().state.clearDepthBuffer();
    glBindTexture(GL_TEXTURE_2D, name);
    glTexImage2D(GL_TEXTURE_2D, 0, 1, 512, 512, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, bytes.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glEnable(GL_TEXTURE_2D);
    context().state.drawQuad(positions, nullptr, nullptr, uv, 2);
    glDisable(GL_TEXTURE_2D);
    glFinish();
  }
  glDeleteTextures(1, &name);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// The texture layer's part of a slice frame: Texture::upload of the slice
// (through its pixel buffer) and one textured quad, no shader.
void BM_SliceTextureUploadAndQuad(benchmark::State& state) {
  if (!context().gl.ok()) return state.SkipWithError("no offscreen context");
  const std::vector<uint8_t> bytes = byteSamples(512 * 512);
  loadView(512);
  Texture texture;
  const float positions[12] = {0, 0, 0, 512, 0, 0, 512, 512, 0, 0, 512, 0};
  const float uv[8] = {0, 0, 1, 0, 1, 1, 0, 1};
  for (auto _ : state) {
    context().state.clearDepthBuffer();
    texture.upload(KOLVA_DTYPE_UINT8, 1, 512, 512, 1, int64_t(bytes.size()), bytes.data(), 0, 0, false);
    texture.bind(0);
    context().state.drawQuad(positions, nullptr, nullptr, uv, 2);
    texture.unbind(0);
    glFinish();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// ---------------------------------------------------------------------------
// Iso-surfaces

// A 256^3 float field: the distance from the centre.
const std::vector<float>& sphere() {
  static std::vector<float>* v = [] {
    auto* out = new std::vector<float>(size_t(256) * 256 * 256);
    size_t i = 0;
    for (int z = 0; z < 256; ++z)
      for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
          (*out)[i++] = float(std::sqrt(double(x - 127.5) * (x - 127.5) + double(y - 127.5) * (y - 127.5) +
                                        double(z - 127.5) * (z - 127.5)));
    return out;
  }();
  return *v;
}

// doWork over the field within a marching-cube budget of `planes` x-planes
// of cells per step (0: the whole grid in one step), every step of one
// extraction per iteration.
void isoDoWork(benchmark::State& state, int planes) {
  if (!context().gl.ok()) return state.SkipWithError("no offscreen context");
  const std::vector<float>& field = sphere();
  auto data = std::make_shared<QueryData>();
  data->version = {1, 0};
  data->image = imageOf(KOLVA_DTYPE_FLOAT32, 256, 256, 256, field.data(), int64_t(field.size() * 4));
  IsoRender render(&context().state, planes * 256 * 256 * 15, 0);
  if (!render.setData(data)) return state.SkipWithError("setData refused");
  render.setIsoValue(100);
  int64_t triangles = 0;
  for (auto _ : state) {
    render.scheduleSlabs(256, 256, 256, false);
    while (render.doWork(nullptr)) {
    }
    glFinish();
    triangles += render.marchingCube.getNumTriangles();
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  state.counters["triangles/s"] = benchmark::Counter(double(triangles), benchmark::Counter::kIsRate);
}

// MarchingCube::run alone over the samples in client memory, in the same
// slabs (0: one run over the whole grid).
void marchingCubeAlone(benchmark::State& state, int planes) {
  const std::vector<float>& field = sphere();
  MarchingCube<float> mc;
  mc.batchSize = 16384;
  int64_t triangles = 0;
  const int step = planes ? planes : 255;
  for (auto _ : state) {
    mc.clear();
    for (int x = 0; x < 255; x += step)
      mc.run(256, 256, 256, field.data(), 100, Point3d(x, 0, 0), Point3d(std::min(x + step, 255), 255, 255));
    triangles += mc.getNumTriangles();
  }
  state.counters["triangles/s"] = benchmark::Counter(double(triangles), benchmark::Counter::kIsRate);
}

void BM_IsoRenderDoWorkWholeGrid(benchmark::State& state) { isoDoWork(state, 0); }
void BM_MarchingCubeRunAloneWholeGrid(benchmark::State& state) { marchingCubeAlone(state, 0); }
void BM_IsoRenderDoWorkSlabsOf16Planes(benchmark::State& state) { isoDoWork(state, 16); }
void BM_MarchingCubeRunAloneSlabsOf16Planes(benchmark::State& state) { marchingCubeAlone(state, 16); }

// ---------------------------------------------------------------------------
// Volumes

struct VolumeSetup {
  std::shared_ptr<QueryData> data = std::make_shared<QueryData>();
  VolumeSetup() {
    const std::vector<uint8_t> bytes = byteSamples(size_t(256) * 256 * 256);
    data->version = {1, 0};
    data->image = imageOf(KOLVA_DTYPE_UINT8, 256, 256, 256, bytes.data(), int64_t(bytes.size()));
    data->query2world = Matrix::scale(256, 256, 256);
  }
};

// One budgeted frame per iteration (16 of the 256 slices), restarting after
// the last; counters: the median frame, the 90th percentile and the
// fastest frame over it.
void BM_VolumeRenderBudgetedFrame(benchmark::State& state) {
  if (!context().gl.ok()) return state.SkipWithError("no offscreen context");
  VolumeSetup setup;
  VolumeRender render(&context().state, 256 * 256 * 16);
  loadView(256);
  if (!render.setData(setup.data)) return state.SkipWithError("setData refused");
  std::vector<double> frameMs;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!render.glRender(nullptr)) render.restartDraw();
    glFinish();
    frameMs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  if (frameMs.empty()) return;
  std::vector<double> sorted = frameMs;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  state.counters["median ms"] = median;
  state.counters["p90/median"] = sorted[sorted.size() * 9 / 10] / median;
  state.counters["fastest/median"] = sorted.front() / median;
}

// All 256 slices in one frame; the time per 16 slices is the reference of a
// budgeted frame.
void BM_VolumeRenderWholeFramePer16Slices(benchmark::State& state) {
  if (!context().gl.ok()) return state.SkipWithError("no offscreen context");
  VolumeSetup setup;
  VolumeRender render(&context().state, 0);
  loadView(256);
  if (!render.setData(setup.data)) return state.SkipWithError("setData refused");
  for (auto _ : state) {
    render.restartDraw();
    render.glRender(nullptr);
    glFinish();
  }
  state.counters["s per 16 slices"] = benchmark::Counter(
      double(state.iterations()) * 16, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_SliceRenderFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SliceTextureUploadAndQuad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SliceDirectTexImage2DAndQuad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IsoRenderDoWorkWholeGrid)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MarchingCubeRunAloneWholeGrid)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IsoRenderDoWorkSlabsOf16Planes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MarchingCubeRunAloneSlabsOf16Planes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VolumeRenderBudgetedFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VolumeRenderWholeFramePer16Slices)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

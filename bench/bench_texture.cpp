// Texture uploads on the offscreen context: Texture::upload (through its
// pixel-unpack buffer) against a direct glTexImage2D / glTexImage3D from
// client memory in the same run, each followed by a draw that samples the
// texture and a glFinish, for a 512 x 512 uint8 slice and a 256^3 uint8
// volume.
#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <vector>

#include "opengl/kolva_gl.h"
#include "opengl/kolva_texture.h"
#include "tests/support/kolva_test_gl.h"

namespace {

struct Context {
  KolvaTest::OffscreenGL gl{256, 256};
  KolvaCpp::GLState state;
  Context() { state.init(); }
};

Context& context() {
  static Context* c = new Context;  // lives for the whole program
  return *c;
}

std::vector<uint8_t> samples(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + (i >> 9));
  return v;
}

void drawQuad(int dims) {
  const float positions[12] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
  const float uv2[8] = {0, 0, 1, 0, 1, 1, 0, 1};
  const float uv3[12] = {0, 0, 0.5f, 1, 0, 0.5f, 1, 1, 0.5f, 0, 1, 0.5f};
  context().state.drawQuad(positions, nullptr, nullptr, dims == 2 ? uv2 : uv3, dims);
}

void uploadWithTexture(benchmark::State& state, int x, int y, int z) {
  if (!context().gl.ok()) {
    state.SkipWithError("no offscreen context");
    return;
  }
  const std::vector<uint8_t> data = samples(size_t(x) * y * z);
  KolvaCpp::Texture texture;
  const int dims = z == 1 ? 2 : 3;
  for (auto _ : state) {
    texture.upload(8, 1, x, y, z, int64_t(data.size()), data.data(), 0, 0, false);
    texture.bind(0);
    drawQuad(dims);
    texture.unbind(0);
    glFinish();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// fresh: like Texture::upload, each upload defines a new texture object and
// only then deletes the one it replaces (the picture stays until the new one
// is there); otherwise one object is redefined in place each time.
void uploadDirect(benchmark::State& state, int x, int y, int z, bool fresh) {
  if (!context().gl.ok()) {
    state.SkipWithError("no offscreen context");
    return;
  }
  const std::vector<uint8_t> data = samples(size_t(x) * y * z);
  const GLenum target = z == 1 ? GL_TEXTURE_2D : GL_TEXTURE_3D;
  GLuint name = 0;
  glGenTextures(1, &name);
  glActiveTexture(GL_TEXTURE0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (auto _ : state) {
    GLuint previous = 0;
    if (fresh) {
      previous = name;
      glGenTextures(1, &name);
    }
    glBindTexture(target, name);
    if (z == 1) {
      glTexImage2D(target, 0, 1, x, y, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, data.data());
    } else {
      glTexImage3D(target, 0, 1, x, y, z, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, data.data());
    }
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glEnable(target);
    drawQuad(z == 1 ? 2 : 3);
    glDisable(target);
    if (previous) glDeleteTextures(1, &previous);
    glFinish();
  }
  glDeleteTextures(1, &name);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_SliceTextureUpload(benchmark::State& state) { uploadWithTexture(state, 512, 512, 1); }
void BM_SliceDirectTexImage2D(benchmark::State& state) { uploadDirect(state, 512, 512, 1, true); }
void BM_SliceDirectTexImage2DSameObject(benchmark::State& state) { uploadDirect(state, 512, 512, 1, false); }
void BM_VolumeTextureUpload(benchmark::State& state) { uploadWithTexture(state, 256, 256, 256); }
void BM_VolumeDirectTexImage3D(benchmark::State& state) { uploadDirect(state, 256, 256, 256, true); }
void BM_VolumeDirectTexImage3DSameObject(benchmark::State& state) {
  uploadDirect(state, 256, 256, 256, false);
}

BENCHMARK(BM_SliceTextureUpload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SliceDirectTexImage2D)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SliceDirectTexImage2DSameObject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VolumeTextureUpload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VolumeDirectTexImage3D)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VolumeDirectTexImage3DSameObject)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

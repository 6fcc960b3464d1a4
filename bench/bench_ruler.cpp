// The ruler's cost in a frame. The precision ruler renders its label into a
// 512 x 256 text image and uploads it in every frame (the scale ruler its
// labels likewise); beside them the label's text image alone, and the
// reference: the same upload and a textured quad with direct OpenGL calls.
// Every iteration ends with glFinish, so the GPU's share is counted.
#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "appkit/camera/kolva_camera_ortho.h"
#include "appkit/utils/kolva_font.h"
#include "appkit/utils/kolva_ruler.h"
#include "kernel/core/kolva_stringtree.h"
#include "kernel/image/kolva_image.h"
#include "opengl/kolva_gl.h"
#include "tests/support/kolva_test_gl.h"

namespace {

const int kWidth = 800, kHeight = 600;

// One application, one offscreen context and one GLState for the program.
struct Scene {
  KolvaTest::TestApplication app;
  KolvaTest::OffscreenGL context{kWidth, kHeight};
  KolvaCpp::GLState gl;
  std::shared_ptr<KolvaCpp::OrthoCamera> camera = std::make_shared<KolvaCpp::OrthoCamera>(1.3);
  Scene() {
    gl.init();
    camera->setViewport(0, 0, kWidth, kHeight);
    camera->guessPosition(KolvaCpp::Box3d(0, 0, 0, 1234.5, 925.875, 0), -1);
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

void rulerFrame(benchmark::State& state, const char* attributes) {
  Scene& s = scene();
  if (!s.context.ok()) {
    state.SkipWithError(s.context.error().c_str());
    return;
  }
  KolvaCpp::Ruler ruler;
  ruler.readSettings(KolvaCpp::StringTree::fromXml(std::string("<ruler ") + attributes + "/>"));
  for (auto _ : state) {
    ruler.glRender(s.gl, kWidth, kHeight, s.camera);
    glFinish();
  }
}

void BM_RulerPrecisionFrame(benchmark::State& state) { rulerFrame(state, ""); }
BENCHMARK(BM_RulerPrecisionFrame)->Unit(benchmark::kMicrosecond);

void BM_RulerScaleFrame(benchmark::State& state) { rulerFrame(state, "type=\"scale\""); }
BENCHMARK(BM_RulerScaleFrame)->Unit(benchmark::kMicrosecond);

// The precision label's text image alone (the toolkit draws the text and
// copies it upside down into the image).
void BM_LabelTextImage(benchmark::State& state) {
  scene();
  KolvaCpp::Font font(20, 0);
  for (auto _ : state) {
    std::shared_ptr<KolvaCpp::Image> image =
        font.renderText("667.30 pixels", KolvaCpp::Color(0, 0, 1, 0.5f), 512, 256);
    benchmark::DoNotOptimize(image.get());
  }
}
BENCHMARK(BM_LabelTextImage)->Unit(benchmark::kMicrosecond);

// Reference: a 512 x 256 RGBA upload and one textured quad, direct calls;
// with newTexture every upload goes to a new texture object and the
// previous one is deleted, as Texture::upload does.
void directUploadAndQuad(benchmark::State& state, bool newTexture) {
  Scene& s = scene();
  if (!s.context.ok()) {
    state.SkipWithError(s.context.error().c_str());
    return;
  }
  std::vector<unsigned char> pixels(512 * 256 * 4, 0x40);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glViewport(0, 0, kWidth, kHeight);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0, kWidth, 0, kHeight, 0, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  for (auto _ : state) {
    if (newTexture) {
      GLuint fresh = 0;
      glGenTextures(1, &fresh);
      glDeleteTextures(1, &texture);
      texture = fresh;
    }
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 512, 256, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glEnable(GL_TEXTURE_2D);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex2f(50, 20);
    glTexCoord2f(0.25f, 0);
    glVertex2f(178, 20);
    glTexCoord2f(0.25f, 0.08f);
    glVertex2f(178, 40);
    glTexCoord2f(0, 0.08f);
    glVertex2f(50, 40);
    glEnd();
    glDisable(GL_TEXTURE_2D);
    glFinish();
  }
  glDeleteTextures(1, &texture);
}

void BM_DirectUploadAndQuad(benchmark::State& state) { directUploadAndQuad(state, false); }
BENCHMARK(BM_DirectUploadAndQuad)->Unit(benchmark::kMicrosecond);

void BM_DirectUploadNewTextureAndQuad(benchmark::State& state) { directUploadAndQuad(state, true); }
BENCHMARK(BM_DirectUploadNewTextureAndQuad)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

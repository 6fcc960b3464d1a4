/*
 * Sets up a windowless OpenGL context through EGL, reads its pixels back, counts generated
 * primitives and prepares a fixture for rendering tests. The context is made current on
 * construction, and the GL calls of the pixel readers, the counter and the fixture all act on
 * whichever context is current. The fixture checks the context before it initialises its GL state,
 * so a failed setup ends the test with the stored reason.
 */
#include "tests/support/kolva_test_gl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glew.h>

namespace KolvaTest {

// Each handle is stored as soon as it exists, so after an early return the destructor releases
// just what was made; ok_ stays false and error_ names the step that failed.
OffscreenGL::OffscreenGL(int width, int height) : width_(width), height_(height) {
  EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) {
    error_ = "no surfaceless EGL display";
    return;
  }
  EGLint major = 0, minor = 0;
  if (!eglInitialize(display, &major, &minor)) {
    error_ = "eglInitialize failed";
    return;
  }
  display_ = display;
  const EGLint configAttributes[] = {EGL_SURFACE_TYPE,
                                     EGL_PBUFFER_BIT,
                                     EGL_RENDERABLE_TYPE,
                                     EGL_OPENGL_BIT,
                                     EGL_RED_SIZE,
                                     8,
                                     EGL_GREEN_SIZE,
                                     8,
                                     EGL_BLUE_SIZE,
                                     8,
                                     EGL_ALPHA_SIZE,
                                     8,
                                     EGL_DEPTH_SIZE,
                                     24,
                                     EGL_NONE};
  EGLConfig config;
  EGLint found = 0;
  // eglChooseConfig can succeed with no matching config, so the count is checked as well.
  if (!eglChooseConfig(display, configAttributes, &config, 1, &found) || found < 1) {
    error_ = "no pbuffer config for desktop OpenGL";
    return;
  }
  const EGLint surfaceAttributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
  EGLSurface surface = eglCreatePbufferSurface(display, config, surfaceAttributes);
  if (surface == EGL_NO_SURFACE) {
    error_ = "eglCreatePbufferSurface failed";
    return;
  }
  surface_ = surface;
  // EGL creates OpenGL ES contexts unless told otherwise, so desktop OpenGL must be bound before
  // eglCreateContext.
  if (!eglBindAPI(EGL_OPENGL_API)) {
    error_ = "eglBindAPI(EGL_OPENGL_API) failed";
    return;
  }
  EGLContext ctx = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
  if (ctx == EGL_NO_CONTEXT) {
    error_ = "eglCreateContext failed";
    return;
  }
  context_ = ctx;
  ok_ = makeCurrent();
  if (!ok_) error_ = "eglMakeCurrent failed";
}

OffscreenGL::~OffscreenGL() {
  if (!display_) return;
  // A context or surface that is still current is only marked for deletion, so it is unbound
  // before being destroyed.
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (context_) eglDestroyContext(display_, context_);
  if (surface_) eglDestroySurface(display_, surface_);
  // The display stays initialised for the rest of the process: terminating
  // it unloads the driver, whose leftover blocks would then be reported as
  // leaks of an unknown module.
  eglReleaseThread();
}

bool OffscreenGL::makeCurrent() {
  if (!display_ || !surface_ || !context_) return false;
  return eglMakeCurrent(display_, surface_, surface_, context_) == EGL_TRUE;
}

void OffscreenGL::release() {
  if (display_) eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

std::array<uint8_t, 4> OffscreenGL::pixel(int x, int y) const {
  std::array<uint8_t, 4> rgba{};
  glFinish();
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  return rgba;
}

std::vector<uint8_t> OffscreenGL::pixels() const {
  std::vector<uint8_t> all(size_t(width_) * size_t(height_) * 4);
  glFinish();
  // Rows must be packed tightly to fit the vector: with an alignment of 8, a row of 3 pixels would
  // take 16 bytes instead of 12. Pixel (x, y) then starts at byte 4 * (y * width_ + x).
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, all.data());
  return all;
}

// Needs a current context. OpenGL allows one active query per target, so two counters must not
// overlap.
PrimitiveCounter::PrimitiveCounter() {
  glGenQueries(1, &query_);
  glBeginQuery(GL_PRIMITIVES_GENERATED, query_);
}

PrimitiveCounter::~PrimitiveCounter() {
  end();
  glDeleteQueries(1, &query_);
}

// Asking for GL_QUERY_RESULT waits until the GPU has finished counting. The flag lets the
// destructor call this again without ending the query twice; later calls return the stored count.
uint32_t PrimitiveCounter::end() {
  if (!ended_) {
    ended_ = true;
    glEndQuery(GL_PRIMITIVES_GENERATED);
    GLuint n = 0;
    glGetQueryObjectuiv(query_, GL_QUERY_RESULT, &n);
    count_ = n;
  }
  return count_;
}

GLFixture::GLFixture(int width, int height) : context(width, height) {}

void GLFixture::SetUp() {
  ASSERT_TRUE(context.ok()) << context.error();
  gl.init();
}

// The box is stretched over the whole surface: on a 64 x 64 surface, the bounds 0, 64, 0, 64 make
// one unit one pixel.
void GLFixture::setupPixelView(double left, double right, double bottom, double top) {
  gl.setViewport(KolvaCpp::Viewport(0, 0, context.width(), context.height()));
  gl.loadMatrix(KolvaCpp::Matrix::orthographic(left, right, bottom, top, -1, 1), true);
  gl.loadMatrix(KolvaCpp::Matrix(), false);
  gl.setEnabled(KolvaCpp::GLState::Lighting, false);
  gl.clearColorBuffer(KolvaCpp::Color(0, 0, 0, 1));
  gl.clearDepthBuffer();
}

}  // namespace KolvaTest

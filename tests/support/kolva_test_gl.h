// Offscreen OpenGL for unit tests: a desktop OpenGL (compatibility) context
// on Mesa's surfaceless EGL platform with a pbuffer colour and depth
// surface, so GL code runs without an X server and under `ctest -j`.
//
// GLFixture is the gtest fixture the rendering tests share: a
// TestApplication, a current OffscreenGL context and a GLState that has run
// init (which also loads the GLEW entry points; on EGL GLEW reports no GLX
// display, so init logs "Failed to initialize GLEW properly" the first time
// in a process, while every entry point works).
//
// Threading: a context is current on the thread that made it; use it there.
#ifndef KOLVA_TESTS_SUPPORT_TEST_GL_H
#define KOLVA_TESTS_SUPPORT_TEST_GL_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "opengl/kolva_gl.h"
#include "tests/support/kolva_test_support.h"

namespace KolvaTest {

class OffscreenGL {
 public:
  // Makes a width x height RGBA8 pbuffer with a 24-bit depth buffer and a
  // current context on it; ok() tells whether that worked, error() why not.
  explicit OffscreenGL(int width = 64, int height = 64);
  // Releases and destroys the context and the surface (the process's EGL
  // display stays initialised).
  ~OffscreenGL();
  OffscreenGL(const OffscreenGL&) = delete;
  OffscreenGL& operator=(const OffscreenGL&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Makes the context current on the calling thread (false when it cannot),
  // or no context current.
  bool makeCurrent();
  void release();

  // After glFinish: the RGBA bytes of pixel (x, y), y counted from the
  // bottom row; all of them row by row.
  std::array<uint8_t, 4> pixel(int x, int y) const;
  std::vector<uint8_t> pixels() const;

 private:
  int width_, height_;
  bool ok_ = false;
  std::string error_;
  void* display_ = nullptr;
  void* surface_ = nullptr;
  void* context_ = nullptr;
};

// Counts the primitives (points, lines, triangles) that the draw calls made
// between its construction and end() generate, before clipping and culling.
class PrimitiveCounter {
 public:
  PrimitiveCounter();
  ~PrimitiveCounter();
  PrimitiveCounter(const PrimitiveCounter&) = delete;
  PrimitiveCounter& operator=(const PrimitiveCounter&) = delete;
  // Ends the count (once) and returns it.
  uint32_t end();

 private:
  uint32_t query_ = 0;
  bool ended_ = false;
  uint32_t count_ = 0;
};

class GLFixture : public ::testing::Test {
 protected:
  // The offscreen surface is width x height pixels.
  explicit GLFixture(int width = 64, int height = 64);
  void SetUp() override;

  // The viewport the whole surface, projection the orthographic box
  // (left, right, bottom, top, -1 .. 1 in z), modelview identity, lighting
  // off, colour buffer black, depth buffer cleared.
  void setupPixelView(double left, double right, double bottom, double top);

  TestApplication app;
  OffscreenGL context;
  KolvaCpp::GLState gl;
};

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_SUPPORT_TEST_GL_H

// GLState::init on a real GLX context (a pbuffer on the private X server
// these tests run under): GLEW initialises without an error, so the GLEW
// error line is not logged, and the OpenGL 2.0 entry points are there.
#include <GL/glew.h>
#include <gtest/gtest.h>

#include <string>

#include "opengl/kolva_gl.h"
#include "tests/support/kolva_test_support.h"

// Last: Xlib defines macros (None, Bool, ...) that clash with the test
// framework's names.
#include <GL/glx.h>

namespace {

// A current GLX context on a small pbuffer of the display in $DISPLAY.
class GlxContext {
 public:
  GlxContext() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    const int attributes[] = {GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT, None};
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display_, DefaultScreen(display_), attributes, &count);
    if (!configs || count < 1) return;
    const int size[] = {GLX_PBUFFER_WIDTH, 16, GLX_PBUFFER_HEIGHT, 16, None};
    pbuffer_ = glXCreatePbuffer(display_, configs[0], size);
    context_ = glXCreateNewContext(display_, configs[0], GLX_RGBA_TYPE, nullptr, True);
    XFree(configs);
    ok_ = pbuffer_ && context_ && glXMakeContextCurrent(display_, pbuffer_, pbuffer_, context_);
  }
  ~GlxContext() {
    if (!display_) return;
    glXMakeContextCurrent(display_, None, None, nullptr);
    if (context_) glXDestroyContext(display_, context_);
    if (pbuffer_) glXDestroyPbuffer(display_, pbuffer_);
    // The display stays open: closing it unloads the driver, whose leftover
    // blocks would then show as leaks of an unknown module.
  }
  bool ok() const { return ok_; }

 private:
  Display* display_ = nullptr;
  GLXPbuffer pbuffer_ = 0;
  GLXContext context_ = nullptr;
  bool ok_ = false;
};

TEST(GLStateGlxTest, InitOnAGlxContextLogsNoGlewError) {
  GlxContext context;
  ASSERT_TRUE(context.ok()) << "no GLX pbuffer context on DISPLAY";
  KolvaTest::TestApplication app;
  KolvaCpp::GLState gl;
  EXPECT_TRUE(gl.init());
  EXPECT_EQ(std::string::npos, app.logText().find("Failed to initialize GLEW properly")) << app.logText();
  EXPECT_TRUE(glewIsSupported("GL_VERSION_2_0"));
  EXPECT_TRUE(glGenBuffers != nullptr);
  EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
}

}  // namespace

// An empty frame on the canvas (makeCurrent, clear, swap, release) at
// 1024 x 768, against the same frame drawn with direct GLX calls on a plain
// X window of that size. Needs an X server: run it as
//   scripts/with-xvfb build/release/bench/bench_canvas_frame
// The viewer's tick is 16 ms; the frame's own cost should be a small part.
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

#include "gui/kolva_widget.h"

namespace {

const int kWidth = 1024, kHeight = 768;

// The toolkit runs as in the viewer, with one window holding a canvas of
// kWidth x kHeight.
struct CanvasScene {
  CanvasScene() {
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    juce::initialiseJuce_GUI();
    window = std::make_unique<KolvaCpp::Window>("bench", kWidth, kHeight + 31);  // + the url box and its bar
    canvas = std::make_unique<KolvaCpp::Canvas>();
    window->setCanvas(canvas.get());
    for (int i = 0; i < 100 && canvas->getHeight() == 0; i++)
      juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
  }
  ~CanvasScene() {
    canvas.reset();
    window.reset();
    juce::shutdownJuce_GUI();
  }
  std::unique_ptr<KolvaCpp::Window> window;
  std::unique_ptr<KolvaCpp::Canvas> canvas;
};

void BM_CanvasEmptyFrame(benchmark::State& state) {
  CanvasScene scene;
  KolvaCpp::CanvasPeer* peer = scene.canvas->peer;
  if (!peer || scene.canvas->getWidth() != kWidth || scene.canvas->getHeight() != kHeight) {
    state.SkipWithError("no canvas of 1024 x 768 (is there an X server?)");
    return;
  }
  for (auto _ : state) {
    peer->makeCurrent();
    glClearColor(0.2f, 0.3f, 0.4f, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    peer->swapBuffers();
    peer->release();
  }
  peer->makeCurrent();
  glFinish();
  peer->release();
}
BENCHMARK(BM_CanvasEmptyFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The reference: the same pixel format and frame on a window of our own.
void BM_DirectGlxEmptyFrame(benchmark::State& state) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    state.SkipWithError("no X server");
    return;
  }
  const int attributes[] = {GLX_X_RENDERABLE,
                            True,
                            GLX_DRAWABLE_TYPE,
                            GLX_WINDOW_BIT,
                            GLX_RENDER_TYPE,
                            GLX_RGBA_BIT,
                            GLX_RED_SIZE,
                            8,
                            GLX_GREEN_SIZE,
                            8,
                            GLX_BLUE_SIZE,
                            8,
                            GLX_ALPHA_SIZE,
                            8,
                            GLX_DEPTH_SIZE,
                            16,
                            GLX_STENCIL_SIZE,
                            0,
                            GLX_DOUBLEBUFFER,
                            True,
                            None};
  int count = 0;
  GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), attributes, &count);
  XVisualInfo* visual = glXGetVisualFromFBConfig(display, configs[0]);
  XSetWindowAttributes wa = {};
  wa.colormap = XCreateColormap(display, RootWindow(display, visual->screen), visual->visual, AllocNone);
  Window window = XCreateWindow(display, RootWindow(display, visual->screen), 0, 0, kWidth, kHeight, 0,
                                visual->depth, InputOutput, visual->visual, CWColormap | CWBorderPixel, &wa);
  XMapWindow(display, window);
  GLXContext context = glXCreateNewContext(display, configs[0], GLX_RGBA_TYPE, nullptr, True);
  XSync(display, False);
  for (auto _ : state) {
    glXMakeCurrent(display, window, context);
    glClearColor(0.2f, 0.3f, 0.4f, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glXSwapBuffers(display, window);
  }
  glFinish();
  glXMakeCurrent(display, None, nullptr);
  glXDestroyContext(display, context);
  XDestroyWindow(display, window);
  XFreeColormap(display, wa.colormap);
  XFree(visual);
  XFree(configs);
  XCloseDisplay(display);
}
BENCHMARK(BM_DirectGlxEmptyFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

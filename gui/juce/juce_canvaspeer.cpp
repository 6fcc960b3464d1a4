// The canvas peer: a toolkit component that owns an OpenGL (GLX) context on
// a child X window of its window, so the application draws on the message
// thread, between makeCurrent and release, whenever it likes.
//
// The child window selects no input, so clicks, the wheel and keys still
// reach the component. The canvas lock is a recursive critical section:
// makeCurrent enters it (creating the context first when there is none, and
// reporting it through onGLContextCreated before returning); moving,
// resizing and re-creating the child window take it too, so drawing never
// overlaps those changes. A context is re-created after the component moved
// to another window. The toolkit's paint only reports onGLRender.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <GL/glx.h>

#include <memory>

#include "gui/juce/juce_peers.h"
#include "gui/kolva_input.h"
#include "gui/kolva_widget.h"
#include "kernel/core/kolva_application.h"

namespace KolvaCpp {

namespace {

const char* const kSource = "gui/juce/juce_canvaspeer";

class JuceCanvasPeer : public juce::Component, public CanvasPeer {
 public:
  explicit JuceCanvasPeer(Canvas* owner_) : owner(owner_) {
    Application::logLine(kSource, __LINE__, "JUCE", "INFO", "Creating canvas...");
    setWantsKeyboardFocus(true);
    setOpaque(true);
    Application::logLine(kSource, __LINE__, "JUCE", "INFO", "Creation of canvas done");
    watcher = std::make_unique<Watcher>(*this);
  }

  ~JuceCanvasPeer() override {
    Application::logLine(kSource, __LINE__, "JUCE", "INFO", "Destroying canvas...");
    if (owner) owner->peer = nullptr;
    owner = nullptr;
    Application::logLine(kSource, __LINE__, "JUCE", "INFO", "Canvas destroyed");
    watcher.reset();
    const juce::ScopedLock lock(canvasLock);
    destroySurface();
  }

  // Null from a Canvas that goes away: a peer that no window took goes too.
  void setOwner(Canvas* newOwner) override {
    owner = newOwner;
    if (!owner && getParentComponent() == nullptr) delete this;
  }

  void makeCurrent() override {
    if (!owner) return;
    canvasLock.enter();
    lockDepth++;
    const bool created = createSurface();
    if (context) glXMakeCurrent(display, child, context);
    if (created && owner && owner->eventListener) owner->eventListener->onGLContextCreated(owner);
  }

  void swapBuffers() override {
    if (!owner) return;
    const juce::ScopedLock lock(canvasLock);
    if (!context) return;
    glXSwapBuffers(display, child);
    juce::XWindowSystemUtilities::ScopedXLock xLock;
    wakeToolkitIfEventsWait();
  }

  // Gives back a lock that makeCurrent took (also when the canvas went in
  // between, so the lock is never left held).
  void release() override {
    if (lockDepth == 0) return;
    lockDepth--;
    canvasLock.exit();
  }

  int getWidth() override { return juce::Component::getWidth(); }
  int getHeight() override { return juce::Component::getHeight(); }
  NativeComponent* getNativeComponent() override { return this; }

  juce::CriticalSection& lock() { return canvasLock; }

  // ---- Toolkit callbacks
  void paint(juce::Graphics&) override {
    if (owner && owner->eventListener) owner->eventListener->onGLRender(owner);
  }
  void resized() override {
    if (owner) InputRules::resize(owner->eventListener, owner, true, getWidth(), getHeight());
    placeChild();
  }
  void mouseMove(const juce::MouseEvent& e) override { InputRules::move(listener(), owner, e.x, flip(e)); }
  void mouseEnter(const juce::MouseEvent& e) override { InputRules::enter(listener(), owner, e.x, flip(e)); }
  void mouseExit(const juce::MouseEvent& e) override { InputRules::exit(listener(), owner, e.x, flip(e)); }
  void mouseDown(const juce::MouseEvent& e) override {
    InputRules::press(listener(), owner, button(e), e.x, flip(e));
  }
  void mouseDrag(const juce::MouseEvent& e) override {
    InputRules::drag(listener(), owner, button(e), e.x, flip(e));
  }
  void mouseUp(const juce::MouseEvent& e) override {
    InputRules::release(listener(), owner, button(e), e.x, flip(e));
  }
  void mouseDoubleClick(const juce::MouseEvent& e) override {
    InputRules::doubleClick(listener(), owner, button(e), e.x, flip(e));
  }
  void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override {
    InputRules::wheel(listener(), owner, wheel.deltaY, e.x, flip(e));
  }
  bool keyPressed(const juce::KeyPress& key) override {
    return InputRules::key(listener(), owner, key.getKeyCode(), key.getModifiers().isShiftDown());
  }

 private:
  // Follows the component's place among its parents and its window.
  class Watcher : public juce::ComponentMovementWatcher {
   public:
    explicit Watcher(JuceCanvasPeer& canvas_) : juce::ComponentMovementWatcher(&canvas_), canvas(canvas_) {}
    void componentMovedOrResized(bool, bool) override { canvas.placeChild(); }
    void componentPeerChanged() override { canvas.peerChanged(); }
    void componentVisibilityChanged() override { canvas.placeChild(); }

   private:
    JuceCanvasPeer& canvas;
  };

  EventListener* listener() const { return owner ? owner->eventListener : nullptr; }
  int flip(const juce::MouseEvent& e) const { return InputRules::flipY(juce::Component::getHeight(), e.y); }
  static int button(const juce::MouseEvent& e) {
    return InputRules::button(e.mods.isLeftButtonDown(), e.mods.isMiddleButtonDown(),
                              e.mods.isRightButtonDown());
  }

  // The canvas's area in the window's pixels.
  juce::Rectangle<int> childArea() const {
    juce::ComponentPeer* peer = getPeer();
    if (!peer) return {};
    juce::Rectangle<int> area = peer->getComponent().getLocalArea(this, getLocalBounds());
    return (area.toDouble() * peer->getPlatformScaleFactor()).toNearestInt();
  }

  // Creates the child window and its context when there are none and the
  // component is in a window; true when it created them now.
  bool createSurface() {
    if (context) return false;
    juce::ComponentPeer* peer = getPeer();
    if (!peer) return false;
    juce::XWindowSystemUtilities::ScopedXLock xLock;
    display = juce::XWindowSystem::getInstance()->getDisplay();
    if (!display) return false;
    const int attributes[] = {GLX_X_RENDERABLE,
                              True,
                              GLX_DRAWABLE_TYPE,
                              GLX_WINDOW_BIT,
                              GLX_RENDER_TYPE,
                              GLX_RGBA_BIT,
                              GLX_X_VISUAL_TYPE,
                              GLX_TRUE_COLOR,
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
    if (!configs || count == 0) {
      if (configs) XFree(configs);
      return false;
    }
    GLXFBConfig config = configs[0];
    XFree(configs);
    XVisualInfo* visual = glXGetVisualFromFBConfig(display, config);
    if (!visual) return false;
    const ::Window parent = (::Window)peer->getNativeHandle();
    colormap = XCreateColormap(display, parent, visual->visual, AllocNone);
    XSetWindowAttributes wa = {};
    wa.colormap = colormap;
    wa.border_pixel = 0;
    wa.event_mask = 0;  // no input: the toolkit's window keeps receiving it
    const juce::Rectangle<int> area = childArea();
    child = XCreateWindow(display, parent, area.getX(), area.getY(), (unsigned)juce::jmax(1, area.getWidth()),
                          (unsigned)juce::jmax(1, area.getHeight()), 0, visual->depth, InputOutput,
                          visual->visual, CWColormap | CWBorderPixel | CWEventMask, &wa);
    XFree(visual);
    if (isShowing()) XMapWindow(display, child);
    context = glXCreateNewContext(display, config, GLX_RGBA_TYPE, nullptr, True);
    XSync(display, False);
    if (!context) {
      destroySurfaceLocked();
      return false;
    }
    wakeToolkitIfEventsWait();
    return true;
  }

  // Our X calls can read the toolkit's events into Xlib's queue, where the
  // toolkit, which waits for its connection to become readable, would not
  // see them until more arrive (a key press could wait indefinitely). When
  // events wait there, an event of our own to the child window makes the
  // connection readable, so the toolkit drains the queue now; it ignores
  // that event (the child window is none of its windows). Call with the X
  // lock held.
  void wakeToolkitIfEventsWait() {
    if (!display || !child || XEventsQueued(display, QueuedAlready) == 0) return;
    XEvent wake = {};
    wake.xclient.type = ClientMessage;
    wake.xclient.window = child;
    wake.xclient.message_type = XInternAtom(display, "KOLVA_WAKE", False);
    wake.xclient.format = 32;
    XSendEvent(display, child, False, NoEventMask, &wake);
    XFlush(display);
  }

  void destroySurface() {
    if (!child && !context) return;
    juce::XWindowSystemUtilities::ScopedXLock xLock;
    destroySurfaceLocked();
  }

  void destroySurfaceLocked() {
    if (context) {
      if (glXGetCurrentContext() == context) glXMakeCurrent(display, None, nullptr);
      glXDestroyContext(display, context);
      context = nullptr;
    }
    if (child) {
      XDestroyWindow(display, child);
      child = 0;
    }
    if (colormap) {
      XFreeColormap(display, colormap);
      colormap = 0;
    }
    if (display) XSync(display, False);
  }

  // Moves, sizes, shows or hides the child window with the component.
  void placeChild() {
    const juce::ScopedLock lock(canvasLock);
    if (!child) return;
    juce::XWindowSystemUtilities::ScopedXLock xLock;
    const juce::Rectangle<int> area = childArea();
    XMoveResizeWindow(display, child, area.getX(), area.getY(), (unsigned)juce::jmax(1, area.getWidth()),
                      (unsigned)juce::jmax(1, area.getHeight()));
    if (isShowing())
      XMapWindow(display, child);
    else
      XUnmapWindow(display, child);
    XFlush(display);
    wakeToolkitIfEventsWait();
  }

  // In another window the context is made again at the next makeCurrent.
  void peerChanged() {
    const juce::ScopedLock lock(canvasLock);
    destroySurface();
  }

  Canvas* owner;
  juce::CriticalSection canvasLock;
  int lockDepth = 0;  // makeCurrent calls not yet released
  std::unique_ptr<Watcher> watcher;
  ::Display* display = nullptr;
  ::Window child = 0;
  Colormap colormap = 0;
  GLXContext context = nullptr;
};

}  // namespace

CanvasPeer* makeJuceCanvasPeer(Canvas* owner) { return new JuceCanvasPeer(owner); }

juce::CriticalSection* canvasLockOf(CanvasPeer* peer) {
  auto* canvas = dynamic_cast<JuceCanvasPeer*>(peer);
  return canvas ? &canvas->lock() : nullptr;
}

}  // namespace KolvaCpp

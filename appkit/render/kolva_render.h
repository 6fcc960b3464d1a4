// The bases of everything the viewer draws in its scene (Render) and of the
// panels that edit one render (Gui).
//
// The frame protocol, run by the viewer on every timer tick on which a
// redraw was requested, with the canvas's context current:
//   1. setData with each query's QueryData (true: new data, every render
//      starts drawing again);
//   2. on a restart: colour and depth buffers cleared, restartDraw on every
//      render; between restarts the frame buffer keeps earlier frames, so a
//      progressive render draws on each tick only what is new;
//   3. doWork on every render (true: background work remains);
//   4. glRender on every shown render, inside a pushed modelview (true:
//      drawing is not complete); any true result asks for another frame.
// A render keeps the rules: setData does nothing but answer false for a
// QueryData version it has already taken, and reads the QueryData only
// under its mutex; long work is cut into bounded steps per call; glRender
// answers true only while it has more to draw and restartDraw resets that;
// it draws through `gl` only and restores the modelview, unbinds its
// textures, stops its shader and disables the clip planes it enabled.
//
// Ownership: renders are held by shared pointer (scene item, panel, viewer
// may share one); a render never owns `gl`. Panels are program-wide single
// objects that do not own the viewer. Threading: message thread only.
#ifndef KOLVA_APPKIT_RENDER_RENDER_H
#define KOLVA_APPKIT_RENDER_RENDER_H

#include <memory>

#include "appkit/utils/kolva_palette.h"

namespace KolvaCpp {

class Camera;
class GLState;
class QueryData;
class Viewer;

class Render {
 public:
  using Ptr = std::shared_ptr<Render>;

  // Palette kind Gray with its entries built.
  explicit Render(GLState* gl_) : gl(gl_) { Palette::build(palette.entries, paletteKind); }
  virtual ~Render() = default;

  Render(const Render&) = delete;
  Render& operator=(const Render&) = delete;

  // Takes new data from the query's result; true when the picture changed.
  // The base releases the pointer and answers false.
  virtual bool setData(std::shared_ptr<QueryData> data) {
    data.reset();
    return false;
  }

  // One bounded step of background work; true when more remains. The base
  // answers false.
  virtual bool doWork(std::shared_ptr<Camera> /*camera*/) { return false; }

  // Forgets what has been drawn since the frame buffer was last cleared.
  virtual void restartDraw() {}

  // Draws (a bounded part of) the picture; true while drawing is not
  // complete for the current data. The base draws nothing and answers false.
  virtual bool glRender(std::shared_ptr<Camera> /*camera*/) { return false; }

  GLState* gl;  // the viewer's; not owned
  Palette palette;
  PaletteKind paletteKind = Palette::Gray;
};

class Gui {
 public:
  // Detached (no render) and disabled.
  explicit Gui(Viewer* viewer_ = nullptr) : viewer(viewer_) {}
  // Clears viewer and releases render.
  virtual ~Gui() {
    viewer = nullptr;
    render.reset();
  }

  Gui(const Gui&) = delete;
  Gui& operator=(const Gui&) = delete;

  // Attaches the panel to the render (empty: detaches it). Panels also load
  // the render's values into their widgets.
  virtual void setRender(std::shared_ptr<Render> r) { render = std::move(r); }

  // Shows or hides the panel's widgets. The base does nothing.
  virtual void setEnabled(bool /*on*/) {}

  Viewer* viewer;                  // the owning viewer; not owned
  std::shared_ptr<Render> render;  // the render edited; empty while detached
  bool enabled = false;            // whether the widgets are shown
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_RENDER_RENDER_H

// The main loop: the timer tick, the frame with its render passes and the
// overlays (boxes, selection, manipulator, debug frustum, mouse circles,
// the inset, the ruler, the logos).
#include <cmath>

#include "appkit/utils/kolva_font.h"
#include "appkit/viewer/kolva_viewer.h"
#include "appkit/viewer/kolva_viewer_logos.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_utils.h"
#include "opengl/kolva_texture.h"

namespace KolvaCpp {

namespace {

const Color kBackground(158 / 255.0f, 183 / 255.0f, 224 / 255.0f, 0);

// The unit box of a query region: a flat square for a slice.
Box3d regionBox(const Query& q) {
  // The slice box has no z extent, so drawBox collapses it to a square; a query type other than
  // slice gets the unit cube.
  return q.requested.type == QueryParameters::TypeSlice ? Box3d(0, 0, 0, 1, 1, 0) : Box3d(0, 0, 0, 1, 1, 1);
}

// The screen set-up of the 2-D overlays: pixels of a W x H canvas, no depth
// test, no lighting, blending on.
void beginScreen(GLState& gl, int W, int H) {
  gl.setViewport(Viewport(0, 0, W, H));
  // One unit is one pixel, with the origin at the lower left. The last argument of loadMatrix
  // picks the projection (true) or the modelview (false); both are replaced, or the scene's camera
  // would still apply.
  gl.loadMatrix(Matrix::orthographic(0, W, 0, H, 0, 1), true);
  gl.loadMatrix(Matrix(), false);
  gl.setEnabled(GLState::DepthTest, false);
  gl.setEnabled(GLState::Lighting, false);
  gl.setEnabled(GLState::Blending, true);
}

// Undoes the three switches of beginScreen but not its viewport or matrices, so a pass that draws
// afterwards has to load its own, as the inset and glRenderScene do.
void endScreen(GLState& gl) {
  gl.setEnabled(GLState::Blending, false);
  gl.setEnabled(GLState::DepthTest, true);
  gl.setEnabled(GLState::Lighting, true);
}

// A textured quad over (x0, y0)-(x1, y1) at depth 0, the texture's top row
// at the top.
void drawTexturedQuad(GLState& gl, Texture& texture, double x0, double y0, double x1, double y1) {
  const float positions[12] = {float(x0), float(y0), 0, float(x1), float(y0), 0,
                               float(x1), float(y1), 0, float(x0), float(y1), 0};
  const float coords[8] = {0, 1, 1, 1, 1, 0, 0, 0};
  texture.bind(0);
  gl.drawQuad(positions, nullptr, nullptr, coords, 2);
  texture.unbind(0);
}

}  // namespace

// Records the request and draws nothing itself; onTimer turns it into a frame, so several calls
// between two ticks cost one glRender.
void Viewer::redisplay(bool restart) {
  redisplayRequested = true;
  restartRequested = restart;
}

void Viewer::onGLContextCreated(Canvas* /*source*/) {
  gl.init();
  modeLabel.reset();
}

void Viewer::onGLRender(Canvas* /*source*/) { redisplay(true); }

void Viewer::onTimer(Timer* source) {
  if (closing) return;
  if (camera->animate(source)) redisplay(true);
  refresh();
  if (!outdatedNoticeShown && Application::instance && Application::instance->outdated) {
    // Set before the box opens, so a tick that arrives while the user is still deciding does not
    // open a second one.
    outdatedNoticeShown = true;
    const std::string message =
        Utils::format("Your Kolva viewer is old (KOLVA_SVN_REVISION=%d) , please update it!", kRevision);
    if (showConfirmBox(2, this, "Warning", message, "Exit", "Ignore")) close();
  }
  if (!closing && (restartRequested || redisplayRequested)) glRender();
}

void Viewer::glRender() {
  const int W = canvas ? canvas->getWidth() : 0;
  const int H = canvas ? canvas->getHeight() : 0;
  // Cleared before the passes run: doWork and the item passes set it again when a render wants
  // another frame, and clearing it afterwards would lose that wish.
  redisplayRequested = false;
  CanvasPeer* context = canvas ? canvas->peer : nullptr;
  if (context) context->makeCurrent();

  glRenderScene();
  glRenderOverlays(W, H);

  if (context) {
    context->swapBuffers();
    context->release();
  }
}

void Viewer::glRenderScene() {
  // Must come first. New data sets restartRequested, which the next lines consume, so the buffers
  // are cleared and the fresh data is drawn in this same frame.
  setData();
  if (restartRequested) {
    restartRequested = false;
    restartDraw();
  }
  gl.setViewport(camera->frustum.viewport);
  gl.loadMatrix(camera->frustum.projection, true);
  gl.loadMatrix(camera->frustum.modelview, false);
  if (camera->type != Camera::Ortho) {
    glRenderBoxes();
    glRenderSelection();
    glRenderManipulator();
    glRenderDebugFrustum();
  }
  doWork();
  glRenderItems();
}

void Viewer::glRenderOverlays(int W, int H) {
  glRenderMouse();
  glRenderPictureInPicture();
  ruler.glRender(gl, W, H, camera);
  glRenderLogos();
}

void Viewer::setData() {
  for (const std::shared_ptr<SceneItem>& item : items) {
    if (!item->query) continue;
    if (item->render->setData(item->query->data)) restartRequested = true;
    // A twin without a query of its own has nothing to take.
    std::shared_ptr<SceneItem> twin = shownInsetItem(item);
    if (twin && twin->query && twin->render->setData(twin->query->data)) restartRequested = true;
  }
}

void Viewer::restartDraw() {
  // Clearing happens here and not at the start of each frame. A frame asked for merely because a
  // render has more to draw goes over the earlier picture instead of starting from nothing.
  gl.clearColorBuffer(kBackground);
  gl.clearDepthBuffer();
  for (const std::shared_ptr<SceneItem>& item : items) {
    item->render->restartDraw();
    if (std::shared_ptr<SceneItem> twin = shownInsetItem(item)) twin->render->restartDraw();
  }
}

void Viewer::glRenderBoxes() {
  if (volumes.empty()) {
    gl.drawBox(sceneBox, false, Color(0, 0, 0, 1));
    return;
  }
  for (int v = 0; v < int(volumes.size()); ++v) {
    const Volume& volume = *volumes[size_t(v)];
    gl.pushMatrix(false);
    gl.multMatrix(volume.logicToWorld, false);
    const Color c = v == currentVolume ? Color(0.5f, 0.5f, 0.5f, 1) : Color(0.25f, 0.25f, 0.25f, 1);
    gl.drawBox(volume.logicBox, true, c);
    gl.popMatrix(false);
  }
}

void Viewer::glRenderSelection() {
  for (const std::shared_ptr<SceneItem>& item : selection) {
    if (!item->query) continue;
    const Volume& volume = *item->query->volume;
    gl.setLineWidth(3);
    gl.pushMatrix(false);
    // Products apply right to left: a point of the unit box goes through the requested position
    // into data space, then to logic and to world space, the same chain itemMatrix builds.
    gl.multMatrix(volume.logicToWorld * volume.dataToLogic, false);
    gl.multMatrix(item->query->requested.position, false);
    gl.drawBox(regionBox(*item->query), false, Color(1, 1, 1, 1));
    gl.popMatrix(false);
    // The line width is state of the shared GLState, so it is put back or later outlines would be
    // thick too.
    gl.setLineWidth(1);
  }
}

void Viewer::glRenderManipulator() {
  gl.pushMatrix(false);
  manipulator.glRender(gl);
  gl.popMatrix(false);
}

void Viewer::glRenderDebugFrustum() {
  if (!debugFrustum) return;
  const Frustum& f = *debugFrustum;
  const Viewport& vp = camera->frustum.viewport;
  gl.pushMatrix(false);
  // The inverse takes window coordinates back to the world, so a plain box over the viewport, z
  // from 0 to 1, comes out in the shape of the viewing volume.
  gl.multMatrix((f.getViewportMatrix() * f.projection * f.modelview).invert(), false);
  gl.drawBox(Box3d(vp.x, vp.y, 0, double(vp.x) + vp.width, double(vp.y) + vp.height, 1), false,
             Color(0, 0, 0, 1));
  gl.popMatrix(false);
}

void Viewer::doWork() {
  for (const std::shared_ptr<SceneItem>& item : items) {
    if (item->render->doWork(camera)) redisplayRequested = true;
  }
}

void Viewer::glRenderItems() {
  const bool perspective = camera->type != Camera::Ortho;
  for (const std::shared_ptr<SceneItem>& item : items) {
    // Hiding an item stops its drawing alone; setData, restartDraw and doWork still reach it.
    if (!item->visible) continue;
    gl.pushMatrix(false);
    if (item->query) {
      const Volume& volume = *item->query->volume;
      gl.multMatrix(volume.logicToWorld * volume.dataToLogic, false);
      if (perspective) {
        // The inner push keeps the requested position to the outline; the render below draws in
        // data space, without it.
        gl.pushMatrix(false);
        gl.multMatrix(item->query->requested.position, false);
        gl.drawBox(regionBox(*item->query), false, Color(0, 0, 0, 1));
        gl.popMatrix(false);
      }
    }
    if (item->render->glRender(camera)) redisplayRequested = true;
    gl.popMatrix(false);
  }
}

void Viewer::glRenderMouse() {
  const bool one = mouseState.down[1], two = mouseState.down[2];
  if (!one && !two) return;
  const int W = canvas ? canvas->getWidth() : 0;
  const int H = canvas ? canvas->getHeight() : 0;
  beginScreen(gl, W, H);
  const Point3d p1 = mouseState.pressPosition[1], p2 = mouseState.pressPosition[2];
  const Point3d c1 = mouseState.current[1], c2 = mouseState.current[2];
  if (one && two) {
    gl.setColor(Color(1, 0, 1, 0.5f));
    gl.drawCircle(p1, 30, false);
    gl.drawCircle(p2, 30, false);
    gl.setLineWidth(3);
    // Midpoint and half distance make a circle with the two points at the ends of a diameter:
    // (100, 100) and (160, 180) are 100 apart, giving centre (130, 140) and radius 50.
    gl.drawCircle((p1 + p2) * 0.5, p1.distance(p2) * 0.5, false);
    gl.setLineWidth(1);
  }
  gl.setColor(Color(1, 1, 0, 0.5f));
  if (one) gl.drawCircle(c1, 30, false);
  if (two) gl.drawCircle(c2, 30, false);
  if (one && two) {
    gl.setLineWidth(3);
    gl.drawCircle((c1 + c2) * 0.5, c1.distance(c2) * 0.5, false);
    gl.setLineWidth(1);
  }
  endScreen(gl);
}

void Viewer::glRenderPictureInPicture() {
  if (!pip.enabled) return;
  const int W = canvas ? canvas->getWidth() : 0;
  const int H = canvas ? canvas->getHeight() : 0;
  const Frustum& inset = pip.frustum;
  gl.setEnabled(GLState::DepthTest, false);
  // A clear ignores the viewport but respects the scissor, so this has to be set first or clearing
  // the inset would wipe the main view.
  gl.setScissor(inset.viewport);
  if (!pip.transparent) {
    gl.clearColorBuffer(pip.background);
    gl.clearDepthBuffer();
  }
  gl.setViewport(inset.viewport);
  gl.loadMatrix(inset.projection, true);
  gl.loadMatrix(inset.modelview, false);
  for (const std::shared_ptr<SceneItem>& item : items) {
    auto twin = insetItems.find(item);
    if (twin == insetItems.end() || !twin->second) continue;
    gl.pushMatrix(false);
    if (item->query) {
      const Volume& volume = *item->query->volume;
      gl.multMatrix(volume.logicToWorld * volume.dataToLogic, false);
    }
    if (twin->second->render->glRender(camera)) redisplayRequested = true;
    gl.popMatrix(false);
  }

  // The part of the scene the main view shows, outlined at its near plane.
  const Frustum& main = camera->frustum;
  const Viewport& vp = main.viewport;
  gl.pushMatrix(false);
  // Takes the main view's window rectangle at z = 0 to world space; the inset's matrices, still
  // loaded beneath, then place it in the inset.
  gl.multMatrix((main.getViewportMatrix() * main.projection * main.modelview).invert(), false);
  gl.drawRect(Box3d(vp.x, vp.y, 0, double(vp.x) + vp.width, double(vp.y) + vp.height, 0), pip.aoi);
  gl.popMatrix(false);

  // A unit square stretched over the inset's viewport, so the border follows its edges whatever
  // its size in pixels.
  gl.loadMatrix(Matrix::orthographic(0, 1, 1, 0, 0, 1), true);
  gl.loadMatrix(Matrix(), false);
  gl.drawRect(Box3d(0, 0, 0, 1, 1, 0), pip.border);

  // Left on, the scissor would clip the ruler and the logos to the inset.
  gl.disableScissor();
  gl.setEnabled(GLState::DepthTest, true);
  gl.setViewport(Viewport(0, 0, W, H));
}

void Viewer::glRenderLogos() {
  for (int i = 0; i < 2; ++i) {
    // Uploaded here on the first frame because a texture needs the current context that glRender
    // provides. A failed upload leaves the slot empty, so that logo is skipped and tried again on
    // the next frame.
    if (logoTextures[i]) continue;
    const LogoPicture& picture = viewerLogo(i);
    auto texture = std::make_shared<Texture>();
    if (texture->upload(8, picture.channels, picture.width, picture.height, 1, int64_t(picture.pixels.size()),
                        picture.pixels.data(), 0, 255, false)) {
      logoTextures[i] = texture;
    }
  }
  const int W = canvas ? canvas->getWidth() : 0;
  const int H = canvas ? canvas->getHeight() : 0;
  beginScreen(gl, W, H);
  gl.setColor(Color(1, 1, 1, 1));
  if (logoTextures[0]) {
    const LogoPicture& picture = viewerLogo(0);
    // Half size in the lower right corner with a margin of 10: a 200 x 80 picture in a canvas 1000
    // wide covers x 890 to 990 and y 10 to 50.
    const int w1 = int(0.5 * picture.width), h1 = int(0.5 * picture.height);
    drawTexturedQuad(gl, *logoTextures[0], W - w1 - 10, 10, W - 10, h1 + 10);
  }
  if (logoTextures[1]) {
    const LogoPicture& picture = viewerLogo(1);
    const int w2 = int(0.75 * picture.width), h2 = int(0.75 * picture.height);
    drawTexturedQuad(gl, *logoTextures[1], 10, 10, w2 + 10, h2 + 10);
  }
  endScreen(gl);
}

bool Viewer::showPictureInPicture() {
  // Refused, with no state touched, unless the camera is orthographic.
  if (camera->type != Camera::Ortho) return false;
  pip.enabled = true;
  stopQueries();
  redisplay(true);
  return true;
}

bool Viewer::hidePictureInPicture() {
  pip.enabled = false;
  redisplay(true);
  return true;
}

bool Viewer::clearDebugFrustum() {
  if (!debugFrustum) return false;
  debugFrustum.reset();
  redisplay(true);
  return true;
}

}  // namespace KolvaCpp

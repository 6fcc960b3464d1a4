// Input: mouse and keys to the camera, composed events (taps, pinches,
// rotations, plain mouse events) with a second finger emulated from the
// modifiers or the right button, picking, selection and dragging the
// selection with the manipulator.
#include <cmath>
#include <set>

#include "appkit/render/kolva_render.h"
#include "appkit/viewer/kolva_viewer.h"
#include "appkit/viewer/kolva_viewer_query.h"
#include "gui/kolva_keys.h"
#include "kernel/core/kolva_application.h"

namespace KolvaCpp {

namespace {

// A tap: the press and release of button 1 this close in pixels and time.
const double kTapDistance = 5;
// Both limits are strict: 4 pixels in 120 ms is a tap, 5 pixels or 150 ms is not.
const int64_t kTapMilliseconds = 150;

}  // namespace

void Viewer::onResized(Widget* /*source*/, int width, int height) {
  camera->setViewport(0, 0, width, height);
  viewChanged();
}

void Viewer::viewChanged() {
  if (autoRefresh) stopQueries();
  redisplay(true);
}

void Viewer::onMouseDoubleClicked(Widget* source, int button, int x, int y) {
  if (camera->mouseDoubleClick(source, button, x, y)) viewChanged();
}

void Viewer::onMouseWheel(Widget* source, double delta, int x, int y) {
  if (camera->mouseWheel(source, delta, x, y)) viewChanged();
}

void Viewer::onMousePressed(Widget* source, int button, int x, int y) {
  mouseState.press(button, x, y);
  if (camera->mousePressed(source, button, x, y)) viewChanged();
  redisplay(true);

  const int modifiers = getKeyModifiers();
  // A modifier or the right-button mode turns one pointer into two fingers. The second goes down
  // at x + 100, y - 100: a press at (200, 300) adds one at (300, 200), with the gesture centred at
  // (250, 250). Both mouseState and the camera are told of it as button 2.
  if (button == 1 && (modifiers != 0 || rightButtonEmulation)) {
    const int x2 = x + 100, y2 = y - 100;
    mouseState.press(2, x2, y2);
    camera->mousePressed(source, 2, x2, y2);
    Point3d centre((x + x2) / 2.0, (y + y2) / 2.0, 0);
    Event event;
    if ((modifiers & MODIFIER_CTRL) || rightButtonEmulation) {
      event = Event::createPinch(Event::BEGIN, centre, 1.0, 0);
    } else if (modifiers & MODIFIER_ALT) {
      event = Event::createRotate(Event::BEGIN, centre, 0, 0);
    } else {
      return;
    }
    onEvent(source, &event);
    return;
  }
  if (button == 3 && enableRightClickZoom) {
    // Set before the call below, so the nested press of button 1 takes the two-finger branch above
    // and begins a pinch. It stays set until the release of button 3.
    rightButtonEmulation = true;
    onMousePressed(source, 1, x, y);
    return;
  }
  Event event = Event::createMouse(Event::BEGIN, button == 1 ? 1 : 2, Point3d(x, y, 0), Point3d(), 0);
  onEvent(source, &event);
}

void Viewer::onMouseMoved(Widget* source, int button, int x, int y) {
  if (button >= 0 && button < MouseState::NUM_BUTTONS) {
    // The old position is saved before it is overwritten, because the steps of the drag, pinch and
    // rotate events are measured from it.
    mouseState.last[button] = mouseState.current[button];
    mouseState.current[button] = Point3d(x, y, 0);
  }
  if (button != 3 && camera->mouseDragged(source, button, x, y)) viewChanged();
  if (button == 0) return;

  const int modifiers = getKeyModifiers();
  if (button == 1 && (modifiers != 0 || rightButtonEmulation)) {
    const Point3d p1 = mouseState.pressPosition[1], p2 = mouseState.pressPosition[2];
    const Point3d c = (p1 + p2) * 0.5;
    int x2, y2;
    if (rightButtonEmulation) {
      // The second finger is the pointer reflected across the line through
      // the press positions' midpoint along the press direction.
      const Point3d n = (p2 - p1).normalized();
      const double h = (Point3d(x, y, 0) - c).dot(n);
      x2 = int(2 * h * n.x + 2 * c.x - x);
      y2 = int(2 * h * n.y + 2 * c.y - y);
    } else {
      // Shift moves the second finger along with the pointer; otherwise it moves the opposite way.
      // With presses at (200, 300) and (300, 200) and the pointer now at (190, 310), the second
      // finger is at (310, 190), or at (290, 210) with Shift.
      const double s = (modifiers & MODIFIER_SHIFT) ? 1 : -1;
      x2 = int(s * (x - p1.x) + p2.x);
      y2 = int(s * (y - p1.y) + p2.y);
    }
    mouseState.last[2] = mouseState.current[2];
    mouseState.current[2] = Point3d(x2, y2, 0);
    camera->mouseDragged(source, 2, x2, y2);
    const Point3d last1 = mouseState.last[1], last2 = mouseState.last[2];
    Event event;
    if ((modifiers & MODIFIER_CTRL) || rightButtonEmulation) {
      // No step can be measured from two fingers at one point.
      const double before = last1.distance(last2);
      if (before == 0) return;
      // The scale is relative to the previous move, not to the press: fingers going from 100 to
      // 110 pixels apart give 1.1.
      event = Event::createPinch(Event::MOVE, c, Point3d(x, y, 0).distance(Point3d(x2, y2, 0)) / before, 0);
    } else if (modifiers & MODIFIER_ALT) {
      // The angle, in radians, is the turn since the previous move, about the midpoint of the
      // presses, which stays fixed during the gesture.
      event = Event::createRotate(Event::MOVE, c,
                                  std::atan2(y - c.y, x - c.x) - std::atan2(last1.y - c.y, last1.x - c.x), 0);
    } else {
      return;
    }
    onEvent(source, &event);
    return;
  }
  if (button == 3 && enableRightClickZoom) {
    onMouseMoved(source, 1, x, y);
    return;
  }
  if (button < 0 || button >= MouseState::NUM_BUTTONS) return;
  const Point3d last = mouseState.last[button];
  Event event = Event::createMouse(Event::MOVE, button == 1 ? 1 : 2, Point3d(x, y, 0),
                                   Point3d(x - last.x, y - last.y, 0), 0);
  onEvent(source, &event);
}

void Viewer::onMouseReleased(Widget* source, int button, int x, int y) {
  mouseState.release(button, x, y);
  if (camera->mouseReleased(source, button, x, y)) viewChanged();
  redisplay(true);

  const int modifiers = getKeyModifiers();
  bool tapTest = false;
  if (button == 1 && (modifiers != 0 || rightButtonEmulation)) {
    const Point3d p1 = mouseState.pressPosition[1], p2 = mouseState.pressPosition[2];
    const double s = (modifiers & MODIFIER_SHIFT) ? 1 : -1;
    const int x2 = int(s * (x - p1.x) + p2.x), y2 = int(s * (y - p1.y) + p2.y);
    mouseState.release(2, x2, y2);
    camera->mouseReleased(source, 2, x2, y2);
    Event event;
    bool send = true;
    if ((modifiers & MODIFIER_CTRL) || rightButtonEmulation) {
      event = Event::createPinch(Event::END, Point3d(), 0, 0);
    } else if (modifiers & MODIFIER_ALT) {
      event = Event::createRotate(Event::END, Point3d(), 0, 0);
    } else {
      // Matches onMousePressed, which sends no begin event for this combination.
      send = false;
    }
    if (send) onEvent(source, &event);
    tapTest = true;
  } else if (button == 3 && enableRightClickZoom) {
    // The emulation flag must still be set during this call, or the nested release would end a
    // plain mouse event instead of the pinch. The nested call also makes the tap test, which is
    // why this one returns.
    onMouseReleased(source, 1, x, y);
    rightButtonEmulation = false;
    return;
  } else {
    Event event = Event::createMouse(Event::END, button == 1 ? 1 : 2, Point3d(), Point3d(), 0);
    onEvent(source, &event);
    tapTest = button == 1;
  }
  if (!tapTest) return;
  const double moved = mouseState.pressPosition[1].distance(mouseState.releasePosition[1]);
  const int64_t held = mouseState.releaseTime[1] - mouseState.pressTime[1];
  if (moved < kTapDistance && held < kTapMilliseconds) {
    Event tap = Event::createTap(Event::END, mouseState.releasePosition[1], 1);
    onEvent(source, &tap);
  }
}

Matrix Viewer::itemMatrix(const SceneItem& item) {
  // The query is dereferenced untested, so callers check it first. The product takes the unit box
  // of the region to world space.
  const Volume& v = *item.query->volume;
  return v.logicToWorld * v.dataToLogic * item.query->requested.position;
}

void Viewer::onEvent(Widget* source, Event* event) {
  // gestureKind is the kind of the event in progress and 0 between gestures. Testing the earlier
  // value as well makes the end of a gesture redraw too.
  const int before = gestureKind;
  gestureKind = event->phase == Event::END ? 0 : event->kind;
  if (before != 0 || gestureKind != 0) redisplay(true);

  // With a selection, the manipulator gets first claim on button 1. A press asks whether it was
  // hit; moves and the release go to it just while it is dragging. If it was missed, the event
  // falls through to the camera at the end.
  if (event->kind == Event::MOUSE && event->mouseButton == 1 && !selection.empty() &&
      (event->phase == Event::BEGIN || manipulator.dragging)) {
    const Ray ray = camera->getRay(event->mousePosition.x, event->mousePosition.y);
    if (event->phase == Event::BEGIN) {
      manipulator.mouseEvent(0, ray);
      if (manipulator.dragging) {
        redisplay(true);
        return;
      }
    } else if (event->phase == Event::MOVE) {
      manipulator.mouseEvent(1, ray);
      // selectionChanged attached this matrix to the manipulator, so after the call above it holds
      // the result of the drag. With one item selected it is the item's whole matrix, with several
      // it is a step in world space.
      const Matrix& M = manipulatorMatrix;
      auto twinAbort = [this](const std::shared_ptr<SceneItem>& item) {
        std::shared_ptr<SceneItem> twin = shownInsetItem(item);
        if (twin && twin->query) twin->query->abort();
      };
      if (selection.size() == 1) {
        const std::shared_ptr<SceneItem>& item = *selection.begin();
        if (item->query) {
          Volume& v = *item->query->volume;
          const Matrix& Q = item->query->requested.position;
          if (globalMode) {
            // Solves M = logicToWorld * dataToLogic * Q for logicToWorld: the region keeps its
            // place in the data and the whole data set moves with it.
            setVolumeMatrix(v, M * Q.invert() * v.dataToLogic.invert());
          } else {
            // The same equation solved for the region's position instead. When the result is not
            // valid, the region stays where it was and its query is left running.
            Matrix position = v.dataToLogic.invert() * v.logicToWorld.invert() * M;
            if (position.isValid()) {
              item->query->requested.position = position;
              item->query->requested.changed = true;
              item->query->abort();
              twinAbort(item);
            }
          }
        }
      } else {
        // M is the step since the previous drag event, in world space; each
        // region (or, in global mode, each data set) takes it once from
        // where it is, however many selected items share it.
        std::set<Query*> movedQueries;
        std::set<Volume*> movedVolumes;
        for (const std::shared_ptr<SceneItem>& item : selection) {
          if (!item->query) continue;
          Volume& v = *item->query->volume;
          if (globalMode) {
            if (movedVolumes.insert(&v).second) setVolumeMatrix(v, M * v.logicToWorld);
          } else if (movedQueries.insert(item->query.get()).second) {
            // Takes the region to world space, applies the step and brings it back. If
            // logicToWorld scales by 2 and dataToLogic is the identity, a world step of 10 becomes
            // a step of 5 in the data.
            Matrix position = v.dataToLogic.invert() * v.logicToWorld.invert() * M * v.logicToWorld *
                              v.dataToLogic * item->query->requested.position;
            if (!position.isValid()) continue;
            item->query->requested.position = position;
            item->query->requested.changed = true;
            item->query->abort();
            twinAbort(item);
          }
        }
        // Back to the identity so the next move delivers a fresh step; kept, it would apply the
        // earlier movement again.
        manipulatorMatrix = Matrix();
      }
      redisplay(true);
      return;
    } else {
      manipulator.mouseEvent(2, ray);
      redisplay(true);
      return;
    }
  }

  if (event->kind == Event::TAP) {
    if (camera->type == Camera::Ortho) return;
    const int modifiers = getKeyModifiers();
    const bool shift = modifiers & MODIFIER_SHIFT, alt = modifiers & MODIFIER_ALT,
               ctrl = modifiers & MODIFIER_CTRL;
    const Ray ray = camera->getRay(event->tapPoint.x, event->tapPoint.y);
    std::shared_ptr<SceneItem> item = pickItem(ray);
    // Shift toggles one item in the selection, but just with a single open data set; with several,
    // a Shift tap on an item is handled like a plain one.
    if (item && shift && volumes.size() == 1) {
      if (!selection.count(item)) {
        selection.insert(item);
      } else {
        item->hideGui();
        selection.erase(item);
      }
      selectionChanged();
    } else if (item) {
      // A tap on an unselected item selects it alone. A tap on a selected one, or one with Ctrl
      // and Alt held, keeps the selection and steps the manipulator through modes 0, 1, 2 and back
      // to 0.
      if (!selection.count(item) && !(ctrl && alt)) {
        selectNone();
        selection.insert(item);
        selectionChanged();
      } else {
        manipulator.setMode((manipulator.mode + 1) % 3);
        redisplay(true);
      }
    } else if (!shift) {
      selectNone();
    }
    return;
  }

  if (camera->mouseEvent(source, *event)) viewChanged();
}

// Returns the hit nearest to the ray's origin, or null. Hits are compared as world distances,
// because the items have different matrices; at equal distance the earlier item stays.
std::shared_ptr<SceneItem> Viewer::pickItem(const Ray& ray) {
  double best = 1e18;
  std::shared_ptr<SceneItem> result;
  const Point3d& o = ray.origin;
  const Point3d& d = ray.direction;
  for (const std::shared_ptr<SceneItem>& item : items) {
    if (!item->query) continue;
    const Matrix M = itemMatrix(*item);
    double distance;
    if (item->query->requested.type == QueryParameters::TypeSlice) {
      Plane plane(M.transformPoint(Point3d(0, 0, 0)), M.transformPoint(Point3d(1, 0, 0)),
                  M.transformPoint(Point3d(0, 1, 0)));
      const Point3d n(plane.a, plane.b, plane.c);
      // Follows from n.dot(o + d * t) + plane.d = 0. For the plane z = 5 and a ray from z = 20
      // straight down, t is 15. For a ray parallel to the plane the divisor is 0, t is not finite
      // and the point is left to the isValid test.
      const double t = -(n.dot(o) + plane.d) / n.dot(d);
      const Point3d p = o + d * t;
      if (!p.isValid()) continue;
      Point3d local = M.invert().transformPoint(p);
      // Rounding can leave z a little off 0, and the flat box would then reject a point that lies
      // on the slice.
      local.z = 0;
      if (!Box3d(0, 0, 0, 1, 1, 0).containsPoint(local)) continue;
      distance = (p - o).length();
    } else if (item->query->requested.type == QueryParameters::TypeBox) {
      const Ray local = ray.transform(M.invert());
      double tmin, tmax;
      if (!local.intersectBox(Box3d(0, 0, 0, 1, 1, 1), tmin, tmax)) continue;
      distance = (M.transformPoint(local.origin + local.direction * tmin) - o).length();
    } else {
      continue;
    }
    if (!result || distance < best) {
      best = distance;
      result = item;
    }
  }
  return result;
}

std::shared_ptr<SceneItem> Viewer::getSelectedItem() {
  return selection.empty() ? nullptr : *selection.begin();
}

bool Viewer::selectNone() {
  for (const std::shared_ptr<SceneItem>& item : selection) item->hideGui();
  selection.clear();
  selectionChanged();
  return true;
}

bool Viewer::selectAll() {
  selectNone();
  for (const std::shared_ptr<SceneItem>& item : items) selection.insert(item);
  selectionChanged();
  return true;
}

namespace {

int indexOf(const std::vector<std::shared_ptr<SceneItem>>& items, const std::shared_ptr<SceneItem>& item) {
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] == item) return int(i);
  return -1;
}

// Selects the first item when nothing is selected, else the item `step`
// places (cyclic) from the first selected one alone.
bool selectStep(Viewer& v, int step) {
  if (v.selection.empty()) {
    if (v.items.empty()) return true;
    v.selection.insert(v.items.front());
    v.selectionChanged();
    return true;
  }
  // A copy, as selectNone empties the selection this item is read from.
  std::shared_ptr<SceneItem> first = *v.selection.begin();
  v.selectNone();
  if (v.items.empty()) return true;
  const int count = int(v.items.size());
  const int i = indexOf(v.items, first);
  // The remainder of a negative number is negative or zero in C++, hence the added count: with 5
  // items, going back from 0 gives -1, then 4.
  v.selection.insert(v.items[size_t(((i + step) % count + count) % count)]);
  v.selectionChanged();
  return true;
}

}  // namespace

bool Viewer::selectNext() { return selectStep(*this, 1); }

bool Viewer::selectPrevious() { return selectStep(*this, -1); }

void Viewer::selectionChanged() {
  Box3d box = Box3d::invalid();
  manipulatorMatrix = Matrix();
  CheckBox* check = peer ? globalCheckBox : nullptr;
  if (!selection.empty()) {
    if (check) {
      check->setChecked(globalMode, false);
      check->setVisible(true);
    }
  } else if (check) {
    check->setChecked(false, false);
    check->setVisible(false);
  }
  if (selection.size() == 1) {
    const std::shared_ptr<SceneItem>& item = *selection.begin();
    manipulator.setMode(0);
    if (item->query) {
      manipulatorMatrix = itemMatrix(*item);
      box = item->query->requested.type == QueryParameters::TypeSlice ? Box3d(0, 0, 0, 1, 1, 0)
                                                                      : Box3d(0, 0, 0, 1, 1, 1);
    }
    item->showGui();
  } else {
    // For several items the matrix stays the identity and the box is built in world coordinates,
    // which is why onEvent reads a drag as a world step. Items without a query add nothing; if no
    // item has one, the box stays invalid.
    for (const std::shared_ptr<SceneItem>& item : selection) {
      item->hideGui();
      if (!item->query) continue;
      const Matrix M = itemMatrix(*item);
      box.addPoint(M.transformPoint(Point3d(0, 0, 0)));
      box.addPoint(M.transformPoint(Point3d(1, 0, 0)));
      box.addPoint(M.transformPoint(Point3d(0, 1, 0)));
      if (item->query->requested.type == QueryParameters::TypeBox)
        box.addPoint(M.transformPoint(Point3d(0, 0, 1)));
    }
  }
  // Comes last, because it hands over the finished box and the address of the member that onEvent
  // later reads.
  manipulator.attach(box, &manipulatorMatrix);
  refreshMenu();
  redisplay(true);
}

void Viewer::createGlobalCheckBox() {
  globalCheckBox = new CheckBox("Global");
  globalCheckBox->setChecked(false, false);
  globalCheckBox->setVisible(false);
  globalCheckBox->setSizes(51, 70, 69, 26, 26, 26);
  globalCheckBox->checkBoxListener = static_cast<CheckBoxListener*>(this);
  if (peer) {
    addToPane(globalCheckBox, 2, false);
  } else {
    orphans.emplace_back(globalCheckBox);
  }
}

void Viewer::onCheckBoxClicked(CheckBox* checkBox) {
  if (checkBox == (peer ? globalCheckBox : nullptr)) setGlobal(checkBox->isChecked());
}

bool Viewer::onKeyPressed(Widget* source, int key) {
  // The camera is asked first, so a key it handles never reaches the commands below.
  if (camera->keyPressed(source, key)) {
    viewChanged();
    return true;
  }
  const bool shift = getKeyModifiers() & MODIFIER_SHIFT;
  if (key == KEY_TAB) {
    if (camera->type == Camera::Ortho) return false;
    if (shift) {
      selectPrevious();
    } else {
      selectNext();
    }
    return true;
  }
  if (key == 10 || key == 13) return selectNone();
  if (key == 27) return true;
  if (key == KEY_SPACE) return shift ? timeBackward() : timeForward();
  if (key == '1' || key == '2' || key == '3') {
    std::shared_ptr<SceneItem> item = getSelectedItem();
    if (item && item->query && item->query->requested.type == QueryParameters::TypeSlice) {
      // Keys '1' to '3' become axes 0 to 2; the inset query gets the same axis so both views
      // agree.
      item->query->setSliceQuery(key - '1');
      std::shared_ptr<SceneItem> twin = shownInsetItem(item);
      if (twin && twin->query) twin->query->setSliceQuery(key - '1');
    }
    return true;
  }
  if (key == 'H' || key == 'h') return printHelp();
  if (key == 'S') {
    int n = 0;
    const int count = int(queries.size());
    for (auto& entry : queries) {
      ++n;
      KOLVA_LOG("QUERY", "INFO", "%s", kQueryRule);
      KOLVA_LOG("QUERY", "INFO", "Query %d/%d statistics", n, count);
      if (entry.first->access) entry.first->access->printInfo();
      KOLVA_LOG("QUERY", "INFO", "%s", kQueryRule);
    }
    return true;
  }
  if (key == 'X') {
    camera->guessPosition(sceneBox, -1);
    viewChanged();
    return true;
  }
  if (key == 'j') {
    // No sibling is passed, so the new item gets a query of its own.
    addJoinTree(currentVolume, nullptr, 0, 0);
    return true;
  }
  if (key == 'r') {
    stopQueries();
    return true;
  }
  if (key == 'v') {
    addVolumeRender(currentVolume, nullptr, 0, 0.5);
    return true;
  }
  return false;
}

}  // namespace KolvaCpp

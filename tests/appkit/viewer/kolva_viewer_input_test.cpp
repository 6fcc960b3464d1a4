// Input of the viewer: taps, the emulated second finger and its pinches,
// picking, selection keys, the menus per camera and the help text.
#include <gtest/gtest.h>

#include <cmath>

#include "appkit/viewer/kolva_viewer_query.h"
#include "tests/appkit/viewer/kolva_viewer_fixture.h"

using namespace KolvaCpp;
using KolvaTest::FakeComboBoxPeer;
using KolvaTest::FakePeerFactory;
using KolvaTest::FakeSliderPeer;

namespace {

// Records the composed events the viewer makes, then lets the viewer
// handle them.
class RecordingViewer : public Viewer {
 public:
  using Viewer::Viewer;
  // The copy is taken before the base class sees the event, so the list keeps each event as it
  // arrived, whatever the handler does to it. Events that the handler composes and sends through
  // this same override land behind the mouse event that caused them.
  void onEvent(Widget* source, Event* event) override {
    events.push_back(*event);
    Viewer::onEvent(source, event);
  }
  std::vector<Event> events;
};

// Supplies the recording viewer and two data sets on disk. No viewer exists until a test calls
// open() or start(), so a test can choose its own configuration first.
class ViewerInputTest : public KolvaTest::ViewerFixture {
 protected:
  void SetUp() override {
    cube = sets.make("cube", 16, 16, 16);
    // One sample deep, which is what brings up the orthographic camera in the test of the commands
    // per camera.
    flat = sets.make("flat", 16, 16, 1);
  }
  // A recording viewer over the 3-D data set.
  RecordingViewer& open(const std::string& extra = "") {
    // The extra text goes unchanged into the dataset element, so it has to be complete attributes,
    // such as enableRightClickZoom='true'.
    start("<viewer><dataset url='" + KolvaTest::ConvertedDatasets::fileUrl(cube) + "' " + extra +
          "/></viewer>");
    // The cast holds because makeViewer() below returns nothing but a RecordingViewer. The fixture
    // keeps ownership; use the newest reference after a second open().
    return *static_cast<RecordingViewer*>(viewer.get());
  }
  // The fixture's start() gets its viewer from this hook, so the override is what puts the
  // recorder in place.
  Viewer* makeViewer(bool inset, int64_t peerTimeoutMs) override {
    return new RecordingViewer("Kolva viewer", 1024, 768, inset, peerTimeoutMs);
  }
  // Returns copies in order of arrival, so a result stays usable after the test clears the
  // viewer's own list.
  std::vector<Event> eventsOf(RecordingViewer& v, int kind) {
    std::vector<Event> out;
    for (const Event& e : v.events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  std::string cube, flat;
};

// The cases sit on both sides of two limits: 4 pixels of travel still make a tap and 5 do not, a
// hold of 149 ms still does and one of 150 does not. Each limit is tried with the other value
// small enough to pass.
TEST_F(ViewerInputTest, ATapIsAShortStillClick) {
  RecordingViewer& v = open();
  struct Case {
    int dx;
    int64_t heldMs;
    bool tap;
  } cases[] = {{0, 0, true}, {4, 100, true}, {5, 0, false}, {0, 150, false}, {3, 149, true}};
  for (const Case& c : cases) {
    v.events.clear();
    canvasPeer()->press(KolvaTest::LEFT, 100, 100);
    // Moves the press into the past instead of sleeping. It has to stand between press and
    // release, because the press records its own time and the release measures from it. Index 1 is
    // the finger driven by the left button.
    v.mouseState.pressTime[1] = Clock::now() - c.heldMs;
    canvasPeer()->releaseMouse(KolvaTest::LEFT, 100 + c.dx, 100);
    EXPECT_EQ(eventsOf(v, Event::TAP).size(), c.tap ? 1u : 0u) << c.dx << " " << c.heldMs;
  }
  // The plain mouse events around it: press at the position, release at zero.
  v.events.clear();
  canvasPeer()->press(KolvaTest::LEFT, 10, 20);
  canvasPeer()->releaseMouse(KolvaTest::LEFT, 10, 20);
  // The tap follows the two mouse events, so the list may be longer than two; the assertion only
  // guards the indexing below.
  ASSERT_GE(v.events.size(), 2u);
  EXPECT_EQ(v.events[0].kind, Event::MOUSE);
  EXPECT_EQ(v.events[0].phase, Event::BEGIN);
  // The peer counts y from the top and the viewer from the bottom of a canvas 240 high, so 20
  // becomes 220.
  EXPECT_EQ(v.events[0].mousePosition, Point3d(10, 240 - 20, 0));
  EXPECT_EQ(v.events[1].phase, Event::END);
  EXPECT_EQ(v.events[1].mousePosition, Point3d());
}

// Ctrl adds a second finger mirrored to the mouse. Each pinch step carries the change of the
// finger distance since the step before, not since the start, so a drag that returns to its
// starting point has to multiply out to one.
TEST_F(ViewerInputTest, CtrlDragPinchesWhoseScalesMultiplyToOne) {
  RecordingViewer& v = open();
  fakes.modifiers = MODIFIER_CTRL | MODIFIER_COMMAND;
  canvasPeer()->press(KolvaTest::LEFT, 100, 100);
  // The last x equals the x of the press, which closes the path; any other end would leave a
  // product different from one.
  for (int x : {90, 70, 40, 80, 100}) canvasPeer()->drag(KolvaTest::LEFT, x, 100);
  canvasPeer()->releaseMouse(KolvaTest::LEFT, 100, 100);
  std::vector<Event> pinches = eventsOf(v, Event::PINCH);
  // One BEGIN from the press, five MOVE steps from the five drags and one END from the release.
  ASSERT_EQ(pinches.size(), 7u);
  EXPECT_EQ(pinches.front().phase, Event::BEGIN);
  EXPECT_EQ(pinches.front().pinchScale, 1.0);
  EXPECT_EQ(pinches.back().phase, Event::END);
  double product = 1;
  // Leaves out the first and the last event, which are BEGIN and END. Writing i + 1 < size()
  // avoids subtracting from an unsigned size, which would wrap around for an empty list.
  for (size_t i = 1; i + 1 < pinches.size(); ++i) {
    EXPECT_EQ(pinches[i].phase, Event::MOVE);
    product *= pinches[i].pinchScale;
  }
  // The five factors are rounded separately, so the product is compared with a tolerance.
  EXPECT_NEAR(product, 1.0, 1e-12);
  EXPECT_GT(pinches[1].pinchScale, 1.0);  // away from the mirrored finger
  // The release has to end the gesture, or the next press would start with one still running.
  EXPECT_EQ(v.gestureKind, 0);

  // Shift moves the second finger in parallel and composes nothing.
  v.events.clear();
  fakes.modifiers = MODIFIER_SHIFT;
  canvasPeer()->press(KolvaTest::LEFT, 100, 100);
  canvasPeer()->drag(KolvaTest::LEFT, 120, 110);
  // The mouse is at (120, 130) once y is flipped, and the second finger at (220, 30), so it stands
  // 100 to the right of the mouse and 100 below it.
  EXPECT_EQ(v.mouseState.current[2], Point3d(220, 240 - 110 - 100, 0));
  canvasPeer()->releaseMouse(KolvaTest::LEFT, 120, 110);
  // Fingers that move in parallel keep their distance and their angle, so there is neither a pinch
  // nor a rotation to report.
  EXPECT_TRUE(eventsOf(v, Event::PINCH).empty() && eventsOf(v, Event::ROTATE).empty());
}

// A pinch scale is a ratio to the previous finger distance. When that distance is zero the ratio
// would be infinite or not a number, so the viewer has to drop the step.
TEST_F(ViewerInputTest, NoPinchStepFromFingersAtOnePoint) {
  RecordingViewer& v = open();
  fakes.modifiers = MODIFIER_CTRL;
  canvasPeer()->press(KolvaTest::LEFT, 100, 100);
  // Put both fingers' previous positions on one point.
  v.mouseState.current[1] = v.mouseState.current[2] = Point3d(150, 140, 0);
  // This drag reads the positions set above as its previous ones. No release follows, so no END
  // event adds to the count checked below.
  canvasPeer()->drag(KolvaTest::LEFT, 120, 100);
  for (const Event& e : eventsOf(v, Event::PINCH)) EXPECT_TRUE(std::isfinite(e.pinchScale));
  EXPECT_EQ(eventsOf(v, Event::PINCH).size(), 1u);  // only the start
}

// The same button has two behaviours, chosen by enableRightClickZoom: plain mouse events with
// button 2, or an emulated pinch.
TEST_F(ViewerInputTest, RightButtonWithoutZoomSendsButtonTwo) {
  RecordingViewer& v = open();
  canvasPeer()->press(KolvaTest::RIGHT, 50, 50);
  canvasPeer()->drag(KolvaTest::RIGHT, 60, 50);
  canvasPeer()->releaseMouse(KolvaTest::RIGHT, 60, 50);
  std::vector<Event> mouse = eventsOf(v, Event::MOUSE);
  // Press, drag and release give one event each.
  ASSERT_EQ(mouse.size(), 3u);
  for (const Event& e : mouse) EXPECT_EQ(e.mouseButton, 2);
  // The drag runs from x 50 to x 60 at the same height. The delta is measured from the previous
  // position, not from the origin.
  EXPECT_EQ(mouse[1].mouseDelta, Point3d(10, 0, 0));

  // With right-click zoom the right button pinches.
  RecordingViewer& z = open("enableRightClickZoom='true'");
  canvasPeer()->press(KolvaTest::RIGHT, 50, 50);
  // The flag is set only while the button is held; left on after the release, it would turn later
  // input into pinches too.
  EXPECT_TRUE(z.rightButtonEmulation);
  canvasPeer()->releaseMouse(KolvaTest::RIGHT, 50, 50);
  EXPECT_FALSE(z.rightButtonEmulation);
  // Without a drag in between there are only the BEGIN and the END.
  EXPECT_EQ(eventsOf(z, Event::PINCH).size(), 2u);
}

// Candidates compete by their distance along the ray. At equal distance the item earlier in the
// list keeps its place, so the result does not flicker between items lying in one plane.
TEST_F(ViewerInputTest, PickingPrefersTheNearerItemAndTheFirstOfEquals) {
  open();
  // The item that the viewer made by itself when it opened the data set.
  std::shared_ptr<SceneItem> first = viewer->items[0];
  std::shared_ptr<SceneItem> twin = viewer->addSlicer(0, nullptr, 0, 2);  // the same plane
  Point3d centre = viewer->volumes[0]->getWorldBox().center();
  // Starts far above the data and points straight down through its centre, so it meets both slices
  // at the same point.
  Ray down(Point3d(centre.x, centre.y, 1000), Point3d(0, 0, -1));
  EXPECT_EQ(viewer->pickItem(down), first);
  // A box in front of the plane wins.
  std::shared_ptr<SceneItem> box = viewer->addVolumeRender(0, nullptr, 0, 1.0);
  EXPECT_EQ(viewer->pickItem(down), box);
  // A ray passing far beside the data returns an empty pointer, not the nearest item.
  EXPECT_FALSE(viewer->pickItem(Ray(Point3d(1e5, 1e5, 1000), Point3d(0, 0, -1))));
}

TEST_F(ViewerInputTest, TabCyclesThroughTheItems) {
  open();
  std::shared_ptr<SceneItem> a = viewer->items[0];
  viewer->addSlicer(0, nullptr, 0, 0);
  // Read back from the list, since Tab follows the order of the list.
  std::shared_ptr<SceneItem> b = viewer->items[1];
  // With nothing selected, Tab starts at the first item.
  EXPECT_TRUE(viewer->onKeyPressed(viewer->canvas, KEY_TAB));
  EXPECT_EQ(viewer->getSelectedItem(), a);
  // The check box for global mode is shown while there is a selection and hidden again when the
  // selection is emptied below.
  EXPECT_TRUE(viewer->globalCheckBox->isVisible());
  EXPECT_TRUE(viewer->onKeyPressed(viewer->canvas, KEY_TAB));
  EXPECT_EQ(viewer->getSelectedItem(), b);
  viewer->selectNone();
  // Written straight into the set, so the backward step starts from the first of two items and has
  // to wrap around.
  viewer->selection.insert(a);
  fakes.modifiers = MODIFIER_SHIFT;
  EXPECT_TRUE(viewer->onKeyPressed(viewer->canvas, KEY_TAB));
  EXPECT_EQ(viewer->getSelectedItem(), b);  // from the first to the last
  fakes.modifiers = 0;
  EXPECT_TRUE(viewer->onKeyPressed(viewer->canvas, 13));
  EXPECT_TRUE(viewer->selection.empty());
  EXPECT_FALSE(viewer->globalCheckBox->isVisible());
  // A key the viewer has no use for is reported as not handled.
  EXPECT_FALSE(viewer->onKeyPressed(viewer->canvas, 'y'));
}

TEST_F(ViewerInputTest, SelectingAttachesTheManipulator) {
  open();
  std::shared_ptr<SceneItem> slice = viewer->items[0];
  viewer->selection.insert(slice);
  // Inserting into the set notifies nobody; this call is what makes the manipulator follow the
  // selection.
  viewer->selectionChanged();
  EXPECT_EQ(viewer->manipulatorMatrix, Viewer::itemMatrix(*slice));
  // A slice is a unit square without depth. Its size and place in the world are in the matrix, not
  // in this box.
  EXPECT_EQ(viewer->manipulator.box.p2, Point3d(1, 1, 0));
  std::shared_ptr<SceneItem> box = viewer->addVolumeRender(0, nullptr, 0, 0.5);
  viewer->selection = {slice, box};
  viewer->selectionChanged();
  // Two items have no single matrix in common, so the manipulator starts at identity and a drag
  // then yields a step to apply to each of them.
  EXPECT_EQ(viewer->manipulatorMatrix, Matrix());
}

TEST_F(ViewerInputTest, EnabledCommandsPerCamera) {
  open();
  // Both lists are checked under both cameras, so a command that stays on or off after the change
  // of camera is found.
  const int perspectiveOnly[] = {Viewer::CmdAutoRefresh,    Viewer::CmdAxisX,     Viewer::CmdAxisY,
                                 Viewer::CmdAxisZ,          Viewer::CmdSelectAll, Viewer::CmdSelectNext,
                                 Viewer::CmdSelectPrevious, Viewer::CmdAddSlicer, Viewer::CmdAddVolumeRender,
                                 Viewer::CmdAddIsoContour};
  const int orthoOnly[] = {Viewer::CmdMirrorX, Viewer::CmdMirrorY};
  for (int id : perspectiveOnly) EXPECT_TRUE(viewer->getCommand(id).enabled) << id;
  for (int id : orthoOnly) EXPECT_FALSE(viewer->getCommand(id).enabled) << id;
  EXPECT_TRUE(viewer->getCommand(Viewer::CmdOpenAdditional).enabled);

  // The last argument replaces the scene. The camera type is asserted next because the checks
  // after it mean nothing with another camera.
  viewer->setDataset(KolvaTest::ConvertedDatasets::fileUrl(flat), "", true);
  ASSERT_EQ(viewer->camera->type, Camera::Ortho);
  for (int id : perspectiveOnly) EXPECT_FALSE(viewer->getCommand(id).enabled) << id;
  for (int id : orthoOnly) EXPECT_TRUE(viewer->getCommand(id).enabled) << id;
  EXPECT_TRUE(viewer->getCommand(Viewer::CmdAddMaxima).enabled);
  // Tab does nothing with the orthographic camera.
  EXPECT_FALSE(viewer->onKeyPressed(viewer->canvas, KEY_TAB));
}

TEST_F(ViewerInputTest, MenuFamiliesAndTheirBounds) {
  // Three accesses: one with a name, one with an unknown type and no name, and one with a name but
  // no url. Each still gets a submenu.
  start("<viewer><dataset alias='c' url='" + KolvaTest::ConvertedDatasets::fileUrl(cube) +
        "'><access name='fast' type='disk' url='" + KolvaTest::ConvertedDatasets::fileUrl(cube) +
        "'/><access type='bogus'/><access name='third' type='disk'/></dataset></viewer>");
  MenuItem menu = viewer->getMenu();
  std::vector<std::string> top;
  for (const MenuItem& m : menu.children) top.push_back(m.title);
  EXPECT_EQ(top, (std::vector<std::string>{"File", "Edit", "Data", "View", "Volumes"}));
  const MenuItem& data = menu.children[2];
  ASSERT_EQ(data.children.size(), 3u);
  EXPECT_EQ(data.children[0].title, "fast");
  // An access without a name is titled by its position counted from one, so index 1 becomes 2.
  EXPECT_EQ(data.children[1].title, "Access 2");
  EXPECT_EQ(data.children[2].title, "third");
  // A family's id is its base plus an index; the slicer command of the second access is therefore
  // CmdAddSlicer + 1.
  EXPECT_EQ(data.children[1].children[0].id, Viewer::CmdAddSlicer + 1);

  // Nothing selected: "Set Field" and "Set Palette" are there and empty.
  const MenuItem& edit = menu.children[1];
  // Counted so that the test fails when a submenu is missing; the loop alone would pass over its
  // absence.
  int submenus = 0;
  for (const MenuItem& m : edit.children) {
    if (m.title == "Set Field" || m.title == "Set Palette") {
      ++submenus;
      EXPECT_TRUE(m.children.empty());
    }
  }
  EXPECT_EQ(submenus, 2);
  EXPECT_FALSE(viewer->getCommand(Viewer::CmdField).isValid());
  EXPECT_FALSE(viewer->performCommand(Viewer::CmdField));
  // Only three accesses exist, so index 9 is out of range. Looking the command up gives an invalid
  // one and performing it returns false.
  EXPECT_FALSE(viewer->getCommand(Viewer::CmdAddSlicer + 9).isValid());
  EXPECT_FALSE(viewer->performCommand(Viewer::CmdAddSlicer + 9));
  EXPECT_FALSE(viewer->performCommand(Viewer::CmdVolume + 1));
  EXPECT_FALSE(viewer->performCommand(999));

  // One item selected: its data set's fields, the palettes, the check marks.
  viewer->selection.insert(viewer->items[0]);
  // The commands are worked out from the selection at the time of the call, so the direct insert
  // above needs no notification.
  MenuCommand field = viewer->getCommand(Viewer::CmdField);
  EXPECT_EQ(field.title, "data");
  EXPECT_TRUE(field.checked);
  // The data set has the single field "data", so the next index is already past the end.
  EXPECT_FALSE(viewer->getCommand(Viewer::CmdField + 1).isValid());
  EXPECT_EQ(viewer->getCommand(Viewer::CmdPalette).title, "Gray");
  EXPECT_TRUE(viewer->getCommand(Viewer::CmdPalette).checked);
  EXPECT_EQ(viewer->getCommand(Viewer::CmdPalette + 12).title, "Lut16");
  EXPECT_TRUE(viewer->getCommand(Viewer::CmdLevels + 2).checked);
  EXPECT_EQ(viewer->getCommand(Viewer::CmdVolume).title, "c");
  EXPECT_TRUE(viewer->getCommand(Viewer::CmdVolume).checked);
  EXPECT_EQ(viewer->getCommand(Viewer::CmdDelete).key, KEY_DELETE);
  EXPECT_EQ(viewer->getCommand(Viewer::CmdExit).modifiers, MODIFIER_COMMAND);
  window()->refreshMenu();  // every listed command is valid
}

TEST_F(ViewerInputTest, TheStatisticsKeyAndTheHelpText) {
  open();
  clearLog();
  // The key writes its report to the log, which was cleared just before so that the first lines
  // belong to it.
  EXPECT_TRUE(viewer->onKeyPressed(viewer->canvas, 'S'));
  std::vector<std::string> q = lines("QUERY");
  ASSERT_GE(q.size(), 3u);
  EXPECT_EQ(q[0], std::string("INFO ") + kQueryRule);
  EXPECT_EQ(q[1], "INFO Query 1/1 statistics");

  testing::internal::CaptureStdout();
  EXPECT_TRUE(viewer->onKeyPressed(viewer->canvas, 'h'));
  // The help goes to standard output and not to the log, hence the capture around the key press.
  std::string out = testing::internal::GetCapturedStdout();
  const std::string rule(60, '/');
  // "HELP:" and its line break take 6 characters, the rule of 60 and its line break another 61.
  EXPECT_EQ(out.substr(0, 6 + 61), "HELP:\n" + rule + "\n");
  EXPECT_NE(out.find("  [esc]              close the viewer\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  [mouse left click] select iso/vr/slice (SHIFT allow multiple selection)\n"),
            std::string::npos);
  EXPECT_NE(out.find("  X                  reset view\n" + rule + "\n\n"), std::string::npos);
}

// Dragging the selection: the manipulator's matrix (set here as the
// handles would set it) moves query regions or, in global mode, data sets.
class ViewerDragTest : public ViewerInputTest {
 protected:
  // Sends one drag step of the left button while the handles are held.
  void dragStep(const Matrix& m) {
    viewer->manipulator.dragging = true;
    // With no handle chosen the manipulator leaves the matrix alone, so the viewer applies exactly
    // the one set on the next line.
    viewer->manipulator.selected = -1;  // the handles themselves change nothing
    viewer->manipulatorMatrix = m;
    // It only has to be a move of the left button. Its position and delta do not decide the
    // result, the matrix does.
    Event move = Event::createMouse(Event::MOVE, 1, Point3d(10, 10, 0), Point3d(1, 0, 0), 0);
    viewer->onEvent(viewer->canvas, &move);
  }
  // The placements pass through products and inverses, so entries are compared with a tolerance;
  // the index of a differing entry is printed.
  static void expectNear(const Matrix& a, const Matrix& b) {
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(a.mat[i], b.mat[i], 1e-9) << i;
  }
};

TEST_F(ViewerDragTest, OneItemTakesTheHandlesMatrix) {
  open();
  Volume& v = *viewer->volumes[0];
  // With a scale of 2, world and data set units differ: a step of 5 in the world is 2.5 in the
  // data set. A mix-up of the two spaces would show.
  ASSERT_TRUE(Viewer::setVolumeMatrix(v, Matrix::scale(2, 2, 2)));
  std::shared_ptr<SceneItem> slice = viewer->items[0];
  viewer->selection.insert(slice);
  viewer->selectionChanged();
  tick();
  // Worked out before the drag, since it builds on the item's present placement.
  const Matrix target = Matrix::translate(5, 0, 0) * Viewer::itemMatrix(*slice);
  dragStep(target);
  expectNear(Viewer::itemMatrix(*slice), target);
  EXPECT_TRUE(slice->query->requested.changed);
  // Outside global mode only the query region moves and the data set stays where it was.
  EXPECT_EQ(v.logicToWorld, Matrix::scale(2, 2, 2));

  // Globally the data set moves instead, so that the region lands there.
  viewer->setGlobal(true);
  const Matrix before = slice->query->requested.position;
  const Matrix elsewhere = Matrix::translate(0, 3, 0) * Viewer::itemMatrix(*slice);
  dragStep(elsewhere);
  expectNear(Viewer::itemMatrix(*slice), elsewhere);
  // The region's own position is untouched, so the new placement comes from the data set's matrix
  // alone.
  EXPECT_EQ(slice->query->requested.position, before);

  // A matrix that is not finite never reaches the data set.
  clearLog();
  Matrix broken = elsewhere;
  // One bad entry has to be enough to refuse the whole matrix; the item then stays at its last
  // good placement.
  broken.mat[3] = std::nan("");
  dragStep(broken);
  expectNear(Viewer::itemMatrix(*slice), elsewhere);
  EXPECT_NE(KolvaTest::findLine(lines("VIEWER"),
                                "ERROR the placement of " + v.name + " is not finite; it keeps its old one"),
            -1);
}

TEST_F(ViewerDragTest, SeveralItemsTakeTheStepInWorldSpaceOnce) {
  open();
  Volume& v = *viewer->volumes[0];
  ASSERT_TRUE(Viewer::setVolumeMatrix(v, Matrix::scale(2, 2, 2)));
  std::shared_ptr<SceneItem> slice = viewer->items[0];
  // Passing the first slice makes the new item share its query, so the two items show one region.
  std::shared_ptr<SceneItem> shared = viewer->addSlicer(0, slice, 0, 2);
  std::shared_ptr<SceneItem> box = viewer->addVolumeRender(0, nullptr, 0, 0.5);
  viewer->selection = {slice, shared, box};
  viewer->selectionChanged();
  const Matrix sliceBefore = Viewer::itemMatrix(*slice), boxBefore = Viewer::itemMatrix(*box);
  const Matrix step = Matrix::translate(5, 0, 0);
  // For several items the manipulator starts at identity, so its matrix is the step itself and not
  // a placement.
  dragStep(step);
  // Applied per item instead of per region, the step would move the shared one by 10 instead of 5.
  expectNear(Viewer::itemMatrix(*slice), step * sliceBefore);  // once, though two items show it
  expectNear(Viewer::itemMatrix(*box), step * boxBefore);
  // Back at identity after the step, so that the next drag does not apply this one again.
  EXPECT_EQ(viewer->manipulatorMatrix, Matrix());

  viewer->setGlobal(true);
  dragStep(step);
  // All three items belong to this data set; a move per item would add up to 15 instead of 5.
  EXPECT_EQ(v.logicToWorld, step * Matrix::scale(2, 2, 2));  // one data set, moved once
}

}  // namespace

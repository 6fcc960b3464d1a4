// IsoRenderGui over fake toolkit peers and a test window standing in for
// the viewer: its widgets in the window's panes, loading a render without
// calling back into it, showing and hiding, and the slider and colour
// sliders driving the attached iso-surface.
#include "appkit/render/kolva_isorendergui.h"

#include <gtest/gtest.h>

#include "appkit/render/kolva_isorender.h"
#include "appkit/render/kolva_slicerender.h"
#include "tests/appkit/render/kolva_render_testing.h"
#include "tests/support/gui/kolva_fake_peers.h"
#include "tests/support/gui/kolva_recording_window.h"
#include "tests/support/kolva_test_gl.h"

using namespace KolvaCpp;
using namespace KolvaRenderTesting;
using KolvaTest::FakeComponentState;
using KolvaTest::FakeLayoutPeer;
using KolvaTest::FakePeerFactory;
using KolvaTest::FakeSliderPeer;
using KolvaTest::FakeWindowPeer;

namespace {

// Gives each test a fresh panel on a window that records its requests. A test plays the user with
// userDrag, passes the pending callbacks on with deliverNotifications, then reads what reached the
// iso-surface and the window's redisplays.
class IsoRenderGuiTest : public KolvaTest::GLFixture {
 protected:
  void SetUp() override {
    GLFixture::SetUp();
    window.reset(new KolvaTest::RecordingWindow("iso panel", 400, 300));
    panel.reset(new IsoRenderGui(window.get()));
  }
  void TearDown() override {
    // The panel keeps the window's raw pointer, so it has to go first.
    panel.reset();
    window.reset();
  }

  FakeWindowPeer* windowPeer() { return dynamic_cast<FakeWindowPeer*>(window->peer); }
  FakeSliderPeer* sliderPeer() { return FakePeerFactory::peerOf<FakeSliderPeer>(panel->slider); }
  FakeSliderPeer* colourPeer(int i) {
    return FakePeerFactory::peerOf<FakeSliderPeer>(panel->colorSliders->sliders[i]);
  }
  bool visible(Component* c) { return dynamic_cast<FakeComponentState*>(c->peer)->visible; }

  // An iso-surface over a 16^3 field, taken and extracted, one batch drawn;
  // pixels can be read back.
  std::shared_ptr<IsoRender> isoWithData(bool floats) {
    auto iso = extractedIsoRender(&gl, floats);
    // While a pack buffer is bound, OpenGL takes the pointer given to glReadPixels as an offset
    // into that buffer, so later pixel reads would not reach client memory.
    unbindPackBuffer();
    return iso;
  }

  // Declared ahead of the window and the panel, so it is destroyed after them.
  FakePeerFactory fakes;
  std::unique_ptr<KolvaTest::RecordingWindow> window;
  std::unique_ptr<IsoRenderGui> panel;
};

TEST_F(IsoRenderGuiTest, TheWidgetsGoHiddenIntoTheWindowsPanes) {
  auto* bottom = FakePeerFactory::peerOf<FakeLayoutPeer>(windowPeer()->pane(3));
  auto* right = FakePeerFactory::peerOf<FakeLayoutPeer>(windowPeer()->pane(1));
  // ASSERT stops the test here, since the lines below dereference both layouts and index into
  // their items.
  ASSERT_TRUE(bottom && right);
  ASSERT_EQ(bottom->items.size(), 2u);
  EXPECT_EQ(bottom->items[0].component, panel->label);
  EXPECT_EQ(bottom->items[1].component, panel->slider);
  ASSERT_EQ(right->items.size(), 1u);  // an empty pane gets no bar before its first component
  EXPECT_EQ(right->items.back().component, panel->colorSliders);

  EXPECT_EQ(panel->slider->name, "isothreshold_slider");
  EXPECT_EQ(panel->slider->type, Slider::SINGLE);
  EXPECT_FALSE(sliderPeer()->noTextBox);
  EXPECT_FALSE(sliderPeer()->vertical);
  // The panel registers itself with both the slider and the colour sliders; the drags in the later
  // tests reach the render by this route.
  EXPECT_EQ(panel->slider->sliderListener, panel.get());
  EXPECT_EQ(panel->label->getText(), "Threshold");
  EXPECT_EQ(panel->colorSliders->name, "IsoColorSliders");
  EXPECT_EQ(panel->colorSliders->colorSlidersListener, panel.get());
  // Columns are minimum, maximum and preferred width, then the same for height, in the order the
  // loop reads them. A maximum of -1 lies below its minimum, so it is not an ordinary bound.
  const struct {
    Component* c;
    double sizes[6];
  } sizes[] = {
      {panel->slider, {50, -1, 100, 30, 30, 30}},
      {panel->label, {52, 72, 62, 30, 30, 30}},
      {panel->colorSliders, {60, 60, 60, 65, -1, 115}},
  };
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.c->name);
    EXPECT_EQ(s.c->minimumWidth, s.sizes[0]);
    EXPECT_EQ(s.c->maximumWidth, s.sizes[1]);
    EXPECT_EQ(s.c->preferredWidth, s.sizes[2]);
    EXPECT_EQ(s.c->minimumHeight, s.sizes[3]);
    EXPECT_EQ(s.c->maximumHeight, s.sizes[4]);
    EXPECT_EQ(s.c->preferredHeight, s.sizes[5]);
    EXPECT_FALSE(visible(s.c));
  }
  EXPECT_FALSE(panel->enabled);
  EXPECT_FALSE(panel->render);
}

TEST_F(IsoRenderGuiTest, AttachingLoadsTheRenderWithoutCallingBack) {
  // The value column is the iso value a render takes by default: 127 for bytes, the middle of the
  // range for floats, here (-3 + 12) / 2 = 4.5.
  struct Case {
    bool floats;
    double minimum, maximum, value;
  } cases[] = {{false, 0, 255, 127}, {true, -3, 12, 4.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.floats ? "float" : "8-bit");
    auto iso = isoWithData(c.floats);
    iso->setColor(0.25f, 0.5f, 0.75f, 1);
    const Point3d from = iso->from;
    const size_t batches = iso->marchingCube.batches.size();
    panel->setRender(iso);
    // Without this, callbacks could still be waiting and the checks below that nothing came back
    // would prove nothing.
    fakes.deliverNotifications();
    EXPECT_EQ(sliderPeer()->rangeStart, c.minimum);
    EXPECT_EQ(sliderPeer()->rangeEnd, c.maximum);
    // The range is cut into 256 steps: 255 / 256 is about 0.996 for bytes, 15 / 256 about 0.059
    // for floats. The tolerance below is half a step.
    EXPECT_EQ(sliderPeer()->interval, (c.maximum - c.minimum) / 256);
    // At the iso value, as near as the slider's steps go.
    EXPECT_NEAR(panel->slider->getValue(), c.value, (c.maximum - c.minimum) / 512);
    EXPECT_EQ(panel->colorSliders->getColor(), Color(0.25f, 0.5f, 0.75f, 1));
    // Nothing came back: no new extraction, no redraw, the value unchanged.
    EXPECT_EQ(iso->getIsoValue(), c.value);
    // The step nearest to 127 is 127 * 255 / 256, about 126.5. Handed back as an iso value, it
    // would differ from 127, so the render would drop its batches and start again from the origin.
    EXPECT_EQ(iso->from, from);
    EXPECT_EQ(iso->marchingCube.batches.size(), batches);
    EXPECT_EQ(iso->drawnBatches, 1);
    EXPECT_EQ(iso->frontMaterial.diffuse, Color(0.25f, 0.5f, 0.75f, 1));
    EXPECT_TRUE(window->redisplays.empty());
  }
}

TEST_F(IsoRenderGuiTest, ARenderWithoutDataLeavesTheSlidersRange) {
  panel->setRender(isoWithData(false));
  auto empty = std::make_shared<IsoRender>(&gl, 0, 0);
  // Read after the first attachment, so that only the empty render's range is counted. Without
  // data getRange gives 0 to 0, which the slider refuses, keeping the 0 to 255 it had.
  const int refused = sliderPeer()->refusedRanges;
  panel->setRender(empty);
  EXPECT_EQ(sliderPeer()->refusedRanges, refused + 1);
  EXPECT_EQ(sliderPeer()->rangeStart, 0);
  EXPECT_EQ(sliderPeer()->rangeEnd, 255);
  EXPECT_EQ(panel->render, empty);
}

TEST_F(IsoRenderGuiTest, EnablingShowsTheWidgetsAndLaysTheWindowOutOnce) {
  // The second call changes nothing, so the counts below stay at one layout and one redisplay.
  panel->setEnabled(true);
  panel->setEnabled(true);
  EXPECT_TRUE(panel->enabled);
  EXPECT_EQ(windowPeer()->relayouts, 1);
  EXPECT_EQ(window->redisplays, std::vector<bool>{true});
  for (Component* c : {static_cast<Component*>(panel->slider), static_cast<Component*>(panel->label),
                       static_cast<Component*>(panel->colorSliders)})
    EXPECT_TRUE(visible(c)) << c->name;
  panel->setEnabled(false);
  EXPECT_FALSE(visible(panel->slider));
  EXPECT_FALSE(visible(panel->colorSliders));
  // Hiding changes the layout too, which brings the count from 1 to 2.
  EXPECT_EQ(windowPeer()->relayouts, 2);
}

TEST_F(IsoRenderGuiTest, TheSliderRestartsExtractionAndDrawing) {
  auto iso = isoWithData(false);
  panel->setRender(iso);
  panel->setEnabled(true);
  // Enabling has already asked for a redisplay; dropping it leaves only the slider's request for
  // the last check.
  window->redisplays.clear();
  sliderPeer()->userDrag(0, 99.6);
  fakes.deliverNotifications();
  // The render gets the slider's stepped value, not the raw drag: the step nearest to 99.6 is 100
  // * 255 / 256 = 99.609375.
  EXPECT_EQ(iso->getIsoValue(), panel->slider->getValue());
  EXPECT_NEAR(iso->getIsoValue(), 99.6, 255.0 / 512);
  EXPECT_EQ(iso->from, Point3d(0, 0, 0));
  // The first slab spans four planes of cells along x, so extraction is back at its start. The
  // batches stay empty until doWork runs again.
  EXPECT_EQ(iso->to.x, 4);
  EXPECT_TRUE(iso->marchingCube.batches.empty());
  EXPECT_EQ(iso->drawnBatches, 0);
  EXPECT_EQ(window->redisplays, std::vector<bool>{true});
}

TEST_F(IsoRenderGuiTest, TheColourSlidersSetTheSurfaceColour) {
  auto iso = isoWithData(false);
  // Starting from white shows that dragging green leaves red and blue alone. The back takes half
  // of each colour but the full alpha: green 0.5 becomes 0.25.
  iso->setColor(1, 1, 1, 1);
  panel->setRender(iso);
  colourPeer(ColorSliders::GREEN)->userDrag(0, 0.5);
  fakes.deliverNotifications();
  EXPECT_EQ(iso->frontMaterial.diffuse, Color(1, 0.5f, 1, 1));
  EXPECT_EQ(iso->backMaterial.diffuse, Color(0.5f, 0.25f, 0.5f, 1));
  EXPECT_EQ(window->redisplays, std::vector<bool>{true});
  EXPECT_EQ(iso->drawnBatches, 1);  // the extraction is untouched
}

TEST_F(IsoRenderGuiTest, ADetachedPanelOrAnotherKindOfRenderIgnoresTheSliders) {
  // No render is attached yet, but the panel is already listening, so its callbacks have to cope
  // with a null render.
  sliderPeer()->userDrag(0, 0.5);
  colourPeer(ColorSliders::RED)->userDrag(0, 0.5);
  fakes.deliverNotifications();
  EXPECT_TRUE(window->redisplays.empty());

  auto slice = std::make_shared<SliceRender>(&gl);
  panel->setRender(slice);
  // A slice has no iso value to load, so the slider keeps its initial range and the next drag has
  // to stay within 0 to 1.
  EXPECT_EQ(sliderPeer()->rangeEnd, 1);  // as the slider was made
  sliderPeer()->userDrag(0, 0.75);
  fakes.deliverNotifications();
  EXPECT_TRUE(window->redisplays.empty());

  panel->setRender(nullptr);
  panel->setEnabled(false);
  EXPECT_FALSE(panel->render);
  // The panel was never enabled, so disabling it is no change and causes no layout.
  EXPECT_EQ(windowPeer()->relayouts, 0);
}

TEST_F(IsoRenderGuiTest, OnePanelForTheProgram) {
  IsoRenderGui* first = IsoRenderGui::getInstance(window.get());
  // The window counts only in the call that creates the panel; later calls return the existing one
  // whatever they pass.
  EXPECT_EQ(IsoRenderGui::getInstance(nullptr), first);
  EXPECT_EQ(first->window, window.get());
  // The shared panel holds this window's raw pointer, so it must be released before TearDown
  // destroys the window. Clearing the instance also lets the next call build a new panel.
  IsoRenderGui::releaseInstance();
  EXPECT_EQ(IsoRenderGui::instance, nullptr);
  // A window without a peer to hold them: the panel keeps its widgets.
  IsoRenderGui* alone = IsoRenderGui::getInstance(nullptr);
  // With a null window there is nothing to lay out or redisplay, yet enabling and attaching must
  // still work.
  alone->setEnabled(true);
  alone->setRender(isoWithData(false));
  EXPECT_NEAR(alone->slider->getValue(), 127, 0.5);
  // Released by hand, since TearDown resets only the fixture's own panel and this one would
  // outlive the fake peers.
  IsoRenderGui::releaseInstance();
}

}  // namespace

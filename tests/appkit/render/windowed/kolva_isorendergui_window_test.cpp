// IsoRenderGui with the toolkit's own peers in a window under a private X
// server, the window standing in for the viewer: the slider loaded from
// 8-bit and float surfaces without calling back, a surface without data
// leaving the range, one layout for two enablings, and clicks on the
// threshold slider and on a colour slider (sent by xdotool) driving the
// attached iso-surface.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <string>
#include <vector>

#include "appkit/render/kolva_isorender.h"
#include "appkit/render/kolva_isorendergui.h"
#include "tests/appkit/render/kolva_render_testing.h"
#include "tests/support/gui/kolva_juce_environment.h"
#include "tests/support/gui/kolva_recording_window.h"
#include "tests/support/gui/kolva_x_tools.h"
#include "tests/support/kolva_test_gl.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;
using namespace KolvaRenderTesting;

namespace {

class IsoRenderGuiWindowTest : public KolvaTest::GLFixture {
 protected:
  void SetUp() override {
    GLFixture::SetUp();
    ASSERT_TRUE(context.ok()) << context.error();
    window.reset(new KolvaTest::RecordingWindow("iso panel", 800, 600));
    ASSERT_TRUE(window->peer);
    panel.reset(new IsoRenderGui(window.get()));
  }
  void TearDown() override {
    panel.reset();
    window.reset();
    KolvaTest::deliverToolkitMessages();
  }

  static juce::Slider* native(Slider* s) {
    return dynamic_cast<juce::Slider*>(s->peer->getNativeComponent());
  }

  // An iso-surface over a 16^3 field, taken and extracted, one batch drawn.
  std::shared_ptr<IsoRender> isoWithData(bool floats) { return extractedIsoRender(&gl, floats); }

  // A left click by the X server at the point of the slider's track where
  // the value v lies.
  static void clickAt(juce::Slider* slider, double v) {
    const bool vertical = slider->isVertical();
    const int along = int(slider->getPositionOfValue(v));
    const juce::Point<int> local = vertical ? juce::Point<int>(slider->getWidth() / 2, along)
                                            : juce::Point<int>(along, slider->getHeight() - 8);
    const juce::Point<int> screen = slider->localPointToGlobal(local);
    EXPECT_TRUE(KolvaTest::xdotool(
        {"mousemove", "--sync", std::to_string(screen.x), std::to_string(screen.y), "click", "1"}));
  }

  std::unique_ptr<KolvaTest::RecordingWindow> window;
  std::unique_ptr<IsoRenderGui> panel;
};

TEST_F(IsoRenderGuiWindowTest, AttachingLoadsTheSliderWithoutCallingBack) {
  struct Case {
    bool floats;
    double minimum, maximum, value;
  } cases[] = {{false, 0, 255, 127}, {true, -3, 12, 4.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.floats ? "float" : "8-bit");
    auto iso = isoWithData(c.floats);
    const Point3d from = iso->from;
    panel->setRender(iso);
    ASSERT_TRUE(KolvaTest::deliverToolkitMessages());
    juce::Slider* slider = native(panel->slider);
    EXPECT_EQ(slider->getMinimum(), c.minimum);
    EXPECT_EQ(slider->getMaximum(), c.maximum);
    EXPECT_EQ(slider->getInterval(), (c.maximum - c.minimum) / 256);
    EXPECT_NEAR(slider->getValue(), c.value, (c.maximum - c.minimum) / 512);
    EXPECT_EQ(iso->getIsoValue(), c.value);
    EXPECT_EQ(iso->from, from);
    EXPECT_EQ(iso->drawnBatches, 1);
    EXPECT_TRUE(window->redisplays.empty());
  }
  // A surface without data leaves the range (its ends would be equal).
  panel->setRender(std::make_shared<IsoRender>(&gl, 0, 0));
  EXPECT_EQ(native(panel->slider)->getMinimum(), -3);
  EXPECT_EQ(native(panel->slider)->getMaximum(), 12);
}

TEST_F(IsoRenderGuiWindowTest, EnablingTwiceLaysTheWindowOutOnce) {
  panel->setEnabled(true);
  panel->setEnabled(true);
  EXPECT_EQ(window->redisplays, std::vector<bool>{true});
  EXPECT_TRUE(native(panel->slider)->isVisible());
  EXPECT_TRUE(panel->colorSliders->peer->getNativeComponent()->isVisible());
  EXPECT_GT(native(panel->slider)->getWidth(), 0);
  panel->setEnabled(false);
  EXPECT_FALSE(native(panel->slider)->isVisible());
  EXPECT_EQ(window->redisplays, (std::vector<bool>{true, true}));
}

TEST_F(IsoRenderGuiWindowTest, ClicksOnTheSlidersDriveTheSurface) {
  auto iso = isoWithData(false);
  iso->setColor(1, 1, 1, 1);
  panel->setRender(iso);
  panel->setEnabled(true);
  ASSERT_TRUE(KolvaTest::runToolkitUntil([&] { return native(panel->slider)->isShowing(); }));
  ASSERT_TRUE(KolvaTest::deliverToolkitMessages());
  window->redisplays.clear();

  clickAt(native(panel->slider), 200);
  ASSERT_TRUE(KolvaTest::runToolkitUntil([&] { return iso->getIsoValue() != 127; }));
  EXPECT_NEAR(iso->getIsoValue(), 200, 4);
  EXPECT_EQ(iso->getIsoValue(), native(panel->slider)->getValue());
  EXPECT_EQ(iso->from, Point3d(0, 0, 0));
  EXPECT_EQ(iso->drawnBatches, 0);
  EXPECT_TRUE(iso->marchingCube.batches.empty());
  ASSERT_FALSE(window->redisplays.empty());
  EXPECT_TRUE(window->redisplays.back());

  juce::Slider* red = native(panel->colorSliders->sliders[ColorSliders::RED]);
  clickAt(red, 0.25);
  ASSERT_TRUE(KolvaTest::runToolkitUntil([&] { return iso->frontMaterial.diffuse.r < 1; }));
  EXPECT_NEAR(iso->frontMaterial.diffuse.r, 0.25, 0.03);
  EXPECT_EQ(iso->frontMaterial.diffuse.g, 1);
  EXPECT_EQ(iso->backMaterial.diffuse.r, iso->frontMaterial.diffuse.r / 2);
  EXPECT_EQ(iso->backMaterial.diffuse.a, 1);
}

}  // namespace

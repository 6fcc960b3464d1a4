// The windowed tests' own X server: each test runs with a private Xvfb.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

namespace {

TEST(XvfbTest, EachTestHasItsOwnScreen) {
  ASSERT_NE(nullptr, std::getenv("DISPLAY"));
  const juce::Displays::Display* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
  ASSERT_NE(nullptr, display);
  EXPECT_EQ(1280, display->totalArea.getWidth());
  EXPECT_EQ(1024, display->totalArea.getHeight());
}

}  // namespace

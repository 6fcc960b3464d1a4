// The global environments of a windowed test program (one under
// scripts/with-xvfb): the window-manager atoms exist before the toolkit
// starts (it only looks up atoms that exist), then the toolkit starts once
// for the program, with a window manager's traffic. Register them once per
// program, in any one of its sources:
//   static const bool windowedEnvironments = KolvaTest::addWindowedEnvironments();
#ifndef KOLVA_TESTS_SUPPORT_GUI_WINDOWED_ENVIRONMENT_H
#define KOLVA_TESTS_SUPPORT_GUI_WINDOWED_ENVIRONMENT_H

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/gui/kolva_juce_environment.h"
#include "tests/support/gui/kolva_x_tools.h"

namespace KolvaTest {

class AtomsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(internWindowManagerAtoms()) << "no X display"; }
};

// The traffic a window manager would make (see XTraffic).
class TrafficEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { traffic = std::make_unique<XTraffic>(); }
  void TearDown() override { traffic.reset(); }
  std::unique_ptr<XTraffic> traffic;
};

// Registers the atoms, the toolkit and the traffic environments in this
// order, so they set up in this order. Answers true.
inline bool addWindowedEnvironments() {
  ::testing::AddGlobalTestEnvironment(new AtomsEnvironment);
  ::testing::AddGlobalTestEnvironment(new JuceEnvironment);
  ::testing::AddGlobalTestEnvironment(new TrafficEnvironment);
  return true;
}

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_SUPPORT_GUI_WINDOWED_ENVIRONMENT_H

// The render panels' windowed test program: the window-manager atoms exist
// before the toolkit starts (it only looks up atoms that exist), then the
// toolkit starts once for the program, with a window manager's traffic.
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/gui/kolva_juce_environment.h"
#include "tests/support/gui/kolva_x_tools.h"

namespace {

class AtomsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(KolvaTest::internWindowManagerAtoms()) << "no X display"; }
};

class TrafficEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { traffic = std::make_unique<KolvaTest::XTraffic>(); }
  void TearDown() override { traffic.reset(); }
  std::unique_ptr<KolvaTest::XTraffic> traffic;
};

// Registered in this order, so they set up in this order.
auto* const atoms = ::testing::AddGlobalTestEnvironment(new AtomsEnvironment);
auto* const toolkit = ::testing::AddGlobalTestEnvironment(new KolvaTest::JuceEnvironment);
auto* const traffic = ::testing::AddGlobalTestEnvironment(new TrafficEnvironment);

}  // namespace

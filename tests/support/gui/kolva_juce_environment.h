// The toolkit's start and end around a whole test program that uses real
// toolkit peers (fonts, controls, layouts, windows): the toolkit's shared
// objects (typeface caches, the message manager) are made and deleted as in
// the viewer, so its leak checks stay quiet. Register it once per program,
// in any one of its sources:
//   static auto* const juceEnvironment =
//       ::testing::AddGlobalTestEnvironment(new KolvaTest::JuceEnvironment);
// Tests then run on the message thread (the program's main thread). The
// toolkit starts without an X server; windows need one (scripts/with-xvfb).
#ifndef KOLVA_TESTS_SUPPORT_GUI_JUCE_ENVIRONMENT_H
#define KOLVA_TESTS_SUPPORT_GUI_JUCE_ENVIRONMENT_H

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace KolvaTest {

class JuceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { juce::initialiseJuce_GUI(); }
  void TearDown() override { juce::shutdownJuce_GUI(); }
};

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_SUPPORT_GUI_JUCE_ENVIRONMENT_H

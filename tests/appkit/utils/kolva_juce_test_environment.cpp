// The toolkit is started once for the whole rendering test program: the
// text tests draw with its fonts.
#include "tests/support/gui/kolva_juce_environment.h"

static auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment(new KolvaTest::JuceEnvironment);

// The toolkit is started once for the whole GUI test program.
#include "tests/support/gui/kolva_juce_environment.h"

static auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment(new KolvaTest::JuceEnvironment);

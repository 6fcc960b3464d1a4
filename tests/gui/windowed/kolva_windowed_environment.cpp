// The windowed tests' program: its global environments (the window-manager
// atoms, the toolkit, a window manager's traffic).
#include "tests/support/gui/kolva_windowed_environment.h"

static const bool windowedEnvironments = KolvaTest::addWindowedEnvironments();

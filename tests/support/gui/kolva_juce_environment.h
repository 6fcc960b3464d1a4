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

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace KolvaTest {

// Mesa's GL driver leaks a few bytes in windowed GLX programs and is
// unloaded before LeakSanitizer looks, which then cannot tell whose bytes
// they are. Loaded once more and never unloaded, the driver keeps its name
// in the leak's stack, where the Mesa suppression (tests/lsan_mesa.supp,
// given by scripts/with-xvfb) finds it; nothing else is excused.
inline void keepGlDriverLoaded() {
  for (const char* library : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
    dlopen(library, RTLD_LAZY | RTLD_NODELETE);
}

class JuceEnvironment : public ::testing::Environment {
 public:
  static constexpr const char* kNoDisplay = ":none";

  // The toolkit behaves as in the programs only when it knows it runs an
  // application of its own (then it installs its X error handlers and makes
  // Xlib thread-safe): a stand-in creation hook says so until an
  // application peer installs the real one.
  // Without DISPLAY the toolkit would connect to ":0.0", which may be the
  // private server of a windowed test running alongside (and vanish under
  // it): a display name that names no server keeps headless runs headless.
  // ctest gives every test that name (KOLVA_TEST_ENVIRONMENT), and
  // scripts/with-xvfb replaces it with its own server's.
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
      setenv("DISPLAY", kNoDisplay, 1);
    else if (std::strcmp(display, kNoDisplay) != 0)
      keepGlDriverLoaded();
    if (!juce::JUCEApplicationBase::createInstance)
      juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    juce::initialiseJuce_GUI();
  }
  void TearDown() override { juce::shutdownJuce_GUI(); }
};

// Runs the toolkit's message loop until every message posted before the
// call has been delivered (the toolkit's later notifications: sliders and
// combo boxes set with notify, repaints); false when that took over
// timeoutMs (the loop was stopped, or hangs).
inline bool deliverToolkitMessages(int timeoutMs = 10000) {
  auto done = std::make_shared<bool>(false);
  juce::MessageManager::callAsync([done] { *done = true; });
  const juce::uint32 end = juce::Time::getMillisecondCounter() + juce::uint32(timeoutMs);
  while (!*done && juce::Time::getMillisecondCounter() < end)
    juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
  return *done;
}

// Runs the toolkit's message loop until condition() holds; false when it
// still does not after timeoutMs (for input that the X server delivers
// later, such as xdotool's).
inline bool runToolkitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
  const juce::uint32 end = juce::Time::getMillisecondCounter() + juce::uint32(timeoutMs);
  while (!condition()) {
    if (juce::Time::getMillisecondCounter() >= end) return false;
    juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
  }
  return true;
}

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_SUPPORT_GUI_JUCE_ENVIRONMENT_H

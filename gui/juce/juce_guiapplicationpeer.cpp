// The application peer: the toolkit's application object, which runs the
// message loop and reports the machine at start-up.
#include <cstdlib>

#include "gui/juce/juce_peers.h"
#include "gui/kolva_guiapplication.h"
#include "kernel/core/kolva_application.h"

namespace KolvaCpp {

namespace {

const char* const kSource = "gui/juce/juce_guiapplicationpeer";

const char* yesNo(bool flag) { return flag ? "yes" : "no"; }

// One start-up line of the application peer.
#define KOLVA_APPL_LOG(...) Application::logLine(kSource, __LINE__, "JUCEAPPL", "INFO", __VA_ARGS__)

// One object serves two interfaces: the toolkit drives it as its application, and the widget layer
// uses it as the peer. The single shutdown() overrides both bases' versions, while the toolkit's
// initialise with a command line forwards to the one without.
class JuceGuiApplicationPeer : public juce::JUCEApplication, public GuiApplicationPeer {
 public:
  explicit JuceGuiApplicationPeer(GuiApplication* application_) : application(application_) {}
  ~JuceGuiApplicationPeer() override {
    // Clears the application's pointer only if it still refers to this peer, so the end of an old
    // peer does not remove its successor.
    if (application && application->getPeer() == this) application->setPeer(nullptr);
  }

  // ---- JUCEApplication
  const juce::String getApplicationName() override { return "Kolva"; }
  const juce::String getApplicationVersion() override { return "1.1"; }
  // The toolkit therefore lets a second process start and run its own message loop.
  bool moreThanOneInstanceAllowed() override { return true; }
  void anotherInstanceStarted(const juce::String&) override {}
  void unhandledException(const std::exception*, const juce::String&, int) override {}
  void initialise(const juce::String&) override { initialise(); }
  // Also the toolkit's shutdown.
  void shutdown() override {
    // A call made from within onShutdown() returns here instead of running the sequence again.
    if (shuttingDown) return;
    shuttingDown = true;
    Application::logLine(kSource, __LINE__, "JUCEAPPL", "JUCE", "Shutting down application...");
    // The local copy stays valid for both calls even if onShutdown() changes the member through
    // setApplication.
    if (GuiApplication* app = application) {
      // Runs while the toolkit is still up, so the application can still close its windows; the
      // toolkit itself is shut down after that.
      app->onShutdown();
      app->setPeer(nullptr);
    }
    juce::shutdownJuce_GUI();
    // Writes a member, so setPeer(nullptr) above must leave this peer alive.
    shuttingDown = false;
  }

  // ---- GuiApplicationPeer
  void initialise() override {
    // Stops a nested call, for instance from onInit(), from starting and reporting a second time.
    if (initialising) return;
    initialising = true;
    // Must come first, as the desktop query below needs the toolkit running.
    juce::initialiseJuce_GUI();
    const juce::Rectangle<int> area = workArea();
    KOLVA_APPL_LOG("Desktop area %d %d %d %d", area.getX(), area.getY(), area.getWidth(), area.getHeight());
    // The text belongs to a temporary string that lives until the end of this statement, so the
    // log call has to use it at once; the lines below depend on the same rule.
    KOLVA_APPL_LOG("Time and date %s",
                   juce::Time::getCurrentTime().toString(true, true, true, false).toRawUTF8());
    KOLVA_APPL_LOG("User logon name %s", juce::SystemStats::getLogonName().toRawUTF8());
    KOLVA_APPL_LOG("Full user name %s", juce::SystemStats::getFullUserName().toRawUTF8());
    KOLVA_APPL_LOG("Operating system %s", juce::SystemStats::getOperatingSystemName().toRawUTF8());
    KOLVA_APPL_LOG("CPU speed %dmhz", juce::SystemStats::getCpuSpeedInMegahertz());
    KOLVA_APPL_LOG("Number of CPUs %d", juce::SystemStats::getNumCpus());
    KOLVA_APPL_LOG("CPU has MMX %s", yesNo(juce::SystemStats::hasMMX()));
    KOLVA_APPL_LOG("CPU has SSE %s", yesNo(juce::SystemStats::hasSSE()));
    KOLVA_APPL_LOG("CPU has SSE2 %s", yesNo(juce::SystemStats::hasSSE2()));
    KOLVA_APPL_LOG("CPU has 3DNOW %s", yesNo(juce::SystemStats::has3DNow()));
    KOLVA_APPL_LOG("Memory size %dmb ", juce::SystemStats::getMemorySizeInMegabytes());
    // Comes last, so the application finds the toolkit ready to create windows.
    if (application) application->onInit();
    initialising = false;
  }

  // Initialise, the message loop until a quit, shutdown, then the toolkit
  // deletes this peer: nothing of it is touched afterwards.
  int run(int argc, char** argv) override {
    // The toolkit obtains its application object through createInstance, so
    // GuiApplication::current must already have this peer, or the creation hook cannot return it.
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
  }

  int getScreenWidth() override { return workArea().getWidth(); }
  int getScreenHeight() override { return workArea().getHeight(); }
  void setApplication(GuiApplication* app) override { application = app; }
  juce::JUCEApplication* getNativeApplication() override { return this; }

 private:
  // The part of the primary display left free by task bars and the like. Without a primary display
  // the rectangle is empty, so screen width and height are 0.
  static juce::Rectangle<int> workArea() {
    const juce::Displays::Display* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    return display ? display->userArea : juce::Rectangle<int>();
  }

  // Not owned and may be null; it is tested before each use.
  GuiApplication* application;
  bool initialising = false;
  bool shuttingDown = false;
};

// The toolkit runs the peer that already exists instead of making its own.
juce::JUCEApplicationBase* applicationCreationHook() {
  // Null when there is no current application or it has no peer yet.
  GuiApplication* app = GuiApplication::current;
  return app && app->getPeer() ? app->getPeer()->getNativeApplication() : nullptr;
}

}  // namespace

// Returns null, after logging an error, when no X server can be reached. The test comes before the
// peer is made, so no toolkit object is created without a display.
GuiApplicationPeer* makeJuceGuiApplicationPeer(GuiApplication* application) {
  if (!juceDisplayAvailable()) {
    const char* display = std::getenv("DISPLAY");
    // A DISPLAY that is unset and one that is set but empty are both logged as not set.
    Application::logLine(kSource, __LINE__, "JUCEAPPL", "ERROR", "Cannot open the display %s: no window can be shown",
                         display && *display ? display : "(DISPLAY is not set)");
    return nullptr;
  }
  // Has to be in place before run(), which is where the toolkit calls it.
  juce::JUCEApplicationBase::createInstance = &applicationCreationHook;
  return new JuceGuiApplicationPeer(application);
}

}  // namespace KolvaCpp

// GuiApplication: the kernel's Application with the toolkit's application
// object (a GuiApplicationPeer) and its message loop.
//
// A program builds one on the stack of main and calls run, which hands the
// thread to the toolkit: the peer initialises (start-up report, then
// onInit, where the program creates its main window), runs the message loop
// until a quit, shuts down (onShutdown, where the program deletes its
// window) and is deleted by the toolkit's runner.
//
// Ownership: the peer is deleted by the toolkit's runner when its loop ends
// (it detaches itself from the application first); a peer that never ran
// is deleted by the GuiApplication.
// Threading: the main (message) thread only.
#ifndef KOLVA_GUI_GUIAPPLICATION_H
#define KOLVA_GUI_GUIAPPLICATION_H

#include <string>

#include "gui/kolva_peer.h"
#include "kernel/core/kolva_application.h"

namespace KolvaCpp {

class GuiApplication : public Application {
 public:
  // The kernel start-up with moduleName, then this becomes
  // GuiApplication::current and the peer comes from
  // createGuiApplicationPeer. windowButtons: the windows get minimise,
  // maximise and close buttons, and closing a window deletes its peer.
  GuiApplication(bool windowButtons_, const std::string& moduleName) : Application(moduleName) {
    current = this;
    windowButtons = windowButtons_;
    peer = createGuiApplicationPeer(this);
  }
  // Clears GuiApplication::current, then the kernel's shutdown.
  ~GuiApplication() override {
    if (current == this) current = nullptr;
    GuiApplicationPeer* left = peer;
    peer = nullptr;
    delete left;
  }

  // The program overrides these to create and delete its main window. The
  // defaults run the peer's own initialise and shutdown (which ignore the
  // re-entrant call they make from there).
  virtual void onInit() {
    if (peer) peer->initialise();
  }
  virtual void onShutdown() {
    if (peer) peer->shutdown();
  }
  virtual GuiApplicationPeer* getPeer() { return peer; }
  virtual void setPeer(GuiApplicationPeer* newPeer) { peer = newPeer; }
  virtual bool hasWindowButtons() { return windowButtons; }
  // Runs the toolkit's application until it quits; its exit code (0
  // without a peer).
  virtual int run(int argc, char** argv) { return peer ? peer->run(argc, argv) : 0; }
  // The main monitor's work area (0 without a peer).
  virtual int getScreenWidth() { return peer ? peer->getScreenWidth() : 0; }
  virtual int getScreenHeight() { return peer ? peer->getScreenHeight() : 0; }

  bool windowButtons = false;
  GuiApplicationPeer* peer = nullptr;

  // The one GuiApplication of the process; null when there is none.
  static inline GuiApplication* current = nullptr;
};

}  // namespace KolvaCpp

#endif  // KOLVA_GUI_GUIAPPLICATION_H

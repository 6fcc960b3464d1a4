// A real window with the url box and a canvas, for the windowed tests.
#ifndef KOLVA_TESTS_GUI_WINDOWED_WINDOW_FIXTURE_H
#define KOLVA_TESTS_GUI_WINDOWED_WINDOW_FIXTURE_H

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>
#include <vector>

#include "gui/kolva_keys.h"
#include "gui/kolva_widget.h"
#include "tests/support/gui/kolva_juce_environment.h"
#include "tests/support/gui/kolva_recording_listener.h"
#include "tests/support/gui/kolva_x_tools.h"

namespace KolvaTest {

// "File" (Open with ctrl+o, a separator, the submenu "Recent" with a.idx)
// and "Edit" (Delete on the delete key); performed commands are recorded.
class MenuWindow : public KolvaCpp::Window {
 public:
  MenuWindow(int width, int height) : Window("Kolva test", width, height) {}
  // Builds the tree afresh on each call and takes its entries from getCommand, so an item and its
  // command share one definition. The root's own name is not shown in the bar; its children are
  // the bar's titles.
  KolvaCpp::MenuItem getMenu() override {
    KolvaCpp::MenuItem root("menu");
    KolvaCpp::MenuItem file("File");
    file.addCommand(getCommand(1));
    file.addSeparator();
    KolvaCpp::MenuItem recent("Recent");
    recent.addCommand(getCommand(2));
    file.children.push_back(recent);
    KolvaCpp::MenuItem edit("Edit");
    edit.addCommand(getCommand(3));
    root.children.push_back(file);
    root.children.push_back(edit);
    return root;
  }
  KolvaCpp::MenuCommand getCommand(int id) override {
    switch (id) {
      case 1:
        // On Linux the toolkit's command modifier is the ctrl key, so the two flags together still
        // mean plain ctrl+o.
        return KolvaCpp::MenuCommand(1, "Open", true, false)
            .setShortcut('o', KolvaCpp::MODIFIER_CTRL | KolvaCpp::MODIFIER_COMMAND);
      case 2:
        // The last argument makes this the one ticked item.
        return KolvaCpp::MenuCommand(2, "a.idx", true, true);
      case 3:
        return KolvaCpp::MenuCommand(3, "Delete", true, false).setShortcut(KolvaCpp::KEY_DELETE, 0);
      default:
        return KolvaCpp::MenuCommand();
    }
  }
  // Accepts any id and records it in call order, so tests can compare the whole sequence.
  bool performCommand(int id) override {
    performed.push_back(id);
    return true;
  }
  std::vector<int> performed;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<MenuWindow>(400, 300);
    canvas = std::make_unique<KolvaCpp::Canvas>();
    // Set before the canvas joins the window, so the listener is in place for the events that
    // follow.
    canvas->eventListener = &listener;
    window->setCanvas(canvas.get());
    // Showing and layout happen through toolkit messages, so the loop has to run before the canvas
    // has a usable size.
    ASSERT_TRUE(runToolkitUntil([&] { return canvasComponent()->isShowing() && canvas->getHeight() > 0; }));
    // Tests start with an empty record and can count calls exactly.
    listener.clear();
  }

  juce::Component* canvasComponent() { return canvas->peer->getNativeComponent(); }
  juce::Component* windowComponent() { return window->peer->getNativeComponent(); }
  unsigned long windowHandle() {
    // The toolkit returns the X window id as a pointer; it goes through a pointer-sized integer to
    // become a number again.
    return (unsigned long)(juce::pointer_sized_uint)windowComponent()->getPeer()->getNativeHandle();
  }
  // Screen position of a canvas pixel (toolkit coordinates, y down).
  juce::Point<int> onScreen(int x, int y) {
    return canvasComponent()->localPointToGlobal(juce::Point<int>(x, y));
  }

  // Declared first and so destroyed last: the canvas holds a raw pointer to it. The canvas itself
  // goes before the window.
  RecordingListener listener;
  std::unique_ptr<MenuWindow> window;
  std::unique_ptr<KolvaCpp::Canvas> canvas;
};

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_GUI_WINDOWED_WINDOW_FIXTURE_H

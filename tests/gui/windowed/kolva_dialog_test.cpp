// Dialogs, the confirm box and the file chooser under Xvfb, answered by
// real input while their modal loops run.
#include <unistd.h>

#include "tests/gui/windowed/kolva_window_fixture.h"
#include "tests/support/kolva_test_support.h"

namespace {

using namespace KolvaCpp;
using KolvaTest::runToolkitUntil;
using KolvaTest::xdotool;

class OkDialog : public Dialog, public ButtonListener {
 public:
  OkDialog(Window* parent, bool modal, bool* deleted_)
      : Dialog("Range", parent, modal, false, true), deleted(deleted_) {
    ok = new Button("OK");
    ok->buttonListener = this;
    ok->preferredWidth = 200;
    ok->preferredHeight = 100;
    ok->setVisible(true);
    setContent(ok);
  }
  ~OkDialog() override { *deleted = true; }
  void onButtonClicked(Button*) override { exitModal(1); }
  juce::Component* native() { return peer->getNativeComponent(); }
  Button* ok;
  bool* deleted;
};

// Runs f on the message loop once a modal component is up (from inside the
// modal loop that the test's call starts). A modal box that f's input did
// not end is ended 10 s later, so a failing answer fails the test instead of
// hanging it.
class WhenModal : public juce::Timer {
 public:
  explicit WhenModal(std::function<void(juce::Component*)> f_) : f(std::move(f_)) { startTimer(20); }
  ~WhenModal() override { stopTimer(); }
  void timerCallback() override {
    if (fired) {
      stopTimer();
      if (box) {
        fprintf(stderr, "the input did not end the modal box\n");
        box->exitModalState(0);
      }
      return;
    }
    juce::Component* modal = juce::Component::getCurrentlyModalComponent();
    if (!modal || !modal->isShowing()) return;
    fired = true;
    box = modal;
    startTimer(10000);
    f(modal);
  }

 private:
  std::function<void(juce::Component*)> f;
  bool fired = false;
  juce::Component::SafePointer<juce::Component> box;
};

// The first component of type T among the children of parent, depth first.
template <class T>
T* findChild(juce::Component* parent) {
  for (juce::Component* child : parent->getChildren()) {
    if (auto* found = dynamic_cast<T*>(child)) return found;
    if (T* found = findChild<T>(child)) return found;
  }
  return nullptr;
}

class DialogTest : public KolvaTest::WindowTest {};

TEST_F(DialogTest, ExitModalInAButtonCallbackAnswersAndDeletesTheDialog) {
  bool deleted = false;
  OkDialog* dialog = new OkDialog(window.get(), true, &deleted);
  juce::Rectangle<int> bounds;
  juce::Component* okButton = dialog->ok->peer->getNativeComponent();
  WhenModal click([&](juce::Component* modal) {
    bounds = modal->getBounds();
    dynamic_cast<juce::Button*>(okButton)->triggerClick();
  });
  EXPECT_EQ(1, dialog->runModal());
  EXPECT_TRUE(deleted);
  EXPECT_EQ(210, bounds.getWidth());
  EXPECT_EQ(130, bounds.getHeight());
  EXPECT_EQ(windowComponent()->getBounds().getCentre(), bounds.getCentre());
}

TEST_F(DialogTest, CloseButtonDeletesTheDialogAndEndsTheLoop) {
  bool deleted = false;
  OkDialog* dialog = new OkDialog(window.get(), true, &deleted);
  WhenModal close([&](juce::Component* modal) {
    KolvaTest::sendCloseRequest((unsigned long)(juce::pointer_sized_uint)modal->getPeer()->getNativeHandle());
  });
  EXPECT_EQ(0, dialog->runModal());
  EXPECT_TRUE(deleted);
}

TEST_F(DialogTest, NonModalDialogAnswersAtOnceAndCloseOnlyHides) {
  bool deleted = false;
  OkDialog* dialog = new OkDialog(nullptr, false, &deleted);
  dialog->setContent(nullptr);  // changes nothing
  EXPECT_EQ(0, dialog->runModal());
  EXPECT_TRUE(dialog->native()->isVisible());
  dialog->close();
  EXPECT_FALSE(dialog->native()->isVisible());
  EXPECT_FALSE(deleted);
  delete dialog;
  EXPECT_TRUE(deleted);
}

TEST_F(DialogTest, ConfirmBoxAnsweredByKeys) {
  for (auto answer :
       {std::make_pair(std::string("Return"), true), std::make_pair(std::string("Escape"), false)}) {
    WhenModal press([&](juce::Component*) { xdotool({"key", answer.first}); });
    EXPECT_EQ(answer.second, showConfirmBox(1, window.get(), "Kolva", "Delete the selection?", "", ""))
        << answer.first;
  }
}

TEST_F(DialogTest, FileChooserAnsweredByTyping) {
  KolvaTest::TempDir dir;
  ASSERT_TRUE(KolvaTest::writeFile(dir.file("pick.idx"), "x"));
  char previous[4096];
  ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  WhenModal type([&](juce::Component* modal) {
    // Click into the chooser's file name field, type the name, confirm.
    juce::TextEditor* name = findChild<juce::TextEditor>(modal);
    ASSERT_NE(nullptr, name);
    const juce::Point<int> at = name->getScreenBounds().getCentre();
    xdotool({"mousemove", "--sync", std::to_string(at.x), std::to_string(at.y), "click", "1"});
    xdotool({"type", "--delay", "20", "pick.idx"});
    xdotool({"key", "Return"});
  });
  const std::string chosen = window->browseFileToOpen("Open a data set", "*.idx");
  WhenModal cancel([&](juce::Component*) { xdotool({"key", "Escape"}); });
  const std::string cancelled = window->browseFileToOpen("Open a data set", "*.idx");
  ASSERT_EQ(0, chdir(previous));
  EXPECT_EQ(KolvaTest::realPath(dir.file("pick.idx")), KolvaTest::realPath(chosen));
  EXPECT_EQ("", cancelled);
}

}  // namespace

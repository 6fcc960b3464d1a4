// The window peer under Xvfb: its menu bar and commands, shortcuts from
// real keys, its panes, and the two ways of closing it.
#include "gui/kolva_guiapplication.h"
#include "tests/gui/windowed/kolva_window_fixture.h"
#include "tests/support/gui/kolva_fake_peers.h"

namespace {

using namespace KolvaCpp;
using KolvaTest::runToolkitUntil;
using KolvaTest::xdotool;

// Checks the window peer from both sides: the menu model and command target that the toolkit
// queries, and the effects of real keys, pane changes and close requests. Most tests use the
// fixture's MenuWindow, whose fixed menu supplies the expected ids and whose performed list shows
// which commands ran. Changes made through refresh or the X server take effect only as messages
// are handled, so those tests pump the toolkit until the result appears. The last test builds its
// own application and window, because closing there also deletes the peer.
class WindowPeerTest : public KolvaTest::WindowTest {};

TEST_F(WindowPeerTest, MenuBarFollowsTheMenuTree) {
  window->refreshMenu();
  auto* model = dynamic_cast<juce::MenuBarModel*>(windowComponent());
  ASSERT_NE(nullptr, model);
  EXPECT_EQ(juce::StringArray({"File", "Edit"}), model->getMenuBarNames());
  EXPECT_NE(nullptr, dynamic_cast<juce::DocumentWindow*>(windowComponent())->getMenuBarComponent());

  juce::PopupMenu file = model->getMenuForIndex(0, "File");
  juce::PopupMenu::MenuItemIterator items(file);
  ASSERT_TRUE(items.next());
  EXPECT_EQ(1, items.getItem().itemID);
  EXPECT_EQ("Open", items.getItem().text.toStdString());
  EXPECT_TRUE(items.getItem().isEnabled);
  ASSERT_TRUE(items.next());
  EXPECT_TRUE(items.getItem().isSeparator);
  ASSERT_TRUE(items.next());
  EXPECT_EQ("Recent", items.getItem().text.toStdString());
  ASSERT_NE(nullptr, items.getItem().subMenu);
  // The outer iterator does not descend into submenus, so Recent needs one of its own, and the
  // outer one ends after three entries.
  juce::PopupMenu::MenuItemIterator recent(*items.getItem().subMenu);
  ASSERT_TRUE(recent.next());
  EXPECT_EQ(2, recent.getItem().itemID);
  EXPECT_TRUE(recent.getItem().isTicked);
  EXPECT_FALSE(items.next());

  auto* target = dynamic_cast<juce::ApplicationCommandTarget*>(windowComponent());
  juce::Array<juce::CommandID> ids;
  target->getAllCommands(ids);
  // Open (1) and Delete (3) sit directly under the two titles; a.idx (2) is one level deeper and
  // so comes last, although it belongs to the first title.
  EXPECT_EQ(juce::Array<juce::CommandID>({1, 3, 2}), ids) << "breadth first";
  juce::ApplicationCommandInfo open(1);
  target->getCommandInfo(1, open);
  ASSERT_EQ(1, open.defaultKeypresses.size());
  EXPECT_EQ(juce::KeyPress('o', juce::ModifierKeys::ctrlModifier, 0), open.defaultKeypresses[0]);
}

TEST_F(WindowPeerTest, ADeleteShortcutPerformsItsCommand) {
  window->refreshMenu();
  canvas->eventListener = nullptr;  // the canvas leaves keys to the window
  // The key press below goes to whichever window has the X focus, so both the window and the
  // canvas component must have it first.
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(windowHandle())}));
  ASSERT_TRUE(runToolkitUntil([&] { return canvasComponent()->hasKeyboardFocus(false); }));
  ASSERT_TRUE(xdotool({"key", "Delete"}));
  ASSERT_TRUE(runToolkitUntil([&] { return window->performed == std::vector<int>{3}; }));
}

TEST_F(WindowPeerTest, PanesTakeSpaceOnlyWithVisibleChildren) {
  Label* left = new Label("left");
  // Equal minimum, preferred and maximum widths leave the layout no choice, which makes the canvas
  // position predictable.
  left->minimumWidth = left->preferredWidth = left->maximumWidth = 80;
  left->setVisible(true);
  window->addToPane(left, 0, true);
  window->refresh();
  // The canvas starts at 85: the label's 80 pixels plus 5 more that the open pane takes. With the
  // label hidden both disappear and the canvas returns to 0.
  ASSERT_TRUE(runToolkitUntil([&] { return canvasComponent()->getX() == 85; })) << canvasComponent()->getX();
  left->setVisible(false);
  window->refresh();
  ASSERT_TRUE(runToolkitUntil([&] { return canvasComponent()->getX() == 0; })) << canvasComponent()->getX();
}

// Without window buttons closing only ends the loop: the window stays.
TEST_F(WindowPeerTest, CloseWithoutWindowButtonsKeepsThePeer) {
  // This case depends on no application being current, so one left over from another test has to
  // stop it here.
  ASSERT_EQ(nullptr, GuiApplication::current);
  window->close();
  EXPECT_NE(nullptr, window->peer);
  EXPECT_TRUE(juce::MessageManager::getInstance()->hasStopMessageBeenSent());
}

class ButtonsApp : public GuiApplication {
 public:
  ButtonsApp() : GuiApplication(true, "") {}
};

// The window manager's close request (the close button) deletes the peer and
// asks the application to quit.
TEST(WindowCloseTest, CloseButtonDeletesThePeerAndEndsTheLoop) {
  KolvaTest::AppFolder folder;
  // The application has to exist before the close request arrives. It is also declared before the
  // window, so it outlives it.
  auto app = folder.make<ButtonsApp>();
  KolvaTest::MenuWindow window(300, 200);
  ASSERT_TRUE(runToolkitUntil([&] { return window.peer->getNativeComponent()->isShowing(); }));
  juce::ComponentPeer* peer = window.peer->getNativeComponent()->getPeer();
  ASSERT_TRUE(KolvaTest::sendCloseRequest((unsigned long)(juce::pointer_sized_uint)peer->getNativeHandle()));
  // The request travels through the X server, so the peer disappears only while messages are being
  // handled. The local peer pointer must not be used after this wait.
  ASSERT_TRUE(runToolkitUntil([&] { return window.peer == nullptr; }));
  EXPECT_TRUE(juce::MessageManager::getInstance()->hasStopMessageBeenSent());
  window.setUrl("file://nothing.idx");  // no peer: nothing happens
  window.refresh();
}

}  // namespace

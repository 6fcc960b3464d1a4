// The window peer: a toolkit document window with four docking panes
// around the canvas, a menu bar built from the owner's menu tree and the
// owner's commands registered with the toolkit's command manager (so their
// shortcuts work anywhere in the window).
#include <deque>
#include <memory>

#include "gui/juce/juce_componentpeer.h"
#include "gui/kolva_guiapplication.h"

namespace KolvaCpp {

namespace {

// Shows the application's main window and carries requests between the toolkit and the owner.
// Layout takes two steps: relayoutSizes turns the panes' size limits into the items of two layout
// managers, and layoutPanels then places five rows and five columns from them. Menus and shortcuts
// both end in the owner's performCommand, using the command ids that refreshMenu registers. The
// menu and command callbacks tolerate a null owner, because the peer can outlive its link to it.
const char* const kSource = "gui/juce/juce_windowpeer";

class JuceWindowPeer;

// The window's content: the panes, their bars and the canvas.
class JuceWindowMainPanel : public juce::Component {
 public:
  explicit JuceWindowMainPanel(JuceWindowPeer* window_) : window(window_) {}
  void resized() override;

 private:
  JuceWindowPeer* window;
};

class JuceWindowPeer : public juce::DocumentWindow,
                       public juce::MenuBarModel,
                       public juce::ApplicationCommandTarget,
                       public WindowPeer {
 public:
  enum { LEFT = 0, RIGHT = 1, TOP = 2, BOTTOM = 3 };

  JuceWindowPeer(KolvaCpp::Window* owner_, const std::string& title, int width, int height)
      : juce::DocumentWindow(toJuceString(title), juce::Colour(0xFFF0FFFF), windowButtons() ? allButtons : 0,
                             true),
        tooltips(nullptr, 700),
        owner(owner_) {
    commandManager = std::make_unique<juce::ApplicationCommandManager>();
    setApplicationCommandManagerToWatch(commandManager.get());
    addKeyListener(commandManager->getKeyMappings());
    juce::DocumentWindow::setVisible(true);

    mainPanel = std::make_unique<JuceWindowMainPanel>(this);
    // Each manager has five items with its bars at 1 and 3: i = 0 gives index 1, i = 1 gives 3.
    // relayoutSizes and layoutPanels must keep this numbering, or a bar would drag the wrong
    // neighbours.
    for (int i = 0; i < 2; i++) {
      // Horizontal bars between the rows, vertical bars between the columns.
      rowBars[i] = std::make_unique<juce::StretchableLayoutResizerBar>(&rows, 1 + 2 * i, false);
      columnBars[i] = std::make_unique<juce::StretchableLayoutResizerBar>(&columns, 1 + 2 * i, true);
    }
    panes[LEFT] = std::make_unique<KolvaCpp::Layout>("LEFTPANE", true);
    panes[RIGHT] = std::make_unique<KolvaCpp::Layout>("RIGHTPANE", true);
    panes[TOP] = std::make_unique<KolvaCpp::Layout>("TOPPANE", false);
    panes[BOTTOM] = std::make_unique<KolvaCpp::Layout>("BOTPANE", false);
    for (auto& pane : panes)
      if (juce::Component* native = paneComponent(pane.get())) mainPanel->addAndMakeVisible(native);
    mainPanel->addAndMakeVisible(columnBars[0].get());
    mainPanel->addAndMakeVisible(columnBars[1].get());
    mainPanel->addAndMakeVisible(rowBars[0].get());
    mainPanel->addAndMakeVisible(rowBars[1].get());

    // Non-owned, because mainPanel holds the panel; the destructor therefore detaches it from the
    // window before resetting that pointer.
    setContentNonOwned(mainPanel.get(), false);
    setUsingNativeTitleBar(true);
    setResizable(true, false);
    centreWithSize(width, height);
    juce::DocumentWindow::setVisible(true);
    layoutPanels();
    juce::DocumentWindow::resized();
  }

  // The owner is cut off first, so menu and command callbacks during the teardown find null and
  // return. The menu bar and the key listener go before the command manager they rely on. The
  // panel's children are detached before the canvas, panes and bars are deleted through their own
  // pointers.
  ~JuceWindowPeer() override {
    if (owner) owner->peer = nullptr;
    owner = nullptr;
    setMenuBar(nullptr);
    removeKeyListener(commandManager->getKeyMappings());
    clearContentComponent();
    mainPanel->removeAllChildren();
    setApplicationCommandManagerToWatch(nullptr);
    canvas.reset();
    mainPanel.reset();
    commandManager.reset();
    for (auto& pane : panes) pane.reset();
    for (auto& bar : rowBars) bar.reset();
    for (auto& bar : columnBars) bar.reset();
  }

  // ---- WindowPeer
  void setOwner(KolvaCpp::Window*) override { owner = nullptr; }

  // Takes ownership of the canvas's native component and deletes the one held before. A canvas
  // without a native component, or the one already held, changes nothing; resetting to the same
  // pointer would delete the component in use.
  void setCanvas(KolvaCpp::Canvas* c) override {
    juce::Component* native = c && c->peer ? c->peer->getNativeComponent() : nullptr;
    if (!native || native == canvas.get()) return;
    canvas.reset(native);
    mainPanel->addAndMakeVisible(native);
    layoutPanels();
    if (hasKeyboardFocus(false)) canvas->grabKeyboardFocus();  // the window got it first
  }

  // Pane numbers are 0 left, 1 right, 2 top, and any other value means bottom. Only the size
  // limits are refreshed here; the components move at the next layoutPanels pass, such as one from
  // relayout or a resize.
  void addToPane(KolvaCpp::Component* component, int pane, bool withResizerBar) override {
    const int index = pane == 0 ? LEFT : pane == 1 ? RIGHT : pane == 2 ? TOP : BOTTOM;
    panes[index]->addComponent(component, withResizerBar);
    relayoutSizes();
  }

  // Registration makes the manager call getAllCommands and then getCommandInfo for each id, so
  // this must run again after the owner's menu tree changes. Clearing first drops commands and
  // shortcuts that are no longer in the tree.
  void refreshMenu() override {
    commandManager->clearCommands();
    commandManager->registerAllCommandsForTarget(this);
    if (auto* app = juce::JUCEApplication::getInstance()) commandManager->registerAllCommandsForTarget(app);
    setMenuBar(this);
  }

  // With window buttons this deletes the peer, so a caller must not use it afterwards.
  void close() override { closeButtonPressed(); }

  // Blocks until the dialog closes and returns an empty string when the user cancels. The dialog
  // is the toolkit's own, not the system's, and starts in the current working directory.
  std::string browseFileToOpen(const std::string& title, const std::string& pattern) override {
    juce::FileChooser chooser(toJuceString(title), juce::File::getCurrentWorkingDirectory(),
                              toJuceString(pattern), false);
    return chooser.browseForFileToOpen() ? toStdString(chooser.getResult().getFullPathName()) : std::string();
  }

  std::string browseFileToSave(const std::string& title, const std::string& pattern) override {
    juce::FileChooser chooser(toJuceString(title), juce::File::getCurrentWorkingDirectory(),
                              toJuceString(pattern), false);
    // The argument true makes the toolkit ask before an existing file is chosen for overwriting.
    return chooser.browseForFileToSave(true) ? toStdString(chooser.getResult().getFullPathName())
                                             : std::string();
  }

  void showMessage(const std::string& title, const std::string& message) override {
    juce::AlertWindow::showMessageBox(juce::MessageBoxIconType::InfoIcon, toJuceString(title),
                                      toJuceString(message));
  }

  NativeComponent* getNativeComponent() override { return this; }

  void relayout() override {
    relayoutSizes();
    layoutPanels();
  }

  // ---- DocumentWindow
  // With window buttons the peer goes (the KolvaCpp::Window loses it); in every case
  // the application is asked to quit, which ends the message loop.
  void closeButtonPressed() override {
    const bool buttons = windowButtons();
    // No member may be touched after this line, which is why the lines below use only static
    // lookups.
    if (buttons) delete this;
    if (auto* app = juce::JUCEApplicationBase::getInstance())
      app->systemRequestedQuit();
    else
      juce::MessageManager::getInstance()->stopDispatchLoop();
  }

  void resized() override {
    layoutPanels();
    juce::DocumentWindow::resized();
  }

  // Without a window manager the window keeps the focus: hand it on to the
  // canvas, so keys reach it.
  void focusGained(FocusChangeType cause) override {
    // The toolkit requires a component to be showing before it can take the focus, so a hidden
    // canvas leaves the focus with the window.
    if (canvas && canvas->isShowing())
      canvas->grabKeyboardFocus();
    else
      juce::DocumentWindow::focusGained(cause);
  }

  // ---- MenuBarModel
  juce::StringArray getMenuBarNames() override {
    juce::StringArray names;
    if (!owner) return names;
    const KolvaCpp::MenuItem root = owner->getMenu();
    for (const KolvaCpp::MenuItem& child : root.children)
      if (child.isMenu()) names.add(toJuceString(child.title));
    return names;
  }

  // The index counts only the names returned by getMenuBarNames, which skips children that are not
  // menus. With children command, menu A, menu B, index 1 means B.
  juce::PopupMenu getMenuForIndex(int index, const juce::String&) override {
    if (!owner) return juce::PopupMenu();
    const KolvaCpp::MenuItem root = owner->getMenu();
    return buildPopupMenu(root.getSubMenu(index));
  }

  // Empty because the popup items are command items, which the command manager runs through
  // perform.
  void menuItemSelected(int, int) override {}

  // ---- ApplicationCommandTarget
  juce::ApplicationCommandTarget* getNextCommandTarget() override { return findFirstTargetParentComponent(); }

  void getAllCommands(juce::Array<juce::CommandID>& commands) override {
    if (!owner) return;
    // The queue holds pointers into this local tree, so it has to live until the loop ends.
    const KolvaCpp::MenuItem root = owner->getMenu();
    std::deque<const KolvaCpp::MenuItem*> queue{&root};
    // Walks the tree breadth first and skips nodes that are neither menu nor command. For a root
    // holding File (with Open) and Quit, Quit is added before Open.
    while (!queue.empty()) {
      const KolvaCpp::MenuItem* node = queue.front();
      queue.pop_front();
      if (node->isMenu())
        for (const KolvaCpp::MenuItem& child : node->children) queue.push_back(&child);
      else if (node->isCommand())
        commands.add(node->id);
    }
  }

  void getCommandInfo(juce::CommandID id, juce::ApplicationCommandInfo& info) override {
    if (!owner) return;
    const KolvaCpp::MenuCommand cmd = owner->getCommand(id);
    KOLVA_GUI_ASSERT(kSource, cmd.isValid());
    info.setInfo(toJuceString(cmd.title), juce::String(), juce::String(), 0);
    info.setActive(cmd.enabled);
    info.setTicked(cmd.checked);
    // Key 0 means the command has no shortcut. Ctrl and Command both become the toolkit's ctrl
    // modifier, so Shift with Command registers as Shift+Ctrl.
    if (cmd.key != 0) {
      int mods = 0;
      if (cmd.modifiers & MODIFIER_SHIFT) mods |= juce::ModifierKeys::shiftModifier;
      if (cmd.modifiers & MODIFIER_ALT) mods |= juce::ModifierKeys::altModifier;
      if (cmd.modifiers & (MODIFIER_CTRL | MODIFIER_COMMAND)) mods |= juce::ModifierKeys::ctrlModifier;
      info.addDefaultKeypress(cmd.key, juce::ModifierKeys(mods));
    }
  }

  // Answers true even without an owner, so the toolkit regards the command as handled and looks
  // for no other target.
  bool perform(const InvocationInfo& invocation) override {
    if (owner) owner->performCommand(invocation.commandID);
    return true;
  }

  // ---- The panes
  // The item sizes of the two managers: panes with all children hidden,
  // and the bars beside them, take no space.
  void relayoutSizes() {
    rows.clearAllItems();
    columns.clearAllItems();
    const bool topHidden = panes[TOP]->allChildrenHidden(), bottomHidden = panes[BOTTOM]->allChildrenHidden();
    const bool leftHidden = panes[LEFT]->allChildrenHidden(), rightHidden = panes[RIGHT]->allChildrenHidden();
    KolvaCpp::Layout& top = *panes[TOP];
    KolvaCpp::Layout& bottom = *panes[BOTTOM];
    KolvaCpp::Layout& left = *panes[LEFT];
    KolvaCpp::Layout& right = *panes[RIGHT];
    setItem(rows, 0, topHidden, top.getMinimumHeight(), top.getMaximumHeight(), top.getPreferredHeight());
    setItem(rows, 1, topHidden, 5, 5, 5);
    // Negative sizes are fractions of the total: the middle row keeps at least 40 percent of the
    // height where space allows, and may grow to all of it.
    rows.setItemLayout(2, -0.4, -1.0, -1.0);
    setItem(rows, 3, bottomHidden, 5, 5, 5);
    setItem(rows, 4, bottomHidden, bottom.getMinimumHeight(), bottom.getMaximumHeight(),
            bottom.getPreferredHeight());
    setItem(columns, 0, leftHidden, left.getMinimumWidth(), left.getMaximumWidth(), left.getPreferredWidth());
    setItem(columns, 1, leftHidden, 5, 5, 5);
    columns.setItemLayout(2, -0.4, -1.0, -1.0);
    setItem(columns, 3, rightHidden, 5, 5, 5);
    setItem(columns, 4, rightHidden, right.getMinimumWidth(), right.getMaximumWidth(),
            right.getPreferredWidth());
    itemsSet = true;
  }

  // The main panel's layout pass: the rows top to bottom in the whole
  // panel, then the columns in the middle row's band.
  void layoutPanels() {
    if (!mainPanel) return;  // the window resizes itself while it is being built
    const int width = mainPanel->getWidth(), height = mainPanel->getHeight();
    // Without items the managers have nothing to place, so passes are ignored until relayoutSizes
    // has run once.
    if (width <= 0 || height <= 0 || !itemsSet) return;
    // The middle entry is null because that row is no single component; the manager still reserves
    // its space, which the columns then fill.
    juce::Component* rowComponents[] = {paneComponent(panes[TOP].get()), rowBars[0].get(), nullptr,
                                        rowBars[1].get(), paneComponent(panes[BOTTOM].get())};
    rows.layOutComponents(rowComponents, 5, 0, 0, width, height, true, true);
    // The columns depend on this result, so the rows must be laid out first. In a panel 600 high
    // with the bottom pane hidden and the top pane laid out at 100, its 5 pixel bar makes y 105
    // and band 495.
    const int y = rows.getItemCurrentPosition(2), band = rows.getItemCurrentAbsoluteSize(2);
    juce::Component* columnComponents[] = {paneComponent(panes[LEFT].get()), columnBars[0].get(),
                                           canvas.get(), columnBars[1].get(),
                                           paneComponent(panes[RIGHT].get())};
    columns.layOutComponents(columnComponents, 5, 0, y, width, band, false, true);
  }

 private:
  static bool windowButtons() {
    return GuiApplication::current && GuiApplication::current->hasWindowButtons();
  }

  static juce::Component* paneComponent(KolvaCpp::Layout* pane) {
    return pane && pane->peer ? pane->peer->getNativeComponent() : nullptr;
  }

  static void setItem(juce::StretchableLayoutManager& manager, int index, bool hidden, double minimum,
                      double maximum, double preferred) {
    if (hidden)
      manager.setItemLayout(index, 0, 0, 0);
    else
      manager.setItemLayout(index, minimum, maximum, preferred);
  }

  // A popup menu of a submenu node: separators, the command manager's items
  // and nested submenus.
  juce::PopupMenu buildPopupMenu(const KolvaCpp::MenuItem& node) {
    // Calls itself for nested menus, so only menu nodes may be passed in.
    KOLVA_GUI_ASSERT(kSource, node.isMenu());
    juce::PopupMenu menu;
    for (const KolvaCpp::MenuItem& child : node.children) {
      // A negative id marks a separator and is tested first, before the node's kind is asked for.
      if (child.id < 0)
        menu.addSeparator();
      else if (child.isCommand())
        menu.addCommandItem(commandManager.get(), child.id);
      else
        menu.addSubMenu(toJuceString(child.title), buildPopupMenu(child), true, nullptr, false);
    }
    return menu;
  }

  juce::TooltipWindow tooltips;
  KolvaCpp::Window* owner;
  std::unique_ptr<juce::ApplicationCommandManager> commandManager;
  // Owned here although their native components are children of mainPanel; the toolkit does not
  // delete children with their parent.
  std::unique_ptr<KolvaCpp::Layout> panes[4];
  juce::StretchableLayoutManager rows;     // top pane, bar, middle row, bar, bottom pane
  juce::StretchableLayoutManager columns;  // left pane, bar, canvas, bar, right pane
  std::unique_ptr<juce::StretchableLayoutResizerBar> rowBars[2];
  std::unique_ptr<juce::StretchableLayoutResizerBar> columnBars[2];
  std::unique_ptr<JuceWindowMainPanel> mainPanel;
  std::unique_ptr<juce::Component> canvas;  // the canvas peer, once given
  bool itemsSet = false;
};

// A dragged resizer bar calls its parent's resized, so this also applies bar moves, not just
// window size changes. It is defined here because it needs the complete JuceWindowPeer.
void JuceWindowMainPanel::resized() { window->layoutPanels(); }

}  // namespace

// The caller gets a raw pointer to a window that is already visible, and that can delete itself in
// closeButtonPressed.
WindowPeer* makeJuceWindowPeer(KolvaCpp::Window* owner, const std::string& title, int width, int height) {
  return new JuceWindowPeer(owner, title, width, height);
}

}  // namespace KolvaCpp

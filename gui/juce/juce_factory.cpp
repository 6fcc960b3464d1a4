// The factory functions of kolva_peer.h: each asks the installed
// PeerFactory, by default the toolkit's (JucePeerFactory below), so tests
// can put their own peers under unchanged widget and application code.
#include "gui/juce/juce_peers.h"
#include "gui/kolva_keys.h"
#include "gui/kolva_peer.h"
#include "gui/kolva_widget.h"

namespace KolvaCpp {

namespace {

// The toolkit's peers.
class JucePeerFactory : public PeerFactory {
 public:
  ComponentPeer* createLabelPeer(const std::string& text, bool outlined) override {
    return makeJuceLabelPeer(text, outlined);
  }
  ComponentPeer* createSliderPeer(int type, bool noTextBox, bool vertical) override {
    return makeJuceSliderPeer(type, noTextBox, vertical);
  }
  // Gives null for a kind other than 0 or 1.
  ComponentPeer* createButtonPeer(const std::string& text, int kind) override {
    return makeJuceButtonPeer(text, kind);
  }
  ComponentPeer* createCheckBoxPeer(const std::string& text) override { return makeJuceCheckBoxPeer(text); }
  ComponentPeer* createComboBoxPeer() override { return makeJuceComboBoxPeer(); }
  ComponentPeer* createLayoutPeer(const std::string& name, bool vertical) override {
    return makeJuceLayoutPeer(name, vertical);
  }
  ComponentPeer* createDialogPeer(const std::string& name, NativeComponent* parent, bool modal,
                                  bool resizable, bool escapeCloses) override {
    return makeJuceDialogPeer(name, parent, modal, resizable, escapeCloses);
  }
  WindowPeer* createWindowPeer(Window* owner, const std::string& title, int width, int height) override {
    return makeJuceWindowPeer(owner, title, width, height);
  }
  CanvasPeer* createCanvasPeer(Canvas* owner) override { return makeJuceCanvasPeer(owner); }
  TimerPeer* createTimerPeer(Timer* owner) override { return makeJuceTimerPeer(owner); }
  FontPeer* createFontPeer(float height, int styleFlags) override {
    return makeJuceFontPeer(height, styleFlags);
  }
  // Gives null when no display can be opened, so the caller must check before using the peer.
  GuiApplicationPeer* createGuiApplicationPeer(GuiApplication* application) override {
    return makeJuceGuiApplicationPeer(application);
  }

  int getKeyModifiers() override {
    // A copy of the state the toolkit last saw, so all three tests below look at the same moment.
    const juce::ModifierKeys keys = juce::ModifierKeys::currentModifiers;
    int flags = 0;
    if (keys.isShiftDown()) flags |= MODIFIER_SHIFT;
    if (keys.isAltDown()) flags |= MODIFIER_ALT;
    // Ctrl sets two flags, so code that tests for either of them reacts. Shift with Ctrl gives
    // MODIFIER_SHIFT, MODIFIER_CTRL and MODIFIER_COMMAND together.
    if (keys.isCtrlDown()) flags |= MODIFIER_CTRL | MODIFIER_COMMAND;
    return flags;
  }

  // icon: 0 none, 1 question, 2 warning, 3 information (any other: none).
  bool showConfirmBox(int icon, Window* parent, const std::string& title, const std::string& message,
                      const std::string& button1, const std::string& button2) override {
    // The position in the array is the icon number, so the order must stay as it is and the bound
    // of 3 below must follow the array's length.
    const juce::MessageBoxIconType icons[] = {
        juce::MessageBoxIconType::NoIcon, juce::MessageBoxIconType::QuestionIcon,
        juce::MessageBoxIconType::WarningIcon, juce::MessageBoxIconType::InfoIcon};
    // The range is tested before indexing, so -1 or 4 falls back to no icon.
    const juce::MessageBoxIconType type =
        icon >= 0 && icon <= 3 ? icons[icon] : juce::MessageBoxIconType::NoIcon;
    // Null when there is no parent or it has no peer yet; the box is then not tied to any window.
    juce::Component* associated = parent && parent->peer ? parent->peer->getNativeComponent() : nullptr;
    // The null callback at the end makes the toolkit run the box modally: the call returns once
    // the user has answered, true for button1 and false otherwise.
    return juce::AlertWindow::showOkCancelBox(type, toJuceString(title), toJuceString(message),
                                              toJuceString(button1), toJuceString(button2), associated,
                                              nullptr);
  }
};

// Built on the first call, so it is ready even if another file's static initialisation asks for
// it. It belongs to this function and must not be deleted.
JucePeerFactory& toolkitFactory() {
  static JucePeerFactory factory;
  return factory;
}

// Null stands for the toolkit's factory. The pointer is borrowed: nothing here deletes it, so an
// installed factory must live until it is replaced.
PeerFactory* installed = nullptr;

}  // namespace

// Ignores what is installed, so a replacement factory can pass on to the toolkit the calls it does
// not handle itself.
PeerFactory* getToolkitPeerFactory() { return &toolkitFactory(); }

PeerFactory* getPeerFactory() { return installed ? installed : getToolkitPeerFactory(); }

// Returns the factory that was in effect, never null: the first call returns the toolkit's,
// although installed was still null. Passing that result back later restores the earlier state,
// and passing null returns to the toolkit's factory.
PeerFactory* setPeerFactory(PeerFactory* factory) {
  PeerFactory* previous = getPeerFactory();
  installed = factory;
  return previous;
}

// The factory is looked up on every call here and below, so a switch affects later peers while
// those already made stay as they are.
ComponentPeer* createLabelPeer(const std::string& text, bool outlined) {
  return getPeerFactory()->createLabelPeer(text, outlined);
}
ComponentPeer* createSliderPeer(int type, bool noTextBox, bool vertical) {
  return getPeerFactory()->createSliderPeer(type, noTextBox, vertical);
}
ComponentPeer* createButtonPeer(const std::string& text, int kind) {
  return getPeerFactory()->createButtonPeer(text, kind);
}
ComponentPeer* createCheckBoxPeer(const std::string& text) {
  return getPeerFactory()->createCheckBoxPeer(text);
}
ComponentPeer* createComboBoxPeer() { return getPeerFactory()->createComboBoxPeer(); }
ComponentPeer* createLayoutPeer(const std::string& name, bool vertical) {
  return getPeerFactory()->createLayoutPeer(name, vertical);
}
ComponentPeer* createDialogPeer(const std::string& name, NativeComponent* parent, bool modal, bool resizable,
                                bool escapeCloses) {
  return getPeerFactory()->createDialogPeer(name, parent, modal, resizable, escapeCloses);
}
WindowPeer* createWindowPeer(Window* owner, const std::string& title, int width, int height) {
  return getPeerFactory()->createWindowPeer(owner, title, width, height);
}
CanvasPeer* createCanvasPeer(Canvas* owner) { return getPeerFactory()->createCanvasPeer(owner); }
TimerPeer* createTimerPeer(Timer* owner) { return getPeerFactory()->createTimerPeer(owner); }
FontPeer* createFontPeer(float height, int styleFlags) {
  return getPeerFactory()->createFontPeer(height, styleFlags);
}
GuiApplicationPeer* createGuiApplicationPeer(GuiApplication* application) {
  return getPeerFactory()->createGuiApplicationPeer(application);
}
// Also goes through the factory, so a replacement can report chosen modifier keys without a
// keyboard.
int getKeyModifiers() { return getPeerFactory()->getKeyModifiers(); }
bool showConfirmBox(int icon, Window* parent, const std::string& title, const std::string& message,
                    const std::string& button1, const std::string& button2) {
  // A replacement factory can answer here without opening a box or waiting for a user.
  return getPeerFactory()->showConfirmBox(icon, parent, title, message, button1, button2);
}

}  // namespace KolvaCpp

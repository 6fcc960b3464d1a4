// The dialog peer: a toolkit dialog window holding one content component
// in a holder component. Its close button (and escape, when asked) and
// exitModal delete the owning Dialog, and with it this peer; a modal loop
// running then ends with the result already given.
#include <memory>

#include "gui/juce/juce_componentpeer.h"

namespace KolvaCpp {

namespace {

class JuceDialogPeer : public JuceComponentPeer<juce::DialogWindow, DialogPeer> {
 public:
  JuceDialogPeer(const std::string& name, juce::Component* parent_, bool modal_, bool resizable,
                 bool escapeCloses)
      : JuceComponentPeer(toJuceString(name), juce::Colour(0xFFF0FFFF), escapeCloses, true),
        parent(parent_),
        modal(modal_) {
    holder = new juce::Component();
    setContentOwned(holder, false);
    setResizable(resizable, false);
  }

  // Deletes the holder, then the content widget (with its peer).
  ~JuceDialogPeer() override {
    clearContentComponent();
    holder = nullptr;
    KolvaCpp::Component* c = content;
    content = nullptr;
    delete c;
  }

  void setContent(KolvaCpp::Component* c) override {
    if (!c || c == content) return;
    KolvaCpp::Component* previous = content;
    content = c;
    delete previous;
    centreWidth = int(c->getPreferredWidth() + 10);
    centreHeight = int(c->getPreferredHeight() + 30);
    if (juce::Component* native = c->peer ? c->peer->getNativeComponent() : nullptr) {
      native->setBounds(5, 0, juce::jmax(0, int(c->getPreferredWidth())),
                        juce::jmax(0, int(c->getPreferredHeight())));
      holder->addAndMakeVisible(native);
    }
    resized();
  }

  void setColor(float red, float green, float blue, float alpha) override {
    setBackgroundColour(juce::Colour::fromFloatRGBA(red, green, blue, alpha));
  }

  // After the modal loop neither this peer nor its Dialog may exist: the
  // result comes back without touching either.
  int runModal() override {
    if (parent) centreAroundComponent(parent, centreWidth, centreHeight);
    holder->setVisible(true);
    juce::DialogWindow::setVisible(true);
    if (!modal) return 0;
    return runModalLoop();
  }

  void close() override {
    exitModalState(0);
    holder->setVisible(false);
    juce::DialogWindow::setVisible(false);
  }

  void exitModal(int result) override {
    exitModalState(result);
    closeButtonPressed();
  }

  void closeButtonPressed() override {
    if (owner) delete owner;  // deletes this peer
  }

  void resized() override {
    if (holder) holder->setBounds(0, 0, getWidth(), getHeight());
    juce::DialogWindow::resized();
  }

 private:
  juce::Component* parent;
  const bool modal;
  juce::Component* holder = nullptr;       // owned by the dialog window
  KolvaCpp::Component* content = nullptr;  // owned
  int centreWidth = 100;
  int centreHeight = 100;
};

}  // namespace

ComponentPeer* makeJuceDialogPeer(const std::string& name, juce::Component* parent, bool modal,
                                  bool resizable, bool escapeCloses) {
  return new JuceDialogPeer(name, parent, modal, resizable, escapeCloses);
}

}  // namespace KolvaCpp

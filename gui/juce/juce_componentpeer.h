// Inside the toolkit layer: what every JUCE component peer shares (owner,
// visibility, enablement, size, and the event bridge that carries the
// toolkit's mouse, key and resize input to the owner's EventListener).
#ifndef KOLVA_GUI_JUCE_COMPONENTPEER_H
#define KOLVA_GUI_JUCE_COMPONENTPEER_H

#include <memory>
#include <utility>

#include "gui/juce/juce_peers.h"
#include "gui/kolva_widget.h"

namespace KolvaCpp {

// The event bridge: attached to one toolkit component (for that component
// only, not its children), it turns its input into EventListener calls of
// the owner under the input rules (kolva_input.h), y flipped against the
// owner's Component::getHeight. Held by shared pointer by the owner's peer;
// when it goes it detaches itself from the component it was attached to.
class JuceEventListener : public juce::ComponentListener,
                          public juce::MouseListener,
                          public juce::KeyListener {
 public:
  JuceEventListener() = default;
  ~JuceEventListener() override;
  JuceEventListener(const JuceEventListener&) = delete;
  JuceEventListener& operator=(const JuceEventListener&) = delete;

  // Listens to component's moves and resizes, keys and mouse.
  void attach(juce::Component* component);

  // The button number of a toolkit mouse event: left 1, then middle 2,
  // then right 3, else 0.
  static int getButton(const juce::MouseEvent& e);

  void mouseMove(const juce::MouseEvent& e) override;
  void mouseEnter(const juce::MouseEvent& e) override;
  void mouseExit(const juce::MouseEvent& e) override;
  void mouseDown(const juce::MouseEvent& e) override;
  void mouseDrag(const juce::MouseEvent& e) override;
  void mouseUp(const juce::MouseEvent& e) override;
  void mouseDoubleClick(const juce::MouseEvent& e) override;
  void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
  bool keyPressed(const juce::KeyPress& key, juce::Component* origin) override;
  bool keyStateChanged(bool, juce::Component*) override { return false; }
  void componentMovedOrResized(juce::Component& component, bool wasMoved, bool wasResized) override;

  Component* owner = nullptr;  // whose input it carries; null when detached

 private:
  EventListener* listener() const { return owner ? owner->eventListener : nullptr; }
  int flip(const juce::MouseEvent& e) const;
  juce::Component::SafePointer<juce::Component> attached;
};

// The ComponentPeer slots over the toolkit class JuceClass, for any peer
// interface. The toolkit class comes first among the bases, the interface
// second; the bridge is released before the toolkit component goes.
template <class JuceClass, class Interface>
class JuceComponentPeer : public JuceClass, public Interface {
 public:
  template <class... Args>
  explicit JuceComponentPeer(Args&&... args) : JuceClass(std::forward<Args>(args)...) {}
  ~JuceComponentPeer() override { bridge.reset(); }

  void setOwner(Component* newOwner) override { owner = newOwner; }
  NativeComponent* getNativeComponent() override { return this; }
  void setVisible(bool visible) override { JuceClass::setVisible(visible); }
  bool isVisible() override { return JuceClass::isVisible(); }
  void setEnabled(bool enabled) override { JuceClass::setEnabled(enabled); }
  bool isEnabled() override { return JuceClass::isEnabled(); }
  void enableEvents() override {
    if (!owner || !owner->eventListener) return;
    auto fresh = std::make_shared<JuceEventListener>();
    bridge = fresh;  // the previous bridge detaches as it goes
    fresh->owner = owner;
    if (owner->peer)
      if (juce::Component* native = owner->peer->getNativeComponent()) fresh->attach(native);
  }
  double getHeight() override { return JuceClass::getHeight(); }
  double getWidth() override { return JuceClass::getWidth(); }

 protected:
  Component* owner = nullptr;
  std::shared_ptr<JuceEventListener> bridge;
};

}  // namespace KolvaCpp

#endif  // KOLVA_GUI_JUCE_COMPONENTPEER_H

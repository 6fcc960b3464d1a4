// The event bridge of the component peers.
#include "gui/juce/juce_componentpeer.h"
#include "gui/kolva_input.h"

namespace KolvaCpp {

JuceEventListener::~JuceEventListener() {
  // The safe pointer turns null when the component is deleted first, so the listeners are removed
  // only from a component that still exists.
  if (juce::Component* c = attached.getComponent()) {
    c->removeComponentListener(this);
    c->removeKeyListener(this);
    c->removeMouseListener(this);
  }
  owner = nullptr;
}

// component must not be null. Only the last one is remembered for detaching, so a bridge is
// attached once; enableEvents makes a new bridge each time.
void JuceEventListener::attach(juce::Component* component) {
  attached = component;
  component->addComponentListener(this);
  component->addKeyListener(this);
  component->addMouseListener(this, false);
}

int JuceEventListener::getButton(const juce::MouseEvent& e) {
  return InputRules::button(e.mods.isLeftButtonDown(), e.mods.isMiddleButtonDown(),
                            e.mods.isRightButtonDown());
}

// Uses owner unchecked. The mouse handlers test listener() first, and that is non-null only when
// owner is.
int JuceEventListener::flip(const juce::MouseEvent& e) const {
  return InputRules::flipY(owner->getHeight(), double(e.y));
}

void JuceEventListener::mouseMove(const juce::MouseEvent& e) {
  if (listener()) InputRules::move(listener(), owner, e.x, flip(e));
}
void JuceEventListener::mouseEnter(const juce::MouseEvent& e) {
  if (listener()) InputRules::enter(listener(), owner, e.x, flip(e));
}
void JuceEventListener::mouseExit(const juce::MouseEvent& e) {
  if (listener()) InputRules::exit(listener(), owner, e.x, flip(e));
}
void JuceEventListener::mouseDown(const juce::MouseEvent& e) {
  if (listener()) InputRules::press(listener(), owner, getButton(e), e.x, flip(e));
}
void JuceEventListener::mouseDrag(const juce::MouseEvent& e) {
  if (listener()) InputRules::drag(listener(), owner, getButton(e), e.x, flip(e));
}
void JuceEventListener::mouseUp(const juce::MouseEvent& e) {
  // During a release the toolkit's modifiers still name the button that was let go, so getButton
  // works here too.
  if (listener()) InputRules::release(listener(), owner, getButton(e), e.x, flip(e));
}
void JuceEventListener::mouseDoubleClick(const juce::MouseEvent& e) {
  if (listener()) InputRules::doubleClick(listener(), owner, getButton(e), e.x, flip(e));
}
void JuceEventListener::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) {
  // Only the vertical wheel movement is passed on.
  if (listener()) InputRules::wheel(listener(), owner, wheel.deltaY, e.x, flip(e));
}
bool JuceEventListener::keyPressed(const juce::KeyPress& key, juce::Component*) {
  // False tells the toolkit the key was not used, so it can offer it elsewhere.
  if (!listener()) return false;
  return InputRules::key(listener(), owner, key.getKeyCode(), key.getModifiers().isShiftDown());
}
void JuceEventListener::componentMovedOrResized(juce::Component& component, bool, bool wasResized) {
  // A pure move is passed on as well, with wasResized false; the size comes from the toolkit
  // component, not from the owner.
  if (listener())
    InputRules::resize(listener(), owner, wasResized, component.getWidth(), component.getHeight());
}

}  // namespace KolvaCpp

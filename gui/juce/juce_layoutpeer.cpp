// The layout peer: a row or a column of children laid out by the toolkit's
// stretchable layout manager, with optional resizer bars between them. It
// owns its children (the widgets, which own their peers) and its bars.
#include <memory>
#include <vector>

#include "gui/juce/juce_componentpeer.h"
#include "gui/kolva_layoutrules.h"

namespace KolvaCpp {

namespace {

class JuceLayoutPeer : public JuceComponentPeer<juce::Component, LayoutPeer>, public juce::ComponentListener {
 public:
  JuceLayoutPeer(const std::string& name, bool vertical_)
      : JuceComponentPeer(toJuceString(name)), vertical(vertical_) {}

  // Deletes, in order of addition, each child's widget (with its peer) and
  // each bar.
  ~JuceLayoutPeer() override {
    std::vector<Item> left;
    left.swap(items);
    for (Item& item : left)
      if (item.owner && item.component) item.component->removeComponentListener(this);
    for (Item& item : left) {
      if (item.owner)
        delete item.owner;
      else
        delete item.component;  // a bar
    }
  }

  void addComponent(KolvaCpp::Component* component, bool withResizerBar) override {
    if (!component) return;
    juce::Component* native = component->peer ? component->peer->getNativeComponent() : nullptr;
    if (withResizerBar && !items.empty()) {
      auto* bar = new juce::StretchableLayoutResizerBar(&manager, int(items.size()), !vertical);
      bar->setVisible(true);
      addChildComponent(bar);
      Item item;
      item.component = bar;
      item.next = native;
      for (double& s : item.sizes) s = LayoutRules::kBarSize;
      items.push_back(item);
    }
    Item item;
    item.component = native;
    item.owner = component;
    item.sizes[0] = component->getMinimumWidth();
    item.sizes[1] = component->getMaximumWidth();
    item.sizes[2] = component->getPreferredWidth();
    item.sizes[3] = component->getMinimumHeight();
    item.sizes[4] = component->getMaximumHeight();
    item.sizes[5] = component->getPreferredHeight();
    items.push_back(item);
    if (native) {
      addChildComponent(native);  // its visibility stays as it is
      native->addComponentListener(this);
    }
    updateItemLayouts();
  }

  double getMinimumWidth() override { return computeSize(0); }
  double getMaximumWidth() override { return computeSize(1); }
  double getPreferredWidth() override { return computeSize(2); }
  double getMinimumHeight() override { return computeSize(3); }
  double getMaximumHeight() override { return computeSize(4); }
  double getPreferredHeight() override { return computeSize(5); }

  bool allChildrenHidden() override {
    followBars();
    for (const Item& item : items)
      if (item.component && item.component->isVisible()) return false;
    return true;
  }

  void componentVisibilityChanged(juce::Component&) override {
    updateItemLayouts();
    layOut();
  }
  void resized() override { layOut(); }

 private:
  struct Item {
    juce::Component* component = nullptr;  // the child's native component, or the bar
    KolvaCpp::Component* owner = nullptr;  // the child; null for a bar
    juce::Component* next = nullptr;       // for a bar: the child after it
    double sizes[6] = {0, 0, 0, 0, 0, 0};
  };

  // Every bar takes the visibility of the component after it.
  void followBars() {
    for (Item& item : items)
      if (!item.owner && item.component) item.component->setVisible(item.next && item.next->isVisible());
  }

  bool shown(const Item& item) const { return item.component && item.component->isVisible(); }

  void updateItemLayouts() {
    followBars();
    for (size_t i = 0; i < items.size(); i++) {
      const Item& item = items[i];
      if (!shown(item))
        manager.setItemLayout(int(i), 0, 0, 0);
      else if (vertical)
        manager.setItemLayout(int(i), item.sizes[3], item.sizes[4], item.sizes[5]);
      else
        manager.setItemLayout(int(i), item.sizes[0], item.sizes[1], item.sizes[2]);
    }
  }

  void layOut() {
    followBars();
    if (items.empty()) return;
    std::vector<juce::Component*> shownComponents(items.size(), nullptr);
    for (size_t i = 0; i < items.size(); i++)
      if (shown(items[i])) shownComponents[i] = items[i].component;
    manager.layOutComponents(shownComponents.data(), int(items.size()), 0, 0, getWidth(), getHeight(),
                             vertical, true);
    manager.setItemPosition(0, manager.getItemCurrentPosition(0));
  }

  double computeSize(int k) {
    followBars();
    std::vector<LayoutRules::Item> rule(items.size());
    for (size_t i = 0; i < items.size(); i++) {
      rule[i].visible = shown(items[i]);
      for (int j = 0; j < 6; j++) rule[i].sizes[j] = items[i].sizes[j];
    }
    return LayoutRules::computeSize(rule, vertical, k);
  }

  const bool vertical;
  juce::StretchableLayoutManager manager;
  std::vector<Item> items;
};

}  // namespace

ComponentPeer* makeJuceLayoutPeer(const std::string& name, bool vertical) {
  return new JuceLayoutPeer(name, vertical);
}

}  // namespace KolvaCpp

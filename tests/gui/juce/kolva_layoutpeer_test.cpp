// The toolkit's layout peer, headless: computed sizes, bars, hidden
// children and where the toolkit places the children.
#include <gtest/gtest.h>

#include <vector>

#include "gui/kolva_widget.h"
#include "tests/support/gui/kolva_juce_environment.h"

namespace {

using namespace KolvaCpp;

// Equal minimum, maximum and preferred sizes leave a layout no room to choose. The label is
// allocated for a layout, which deletes it along with itself.
Label* sized(const char* name, double width, double height) {
  Label* l = new Label(name);
  l->minimumWidth = l->maximumWidth = l->preferredWidth = width;
  l->minimumHeight = l->maximumHeight = l->preferredHeight = height;
  l->setVisible(true);
  return l;
}

juce::Component* nativeOf(KolvaCpp::Component* c) { return c->peer->getNativeComponent(); }

// Finds the bars among the toolkit's children, as the layout adds them there beside its
// components. The pointers are borrowed and end with the layout.
std::vector<juce::StretchableLayoutResizerBar*> barsOf(Layout& layout) {
  std::vector<juce::StretchableLayoutResizerBar*> bars;
  for (juce::Component* child : nativeOf(&layout)->getChildren())
    if (auto* bar = dynamic_cast<juce::StretchableLayoutResizerBar*>(child)) bars.push_back(bar);
  return bars;
}

TEST(LayoutPeerTest, RowOfTwoWithABar) {
  Layout row("row", false);
  EXPECT_EQ("row", nativeOf(&row)->getName().toStdString());
  // An empty layout asks for no space and counts as wholly hidden.
  for (double size : {row.getMinimumWidth(), row.getMaximumWidth(), row.getPreferredWidth(),
                      row.getMinimumHeight(), row.getMaximumHeight(), row.getPreferredHeight()})
    EXPECT_EQ(0, size);
  EXPECT_TRUE(row.allChildrenHidden());

  Label* a = sized("a", 100, 20);
  row.addComponent(a, true);
  EXPECT_TRUE(barsOf(row).empty()) << "no bar before the first child";
  Label* b = sized("b", 50, 30);
  row.addComponent(b, true);
  ASSERT_EQ(1u, barsOf(row).size());
  EXPECT_TRUE(barsOf(row)[0]->isVisible());
  // Widths add up along the row with 5 for the bar, 100 + 5 + 50 = 155, while the height is the
  // larger of 20 and 30.
  EXPECT_EQ(155, row.getPreferredWidth());
  EXPECT_EQ(30, row.getPreferredHeight());
  EXPECT_EQ(nativeOf(&row), nativeOf(a)->getParentComponent());

  nativeOf(&row)->setBounds(0, 0, 155, 30);
  // Children fill the row's full height: the first gets 30 although its own maximum is 20.
  EXPECT_EQ(juce::Rectangle<int>(0, 0, 100, 30), nativeOf(a)->getBounds());
  EXPECT_EQ(juce::Rectangle<int>(100, 0, 5, 30), barsOf(row)[0]->getBounds());
  EXPECT_EQ(juce::Rectangle<int>(105, 0, 50, 30), nativeOf(b)->getBounds());

  b->setVisible(false);
  EXPECT_FALSE(barsOf(row)[0]->isVisible()) << "a bar is visible with the component after it";
  // The hidden child takes its bar along: 155 - 50 - 5 = 100.
  EXPECT_EQ(100, row.getPreferredWidth());
  EXPECT_FALSE(row.allChildrenHidden());
  a->setVisible(false);
  EXPECT_TRUE(row.allChildrenHidden());
  EXPECT_EQ(0, row.getPreferredWidth());
  b->setVisible(true);
  // The bar follows its own component alone, so it shows although the one before it is still
  // hidden.
  EXPECT_TRUE(barsOf(row)[0]->isVisible());
}

TEST(LayoutPeerTest, ColumnSizesAndStretching) {
  Layout column("column", true);
  column.addComponent(sized("label", 18, 18), false);
  Label* slider = sized("slider", 100, 100);
  // A maximum of -1 means no limit, and one such child makes the whole layout unlimited in that
  // direction.
  slider->maximumWidth = -1;
  column.addComponent(slider, false);
  // Heights add up, 18 + 100, and the width is the larger of 18 and 100.
  EXPECT_EQ(118, column.getPreferredHeight());
  EXPECT_EQ(100, column.getPreferredWidth());
  EXPECT_EQ(-1, column.getMaximumWidth());

  Layout row("row", false);
  Label* stretch = sized("stretch", 10, 10);
  stretch->maximumWidth = -1;
  row.addComponent(stretch, false);
  EXPECT_EQ(-1, row.getMaximumWidth());
  Label* half = sized("half", 100, 10);
  // A negative preferred size is a share of the whole, here half, and adds no pixels of its own.
  half->preferredWidth = -0.5;
  row.addComponent(half, false);
  EXPECT_EQ(5, row.getPreferredWidth());  // 10 pixels scaled by 1 - 0.5
}

TEST(LayoutPeerTest, ChildrenGoWithTheLayout) {
  // Counts its living instances through a pointer, so the test sees each deletion.
  struct Counted : Label {
    explicit Counted(int* n) : Label("counted"), alive(n) { ++*alive; }
    ~Counted() override { --*alive; }
    int* alive;
  };
  // Declared outside the block because the destructors still write to it when the layouts go.
  int alive = 0;
  {
    Layout outer("outer", true);
    Layout* inner = new Layout("inner", false);
    inner->addComponent(new Counted(&alive), false);
    inner->addComponent(new Counted(&alive), true);
    outer.addComponent(inner, true);
    outer.addComponent(new Counted(&alive), true);
    // Two labels in the inner layout and one in the outer. Only the outer is a local variable, so
    // the count reaches 0 only if deletion passes down through the inner one.
    EXPECT_EQ(3, alive);
  }
  EXPECT_EQ(0, alive);
}

}  // namespace

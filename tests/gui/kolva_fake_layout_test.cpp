// Layout sizes through the fake layout peer, which answers by the same rule
// as the toolkit's.
#include <gtest/gtest.h>

#include "gui/kolva_widget.h"
#include "tests/support/gui/kolva_fake_peers.h"

namespace {

using namespace KolvaCpp;
using KolvaTest::FakeLayoutPeer;
using KolvaTest::FakePeerFactory;

// Minimum, preferred and maximum are set to the same number, so the label has a fixed size and a
// layout's answer can be worked out by hand. The tests hand the result to a layout and do not
// delete it themselves.
Label* sized(const char* name, double width, double height, bool visible = true) {
  Label* l = new Label(name);
  l->minimumWidth = l->preferredWidth = width;
  l->maximumWidth = width;
  l->minimumHeight = l->preferredHeight = l->maximumHeight = height;
  l->setVisible(visible);
  return l;
}

TEST(FakeLayoutTest, SizesFollowTheLayoutRule) {
  FakePeerFactory fakes;
  Layout row("row", false);
  // A layout without children answers 0, not the -1 of an unlimited size, and counts as having its
  // children hidden.
  EXPECT_EQ(0, row.getPreferredWidth());
  EXPECT_EQ(0, row.getMaximumHeight());
  EXPECT_TRUE(row.allChildrenHidden());

  row.addComponent(sized("a", 100, 20), true);  // first child: no bar
  auto* peer = FakePeerFactory::peerOf<FakeLayoutPeer>(&row);
  EXPECT_EQ(0, peer->bars());
  row.addComponent(sized("b", 50, 30), true);
  EXPECT_EQ(1, peer->bars());
  // Along the row the sizes and the bar add up: 100 + 5 + 50 = 155.
  EXPECT_EQ(155, row.getPreferredWidth());
  EXPECT_EQ(30, row.getPreferredHeight());  // across: the largest

  Label* stretch = sized("c", 10, 10);
  stretch->maximumWidth = -1;
  row.addComponent(stretch, false);
  // A maximum of -1 means no limit, and one such child makes the sum unlimited instead of lowering
  // it by 1.
  EXPECT_EQ(-1, row.getMaximumWidth());

  Layout column("column", true);
  column.addComponent(sized("label", 18, 18), false);
  Label* slider = sized("slider", 100, 100);
  column.addComponent(slider, false);
  // In a column the heights add up, 18 + 100 = 118 with no bar asked for, and the width is the
  // larger of 18 and 100.
  EXPECT_EQ(118, column.getPreferredHeight());
  EXPECT_EQ(100, column.getPreferredWidth());
}

TEST(FakeLayoutTest, ProportionsScaleThePixels) {
  FakePeerFactory fakes;
  Layout row("row", false);
  Label* a = sized("a", 100, 10);
  // A negative preferred size is a proportion. This label adds no pixels of its own, and the 100
  // pixels of the other one are scaled by it.
  a->preferredWidth = -0.5;
  row.addComponent(a, false);
  row.addComponent(sized("b", 100, 10), false);
  EXPECT_EQ(50, row.getPreferredWidth());  // 100 * (1 - 0.5)
}

TEST(FakeLayoutTest, HiddenChildrenAndTheirBarsTakeNoSpace) {
  FakePeerFactory fakes;
  Layout row("row", false);
  Label* a = sized("a", 100, 20);
  Label* b = sized("b", 50, 20);
  row.addComponent(a, true);
  row.addComponent(b, true);
  auto* peer = FakePeerFactory::peerOf<FakeLayoutPeer>(&row);
  // The items are the first label, the bar and the second label, so index 1 is the bar. The first
  // label asked for a bar too but got none.
  ASSERT_EQ(3u, peer->items.size());
  EXPECT_TRUE(peer->itemVisible(1));
  b->setVisible(false);
  EXPECT_FALSE(peer->itemVisible(1)) << "a bar is visible exactly with the component after it";
  // The 5 pixels of the bar go together with the hidden label, leaving 100 and not 105.
  EXPECT_EQ(100, row.getPreferredWidth());
  a->setVisible(false);
  EXPECT_TRUE(row.allChildrenHidden());
  EXPECT_EQ(0, row.getPreferredWidth());
}

// A nested layout is measured when it is added.
TEST(FakeLayoutTest, NestedLayoutAnswersItsSizeAtAddition) {
  FakePeerFactory fakes;
  Layout outer("outer", true);
  Layout* inner = new Layout("inner", false);
  inner->addComponent(sized("a", 30, 12), false);
  // Hidden children take no space, so the inner layout is shown before it is added and measured.
  inner->setVisible(true);
  outer.addComponent(inner, false);
  inner->addComponent(sized("b", 30, 40), false);
  // The outer layout still holds the height of 12 taken at the addition, while the inner one
  // computes its own anew and answers 40, the larger of 12 and 40.
  EXPECT_EQ(12, outer.getPreferredHeight());
  EXPECT_EQ(40, inner->getPreferredHeight());
}

}  // namespace

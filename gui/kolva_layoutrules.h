// The size rule of a layout, shared by every LayoutPeer (the toolkit's and
// test doubles), so all of them answer alike.
//
// A layout holds items in order of addition: children, with their six
// sizes read when they were added, and resizer bars (all six sizes 5),
// each bar visible exactly when the component after it is. Size k (0
// minimum, 1 maximum, 2 preferred width, 3 minimum, 4 maximum, 5 preferred
// height) of the layout sums the visible items along the layout's direction
// (heights in a vertical layout, widths in a horizontal one) and takes the
// largest across it, pixels (0 or more) and proportions (negative) apart:
// the answer is -1 when the proportions reach -1 or less, else
// pixels * (1 + proportions). An empty layout, or one whose items are all
// hidden, answers 0.
#ifndef KOLVA_GUI_LAYOUTRULES_H
#define KOLVA_GUI_LAYOUTRULES_H

#include <vector>

namespace KolvaCpp {

struct LayoutRules {
  struct Item {
    bool visible = false;
    double sizes[6] = {0, 0, 0, 0, 0, 0};
  };

  // The six sizes of a resizer bar.
  static constexpr double kBarSize = 5;

  // Size k (0 to 5) of a layout with these items.
  static double computeSize(const std::vector<Item>& items, bool vertical, int k) {
    double pixels = 0, proportions = 0;
    const bool along = vertical ? (k >= 3) : (k <= 2);
    for (const Item& item : items) {
      if (!item.visible) continue;
      const double s = item.sizes[k];
      if (along) {
        if (s < 0)
          proportions += s;
        else
          pixels += s;
      } else {
        if (s < 0) {
          if (s <= proportions) proportions = s;
        } else if (s > pixels) {
          pixels = s;
        }
      }
    }
    if (proportions <= -1) return -1;
    return pixels + proportions * pixels;
  }
};

}  // namespace KolvaCpp

#endif  // KOLVA_GUI_LAYOUTRULES_H

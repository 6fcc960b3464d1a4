// The picture-in-picture inset: its settings and its frustum.
#include "appkit/viewer/kolva_viewer_pip.h"

#include <gtest/gtest.h>

using KolvaCpp::Color;
using KolvaCpp::Frustum;
using KolvaCpp::Matrix;
using KolvaCpp::PictureInPicture;
using KolvaCpp::StringTree;
using KolvaCpp::Viewport;

namespace {

StringTree::Ptr node(const std::string& attributes) {
  return StringTree::fromXml("<pip " + attributes + "/>");
}

TEST(PictureInPictureTest, SettingsAndTheirDefaults) {
  PictureInPicture p;
  // A node without attributes gives every setting its default.
  p.readSettings(node(""));
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.zoom, 0.2);
  EXPECT_EQ(p.dimension, 0.2);
  EXPECT_TRUE(p.top && p.right);
  EXPECT_FALSE(p.transparent);
  EXPECT_EQ(p.background, Color(1, 1, 1, 1));
  EXPECT_EQ(p.border, Color(0, 0, 0, 0.5f));
  EXPECT_EQ(p.aoi, Color(1, 0, 0, 0.5f));

  p.readSettings(
      node("enabled='FALSE' zoom='0.5' dimension='0.3' position='bottom left' transparent='no' "
           "background='0 0 1' border='1 1 1 1' AOI='0 1 0 1'"));
  EXPECT_TRUE(p.enabled);  // only the exact text "false" disables
  EXPECT_EQ(p.zoom, 0.5);
  EXPECT_EQ(p.dimension, 0.3);
  EXPECT_FALSE(p.top || p.right);
  // As with enabled, the text "no" does not count as false.
  EXPECT_TRUE(p.transparent);
  EXPECT_EQ(p.background, Color(0, 0, 1, 1));  // the alpha not given keeps its default
  EXPECT_EQ(p.border, Color(1, 1, 1, 1));
  EXPECT_EQ(p.aoi, Color(0, 1, 0, 1));

  p.readSettings(node("enabled='false'"));
  EXPECT_FALSE(p.enabled);
  // Without a node everything returns to its defaults but the two flags.
  p.insetSupport = true;
  // Without the enabled attribute the flag returns to true after the "false" above; the null node
  // that follows then leaves it as it is.
  p.readSettings(node("zoom='0.9' position='left'"));
  p.readSettings(nullptr);
  EXPECT_TRUE(p.insetSupport);
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.zoom, 0.2);
  EXPECT_TRUE(p.top && p.right);
}

// Two rules apply: a value that is not finite falls back to the default 0.2, while a finite
// dimension outside the range is clamped, so -3 becomes 0 and 7 becomes 1.
TEST(PictureInPictureTest, NumbersThatCannotPlaceAnInsetKeepItOnTheCanvas) {
  struct Case {
    const char* attributes;
    double zoom, dimension;
  } cases[] = {{"zoom='nan' dimension='inf'", 0.2, 0.2},
               {"dimension='-3'", 0.2, 0},
               {"dimension='7'", 0.2, 1},
               {"zoom='1e999'", 0.2, 0.2}};
  for (const Case& c : cases) {
    PictureInPicture p;
    p.readSettings(node(c.attributes));
    EXPECT_EQ(p.zoom, c.zoom) << c.attributes;
    EXPECT_EQ(p.dimension, c.dimension) << c.attributes;
    p.computeFrustum(Frustum(), 300, 200);
    EXPECT_GE(p.frustum.viewport.width, 0);
    // Even the largest dimension may not make the inset wider than the canvas.
    EXPECT_LE(p.frustum.viewport.width, 300);
  }
}

TEST(PictureInPictureTest, FrustumInTheChosenCorner) {
  Frustum source;
  source.modelview = Matrix::translate(1, 2, 3);
  source.projection = Matrix::orthographic(-1, 1, -1, 1, -1, 1);
  struct Case {
    const char* position;
    // The dimension of 0.2 gives 0.2 * 300 = 60 by 0.2 * 200 = 40, set 10 from the edges. At the
    // right x is 300 - 60 - 10 = 230 and at the top y is 200 - 40 - 10 = 150, with y counted from
    // the bottom.
    Viewport want;
  } cases[] = {{"top right", Viewport(230, 150, 60, 40)},
               {"bottom left", Viewport(10, 10, 60, 40)},
               {"top left", Viewport(10, 150, 60, 40)},
               {"bottom right", Viewport(230, 10, 60, 40)}};
  for (const Case& c : cases) {
    PictureInPicture p;
    p.readSettings(node(std::string("position='") + c.position + "'"));
    p.computeFrustum(source, 300, 200);
    const Viewport& v = p.frustum.viewport;
    EXPECT_EQ(v.x, c.want.x) << c.position;
    EXPECT_EQ(v.y, c.want.y) << c.position;
    EXPECT_EQ(v.width, c.want.width) << c.position;
    EXPECT_EQ(v.height, c.want.height) << c.position;
    EXPECT_EQ(p.frustum.modelview, source.modelview);
    // The zoom scales the result of the projection, so at 0.2 the inset looks from the same place
    // and shows a region five times as wide as the main view.
    EXPECT_EQ(p.frustum.projection, Matrix::scale(0.2, 0.2, 0.2) * source.projection);
  }
}

}  // namespace

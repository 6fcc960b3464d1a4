/*
 * Checks that a bare Render built on null has do-nothing defaults, and that a panel shares
 * ownership of its render only while attached. Ownership is read from shared_ptr use counts, so
 * each test keeps its own reference throughout.
 */
#include "appkit/render/kolva_render.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "db/query/kolva_query.h"

namespace {

using KolvaCpp::Gui;
using KolvaCpp::Palette;
using KolvaCpp::Render;

TEST(RenderBaseTest, StartsGrayAndDoesNothing) {
  Render render(nullptr);
  EXPECT_EQ(Palette::Gray, render.paletteKind);
  Palette gray;
  gray.build(Palette::Gray);
  EXPECT_EQ(0, std::memcmp(gray.entries, render.palette.entries, sizeof gray.entries));

  auto data = std::make_shared<KolvaCpp::QueryData>();
  EXPECT_FALSE(render.setData(data));
  EXPECT_EQ(1, data.use_count());  // released, not kept
  EXPECT_FALSE(render.doWork(nullptr));
  render.restartDraw();
  EXPECT_FALSE(render.glRender(nullptr));
}

TEST(RenderBaseTest, PanelAttachesDetachesAndReleases) {
  auto first = std::make_shared<Render>(nullptr);
  auto second = std::make_shared<Render>(nullptr);
  {
    Gui panel;
    EXPECT_EQ(nullptr, panel.viewer);
    EXPECT_FALSE(panel.enabled);
    EXPECT_FALSE(panel.render);
    panel.setRender(first);
    // One count is the test's own pointer and one the panel's, so a later 1 means the panel let
    // go.
    EXPECT_EQ(2, first.use_count());
    panel.setEnabled(true);
    // Swapped while the panel is enabled, so replacing must release the old render without
    // disabling first.
    panel.setRender(second);
    EXPECT_EQ(1, first.use_count());
    EXPECT_EQ(2, second.use_count());
    // Detached, the panel keeps working without a render.
    panel.setRender(nullptr);
    EXPECT_EQ(1, second.use_count());
    panel.setEnabled(false);
    panel.setRender(first);
  }
  EXPECT_EQ(1, first.use_count());  // the destructor released it
}

}  // namespace

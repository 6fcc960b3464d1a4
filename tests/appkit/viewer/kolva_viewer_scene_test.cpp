// Scene items: sharing a sibling's query, inset twins, ordering, removal,
// and the palette, field and time commands.
#include <gtest/gtest.h>

#include "appkit/render/kolva_isorender.h"
#include "appkit/render/kolva_slicerender.h"
#include "appkit/render/kolva_volumerender.h"
#include "appkit/utils/kolva_jtreerender.h"
#include "appkit/utils/kolva_jtreerendergui.h"
#include "db/query/kolva_kdquery.h"
#include "tests/appkit/viewer/kolva_viewer_fixture.h"

using namespace KolvaCpp;
using KolvaTest::FakeComboBoxPeer;
using KolvaTest::FakePeerFactory;
using KolvaTest::FakeSliderPeer;

namespace {

class ViewerSceneTest : public KolvaTest::ViewerFixture {
 protected:
  void SetUp() override {
    cube = sets.make("cube", 16, 16, 16);
    ASSERT_FALSE(cube.empty());
  }
  void open(bool inset = true) {
    start("<viewer><dataset url='" + KolvaTest::ConvertedDatasets::fileUrl(cube) + "'/></viewer>", inset);
  }
  std::shared_ptr<SceneItem> only() {
    EXPECT_EQ(viewer->items.size(), 1u);
    return viewer->items.empty() ? nullptr : viewer->items[0];
  }
  std::string cube;
};

TEST_F(ViewerSceneTest, ASlicerSharesTheQueryOfASelectedSlice) {
  open();
  std::shared_ptr<SceneItem> first = only();
  viewer->selection.insert(first);
  clearLog();
  ASSERT_TRUE(viewer->performCommand(Viewer::CmdAddSlicer));
  EXPECT_EQ(lines("VIEWER"),
            (std::vector<std::string>{"INFO addSlicer, using query from sibling renderer."}));
  ASSERT_EQ(viewer->items.size(), 2u);
  ASSERT_EQ(viewer->queries.size(), 1u);
  EXPECT_EQ(viewer->queries.begin()->second.size(), 2u);
  EXPECT_EQ(viewer->items[1]->query, first->query);
  // The new item's twin shows the twin query of the shared query.
  std::shared_ptr<SceneItem> twin = viewer->insetItems[viewer->items[1]];
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->query, viewer->insetQueries[first->query]);
  EXPECT_TRUE(viewer->selection.empty());
}

TEST_F(ViewerSceneTest, DeletingOneSharerKeepsTheQueryDeletingBothReleasesIt) {
  open();
  std::shared_ptr<SceneItem> first = only();
  std::shared_ptr<SceneItem> second = viewer->addSlicer(0, first, 0, 2);
  ASSERT_EQ(viewer->queries.size(), 1u);
  std::weak_ptr<Query> query = first->query, twinQuery = viewer->insetQueries[first->query];
  ASSERT_FALSE(twinQuery.expired());
  tick();

  viewer->selection.insert(second);
  EXPECT_TRUE(viewer->deleteSelected());
  EXPECT_EQ(viewer->items, (std::vector<std::shared_ptr<SceneItem>>{first}));
  EXPECT_EQ(viewer->insetItemList.size(), 1u);
  EXPECT_FALSE(query.expired());
  EXPECT_EQ(viewer->queries.begin()->second.size(), 1u);

  second.reset();
  viewer->selection.insert(first);
  first.reset();
  EXPECT_TRUE(viewer->deleteSelected());
  EXPECT_TRUE(viewer->items.empty() && viewer->insetItemList.empty() && viewer->insetItems.empty());
  EXPECT_TRUE(viewer->queries.empty() && viewer->insetQueries.empty());
  EXPECT_TRUE(query.expired());
  EXPECT_TRUE(twinQuery.expired());
  EXPECT_FALSE(viewer->deleteSelected());  // nothing selected
}

TEST_F(ViewerSceneTest, VolumeRendersAreDrawnLast) {
  open();
  viewer->addVolumeRender(0, nullptr, 0, 0.5);
  viewer->addSlicer(0, nullptr, 0, 0);
  ASSERT_EQ(viewer->items.size(), 3u);
  EXPECT_TRUE(std::dynamic_pointer_cast<SliceRender>(viewer->items[0]->render));
  EXPECT_TRUE(std::dynamic_pointer_cast<SliceRender>(viewer->items[1]->render));
  EXPECT_TRUE(std::dynamic_pointer_cast<VolumeRender>(viewer->items[2]->render));
  EXPECT_EQ(viewer->items[1]->query->requested.type, QueryParameters::TypeSlice);
  EXPECT_EQ(viewer->items[2]->query->requested.type, QueryParameters::TypeBox);
}

TEST_F(ViewerSceneTest, WhichSiblingsAreShared) {
  open();
  std::shared_ptr<SceneItem> slice = only();
  using Add = std::function<std::shared_ptr<SceneItem>(std::shared_ptr<SceneItem>)>;
  Add volumeOf = [this](std::shared_ptr<SceneItem> s) { return viewer->addVolumeRender(0, s, 0, 0.5); };
  Add isoOf = [this](std::shared_ptr<SceneItem> s) { return viewer->addIsoContour(0, s, 0, 0.5); };

  // A slice is shared by none of the box renders.
  for (const Add& add : {volumeOf, isoOf}) EXPECT_NE(add(slice)->query, slice->query);
  // A plain box query is shared by them.
  std::shared_ptr<SceneItem> box = volumeOf(nullptr);
  for (const Add& add : {volumeOf, isoOf}) EXPECT_EQ(add(box)->query, box->query);

  // A kd query keeps its samples in its tree: iso-surfaces do not share
  // it, a volume render does.
  std::shared_ptr<SceneItem> kd = viewer->addKdRender(0, nullptr, 0);
  ASSERT_TRUE(std::dynamic_pointer_cast<KdQuery>(kd->query));
  EXPECT_NE(isoOf(kd)->query, kd->query);
  EXPECT_EQ(volumeOf(kd)->query, kd->query);
}

TEST_F(ViewerSceneTest, SharingNeverDropsATwinQuery) {
  open();
  std::shared_ptr<SceneItem> box = viewer->addVolumeRender(0, nullptr, 0, 0.5);
  Query::Ptr twinQuery = viewer->insetQueries[box->query];
  ASSERT_TRUE(twinQuery);
  std::shared_ptr<SceneItem> iso = viewer->addIsoContour(0, box, 0, 0.5);
  ASSERT_TRUE(viewer->insetItems[iso]);
  EXPECT_EQ(viewer->insetItems[iso]->query, twinQuery);
  EXPECT_EQ(viewer->insetQueries[box->query], twinQuery);

  // A kd volume of a 3-D data set has no twin: a render sharing its query
  // gets none either.
  std::shared_ptr<SceneItem> kd = viewer->addKdRender(0, nullptr, 0);
  EXPECT_FALSE(viewer->insetItems[kd]);
  std::shared_ptr<SceneItem> volume = viewer->addVolumeRender(0, kd, 0, 0.5);
  EXPECT_EQ(volume->query, kd->query);
  EXPECT_FALSE(viewer->insetItems[volume]);
  EXPECT_FALSE(viewer->insetQueries[kd->query]);
  viewer->pip.enabled = true;
  tick();  // the passes skip the missing twins
}

TEST_F(ViewerSceneTest, JoinTreesShareOnlyPlainBoxQueries) {
  open();
  std::shared_ptr<SceneItem> slice = only();
  // A slice render is never shared; a new query covers the whole data set.
  std::shared_ptr<SceneItem> tree = viewer->addJoinTree(0, slice, 0, 0);
  ASSERT_TRUE(tree);
  EXPECT_NE(tree->query, slice->query);
  EXPECT_EQ(tree->query->requested.type, QueryParameters::TypeBox);
  EXPECT_TRUE(std::dynamic_pointer_cast<JTreeRender>(tree->render));
  EXPECT_EQ(tree->gui, JTreeRenderGui::instance);
  EXPECT_FALSE(viewer->insetItems[tree]);

  // A plain box query is shared, and keeps its twin query.
  std::shared_ptr<SceneItem> box = viewer->addVolumeRender(0, nullptr, 0, 0.5);
  Query::Ptr twinQuery = viewer->insetQueries[box->query];
  ASSERT_TRUE(twinQuery);
  clearLog();
  EXPECT_EQ(viewer->addJoinTree(0, box, 0, 1)->query, box->query);
  EXPECT_EQ(lines("VIEWER"),
            (std::vector<std::string>{"INFO addJoinTree, using query from sibling renderer."}));
  EXPECT_EQ(viewer->insetQueries[box->query], twinQuery);

  // A kd query keeps its samples in its tree: not shared.
  std::shared_ptr<SceneItem> kd = viewer->addKdRender(0, nullptr, 0);
  EXPECT_NE(viewer->addJoinTree(0, kd, 0, 0)->query, kd->query);

  // A render sharing a join tree's query gets no twin: there is no twin query.
  std::shared_ptr<SceneItem> volume = viewer->addVolumeRender(0, tree, 0, 0.5);
  EXPECT_EQ(volume->query, tree->query);
  EXPECT_FALSE(viewer->insetItems[volume]);

  // The 'j' key adds one to the current data set.
  const size_t before = viewer->items.size();
  EXPECT_TRUE(viewer->onKeyPressed(viewer->canvas, 'j'));
  EXPECT_EQ(viewer->items.size(), before + 1);
}

TEST_F(ViewerSceneTest, TheWindowLetsGoOfTheJoinTreePanel) {
  open();
  std::shared_ptr<SceneItem> tree = viewer->addJoinTree(0, nullptr, 0, 0);
  viewer->selection.insert(tree);
  viewer->selectionChanged();  // the panel shows the tree's render
  ASSERT_TRUE(JTreeRenderGui::instance);
  EXPECT_EQ(JTreeRenderGui::instance->render, tree->render);
  std::weak_ptr<Render> render = tree->render;
  tree.reset();
  viewer.reset();
  EXPECT_TRUE(render.expired());
  EXPECT_FALSE(JTreeRenderGui::instance);
  // A later window builds and uses a panel of its own.
  open();
  tree = viewer->addJoinTree(0, nullptr, 0, 1);
  viewer->selection.insert(tree);
  viewer->selectionChanged();
  EXPECT_EQ(JTreeRenderGui::instance->window, viewer.get());
  viewer->selectNone();
}

TEST_F(ViewerSceneTest, AddOperationsRefuseDataSetsThatAreNotOpen) {
  open();
  for (int index : {-1, 1, 7}) {
    EXPECT_FALSE(viewer->addSlicer(index, nullptr, 0, 2));
    EXPECT_FALSE(viewer->addVolumeRender(index, nullptr, 0, 0.5));
    EXPECT_FALSE(viewer->addIsoContour(index, nullptr, 0, 0.5));
    EXPECT_FALSE(viewer->addJoinTree(index, nullptr, 0, 0));
    EXPECT_FALSE(viewer->addKdRender(index, nullptr, 0));
  }
  EXPECT_EQ(viewer->items.size(), 1u);
}

TEST_F(ViewerSceneTest, PalettesOutsideTheKindsAreRefused) {
  open();
  std::shared_ptr<SceneItem> item = only();
  EXPECT_FALSE(viewer->setPalette({item}, 0));
  EXPECT_FALSE(viewer->setPalette({item}, 14));
  EXPECT_FALSE(viewer->setPalette({}, 3));
  EXPECT_EQ(item->render->paletteKind, Palette::Gray);
  tick();
  EXPECT_TRUE(viewer->setPalette({item}, 3));
  EXPECT_EQ(item->render->paletteKind, 3);
  EXPECT_FALSE(item->query->requested.changed);
  // With nothing selected the palette command applies to every item.
  EXPECT_TRUE(viewer->performCommand(Viewer::CmdPalette + 4));
  EXPECT_EQ(item->render->paletteKind, 5);
}

TEST_F(ViewerSceneTest, FieldAndTimeCommands) {
  open();
  std::shared_ptr<SceneItem> item = only();
  Query::Ptr q = item->query;
  tick();
  EXPECT_FALSE(viewer->setField({}, &q->vf->fields[0]));
  EXPECT_FALSE(viewer->setField({q}, nullptr));
  EXPECT_TRUE(viewer->setField({q}, &q->vf->fields[0]));
  EXPECT_TRUE(q->requested.changed);

  // Space with two selected items sharing one query steps its time once.
  std::shared_ptr<SceneItem> other = viewer->addSlicer(0, item, 0, 2);
  viewer->selection = {item, other};
  EXPECT_TRUE(viewer->onKeyPressed(viewer->canvas, KEY_SPACE));
  EXPECT_EQ(q->requested.time, 1.0f);
  fakes.modifiers = MODIFIER_SHIFT;
  EXPECT_TRUE(viewer->onKeyPressed(viewer->canvas, KEY_SPACE));
  EXPECT_EQ(q->requested.time, 0.0f);
  fakes.modifiers = 0;
  viewer->selectNone();
  EXPECT_TRUE(viewer->setTime(4, 0));
  EXPECT_EQ(q->requested.time, 4.0f);
  EXPECT_FALSE(viewer->setTime(4, 1));
}

}  // namespace

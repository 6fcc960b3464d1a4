// Scene items: the add operations of every render kind with their inset
// twins and sibling sharing, ordering, removal, and the field, palette,
// time and level commands.
#include <algorithm>

#include "appkit/render/kolva_centerlinesrender.h"
#include "appkit/render/kolva_isorender.h"
#include "appkit/render/kolva_isorendergui.h"
#include "appkit/render/kolva_slicerender.h"
#include "appkit/render/kolva_volumerender.h"
#include "appkit/utils/kolva_jtreerender.h"
#include "appkit/utils/kolva_jtreerendergui.h"
#include "appkit/viewer/kolva_viewer.h"
#include "db/query/kolva_kdquery.h"
#include "kernel/core/kolva_application.h"

namespace KolvaCpp {

namespace {

using SliceItem = GenericSceneItem<SliceRender, Gui>;
using VolumeItem = GenericSceneItem<VolumeRender, Gui>;
using IsoItem = GenericSceneItem<IsoRender, IsoRenderGui>;
using JTreeItem = GenericSceneItem<JTreeRender, JTreeRenderGui>;
using CenterlinesItem = GenericSceneItem<CenterlinesRender, Gui>;

void applyPalette(Render& render, int kind) {
  render.paletteKind = kind;
  Palette::build(render.palette.entries, kind);
}

bool isSliceQuery(const Query::Ptr& q) { return q && q->requested.type == QueryParameters::TypeSlice; }

// A query whose image another box render can take: a box query that is not
// a kd query (a kd query keeps its samples in its tree; its image stays
// empty).
bool isPlainBoxQuery(const Query::Ptr& q) {
  return q && q->requested.type == QueryParameters::TypeBox && !std::dynamic_pointer_cast<KdQuery>(q);
}

// The open data set at index when it has a file, else null.
Volume::Ptr volumeWithFile(const Viewer& v, int index) {
  // A missing file handle counts the same as an index out of range, so the add operations give up
  // before they change the selection or the scene.
  if (index < 0 || index >= int(v.volumes.size()) || !v.volumes[size_t(index)]->vf) return nullptr;
  return v.volumes[size_t(index)];
}

// Gives item a query of its own (a kd query when kd) and twin, when there
// is one, a plain query of the same data set as its inset query, and
// appends both to the scene. Returns item's query.
Query::Ptr addWithNewQuery(Viewer& v, const std::shared_ptr<SceneItem>& item,
                           const std::shared_ptr<SceneItem>& twin, int accessIndex, const Volume::Ptr& volume,
                           bool kd) {
  Query::Ptr query = v.createQuery(accessIndex, volume, kd);
  Query::Ptr twinQuery = twin ? v.createQuery(accessIndex, volume, false) : nullptr;
  item->query = query;
  v.queries[query].push_back(item);
  if (twin) twin->query = twinQuery;
  // The entry is written even when twinQuery is null: it records that this query has no inset
  // partner, and addItem later drops the twin of an item that shares the query.
  v.insetQueries[query] = twinQuery;
  v.addItem(item, twin, nullptr);
  return query;
}

// Asks a slice of the axis of query and of its inset query, when there is
// one.
void setSliceQueries(const Query::Ptr& query, const std::shared_ptr<SceneItem>& twin, int axis) {
  query->setSliceQuery(axis);
  if (twin && twin->query) twin->query->setSliceQuery(axis);
}

}  // namespace

std::shared_ptr<SceneItem> Viewer::addItem(std::shared_ptr<SceneItem> item, std::shared_ptr<SceneItem> twin,
                                           std::shared_ptr<SceneItem> sibling) {
  items.push_back(item);
  if (sibling) {
    // The sibling's query must not be null; the add operations test it before they pass a sibling.
    // Listing the item under the query keeps deleteSelected from stopping it until its last user
    // is gone.
    item->query = sibling->query;
    queries[sibling->query].push_back(item);
    // The new twin shows the twin query of the shared query; the entry is
    // never overwritten, and without a twin query there is no twin.
    auto entry = insetQueries.find(sibling->query);
    if (entry == insetQueries.end()) entry = insetQueries.emplace(sibling->query, nullptr).first;
    if (twin && !entry->second) twin.reset();
    if (twin) twin->query = entry->second;
  }
  if (twin) insetItemList.push_back(twin);
  // Each item gets an entry, null when it has no twin, so a lookup has to check the value as well
  // as the key; insetItemList holds just the real twins.
  insetItems[item] = twin;
  sortItems();
  return item;
}

void Viewer::sortItems() {
  if (items.size() < 2) return;
  // glRenderItems draws in this order, so volume renders come last, after the rest. The partition
  // is stable: volume A, slice B, contour C, volume D become B, C, A, D.
  std::stable_partition(items.begin(), items.end(), [](const std::shared_ptr<SceneItem>& i) {
    return !std::dynamic_pointer_cast<VolumeRender>(i->render);
  });
}

std::shared_ptr<SceneItem> Viewer::addSlicer(int volumeIndex, std::shared_ptr<SceneItem> sibling,
                                             int accessIndex, int axis) {
  Volume::Ptr volume = volumeWithFile(*this, volumeIndex);
  if (!volume) return nullptr;
  selectNone();
  auto item = std::make_shared<SliceItem>(std::make_shared<SliceRender>(&gl), nullptr);
  std::shared_ptr<SliceItem> twin;
  if (pip.insetSupport) twin = std::make_shared<SliceItem>(std::make_shared<SliceRender>(&gl), nullptr);
  // The default palette applies to 3-D data sets alone, and 0 stands for none.
  if (defaultPalette != 0 && KolvaGetPointDim(volume->vf) == 3) {
    applyPalette(*item->render, defaultPalette);
    if (twin) applyPalette(*twin->render, defaultPalette);
  }
  // A shared query keeps the axis it has: axis and accessIndex are used just for a new one.
  if (sibling && isSliceQuery(sibling->query)) {
    KOLVA_LOG("VIEWER", "INFO", "addSlicer, using query from sibling renderer.");
    return addItem(item, twin, sibling);
  }
  KOLVA_LOG("VIEWER", "INFO", "addSlicer, Creating new Query");
  Query::Ptr query = addWithNewQuery(*this, item, twin, accessIndex, volume, false);
  // Clamped to the three axes: -1 becomes 0 and 7 becomes 2.
  setSliceQueries(query, twin, std::min(2, std::max(0, axis)));
  return item;
}

std::shared_ptr<SceneItem> Viewer::addKdRender(int volumeIndex, std::shared_ptr<SceneItem> /*sibling*/,
                                               int accessIndex) {
  Volume::Ptr volume = volumeWithFile(*this, volumeIndex);
  if (!volume) return nullptr;
  selectNone();
  // A 2-D data set is shown as a slice of axis 2. The item's query is a kd query, while the
  // twin's, if there is one, is a plain query, as addWithNewQuery makes it.
  if (KolvaGetPointDim(volume->vf) == 2) {
    auto item = std::make_shared<SliceItem>(std::make_shared<SliceRender>(&gl), nullptr);
    std::shared_ptr<SliceItem> twin;
    if (pip.insetSupport) twin = std::make_shared<SliceItem>(std::make_shared<SliceRender>(&gl), nullptr);
    KOLVA_LOG("VIEWER", "INFO", "addKdRender, Creating new Query.");
    Query::Ptr query = addWithNewQuery(*this, item, twin, accessIndex, volume, true);
    setSliceQueries(query, twin, 2);
    return item;
  }
  // The kd volume is added without a twin, so the inset would have nothing of it to show and is
  // switched off.
  pip.enabled = false;
  auto item = std::make_shared<VolumeItem>(std::make_shared<VolumeRender>(&gl, pixelsPerRender), nullptr);
  KOLVA_LOG("VIEWER", "INFO", "addKdRender, Creating new Query.");
  addWithNewQuery(*this, item, nullptr, accessIndex, volume, true)->setBoxQuery(0.5);
  return item;
}

std::shared_ptr<SceneItem> Viewer::addVolumeRender(int volumeIndex, std::shared_ptr<SceneItem> sibling,
                                                   int accessIndex, double scale) {
  Volume::Ptr volume = volumeWithFile(*this, volumeIndex);
  if (!volume) return nullptr;
  selectNone();
  auto item = std::make_shared<VolumeItem>(std::make_shared<VolumeRender>(&gl, pixelsPerRender), nullptr);
  std::shared_ptr<VolumeItem> twin;
  if (pip.insetSupport)
    twin = std::make_shared<VolumeItem>(std::make_shared<VolumeRender>(&gl, pixelsPerRender), nullptr);
  if (defaultPalette != 0 && KolvaGetPointDim(volume->vf) == 3) {
    applyPalette(*item->render, defaultPalette);
    if (twin) applyPalette(*twin->render, defaultPalette);
  }
  // Looser than isPlainBoxQuery: a kd query passes, as addKdRender itself feeds one to a
  // VolumeRender. With a shared query, scale has no effect.
  if (sibling && sibling->query && !isSliceQuery(sibling->query)) {
    KOLVA_LOG("VIEWER", "INFO", "addVolumeRender, using query from sibling renderer.");
    return addItem(item, twin, sibling);
  }
  KOLVA_LOG("VIEWER", "INFO", "addVolumeRender, Creating new Query.");
  addWithNewQuery(*this, item, twin, accessIndex, volume, false)->setBoxQuery(scale);
  return item;
}

std::shared_ptr<SceneItem> Viewer::addIsoContour(int volumeIndex, std::shared_ptr<SceneItem> sibling,
                                                 int accessIndex, double scale) {
  Volume::Ptr volume = volumeWithFile(*this, volumeIndex);
  if (!volume) return nullptr;
  selectNone();
  // Just the item gets a GUI. The twin is created with null, since the selection, which shows and
  // hides GUIs, holds scene items and not twins.
  auto item = std::make_shared<IsoItem>(
      std::make_shared<IsoRender>(&gl, marchingCubeVerticesPerRender, verticesPerRender),
      IsoRenderGui::getInstance(this));
  std::shared_ptr<IsoItem> twin;
  if (pip.insetSupport)
    twin = std::make_shared<IsoItem>(
        std::make_shared<IsoRender>(&gl, marchingCubeVerticesPerRender, verticesPerRender), nullptr);
  if (sibling && isPlainBoxQuery(sibling->query)) {
    KOLVA_LOG("VIEWER", "INFO", "addIsoContour, using query from sibling renderer.");
    return addItem(item, twin, sibling);
  }
  KOLVA_LOG("VIEWER", "INFO", "addIsoContour, Creating new Query.");
  addWithNewQuery(*this, item, twin, accessIndex, volume, false)->setBoxQuery(scale);
  return item;
}

std::shared_ptr<SceneItem> Viewer::addJoinTree(int volumeIndex, std::shared_ptr<SceneItem> sibling,
                                               int accessIndex, int ordering) {
  Volume::Ptr volume = volumeWithFile(*this, volumeIndex);
  if (!volume) return nullptr;
  selectNone();
  auto item = std::make_shared<JTreeItem>(std::make_shared<JTreeRender>(&gl, ordering == 1),
                                          JTreeRenderGui::getInstance(this));
  // A join tree shares neither the query of a slice renderer nor a kd query; it then makes its own
  // with a scale of 1.0.
  if (sibling && !std::dynamic_pointer_cast<SliceRender>(sibling->render) &&
      isPlainBoxQuery(sibling->query)) {
    KOLVA_LOG("VIEWER", "INFO", "addJoinTree, using query from sibling renderer.");
    return addItem(item, nullptr, sibling);
  }
  KOLVA_LOG("VIEWER", "INFO", "addJoinTree, Creating new Query.");
  addWithNewQuery(*this, item, nullptr, accessIndex, volume, false)->setBoxQuery(1.0);
  return item;
}

std::shared_ptr<SceneItem> Viewer::addCenterlines(std::shared_ptr<Centerlines> graph) {
  selectNone();
  // The item has no query, so setData, picking and the query commands pass it by and it draws in
  // world coordinates. Item and twin are given the same graph.
  auto item = std::make_shared<CenterlinesItem>(std::make_shared<CenterlinesRender>(&gl, graph), nullptr);
  std::shared_ptr<CenterlinesItem> twin;
  if (pip.insetSupport)
    twin = std::make_shared<CenterlinesItem>(std::make_shared<CenterlinesRender>(&gl, graph), nullptr);
  return addItem(item, twin, nullptr);
}

bool Viewer::deleteSelected() {
  if (selection.empty()) return false;
  std::vector<Query::Ptr> stopped;
  for (const std::shared_ptr<SceneItem>& item : selection) {
    item->hideGui();
    if (!item->query) continue;
    auto entry = queries.find(item->query);
    if (entry == queries.end()) continue;
    // A query is stopped when its last item leaves. Of two items sharing one, deleting the first
    // leaves the query running; if both are selected, the second pass of the loop stops it.
    entry->second.remove(item);
    if (!entry->second.empty()) continue;
    stopped.push_back(entry->first);
    auto twin = insetQueries.find(entry->first);
    if (twin != insetQueries.end() && twin->second) stopped.push_back(twin->second);
  }
  // Stopped queries end their passes together before any is waited for.
  for (const Query::Ptr& q : stopped) q->abort();
  // Waiting comes before the maps let go of the queries and the items are removed, so no pass is
  // still running on them.
  for (const Query::Ptr& q : stopped) q->state.wait(Query::Idle, "deleteSelected");
  for (const Query::Ptr& q : stopped) {
    queries.erase(q);
    insetQueries.erase(q);
  }

  CanvasPeer* context = canvas ? canvas->peer : nullptr;
  if (context) context->makeCurrent();
  for (const std::shared_ptr<SceneItem>& item : selection) {
    std::shared_ptr<SceneItem> twin;
    auto it = insetItems.find(item);
    if (it != insetItems.end()) {
      // Copied out before the entry is erased, because it is needed below to find the twin in
      // insetItemList.
      twin = it->second;
      insetItems.erase(it);
    }
    items.erase(std::remove(items.begin(), items.end(), item), items.end());
    if (twin)
      insetItemList.erase(std::remove(insetItemList.begin(), insetItemList.end(), twin), insetItemList.end());
  }
  if (context) context->release();

  // Comes after the loops, which walk the selection; it also drops the selection's hold on the
  // deleted items.
  selectNone();
  redisplay(true);
  // The vector has kept the stopped queries alive during the removal and lets go of them last,
  // when the items that point at them are already out of the selection.
  stopped.clear();
  return true;
}

bool Viewer::setField(const std::vector<Query::Ptr>& targets, const KolvaField* field) {
  if (targets.empty() || !field) return false;
  for (const Query::Ptr& q : targets) {
    q->requested.field = field->name;
    // The pass in progress was started for the old field, so it is ended here together with that
    // of the inset.
    abortWithInset(q);
    q->requested.changed = true;
  }
  return true;
}

bool Viewer::setPalette(const std::vector<std::shared_ptr<SceneItem>>& targets, int kind) {
  // Kinds run from 1 to 13; 0, which addSlicer and addVolumeRender read as no default palette, is
  // refused.
  if (kind < 1 || kind > 13 || targets.empty()) return false;
  for (const std::shared_ptr<SceneItem>& item : targets) {
    applyPalette(*item->render, kind);
    // Colours already drawn come from the old table, so item and twin start their images over.
    item->render->restartDraw();
    if (std::shared_ptr<SceneItem> twin = shownInsetItem(item)) {
      applyPalette(*twin->render, kind);
      twin->render->restartDraw();
    }
  }
  redisplay(true);
  return true;
}

namespace {

void stepTime(Viewer& v, const Query::Ptr& q, float time) {
  q->requested.time = time;
  v.abortWithInset(q);
  q->requested.changed = true;
}

}  // namespace

bool Viewer::timeForward() {
  std::vector<Query::Ptr> targets = getTargetQueries();
  if (targets.empty()) return false;
  // Each query steps from its own time: targets at 3 and 7 go to 4 and 8.
  for (const Query::Ptr& q : targets) stepTime(*this, q, q->requested.time + 1.0f);
  return true;
}

bool Viewer::timeBackward() {
  std::vector<Query::Ptr> targets = getTargetQueries();
  if (targets.empty()) return false;
  for (const Query::Ptr& q : targets) stepTime(*this, q, q->requested.time - 1.0f);
  return true;
}

bool Viewer::setTime(float time, int index) {
  std::vector<Query::Ptr> targets = getTargetQueries();
  // The index counts within getTargetQueries, so the query it means changes with the selection.
  if (targets.empty() || index < 0 || index >= int(targets.size())) return false;
  stepTime(*this, targets[size_t(index)], time);
  redisplay(true);
  return true;
}

bool Viewer::setNumberOfLevels(int n) {
  numberOfLevels = n;
  // At least 1 is requested: 0 or -3 gives 1, while numberOfLevels keeps n as given.
  for (const Query::Ptr& q : getTargetQueries()) q->requested.levelFactor = std::max(n, 1);
  return true;
}

std::vector<Query::Ptr> Viewer::getTargetQueries() {
  std::vector<Query::Ptr> out;
  // No selection means the command goes to all queries of the scene.
  if (selection.empty()) {
    for (auto& entry : queries) out.push_back(entry.first);
    return out;
  }
  // A set, so a query shared by several selected items comes out once; listed twice, timeForward
  // would advance it by 2.
  std::set<Query::Ptr> seen;
  for (const std::shared_ptr<SceneItem>& item : selection)
    if (item->query) seen.insert(item->query);
  out.assign(seen.begin(), seen.end());
  return out;
}

std::vector<std::shared_ptr<SceneItem>> Viewer::getTargetItems() {
  // Returned by value, so a caller may go on using the list after items changes.
  if (selection.empty()) return items;
  return std::vector<std::shared_ptr<SceneItem>>(selection.begin(), selection.end());
}

}  // namespace KolvaCpp

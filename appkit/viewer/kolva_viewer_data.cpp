// Opening data sets: IDX data sets with their configuration, meta IDX
// files, centre-line files, the open dialog and the url box.
#include "appkit/camera/kolva_camera_lookat.h"
#include "appkit/render/kolva_isorender.h"
#include "appkit/utils/kolva_centerlines.h"
#include "appkit/utils/kolva_palette.h"
#include "appkit/viewer/kolva_viewer.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_utils.h"
#include "kernel/net/kolva_url.h"

namespace KolvaCpp {

// The suffix of the name decides the path: ".midx" hands over to openMetaIdx, which calls back
// here for its entries, ".swc" adds centre lines without a volume, and the rest is opened as IDX.
// Null does not always mean failure, since the ".midx" path returns it too.
std::shared_ptr<SceneItem> Viewer::setDataset(const std::string& url, const std::string& renderKind,
                                              bool replace) {
  // The scene's queries stop reading; they are not marked changed.
  for (auto& entry : queries) abortWithInset(entry.first);
  // This happens before the new data is read, so a failed open with replace leaves an empty scene,
  // not the former one.
  if (replace) resetScene();

  if (Utils::endsWith(url, ".midx", false)) {
    openMetaIdx(url, replace);
    return nullptr;
  }
  if (Utils::endsWith(url, ".swc", false)) {
    std::shared_ptr<Centerlines> graph = Centerlines::load(Url(url).path);
    if (!graph) return nullptr;
    std::shared_ptr<SceneItem> item = addCenterlines(graph);
    refreshMenu();
    camera->updateMatrices();
    return item;
  }

  auto volume = std::make_shared<Volume>();
  volume->name = url;
  setUrl(url);
  StringTree::Ptr node = getDatasetConfig(url, true);
  // A name without a configuration node gets an empty node here, and the name itself then serves
  // as the url.
  Url u(node->readString("url", url));
  if (!u.isValid()) return nullptr;
  volume->url = u;
  const bool kd = !node->readString("kdquery", "").empty() || !u.getParam("kdquery", "").empty();
  // The volume joins the list only after its file is open, so a failure adds no entry and the
  // index below is that of a usable volume.
  if (!volume->setFile(readidx(u, peerTimeoutMs))) return nullptr;
  volumes.push_back(volume);
  const int index = static_cast<int>(volumes.size()) - 1;

  // With replace the box is assigned, not united, because resetScene left the cube from -1 to 1 in
  // it, which would enlarge the box of a small data set.
  sceneBox = replace ? volume->getWorldBox() : sceneBox.getUnion(volume->getWorldBox());
  const int dims = KolvaGetPointDim(volume->vf);
  // Appending keeps the present camera, so a two-dimensional data set added to a look-at scene is
  // seen through the look-at camera.
  if (replace || !camera) {
    camera = createCamera(dims == 2 ? Camera::Ortho : Camera::LookAt);
    camera->setViewport(0, 0, canvas->getWidth(), canvas->getHeight());
    camera->guessPosition(volume->getWorldBox(), -1);
  }
  if (replace) {
    KOLVA_LOG("VIEWER", "INFO", "Changing the dataset to [%s]", volume->name.c_str());
  } else {
    KOLVA_LOG("VIEWER", "INFO", "Appending dataset [%s]", volume->name.c_str());
  }

  // Must come before the settings are read, so that attributes of the viewer node, such as
  // auto-refresh="true", take effect for this data set.
  node->copyAttributes(config);
  DatasetSettings settings;
  settings.read(node, kd, dims);
  // These members exist once per viewer, so the data set opened last sets them for the whole
  // scene, appended or not.
  waitCoarse = settings.waitCoarse;
  autoRefresh = settings.autoRefresh;
  verticesPerRender = settings.verticesPerRender;
  pixelsPerRender = settings.pixelsPerRender;
  marchingCubeVerticesPerRender = settings.marchingCubeVerticesPerRender;
  defaultPalette = settings.defaultPalette;
  numberOfLevels = settings.numberOfLevels;
  enableRightClickZoom = settings.enableRightClickZoom;
  marelFlag = settings.marel ? 1 : 0;

  pip.readSettings(dims == 2 ? node->findChild("pip") : nullptr);
  // Set after readSettings so that the dimensions and the kd choice have the last word on whether
  // the inset shows.
  pip.enabled = dims == 2 && !kd;
  ruler.readSettings(nullptr);
  StringTree::Ptr rulerNode = node->findChild("ruler");
  if (dims != 3 && rulerNode) ruler.readSettings(rulerNode);

  if (settings.mirrorX) camera->mirrorX();
  if (settings.mirrorY) camera->mirrorY();

  std::shared_ptr<SceneItem> item;
  // A kd data set with two or three dimensions ignores renderKind: even "iso" gives a kd render
  // here.
  if (kd && (dims == 2 || dims == 3)) {
    item = addKdRender(index, nullptr, 0);
    if (item && item->query) item->query->requested.changed = true;
  } else if (renderKind.empty() || renderKind == "slice") {
    item = addSlicer(index, nullptr, 0, 2);
  } else if (renderKind == "kdquery") {
    item = addKdRender(index, nullptr, 0);
  } else if (renderKind == "iso") {
    item = addIsoContour(index, nullptr, 0, 0.5);
  } else if (renderKind == "vol") {
    item = addVolumeRender(index, nullptr, 0, 0.5);
  } else if (renderKind == "mtsur") {
    item = addJoinTree(index, nullptr, 0, 0);
  } else if (renderKind == "mtsub") {
    item = addJoinTree(index, nullptr, 0, 1);
  }

  refreshMenu();
  std::vector<Query::Ptr> targets = getTargetQueries();
  if (!targets.empty()) {
    const KolvaFile* vf = targets.front()->vf;
    Slider* slider = peer ? timeSlider : nullptr;
    // A file with one time step, such as from 0 to 0, has nothing to slide over and hides the
    // slider.
    if (slider && vf && vf->time_to > vf->time_from) {
      slider->sliderListener = static_cast<SliderListener*>(this);
      slider->setVisible(true);
      slider->setRange(vf->time_from, vf->time_to, 1);
    } else if (slider) {
      slider->setVisible(false);
    }
    if (peer) {
      peer->relayout();
      redisplay(true);
    }
  }
  camera->updateMatrices();
  return item;
}

// An entry may name another meta file, which comes back here through setDataset. Once enter has
// accepted the url, every way out must call leave, or the nesting record keeps a file that is no
// longer being read.
void Viewer::openMetaIdx(const std::string& url, bool replace) {
  if (!metaIdxNesting.enter(url)) return;
  MetaIdx file;
  if (!file.read(url)) {
    metaIdxNesting.leave();
    return;
  }
  // Drops the cube set by resetScene, which would otherwise stay in the unions made for the
  // entries.
  if (replace) sceneBox = Box3d::invalid();
  bool cameraApplied = false;
  for (const MetaIdx::Item& entry : file.items) {
    if (entry.kind == MetaIdx::Item::Camera) {
      auto look = std::dynamic_pointer_cast<LookAtCamera>(camera);
      // A camera entry counts only when the file replaces the scene; an appended file leaves the
      // user's view alone.
      if (!replace || !look) continue;
      look->setViewport(0, 0, canvas->getWidth(), canvas->getHeight());
      MetaIdx::applyCamera(entry.node, *look);
      cameraApplied = true;
      continue;
    }

    // Always appends, even when the file replaces the scene: passing true would empty the scene
    // again and drop the entries opened before this one.
    std::shared_ptr<SceneItem> item = setDataset(entry.url, entry.render, false);
    if (!item) {
      KOLVA_LOG("Viewer", "INFO", "Problem loading %s", entry.url.c_str());
      continue;
    }
    setPalette({item}, Palette::kindFromName(entry.palette));
    if (entry.render == "iso") {
      // The cast is needed because the entry's render text is only a request; a kd data set does
      // not follow it.
      if (auto iso = std::dynamic_pointer_cast<IsoRender>(item->render)) {
        if (entry.hasColor) iso->setColor(entry.color.r, entry.color.g, entry.color.b, entry.color.a);
        if (entry.hasThreshold) iso->setIsoValue(entry.threshold);
      }
    }
    // A centre-line item has no query, no data set and no field.
    if (!item->query || !item->query->volume) continue;
    Volume::Ptr volume = item->query->volume;
    const KolvaField* field = KolvaFindField(volume->vf, entry.field.c_str());
    if (!field) {
      KOLVA_LOG("Viewer", "INFO", "error invalid field (%s) specified for %s", entry.field.c_str(),
                entry.url.c_str());
    } else {
      setField({item->query}, field);
    }
    setVolumeMatrix(*volume, entry.transform);
    // The union in setDataset was made before the placement was set, so the box is extended again
    // with the present one.
    sceneBox = sceneBox.getUnion(volume->getWorldBox());
  }
  // Waits for the end of the loop, when the box covers all entries, and is skipped when the file
  // gave a camera, which it would overwrite.
  if (replace && !cameraApplied) camera->guessPosition(sceneBox, -1);
  metaIdxNesting.leave();
}

bool Viewer::setVolumeMatrix(Volume& volume, const Matrix& m) {
  // Checked before the volume is touched, so a refused matrix leaves it unchanged and the caller
  // can go on using its world box.
  if (!m.isValid()) {
    KOLVA_LOG("VIEWER", "ERROR", "the placement of %s is not finite; it keeps its old one",
              volume.name.c_str());
    return false;
  }
  volume.setMatrix(m);
  return true;
}

// False means the dialog gave no path; true says only that a file was chosen, not that it opened.
bool Viewer::openFile(bool replace) {
  std::string path = browseFileToOpen("Choose a file to open...", "*.idx;*.midx;*.xml;*.swc");
  if (path.empty()) return false;
  path = Utils::replaceAll(path, "\\", "/");
  if (!Utils::startsWith(path, "/")) path = "/" + path;
  setDataset("file://" + path, "", replace);
  return true;
}

// The empty render kind gives a slicer, unless the data set is a kd one or the suffix selects
// another path.
void Viewer::openUrl(const std::string& url) { setDataset(url, "", true); }

}  // namespace KolvaCpp

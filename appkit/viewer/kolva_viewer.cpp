// The Viewer as a whole: construction and destruction, the scene reset, the
// debug frustum, the "Time" slider and the ruler switches.
#include "appkit/viewer/kolva_viewer.h"

#include "appkit/render/kolva_isorendergui.h"
#include "appkit/utils/kolva_font.h"
#include "appkit/utils/kolva_jtreerendergui.h"
#include "kernel/core/kolva_application.h"
#include "kernel/net/kolva_url.h"
#include "opengl/kolva_texture.h"

namespace KolvaCpp {

Viewer::Viewer(const std::string& title, int width, int height, bool insetSupport, int64_t peerTimeout)
    : Window(title, width, height), peerTimeoutMs(peerTimeout) {
  canvas = new Canvas();
  canvas->eventListener = static_cast<EventListener*>(this);
  pip.insetSupport = insetSupport;
  createGlobalCheckBox();
  resetScene();

  timer = new Timer();
  timer->eventListener = static_cast<EventListener*>(this);
  if (peer) setCanvas(canvas);

  timeSlider = new Slider("Time", 0, false, false);
  timeSlider->setSizes(80, -1, 80, 20, 20, 20);
  timeSlider->setVisible(false);
  if (peer) {
    addToPane(timeSlider, 3, true);
  } else {
    orphans.emplace_back(timeSlider);
  }

  config = Application::instance ? Application::instance->getConfig() : nullptr;
  config = config ? config->findChild("viewer") : nullptr;
  if (!config) config = std::make_shared<StringTree>("viewer");

  std::vector<std::string> entries = DatasetConfig::prepare(config);
  if (peer && urlBox) {
    for (const std::string& entry : entries) urlBox->addItem(entry);
  }
  if (!entries.empty()) Viewer::setDataset(DatasetConfig::firstName(config), "", true);

  if (peer) peer->refreshMenu();
  timer->start(16);
}

Viewer::~Viewer() {
  // Queries that are still reading stop before their threads are joined.
  for (auto& entry : queries) entry.first->abort();
  for (auto& entry : insetQueries)
    if (entry.second) entry.second->abort();
  items.clear();
  insetItems.clear();
  insetItemList.clear();
  queries.clear();
  insetQueries.clear();
  selection.clear();

  debugFrustum.reset();
  delete canvas;
  canvas = nullptr;
  delete timer;
  timer = nullptr;
  volumes.clear();

  IsoRenderGui::releaseInstance();
  // The join-tree panel of this window lets go of its render (and the
  // render's worker), and goes: its widgets belong to this window's panes,
  // which go with the window, so a later window builds a panel of its own.
  if (JTreeRenderGui* panel = JTreeRenderGui::instance) {
    panel->setRender(Render::Ptr());
    if (panel->window == this) {
      JTreeRenderGui::instance = nullptr;
      delete panel;
    }
  }
  orphans.clear();
}

StringTree::Ptr Viewer::getDatasetConfig(const std::string& name, bool verbose) {
  return DatasetConfig::find(config, name, verbose);
}

void Viewer::resetScene() {
  camera = createCamera(Camera::LookAt);
  camera->setViewport(0, 0, canvas ? canvas->getWidth() : 0, canvas ? canvas->getHeight() : 0);
  sceneBox = Box3d(-1, -1, -1, 1, 1, 1);
  camera->guessPosition(sceneBox, -1);
  currentVolume = 0;
  clearDebugFrustum();
  selectAll();
  deleteSelected();
  volumes.clear();
  pip.readSettings(nullptr);
  ruler.readSettings(nullptr);
  globalMode = false;
  gestureKind = 0;
}

bool Viewer::createDebugFrustum() {
  if (debugFrustum) return false;
  debugFrustum.reset(new Frustum(camera->frustum));
  for (auto& entry : queries) {
    abortWithInset(entry.first);
    entry.first->requested.changed = true;
  }
  return true;
}

void Viewer::onSliderChanged(Slider* slider) { setTime(float(slider->getValue()), 0); }

bool Viewer::showRuler() {
  ruler.enabled = true;
  redisplay(true);
  return true;
}

bool Viewer::hideRuler() {
  ruler.enabled = false;
  redisplay(true);
  return true;
}

void Viewer::setGlobal(bool value) { globalMode = value; }

}  // namespace KolvaCpp

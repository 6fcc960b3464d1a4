// Viewer: the main window of the viewer program. One object owns everything
// the viewer shows and drives: the OpenGL state, the drawing canvas, the
// camera, the open data sets (volumes), the scene items with their queries
// and their picture-in-picture twins, the selection and its manipulator,
// the ruler, the corner inset, the mouse state, the 16 ms timer, the "Time"
// slider and the "Global" check box (the "url" box is the Window's).
//
// The data loop: on every tick refresh() restarts the queries marked
// changed (by input, commands or a view change) with the current view and
// gives every idle query leave for one further pass; query threads only
// raise the two request flags (queryProgress); the frame (glRender),
// drawn in the tick when one is due, hands new query results to the renders
// and draws the scene and its overlays.
//
// Ownership: scene items own their render and share their query; the maps
// hold every query of the scene with the items it feeds and its inset twin.
// The canvas and the timer belong to the viewer; the slider, the check box
// and the url box to the window peer's panes. ramCache is the one RAM cache
// shared by every query whose access configuration names one, for every data
// set the viewer opens (it keeps their blocks apart).
//
// Waits on peers: opening a remote data set (readidx), a remote query's
// session and the wait for a coarse first pass ("wait-coarse") block the
// message thread; every such wait ends after peerTimeoutMs without a byte
// from the server.
//
// Threading: everything runs on the message thread, except the progress
// calls of the queries (queryProgress, on their threads), which only write
// the two request flags (atomics).
#ifndef KOLVA_APPKIT_VIEWER_VIEWER_H
#define KOLVA_APPKIT_VIEWER_VIEWER_H

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "appkit/camera/kolva_camera.h"
#include "appkit/render/kolva_render.h"
#include "appkit/utils/kolva_manipulator.h"
#include "appkit/utils/kolva_ruler.h"
#include "appkit/viewer/kolva_viewer_config.h"
#include "appkit/viewer/kolva_viewer_metaidx.h"
#include "appkit/viewer/kolva_viewer_pip.h"
#include "db/access/kolva_access.h"
#include "db/kolva_volume.h"
#include "db/query/kolva_query.h"
#include "gui/kolva_event.h"
#include "gui/kolva_widget.h"
#include "kernel/core/kolva_geometry.h"
#include "kernel/core/kolva_stringtree.h"
#include "opengl/kolva_gl.h"

namespace KolvaCpp {

class Centerlines;
class FontRender;
class Texture;

// One thing of the scene: a render, the query that feeds it (none for
// centre lines; several items may share one) and the program-wide panel
// that edits it while it is the only selected item.
class SceneItem {
 public:
  using Ptr = std::shared_ptr<SceneItem>;

  virtual ~SceneItem() = default;
  // Stores the flag; false also hides the panel.
  virtual void setVisible(bool value) {
    visible = value;
    if (!value) hideGui();
  }
  // The base has no panel to show or hide.
  virtual void showGui() {}
  virtual void hideGui() {}

  Query::Ptr query;     // may be empty
  Render::Ptr render;   // owned (a panel may share it)
  Gui* gui = nullptr;   // not owned; null for most kinds and for every twin
  bool visible = true;  // drawn in the main view
};

// A scene item whose render is of kind R, with a panel of kind G or none.
template <class R, class G>
class GenericSceneItem : public SceneItem {
 public:
  GenericSceneItem(std::shared_ptr<R> r, G* panel) : typed(std::move(r)) {
    render = typed;
    gui = panel;
  }
  // With a panel: attaches the render to it and shows it.
  void showGui() override {
    if (!gui) return;
    gui->setRender(render);
    gui->setEnabled(true);
  }
  // With a panel: detaches it and hides it.
  void hideGui() override {
    if (!gui) return;
    gui->setRender(Render::Ptr());
    gui->setEnabled(false);
  }

  std::shared_ptr<R> typed;  // the render, as its own kind
};

class Viewer : public Window,
               public QueryListener,
               public EventListener,
               public CheckBoxListener,
               public SliderListener {
 public:
  // Command ids of the menus (families: the first id of the range).
  enum Command {
    CmdExit = 1,
    CmdOpenNew = 2,
    CmdOpenAdditional = 3,
    CmdAutoRefresh = 4,
    CmdRefreshNow = 5,
    CmdDebugFrustum = 6,
    CmdWaitCoarse = 7,
    CmdPictureInPicture = 8,
    CmdFitBest = 9,
    CmdAxisX = 10,
    CmdAxisY = 11,
    CmdAxisZ = 12,
    CmdSelectNone = 13,
    CmdSelectAll = 14,
    CmdSelectNext = 15,
    CmdSelectPrevious = 16,
    CmdDelete = 17,
    CmdMirrorX = 18,
    CmdMirrorY = 19,
    CmdField = 100,            // + field index 0..98
    CmdPalette = 200,          // + kind - 1, kinds 1..13
    CmdLevels = 300,           // + levels - 1, levels 1..6
    CmdAddSlicer = 400,        // + access index 0..8
    CmdAddVolumeRender = 410,  // + access index
    CmdAddIsoContour = 420,
    CmdAddMaxima = 430,
    CmdAddMinima = 440,
    CmdVolume = 500  // + data set index
  };
  static constexpr int kMaxFieldCommands = 99;
  static constexpr int kMaxAccessCommands = 9;
  // The revision this viewer is; a peer announcing a newer one makes the
  // viewer show the old-version notice.
  static constexpr int kRevision = 8746;

  // The window (title, width, height), the canvas, the "Global" check box,
  // the scene reset, the timer, the "Time" slider, the configuration node
  // "viewer" (its data set urls normalised, the url box filled), the first
  // configured data set opened, the menu, the timer started at 16 ms.
  // insetSupport: the viewer shows the picture-in-picture inset.
  // peerTimeout: bound of every wait on a data server, in milliseconds.
  Viewer(const std::string& title, int width, int height, bool insetSupport,
         int64_t peerTimeout = kDefaultPeerTimeout);
  // Releases the scene (every query thread ends), the canvas, the timer,
  // the volumes and the iso-surface panel; detaches the join-tree panel.
  ~Viewer() override;

  static constexpr int64_t kDefaultPeerTimeout = 60000;

  // ---- Window
  void close() override;
  void redisplay(bool restart) override;
  MenuItem getMenu() override;
  MenuCommand getCommand(int id) override;
  bool performCommand(int id) override;
  void openUrl(const std::string& url) override;

  // ---- The viewer's own operations, in slot order
  virtual void glRender();
  virtual void refresh();
  virtual std::shared_ptr<SceneItem> getSelectedItem();
  virtual std::shared_ptr<SceneItem> addSlicer(int volumeIndex, std::shared_ptr<SceneItem> sibling,
                                               int accessIndex, int axis);
  virtual std::shared_ptr<SceneItem> addKdRender(int volumeIndex, std::shared_ptr<SceneItem> sibling,
                                                 int accessIndex);
  virtual std::shared_ptr<SceneItem> addVolumeRender(int volumeIndex, std::shared_ptr<SceneItem> sibling,
                                                     int accessIndex, double scale);
  virtual std::shared_ptr<SceneItem> addIsoContour(int volumeIndex, std::shared_ptr<SceneItem> sibling,
                                                   int accessIndex, double scale);
  virtual std::shared_ptr<SceneItem> addJoinTree(int volumeIndex, std::shared_ptr<SceneItem> sibling,
                                                 int accessIndex, int ordering);
  virtual std::shared_ptr<SceneItem> addCenterlines(std::shared_ptr<Centerlines> graph);
  virtual bool printHelp();
  virtual std::shared_ptr<SceneItem> setDataset(const std::string& url, const std::string& renderKind,
                                                bool replace);
  virtual bool setField(const std::vector<Query::Ptr>& queries, const KolvaField* field);
  virtual bool setPalette(const std::vector<std::shared_ptr<SceneItem>>& items, int kind);
  virtual bool timeForward();
  virtual bool timeBackward();
  virtual bool setTime(float time, int index);
  virtual bool createDebugFrustum();
  virtual bool clearDebugFrustum();
  virtual bool setNumberOfLevels(int n);
  virtual bool showPictureInPicture();
  virtual bool hidePictureInPicture();
  virtual bool showRuler();
  virtual bool hideRuler();
  virtual bool selectNone();
  virtual bool selectAll();
  virtual bool selectPrevious();
  virtual bool selectNext();
  virtual bool deleteSelected();
  virtual void selectionChanged();
  virtual void viewChanged();
  virtual void stopQueries();
  virtual void setGlobal(bool value);
  virtual void sortItems();
  virtual Query::Ptr createQuery(int accessIndex, Volume::Ptr volume, bool kd);
  virtual void restartDraw();
  virtual void glRenderBoxes();
  virtual void doWork();
  virtual void setData();
  virtual void glRenderDebugFrustum();
  virtual void glRenderManipulator();
  virtual void glRenderSelection();
  virtual void glRenderItems();
  virtual void glRenderPictureInPicture();
  virtual void glRenderMouse();
  virtual void glRenderLogos();
  // The two halves of a frame, for frames that draw between or after them:
  // the scene (data taken, restart, camera matrices, the 3-D helpers when
  // the camera is not orthographic, one pass of work, the items), then the
  // overlays (mouse circles, inset, ruler, logos) on a W x H canvas. The
  // context is current; neither swaps.
  void glRenderScene();
  void glRenderOverlays(int W, int H);

  // ---- QueryListener: redisplay(true). The queries the viewer makes
  // report to queryProgress instead (see there).
  void onQueryProgress(Query* query) override;

  // ---- EventListener
  void onTimer(Timer* source) override;
  void onGLContextCreated(Canvas* source) override;
  void onGLRender(Canvas* source) override;
  void onResized(Widget* source, int width, int height) override;
  bool onKeyPressed(Widget* source, int key) override;
  void onMousePressed(Widget* source, int button, int x, int y) override;
  void onMouseReleased(Widget* source, int button, int x, int y) override;
  void onMouseDoubleClicked(Widget* source, int button, int x, int y) override;
  void onMouseMoved(Widget* source, int button, int x, int y) override;
  void onMouseWheel(Widget* source, double delta, int x, int y) override;
  void onEvent(Widget* source, Event* event) override;

  // ---- CheckBoxListener, SliderListener
  void onCheckBoxClicked(CheckBox* checkBox) override;
  void onSliderChanged(Slider* slider) override;

  // ---- Not virtual
  // Empties the scene: a new look-at camera framing (-1, -1, -1)-(1, 1, 1),
  // no debug frustum, every item and query and volume gone, default inset
  // and ruler settings, no global mode, no gesture.
  void resetScene();
  // The data set's configuration node (DatasetConfig::find below config).
  StringTree::Ptr getDatasetConfig(const std::string& name, bool verbose);
  // Reads a meta IDX file and opens its entries (appended).
  void openMetaIdx(const std::string& url, bool replace);
  // The open dialog, then setDataset with the chosen file's URL.
  bool openFile(bool replace);
  // Appends item (and twin) to the scene, sharing sibling's query.
  std::shared_ptr<SceneItem> addItem(std::shared_ptr<SceneItem> item, std::shared_ptr<SceneItem> twin,
                                     std::shared_ptr<SceneItem> sibling);
  // The scene item a world-space ray hits first, or null.
  std::shared_ptr<SceneItem> pickItem(const Ray& ray);
  // The queries of the selected items (each once, address order), or every
  // query of the scene when nothing is selected.
  std::vector<Query::Ptr> getTargetQueries();
  // The selected items, or every item when nothing is selected.
  std::vector<std::shared_ptr<SceneItem>> getTargetItems();
  // The inset twin of item while the inset shows, else null.
  std::shared_ptr<SceneItem> shownInsetItem(const std::shared_ptr<SceneItem>& item) const;
  // The inset query of q while the inset shows, else null.
  Query::Ptr shownInsetQuery(const Query::Ptr& q) const;
  // Stops q, and its inset query while the inset shows.
  void abortWithInset(const Query::Ptr& q);
  // The "Global" check box: hidden, unchecked, in the top pane.
  void createGlobalCheckBox();
  // D x B x Q of an item with a query: its region's unit square or cube in
  // world space.
  static Matrix itemMatrix(const SceneItem& item);
  // Sets the data set's data-to-world matrix when m is finite; otherwise
  // logs an ERROR and keeps the old one. Answers whether it was set.
  static bool setVolumeMatrix(Volume& volume, const Matrix& m);

  // ---- Members, in the order of construction
  int32_t marelFlag = 0;
  GLState gl;
  std::vector<Volume::Ptr> volumes;
  int32_t currentVolume = 0;
  Canvas* canvas = nullptr;
  Box3d sceneBox{0, 0, 0, 0, 0, 0};
  std::unique_ptr<Frustum> debugFrustum;
  std::vector<std::shared_ptr<SceneItem>> items;
  std::map<Query::Ptr, std::list<std::shared_ptr<SceneItem>>> queries;
  std::shared_ptr<Camera> camera;
  bool outdatedNoticeShown = false;
  std::atomic<bool> redisplayRequested{false};
  std::atomic<bool> restartRequested{false};
  // The listener of every query the viewer makes: raises both flags, as
  // redisplay(true) does. A member rather than the viewer itself, so that a
  // query publishing while the window (or a class derived from it) is being
  // destroyed calls an object that is still whole; the viewer's destructor
  // ends every query before its members go.
  class QueryProgress : public QueryListener {
   public:
    QueryProgress(std::atomic<bool>& redisplay, std::atomic<bool>& restart)
        : redisplay(redisplay), restart(restart) {}
    void onQueryProgress(Query*) override {
      redisplay = true;
      restart = true;
    }

   private:
    std::atomic<bool>& redisplay;
    std::atomic<bool>& restart;
  };
  QueryProgress queryProgress{redisplayRequested, restartRequested};
  bool globalMode = false;
  Ruler ruler;
  PictureInPicture pip;
  bool closing = false;
  std::vector<std::shared_ptr<SceneItem>> insetItemList;
  std::map<Query::Ptr, Query::Ptr> insetQueries;
  std::map<std::shared_ptr<SceneItem>, std::shared_ptr<SceneItem>> insetItems;
  std::shared_ptr<FontRender> modeLabel;
  StringTree::Ptr config;
  // The configuration-derived members: a data set's defaults until one is
  // opened.
  bool autoRefresh = false;
  bool waitCoarse = false;
  int32_t verticesPerRender = 12582912;
  int32_t pixelsPerRender = 67108864;
  int32_t marchingCubeVerticesPerRender = 4194304;
  int32_t defaultPalette = 0;
  int32_t numberOfLevels = 3;
  Manipulator manipulator;
  Matrix manipulatorMatrix;
  std::set<std::shared_ptr<SceneItem>> selection;
  MouseState mouseState;
  bool rightButtonEmulation = false;
  bool enableRightClickZoom = false;
  int32_t gestureKind = 0;
  Timer* timer = nullptr;
  std::shared_ptr<Texture> logoTextures[2];
  Slider* timeSlider = nullptr;
  CheckBox* globalCheckBox = nullptr;
  // The one RAM cache of the viewer's queries.
  Access::Ptr ramCache;
  int64_t peerTimeoutMs;
  MetaIdxNesting metaIdxNesting;
  // Widgets made while the window has no peer (no pane took them).
  std::vector<std::unique_ptr<Component>> orphans;
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_VIEWER_VIEWER_H

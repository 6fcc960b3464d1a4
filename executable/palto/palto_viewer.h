// PaltoViewer: the main window of kolvapalto, the Viewer with the firm's
// tools. It keeps the Viewer's data sets, queries, scene items and render
// passes, replaces the menu bar, the commands and the key map with its own
// and adds four modes: drawing annotation polylines (a), shaping the cell
// grid (g), colouring its cells (c) and measuring distances (m). It also
// shows the text and picture labels of a labels file. PaltoApplication is
// the program's GuiApplication, which creates the window when the toolkit
// has started and deletes it when the toolkit shuts down.
//
// Configuration: the data set's node may carry, besides the Viewer's keys,
//   <measure_tool color="1.0 0.0 0.0 0.8" background="1.0 1.0 1.0 0.8"/>
//   <grid file="grid.txt" locked="true"/>
//   <labels file="labels.xml" show="true"/>
// read each time a data set is opened.
//
// Ownership: the four line widgets belong to the window's side panes (or,
// without a window peer, to the Viewer's orphans); the window touches them
// only while they live. Threading: message thread only.
#ifndef KOLVA_EXECUTABLE_PALTO_VIEWER_H
#define KOLVA_EXECUTABLE_PALTO_VIEWER_H

#include <memory>
#include <string>
#include <vector>

#include "appkit/viewer/kolva_viewer.h"
#include "executable/palto/palto_annotation.h"
#include "executable/palto/palto_cellgrid.h"
#include "executable/palto/palto_labels.h"
#include "gui/kolva_guiapplication.h"

namespace KolvaCpp {

class PaltoViewer : public Viewer, public LabelListener, public ColorSlidersListener {
 public:
  enum Mode { ModeNone = 0, ModeAnnotation = 1, ModeGridEdit = 2, ModeGridColor = 3, ModeMeasureTool = 4 };

  // Command ids of the menus.
  enum Command {
    CmdExit = 1,
    CmdOpenImage = 2,
    CmdSaveAnnotation = 3,
    CmdOpenAnnotation = 4,
    CmdSaveGrid = 5,
    CmdOpenGrid = 6,
    CmdAnnotation = 7,
    CmdGridEdit = 8,
    CmdColorGrid = 9,
    CmdMeasureTool = 10,
    CmdRefreshData = 11,
    CmdRefreshLabels = 12,
    CmdWaitCoarse = 13,
    CmdMirrorX = 14,
    CmdMirrorY = 15,
    CmdPip = 16,
    CmdRuler = 17,
    CmdLabels = 18,
    CmdLevels = 300  // + levels - 1, levels 1..6
  };

  // The Viewer (which opens the first configured data set), then the same
  // data set opened again through this window's setDataset so that the
  // firm's keys are read, the camera mirrored in y and the line widgets
  // placed in the side panes.
  PaltoViewer(const std::string& title, int width, int height);
  ~PaltoViewer() override;

  // ---- Window and Viewer
  MenuItem getMenu() override;
  MenuCommand getCommand(int id) override;
  bool performCommand(int id) override;
  void glRender() override;
  // Viewer::setDataset, then the firm's keys of the data set's node.
  std::shared_ptr<SceneItem> setDataset(const std::string& url, const std::string& renderKind,
                                        bool replace) override;

  // ---- Input
  bool onKeyPressed(Widget* source, int key) override;
  void onMousePressed(Widget* source, int button, int x, int y) override;
  void onMouseReleased(Widget* source, int button, int x, int y) override;
  void onMouseMoved(Widget* source, int button, int x, int y) override;
  // Taps are handled here by mode and never reach the Viewer.
  void onEvent(Widget* source, Event* event) override;
  void onSliderChanged(Slider* slider) override;
  void onColorChanged(ColorSliders* sliders) override;

  // ---- Files (the grid's own messages are CellGrid's)
  bool saveGrid(const std::string& name);
  // On success the mode becomes ModeGridEdit.
  bool loadGrid(const std::string& name);
  bool saveAnnotations(const std::string& name);
  // On success no line is current and the mode becomes ModeAnnotation.
  bool loadAnnotations(const std::string& name);
  // Replaces the labels (SceneLabels::load).
  bool LoadLabels(const std::string& name);

  // ---- Grid operations (CellGrid's, with the scene box for the default)
  void createDefaultGrid();
  void setGridColumns(int32_t n);
  void setGridRows(int32_t n);
  void paintCell(float x, float y);

  // ---- Drawing passes of the frame
  void glRenderLines();
  void glRenderGrid();
  void glRenderLabels();
  // Window overlay (pixels, y down); height: the canvas height.
  void glRenderMeasureTool(int height);
  void glRenderColorLegend(int width, int height);

  // The world point of a window position: the origin of the camera's
  // picking ray, on the near plane.
  Point3d worldPoint(double x, double y);
  // The text shown for a mode ("" for ModeNone).
  static std::string modeName(int mode);

  // ---- Members, in the order of construction
  std::string labelsFile;
  std::vector<SceneLabel> labels;
  bool labelsShown = false;
  Point3d dragAnchor;
  std::string annotationFile;
  std::string gridFile;
  int32_t mode = ModeNone;
  int currentLine = -1;  // index into lines; -1: none
  Color lineColor{1, 1, 1, 1};
  double lineThickness = 1;
  std::vector<AnnotationLine> lines;
  ColorSliders* lineColorSliders = nullptr;
  Button* colorButton = nullptr;
  Slider* thicknessSlider = nullptr;
  Label* thicknessLabel = nullptr;
  int32_t tapCount = 0;
  Point3d measureStart, measureEnd;
  Color measureColor{1, 1, 1, 1};
  Color measureBackground{1, 1, 1, 1};
  std::shared_ptr<FontRender> measureLabel;
  CellGrid grid;
  // The text of the last mode-text change: a mode label made anew (after
  // the OpenGL context was created again) shows it.
  std::string modeText;
  // The line widgets went into the window's panes (they die with its peer).
  bool widgetsInPanes = false;

 private:
  // Commands 7 to 10: the command's mode, or ModeNone when it is active.
  void switchMode(int commandMode);
  // Sets the mode and the mode label's text.
  void setMode(int newMode, const std::string& text);
  void setModeText(const std::string& text);
  // Shows or hides the line widgets (the colour button only with all).
  void showLineWidgets(bool visible, bool withColorButton);
  // The widget when it still lives, else null.
  template <class W>
  W* alive(W* widget) const {
    return widgetsInPanes && !peer ? nullptr : widget;
  }
  void placeLineWidgets();
  // The current line's thickness and colour become the window's.
  void updateCurrentLine();
};

// The program's application object: the main window lives from the
// toolkit's start (onInit) to its shutdown (onShutdown).
class PaltoApplication : public GuiApplication {
 public:
  // Window buttons on, the running executable as the module.
  PaltoApplication();
  ~PaltoApplication() override;

  // Creates the window "Kolva viewer", 1024 x 768.
  void onInit() override;
  // Deletes the window when there is one.
  void onShutdown() override;

  PaltoViewer* mainWindow = nullptr;  // owned
};

}  // namespace KolvaCpp

#endif  // KOLVA_EXECUTABLE_PALTO_VIEWER_H

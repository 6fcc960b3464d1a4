// The firm's viewer: its window (modes, menus, keys, taps, side widgets,
// configuration keys and frame), the application object and main.
#include "executable/palto/palto_viewer.h"

#include <cfloat>
#include <cmath>

#include "appkit/utils/kolva_font.h"
#include "gui/kolva_keys.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_utils.h"
#include "opengl/kolva_gl.h"

namespace KolvaCpp {

namespace {

const char* const kCategory = "PALTO";
const char* const kOverwriteRefused =
    "Attempting to overwrite a modified grid.  Preventing this to avoid losing data";

// A double as a float, saturated to the float range (NaN stays NaN).
float toFloat(double v) {
  // Converting a double outside the float range is undefined behaviour, so the bounds are tested
  // first: 1e39 gives FLT_MAX. NaN fails both comparisons and reaches the cast.
  if (v > FLT_MAX) return FLT_MAX;
  if (v < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(v);
}

}  // namespace

// ---- Construction and destruction

PaltoViewer::PaltoViewer(const std::string& title, int width, int height)
    : Viewer(title, width, height, true) {
  // While the Viewer's constructor runs, a virtual call reaches the Viewer's own setDataset and
  // not the override here, which is why the data set is opened again below. Without the old label,
  // setModeText or glRender builds one in this window's style.
  modeLabel.reset();
  // The first data set node, as the Viewer opened it, now with the firm's
  // keys.
  if (!config->findChildren("dataset", true).empty()) setDataset(DatasetConfig::firstName(config), "", true);
  camera->mirrorY();
  viewChanged();
  placeLineWidgets();
}

// This body runs before the Viewer's destructor. The four line widgets are not deleted here, as
// the panes or the orphans own them.
PaltoViewer::~PaltoViewer() {
  grid.cells.clear();
  measureLabel.reset();
  lines.clear();
  labelsFile.clear();
  annotationFile.clear();
  gridFile.clear();
  labels.clear();
}

void PaltoViewer::placeLineWidgets() {
  // Hands a new widget to its owner. With a peer that is a pane, and widgetsInPanes records that
  // the raw pointers die with the peer, which alive() relies on. Without one the orphans keep the
  // widget, and alive() goes on returning it.
  auto place = [this](Component* c, int pane, bool withResizer) {
    if (peer) {
      peer->addToPane(c, pane, withResizer);
      widgetsInPanes = true;
    } else {
      orphans.emplace_back(c);
    }
  };

  // The button is a disabled colour swatch: onColorChanged paints it in the line colour. It is
  // made before the sliders so that their listener call finds it.
  colorButton = new Button("", Button::TEXT);
  colorButton->setColor(1, 1, 1, 1);
  colorButton->setSizes(40, -1, 40, 30, 30, 30);
  colorButton->setVisible(false);
  colorButton->setEnabled(false);
  place(colorButton, 1, false);

  lineColorSliders = new ColorSliders("LineColorSliders", true, true);
  lineColorSliders->colorSlidersListener = this;
  lineColorSliders->setColor(1, 1, 1, 1, true);
  lineColorSliders->setSizes(60, 60, 60, 65, -1, 115);
  lineColorSliders->setVisible(true);
  place(lineColorSliders, 1, false);

  thicknessLabel = new Label("Line Thickness", false);
  thicknessLabel->setSizes(80, -1, 80, 15, 15, 15);
  thicknessLabel->setVisible(false);
  place(thicknessLabel, 0, true);

  thicknessSlider = new Slider("Thickness", Slider::SINGLE, true, true);
  thicknessSlider->sliderListener = this;
  thicknessSlider->setRange(1, 10, 0.5);
  thicknessSlider->setSizes(80, 80, 80, 50, -1, 115);
  thicknessSlider->setVisible(false);
  place(thicknessSlider, 0, true);
  // The panes take their new contents' sizes now, not at the first resize.
  if (peer) peer->relayout();
}

// ---- Configuration

std::shared_ptr<SceneItem> PaltoViewer::setDataset(const std::string& url, const std::string& renderKind,
                                                   bool replace) {
  std::shared_ptr<SceneItem> item = Viewer::setDataset(url, renderKind, replace);
  StringTree::Ptr node = getDatasetConfig(url, true);

  // The defaults are set first so that a data set without a measure_tool node does not inherit the
  // colours of the one before.
  measureColor = Color(1, 0, 0, 0.8f);
  measureBackground = Color(1, 1, 1, 0.8f);
  if (StringTree::Ptr measure = node->findChild("measure_tool")) {
    measureColor.fromString(measure->readString("color", "1.0 0.0 0.0 0.8"));
    measureBackground.fromString(measure->readString("background", "1.0 1.0 1.0 0.8"));
  }

  if (StringTree::Ptr gridNode = node->findChild("grid")) {
    const std::string file = gridNode->readString("file", "");
    if (grid.gridModified) {
      // The edits keep their file and their lock: s saves them there.
      if (!file.empty()) KOLVA_LOG(kCategory, "INFO", "%s", kOverwriteRefused);
    } else {
      // The file name is taken even when empty, and the s key then falls back to grid.txt. A load
      // that succeeds also puts the window in grid edit mode. The lock is read last, so the
      // configured value stands after the load.
      gridFile = file;
      if (!gridFile.empty()) loadGrid(gridFile);
      grid.gridLocked = gridNode->readString("locked", "") == "true";
    }
  }

  if (StringTree::Ptr labelsNode = node->findChild("labels")) {
    labelsShown = labelsNode->readString("show", "") == "true";
    labelsFile = labelsNode->readString("file", "");
    // When a file is named, the result of loading it decides whether labels are shown; the show
    // value counts when no file is given.
    if (!labelsFile.empty()) labelsShown = LoadLabels(labelsFile);
  } else {
    labelsShown = false;
  }
  return item;
}

// ---- Menus and commands

MenuItem PaltoViewer::getMenu() {
  MenuItem root("root");

  MenuItem file("File");
  file.addCommand(getCommand(CmdOpenImage));
  file.addSeparator();
  file.addCommand(getCommand(CmdOpenAnnotation));
  file.addCommand(getCommand(CmdSaveAnnotation));
  file.addSeparator();
  file.addCommand(getCommand(CmdOpenGrid));
  file.addCommand(getCommand(CmdSaveGrid));
  file.addSeparator();
  file.addCommand(getCommand(CmdExit));
  root.children.push_back(file);

  MenuItem modes("Mode");
  // The loop needs the four mode ids to stay consecutive (7 to 10). An id put between them would
  // appear in this menu, and performCommand computes the mode from the same sequence.
  for (int id = CmdAnnotation; id <= CmdMeasureTool; id++) modes.addCommand(getCommand(id));
  root.children.push_back(modes);

  MenuItem view("View");
  view.addCommand(getCommand(CmdPip));
  view.addCommand(getCommand(CmdRuler));
  view.addCommand(getCommand(CmdLabels));
  view.addSeparator();
  view.addCommand(getCommand(CmdWaitCoarse));
  MenuItem levels("Number of levels");
  for (int n = 1; n <= 6; n++) levels.addCommand(getCommand(CmdLevels + n - 1));
  view.children.push_back(levels);
  view.addSeparator();
  view.addCommand(getCommand(CmdMirrorX));
  view.addCommand(getCommand(CmdMirrorY));
  view.addSeparator();
  view.addCommand(getCommand(CmdRefreshData));
  view.addCommand(getCommand(CmdRefreshLabels));
  root.children.push_back(view);
  return root;
}

// The check marks are worked out from the window's state at the time of the call, so nothing has
// to be updated when a mode or a switch changes. An unknown id gives an empty command.
MenuCommand PaltoViewer::getCommand(int id) {
  switch (id) {
    case CmdExit:
      return MenuCommand(id, "Exit", true, false);
    case CmdOpenImage:
      return MenuCommand(id, "Open image...", true, false);
    case CmdSaveAnnotation:
      return MenuCommand(id, "Save Annotation...", true, false);
    case CmdOpenAnnotation:
      return MenuCommand(id, "Open Annotation...", true, false);
    case CmdSaveGrid:
      return MenuCommand(id, "Save Grid...", true, false);
    case CmdOpenGrid:
      return MenuCommand(id, "Open Grid...", true, false);
    case CmdAnnotation:
      return MenuCommand(id, "Annotation", true, mode == ModeAnnotation);
    case CmdGridEdit:
      return MenuCommand(id, "Grid Edit", true, mode == ModeGridEdit);
    case CmdColorGrid:
      return MenuCommand(id, "Color Grid", true, mode == ModeGridColor);
    case CmdMeasureTool:
      return MenuCommand(id, "Measure Tool", true, mode == ModeMeasureTool);
    case CmdRefreshData:
      return MenuCommand(id, "Refresh data", true, false);
    case CmdRefreshLabels:
      return MenuCommand(id, "Refresh labels", true, false);
    case CmdWaitCoarse:
      return MenuCommand(id, "Wait coarse level", true, waitCoarse);
    case CmdMirrorX:
      return MenuCommand(id, "Mirror X", true, false);
    case CmdMirrorY:
      return MenuCommand(id, "Mirror Y", true, false);
    case CmdPip:
      return MenuCommand(id, "PiP", true, pip.enabled);
    case CmdRuler:
      return MenuCommand(id, "Ruler", true, ruler.enabled);
    case CmdLabels:
      return MenuCommand(id, "Labels", true, labelsShown);
    default:
      break;
  }
  if (id >= CmdLevels && id < CmdLevels + 6) {
    const int n = id - CmdLevels + 1;
    // Checked when every query of the scene has n levels (none: unchecked).
    int common = -1;
    // -1 stands for no query seen yet and -2 for levels that differ. Queries with 3, 3 and 4
    // levels take common through 3, 3 and -2, so none of the six entries is checked; with 3 and 3
    // the entry "3" is.
    for (auto& entry : queries) {
      const int levels = entry.first->requested.levelFactor;
      common = common == -1 || common == levels ? levels : -2;
    }
    return MenuCommand(id, Utils::toString(n), true, n > 0 && common == n);
  }
  return MenuCommand();
}

bool PaltoViewer::performCommand(int id) {
  switch (id) {
    case CmdExit:
      close();
      return true;
    case CmdOpenImage: {
      std::string path = browseFileToOpen("Choose a file to open...", "*.idx");
      if (path.empty()) return false;
      path = Utils::replaceAll(path, "\\", "/");
      if (!Utils::startsWith(path, "/")) path = "/" + path;
      setDataset("file://" + path, "", true);
      return true;
    }
    case CmdSaveAnnotation:
      // The chosen name stays in annotationFile, so the s key later saves to the same file without
      // asking.
      annotationFile = browseFileToSave("Save Annotation", "*.txt");
      if (annotationFile.empty()) return false;
      return saveAnnotations(annotationFile);
    case CmdOpenAnnotation:
      annotationFile = browseFileToOpen("Choose a annotation to open...", "*.xml");
      if (annotationFile.empty()) return false;
      if (!loadAnnotations(annotationFile)) return false;
      // loadAnnotations sets the mode directly and does not pass through switchMode, so the line
      // widgets have to be shown here.
      showLineWidgets(true, false);
      Window::refresh();
      return true;
    case CmdSaveGrid:
      gridFile = browseFileToSave("Save grid", "*.txt");
      if (gridFile.empty()) return false;
      return saveGrid(gridFile);
    case CmdOpenGrid:
      // Refused before the file dialog opens, so that neither unsaved edits nor a locked grid can
      // be replaced from the menu.
      if (grid.gridModified || grid.gridLocked) {
        KOLVA_LOG(kCategory, "INFO", "%s", kOverwriteRefused);
        return false;
      }
      loadGrid(gridFile);
      gridFile = browseFileToOpen("Choose a grid to open...", "*.txt");
      if (gridFile.empty()) return false;
      return loadGrid(gridFile);
    case CmdAnnotation:
    case CmdGridEdit:
    case CmdColorGrid:
    case CmdMeasureTool:
      // Ids 7 to 10 map to modes 1 to 4 because both enums list the modes in the same order:
      // CmdColorGrid gives 9 - 7 + 1 = 3, which is ModeGridColor.
      switchMode(id - CmdAnnotation + ModeAnnotation);
      return true;
    case CmdRefreshData:
      stopQueries();
      return true;
    case CmdRefreshLabels:
      LoadLabels(labelsFile);
      redisplay(true);
      return true;
    case CmdWaitCoarse:
      waitCoarse = !waitCoarse;
      return true;
    case CmdMirrorX:
      camera->mirrorX();
      viewChanged();
      return true;
    case CmdMirrorY:
      camera->mirrorY();
      viewChanged();
      return true;
    case CmdPip:
      if (pip.enabled) {
        hidePictureInPicture();
      } else {
        showPictureInPicture();
      }
      return true;
    case CmdRuler:
      if (ruler.enabled) {
        hideRuler();
      } else {
        showRuler();
      }
      return true;
    case CmdLabels:
      labelsShown = !labelsShown;
      redisplay(true);
      return true;
    default:
      break;
  }
  // The six level ids start at 300, so id 302 asks for 302 - 300 + 1 = 3 levels.
  if (id >= CmdLevels && id < CmdLevels + 6) return setNumberOfLevels(id - CmdLevels + 1);
  return false;
}

// ---- Modes

std::string PaltoViewer::modeName(int m) {
  switch (m) {
    case ModeAnnotation:
      return "Annotation Mode";
    case ModeGridEdit:
      return "Grid Edit Mode";
    case ModeGridColor:
      return "Grid Color Mode";
    case ModeMeasureTool:
      return "Measure Tool";
    default:
      return "";
  }
}

void PaltoViewer::setModeText(const std::string& text) {
  // The text is kept apart from the label because the label can be dropped with the OpenGL
  // context; glRender then rebuilds it from modeText.
  modeText = text;
  if (!modeLabel) {
    modeLabel = std::make_shared<FontRender>(text, Point3d(10, 10, 0), 36.0f, 0);
    modeLabel->textColor = Color(1, 0, 0, 0.8f);
    modeLabel->flipY = true;
  }
  modeLabel->setText(text);
}

void PaltoViewer::setMode(int newMode, const std::string& text) {
  mode = newMode;
  setModeText(text);
}

void PaltoViewer::switchMode(int commandMode) {
  // A mode command is a toggle: grid edit (2) chosen while in mode 2 gives ModeNone, chosen in
  // mode 3 it gives 2. The mode text is not cleared on leaving, since glRender skips the label in
  // ModeNone.
  const int newMode = mode != commandMode ? commandMode : int(ModeNone);
  mode = newMode;
  switch (commandMode) {
    case ModeAnnotation:
      if (newMode == ModeAnnotation) {
        // With no current line, the first tap in the mode starts a new line instead of extending
        // an old one.
        currentLine = -1;
        setModeText(modeName(ModeAnnotation));
        showLineWidgets(true, true);
      } else {
        showLineWidgets(false, true);
      }
      Window::refresh();
      redisplay(true);
      break;
    case ModeGridEdit:
    case ModeGridColor:
      if (newMode == commandMode) setModeText(modeName(commandMode));
      // A default grid is made just when there is none, so a loaded or edited grid survives
      // leaving and re-entering the grid modes.
      if (!grid.exists()) createDefaultGrid();
      redisplay(true);
      break;
    case ModeMeasureTool:
      if (newMode == ModeMeasureTool) setModeText(modeName(ModeMeasureTool));
      redisplay(true);
      break;
    default:
      break;
  }
}

void PaltoViewer::showLineWidgets(bool visible, bool withColorButton) {
  // alive() gives null once the panes have gone with the window's peer, so a late call does not
  // touch deleted widgets.
  if (ColorSliders* w = alive(lineColorSliders)) w->setVisible(visible);
  if (Slider* w = alive(thicknessSlider)) w->setVisible(visible);
  if (Label* w = alive(thicknessLabel)) w->setVisible(visible);
  if (withColorButton) {
    if (Button* w = alive(colorButton)) w->setVisible(visible);
  }
}

// ---- Files

bool PaltoViewer::saveGrid(const std::string& name) { return grid.save(name); }

bool PaltoViewer::loadGrid(const std::string& name) {
  // A failed load returns before the mode changes, so the window stays in the mode it was in.
  if (!grid.load(name)) return false;
  setMode(ModeGridEdit, modeName(ModeGridEdit));
  redisplay(true);
  return true;
}

bool PaltoViewer::saveAnnotations(const std::string& name) { return AnnotationFile::save(name, lines); }

bool PaltoViewer::loadAnnotations(const std::string& name) {
  if (!AnnotationFile::load(name, lines)) return false;
  // currentLine is an index into the list just replaced; kept, it would let the next tap add
  // points to an unrelated loaded line.
  currentLine = -1;
  setMode(ModeAnnotation, modeName(ModeAnnotation));
  return true;
}

bool PaltoViewer::LoadLabels(const std::string& name) { return SceneLabels::load(name, labels); }

// ---- Grid

void PaltoViewer::createDefaultGrid() { grid.createDefault(sceneBox); }
void PaltoViewer::setGridColumns(int32_t n) { grid.setColumns(n); }
void PaltoViewer::setGridRows(int32_t n) { grid.setRows(n); }
void PaltoViewer::paintCell(float x, float y) { grid.paint(x, y); }

// ---- Input

Point3d PaltoViewer::worldPoint(double x, double y) { return camera->getRay(x, y).origin; }

bool PaltoViewer::onKeyPressed(Widget* source, int key) {
  // The camera is asked first, so a key it takes does not reach the switch below, whatever that
  // key means there.
  if (camera->keyPressed(source, key)) {
    viewChanged();
    return true;
  }
  const bool gridMode = mode == ModeGridEdit || mode == ModeGridColor;
  switch (key) {
    case 'h':
    case 'H':
      printHelp();
      return true;
    case 'r':
      stopQueries();
      redisplay(true);
      return true;
    case 's':
    case 'S':
      if (mode == ModeAnnotation) {
        // The default name is stored, not just used, so a following l reads back the file that s
        // wrote.
        if (annotationFile.empty()) annotationFile = "lines.txt";
        saveAnnotations(annotationFile);
      } else if (gridMode) {
        if (gridFile.empty()) gridFile = "grid.txt";
        saveGrid(gridFile);
      }
      redisplay(true);
      return true;
    case 'l':
    case 'L':
      if (mode == ModeAnnotation) {
        loadAnnotations(annotationFile);
      } else if (gridMode) {
        // Reloading would throw away unsaved edits, so a modified grid gets the message instead.
        if (!grid.gridModified)
          loadGrid(gridFile);
        else
          KOLVA_LOG(kCategory, "INFO", "%s", kOverwriteRefused);
      }
      redisplay(true);
      return true;
    case 'a':
    case 'A':
      // The mode keys go through performCommand like the menu entries, so pressing the same key
      // again leaves the mode.
      return performCommand(CmdAnnotation);
    case 'g':
    case 'G':
      return performCommand(CmdGridEdit);
    case 'c':
    case 'C':
      return performCommand(CmdColorGrid);
    case 'm':
    case 'M':
      return performCommand(CmdMeasureTool);
    case 'n':
    case 'N':
      if (mode == ModeAnnotation) {
        // Ends the line being drawn without leaving the mode; the next tap begins another.
        currentLine = -1;
        redisplay(true);
      }
      return true;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
      // The digits are consecutive in the character set, so '3' - '0' gives brush 3. Outside
      // colour mode the key is still reported as handled, but the brush stays.
      if (mode == ModeGridColor) {
        grid.brush = static_cast<uint8_t>(key - '0');
        redisplay(true);
      }
      return true;
    case '\'':
    case ';':
      if (mode == ModeGridEdit) {
        // The cast comes first so that the step is signed arithmetic whatever type the count has.
        // From 5 columns, ' asks for 6 and ; for 4.
        setGridColumns(int32_t(grid.gridColumns) + (key == '\'' ? 1 : -1));
        redisplay(true);
      }
      return true;
    case ']':
    case '[':
      if (mode == ModeGridEdit) {
        setGridRows(int32_t(grid.gridRows) + (key == ']' ? 1 : -1));
        redisplay(true);
      }
      return true;
    default:
      return false;
  }
}

void PaltoViewer::onMousePressed(Widget* source, int button, int x, int y) {
  Viewer::onMousePressed(source, button, x, y);
  // The anchor is taken at the press, so the first move of a drag is measured from there and not
  // from where the previous drag ended.
  if (button == 3) dragAnchor = worldPoint(x, y);
}

void PaltoViewer::onMouseReleased(Widget* source, int button, int x, int y) {
  // Releasing button 3 in annotation mode finishes the current line, as the n key does.
  if (button == 3 && mode == ModeAnnotation) currentLine = -1;
  Viewer::onMouseReleased(source, button, x, y);
}

void PaltoViewer::onMouseMoved(Widget* source, int button, int x, int y) {
  Viewer::onMouseMoved(source, button, x, y);
  // After the first tap the end point follows the mouse; the second tap raises tapCount to 2 and
  // so fixes it.
  if (mode == ModeMeasureTool && tapCount == 1) {
    measureEnd = worldPoint(x, y);
    redisplay(true);
  }
  if (button == 3) {
    const Point3d p = worldPoint(x, y);
    const double dx = p.x - dragAnchor.x, dy = p.y - dragAnchor.y;
    // The anchor moves along, so each step passes on just its own shift. World x going 10, 12, 15
    // gives shifts of 2 and 3, 5 in total; a fixed anchor would give 2 and 5 and the grid would
    // run ahead of the mouse.
    dragAnchor = p;
    if (mode == ModeGridEdit) {
      grid.move(dx, dy);
      redisplay(true);
    }
  }
}

void PaltoViewer::onEvent(Widget* source, Event* event) {
  if (event->kind != Event::TAP) {
    Viewer::onEvent(source, event);
    return;
  }
  const Point3d p = worldPoint(event->tapPoint.x, event->tapPoint.y);
  KOLVA_LOG(kCategory, "INFO", "Tap on point (%f %f)", p.x, p.y);
  switch (mode) {
    case ModeMeasureTool:
      // The count runs 0, 1, 2 and back to 0: the first tap sets the start, the second the end,
      // and the third drops the measurement, since glRenderMeasureTool draws nothing at 0.
      tapCount = (tapCount + 1) % 3;
      KOLVA_LOG(kCategory, "INFO", "Tap num %d", tapCount);
      if (tapCount == 1) {
        // Both ends start at the tapped point, so the frame drawn before the mouse moves shows a
        // line of length zero and not one to an old end point.
        measureStart = measureEnd = p;
        redisplay(true);
      } else if (tapCount == 2) {
        measureEnd = p;
      }
      break;
    case ModeAnnotation:
      // Covers both no current line (-1) and an index past the list. The sign is tested first
      // because a negative value cast to size_t would become huge. A new line takes the colour and
      // thickness now set on the sliders.
      if (currentLine < 0 || size_t(currentLine) >= lines.size()) {
        AnnotationLine line;
        line.color = lineColor;
        line.thickness = toFloat(lineThickness);
        lines.push_back(line);
        currentLine = int(lines.size()) - 1;
      }
      lines[size_t(currentLine)].points.push_back(p);
      redisplay(true);
      break;
    case ModeGridColor:
      paintCell(toFloat(p.x), toFloat(p.y));
      redisplay(true);
      break;
    default:
      break;
  }
}

void PaltoViewer::updateCurrentLine() {
  // Without a current line nothing is redrawn, but the callers have already stored the new value,
  // so the next line started by a tap uses it.
  if (currentLine < 0 || size_t(currentLine) >= lines.size()) return;
  lines[size_t(currentLine)].thickness = toFloat(lineThickness);
  lines[size_t(currentLine)].color = lineColor;
  redisplay(true);
}

void PaltoViewer::onSliderChanged(Slider* slider) {
  // Sliders other than the thickness slider belong to the Viewer, so their changes are passed on.
  if (slider != thicknessSlider || !alive(thicknessSlider)) {
    Viewer::onSliderChanged(slider);
    return;
  }
  lineThickness = slider->getValue();
  updateCurrentLine();
}

void PaltoViewer::onColorChanged(ColorSliders* sliders) {
  // Stored before updateCurrentLine runs, because that method copies lineColor into the line.
  lineColor = sliders->getColor();
  if (Button* button = alive(colorButton))
    button->setColor(lineColor.r, lineColor.g, lineColor.b, lineColor.a);
  updateCurrentLine();
}

// ---- Frame

void PaltoViewer::glRender() {
  const int W = canvas ? canvas->getWidth() : 0;
  const int H = canvas ? canvas->getHeight() : 0;
  // Cleared before drawing starts, so a redisplay requested during the frame is kept for the next
  // one and not wiped at the end.
  redisplayRequested = false;
  CanvasPeer* context = canvas ? canvas->peer : nullptr;
  if (context) context->makeCurrent();

  // Placed after makeCurrent because OpenGL creates textures in the context that is current.
  SceneLabels::makeTextures(labels);

  glRenderScene();

  // With the depth test off, the order of the calls decides what covers what: the grid goes over
  // the lines and the labels over both. Blending lets translucent colours show the scene. The
  // three states are put back before the overlays.
  gl.setEnabled(GLState::DepthTest, false);
  gl.setEnabled(GLState::Lighting, false);
  gl.setEnabled(GLState::Blending, true);
  glRenderLines();
  glRenderGrid();
  if (labelsShown) glRenderLabels();
  gl.setEnabled(GLState::Blending, false);
  gl.setEnabled(GLState::DepthTest, true);
  gl.setEnabled(GLState::Lighting, true);

  glRenderOverlays(W, H);

  gl.setViewport(Viewport(0, 0, W, H));
  // The vertical range runs from H at the bottom to 0 at the top, so the overlays below are placed
  // in pixels from the top left corner with y growing downwards.
  gl.loadMatrix(Matrix::orthographic(0, W, H, 0, 0, 1), true);
  gl.loadMatrix(Matrix(), false);
  gl.setEnabled(GLState::DepthTest, false);
  gl.setEnabled(GLState::Lighting, false);
  gl.setEnabled(GLState::Blending, true);
  if (!modeLabel) {
    // Made anew after the context was created again: it shows the text of
    // the last mode change.
    modeLabel = std::make_shared<FontRender>(modeText, Point3d(10, 10, 0), 36.0f, 0);
    modeLabel->textColor = Color(1, 0, 0, 0.8f);
    modeLabel->flipY = true;
  }
  // The label may exist with the text of a mode already left, so the mode decides whether it is
  // drawn.
  if (mode != ModeNone) modeLabel->glRender(gl);
  glRenderMeasureTool(H);
  glRenderColorLegend(W, H);
  gl.setEnabled(GLState::Blending, false);
  gl.setEnabled(GLState::DepthTest, true);
  gl.setEnabled(GLState::Lighting, true);

  if (context) {
    context->swapBuffers();
    context->release();
  }
}

void PaltoViewer::glRenderLines() { glRenderAnnotationLines(gl, lines, currentLine); }

void PaltoViewer::glRenderGrid() {
  // In the other modes the grid is kept but not drawn.
  if (mode == ModeGridEdit || mode == ModeGridColor) grid.glRenderGrid(gl, mode == ModeGridColor);
}

void PaltoViewer::glRenderLabels() { SceneLabels::glRender(gl, labels); }

void PaltoViewer::glRenderColorLegend(int width, int height) {
  if (mode == ModeGridColor) grid.glRenderColorLegend(gl, width, height);
}

void PaltoViewer::glRenderMeasureTool(int height) {
  if (mode != ModeMeasureTool || tapCount == 0) return;
  gl.setColor(Color(1, 0, 0, 0.7f));
  gl.setLineWidth(2);
  const Frustum& f = camera->frustum;
  // Applied from right to left: modelview, projection, then viewport. The ends are stored as world
  // points and converted in each frame, so the line stays on the data when the camera moves.
  const Matrix toWindow = f.getViewportMatrix() * f.projection * f.modelview;
  Point3d a = toWindow.transformPoint(measureStart), b = toWindow.transformPoint(measureEnd);
  // The viewport counts y from the bottom and the overlay from the top, so with a height of 768 a
  // point at 700 is drawn at 68.
  a.y = height - a.y;
  b.y = height - b.y;
  gl.drawLine(a, b);
  for (const Point3d& p : {a, b}) {
    gl.drawLine(Point3d(p.x - 20, p.y, p.z), Point3d(p.x + 20, p.y, p.z));
    gl.drawLine(Point3d(p.x, p.y - 20, p.z), Point3d(p.x, p.y + 20, p.z));
  }
  // The length comes from the world points and not from the window positions, so zooming does not
  // alter it. Points (0, 0) and (3, 4) with 2 units per pixel give 5 * 2, shown as "10.000" and
  // the unit.
  const double d = measureStart.distance(measureEnd) * ruler.unitsPerPixel;
  const std::string text = Utils::format("%.3f", d) + " " + ruler.units;
  const Point3d middle((a.x + b.x) / 2, (a.y + b.y) / 2, 0);
  if (!measureLabel) {
    measureLabel = std::make_shared<FontRender>(text, middle, 24.0f, 0);
    measureLabel->textColor = measureColor;
    measureLabel->background = true;
    measureLabel->backgroundColor = measureBackground;
    measureLabel->flipY = true;
  } else {
    measureLabel->setPosition(middle);
    // The text is rendered again only when it changed.
    if (measureLabel->text != text) measureLabel->setText(text);
  }
  measureLabel->glRender(gl);
  // The line width is state that outlasts this call, so it is set back to 1 for whatever is drawn
  // next.
  gl.setLineWidth(1);
}

// ---- The application

PaltoApplication::PaltoApplication() : GuiApplication(true, "") {}

// Covers the case where the toolkit did not call onShutdown. A virtual call in a destructor runs
// this class's own version, and a second run finds a null pointer, whose deletion does nothing.
PaltoApplication::~PaltoApplication() { onShutdown(); }

void PaltoApplication::onInit() { mainWindow = new PaltoViewer("Kolva viewer", 1024, 768); }

void PaltoApplication::onShutdown() {
  // The member is cleared before the deletion, so code that runs while the window is being
  // destroyed finds null in mainWindow and not a half-destroyed window.
  PaltoViewer* window = mainWindow;
  mainWindow = nullptr;
  delete window;
}

}  // namespace KolvaCpp

#ifdef KOLVA_PALTO_PROGRAM
// The program reads no argument of its own: they go to the toolkit.
int main(int argc, char** argv) {
  {
    // The inner block destroys the application, and with it a window still open, before main
    // returns.
    KolvaCpp::PaltoApplication application;
    // Without a peer the event loop is skipped, and the program still ends with 0.
    if (application.getPeer()) application.run(argc, argv);
  }
  return 0;
}
#endif

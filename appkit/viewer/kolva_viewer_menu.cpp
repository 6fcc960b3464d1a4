// The menu bar, its numbered commands, the help text and closing.
#include <cstdio>

#include "appkit/utils/kolva_palette.h"
#include "appkit/viewer/kolva_viewer.h"
#include "gui/kolva_keys.h"
#include "kernel/core/kolva_utils.h"

namespace KolvaCpp {

namespace {

// Every camera type other than Ortho counts as perspective, so a new camera type gets the
// perspective commands unless this test changes.
bool isPerspective(const Camera& camera) { return camera.type != Camera::Ortho; }

}  // namespace

// Builds the whole tree from the viewer's state at the moment of the call. Labels, enabled flags
// and check marks come from getCommand, so a tree kept across a change of selection, camera or
// volumes shows stale entries.
MenuItem Viewer::getMenu() {
  MenuItem root("root");

  MenuItem file("File");
  file.addCommand(getCommand(CmdOpenNew));
  file.addCommand(getCommand(CmdOpenAdditional));
  file.addSeparator();
  file.addCommand(getCommand(CmdExit));
  root.children.push_back(file);

  MenuItem edit("Edit");
  edit.addCommand(getCommand(CmdSelectAll));
  edit.addCommand(getCommand(CmdSelectNone));
  edit.addSeparator();
  edit.addCommand(getCommand(CmdSelectNext));
  edit.addCommand(getCommand(CmdSelectPrevious));
  edit.addSeparator();
  edit.addCommand(getCommand(CmdDelete));
  edit.addSeparator();
  MenuItem fields("Set Field");
  std::shared_ptr<SceneItem> selected = getSelectedItem();
  // Without a selected item that has a query and its vf, "Set Field" is still added below but
  // stays empty. The count is capped because getCommand and performCommand accept only
  // kMaxFieldCommands ids from CmdField on.
  if (selected && selected->query && selected->query->vf) {
    const int count = std::min(selected->query->vf->nfields, kMaxFieldCommands);
    for (int f = 0; f < count; ++f) fields.addCommand(getCommand(CmdField + f));
  }
  edit.children.push_back(fields);
  MenuItem palettes("Set Palette");
  if (selected && selected->render) {
    // Palette kinds start at 1 and ids at offset 0: kind 1 is CmdPalette, kind 13 is CmdPalette +
    // 12. The 13 is repeated in the range tests of getCommand and performCommand, and all three
    // must change together.
    for (int k = 1; k <= 13; ++k) palettes.addCommand(getCommand(CmdPalette + k - 1));
  }
  edit.children.push_back(palettes);
  root.children.push_back(edit);

  // The Data menu exists only while currentVolume is a valid index, since its entries depend on
  // that volume's configuration.
  if (currentVolume >= 0 && currentVolume < int(volumes.size())) {
    MenuItem data("Data");
    StringTree::Ptr node = getDatasetConfig(volumes[size_t(currentVolume)]->name, false);
    std::vector<StringTree::Ptr> accesses = node->findChildren("access", false);
    const int families[] = {CmdAddSlicer, CmdAddVolumeRender, CmdAddIsoContour, CmdAddMaxima, CmdAddMinima};
    // With no access or a single one, the plain family ids are used, which performCommand decodes
    // as access 0. From two accesses on, each gets a submenu whose ids are family + a.
    if (accesses.size() < 2) {
      for (int family : families) data.addCommand(getCommand(family));
    } else {
      // Only the first accesses have commands of their own.
      const int count = std::min(int(accesses.size()), kMaxAccessCommands);
      for (int a = 0; a < count; ++a) {
        std::string name = accesses[size_t(a)]->readString("name", "");
        // Unnamed accesses are numbered from 1 for display while the id offset stays 0-based: a =
        // 0 shows "Access 1" and uses family + 0.
        MenuItem sub(name.empty() ? "Access " + Utils::toString(a + 1) : name);
        for (int family : families) sub.addCommand(getCommand(family + a));
        data.children.push_back(sub);
      }
    }
    root.children.push_back(data);
  }

  MenuItem view("View");
  if (pip.insetSupport) {
    view.addCommand(getCommand(CmdPictureInPicture));
    view.addSeparator();
  }
  view.addCommand(getCommand(CmdFitBest));
  view.addCommand(getCommand(CmdAxisX));
  view.addCommand(getCommand(CmdAxisY));
  view.addCommand(getCommand(CmdAxisZ));
  view.addSeparator();
  view.addCommand(getCommand(CmdWaitCoarse));
  MenuItem levels("Number of levels");
  for (int n = 1; n <= 6; ++n) levels.addCommand(getCommand(CmdLevels + n - 1));
  view.children.push_back(levels);
  view.addSeparator();
  view.addCommand(getCommand(CmdMirrorX));
  view.addCommand(getCommand(CmdMirrorY));
  view.addSeparator();
  view.addCommand(getCommand(CmdAutoRefresh));
  view.addCommand(getCommand(CmdRefreshNow));
  view.addCommand(getCommand(CmdDebugFrustum));
  root.children.push_back(view);

  MenuItem volumeMenu("Volumes");
  // Volume ids have no fixed upper limit, only the number of open volumes, which is why getCommand
  // and performCommand test this range last.
  for (int v = 0; v < int(volumes.size()); ++v) volumeMenu.addCommand(getCommand(CmdVolume + v));
  root.children.push_back(volumeMenu);
  return root;
}

// Describes a command without running it: label, whether it is enabled and whether it is checked.
// An id that is unknown, or whose field, item or volume does not exist at present, gives a default
// MenuCommand. The ranges here must stay in step with those in performCommand.
MenuCommand Viewer::getCommand(int id) {
  // The null test lets commands be described before a camera is set.
  const bool perspective = camera && isPerspective(*camera);
  const bool selected = !selection.empty();
  const int queryCount = int(queries.size());
  switch (id) {
    case CmdExit:
      return MenuCommand(id, "Exit", true, false).setShortcut('q', MODIFIER_COMMAND);
    case CmdOpenNew:
      return MenuCommand(id, "Open New", true, false).setShortcut('o', MODIFIER_COMMAND);
    case CmdOpenAdditional:
      return MenuCommand(id, "Open Additional", !items.empty(), false);
    case CmdAutoRefresh:
      return MenuCommand(id, "Refresh data automatically", perspective, autoRefresh);
    case CmdRefreshNow:
      return MenuCommand(id, "Refresh data now", true, false);
    case CmdDebugFrustum:
      return MenuCommand(id, "Debug frustum", true, bool(debugFrustum));
    case CmdWaitCoarse:
      return MenuCommand(id, "Wait coarse level", true, waitCoarse);
    case CmdPictureInPicture:
      return MenuCommand(id, "Picture-in-Picture", true, pip.enabled);
    case CmdFitBest:
      return MenuCommand(id, "Fit Best", true, false);
    case CmdAxisX:
      return MenuCommand(id, "X axis", perspective, false);
    case CmdAxisY:
      return MenuCommand(id, "Y axis", perspective, false);
    case CmdAxisZ:
      return MenuCommand(id, "Z axis", perspective, false);
    case CmdSelectNone:
      return MenuCommand(id, "Select none", perspective && selected, false);
    case CmdSelectAll:
      return MenuCommand(id, "Select all", perspective && volumes.size() == 1 && queryCount >= 1, false);
    case CmdSelectNext:
    case CmdSelectPrevious: {
      // Moving on from one selected item needs a second query to go to, while with nothing
      // selected a single query is enough. With several items selected both commands are disabled,
      // however many queries there are.
      const bool enabled =
          perspective && ((selection.size() == 1 && queryCount >= 2) || (!selected && queryCount >= 1));
      return MenuCommand(id, id == CmdSelectNext ? "Select next" : "Select previous", enabled, false);
    }
    case CmdDelete:
      return MenuCommand(id, "Delete", selected, false).setShortcut(KEY_DELETE, 0);
    case CmdMirrorX:
      return MenuCommand(id, "Mirror X", !perspective, false);
    case CmdMirrorY:
      return MenuCommand(id, "Mirror Y", !perspective, false);
    default:
      break;
  }

  if (id >= CmdField && id < CmdField + kMaxFieldCommands) {
    std::shared_ptr<SceneItem> item = getSelectedItem();
    const int f = id - CmdField;
    // The index is checked again because the selection may have changed since the id was handed
    // out: offset 5 means nothing for an item with 3 fields.
    if (!item || !item->query || !item->query->vf || f >= item->query->vf->nfields) return MenuCommand();
    const KolvaField& field = item->query->vf->fields[f];
    // The check mark compares names with the requested field, so it follows what was asked for and
    // not an index.
    return MenuCommand(id, field.name, true, item->query->requested.field == field.name);
  }
  if (id >= CmdPalette && id < CmdPalette + 13) {
    std::shared_ptr<SceneItem> item = getSelectedItem();
    const int kind = id - CmdPalette + 1;
    if (!item || !item->render) return MenuCommand();
    return MenuCommand(id, Palette::kindName(kind), true, item->render->paletteKind == kind);
  }
  if (id >= CmdLevels && id < CmdLevels + 6) {
    const int n = id - CmdLevels + 1;
    return MenuCommand(id, Utils::toString(n), true, n == numberOfLevels);
  }
  if (id >= CmdAddSlicer && id < CmdAddMinima + kMaxAccessCommands) {
    // Integer division rounds the offset down to its family: offset 23 gives 23 / 10 * 10 = 20, so
    // the family is CmdAddSlicer + 20 and the access is 3. This relies on the CmdAdd ids being ten
    // apart, with at most ten accesses each.
    const int family = CmdAddSlicer + (id - CmdAddSlicer) / 10 * 10;
    // Offsets from kMaxAccessCommands up to the next family belong to no access.
    if (id - family >= kMaxAccessCommands) return MenuCommand();
    const bool open = !volumes.empty();
    switch (family) {
      case CmdAddSlicer:
        return MenuCommand(id, "Add Slicer", open && perspective, false);
      case CmdAddVolumeRender:
        return MenuCommand(id, "Add Volume Render", open && perspective, false);
      case CmdAddIsoContour:
        return MenuCommand(id, "Add Iso Contour", open && perspective, false);
      case CmdAddMaxima:
        return MenuCommand(id, "Add Maxima Hierarchy", open, false);
      case CmdAddMinima:
        return MenuCommand(id, "Add Minima Hierarchy", open, false);
      default:
        return MenuCommand();
    }
  }
  if (id >= CmdVolume && id - CmdVolume < int(volumes.size())) {
    const int v = id - CmdVolume;
    return MenuCommand(id, volumes[size_t(v)]->name, true, v == currentVolume);
  }
  return MenuCommand();
}

// Runs a command by id and returns false for an id it does not know. It does not consult the
// enabled flag from getCommand, so callers should check that first; a mirror command, for
// instance, goes straight to the camera whatever its type.
bool Viewer::performCommand(int id) {
  switch (id) {
    case CmdExit:
      close();
      return true;
    case CmdOpenNew:
      return openFile(true);
    case CmdOpenAdditional:
      return openFile(false);
    case CmdAutoRefresh:
      autoRefresh = !autoRefresh;
      return true;
    case CmdRefreshNow:
      stopQueries();
      return true;
    case CmdDebugFrustum:
      // Acts as a toggle on the object itself: an existing debugFrustum is cleared, otherwise one
      // is created.
      return debugFrustum ? clearDebugFrustum() : createDebugFrustum();
    case CmdWaitCoarse:
      waitCoarse = !waitCoarse;
      return true;
    case CmdPictureInPicture:
      if (pip.enabled) {
        hidePictureInPicture();
      } else {
        showPictureInPicture();
      }
      return true;
    case CmdFitBest:
    case CmdAxisX:
    case CmdAxisY:
    case CmdAxisZ:
      // Fit Best passes -1 for no particular axis. The axis commands pass their distance from
      // CmdAxisX, so their ids must be consecutive to give 0, 1 and 2.
      camera->guessPosition(sceneBox, id == CmdFitBest ? -1 : id - CmdAxisX);
      viewChanged();
      return true;
    case CmdSelectNone:
      return selectNone();
    case CmdSelectAll:
      return selectAll();
    case CmdSelectNext:
      return selectNext();
    case CmdSelectPrevious:
      return selectPrevious();
    case CmdDelete:
      return deleteSelected();
    case CmdMirrorX:
      camera->mirrorX();
      viewChanged();
      return true;
    case CmdMirrorY:
      camera->mirrorY();
      viewChanged();
      return true;
    default:
      break;
  }

  if (id >= CmdField && id < CmdField + kMaxFieldCommands) {
    std::shared_ptr<SceneItem> item = getSelectedItem();
    const int f = id - CmdField;
    if (!item || !item->query || !item->query->vf || f >= item->query->vf->nfields) return false;
    // The field pointer refers into the selected item's vf, while getTargetQueries decides which
    // queries receive it. The local item keeps its owner alive during the call.
    return setField(getTargetQueries(), &item->query->vf->fields[f]);
  }
  if (id >= CmdPalette && id < CmdPalette + 13) return setPalette(getTargetItems(), id - CmdPalette + 1);
  if (id >= CmdLevels && id < CmdLevels + 6) return setNumberOfLevels(id - CmdLevels + 1);
  if (id >= CmdAddSlicer && id < CmdAddMinima + kMaxAccessCommands) {
    // Same decoding as in getCommand, so both must change together.
    const int family = CmdAddSlicer + (id - CmdAddSlicer) / 10 * 10;
    const int a = id - family;
    if (a >= kMaxAccessCommands) return false;
    // The sibling is null when there is no selected item, and is passed on as it is.
    std::shared_ptr<SceneItem> sibling = getSelectedItem();
    switch (family) {
      case CmdAddSlicer:
        return bool(addSlicer(currentVolume, sibling, a, 2));
      case CmdAddVolumeRender:
        return bool(addVolumeRender(currentVolume, sibling, a, 0.5));
      case CmdAddIsoContour:
        return bool(addIsoContour(currentVolume, sibling, a, 0.5));
      case CmdAddMaxima:
        // Maxima and minima share addJoinTree and differ only in the last argument, 0 or 1.
        return bool(addJoinTree(currentVolume, sibling, a, 0));
      case CmdAddMinima:
        return bool(addJoinTree(currentVolume, sibling, a, 1));
      default:
        return false;
    }
  }
  if (id >= CmdVolume && id - CmdVolume < int(volumes.size())) {
    // Only the index changes here; later Data menus and add commands then refer to this volume.
    currentVolume = id - CmdVolume;
    return true;
  }
  return false;
}

bool Viewer::printHelp() {
  static const char* const kBindings[][2] = {
      {"[esc]", "close the viewer"},
      {"[mouse left click]", "select iso/vr/slice (SHIFT allow multiple selection)"},
      {"[tab/shift-tab]", "select next/previous item"},
      {"[return]", "deselect all"},
      {"r", "refresh data"},
      {"v", "add a VR"},
      {"1 2 3", "change slice orientation, or scene viewpoint"},
      {"[SPACE]", "forward in time (+SHIFT rewind)"},
      {"X", "reset view"},
  };
  const std::string rule(60, '/');
  std::printf("HELP:\n%s\n", rule.c_str());
  // The key column is 19 characters wide because the longest key, "[mouse left click]", has 18. A
  // longer key would need a wider column to keep a gap before its text.
  for (const auto& binding : kBindings) std::printf("  %-19s%s\n", binding[0], binding[1]);
  std::printf("%s\n\n", rule.c_str());
  // Flushed so that this text is out before the camera adds its own help.
  std::fflush(stdout);
  camera->printHelp();
  return true;
}

void Viewer::close() {
  // Set before the timer and the window are touched, so code reached from either call already sees
  // that the viewer is closing.
  closing = true;
  // The timer may not exist; when it does, it is stopped before the window goes away.
  if (timer) timer->stop();
  Window::close();
}

}  // namespace KolvaCpp

// Fuzz target for the viewer's reading of a data set's configuration node:
// whatever "viewer" element a configuration text holds, preparing its
// "dataset" nodes, finding a node by every name the url box offers and
// reading the keys, byte sizes and numbers of each node (its settings, its
// "pip" and "ruler" children) runs without a crash, a hang or undefined
// behaviour, and what comes out stays within what its users rely on: one
// url box entry per node, each normalised url written back, every offered
// name finding its own node, a palette kind in range, an end resolution of
// at most the data set's levels, an inset within the canvas, and the scale
// ruler's step count small.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "appkit/utils/kolva_palette.h"
#include "appkit/utils/kolva_ruler.h"
#include "appkit/viewer/kolva_viewer_config.h"
#include "appkit/viewer/kolva_viewer_pip.h"
#include "appkit/viewer/kolva_viewer_query.h"
#include "kernel/core/kolva_stringtree.h"
#include "kernel/net/kolva_url.h"

namespace {

using namespace KolvaCpp;

void check(bool ok) {
  if (!ok) std::abort();
}

// Nodes whose names and settings are checked, at most (templates may make
// many thousands).
const size_t kCheckedNodes = 64;

void readSettings(const StringTree::Ptr& node) {
  for (int kd = 0; kd < 2; ++kd) {
    for (int dims = 2; dims <= 3; ++dims) {
      DatasetSettings s;
      s.read(node, kd != 0, dims);
      check(!(kd && s.waitCoarse));
      check(!(dims == 2 && !s.autoRefresh));
      check(s.defaultPalette >= 0 && s.defaultPalette < Palette::NumKinds);
      for (int type : {QueryParameters::TypeSlice, QueryParameters::TypeBox}) {
        const int32_t e = viewerEndResolution(type, s.numberOfLevels, dims, 24);
        check(e <= 24);
      }
    }
  }

  PictureInPicture pip;
  pip.readSettings(node->findChild("pip"));
  check(std::isfinite(pip.zoom) && pip.dimension >= 0 && pip.dimension <= 1);
  Frustum view;
  view.viewport = Viewport(0, 0, 640, 480);
  pip.computeFrustum(view, 640, 480);
  check(pip.frustum.viewport.width >= 0 && pip.frustum.viewport.width <= 640);
  check(pip.frustum.viewport.height >= 0 && pip.frustum.viewport.height <= 480);

  Ruler ruler;
  ruler.readSettings(node->findChild("ruler"));
  // The scale ruler's bar for a few world widths of a 640 pixel canvas.
  for (double world : {0.001, 1.0, 640.0, 1e9}) {
    const double len = ruler.horizontal ? ruler.width : ruler.height;
    const float span = float(world / 640 * len * ruler.unitsPerPixel);
    double step;
    int count;
    if (Ruler::scaleSteps(span, step, count)) check(step >= 1 && count >= 1 && count <= 8);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StringTree::Ptr tree = StringTree::fromXml(std::string(reinterpret_cast<const char*>(data), size));
  if (!tree) return 0;
  StringTree::Ptr viewer = tree->getName() == "viewer" ? tree : tree->findChild("viewer");
  if (!viewer) return 0;

  std::vector<StringTree::Ptr> nodes = viewer->findChildren("dataset", true);
  std::vector<std::string> urls, aliases;
  for (const StringTree::Ptr& node : nodes) {
    urls.push_back(node->readString("url", ""));
    aliases.push_back(node->readString("alias", ""));
  }
  const std::vector<std::string> entries = DatasetConfig::prepare(viewer);
  check(entries.size() == nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    check(entries[i] == (aliases[i].empty() ? urls[i] : aliases[i]));
    check(nodes[i]->readString("url", "") == Url(urls[i]).toString());
    check(nodes[i]->readString("alias", "") == aliases[i]);
  }
  const std::string first = DatasetConfig::firstName(viewer);
  const std::string want = nodes.empty()        ? std::string()
                           : aliases[0].empty() ? nodes[0]->readString("url", "")
                                                : aliases[0];
  check(first == want);

  for (size_t i = 0; i < std::min(entries.size(), kCheckedNodes); ++i) {
    const std::string& name = entries[i];
    StringTree::Ptr found = DatasetConfig::find(viewer, name, i == 0);
    check(found != nullptr);
    const bool inTree = std::find(nodes.begin(), nodes.end(), found) != nodes.end();
    // A url that does not parse is stored empty: its name finds no node.
    if (!aliases[i].empty() || !Url(name).toString().empty()) {
      check(inTree);
      const std::string url = found->readString("url", "");
      check(found->readString("alias", "") == name || url == name || url == Url(name).toString());
    }
    if (!inTree) check(found->attributes.empty() && found->children.empty() && !found->parent);
  }

  // Each node with the viewer's attributes over it, as a data set opens.
  for (size_t i = 0; i < std::min(nodes.size(), kCheckedNodes); ++i) {
    nodes[i]->copyAttributes(viewer);
    readSettings(nodes[i]);
  }
  if (nodes.empty()) readSettings(viewer);
  return 0;
}

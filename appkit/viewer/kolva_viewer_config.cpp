/*
 * Turns the "dataset" nodes of the configuration into names the viewer can open and into typed
 * settings. The viewer first has the urls normalised in the tree and takes the texts for its url
 * box; later each name opened is looked up again in the same nodes. The lookup therefore depends
 * on that preparation: it compares against the normalised urls left in the nodes. The settings
 * reader then works on the one node found and overwrites every member, so nothing of a data set
 * read earlier into the same object remains.
 */
#include "appkit/viewer/kolva_viewer_config.h"

#include <cstdlib>

#include "appkit/utils/kolva_palette.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_utils.h"
#include "kernel/net/kolva_url.h"

namespace KolvaCpp {

namespace {

// A null viewer node gives an empty list, so the three callers need no null check of their own.
std::vector<StringTree::Ptr> datasetNodes(const StringTree::Ptr& viewerNode) {
  if (!viewerNode) return {};
  return viewerNode->findChildren("dataset", true);
}

const char* boolText(bool value) { return value ? "true" : "false"; }

// The low 32 bits of a byte-size text, as the budgets keep it.
int32_t byteSize32(const std::string& text) {
  // The unsigned steps keep the budget modulo 2^32 instead of clamping it: 4294967296 bytes become
  // 0, and 3221225472 become -1073741824.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(Utils::parseByteSize(text))));
}

}  // namespace

std::vector<std::string> DatasetConfig::prepare(const StringTree::Ptr& viewerNode) {
  std::vector<std::string> entries;
  for (const StringTree::Ptr& node : datasetNodes(viewerNode)) {
    std::string url = node->readString("url", "");
    std::string alias = node->readString("alias", "");
    // Both texts are read before this write, so the entry pushed below still shows the url as the
    // user wrote it while the node holds the normalised one.
    node->attributes["url"] = Url(url).toString();
    if (!alias.empty()) node->attributes["alias"] = alias;
    entries.push_back(alias.empty() ? url : alias);
  }
  return entries;
}

std::string DatasetConfig::firstName(const StringTree::Ptr& viewerNode) {
  std::vector<StringTree::Ptr> nodes = datasetNodes(viewerNode);
  if (nodes.empty()) return std::string();
  std::string alias = nodes[0]->readString("alias", "");
  return alias.empty() ? nodes[0]->readString("url", "") : alias;
}

StringTree::Ptr DatasetConfig::find(const StringTree::Ptr& viewerNode, const std::string& name,
                                    bool verbose) {
  if (verbose) KOLVA_LOG("VIEWER", "INFO", "getDatasetConfig(%s)", name.c_str());
  std::vector<StringTree::Ptr> nodes = datasetNodes(viewerNode);
  // Aliases of all nodes are tried before the first url, so an alias on a later node wins over an
  // equal url on an earlier one.
  for (const StringTree::Ptr& node : nodes) {
    std::string alias = node->readString("alias", "");
    if (verbose && !alias.empty()) KOLVA_LOG("VIEWER", "INFO", "...comparing with alias(%s)", alias.c_str());
    if (alias == name) {
      if (verbose) KOLVA_LOG("VIEWER", "INFO", "got it!");
      return node;
    }
  }
  // The url box offers urls as they were written, the nodes hold them
  // normalised: the name's normalised form finds its node too.
  const std::string normalised = Url(name).toString();
  for (const StringTree::Ptr& node : nodes) {
    std::string url = node->readString("url", "");
    if (verbose && !url.empty()) KOLVA_LOG("VIEWER", "INFO", "...comparing with url(%s)", url.c_str());
    // The emptiness test matters: a name that does not parse normalises to the empty text, which
    // would otherwise match the first node without a url.
    if (url == name || (!normalised.empty() && url == normalised)) {
      if (verbose) KOLVA_LOG("VIEWER", "INFO", "got it!");
      return node;
    }
  }
  if (verbose) KOLVA_LOG("VIEWER", "INFO", "getDatasetConfig failed!");
  // Callers can read keys from the result without a null check, and what they write to it does not
  // reach the configuration tree.
  return std::make_shared<StringTree>();
}

void DatasetSettings::read(const StringTree::Ptr& node, bool kd, int dimensions) {
  waitCoarse = !kd && node->readString("wait-coarse", "false") == "true";
  KOLVA_LOG("VIEWER", "INFO", "wait-coarse level %s", boolText(waitCoarse));

  autoRefresh = dimensions == 2 || node->readString("auto-refresh", "false") == "true";
  KOLVA_LOG("VIEWER", "INFO", "auto-refresh %s", boolText(autoRefresh));

  verticesPerRender = byteSize32(node->readString("vertices-per-render", "12m"));
  KOLVA_LOG("VIEWER", "INFO", "vertices-per-render %d", verticesPerRender);
  pixelsPerRender = byteSize32(node->readString("pixels-per-render", "67108864"));
  KOLVA_LOG("VIEWER", "INFO", "pixels-per-render %d", pixelsPerRender);
  marchingCubeVerticesPerRender = byteSize32(node->readString("marching-cube-vertices-per-render", "4m"));
  KOLVA_LOG("VIEWER", "INFO", "marching-cube-vertices-per-render %d", marchingCubeVerticesPerRender);

  defaultPalette = Palette::kindFromName(node->readString("default-palette", "UserDefined"));
  KOLVA_LOG("VIEWER", "INFO", "default-palette %s", Palette::kindName(defaultPalette).c_str());

  std::string levels = node->readString("number-of-levels", "3");
  numberOfLevels = levels.empty() ? 0 : Utils::toInt(levels);
  KOLVA_LOG("VIEWER", "INFO", "number-of-levels %d", numberOfLevels);

  // The test is against "false", not for "true" as with "wait-coarse": a value of "0" switches
  // this on.
  enableRightClickZoom = node->readString("enableRightClickZoom", "false") != "false";
  KOLVA_LOG("VIEWER", "INFO", "enableRightClickZoom %d", enableRightClickZoom ? 1 : 0);
  marel = node->readString("marel", "false") != "false";

  std::string mirror = node->readString("mirror", "");
  mirrorX = mirror.find('x') != std::string::npos;
  mirrorY = mirror.find('y') != std::string::npos;
}

}  // namespace KolvaCpp

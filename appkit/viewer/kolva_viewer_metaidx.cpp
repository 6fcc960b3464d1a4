/*
 * Turns an XML scene description into a list of data set entries and cameras, and guards against
 * such files opening one another without end. Reading decodes the data set attributes at once but
 * keeps each camera as its raw element, which is applied to a live camera in a separate step. The
 * guard is a stack of paths: each successful enter needs one matching leave, in reverse order.
 */
#include "appkit/viewer/kolva_viewer_metaidx.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "appkit/camera/kolva_camera_lookat.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_path.h"
#include "kernel/core/kolva_utils.h"
#include "kernel/net/kolva_url.h"
#include "kernel/stream/kolva_outputstream.h"

namespace KolvaCpp {

namespace {

std::string readText(const std::string& path) {
  FileInputStream in;
  if (!in.open(path)) return std::string();
  return in.readAll();
}

// Reads one number the way the camera element's numbers are read: atof,
// narrowed to a float, the empty text 0.
double cameraNumber(const StringTree::Ptr& node, const char* key) {
  // The narrowing shows in the digits: "0.1" comes back as about 0.100000001.
  return double(float(std::atof(node->readString(key, "").c_str())));
}

MetaIdx::Item readEntry(const StringTree::Ptr& node) {
  MetaIdx::Item item;
  item.kind = MetaIdx::Item::Entry;
  item.url = node->readString("url", "");
  item.render = node->readString("render", "");
  item.field = node->readString("field", "");
  item.palette = node->readString("palette", "");
  item.transform = Matrix();
  item.transform.fromString(node->readString("transform", ""));
  std::string color = node->readString("color", "");
  item.hasColor = !color.empty();
  item.color = Color(1, 1, 1, 1);
  if (item.hasColor) item.color.fromString(color);
  std::string threshold = node->readString("threshold", "");
  // The flag tells an explicit zero from a missing attribute: threshold="0" gives true and 0, no
  // attribute gives false and 0.
  item.hasThreshold = !threshold.empty();
  if (item.hasThreshold) item.threshold = Utils::toFloat(threshold);
  return item;
}

}  // namespace

bool MetaIdx::read(const std::string& url) {
  // Cleared before any check, so a failed read leaves version 0 and no items instead of the
  // previous file's.
  version = 0;
  items.clear();
  Url u(url);
  if (u.protocol != "file") {
    KOLVA_LOG("Viewer", "ERR", "Meta idx currently supports only file URLs");
    return false;
  }
  KOLVA_LOG("Viewer", "INFO", "Reading %s...", url.c_str());
  StringTree::Ptr tree = StringTree::fromXml(readText(Path(u.path).toString()));
  if (!tree) {
    KOLVA_LOG("Viewer", "INFO", "Error reading meta idx file");
    return false;
  }
  if (tree->getName().empty() && tree->attributes.empty() && tree->children.empty()) {
    KOLVA_LOG("Viewer", "INFO", "Ignoring empty meta idx file");
    return false;
  }
  std::string versionText = tree->readString("version", "");
  // The version is stored and logged but selects nothing here: every version is read by the same
  // loop.
  version = versionText.empty() ? 0 : Utils::toInt(versionText);
  KOLVA_LOG("Viewer", "INFO", "Reading version %d meta idx...", version);
  for (int i = 0; i < tree->getNumberOfChildren(); ++i) {
    StringTree::Ptr child = tree->getChild(i);
    if (child->getName() == "idx") {
      items.push_back(readEntry(child));
    } else if (child->getName() == "camera") {
      Item camera;
      camera.kind = Item::Camera;
      camera.node = child;
      items.push_back(camera);
    }
  }
  return true;
}

void MetaIdx::applyCamera(const StringTree::Ptr& node, LookAtCamera& look) {
  // An attribute that is absent leaves the member as it was.
  if (!node->readString("pos", "").empty()) look.pos.fromString(node->readString("pos", ""));
  if (!node->readString("dir", "").empty()) look.dir.fromString(node->readString("dir", ""));
  if (!node->readString("vup", "").empty()) look.vup.fromString(node->readString("vup", ""));
  // From here the numbers are assigned without a presence test, so an element lacking "fov" sets
  // the field of view to 0 instead of keeping it.
  look.zNear = cameraNumber(node, "zNear");
  look.zFar = cameraNumber(node, "zFar");
  look.fov = cameraNumber(node, "fov");
  if (!node->readString("cor", "").empty()) look.cor.fromString(node->readString("cor", ""));
  look.rotation.x = cameraNumber(node, "qx");
  look.rotation.y = cameraNumber(node, "qy");
  look.rotation.z = cameraNumber(node, "qz");
  look.rotation.w = cameraNumber(node, "qw");
  if (!node->readString("bound", "").empty()) look.bound.fromString(node->readString("bound", ""));
  look.ortho = Utils::parseBool(node->readString("ortho", ""));
  // Must come last, since the matrices depend on the members set above.
  look.updateMatrices();
}

bool MetaIdxNesting::enter(const std::string& url) {
  Url u(url);
  std::string path = u.protocol == "file" ? Path(u.path).toString() : url;
  // One file under two names (a link, "a/../a") is one file.
  char resolved[PATH_MAX];
  // realpath fails for a file that does not exist; the normalised path is then kept, and the
  // missing file shows up when it is read.
  if (u.protocol == "file" && ::realpath(path.c_str(), resolved)) path = resolved;
  // Tested before the depth, so a file that includes itself is reported as such even at the limit.
  if (std::find(open.begin(), open.end(), path) != open.end()) {
    KOLVA_LOG("Viewer", "ERR", "Meta idx file %s is already being read", path.c_str());
    return false;
  }
  // With 16 files open, the seventeenth is refused.
  if (static_cast<int>(open.size()) >= kMaxDepth) {
    KOLVA_LOG("Viewer", "ERR", "Meta idx files nest deeper than %d", kMaxDepth);
    return false;
  }
  // Only a successful enter adds a path. Calling leave after a refusal would remove the enclosing
  // file's entry and let that file be opened again.
  open.push_back(path);
  return true;
}

void MetaIdxNesting::leave() {
  if (!open.empty()) open.pop_back();
}

}  // namespace KolvaCpp

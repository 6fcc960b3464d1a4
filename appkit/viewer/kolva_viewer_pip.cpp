/*
 * Turns a data set's text settings into the inset's fields and derives the inset's frustum from
 * the main view's. readSettings first puts defaults in place and then overlays what the node says.
 * computeFrustum reads zoom, dimension, top and right as they stand, so it has to run again after
 * the settings, the view or the canvas size change.
 */
#include "appkit/viewer/kolva_viewer_pip.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace KolvaCpp {

namespace {

// atof accepts texts such as "nan" and "inf", so the result is tested and fallback stands in for
// them.
double readNumber(const StringTree::Ptr& node, const char* key, const char* defaultText, double fallback) {
  double value = std::atof(node->readString(key, defaultText).c_str());
  return std::isfinite(value) ? value : fallback;
}

Color readColor(const StringTree::Ptr& node, const char* key, const char* defaultText, Color color) {
  color.fromString(node->readString(key, defaultText));
  return color;
}

}  // namespace

void PictureInPicture::readSettings(const StringTree::Ptr& node) {
  PictureInPicture defaults;
  zoom = defaults.zoom;
  dimension = defaults.dimension;
  top = defaults.top;
  right = defaults.right;
  frustum = defaults.frustum;
  transparent = defaults.transparent;
  background = defaults.background;
  border = defaults.border;
  aoi = defaults.aoi;
  if (!node) return;

  enabled = node->readString("enabled", "true") != "false";
  zoom = readNumber(node, "zoom", "0.2", defaults.zoom);
  dimension = readNumber(node, "dimension", "0.2", defaults.dimension);
  // A dimension of 1.5 becomes 1 and -0.3 becomes 0; zoom has no such limits.
  dimension = std::min(1.0, std::max(0.0, dimension));
  std::string position = node->readString("position", "top right");
  top = position.find("top") != std::string::npos;
  right = position.find("right") != std::string::npos;
  transparent = node->readString("transparent", "false") != "false";
  background = readColor(node, "background", "1.0 1.0 1.0 1.0", background);
  border = readColor(node, "border", "0.0 0.0 0.0 0.5", border);
  aoi = readColor(node, "AOI", "1.0 0.0 0.0 0.5", aoi);
}

void PictureInPicture::computeFrustum(const Frustum& source, int W, int H) {
  // At 1024 x 768 and dimension 0.2 this gives 204 x 153 pixels, placed at x = 810, y = 605 for
  // the top right corner.
  int w = static_cast<int>(W * dimension);
  int h = static_cast<int>(H * dimension);
  int x = right ? W - w - 10 : 10;
  int y = top ? H - h - 10 : 10;
  frustum.viewport = Viewport(x, y, w, h);
  frustum.modelview = source.modelview;
  // The scale stands left of the projection, so it acts on projected coordinates and shrinks the
  // picture towards the centre of the inset.
  frustum.projection = Matrix::scale(zoom, zoom, zoom) * source.projection;
}

}  // namespace KolvaCpp

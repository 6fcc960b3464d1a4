// PictureInPicture: the overview inset that the viewer shows in a corner of
// its canvas for two-dimensional data sets: the scene seen through the
// main view's frustum zoomed out, with the main view's area of interest
// outlined on it.
//
// A plain value member of the Viewer; message thread only.
#ifndef KOLVA_APPKIT_VIEWER_VIEWER_PIP_H
#define KOLVA_APPKIT_VIEWER_VIEWER_PIP_H

#include "kernel/core/kolva_geometry.h"
#include "kernel/core/kolva_stringtree.h"

namespace KolvaCpp {

class PictureInPicture {
 public:
  // Loads the settings from a data set's "pip" node:
  //   "enabled"     default "true"; any text but exactly "false" enables;
  //   "zoom"        default "0.2": the inset's scale of the main projection;
  //   "dimension"   default "0.2": the inset's share of the canvas's width
  //                 and height;
  //   "position"    default "top right": top and right are whether the text
  //                 contains "top" and "right";
  //   "transparent" default "false"; any text but exactly "false" makes the
  //                 inset draw over the main image without clearing it;
  //   "background", "border", "AOI": colours (Color::fromString), defaults
  //                 "1.0 1.0 1.0 1.0", "0.0 0.0 0.0 0.5", "1.0 0.0 0.0 0.5".
  // A zoom or dimension that is not a finite number keeps its default, and
  // a dimension is kept within 0 to 1, so the inset always fits the canvas.
  // Without a node every field but insetSupport and enabled takes its
  // value without settings (the defaults above, a zero frustum).
  void readSettings(const StringTree::Ptr& node);

  // The inset's frustum for a canvas of W x H pixels seen through source:
  // a viewport of W x dimension by H x dimension pixels (integer parts), 10
  // pixels in from the chosen corner (origin at the lower left), source's
  // modelview, and source's projection scaled by zoom on x, y and z.
  void computeFrustum(const Frustum& source, int W, int H);

  bool insetSupport = false;  // the viewer was built with inset support
  bool enabled = false;       // shown (and its twin queries run)
  double zoom = 0.2;
  double dimension = 0.2;
  bool top = true;
  bool right = true;
  Frustum frustum;  // recomputed on every tick while enabled
  bool transparent = false;
  Color background{1, 1, 1, 1};
  Color border{0, 0, 0, 0.5f};
  Color aoi{1, 0, 0, 0.5f};
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_VIEWER_VIEWER_PIP_H

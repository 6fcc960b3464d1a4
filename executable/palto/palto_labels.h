// Text and picture labels of the firm's viewer: the label record, the
// labels file (XML, read only) and the labels' drawing.
//
// Labels file: a root element of any name whose children are the labels in
// order; read through the configuration tree's XML reader (its macros
// apply). Children of other names are skipped.
//   <text_label bounding_box="x0 y0 z0 x1 y1 z1" size="24" text="..."
//               background_enabled="false" color="0 0 1 1"
//               background_color="1 1 1 1"/>
//   <image_label file="picture.png" bounding_box="x0 y0 z0 x1 y1 z1"/>
// A text label's background is drawn unless "background_enabled" is
// exactly "false"; its "size" is the font height in pixels, 0 to
// kMaxFontHeight. An image label's file is opened as written (raw, IDX and
// picture files, Image::open).
//
// Ownership: labels are values; their picture, texture and text render are
// shared. Threading: message thread only; making textures and drawing need
// the canvas's OpenGL context current.
#ifndef KOLVA_EXECUTABLE_PALTO_LABELS_H
#define KOLVA_EXECUTABLE_PALTO_LABELS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/core/kolva_geometry.h"

namespace KolvaCpp {

class FontRender;
class GLState;
class Image;
class Texture;

struct SceneLabel {
  enum Kind { ImageLabel = 0, TextLabel = 1, FailedLabel = 2 };

  int32_t kind = FailedLabel;        // failed labels are never drawn
  Box3d box;                         // "bounding_box"
  std::string file;                  // an image label's "file"
  std::shared_ptr<Image> image;      // an image label's picture
  std::shared_ptr<Texture> texture;  // made from the picture by the first frame that draws it
  std::shared_ptr<FontRender> textRender;
};

class SceneLabels {
 public:
  // The largest "size" a text label may have.
  static const int kMaxFontHeight = 1024;

  // Reads the labels file (name normalised) into labels, replacing what was
  // there. False, labels unchanged: the file cannot be opened or is empty
  // (no message), or it is not XML (the reader logs). Otherwise true; a
  // label that cannot be made stays in the list as failed after one line
  // (APPL, ERROR): "Error: LoadLabels failed: no file specified" (an image
  // label without "file"), "Error: LoadLabels failed: cannot open file %s"
  // (its picture cannot be opened), "Error: LoadLabels failed: invalid size
  // %s" (a text label's size outside 0 to kMaxFontHeight).
  static bool load(const std::string& name, std::vector<SceneLabel>& labels);

  // Gives every image label without a texture its texture (uploaded from
  // its picture); an upload that fails logs "Error: LoadLabels failed:
  // cannot load texture for %s" (APPL, ERROR) with the file name and marks
  // the label failed, so it is never tried again.
  static void makeTextures(std::vector<SceneLabel>& labels);

  // World-space drawing: image labels as their picture on the box's x-y
  // rectangle at z = 0 (the picture's first row along the box's maximum
  // y), text labels through their text render, failed labels not at all.
  static void glRender(GLState& gl, std::vector<SceneLabel>& labels);
};

}  // namespace KolvaCpp

#endif  // KOLVA_EXECUTABLE_PALTO_LABELS_H

// Labels: the labels file, their textures and their drawing.
#include "executable/palto/palto_labels.h"

#include "appkit/utils/kolva_font.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_path.h"
#include "kernel/core/kolva_stringtree.h"
#include "kernel/core/kolva_utils.h"
#include "kernel/image/kolva_image.h"
#include "kernel/stream/kolva_outputstream.h"
#include "opengl/kolva_gl.h"
#include "opengl/kolva_texture.h"

namespace KolvaCpp {

namespace {

// Builds label records from an XML tree, makes textures from their pictures and draws them. A
// label that goes wrong is marked in its kind and stays in the list, so it does not stop the
// others from loading or drawing. Loading leaves the texture unset, so makeTextures must run
// before glRender or image labels are passed over.
const char* const kCategory = "APPL";

Color readColor(const StringTree::Ptr& node, const char* key, const char* defaultValue) {
  Color c;
  c.fromString(node->readString(key, defaultValue));
  return c;
}

SceneLabel readTextLabel(const StringTree::Ptr& node) {
  SceneLabel label;
  label.box.fromString(node->readString("bounding_box", "0 0 0 0 0 0"));
  const std::string size = node->readString("size", "24");
  const int height = Utils::toInt(size);
  // The size is checked before the text render is created, so a rejected label carries no render
  // and keeps only its box.
  if (height < 0 || height > SceneLabels::kMaxFontHeight) {
    KOLVA_LOG(kCategory, "ERROR", "Error: LoadLabels failed: invalid size %s", size.c_str());
    label.kind = SceneLabel::FailedLabel;
    return label;
  }
  label.kind = SceneLabel::TextLabel;
  auto render = std::make_shared<FontRender>(node->readString("text", ""), label.box, float(height), 0);
  // Any value but the exact word turns the background on, so "0" or "False" does too.
  render->background = node->readString("background_enabled", "false") != "false";
  render->textColor = readColor(node, "color", "0 0 1 1");
  render->backgroundColor = readColor(node, "background_color", "1 1 1 1");
  render->flipY = true;
  label.textRender = render;
  return label;
}

SceneLabel readImageLabel(const StringTree::Ptr& node) {
  SceneLabel label;
  label.kind = SceneLabel::ImageLabel;
  label.file = node->readString("file", "");
  label.box.fromString(node->readString("bounding_box", "0 0 0 0 0 0"));
  if (label.file.empty()) {
    KOLVA_LOG(kCategory, "ERROR", "Error: LoadLabels failed: no file specified");
    label.kind = SceneLabel::FailedLabel;
    return label;
  }
  auto image = std::make_shared<Image>();
  if (!image->open(label.file, 0, nullptr)) {
    KOLVA_LOG(kCategory, "ERROR", "Error: LoadLabels failed: cannot open file %s", label.file.c_str());
    label.kind = SceneLabel::FailedLabel;
    return label;
  }
  // Attached only after the open succeeded. An image label that leaves here with its kind intact
  // therefore has a picture, which makeTextures relies on when uploading.
  label.image = image;
  return label;
}

}  // namespace

bool SceneLabels::load(const std::string& name, std::vector<SceneLabel>& labels) {
  FileInputStream in;
  if (!in.open(Path::normalize(name))) return false;
  const std::string text = in.readAll();
  if (text.empty()) return false;
  StringTree::Ptr root = StringTree::fromXml(text);
  if (!root) return false;
  std::vector<SceneLabel> read;
  for (const StringTree::Ptr& child : root->children) {
    if (child->getName() == "text_label")
      read.push_back(readTextLabel(child));
    else if (child->getName() == "image_label")
      read.push_back(readImageLabel(child));
  }
  // The list is built aside and swapped in at the end. A valid file with no known children still
  // succeeds and leaves the caller with an empty list.
  labels.swap(read);
  return true;
}

void SceneLabels::makeTextures(std::vector<SceneLabel>& labels) {
  for (SceneLabel& label : labels) {
    // Skipping labels that have a texture makes repeated calls cheap: only new image labels cause
    // an upload.
    if (label.kind != SceneLabel::ImageLabel || label.texture) continue;
    auto texture = std::make_shared<Texture>();
    if (!texture->uploadImage(label.image, false)) {
      KOLVA_LOG(kCategory, "ERROR", "Error: LoadLabels failed: cannot load texture for %s",
                label.file.c_str());
      label.kind = SceneLabel::FailedLabel;
      continue;
    }
    label.texture = texture;
  }
}

void SceneLabels::glRender(GLState& gl, std::vector<SceneLabel>& labels) {
  for (SceneLabel& label : labels) {
    if (label.kind == SceneLabel::ImageLabel && label.texture) {
      const Box3d& b = label.box;
      const float positions[12] = {float(b.p1.x), float(b.p1.y), 0, float(b.p2.x), float(b.p1.y), 0,
                                   float(b.p2.x), float(b.p2.y), 0, float(b.p1.x), float(b.p2.y), 0};
      // The texture's scale factors serve as the far texture coordinates in place of 1.
      const float s = float(label.texture->scale[0]), t = float(label.texture->scale[1]);
      // Listed in the same corner order as positions. The corners at p1.y get t and those at p2.y
      // get 0, which puts the picture's first row at p2.y.
      const float texCoords[8] = {0, t, s, t, s, 0, 0, 0};
      label.texture->bind(0);
      gl.drawQuad(positions, nullptr, nullptr, texCoords, 2);
      // Released right after the quad so that the texture does not stay bound for the labels drawn
      // next.
      label.texture->unbind(0);
    } else if (label.kind == SceneLabel::TextLabel && label.textRender) {
      label.textRender->glRender(gl);
    }
  }
}

}  // namespace KolvaCpp

// Fuzz target for the firm's labels file: any bytes read without a crash
// or a hang into one label per "text_label" or "image_label" child of the
// root, in order (so never more than the tree has nodes); a text label has
// its text render and a size within the font limit, an image label its
// picture, and any label that cannot be made is failed and holds neither.
// The file is read from inside a private folder holding one small picture
// and one data set header, which a label's relative "file" may name.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "executable/palto/palto_labels.h"
#include "fuzz/kolva_fuzz_file.h"
#include "kernel/core/kolva_stringtree.h"
#include "kernel/core/kolva_utils.h"
#include "kernel/image/kolva_image.h"

namespace {

using namespace KolvaCpp;

void check(bool ok) {
  if (!ok) std::abort();
}

void writeFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr);
  check(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  check(std::fclose(f) == 0);
}

// The private folder with "label.ppm" (2 x 1 pixels) and "label.idx";
// removed with its files at exit.
const std::string& labelFolder() {
  static std::string folder;
  if (!folder.empty()) return folder;
  std::string pattern = KolvaFuzz::ScratchFile::folder() + "/kolva-fuzz-labels-XXXXXX";
  check(mkdtemp(&pattern[0]) != nullptr);
  folder = pattern;
  writeFile(folder + "/label.ppm", std::string("P6\n2 1\n255\n\xff\x00\x00\x00\x00\xff", 17));
  writeFile(folder + "/label.idx",
            "(version)\n6\n(box)\n0 1 0 1 0 0 0 0 0 0\n(fields)\ndata 1*uint8\n(bits)\nV01\n"
            "(bitsperblock)\n2\n(blocksperfile)\n1\n(filename_template)\n./%04x.bin\n");
  std::atexit([] {
    for (const char* name : {"/label.ppm", "/label.idx"}) unlink((folder + name).c_str());
    rmdir(folder.c_str());
  });
  return folder;
}

// SceneLabels::load run from inside the label folder; the working folder
// is the caller's again afterwards.
bool loadInFolder(const std::string& path, std::vector<SceneLabel>& labels) {
  char here[4096];
  check(getcwd(here, sizeof here) != nullptr);
  check(chdir(labelFolder().c_str()) == 0);
  const bool read = SceneLabels::load(path, labels);
  check(chdir(here) == 0);
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const KolvaFuzz::ScratchFile input(".xml");
  input.write(data, size);
  std::vector<SceneLabel> labels(2);  // replaced when the file reads
  const bool read = loadInFolder(input.path, labels);

  const std::string text(reinterpret_cast<const char*>(data), size);
  const StringTree::Ptr tree = text.empty() ? nullptr : StringTree::fromXml(text);
  check(read == bool(tree));
  if (!read) {
    check(labels.size() == 2);
    return 0;
  }
  size_t next = 0;
  for (const StringTree::Ptr& child : tree->children) {
    const std::string& name = child->getName();
    if (name != "text_label" && name != "image_label") continue;
    check(next < labels.size());
    const SceneLabel& label = labels[next++];
    check(!label.texture);
    if (label.kind == SceneLabel::FailedLabel) {
      check(!label.image && !label.textRender);
    } else if (name == "text_label") {
      check(label.kind == SceneLabel::TextLabel && label.textRender && !label.image);
      const int height = Utils::toInt(child->readString("size", "24"));
      check(height >= 0 && height <= SceneLabels::kMaxFontHeight);
    } else {
      check(label.kind == SceneLabel::ImageLabel && label.image && !label.textRender);
      check(!label.file.empty() && label.image->buffer.size > 0);
    }
  }
  check(next == labels.size());
  return 0;
}

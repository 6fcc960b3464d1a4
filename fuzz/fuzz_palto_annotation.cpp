// Fuzz target for the firm's annotation file: any bytes read without a
// crash or a hang, one line per "line" child of the root with one point per
// "point" child of it (so never more than the tree has nodes), coordinates
// and colours finite; lines that read save through the file writer as a
// file that reads back to lines of the same shape, whose text is that of
// the first save (numbers print with six digits, so the first save may
// round; after it nothing changes).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "executable/palto/palto_annotation.h"
#include "fuzz/kolva_fuzz_file.h"
#include "kernel/core/kolva_stringtree.h"

namespace {

using namespace KolvaCpp;

void check(bool ok) {
  if (!ok) std::abort();
}

bool finite(const Color& c) {
  return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b) && std::isfinite(c.a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const KolvaFuzz::ScratchFile input(".xml"), saved(".xml");
  input.write(data, size);
  std::vector<AnnotationLine> lines(1);  // a line already there stays first
  lines[0].points.push_back(Point3d(1, 2, 3));
  const bool read = AnnotationFile::load(input.path, lines);

  const std::string text(reinterpret_cast<const char*>(data), size);
  const StringTree::Ptr tree = text.empty() ? nullptr : StringTree::fromXml(text);
  check(read == bool(tree));
  check(lines[0].points.size() == 1 && lines[0].points[0] == Point3d(1, 2, 3));
  if (!read) {
    check(lines.size() == 1);
    return 0;
  }
  const std::vector<StringTree::Ptr> nodes = tree->findChildren("line", false);
  check(lines.size() == nodes.size() + 1);
  for (size_t i = 0; i < nodes.size(); ++i) {
    const AnnotationLine& line = lines[i + 1];
    check(line.points.size() == nodes[i]->findChildren("point", false).size());
    check(finite(line.color));
    for (const Point3d& p : line.points) check(p.isValid());
  }

  const std::string first = AnnotationFile::toText(lines);
  check(AnnotationFile::save(saved.path, lines));
  std::vector<AnnotationLine> back;
  check(AnnotationFile::load(saved.path, back));
  check(back.size() == lines.size());
  for (size_t i = 0; i < back.size(); ++i) check(back[i].points.size() == lines[i].points.size());
  check(AnnotationFile::toText(back) == first);
  return 0;
}

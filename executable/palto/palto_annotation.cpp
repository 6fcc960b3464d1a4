// Annotation lines: the file and the drawing.
#include "executable/palto/palto_annotation.h"

#include "executable/palto/palto_textfile.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_path.h"
#include "kernel/core/kolva_stringtree.h"
#include "kernel/core/kolva_utils.h"
#include "kernel/stream/kolva_outputstream.h"
#include "opengl/kolva_gl.h"

namespace KolvaCpp {

// Converts polylines to XML text and back, and draws them flat through the GL state. Saving builds
// the whole text in memory before writing it, and loading parses a whole file into a tree, then
// appends one record per line element. Coordinates go out with six significant digits, so a round
// trip can change them: 1234567 is written as 1.23457e+06. Drawing reads the same records but
// replaces z with 0, while the file keeps it.
std::string AnnotationFile::toText(const std::vector<AnnotationLine>& lines) {
  std::string text = "<?xml version=\"1.0\" ?>\n<annotation>\n";
  for (const AnnotationLine& line : lines) {
    const Color& c = line.color;
    text += Utils::format("<line thickness=\"%g\" color=\"%g %g %g %g\" >\n", double(line.thickness),
                          double(c.r), double(c.g), double(c.b), double(c.a));
    for (const Point3d& p : line.points)
      text += Utils::format("\t<point location=\"%g %g %g\" />\n", p.x, p.y, p.z);
    text += "</line>\n";
  }
  text += "</annotation>";
  return text;
}

bool AnnotationFile::save(const std::string& name, const std::vector<AnnotationLine>& lines) {
  PaltoTextFile file(name);
  if (!file.isOpen()) return false;
  file.write(toText(lines));
  return file.commit();
}

bool AnnotationFile::load(const std::string& name, std::vector<AnnotationLine>& lines) {
  FileInputStream in;
  if (!in.open(Path::normalize(name))) return false;
  const std::string text = in.readAll();
  if (text.empty()) return false;
  StringTree::Ptr root = StringTree::fromXml(text);
  if (!root) {
    KOLVA_LOG("PALTO", "ERROR", "File not found %s", name.c_str());
    return false;
  }
  for (const StringTree::Ptr& lineNode : root->findChildren("line", false)) {
    AnnotationLine line;
    line.color.fromString(lineNode->readString("color", "1 0 0 1"));
    line.thickness = Utils::toFloat(lineNode->readString("thickness", "1.0"));
    for (const StringTree::Ptr& pointNode : lineNode->findChildren("point", false)) {
      Point3d p;
      p.fromString(pointNode->readString("location", "0 0 0"));
      line.points.push_back(p);
    }
    // Appended only once its points are complete. The failure returns all come before this loop,
    // so the caller's list is never left half extended.
    lines.push_back(line);
  }
  return true;
}

namespace {

// The count is of points, not segments: 3 points give the segments 0-1 and 1-2. Writing the test
// as i + 1 < count avoids count - 1, which would wrap around for an empty line.
void drawSegments(GLState& gl, const std::vector<Point3d>& points, size_t count) {
  for (size_t i = 0; i + 1 < count; i++)
    gl.drawLine(Point3d(points[i].x, points[i].y, 0), Point3d(points[i + 1].x, points[i + 1].y, 0));
}

}  // namespace

void glRenderAnnotationLines(GLState& gl, const std::vector<AnnotationLine>& lines, int currentLine) {
  for (const AnnotationLine& line : lines) {
    gl.setColor(line.color);
    gl.setLineWidth(line.thickness);
    drawSegments(gl, line.points, line.points.size());
  }
  if (currentLine >= 0 && size_t(currentLine) < lines.size()) {
    const AnnotationLine current = lines[size_t(currentLine)];
    const size_t n = current.points.size();
    if (n >= 2) {
      gl.setColor(current.color);
      gl.setLineWidth(current.thickness);
      // Passing n - 1 points leaves out the last segment, which is then drawn in yellow. With n =
      // 2 this call draws nothing and the yellow segment stands alone.
      drawSegments(gl, current.points, n - 1);
      gl.setColor(Color(1, 1, 0, 1));
      gl.setLineWidth(3);
      const Point3d& a = current.points[n - 2];
      const Point3d& b = current.points[n - 1];
      gl.drawLine(Point3d(a.x, a.y, 0), Point3d(b.x, b.y, 0));
    }
  }
  gl.setColor(Color(0, 0, 0, 1));
  gl.setLineWidth(1);
}

}  // namespace KolvaCpp

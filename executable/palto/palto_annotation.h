// Annotation polylines of the firm's viewer: the line record, the
// annotation file (XML) and the lines' drawing.
//
// Annotation file, written exactly so (numbers as printf "%g" prints them,
// six significant digits; no line break after the last element):
//   <?xml version="1.0" ?>
//   <annotation>
//   <line thickness="T" color="R G B A" >
//   	<point location="X Y Z" />          (one tab first)
//   </line>
//   </annotation>
// Read back through the configuration tree's XML reader (its macros apply):
// the root's name is not checked; each direct child "line" ("color"
// default "1 0 0 1", "thickness" default "1.0") with its direct children
// "point" ("location" default "0 0 0").
//
// Threading: message thread only; drawing needs the canvas's OpenGL
// context current.
#ifndef KOLVA_EXECUTABLE_PALTO_ANNOTATION_H
#define KOLVA_EXECUTABLE_PALTO_ANNOTATION_H

#include <string>
#include <vector>

#include "kernel/core/kolva_geometry.h"

namespace KolvaCpp {

class GLState;

// One polyline: its vertices in tapping or file order, its colour and its
// width in pixels.
struct AnnotationLine {
  std::vector<Point3d> points;
  Color color;
  float thickness = 1.0f;
};

class AnnotationFile {
 public:
  // The file's text for the lines, as laid out above.
  static std::string toText(const std::vector<AnnotationLine>& lines);

  // Writes toText(lines) through a temporary file renamed over name. False
  // with "Cannot open file %s" or "Cannot write file %s" (PALTO, ERROR),
  // the old file left as it was.
  static bool save(const std::string& name, const std::vector<AnnotationLine>& lines);

  // Appends the file's lines to lines (those there stay first). False
  // without a message when the file (name normalised) cannot be opened or
  // is empty; false with "File not found %s" (PALTO, ERROR, the name as
  // given) when it is not XML; lines unchanged in both cases.
  static bool load(const std::string& name, std::vector<AnnotationLine>& lines);
};

// Draws every line at z = 0 in its colour and width, then the current line
// (an index into lines; out of range for none) once more on top, its last
// segment yellow and 3 pixels wide; ends with colour (0, 0, 0, 1) and
// width 1. Lines with fewer than two points draw nothing.
void glRenderAnnotationLines(GLState& gl, const std::vector<AnnotationLine>& lines, int currentLine);

}  // namespace KolvaCpp

#endif  // KOLVA_EXECUTABLE_PALTO_ANNOTATION_H

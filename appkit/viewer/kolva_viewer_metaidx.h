// Meta IDX files: XML scene descriptions (extension ".midx") that the viewer
// opens data set by data set.
//
//   <scene version="1">
//     <idx url="file:///d/a.idx" render="iso" field="temp" palette="Hot"
//          transform="1 0 0 5" color="1 0 0" threshold="0.25"/>
//     <camera pos="0 0 5" dir="0 0 -1" vup="0 1 0" fov="60" .../>
//   </scene>
//
// MetaIdx reads one file into its entries; the viewer opens them
// (Viewer::openMetaIdx). MetaIdxNesting keeps a file that is being opened
// from being opened again from inside itself, directly or through other
// meta files, and bounds how deep such files nest.
//
// Every line is logged at category "Viewer", level "INFO", except the
// refusals at level "ERR".
//
// Threading: message thread only.
#ifndef KOLVA_APPKIT_VIEWER_VIEWER_METAIDX_H
#define KOLVA_APPKIT_VIEWER_VIEWER_METAIDX_H

#include <string>
#include <vector>

#include "kernel/core/kolva_geometry.h"
#include "kernel/core/kolva_stringtree.h"

namespace KolvaCpp {

class LookAtCamera;

class MetaIdx {
 public:
  // One child of the root that the viewer acts on, in document order.
  struct Item {
    enum Kind { Entry, Camera };
    Kind kind = Entry;
    // Entry ("idx"): every attribute as text, the empty text when absent.
    std::string url, render, field, palette;
    Matrix transform;           // "transform" read over the identity (Matrix::fromString)
    bool hasColor = false;      // "color" is not empty
    Color color{1, 1, 1, 1};    // "color" read over white (Color::fromString)
    bool hasThreshold = false;  // "threshold" is not empty
    float threshold = 0;        // atof of "threshold", as a float
    // Camera ("camera"): the element itself; the viewer reads it.
    StringTree::Ptr node;
  };

  // Reads the meta IDX file that url names (its path, through Path):
  //   - a URL whose protocol is not exactly "file": "Meta idx currently
  //     supports only file URLs" (ERR), false;
  //   - "Reading %s..." with the url text; a file that cannot be read counts
  //     as the empty text;
  //   - text that is not well-formed XML: the XML reader's line, then
  //     "Error reading meta idx file", false;
  //   - an empty tree (no name, attributes or children): "Ignoring empty
  //     meta idx file", false;
  //   - "Reading version %d meta idx..." with "version" (the empty text 0,
  //     else atoi); every "idx" child becomes an Entry and every "camera"
  //     child a Camera; other children are skipped. true.
  bool read(const std::string& url);

  // Sets camera's members from a Camera item's element: "pos", "dir",
  // "vup", "cor" (Point3d::fromString) and "bound" (Box3d::fromString) only
  // when present and not empty; "zNear", "zFar", "fov" and the rotation
  // "qx", "qy", "qz", "qw" always, each as atof narrowed to a float (the
  // empty text 0); "ortho" as Utils::parseBool. Then rebuilds the camera's
  // matrices over the viewport it already has.
  static void applyCamera(const StringTree::Ptr& node, LookAtCamera& camera);

  int version = 0;
  std::vector<Item> items;
};

class MetaIdxNesting {
 public:
  // Meta files opened from inside one another, at most.
  static const int kMaxDepth = 16;

  // Enters the file of url (its normalised path with links resolved; a
  // non-"file" URL passes as it is, MetaIdx::read refuses it): false, after
  // one ERR line, when that file is being read already ("Meta idx file %s
  // is already being read") or kMaxDepth files are ("Meta idx files nest
  // deeper than %d").
  bool enter(const std::string& url);
  // Leaves the file last entered.
  void leave();

 private:
  std::vector<std::string> open;  // normalised paths being read, outermost first
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_VIEWER_VIEWER_METAIDX_H

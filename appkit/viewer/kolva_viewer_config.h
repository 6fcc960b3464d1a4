// The viewer's data set configuration: the "dataset" nodes found at any
// depth below the configuration node "viewer", how a data set's node is
// found by the name it is opened under, and the keys read from it into the
// viewer's settings each time an IDX data set is opened.
//
//   <viewer auto-refresh="true">                 attributes copied over every
//     <dataset url="file:///d/a.idx" alias="a"   data set's node when it opens
//              wait-coarse="true" ...>
//       <access .../> <pip .../> <ruler .../>
//     </dataset>
//   </viewer>
//
// Threading: message thread only; the nodes are the configuration tree's own
// and are changed in memory (urls normalised, viewer attributes copied).
#ifndef KOLVA_APPKIT_VIEWER_VIEWER_CONFIG_H
#define KOLVA_APPKIT_VIEWER_VIEWER_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/core/kolva_stringtree.h"

namespace KolvaCpp {

class DatasetConfig {
 public:
  // Prepares the "dataset" nodes of viewerNode (at any depth, in document
  // order) for opening: each node's "url" attribute becomes its normalised
  // form (Url::toString of the parsed text; the empty text for a text that
  // does not parse), an "alias" is written back unchanged. Answers the
  // entries of the url box in node order: the alias when a node has one,
  // else its url as it was written.
  static std::vector<std::string> prepare(const StringTree::Ptr& viewerNode);

  // The name the first data set node is opened under (its alias, else its
  // normalised url), or the empty text when there is no node.
  static std::string firstName(const StringTree::Ptr& viewerNode);

  // The node of the data set opened as name: the first node (document
  // order, any depth) whose "alias" equals name (so the empty name finds
  // the first node without an alias); else the first whose "url" equals
  // name or, when the name parses as a URL, the name's normalised form.
  // Without one, a new empty node that belongs to no tree. With
  // verbose, the search is logged (category "VIEWER", level "INFO"):
  // "getDatasetConfig(%s)", "...comparing with alias(%s)" and
  // "...comparing with url(%s)" for every non-empty value tried, "got it!"
  // or "getDatasetConfig failed!".
  static StringTree::Ptr find(const StringTree::Ptr& viewerNode, const std::string& name, bool verbose);
};

// The viewer's settings that every opened IDX data set gives anew from its
// configuration node. The defaults are those of a node without the keys.
struct DatasetSettings {
  bool waitCoarse = false;                          // "wait-coarse"
  bool autoRefresh = false;                         // "auto-refresh"
  int32_t verticesPerRender = 12582912;             // "vertices-per-render" ("12m")
  int32_t pixelsPerRender = 67108864;               // "pixels-per-render" (2^26)
  int32_t marchingCubeVerticesPerRender = 4194304;  // "marching-cube-vertices-per-render" ("4m")
  int32_t defaultPalette = 0;                       // "default-palette" (the palette kind; 0 "UserDefined")
  int32_t numberOfLevels = 3;                       // "number-of-levels"
  bool enableRightClickZoom = false;                // "enableRightClickZoom"
  bool marel = false;                               // "marel"
  bool mirrorX = false;                             // "mirror" contains "x"
  bool mirrorY = false;                             // "mirror" contains "y"

  // Reads the keys from node, in this order, each logged at category
  // "VIEWER", level "INFO":
  //   "wait-coarse"  true only for exactly "true", always false when kd
  //                  ("wait-coarse level %s");
  //   "auto-refresh" true only for exactly "true", always true for a data
  //                  set with two dimensions in use ("auto-refresh %s");
  //   "vertices-per-render", "pixels-per-render",
  //   "marching-cube-vertices-per-render": Utils::parseByteSize, low 32 bits
  //                  ("%s %d" with the key);
  //   "default-palette": Palette::kindFromName ("default-palette %s" with the
  //                  kind's name);
  //   "number-of-levels": the empty text 0, else atoi ("number-of-levels %d");
  //   "enableRightClickZoom", "marel": true for any text but exactly "false"
  //                  ("enableRightClickZoom %d"; "marel" is not logged);
  //   "mirror":      the letters "x" and "y" anywhere, case-sensitive.
  void read(const StringTree::Ptr& node, bool kd, int dimensions);
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_VIEWER_VIEWER_CONFIG_H

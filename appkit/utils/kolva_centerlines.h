// Centerlines: a centre-line graph read from an SWC-style text file: nodes
// with a position and a radius, and edges between them, each tagged with
// the id of the tree (root line) it belongs to.
//
// File format, read line by line: lines are trimmed of " \t\r\n"; empty
// lines and lines starting with "#" are skipped; other lines are split at
// blanks and need seven fields: id, type, x, y, z, radius, parent (more
// fields are ignored). Type 5 is a fork point (later lines may continue
// from it by naming its id as parent), type 6 an end point; every other
// type continues the current chain. A parent of -1 starts a new tree; a
// parent naming a fork continues from that fork; any other parent is taken
// to be the previous line's node, so each chain must be listed in order.
//
// Ownership: held by shared pointer. Threading: a writer holds `mutex`
// while it changes the graph; readers (CenterlinesRender::rebuild) take it
// to wait for a writer to finish.
#ifndef KOLVA_APPKIT_UTILS_CENTERLINES_H
#define KOLVA_APPKIT_UTILS_CENTERLINES_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace KolvaCpp {

class Centerlines {
 public:
  using Ptr = std::shared_ptr<Centerlines>;

  static const int kEdgeSlots = 6;

  struct Node {
    double x = 0, y = 0, z = 0, radius = 0;
    // The edges that continue from this node; -1 when free.
    int32_t edges[kEdgeSlots] = {-1, -1, -1, -1, -1, -1};
    // The edge that joins this node to its predecessor; -1 when none.
    int32_t lastEdge = -1;
  };

  struct Edge {
    bool removed = false;  // removed edges are not drawn
    int32_t a = -1;        // the newer node
    int32_t b = -1;        // the node a continues from
    double value = -1;     // id of the tree's root line
  };

  // An empty graph with room reserved for 250000 nodes and 50000 edges.
  Centerlines();

  Centerlines(const Centerlines&) = delete;
  Centerlines& operator=(const Centerlines&) = delete;

  // Appends the edge (not removed, a, b, value) as edge e; node a's last
  // edge becomes e and e goes into node b's first free slot (with all six
  // taken, node b does not list it). Does nothing when a or b is not a
  // node of the graph.
  void addEdge(int32_t a, int32_t b, double value);

  // Reads the file at path (see above); an empty pointer when it cannot be
  // opened. Malformed lines are skipped; a parent of -1 while a chain is
  // open writes "WARNING: isolated soma encountered (id=<id>). Just adding
  // it.\n" and a fork or end point without an open chain "ERROR: isolated
  // endpoint or branchpoint encountered (id=<id>).\n" to standard error;
  // the graph is built all the same. Integers beyond 32 bits are clamped,
  // coordinates beyond a float's range become infinite, unreadable numbers
  // count as 0; coordinates are kept in single precision.
  static Ptr load(const std::string& path);

  std::mutex mutex;
  std::vector<Node> nodes;  // in file order
  std::vector<Edge> edges;
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_UTILS_CENTERLINES_H

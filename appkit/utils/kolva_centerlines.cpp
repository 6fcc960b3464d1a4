/*
 * Builds a graph of centre lines from text, one node per accepted line. load keeps an open chain
 * in current and joins each new node to it through addEdge, while a map of fork ids lets later
 * lines branch off. Nodes and edges refer to each other by index, so entries must not be erased or
 * reordered.
 */
#include "appkit/utils/kolva_centerlines.h"

#include <cstdio>
#include <map>

#include "kernel/core/kolva_utils.h"
#include "kernel/stream/kolva_outputstream.h"

namespace KolvaCpp {

Centerlines::Centerlines() {
  nodes.reserve(250000);
  edges.reserve(50000);
}

void Centerlines::addEdge(int32_t a, int32_t b, double value) {
  // The sign is tested first because a negative index cast to size_t would become huge.
  if (a < 0 || b < 0 || size_t(a) >= nodes.size() || size_t(b) >= nodes.size()) return;
  Edge edge;
  edge.a = a;
  edge.b = b;
  edge.value = value;
  edges.push_back(edge);
  const int32_t e = int32_t(edges.size() - 1);
  nodes[size_t(a)].lastEdge = e;
  for (int32_t& slot : nodes[size_t(b)].edges) {
    if (slot == -1) {
      slot = e;
      break;
    }
  }
}

Centerlines::Ptr Centerlines::load(const std::string& path) {
  FileInputStream in;
  if (!in.open(path)) return Ptr();
  const std::string text = in.readAll();

  auto graph = std::make_shared<Centerlines>();
  std::map<int, int32_t> forks;  // fork id -> node index
  int32_t current = -1;          // node the next line continues from
  double tree = -1;
  for (const std::string& raw : Utils::split(text, "\n")) {
    const std::string line = Utils::trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> fields = Utils::split(line, " ");
    if (fields.size() < 7) continue;
    const int id = Utils::toInt(fields[0]);
    const int type = Utils::toInt(fields[1]);
    const int parent = Utils::toInt(fields[6]);

    bool lookUpFork = true;
    if (parent == -1) {
      tree = id;
      if (current != -1) {
        std::fprintf(stderr, "WARNING: isolated soma encountered (id=%d). Just adding it.\n", id);
        current = -1;
        lookUpFork = false;
      }
    }
    if (lookUpFork) {
      // After a fork with id 3 closes its chain, a line with parent 3 finds that node here and
      // continues from it. A parent that is not a fork leaves current alone.
      auto fork = forks.find(parent);
      if (fork != forks.end()) current = fork->second;
    }

    Node node;
    node.x = Utils::toFloat(fields[2]);
    node.y = Utils::toFloat(fields[3]);
    node.z = Utils::toFloat(fields[4]);
    node.radius = Utils::toFloat(fields[5]);
    graph->nodes.push_back(node);
    const int32_t n = int32_t(graph->nodes.size() - 1);
    // The edge is added before the type is looked at, so a fork or end point still joins the chain
    // it closes.
    if (current != -1) graph->addEdge(n, current, tree);

    if (type == 5 || type == 6) {
      if (current == -1)
        std::fprintf(stderr, "ERROR: isolated endpoint or branchpoint encountered (id=%d).\n", id);
      if (type == 5) forks[id] = n;
      current = -1;
    } else {
      current = n;
    }
  }
  return graph;
}

}  // namespace KolvaCpp

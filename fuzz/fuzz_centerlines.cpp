// Fuzz target for the centre-line file reader: whatever a file holds, it
// reads without a crash or a hang into a graph whose every index is inside
// it: one node per line of seven or more fields (so never more nodes than
// the file has such lines), at most one edge per node, each edge joining a
// node to an earlier one, each node's last edge and edge slots naming edges
// that touch it, coordinates in single precision, and every edge's tree a
// whole number that the render's material key takes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "appkit/render/kolva_centerlinesrender.h"
#include "appkit/utils/kolva_centerlines.h"
#include "fuzz/kolva_fuzz_file.h"

namespace {

using KolvaCpp::Centerlines;

void check(bool ok) {
  if (!ok) std::abort();
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Lines the reader takes as nodes, counted without its helpers: trimmed,
// not empty, not a comment, seven or more non-empty pieces between blanks.
size_t nodeLines(const std::string& text) {
  size_t count = 0, from = 0;
  while (from <= text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    size_t b = from, e = end;
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    if (b < e && text[b] != '#') {
      size_t fields = 0;
      for (size_t i = b; i < e; ++i)
        if (text[i] != ' ' && (i == b || text[i - 1] == ' ')) ++fields;
      if (fields >= 7) ++count;
    }
    from = end + 1;
  }
  return count;
}

bool singlePrecision(double v) { return std::isnan(v) || double(float(v)) == v; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const KolvaFuzz::ScratchFile file(".swc");
  file.write(data, size);
  Centerlines::Ptr graph = Centerlines::load(file.path);
  check(graph != nullptr);

  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<Centerlines::Node>& nodes = graph->nodes;
  const std::vector<Centerlines::Edge>& edges = graph->edges;
  check(nodes.size() == nodeLines(text));
  check(edges.size() <= nodes.size());

  std::vector<int> slotUses(edges.size(), 0);
  for (size_t n = 0; n < nodes.size(); ++n) {
    const Centerlines::Node& node = nodes[n];
    check(singlePrecision(node.x) && singlePrecision(node.y) && singlePrecision(node.z) &&
          singlePrecision(node.radius));
    if (node.lastEdge != -1) {
      check(node.lastEdge >= 0 && size_t(node.lastEdge) < edges.size());
      check(size_t(edges[size_t(node.lastEdge)].a) == n);
    }
    bool free = false;
    for (int32_t slot : node.edges) {
      if (slot == -1) {
        free = true;
        continue;
      }
      check(!free);  // slots fill from the first
      check(slot >= 0 && size_t(slot) < edges.size());
      check(size_t(edges[size_t(slot)].b) == n);
      ++slotUses[size_t(slot)];
    }
  }
  for (size_t e = 0; e < edges.size(); ++e) {
    const Centerlines::Edge& edge = edges[e];
    check(!edge.removed);
    check(edge.b >= 0 && edge.b < edge.a && size_t(edge.a) < nodes.size());
    check(nodes[size_t(edge.a)].lastEdge == int32_t(e));
    check(slotUses[e] <= 1);
    check(edge.value == std::floor(edge.value) && edge.value >= double(INT32_MIN) &&
          edge.value <= double(INT32_MAX));
    check(KolvaCpp::CenterlinesRender::materialKey(edge.value) == int32_t(edge.value));
  }
  return 0;
}

// A textbook merge tree of a 3-D scalar field and its simplification by
// persistence, written for clarity, as the reference the join-tree worker is
// compared with (tests and bench).
//
// Merge tree: the in-range samples (NaN left out) sorted in sweep order
// (descending value for maxima, ascending for minima, equal values in the
// order of their positions: higher first for maxima, lower first for
// minima) are added one by one to a flat union-find over face neighbours. A
// sample touching no component starts one at a leaf; touching two or more,
// it becomes a join node with an arc from the head of each; every component
// finally gets a root at its last sample unless its head stands there.
//
// Trees are compared as sets: nodes by sample position, arcs as (child
// position, parent position, value as float).
#ifndef KOLVA_TESTS_SUPPORT_MERGE_TREE_REFERENCE_H
#define KOLVA_TESTS_SUPPORT_MERGE_TREE_REFERENCE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace KolvaTest {

struct RefArc {
  int64_t child;   // sample position
  int64_t parent;  // sample position
  float value;
  bool operator<(const RefArc& o) const {
    return std::tie(child, parent, value) < std::tie(o.child, o.parent, o.value);
  }
  bool operator==(const RefArc& o) const {
    return child == o.child && parent == o.parent && value == o.value;
  }
};

struct RefTree {
  std::vector<int64_t> nodes;  // sample positions, sorted
  std::vector<RefArc> arcs;    // sorted
  void sort() {
    std::sort(nodes.begin(), nodes.end());
    std::sort(arcs.begin(), arcs.end());
  }
  bool operator==(const RefTree& o) const { return nodes == o.nodes && arcs == o.arcs; }
  std::string describe() const {
    std::string s = "nodes";
    for (int64_t n : nodes) s += " " + std::to_string(n);
    s += "; arcs";
    for (const RefArc& a : arcs)
      s += " " + std::to_string(a.child) + "->" + std::to_string(a.parent) + ":" + std::to_string(a.value);
    return s;
  }
};

inline void PrintTo(const RefTree& t, std::ostream* os) { *os << t.describe(); }

// |a - b| as the tree stores it, then as float: exact integer differences,
// floating-point differences taken in double and kept in the sample type.
template <class T>
typename std::conditional<std::is_floating_point<T>::value, T, unsigned __int128>::type refDiff(T a, T b) {
  if constexpr (std::is_floating_point<T>::value) {
    return T(std::fabs(double(a) - double(b)));
  } else {
    const __int128 d = __int128(a) - __int128(b);
    return (unsigned __int128)(d < 0 ? -d : d);
  }
}
template <class V>
float refFloat(V v) {
  if constexpr (std::is_same<V, unsigned __int128>::value) {
    return float(uint64_t(v));
  } else {
    return float(v);
  }
}

// The working graph of the reference, kept by node so that it can be
// pruned; values in the type the tree stores them in.
template <class T>
struct RefGraph {
  using Value = decltype(refDiff(T(), T()));
  struct Node {
    int64_t sample;
    std::vector<int> childArcs;
    int parentArc = -1;
    bool removed = false;
  };
  struct Arc {
    int child, parent;
    Value value;
    bool removed = false;
  };
  std::vector<Node> nodes;
  std::vector<Arc> arcs;

  int addNode(int64_t sample) {
    nodes.push_back(Node{sample, {}, -1, false});
    return int(nodes.size()) - 1;
  }
  void addArc(int child, int parent, Value v) {
    arcs.push_back(Arc{child, parent, v, false});
    nodes[child].parentArc = int(arcs.size()) - 1;
    nodes[parent].childArcs.push_back(int(arcs.size()) - 1);
  }

  RefTree tree() const {
    RefTree t;
    for (const Node& n : nodes)
      if (!n.removed) t.nodes.push_back(n.sample);
    for (const Arc& a : arcs)
      if (!a.removed)
        t.arcs.push_back(RefArc{nodes[a.child].sample, nodes[a.parent].sample, refFloat(a.value)});
    t.sort();
    return t;
  }

  // Prunes, smallest value first, every leaf arc below the persistence
  // whose parent is not a root (or any leaf arc with reduceNoise); a root
  // left without children goes too, a join node left with one child is
  // contracted into an arc of the summed value. Assumes no two candidate
  // values are equal.
  void prune(double persistence, bool reduceNoise) {
    for (;;) {
      int best = -1;
      for (int a = 0; a < int(arcs.size()); ++a) {
        const Arc& arc = arcs[a];
        if (arc.removed || !(double(arc.value) < persistence)) continue;
        if (!nodes[arc.child].childArcs.empty()) continue;
        if (!reduceNoise && nodes[arc.parent].parentArc < 0) continue;
        if (best < 0 || arc.value < arcs[best].value) best = a;
      }
      if (best < 0) return;
      Arc& a = arcs[best];
      a.removed = true;
      nodes[a.child].removed = true;
      Node& q = nodes[a.parent];
      const int qi = a.parent;
      q.childArcs.erase(std::find(q.childArcs.begin(), q.childArcs.end(), best));
      if (q.childArcs.empty() && q.parentArc < 0) {
        q.removed = true;
      } else if (q.childArcs.size() == 1 && q.parentArc >= 0) {
        const int o = q.childArcs[0];
        const int p = q.parentArc;
        const int d = arcs[o].child;
        const int e = arcs[p].parent;
        const Value v = Value(arcs[p].value + arcs[o].value);
        nodes[qi].removed = true;
        arcs[o].removed = arcs[p].removed = true;
        auto& eChildren = nodes[e].childArcs;
        eChildren.erase(std::find(eChildren.begin(), eChildren.end(), p));
        addArc(d, e, v);
      }
    }
  }
};

// The sweep order: true when sample a is taken before sample b.
template <class T>
bool refBefore(const T* v, int64_t a, int64_t b, bool minima) {
  if (minima) return v[a] < v[b] || (v[a] == v[b] && a < b);
  return v[a] > v[b] || (v[a] == v[b] && a > b);
}

// The merge tree of the samples within [lo, hi] of the field v of dims
// (dx, dy, dz), x fastest.
template <class T>
RefGraph<T> referenceMergeGraph(const T* v, int64_t dx, int64_t dy, int64_t dz, double lo, double hi,
                                bool minima) {
  const int64_t n = dx * dy * dz;
  std::vector<int64_t> order;
  for (int64_t p = 0; p < n; ++p) {
    const double d = double(v[p]);
    if (lo <= d && d <= hi) order.push_back(p);
  }
  std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return refBefore(v, a, b, minima); });

  std::vector<int64_t> parent(n, -1);  // -1: not swept yet
  std::vector<int64_t> size(n, 1);
  std::vector<int> head(n, -1);
  std::vector<int64_t> last(n, -1);
  auto find = [&](int64_t s) {
    while (parent[s] != s) {
      parent[s] = parent[parent[s]];
      s = parent[s];
    }
    return s;
  };
  auto unite = [&](int64_t a, int64_t b) {
    if (size[a] < size[b]) std::swap(a, b);
    parent[b] = a;
    size[a] += size[b];
    return a;
  };

  RefGraph<T> g;
  for (int64_t s : order) {
    parent[s] = s;
    const int64_t k = s / (dx * dy), j = (s / dx) % dy, i = s % dx;
    int64_t around[6];
    int count = 0;
    if (i > 0) around[count++] = s - 1;
    if (i + 1 < dx) around[count++] = s + 1;
    if (j > 0) around[count++] = s - dx;
    if (j + 1 < dy) around[count++] = s + dx;
    if (k > 0) around[count++] = s - dx * dy;
    if (k + 1 < dz) around[count++] = s + dx * dy;
    std::vector<int64_t> roots;
    for (int m = 0; m < count; ++m) {
      if (parent[around[m]] < 0) continue;
      const int64_t r = find(around[m]);
      if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);
    }
    if (roots.empty()) {
      head[s] = g.addNode(s);
      last[s] = s;
    } else if (roots.size() == 1) {
      const int h = head[roots[0]];
      const int64_t r = unite(roots[0], s);
      head[r] = h;
      last[r] = s;
    } else {
      const int node = g.addNode(s);
      int64_t r = s;
      for (int64_t c : roots) {
        g.addArc(head[c], node, refDiff(v[g.nodes[head[c]].sample], v[s]));
        r = unite(r, c);
      }
      head[r] = node;
      last[r] = s;
    }
  }
  const int heads = int(g.nodes.size());
  for (int h = 0; h < heads; ++h) {
    if (g.nodes[h].parentArc >= 0) continue;
    const int64_t r = find(g.nodes[h].sample);
    const int64_t l = last[r];
    if (l == g.nodes[h].sample) continue;
    const int root = g.addNode(l);
    g.addArc(h, root, refDiff(v[g.nodes[h].sample], v[l]));
  }
  return g;
}

template <class T>
RefTree referenceMergeTree(const T* v, int64_t dx, int64_t dy, int64_t dz, double lo, double hi,
                           bool minima) {
  return referenceMergeGraph(v, dx, dy, dz, lo, hi, minima).tree();
}

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_SUPPORT_MERGE_TREE_REFERENCE_H

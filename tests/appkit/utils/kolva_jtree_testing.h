// Helpers of the join-tree tests: hand-made QueryData, waiting for the
// worker, reading the published graph back as positions, and a gate that
// holds the worker at one point of a slice.
#ifndef KOLVA_TESTS_APPKIT_UTILS_JTREE_TESTING_H
#define KOLVA_TESTS_APPKIT_UTILS_JTREE_TESTING_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "appkit/utils/kolva_jtree.h"
#include "tests/support/kolva_merge_tree_reference.h"

namespace KolvaJTreeTesting {

using KolvaCpp::JTree;
using KolvaCpp::Matrix;
using KolvaCpp::QueryData;

template <class T>
KolvaDType dtypeOf();
template <>
inline KolvaDType dtypeOf<uint8_t>() {
  return 0x8;
}
template <>
inline KolvaDType dtypeOf<int8_t>() {
  return 0x20008;
}
template <>
inline KolvaDType dtypeOf<uint16_t>() {
  return 0x10;
}
template <>
inline KolvaDType dtypeOf<int16_t>() {
  return 0x20010;
}
template <>
inline KolvaDType dtypeOf<uint32_t>() {
  return 0x20;
}
template <>
inline KolvaDType dtypeOf<int32_t>() {
  return 0x20020;
}
template <>
inline KolvaDType dtypeOf<uint64_t>() {
  return 0x40;
}
template <>
inline KolvaDType dtypeOf<int64_t>() {
  return 0x20040;
}
template <>
inline KolvaDType dtypeOf<float>() {
  return 0x10020;
}
template <>
inline KolvaDType dtypeOf<double>() {
  return 0x10040;
}

struct Dims {
  int x = 1, y = 1, z = 1;
  int64_t count() const { return int64_t(x) * y * z; }
};

// A QueryData of version (major, minor) holding values (x fastest) with
// dims; its position matrix maps the unit cube onto (0..x, 0..y, 0..z), so
// that a node's published position is its grid position.
template <class T>
QueryData::Ptr makeData(Dims dims, const std::vector<T>& values, int major, int minor = 0) {
  auto d = std::make_shared<QueryData>();
  d->version.major = major;
  d->version.minor = minor;
  d->query2world = Matrix::scale(dims.x, dims.y, dims.z);
  d->image->dtype = dtypeOf<T>();
  d->image->ndtype = 1;
  d->image->dims = KolvaPoint{{dims.x, dims.y, dims.z, 1, 1}};
  EXPECT_TRUE(d->image->buffer.resize(int64_t(values.size() * sizeof(T))));
  if (!values.empty()) std::memcpy(d->image->buffer.data, values.data(), values.size() * sizeof(T));
  return d;
}

// Waits until the worker is idle (at most two minutes, a hang guard).
inline bool waitIdle(JTree& jt) {
  for (int i = 0; i < 120000; ++i) {
    if (!jt.isBusy()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

struct GraphCopy {
  uint64_t changeCount = 0;
  std::vector<JTree::Node> nodes;
  std::vector<JTree::Arc> arcs;
};

inline GraphCopy readGraph(JTree& jt) {
  std::lock_guard<std::mutex> lock(jt.graph.mutex);
  return GraphCopy{jt.graph.changeCount, jt.graph.nodes, jt.graph.arcs};
}

// The grid position of a published node whose position is (i, j, k).
inline int64_t positionOf(const JTree::Node& n, Dims dims) {
  return int64_t(n.x) + int64_t(dims.x) * (int64_t(n.y) + int64_t(dims.y) * int64_t(n.z));
}

// The nodes and arcs in use, as positions.
inline KolvaTest::RefTree treeOf(const GraphCopy& g, Dims dims) {
  KolvaTest::RefTree t;
  for (const JTree::Node& n : g.nodes)
    if (!n.removed) t.nodes.push_back(positionOf(n, dims));
  for (const JTree::Arc& a : g.arcs)
    if (!a.removed)
      t.arcs.push_back(KolvaTest::RefArc{positionOf(g.nodes[a.child], dims),
                                         positionOf(g.nodes[a.parent], dims), a.value});
  t.sort();
  return t;
}

// Equal trees; on a difference, the sizes and the first differing entries
// (trees of thousands of nodes are not printed whole).
inline void expectSameTree(const KolvaTest::RefTree& got, const KolvaTest::RefTree& expected) {
  if (got == expected) return;
  ADD_FAILURE() << "trees differ: " << got.nodes.size() << " nodes and " << got.arcs.size()
                << " arcs against " << expected.nodes.size() << " and " << expected.arcs.size();
  for (size_t i = 0; i < std::min(got.nodes.size(), expected.nodes.size()); ++i) {
    if (got.nodes[i] != expected.nodes[i]) {
      ADD_FAILURE() << "node " << i << ": " << got.nodes[i] << " against " << expected.nodes[i];
      break;
    }
  }
  for (size_t i = 0; i < std::min(got.arcs.size(), expected.arcs.size()); ++i) {
    if (!(got.arcs[i] == expected.arcs[i])) {
      ADD_FAILURE() << "arc " << i << ": " << got.arcs[i].child << "->" << got.arcs[i].parent << " "
                    << got.arcs[i].value << " against " << expected.arcs[i].child << "->"
                    << expected.arcs[i].parent << " " << expected.arcs[i].value;
      break;
    }
  }
}

// What a reader may rely on: arcs in use join nodes in use, child slots in
// use hold arcs in use that end at the node, parent arcs leave the node.
inline void expectConsistent(const GraphCopy& g) {
  const int nn = int(g.nodes.size()), na = int(g.arcs.size());
  for (int a = 0; a < na; ++a) {
    const JTree::Arc& arc = g.arcs[a];
    if (arc.removed) continue;
    ASSERT_TRUE(arc.child >= 0 && arc.child < nn && arc.parent >= 0 && arc.parent < nn) << "arc " << a;
    EXPECT_FALSE(g.nodes[arc.child].removed) << "arc " << a;
    EXPECT_FALSE(g.nodes[arc.parent].removed) << "arc " << a;
    EXPECT_EQ(g.nodes[arc.child].parentArc, a) << "arc " << a;
  }
  for (int n = 0; n < nn; ++n) {
    const JTree::Node& node = g.nodes[n];
    if (node.removed) continue;
    for (int s = 0; s < 6; ++s) {
      const int32_t c = node.childArcs[s];
      if (c < 0) continue;
      ASSERT_LT(c, na) << "node " << n;
      EXPECT_FALSE(g.arcs[c].removed) << "node " << n;
      EXPECT_EQ(g.arcs[c].parent, n) << "node " << n;
    }
    if (node.parentArc >= 0) {
      ASSERT_LT(node.parentArc, na);
      EXPECT_FALSE(g.arcs[node.parentArc].removed) << "node " << n;
    }
  }
}

// Holds the worker the nth time (from 0) it reaches a phase, until
// release(); the JTree's testHook calls reached().
class Gate {
 public:
  void arm(JTree::Phase phase, int skip = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = phase;
    skip_ = skip;
    armed_ = true;
    held_ = released_ = false;
  }
  // Waits until the worker is held (hang guard: one minute).
  bool waitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [this] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  int count(JTree::Phase p) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[p];
  }

  void reached(JTree::Phase p) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++counts_[p];
    if (!armed_ || p != phase_) return;
    if (skip_-- > 0) return;
    armed_ = false;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  JTree::Phase phase_ = JTree::SliceStart;
  int skip_ = 0;
  bool armed_ = false, held_ = false, released_ = false;
  int counts_[4] = {0, 0, 0, 0};
};

}  // namespace KolvaJTreeTesting

#endif  // KOLVA_TESTS_APPKIT_UTILS_JTREE_TESTING_H

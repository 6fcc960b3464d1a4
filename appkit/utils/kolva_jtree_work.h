// Working state of a JTree's worker; not for use outside the join-tree code
// and its tests.
//
// Samples are addressed by position p = i + dimX * (j + dimY * k). The sweep
// order is a total order on (value, position): descending for the maxima
// hierarchy, ascending for the minima hierarchy, equal values ordered like
// their positions. Every type here encodes a sample as an unsigned key whose
// ascending order is the sweep order, so the queue and its merge compare
// plain integers.
//
// The sample queue is a list of sorted runs (one per build slice) merged on
// the fly by the sweep: the samples leave it in sweep order, exactly as from
// one heap, while every slice's sorting stays within its slice.
//
// The union-find of the sweep is one flat array of the sample position type
// (I, 32 or 64 bits) over all samples: unvisited, the parent's position, or
// for a component's root a flag and the index of the component's record
// (rank, head node, last sample). Roots and merge results are those of union
// by rank where the first argument survives a tie.
//
// Threading: touched by the worker alone.
#ifndef KOLVA_APPKIT_UTILS_JTREE_WORK_H
#define KOLVA_APPKIT_UTILS_JTREE_WORK_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "kernel/core/kolva_geometry.h"
#include "kernel/core/kolva_memoryblock.h"
#include "kolvaio/kolva_foundation.h"

namespace KolvaCpp {
namespace jtree {

// The ten sample type codes.
enum : KolvaDType { kUInt64 = 0x40, kInt64 = 0x20040 };

// ---------------------------------------------------------------------------
// Per-type value handling

// Integer samples: arcs and order keys in the unsigned integer of the width.
template <class T>
struct IntegerTraits {
  using Arc = typename std::make_unsigned<T>::type;
  using Order = Arc;
  static bool isNaN(T) { return false; }
  static Order order(T v) {
    if (std::is_signed<T>::value) return Order(Order(v) ^ (Order(1) << (8 * sizeof(T) - 1)));
    return Order(v);
  }
  // |a - b|, exact.
  static Arc diff(T a, T b) { return a > b ? Arc(Arc(a) - Arc(b)) : Arc(Arc(b) - Arc(a)); }
};

// Floating-point samples: arcs in the sample type, NaN left out; -0 and +0
// are one value.
template <class T, class U>
struct FloatTraits {
  using Arc = T;
  using Order = U;
  static bool isNaN(T v) { return std::isnan(v); }
  static Order order(T v) {
    if (v == 0) v = 0;  // -0 is +0
    Order bits;
    std::memcpy(&bits, &v, sizeof bits);
    const Order sign = Order(1) << (8 * sizeof(T) - 1);
    return (bits & sign) ? Order(~bits) : Order(bits | sign);
  }
  static Arc diff(T a, T b) { return Arc(std::fabs(double(a) - double(b))); }
};

template <class T>
struct SampleTraits : IntegerTraits<T> {};
template <>
struct SampleTraits<float> : FloatTraits<float, uint32_t> {};
template <>
struct SampleTraits<double> : FloatTraits<double, uint64_t> {};

// A key of two words, compared high word first (8-byte aligned, unlike a
// built-in 128-bit integer, so it can live in tracked memory).
struct WideKey {
  uint64_t hi, lo;
  bool operator<(const WideKey& o) const { return hi < o.hi || (hi == o.hi && lo < o.lo); }
  bool operator>(const WideKey& o) const { return o < *this; }
};

// Keys of (value, position) in sweep order: one word when value and
// position fit in 64 bits, else two.
template <class T, class I, bool Wide = (sizeof(typename SampleTraits<T>::Order) + sizeof(I) > 8)>
struct KeyCodec {
  using Key = uint64_t;
  static Key make(T v, I pos, bool minima) {
    const Key k = (Key(SampleTraits<T>::order(v)) << (8 * sizeof(I))) | Key(pos);
    return minima ? k : Key(~k);
  }
  static I position(Key k, bool minima) { return I(minima ? k : Key(~k)); }
};
template <class T, class I>
struct KeyCodec<T, I, true> {
  using Key = WideKey;
  static Key make(T v, I pos, bool minima) {
    const Key k{uint64_t(SampleTraits<T>::order(v)), uint64_t(pos)};
    return minima ? k : Key{~k.hi, ~k.lo};
  }
  static I position(const Key& k, bool minima) { return I(minima ? k.lo : ~k.lo); }
};

// ---------------------------------------------------------------------------
// The working graph

// Thrown when the working state cannot grow (memory refused, or a tree
// beyond the index range of the published graph).
struct OutOfMemory {
  const char* what;
};

struct WorkNode {
  uint8_t removed = 0;
  uint64_t sample = 0;  // position
  int32_t child[6] = {-1, -1, -1, -1, -1, -1};
  int32_t parent = -1;
};

template <class A>
struct WorkArc {
  uint8_t removed = 0;
  int32_t child = -1;
  int32_t parent = -1;
  A value = 0;
};

template <class A>
class WorkGraph {
 public:
  std::vector<WorkNode> nodes;
  std::vector<WorkArc<A>> arcs;

  WorkGraph() {
    nodes.reserve(250000);
    arcs.reserve(50000);
  }

  void clear() {
    nodes.clear();
    arcs.clear();
  }

  int32_t addNode(uint64_t sample) {
    if (nodes.size() >= size_t(INT32_MAX)) throw OutOfMemory{"too many nodes"};
    WorkNode n;
    n.sample = sample;
    nodes.push_back(n);
    return int32_t(nodes.size() - 1);
  }

  // Appends the arc, makes it the child's parent arc and puts it into the
  // parent's first empty child slot (nowhere when all six are in use).
  int32_t addArc(int32_t child, int32_t parent, A value) {
    if (arcs.size() >= size_t(INT32_MAX)) throw OutOfMemory{"too many arcs"};
    WorkArc<A> a;
    a.child = child;
    a.parent = parent;
    a.value = value;
    arcs.push_back(a);
    const int32_t idx = int32_t(arcs.size() - 1);
    nodes[child].parent = idx;
    int32_t* slots = nodes[parent].child;
    for (int s = 0; s < 6; ++s) {
      if (slots[s] < 0) {
        slots[s] = idx;
        break;
      }
    }
    return idx;
  }

  // Takes arc out of node's child slots: from its slot on, each slot in
  // use (but the last) takes the value of the next one; the slot where
  // this stops is set to -3.
  void removeChildArc(int32_t node, int32_t arc) {
    int32_t* slots = nodes[node].child;
    int s = 0;
    while (s < 6 && slots[s] != arc) ++s;
    if (s == 6) return;
    while (slots[s] >= 0 && s < 5) {
      slots[s] = slots[s + 1];
      ++s;
    }
    slots[s] = -3;
  }

  static int childCount(const WorkNode& n) {
    int c = 0;
    for (int s = 0; s < 6; ++s) c += n.child[s] >= 0;
    return c;
  }

  // Prunes a leaf and its parent arc. A root left without children goes
  // too; a join node left with one child is contracted: its child hangs
  // from its parent by a new arc whose value is the sum of the two it
  // replaces. Answers the new arc, or 0 when none was made.
  int32_t pruneLeaf(int32_t leaf) {
    const int32_t a = nodes[leaf].parent;
    const int32_t q = arcs[a].parent;
    nodes[leaf].removed = 1;
    arcs[a].removed = 1;
    const int c = childCount(nodes[q]);
    if (c == 1 && nodes[q].parent < 0) {
      nodes[q].removed = 1;
      return 0;
    }
    if (c == 2 && nodes[q].parent >= 0) {
      int32_t o = -1;
      for (int s = 0; s < 6; ++s) {
        const int32_t slot = nodes[q].child[s];
        if (slot >= 0 && slot != a) {
          o = slot;
          break;
        }
      }
      const int32_t d = arcs[o].child;
      const int32_t p = nodes[q].parent;
      const int32_t e = arcs[p].parent;
      nodes[q].removed = 1;
      arcs[o].removed = 1;
      arcs[p].removed = 1;
      nodes[d].parent = -1;
      removeChildArc(e, p);
      return addArc(d, e, A(arcs[p].value + arcs[o].value));
    }
    removeChildArc(q, a);
    return 0;
  }
};

// ---------------------------------------------------------------------------
// The sample queue and the union-find of one sweep

template <class T, class I>
class SweepState {
 public:
  using Codec = KeyCodec<T, I>;
  using Key = typename Codec::Key;

  static constexpr I kUnvisited = I(~I(0));
  static constexpr I kRootBit = I(I(1) << (8 * sizeof(I) - 1));
  static constexpr I kNoSample = I(~I(0));

  // The largest sample count this position type serves.
  static constexpr uint64_t kMaxSamples = uint64_t(kRootBit);

  struct Component {
    int32_t head;  // node heading the component
    uint8_t rank;
    I last;  // last sample taken after the head node was made, or kNoSample
  };

  // ---- queue
  MemoryBlock keys;           // sorted runs of keys, one after the other
  int64_t keyCount = 0;       // keys in use
  std::vector<int64_t> runs;  // end of each run

  void clearQueue() {
    keyCount = 0;
    runs.clear();
    merge.clear();
  }

  // Room for n more keys, grown by half at least.
  void reserveKeys(int64_t n) {
    const int64_t need = (keyCount + n) * int64_t(sizeof(Key));
    if (need <= keys.capacity) return;
    const int64_t grown = std::max<int64_t>(need, keys.capacity + keys.capacity / 2);
    if (!keys.reserve(grown) && !keys.reserve(need)) throw OutOfMemory{"sample queue"};
  }
  Key* keyData() { return reinterpret_cast<Key*>(keys.data); }

  // Closes the run of the keys added since the last one, sorting it.
  void closeRun() {
    const int64_t begin = runs.empty() ? 0 : runs.back();
    if (keyCount == begin) return;
    std::sort(keyData() + begin, keyData() + keyCount);
    runs.push_back(keyCount);
  }

  // ---- merge of the runs: a binary heap of (head key, run cursor)
  struct Head {
    Key key;
    int64_t pos;  // index of key in keys
    int64_t end;  // end of its run
  };
  std::vector<Head> merge;

  void startMerge() {
    merge.clear();
    int64_t begin = 0;
    for (int64_t end : runs) {
      merge.push_back(Head{keyData()[begin], begin, end});
      begin = end;
    }
    std::make_heap(merge.begin(), merge.end(), [](const Head& a, const Head& b) { return a.key > b.key; });
  }
  bool queueEmpty() const { return merge.empty(); }
  // Takes the next key in sweep order off the queue.
  Key pop() {
    Head& top = merge[0];
    const Key k = top.key;
    if (++top.pos < top.end) {
      top.key = keyData()[top.pos];
    } else {
      top = merge.back();
      merge.pop_back();
      if (merge.empty()) return k;
    }
    siftDown();
    return k;
  }
  void siftDown() {
    const size_t n = merge.size();
    size_t i = 0;
    Head h = merge[0];
    for (;;) {
      size_t c = 2 * i + 1;
      if (c >= n) break;
      if (c + 1 < n && merge[c + 1].key < merge[c].key) ++c;
      if (!(merge[c].key < h.key)) break;
      merge[i] = merge[c];
      i = c;
    }
    merge[i] = h;
  }

  // ---- union-find
  MemoryBlock parents;  // I per sample
  std::vector<Component> components;
  std::vector<I> freeComponents;

  void clearUnionFind(int64_t n) {
    if (!parents.resize(n * int64_t(sizeof(I)))) throw OutOfMemory{"union-find"};
    if (n > 0) std::memset(parents.data, 0xFF, size_t(n) * sizeof(I));
    components.clear();
    freeComponents.clear();
  }
  I* parent() { return reinterpret_cast<I*>(parents.data); }

  I newComponent(int32_t head, uint8_t rank, I last) {
    I c;
    if (!freeComponents.empty()) {
      c = freeComponents.back();
      freeComponents.pop_back();
      components[c] = Component{head, rank, last};
    } else {
      c = I(components.size());
      components.push_back(Component{head, rank, last});
    }
    return c;
  }

  // The root of s's set, compressing the path to it.
  I find(I s) {
    I* P = parent();
    I root = s;
    while (!(P[root] & kRootBit)) root = P[root];
    while (s != root) {
      const I next = P[s];
      P[s] = root;
      s = next;
    }
    return root;
  }
  Component& componentOf(I root) { return components[parent()[root] & ~kRootBit]; }

  // Frees the memory of queue and union-find.
  void release() {
    clearQueue();
    keys.clear();
    parents.clear();
    std::vector<Component>().swap(components);
    std::vector<I>().swap(freeComponents);
  }
};

}  // namespace jtree
}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_UTILS_JTREE_WORK_H

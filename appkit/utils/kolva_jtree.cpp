/*
 * Computes the join tree of a 3D image's samples on a worker thread and publishes it as a graph of
 * nodes in world coordinates. Each pass of the worker does up to three things in order: queue a
 * slice of the samples inside the value range, sweep a slice of the queue through a union-find
 * that adds nodes and arcs, and prune and publish the graph. Control calls run none of this
 * themselves; they raise request flags and a pending range under monitorMutex, which the worker
 * picks up between slices. The image is read only under its QueryData's mutex, and where both are
 * needed that mutex is taken before monitorMutex.
 */
#include "appkit/utils/kolva_jtree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "appkit/utils/kolva_jtree_work.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_clock.h"

namespace KolvaCpp {

using jtree::OutOfMemory;
using jtree::SampleTraits;
using jtree::SweepState;
using jtree::WorkGraph;

namespace {

// Bytes of one sample of a handled type; 0 for any other type.
int sampleBytes(KolvaDType t) {
  switch (t) {
    case KOLVA_DTYPE_UINT8:
    case KOLVA_DTYPE_INT8:
      return 1;
    case KOLVA_DTYPE_UINT16:
    case KOLVA_DTYPE_INT16:
      return 2;
    case KOLVA_DTYPE_UINT32:
    case KOLVA_DTYPE_INT32:
    case KOLVA_DTYPE_FLOAT32:
      return 4;
    case jtree::kUInt64:
    case jtree::kInt64:
    case KOLVA_DTYPE_FLOAT64:
      return 8;
    default:
      return 0;
  }
}

// The sample count of the first three dims, or -1 when a dim is not
// positive or the count does not fit.
int64_t sampleCount(const KolvaPoint& dims) {
  int64_t n = 1;
  for (int a = 0; a < 3; ++a) {
    // A flat image needs a third dim of 1, since a dim of 0 is refused: 512 x 512 x 1 gives
    // 262144, 512 x 512 x 0 gives -1.
    if (dims[a] <= 0 || __builtin_mul_overflow(n, int64_t(dims[a]), &n)) return -1;
  }
  return n;
}

// True when the image is one the worker can take: one component of a
// handled type, samples, and a buffer holding them.
bool usableImage(const Image* img) {
  if (!img || img->ndtype != 1) return false;
  const int bytes = sampleBytes(img->dtype);
  const int64_t n = sampleCount(img->dims);
  int64_t need;
  if (bytes == 0 || n <= 0 || __builtin_mul_overflow(n, int64_t(bytes), &need)) return false;
  // The phases index the samples without further checks and rely on this test. A buffer larger
  // than needed is accepted.
  return img->buffer.data && img->buffer.size >= need;
}

// Calls f with a value of the sample type of t; false for another type.
template <class F>
bool withSampleType(KolvaDType t, F&& f) {
  // The value passed to f only carries its type. f is instantiated for every case, so its body
  // must compile for all ten types and return something convertible to bool.
  switch (t) {
    case KOLVA_DTYPE_UINT8:
      return f(uint8_t());
    case KOLVA_DTYPE_INT8:
      return f(int8_t());
    case KOLVA_DTYPE_UINT16:
      return f(uint16_t());
    case KOLVA_DTYPE_INT16:
      return f(int16_t());
    case KOLVA_DTYPE_UINT32:
      return f(uint32_t());
    case KOLVA_DTYPE_INT32:
      return f(int32_t());
    case jtree::kUInt64:
      return f(uint64_t());
    case jtree::kInt64:
      return f(int64_t());
    case KOLVA_DTYPE_FLOAT32:
      return f(float());
    case KOLVA_DTYPE_FLOAT64:
      return f(double());
    default:
      return false;
  }
}

template <class T>
bool isSampleType(KolvaDType t) {
  return withSampleType(t, [](auto sample) { return std::is_same<decltype(sample), T>::value; });
}

// Smallest and largest finite sample; false when there is none.
template <class T>
bool scanValues(const T* p, int64_t n, double& lo, double& hi) {
  bool found = false;
  T mn = T(), mx = T();
  for (int64_t i = 0; i < n; ++i) {
    const T v = p[i];
    // Without this a NaN in first place would stay as both limits, since no comparison with it is
    // true, and an infinity would make the midpoint of the range infinite.
    if (std::is_floating_point<T>::value && !std::isfinite(double(v))) continue;
    if (!found) {
      // Starting from the first accepted sample keeps the zero of T() out of the result: samples 5
      // and 9 give 5 .. 9, not 0 .. 9.
      mn = mx = v;
      found = true;
    } else {
      if (v < mn) mn = v;
      if (mx < v) mx = v;
    }
  }
  // 64-bit integers beyond 2^53 are rounded here.
  lo = double(mn);
  hi = double(mx);
  return found;
}

}  // namespace

// ---------------------------------------------------------------------------
// Working state

// What the phases keep between slices: the typed part is JTreeWorkTyped.
class JTreeWork {
 public:
  // The type is fixed for the object's life. stepTyped replaces the whole object when the image's
  // type changes, which is what makes its static_casts to JTreeWorkTyped valid.
  explicit JTreeWork(KolvaDType t) : dtype(t) {}
  virtual ~JTreeWork() = default;

  const KolvaDType dtype;

  // The image the queue is built from, and its place in the world.
  const Image* buildImage = nullptr;
  // Not owned. Dereferenced only with the data's mutex held, and after the first slice only once
  // sameImage has confirmed it.
  const unsigned char* buildSamples = nullptr;
  KolvaPoint buildDims{};
  int64_t buildCount = 0;
  Matrix buildMatrix;
  bool buildWide = false;  // 64-bit positions

  // The image the working graph was swept from.
  KolvaPoint graphDims{};
  // Kept apart from the build fields because a new build may already have overwritten those while
  // a changed persistence still publishes the earlier tree.
  Matrix graphMatrix;
  // False after a sweep that ran out of memory: the working graph is not
  // a tree to publish until the next sweep.
  bool graphValid = true;

  int64_t sweepTimeMs = 0;
  // Pacing of the publications during a sweep.
  int64_t sweepMsSincePublication = 0;
  // 0 until a simplification has taken measurable time; until then each sweep slice asks for a
  // publication.
  int64_t lastSimplifyMs = 0;

  // True while d's image is the one the queue was built from.
  bool sameImage(const QueryData& d) const {
    // Compares identity, type and dims, not sample values. usableImage comes last to make sure
    // that the buffer still covers the dims.
    const Image* img = d.image.get();
    return img == buildImage && img && img->buffer.data == buildSamples && img->dtype == dtype &&
           KolvaPointEqual(img->dims, buildDims) && usableImage(img);
  }
};

// The phases for one sample type. Both position widths are held, but a build fills only one: 32
// bits while the sample count is within kMaxSamples, otherwise 64.
template <class T>
class JTreeWorkTyped : public JTreeWork {
 public:
  using Traits = SampleTraits<T>;
  using A = typename Traits::Arc;

  explicit JTreeWorkTyped(KolvaDType t) : JTreeWork(t) {}

  WorkGraph<A> graph;
  SweepState<T, uint32_t> narrow;
  SweepState<T, uint64_t> wide;

  void buildHeap(JTree& jt, const QueryData& d);
  void sweep(JTree& jt, const QueryData& d);
  void simplify(JTree& jt);
  void releaseSweep() {
    narrow.release();
    wide.release();
  }

 private:
  template <class I>
  void buildSlice(JTree& jt, SweepState<T, I>& st, const T* samples, int64_t count);
  template <class I>
  void sweepSlice(JTree& jt, SweepState<T, I>& st, const T* samples, const QueryData& d);
  void publish(JTree& jt, const WorkGraph<A>& g);
};

// Queues one slice; the caller holds the data's mutex. With 1000000 samples and samplesPerStep
// 300000 a build takes four calls, the last for 100000 samples.
template <class T>
void JTreeWorkTyped<T>::buildHeap(JTree& jt, const QueryData& d) {
  if (!jt.takeRestart()) return;
  // Position 0 marks a fresh start, set by takeRestart, so the image is captured anew; later
  // slices must find that same image.
  if (jt.scanPosition == 0) {
    const Image* img = d.image.get();
    buildImage = img;
    buildSamples = img->buffer.data;
    buildDims = img->dims;
    buildCount = sampleCount(img->dims);
    buildMatrix = d.query2world;
    buildWide = uint64_t(buildCount) > SweepState<T, uint32_t>::kMaxSamples || jt.testWidePositions;
    // Both are cleared because the previous build may have used the other width.
    narrow.clearQueue();
    wide.clearQueue();
  } else if (!sameImage(d)) {
    // A shared QueryData changed under the build: start over on it.
    jt.restartWithCurrentRange();
    return;
  }
  // At least one sample is taken even when samplesPerStep is 0 or negative, so that a build always
  // ends.
  const int64_t count =
      std::min<int64_t>(std::max<int32_t>(jt.samplesPerStep, 1), buildCount - jt.scanPosition);
  const T* samples = reinterpret_cast<const T*>(buildSamples);
  if (buildWide) {
    buildSlice(jt, wide, samples, count);
  } else {
    buildSlice(jt, narrow, samples, count);
  }
  jt.scanPosition += count;
  if (jt.scanPosition >= buildCount) {
    jt.finishBuild();
    // 0 tells the next sweepSlice to drop the old working graph and start a new one.
    jt.verticesProcessed = 0;
    if (buildWide) {
      wide.startMerge();
    } else {
      narrow.startMerge();
    }
  }
}

template <class T>
template <class I>
void JTreeWorkTyped<T>::buildSlice(JTree& jt, SweepState<T, I>& st, const T* samples, int64_t count) {
  using Codec = typename SweepState<T, I>::Codec;
  using Key = typename SweepState<T, I>::Key;
  // Room for the whole slice is reserved first, as if every sample were in range, because the loop
  // writes through a bare pointer. That pointer is therefore taken after the reservation.
  st.reserveKeys(count);
  Key* out = st.keyData() + st.keyCount;
  const double lo = jt.rangeMin, hi = jt.rangeMax;
  const bool minima = jt.minima;
  const int64_t begin = jt.scanPosition, end = begin + count;
  for (int64_t p = begin; p < end; ++p) {
    const T v = samples[p];
    const double dv = double(v);
    // Both ends of the range belong to it. A NaN fails the comparisons and is never queued.
    if (lo <= dv && dv <= hi) *out++ = Codec::make(v, I(p), minima);
  }
  st.keyCount = out - st.keyData();
  st.closeRun();
}

template <class T>
void JTreeWorkTyped<T>::sweep(JTree& jt, const QueryData& d) {
  // False while a build or restart is wanted, so a queue made for an old range is not swept any
  // further.
  if (!jt.sweepMayRun()) return;
  if (!sameImage(d)) {
    jt.restartWithCurrentRange();
    return;
  }
  const T* samples = reinterpret_cast<const T*>(buildSamples);
  if (buildWide) {
    sweepSlice(jt, wide, samples, d);
  } else {
    sweepSlice(jt, narrow, samples, d);
  }
}

// Takes up to verticesPerStep samples off the queue and joins each with its already visited
// neighbours. In a row of three samples taken in the order 0, 2, 1, the first two become leaves
// and sample 1 joins them: three nodes, two arcs.
template <class T>
template <class I>
void JTreeWorkTyped<T>::sweepSlice(JTree& jt, SweepState<T, I>& st, const T* samples, const QueryData& d) {
  using State = SweepState<T, I>;
  using Codec = typename State::Codec;
  using Component = typename State::Component;

  if (jt.verticesProcessed == 0) {
    graph.clear();
    graphDims = buildDims;
    graphMatrix = buildMatrix;
    graphValid = false;  // until the union-find is set up
    // Sized for the whole image, not just the queued samples, because neighbours are looked up by
    // their position.
    st.clearUnionFind(buildCount);
    graphValid = true;
    sweepTimeMs = 0;
    sweepMsSincePublication = 0;
  }
  // The growing tree is published after the slices of a sweep, but only
  // as often as the sweep has worked at least as long as the last
  // simplification took: on large trees the publications, each of the
  // whole tree, would otherwise cost more than the sweep itself.
  if (jt.verticesProcessed == 0 || sweepMsSincePublication >= lastSimplifyMs) jt.requestSimplify();

  const int64_t t0 = Clock::now();
  const bool minima = jt.minima;
  const int64_t dx = buildDims[0], dy = buildDims[1], dz = buildDims[2];
  const int64_t dxy = dx * dy;
  const int64_t limit = std::max<int32_t>(jt.verticesPerStep, 1);
  I* P = st.parent();
  int64_t taken = 0;
  while (!st.queueEmpty() && taken < limit) {
    const I g = Codec::position(st.pop(), minima);
    ++taken;
    // Splits the position into coordinates. With dims 10 x 20 x 5, g = 734 gives k = 3, rest =
    // 134, j = 13 and i = 4.
    const int64_t k = int64_t(g) / dxy;
    const int64_t rest = int64_t(g) - k * dxy;
    const int64_t j = rest / dx;
    const int64_t i = rest - j * dx;

    I roots[6];
    int nr = 0;
    // Collects the distinct roots around g. Two neighbours of the same component count once, so a
    // component closing a ring around g grows instead of making a join node.
    auto visit = [&](I nb) {
      // Covers samples still in the queue as well as those outside the value range, which are
      // never visited.
      if (P[nb] == State::kUnvisited) return;
      const I r = st.find(nb);
      for (int m = 0; m < nr; ++m)
        if (roots[m] == r) return;
      roots[nr++] = r;
    };
    // The border tests keep neighbours within the row, column and slice: at i = 0, position g - 1
    // is the end of the previous row.
    if (i > 0) visit(I(g - 1));
    if (i + 1 < dx) visit(I(g + 1));
    if (j > 0) visit(I(g - dx));
    if (j + 1 < dy) visit(I(g + dx));
    if (k > 0) visit(I(g - dxy));
    if (k + 1 < dz) visit(I(g + dxy));

    if (nr == 0) {
      // A new component: a leaf.
      const int32_t node = graph.addNode(g);
      // A root's entry holds the tagged index of its component; any other visited sample's entry
      // holds the position of another sample on the way to its root.
      P[g] = State::kRootBit | st.newComponent(node, 0, State::kNoSample);
    } else if (nr == 1) {
      // The component grows; merge(g, r) with g a singleton of rank 0.
      const I r = roots[0];
      Component& c = st.componentOf(r);
      if (c.rank > 0) {
        P[g] = r;
      } else {
        // g becomes the root and takes over the component entry, which must be copied before P[r]
        // is overwritten.
        P[g] = P[r];
        P[r] = g;
        c.rank = 1;
      }
      // The head stays where it is; last marks how far the component has grown beyond it, for the
      // root node added when the queue runs out.
      c.last = g;
    } else {
      // g joins the components: a join node with an arc from each head.
      for (int a = 1; a < nr; ++a) {  // ascending position
        // Insertion sort: roots 42, 7, 19 become 7, 19, 42. The order of arcs and unions then
        // follows the positions of the roots, not the order in which neighbours were visited.
        const I r = roots[a];
        int b = a;
        for (; b > 0 && roots[b - 1] > r; --b) roots[b] = roots[b - 1];
        roots[b] = r;
      }
      const int32_t node = graph.addNode(g);
      const T vg = samples[g];
      // The arcs come before the unions: afterwards the joined roots no longer lead to their own
      // components and heads.
      for (int m = 0; m < nr; ++m) {
        const int32_t head = st.componentOf(roots[m]).head;
        graph.addArc(head, node, Traits::diff(samples[graph.nodes[head].sample], vg));
      }
      // Union by rank, starting from g alone with rank 0 and no component. For two roots of rank
      // 1, g goes under the first, the second goes under the first too, and the rank becomes 2.
      // One component index survives; the others are put up for reuse.
      I f = g;
      bool fHasComponent = false;
      I fComponent = 0;
      uint8_t fRank = 0;
      for (int m = 0; m < nr; ++m) {
        const I r = roots[m];
        const I rComponent = P[r] & ~State::kRootBit;
        const uint8_t rRank = st.components[rComponent].rank;
        if (fRank < rRank) {
          P[f] = r;
          if (fHasComponent) st.freeComponents.push_back(fComponent);
          f = r;
          fComponent = rComponent;
          fHasComponent = true;
          fRank = rRank;
        } else {
          P[r] = f;
          if (fHasComponent) {
            st.freeComponents.push_back(rComponent);
          } else {
            fComponent = rComponent;
            fHasComponent = true;
          }
          if (fRank == rRank) ++fRank;
        }
      }
      // Written after the loop, when the final root is known.
      P[f] = State::kRootBit | fComponent;
      // The new node stands at the newest sample itself, so there is no last sample until the
      // component grows again.
      st.components[fComponent] = Component{node, fRank, State::kNoSample};
    }
  }
  jt.verticesProcessed += taken;
  const int64_t sliceMs = Clock::now() - t0;
  sweepTimeMs += sliceMs;
  sweepMsSincePublication += sliceMs;

  if (st.queueEmpty()) {
    KOLVA_LOG("JTREE", "INFO", "%lld vertices processed in %lld msec (data version=%d.%d)",
              (long long)jt.verticesProcessed, (long long)sweepTimeMs, d.version.major, d.version.minor);
    // A root at each component's last sample, unless its head stands there.
    const size_t heads = graph.nodes.size();
    // The count is taken before the loop because addNode appends; the roots added here must not be
    // visited as heads.
    for (size_t h = 0; h < heads; ++h) {
      if (graph.nodes[h].parent >= 0) continue;
      const uint64_t hs = graph.nodes[h].sample;
      const I last = st.componentOf(st.find(I(hs))).last;
      if (last == State::kNoSample) continue;
      const int32_t root = graph.addNode(last);
      graph.addArc(int32_t(h), root, Traits::diff(samples[hs], samples[last]));
    }
    // Pruning and publishing need only the graph, so the queue and union-find memory is given back
    // before the sweep is reported finished.
    st.release();
    jt.finishSweep();
  }
}

// Prunes a copy of the working graph and publishes the result. It reads no image samples and so
// runs without the data's mutex.
template <class T>
void JTreeWorkTyped<T>::simplify(JTree& jt) {
  double persistence;
  bool reduceNoise;
  if (!jt.takeSimplify(persistence, reduceNoise)) return;
  struct Done {
    JTreeWork& work;
    JTree& jt;
    int64_t t0;
    // Runs on every way out, an exception included. Otherwise the request would stay up and isBusy
    // would keep the worker spinning.
    ~Done() {
      work.lastSimplifyMs = Clock::now() - t0;
      work.sweepMsSincePublication = 0;
      jt.simplifyDone();
    }
  } done{*this, jt, Clock::now()};
  if (!graphValid) return;

  // Nothing is below a persistence of 0 or less: the tree is published as
  // it is.
  if (!(persistence > 0)) {
    publish(jt, graph);
    return;
  }
  // The full graph is kept, so that a later, lower persistence can bring branches back without a
  // new sweep.
  WorkGraph<A> copy;
  copy.nodes = graph.nodes;
  copy.arcs = graph.arcs;
  auto& nodes = copy.nodes;
  auto& arcs = copy.arcs;
  auto isCandidate = [&](int32_t idx) {
    const jtree::WorkArc<A>& a = arcs[idx];
    // The limit is strict: with persistence 10 an arc of 9.5 may go and one of 10 stays. Only arcs
    // from a leaf qualify, and without reduceNoise those ending at a root are kept.
    if (a.removed || !(double(a.value) < persistence)) return false;
    if (WorkGraph<A>::childCount(nodes[a.child]) != 0) return false;
    return reduceNoise || nodes[a.parent].parent >= 0;
  };
  // The candidates in a heap with the smallest value on top. Entries carry
  // their arc's value (which never changes), so the heap compares in
  // place; the order is that of a heap of arc indices ordered by value.
  struct Entry {
    A value;
    int32_t arc;
  };
  std::vector<Entry> heap;
  for (size_t a = 0; a < arcs.size(); ++a)
    if (isCandidate(int32_t(a))) heap.push_back(Entry{arcs[a].value, int32_t(a)});
  auto greater = [](const Entry& x, const Entry& y) { return x.value > y.value; };
  std::make_heap(heap.begin(), heap.end(), greater);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), greater);
    const int32_t idx = heap.back().arc;
    heap.pop_back();
    // An entry can outlive its arc, since pruning another leaf may have removed it in the
    // meantime.
    if (arcs[idx].removed) continue;
    const int32_t made = copy.pruneLeaf(arcs[idx].child);
    // Pruning can leave a new arc, which is judged by its own value; 0 means there is none to
    // judge.
    if (made != 0 && isCandidate(made)) {
      heap.push_back(Entry{arcs[made].value, made});
      std::push_heap(heap.begin(), heap.end(), greater);
    }
  }
  publish(jt, copy);
}

template <class T>
void JTreeWorkTyped<T>::publish(JTree& jt, const WorkGraph<A>& g) {
  const Matrix& M = graphMatrix;
  // The dims are still zero when a simplification is asked for before the first sweep; the minimum
  // of 1 avoids dividing by zero while an empty graph is published.
  const int64_t dx = std::max(graphDims[0], 1), dy = std::max(graphDims[1], 1),
                dz = std::max(graphDims[2], 1);
  const Point3f T3(float(M(0, 3)), float(M(1, 3)), float(M(2, 3)));
  // The matrix diagonal spans the whole image, so dividing by the dims gives the step per sample.
  // With M(0, 0) = 256, dx = 128 and a translation of 10, i = 3 lands at x = 16. Off-diagonal
  // terms are not used.
  const Point3f S3(float(M(0, 0) / double(dx)), float(M(1, 1) / double(dy)), float(M(2, 2) / double(dz)));
  const Point3i dims(graphDims[0], graphDims[1], graphDims[2]);
  KOLVA_LOG("JTREE", "INFO", "transforming vertices, T=%s, S=%s, dims=%s", T3.toString().c_str(),
            S3.toString().c_str(), dims.toString().c_str());

  JTree::Graph& out = jt.graph;
  ScopedLock lock(out.mutex);
  // Room first, so that a refusal leaves the last publication whole.
  out.nodes.reserve(g.nodes.size());
  out.arcs.reserve(g.arcs.size());
  // Raised under the graph's mutex and only after the reservations succeeded, so a refused
  // publication leaves the count as it was.
  ++out.changeCount;
  out.nodes.resize(g.nodes.size());
  out.arcs.resize(g.arcs.size());
  const uint64_t dxy = uint64_t(dx) * uint64_t(dy);
  // Removed nodes and arcs are published with their flag rather than skipped, which keeps the arc
  // and node indices valid as they are.
  for (size_t n = 0; n < g.nodes.size(); ++n) {
    const jtree::WorkNode& w = g.nodes[n];
    JTree::Node& o = out.nodes[n];
    const uint64_t p = w.sample;
    const uint64_t k = p / dxy;
    const uint64_t j = (p - k * dxy) / uint64_t(dx);
    const uint64_t i = p - k * dxy - j * uint64_t(dx);
    o.removed = w.removed;
    o.x = float(double(T3.x) + double(S3.x) * double(i));
    o.y = float(double(T3.y) + double(S3.y) * double(j));
    o.z = float(double(T3.z) + double(S3.z) * double(k));
    std::copy(w.child, w.child + 6, o.childArcs);
    o.parentArc = w.parent;
  }
  for (size_t a = 0; a < g.arcs.size(); ++a) {
    const jtree::WorkArc<A>& w = g.arcs[a];
    JTree::Arc& o = out.arcs[a];
    o.removed = w.removed;
    o.child = w.child;
    o.parent = w.parent;
    // The working value may be wider than float, so large 64-bit differences are rounded.
    o.value = float(w.value);
  }
}

// ---------------------------------------------------------------------------
// JTree

JTree::Graph::Graph() {
  nodes.reserve(250000);
  arcs.reserve(50000);
}

JTree::JTree(bool minima_) : Thread("JTreeThread"), minima(minima_) {
  // An empty QueryData stands in until setData, because currentData's callers dereference the
  // pointer without a null test. It must exist before the thread starts.
  data = std::make_shared<QueryData>();
  if (!start()) KOLVA_LOG("JTREE", "ERROR", "cannot start the join-tree thread");
}

JTree::~JTree() {
  {
    ScopedLock lock(monitorMutex);
    // Set under the mutex so that the worker cannot test its wait condition, miss the flag and
    // then sleep through the notification.
    exitRequested.store(true);
    monitorWake.notify_all();
  }
  // The worker uses the working state until it ends, so the join comes before the reset.
  join();
  work.reset();
}

// Called between the phases with none of the worker's locks held.
void JTree::hook(Phase phase) {
  if (testHook) testHook(phase);
}

void JTree::run() {
  for (;;) {
    waitForWork();
    if (exitRequested.load()) return;
    // The exit flag is looked at between steps, so the destructor waits for the step in progress.
    while (!exitRequested.load() && step()) {
    }
  }
}

void JTree::waitForWork() {
  std::unique_lock<std::mutex> lock(monitorMutex);
  // The pending flags need no test: whatever raises one raises a requested flag with it, and run
  // does not return here while isBusy sees either kind.
  monitorWake.wait(
      lock, [this] { return buildRequested || simplifyRequested || sweepRequested || exitRequested.load(); });
}

QueryData::Ptr JTree::currentData() {
  ScopedLock lock(dataPointerMutex);
  return data;
}

QueryData::Ptr JTree::lockCurrentData(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    QueryData::Ptr d = currentData();
    std::unique_lock<std::mutex> l(d->mutex);
    // setData may swap the pointer between reading it and getting the mutex. Only a pointer still
    // current under its own lock is returned; otherwise the loop tries the new one.
    if (d == currentData()) {
      lock = std::move(l);
      return d;
    }
  }
}

bool JTree::step() {
  hook(SliceStart);
  KolvaDType type;
  {
    std::unique_lock<std::mutex> lock;
    QueryData::Ptr d = lockCurrentData(lock);
    if (!usableImage(d->image.get())) {
      // Dropping the requests lets the worker sleep instead of retrying an image it cannot take.
      dropWork();
      return false;
    }
    type = d->image->dtype;
  }
  return withSampleType(type, [this](auto sample) { return stepTyped<decltype(sample)>(); });
}

// One pass over the three phases; true asks run for another. The data's mutex is released between
// build and sweep, which gives setData a chance to get in.
template <class T>
bool JTree::stepTyped() {
  using Work = JTreeWorkTyped<T>;
  // Still true in the handlers only when the exception came out of the sweep, where the working
  // graph may be half made.
  bool inSweep = false;
  try {
    const int64_t t0 = Clock::now();
    {
      std::unique_lock<std::mutex> lock;
      QueryData::Ptr d = lockCurrentData(lock);
      // The data changed type since step() looked: the next slice sees it.
      const Image* img = d->image.get();
      if (!usableImage(img) || !isSampleType<T>(img->dtype)) return true;
      if (!work || work->dtype != img->dtype) work.reset(new Work(img->dtype));
      static_cast<Work*>(work.get())->buildHeap(*this, *d);
    }
    hook(AfterBuild);
    // A build slice over the budget ends the pass early; true brings the worker back at once.
    if (Clock::now() - t0 > timeBudgetMs) return true;
    {
      std::unique_lock<std::mutex> lock;
      QueryData::Ptr d = lockCurrentData(lock);
      // The lock was released in between, so the image may have a new type; the next step then
      // picks the matching work object.
      if (!d->image || d->image->dtype != work->dtype) return true;
      inSweep = true;
      static_cast<Work*>(work.get())->sweep(*this, *d);
      inSweep = false;
    }
    hook(AfterSweep);
    static_cast<Work*>(work.get())->simplify(*this);
    hook(AfterSimplify);
  } catch (const OutOfMemory& e) {
    failForMemory(e.what, inSweep);
    return false;
  } catch (const std::bad_alloc&) {
    failForMemory("allocation refused", inSweep);
    return false;
  }
  return isBusy();
}

void JTree::failForMemory(const char* what, bool inSweep) {
  KOLVA_LOG("JTREE", "ERROR", "not enough memory for the join tree (%s); the last tree stays", what);
  if (work) {
    withSampleType(work->dtype, [this, inSweep](auto sample) {
      auto* w = static_cast<JTreeWorkTyped<decltype(sample)>*>(work.get());
      w->releaseSweep();
      // A failure in the build or the simplification leaves the working graph intact, so it is
      // given up only after a failed sweep.
      if (inSweep) {
        w->graph.clear();
        w->graphValid = false;
      }
      return true;
    });
  }
  // Without this the worker would run into the same refused allocation again and again.
  dropWork();
}

// ---------------------------------------------------------------------------
// Monitor

void JTree::restartWithCurrentRange() {
  ScopedLock lock(monitorMutex);
  double lo, hi;
  effectiveRange(lo, hi);
  restartPending = true;
  buildRequested = true;
  pendingRangeMin = lo;
  pendingRangeMax = hi;
  monitorWake.notify_all();
}

bool JTree::restartIfChanged(double min, double max) {
  ScopedLock lock(monitorMutex);
  double lo, hi;
  effectiveRange(lo, hi);
  // Compared with the pending range if there is one, so asking twice for the same range restarts
  // once.
  if (lo == min && hi == max) return false;
  restartPending = true;
  buildRequested = true;
  pendingRangeMin = min;
  pendingRangeMax = max;
  monitorWake.notify_all();
  return true;
}

void JTree::finishBuild() {
  ScopedLock lock(monitorMutex);
  // restartPending is left alone: a restart asked for during the last slice still blocks the sweep
  // and starts over at the next takeRestart.
  buildRequested = false;
  sweepRequested = true;
  monitorWake.notify_all();
}

void JTree::finishSweep() {
  ScopedLock lock(monitorMutex);
  sweepRequested = false;
  // Requested regardless of the sweep's pacing, so that the finished tree is published.
  simplifyPending = true;
  simplifyRequested = true;
  monitorWake.notify_all();
}

void JTree::resimplify(bool flag, double persistence_, bool reduceNoise_) {
  ScopedLock lock(monitorMutex);
  simplifyPending = simplifyPending || flag;
  simplifyRequested = flag;
  if (flag) {
    persistence = persistence_;
    reduceNoise = reduceNoise_;
  }
  monitorWake.notify_all();
}

void JTree::requestSimplify() {
  // No notification is needed, as the worker itself calls this during a sweep.
  ScopedLock lock(monitorMutex);
  simplifyPending = true;
  simplifyRequested = true;
}

bool JTree::takeRestart() {
  ScopedLock lock(monitorMutex);
  if (restartPending) {
    // The range in use changes here and in dropWork, both on the worker, so buildSlice reads it
    // without the monitor.
    rangeMin = pendingRangeMin;
    rangeMax = pendingRangeMax;
    restartPending = false;
    buildRequested = true;
    scanPosition = 0;
  }
  return buildRequested;
}

bool JTree::sweepMayRun() {
  ScopedLock lock(monitorMutex);
  return sweepRequested && !buildRequested && !restartPending;
}

bool JTree::takeSimplify(double& persistenceOut, bool& reduceNoiseOut) {
  ScopedLock lock(monitorMutex);
  if (simplifyPending) {
    // Pending means asked for since the last take, requested means being worked on. A change
    // arriving during a simplification raises pending again, survives simplifyDone and causes
    // another round.
    simplifyPending = false;
    simplifyRequested = true;
  }
  if (!simplifyRequested) return false;
  persistenceOut = persistence;
  reduceNoiseOut = reduceNoise;
  return true;
}

void JTree::simplifyDone() {
  ScopedLock lock(monitorMutex);
  simplifyRequested = false;
  monitorWake.notify_all();
}

void JTree::dropWork() {
  ScopedLock lock(monitorMutex);
  // The last range asked for is kept even though its build is dropped, so getRange still reports
  // it and the next data starts with it.
  if (restartPending) {
    rangeMin = pendingRangeMin;
    rangeMax = pendingRangeMax;
  }
  buildRequested = sweepRequested = simplifyRequested = restartPending = simplifyPending = false;
  scanPosition = 0;
  monitorWake.notify_all();
}

void JTree::waitForMonitor() { ScopedLock lock(monitorMutex); }

bool JTree::isBusy() {
  ScopedLock lock(monitorMutex);
  return buildRequested || sweepRequested || simplifyRequested || restartPending || simplifyPending;
}

// Takes no lock itself: callers must already hold monitorMutex.
void JTree::effectiveRange(double& min, double& max) const {
  if (restartPending) {
    min = pendingRangeMin;
    max = pendingRangeMax;
  } else {
    min = rangeMin;
    max = rangeMax;
  }
}

// ---------------------------------------------------------------------------
// Control and data intake

bool JTree::setData(const QueryData::Ptr& source, bool copy) {
  if (!source) return false;
  std::unique_lock<std::mutex> sourceLock(source->mutex);
  // Data of the version already taken is ignored, so changed samples need a new version number to
  // be noticed.
  if (source->version.major == dataVersionMajor && source->version.minor == dataVersionMinor) return false;
  if (!source->image || source->image->ndtype != 1 || !usableImage(source->image.get())) return false;
  dataVersionMajor = source->version.major;
  dataVersionMinor = source->version.minor;

  // The worker slices on the current data under its mutex: hold it while
  // the pointer changes, and hold the new data's until the restart is up,
  // so that no slice runs on the new samples with the old queue.
  QueryData::Ptr old = data;
  std::unique_lock<std::mutex> oldLock;
  // When old and source are the same object, sourceLock already holds this mutex, and locking it
  // twice would deadlock.
  if (old != source) oldLock = std::unique_lock<std::mutex>(old->mutex);
  std::unique_lock<std::mutex> targetLock;
  if (copy) {
    QueryData::Ptr target = old;
    // The worker's own QueryData is reused for the copy. When the current one is shared with a
    // caller it must not be written to, so a new one is made and locked before the worker can see
    // it.
    if (dataShared) {
      target = std::make_shared<QueryData>();
      targetLock = std::unique_lock<std::mutex>(target->mutex);
    }
    if (!target->copyFrom(*source)) return false;
    if (target != old) {
      ScopedLock pointer(dataPointerMutex);
      data = target;
    }
    dataShared = false;
    // Carries the lock on to the end of the call, past the restart.
    if (target == old) targetLock = std::move(oldLock);
    if (oldLock.owns_lock()) oldLock.unlock();
    sourceLock.unlock();
  } else {
    if (old != source) {
      ScopedLock pointer(dataPointerMutex);
      data = source;
    }
    // Here sourceLock stays held to the end and does the work of targetLock.
    dataShared = true;
    if (oldLock.owns_lock()) oldLock.unlock();
  }

  KOLVA_LOG("JTREE", "INFO", "new data, version=%d.%d", dataVersionMajor, dataVersionMinor);
  acceptedType = data->image->dtype;
  scanValid = false;
  // computeDataRange is true only when a changed range has already caused a restart. New samples
  // need a rebuild even if the range is the same. The argument says that the data's mutex is
  // already held.
  if (!computeDataRange(true)) restartWithCurrentRange();
  return true;
}

// 8-bit types report the full range of the type without a scan. Other types are scanned once for
// each accepted data, and a scan that found no finite sample is remembered too.
bool JTree::dataValueRange(bool dataLocked, double& lo, double& hi) {
  if (acceptedType == KOLVA_DTYPE_UINT8) {
    lo = 0;
    hi = 255;
    return true;
  }
  if (acceptedType == KOLVA_DTYPE_INT8) {
    lo = -128;
    hi = 127;
    return true;
  }
  if (!scanValid) {
    std::unique_lock<std::mutex> lock;
    if (!dataLocked) lock = std::unique_lock<std::mutex>(data->mutex);
    const Image* img = data->image.get();
    scanFound = false;
    if (usableImage(img)) {
      const int64_t n = sampleCount(img->dims);
      const unsigned char* p = img->buffer.data;
      scanFound = withSampleType(img->dtype, [&](auto sample) {
        using T = decltype(sample);
        return scanValues(reinterpret_cast<const T*>(p), n, scanMin, scanMax);
      });
    }
    scanValid = true;
  }
  lo = scanMin;
  hi = scanMax;
  return scanFound;
}

bool JTree::computeDataRange(bool dataLocked) {
  if (!autoRange) return false;
  double lo, hi;
  if (!dataValueRange(dataLocked, lo, hi)) return false;
  dataMin = lo;
  dataMax = hi;
  // The automatic range is the half that holds the wanted extrema: for data 0 .. 255 it is 0 ..
  // 127.5 for minima and 127.5 .. 255 otherwise.
  const double mid = (dataMin + dataMax) * 0.5;
  if (minima) return restartIfChanged(dataMin, mid);
  return restartIfChanged(mid, dataMax);
}

bool JTree::setRange(double min, double max) {
  if (!std::isfinite(min) || !std::isfinite(max)) return false;
  return restartIfChanged(min, max);
}

bool JTree::setPersistence(double value) {
  if (value == persistence || !std::isfinite(value)) return false;
  // Only the pruning is repeated; queue and sweep are not touched.
  resimplify(true, value, reduceNoise);
  return true;
}

bool JTree::setReduceNoise(bool flag) {
  if (flag == reduceNoise) return false;
  resimplify(true, persistence, flag);
  return true;
}

bool JTree::setAutoRange(bool flag) {
  if (flag == autoRange) return false;
  autoRange = flag;
  // Does nothing when the flag was switched off, so the last automatic range stays in force.
  computeDataRange(false);
  return true;
}

bool JTree::setDataRange(double min, double max) {
  if (!std::isfinite(min) || !std::isfinite(max) || max < min) return false;
  // A persistence above the span of the data is lowered to it.
  const double p = std::min(persistence, max - min);
  if (p != persistence) resimplify(true, p, reduceNoise);
  dataMin = min;
  dataMax = max;
  double lo, hi;
  {
    ScopedLock lock(monitorMutex);
    effectiveRange(lo, hi);
  }
  // Moves the current range inside the new limits and keeps it ordered. With limits 0 .. 100, a
  // range of 40 .. 250 becomes 40 .. 100, and 150 .. 250 becomes 100 .. 100.
  lo = std::min(std::max(lo, min), max);
  hi = std::max(std::min(hi, max), lo);
  return restartIfChanged(lo, hi);
}

void JTree::getRange(double& min, double& max) {
  ScopedLock lock(monitorMutex);
  effectiveRange(min, max);
}

void JTree::getDataRange(double& min, double& max) const {
  min = dataMin;
  max = dataMax;
}

void JTree::getPersistenceRange(double& min, double& max) const {
  min = 0;
  // No two values in the data range differ by more than its span.
  max = dataMax - dataMin;
}

}  // namespace KolvaCpp

// JTree: the join tree (merge tree) of the scalar field of a QueryData,
// computed on a worker thread of its own ("JTreeThread") in time slices and
// published, simplified by persistence, as JTree::Graph.
//
// A slice builds the sample queue of the in-range samples (at most
// samplesPerStep samples examined), stops when more than timeBudgetMs have
// passed, sweeps at most verticesPerStep samples into the working tree and
// then simplifies and publishes the working tree. The worker runs slices
// while any work is requested and otherwise waits on the JTree's monitor.
//
// Hierarchies: with minima false the sweep runs from the highest value down
// (leaves are the maxima of the in-range region, every connected region ends
// in a root at its lowest sample); with minima true from the lowest up.
// Equal values are ordered by position (x fastest): for maxima the higher
// position is taken first, for minima the lower.
//
// Sample types: one component of uint8, int8, uint16, int16, uint32, int32,
// uint64, int64, float32 or float64. Arc values are exact: integer arcs in
// the unsigned integer of the sample width, float arcs in the sample type.
//
// Threading: the constructor, destructor, setData, the setters and getters,
// isBusy and the reads of autoRange, persistence and reduceNoise belong to
// one thread (the GUI thread). graph is read on that thread under
// graph.mutex. Control operations never wait for the computation: they set
// flags under the monitor and wake the worker. setData may wait for the end
// of a running build or sweep slice (the mutex of the JTree's data). Lock
// order: a source QueryData's mutex, then the JTree's data mutex, then the
// monitor; the worker takes the monitor while it holds the data mutex and
// never holds the monitor together with graph.mutex.
//
// Ownership: the JTree owns its working state and graph; its data is a
// private deep copy of what setData was given (copy true) or the given
// QueryData itself (copy false).
#ifndef KOLVA_APPKIT_UTILS_JTREE_H
#define KOLVA_APPKIT_UTILS_JTREE_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "db/query/kolva_query.h"
#include "kernel/core/kolva_thread.h"

namespace KolvaCpp {

class JTreeWork;

class JTree : public Thread {
 public:
  using Ptr = std::shared_ptr<JTree>;

  // A published node. childArcs hold the indices of the arcs that end here
  // from the node's children, used slots first; a negative value is empty.
  // parentArc is the arc toward the root, -1 for none.
  struct Node {
    uint8_t removed = 0;
    float x = 0, y = 0, z = 0;  // world position
    int32_t childArcs[6] = {-1, -1, -1, -1, -1, -1};
    int32_t parentArc = -1;
  };

  // A published arc from a child node to its parent node; value is the
  // absolute difference of the sample values at its two ends.
  struct Arc {
    uint8_t removed = 0;
    int32_t child = -1;
    int32_t parent = -1;
    float value = 0;
  };

  // The published tree. Readers lock mutex, compare changeCount with the
  // value they saw last and read nodes and arcs. Under the mutex the arrays
  // belong to one publication; removed entries stay with their flag set;
  // every arc in use joins two nodes in use; a node without child arcs in
  // use is a leaf, one with child arcs and no parent arc a root, one with
  // both a join node. changeCount grows by one with every publication.
  class Graph {
   public:
    Graph();  // reserves 250000 nodes and 50000 arcs

    std::mutex mutex;
    uint64_t changeCount = 0;  // guarded by mutex
    std::vector<Node> nodes;   // guarded by mutex
    std::vector<Arc> arcs;     // guarded by mutex
  };

  // Points of a slice at which testHook is called, always on the worker and
  // never with a lock held.
  enum Phase {
    SliceStart,    // before the build of a slice
    AfterBuild,    // after the build part of a slice
    AfterSweep,    // after the sweep part, before the simplification
    AfterSimplify  // after the simplification of a slice
  };

  // minima false: maxima hierarchy; true: minima hierarchy. Starts the
  // worker, which waits for work. A worker that cannot be started is
  // logged (ERROR, "JTREE"); the JTree then never publishes.
  explicit JTree(bool minima);

  // Asks the worker to end, waits for it (it leaves after its current
  // slice, or at once when it waits) and frees everything.
  ~JTree() override;

  // Takes a new data version of source. Refused (false, nothing changes)
  // when source is null, its version equals the last accepted one, its
  // image has not exactly one component, is of another sample type, has no
  // samples or a buffer smaller than its first three dims need. Otherwise
  // the version is recorded; with copy the samples are deep-copied into the
  // JTree's own data (false when memory runs out: the version stays
  // recorded and the last tree stays published); without copy the JTree
  // shares source. Then "new data, version=%d.%d" is logged (INFO, "JTREE")
  // and the tree is rebuilt: with the range derived from the data when
  // autoRange is on, else with the current threshold range. True when taken.
  bool setData(const QueryData::Ptr& source, bool copy);

  // A new threshold range: false when it equals the current one (the one of
  // a restart not yet taken up by the worker, when there is one) or a bound
  // is not finite; else the tree is rebuilt with it and the answer is true.
  bool setRange(double min, double max);

  // False when value equals persistence or is not finite; else stores it,
  // asks for a simplification and answers true.
  bool setPersistence(double value);

  // False when flag equals reduceNoise; else stores it, asks for a
  // simplification and answers true.
  bool setReduceNoise(bool flag);

  // False when flag equals autoRange; else stores it, derives the ranges
  // from the data when it is switched on, and answers true.
  bool setAutoRange(bool flag);

  // The data range typed by the user: the persistence is lowered to
  // max - min when larger (and the tree re-simplified), the data range
  // becomes [min, max], the threshold range is clamped into it (its minimum
  // into [min, max], its maximum down to max and up to the new minimum).
  // True when the threshold range changed (the tree is rebuilt). False,
  // changing nothing, for a bound that is not finite or max < min.
  bool setDataRange(double min, double max);

  // The threshold range: the one of a restart not yet taken up by the
  // worker when there is one, else the one in force.
  void getRange(double& min, double& max);
  // The value range of the data, for the sliders.
  void getDataRange(double& min, double& max) const;
  // (0, dataMax - dataMin): the range of the persistence slider.
  void getPersistenceRange(double& min, double& max) const;

  // True while any work is requested or a restart or simplification waits.
  bool isBusy();

  // Returns once no monitor operation is in progress (takes the monitor
  // and gives it back at once).
  void waitForMonitor();

  // The published tree.
  Graph graph;

  // Settings read directly by the panel; changed only through the setters.
  bool autoRange = true;
  double persistence = 21.0;
  bool reduceNoise = false;
  const bool minima;

  // Bounds of a slice. Set them only before the first setData.
  int32_t timeBudgetMs = 200;
  int32_t verticesPerStep = 10000;
  int32_t samplesPerStep = 900000;

  // Test seam: called by the worker at each Phase. Set it before the first
  // setData; it may block to hold the worker at that point.
  std::function<void(Phase)> testHook;
  // Test seam: sweeps with 64-bit positions whatever the sample count
  // (otherwise used only beyond 2^31 samples). Set before the first setData.
  bool testWidePositions = false;

 private:
  friend class JTreeWork;
  template <class T>
  friend class JTreeWorkTyped;

  void run() override;

  // One time slice; true while more work is to be done.
  bool step();
  template <class T>
  bool stepTyped();
  // Logs the refusal, frees the sweep's memory (and the working graph when
  // the sweep was cut short) and drops the work.
  void failForMemory(const char* what, bool inSweep);
  // Locks and answers the current data's mutex, re-reading the pointer
  // until the one locked is still the current one.
  QueryData::Ptr lockCurrentData(std::unique_lock<std::mutex>& lock);
  QueryData::Ptr currentData();

  void waitForWork();
  void hook(Phase phase);

  // Monitor operations: each takes monitorMutex, changes flags, wakes the
  // worker and returns without waiting.
  // A restart with the threshold range in force or pending.
  void restartWithCurrentRange();
  // A restart with the range unless it equals the one in force or pending;
  // true when raised.
  bool restartIfChanged(double min, double max);
  // Worker side, in one step each, so that isBusy never answers false
  // between two phases: the end of the build (build request cleared, a
  // pending restart kept, the sweep requested) and the end of the sweep
  // (sweep request cleared, a simplification requested).
  void finishBuild();
  void finishSweep();
  // GUI side: asks for a simplification (with flag) and stores the settings.
  void resimplify(bool flag, double persistence, bool reduceNoise);
  // Worker side: asks for a simplification with the settings in force.
  void requestSimplify();
  // Worker side: adopts a pending restart; answers whether a build runs.
  bool takeRestart();
  // Worker side: true when the sweep may run a slice.
  bool sweepMayRun();
  // Worker side: starts a simplification when one is asked for, handing out
  // the settings to use; false when none is asked for.
  bool takeSimplify(double& persistenceOut, bool& reduceNoiseOut);
  // Worker side: the end of a simplification.
  void simplifyDone();
  // Worker side: there is nothing the worker can do (no usable data, or
  // memory ran out): a pending range is adopted and every flag cleared.
  void dropWork();

  // Derives the data and threshold ranges when autoRange is on (the data's
  // mutex must be held when dataLocked); true when a restart was raised.
  bool computeDataRange(bool dataLocked);
  // The value range of the accepted data: fixed for 8-bit types, else its
  // smallest and largest finite sample (scanned once per version); false
  // when there is none.
  bool dataValueRange(bool dataLocked, double& lo, double& hi);
  // The threshold range in force or pending; call with monitorMutex held.
  void effectiveRange(double& min, double& max) const;

  // The JTree's data: never null. The pointer changes only on the GUI
  // thread, under dataPointerMutex; its fields under its own mutex.
  QueryData::Ptr data;
  std::mutex dataPointerMutex;
  bool dataShared = false;                             // data is a caller's QueryData (GUI thread)
  int32_t dataVersionMajor = 0, dataVersionMinor = 0;  // GUI thread

  // The value range found in the samples of the accepted data (GUI thread).
  KolvaDType acceptedType = 0;
  bool scanValid = false;
  bool scanFound = false;
  double scanMin = 0, scanMax = 0;

  // Worker state.
  int64_t verticesProcessed = 0;
  int64_t scanPosition = 0;
  std::unique_ptr<JTreeWork> work;

  // Threshold range: written by the worker under monitorMutex, read by it
  // freely and by the GUI thread under monitorMutex.
  double rangeMin = -1.0, rangeMax = 1.0;
  double dataMin = -1.0, dataMax = 1.0;  // GUI thread

  // The monitor.
  std::mutex monitorMutex;
  std::condition_variable monitorWake;  // waited on by the worker
  bool buildRequested = false;          // guarded by monitorMutex, as the rest
  bool sweepRequested = false;
  bool simplifyRequested = false;
  bool restartPending = false;
  bool simplifyPending = false;
  double pendingRangeMin = 0, pendingRangeMax = 0;
  // persistence and reduceNoise are written by the GUI thread under
  // monitorMutex and read by the worker under it.
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_UTILS_JTREE_H

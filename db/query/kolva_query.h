// Progressive queries: the parameters that describe a region and a view
// (QueryParameters), the region setup that turns them into one storage-
// library query per pass (buildQuery and its helpers), and the Query worker
// thread that reads a region pass by pass, coarse to fine, and publishes
// every pass into its QueryData for the renders.
//
// Frames: unit coordinates (the unit cube of a box region, the unit square
// w = 0 of a slice), sample coordinates (the storage library's grid at the
// file's maximum level) and window coordinates (pixels, depth 0..1). A
// region's position matrix maps unit to sample coordinates, the screen
// matrix sample to window coordinates.
//
// Threading: see Query.
#ifndef KOLVA_DB_QUERY_QUERY_H
#define KOLVA_DB_QUERY_QUERY_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "db/access/kolva_access.h"
#include "db/kolva_volume.h"
#include "db/query/kolva_query_filter.h"
#include "kernel/core/kolva_geometry.h"
#include "kernel/core/kolva_memoryblock.h"
#include "kernel/core/kolva_thread.h"
#include "kernel/image/kolva_image.h"
#include "kolvaio/kolva.h"
#include "kolvaio/kolva_query.h"

namespace KolvaCpp {

class KdNode;
class Query;

// ---------------------------------------------------------------------------
// Parameters and region setup

// What the owner of a query asks for: a plain record, copied whole.
class QueryParameters {
 public:
  enum { TypeSlice = 2, TypeBox = 3 };

  int32_t type = 0;            // TypeSlice, TypeBox; any other value describes no region
  std::string field;           // name of the field to read
  float time = 0;              // time step (handed on as a double)
  int32_t levelFactor = 3;     // refinement steps the owner wants (read by the owner only)
  int32_t endResolution = -1;  // deltah of the first pass: levels below the screen level; negative: no pass
  Matrix position;             // unit region to sample coordinates
  Matrix screen;               // sample coordinates to window coordinates
  Viewport viewport;           // the window area: x, y, width, height
  bool changed = false;        // set when the requested parameters changed; cleared by the owner
};

// The shared owner of one storage-library query and the file it reads; an
// empty pointer means no query. The file must outlive it.
class RefCountedKolvaQuery {
 public:
  using Ptr = std::shared_ptr<RefCountedKolvaQuery>;

  // Takes ownership of query (not null).
  RefCountedKolvaQuery(KolvaFile* vf, KolvaQuery* query) : vf(vf), query(query) {}
  // KolvaFreeQuery.
  virtual ~RefCountedKolvaQuery();

  RefCountedKolvaQuery(const RefCountedKolvaQuery&) = delete;
  RefCountedKolvaQuery& operator=(const RefCountedKolvaQuery&) = delete;

  KolvaQuery* c_query() const { return query; }

 private:
  KolvaFile* vf;
  KolvaQuery* query;
};

// Query modes allowed to buildQuery.
enum { kAllowBoxQuery = 1, kAllowLocQuery = 2 };

// Builds the query of one pass of a region: the region (type, position) is
// clipped to the data box and then to the visible part of the viewport, the
// last level is the screen level (guessEndh of the clipped region) minus
// deltah, at least 0, and then:
//   - with kAllowBoxQuery, when the clipped region is axis-aligned or
//     forceBox is set: a box query (levels 0..toh) over the bounding box of
//     the region's corners, clamped to the data box; position becomes the
//     matrix from the unit region onto that box (one unit cell per sample),
//     for a slice its two in-plane axes first (the axes of its image), for
//     a box x, y, z;
//   - otherwise, with kAllowLocQuery, a point query whose grid follows the
//     region (guessLocDims); position becomes the clipped region.
// position is written back in every case. Returns the query, or an empty
// pointer when the type is neither slice nor box, the region misses the
// data or the view, or the storage library refuses. When screenLevel is
// given it receives the screen level (-1 when no level was computed); when
// boxTried is given it receives the box of the box query that was tried,
// also when the storage library refused it because levels 0..toh hold no
// sample of it (an invalid box when none was tried).
RefCountedKolvaQuery::Ptr buildQuery(KolvaFile* vf, int type, Matrix& position, const Matrix& screen,
                                     const Viewport& viewport, int maxh, int deltah, int modes, bool forceBox,
                                     int* screenLevel = nullptr, KolvaBox* boxTried = nullptr);

// The part of the region (type 3: unit cube; type 2: unit square w = 0) of
// M that lies inside the target box (minimum x y z, maximum x y z, in the
// frame M maps to), as a matrix from the unit region onto that part: true
// and out, or false when nothing of the region is inside (tolerance 0.0001
// for the box) or the type is neither.
bool clipQueryRegion(KolvaFile* vf, int type, Matrix& out, const Matrix& M, const double target[6]);

// The level at which one sample covers about one pixel along the region's
// longest edge on screen: at most the file's maximum level, -1 when even
// level 0 is finer. A region whose edges all project onto one point gives
// the maximum level.
int guessEndh(KolvaFile* vf, int type, const Matrix& position, const Matrix& screen);

// Points per unit axis (u, v, w; the others 1) of a point query of the
// region: one per pixel along each axis, but never more than the samples of
// level toh along it.
KolvaPoint guessLocDims(KolvaFile* vf, int type, const Matrix& position, const Matrix& screen, int toh);

// Lays the point list of a point query into locs (20 bytes per point, grown
// when needed): the grid of the query's samples per axis over the region of
// position, both ends included, u fastest, coordinates truncated toward
// zero. False for an empty query or when memory cannot be had.
bool createLocs(KolvaFile* vf, const RefCountedKolvaQuery::Ptr& query, const Matrix& position,
                MemoryBlock& locs);

// KolvaCreateQuery / KolvaCreateLocQuery wrapped; empty when the library
// returns none.
RefCountedKolvaQuery::Ptr createBoxQuery(KolvaFile* vf, KolvaBox box, int maxh, int fromh, int toh);
RefCountedKolvaQuery::Ptr createLocQuery(KolvaFile* vf, KolvaPoint nsamples, int maxh, int fromh, int toh);

// The box, inside the data box, widened to whole cells of the filter step
// of level h (getFilterStep) on every axis whose step is not 1. An invalid
// intersection with the data box comes back as it is.
KolvaBox alignBoxToFilter(KolvaFile* vf, KolvaBox box, int maxh, int h, int filterSize);

// The image a box pass publishes for its region (the box the pass's
// query-to-world matrix P was made for): for a slice (type 2) the grid's
// plane nearest the region's coordinate across it, with P's first two
// columns as the image's axes; for a box every grid point inside region,
// x fastest. dims are the image's. Unless the image is the whole grid in
// the grid's own order (cut clear: the grid's samples and bits are the
// image), it is copied into outSamples and outBits (grown when needed) and
// cut is set. False when no grid point remains, or, with one ERROR line,
// when memory cannot be had.
bool getQueryGridImage(const KolvaQuery* c, int type, const KolvaBox& region, const Matrix& P,
                       const KolvaField* field, const MemoryBlock& samples, const MemoryBlock& bits,
                       MemoryBlock& outSamples, MemoryBlock& outBits, KolvaPoint& dims, bool& cut);

// The plane (a, b, c, d) given in the frame M maps to, carried into the
// frame M maps from: M transposed times the plane, divided by the length of
// its first three values (a length of 0 taken as 1). A plane holds the
// points with a*x + b*y + c*z + d <= 0 on its inner side.
void transformPlane(double plane[4], const Matrix& M);

// ---------------------------------------------------------------------------
// Results

// The published result of a query: guarded by its mutex, which the query
// holds only to publish (a few fields and two block exchanges) and readers
// hold to copy.
class QueryData {
 public:
  using Ptr = std::shared_ptr<QueryData>;

  struct Version {
    int32_t major = 0;  // run number ("new query %d")
    int32_t minor = 0;  // deltah of the pass
    bool operator==(const Version& o) const { return major == o.major && minor == o.minor; }
    bool operator!=(const Version& o) const { return !(*this == o); }
  };

  // Version 0.0, identity matrices, a new empty image, no root.
  QueryData();
  // Deletes the kd-tree (when there is one) and releases the image.
  ~QueryData();

  QueryData(const QueryData&) = delete;
  QueryData& operator=(const QueryData&) = delete;

  // Deep copy of source's image (when it has one: a new Image; empty
  // otherwise), version and matrices; the root is not copied. False, with
  // this record unchanged, when the image cannot be copied. Takes neither
  // mutex: the caller holds source's.
  bool copyFrom(const QueryData& source);

  // Hands the samples of one pass to the image: type, components and value
  // range from the field, the dims given, and the two blocks swapped in
  // (the old image blocks end up in buffer and bitfield). The caller holds
  // the mutex.
  void publishSamples(const KolvaField* field, const KolvaPoint& dims, MemoryBlock& buffer,
                      MemoryBlock& bitfield);

  std::mutex mutex;        // guards every field below
  Version version;         // of the published pass
  Matrix query2world;      // unit region of the published samples to sample coordinates
  Matrix position;         // the position matrix the run was started with
  Image::Ptr image;        // the published samples
  KdNode* root = nullptr;  // a KdQuery's tree of blocks (owned); null for other queries
};

// Told of every published pass, on the query's own thread.
class QueryListener {
 public:
  virtual ~QueryListener() {}
  virtual void onQueryProgress(Query* query) = 0;
};

// ---------------------------------------------------------------------------
// The query thread

// A progressive reader of one region of one field: a worker thread named
// "QueryThread" reads a coarse first pass when started, then one finer pass
// for every leave its owner gives, until the screen level is reached, and
// publishes each into `data`.
//
// Passes: the first at deltah = endResolution levels below the screen
// level E of the region, each later one at deltah lowered by the data set's
// point dimension (not below 0), every pass reading levels 0 to
// min(maxh, max(0, E - deltah)). A later pass of a box query merges the
// published samples and reads only the new levels; a point query is built
// anew at every pass. A field whose options name a filter is read one level
// per storage-library query and inverse-filtered level by level.
//
// Threading: the owner's thread (the viewer's message thread) calls start,
// allowNextPass, abort, setSliceQuery, setBoxQuery and the destructor, and
// writes `requested` and `listeners` (listeners only before the first
// start). The query thread reads only `running`, which start copies while
// the thread is idle. `state` carries every hand-over. abort may come from
// any thread. Listeners are called on the query thread without any lock.
class Query : public Thread {
 public:
  using Ptr = std::shared_ptr<Query>;

  // States of `state` (bits, so the thread can wait for two at once).
  enum { Idle = 1, RunRequested = 2, NextPassAllowed = 4 };

  // A query in Idle over the volume (which must have a file: fatal
  // assertion "vol && vol->vf") and the access (may be empty only for a
  // subclass that reads no blocks); requested.field is the file's first
  // field. Starts the thread when start is set (a subclass passes false and
  // starts it at the end of its own constructor).
  Query(Volume::Ptr vol, Access::Ptr access, bool start);

  // Aborts (the access too), lets the thread finish its pass, wakes it and
  // joins it, then releases everything.
  ~Query() override;

  // The thread body.
  void run() override;

  // Sets `aborted` and aborts the access: the pass being read stops at the
  // engine's next abort test. Returns at once; any thread.
  virtual void abort();

  // Aborts, waits for Idle, clears `finished` and `aborted`, copies
  // `requested` into `running` and asks the thread for a new run.
  virtual void start();

  // Leave for the next finer pass: only when neither finished nor aborted
  // and the state is Idle.
  virtual void allowNextPass();

  // onQueryProgress of every listener, in the set's order.
  virtual void notifyListeners();

  // Abort, then ask for a slice through the centre of the data box
  // perpendicular to axis (0, 1, 2; any other axis changes only the type
  // and the changed flag), or for the data box scaled by scale about its
  // centre.
  void setSliceQuery(int axis);
  void setBoxQuery(double scale);

  Access::Ptr access;                  // block source of every pass
  WaitableState state{Idle};           // Idle, RunRequested or NextPassAllowed
  QueryParameters requested;           // written by the owner only
  QueryData::Ptr data;                 // receives every pass
  Volume::Ptr volume;                  // the data set
  KolvaFile* vf = nullptr;             // volume->vf
  std::atomic<int32_t> finished{0};    // the run can refine no further, or failed
  std::atomic<bool> aborted{false};    // the running pass is asked to stop
  QueryParameters running;             // copy of requested taken by start; the thread reads only this
  int32_t bitsperblock = 0;            // the access record's (0 without an access)
  int32_t blockSamples = 0;            // 2^bitsperblock (0 without an access)
  std::set<QueryListener*> listeners;  // not owned

 protected:
  // Ends the thread: sets `aborted` and the exit flag, aborts (through the
  // virtual slot, so the most-derived abort runs when called from the
  // most-derived destructor), waits for Idle, wakes the thread and joins it.
  // Does nothing when the thread is not running. Every subclass destructor
  // calls it first, before its own members go.
  void stopThread();

  // The top wait of every query thread, between runs: waits for
  // RunRequested or NextPassAllowed. Leave for a pass while no run is
  // active sets `finished` and Idle and waits again. Returns true for a new
  // run; false, with `finished` and Idle set, when the thread is to end
  // (the exit flag is set).
  bool waitForRun();

  // The passes of one run: calls pass until it answers false (the run is
  // over) and tests the exit flag between passes. True when the run ended;
  // false, with `finished` and Idle set, when the thread is to end.
  bool runPasses(const std::function<bool()>& pass);

 private:
  struct Run;
};

// The abort callback installed in every storage-library query a query
// executes: true when the query (the argument) is aborted.
int isQueryAborted(void* query);

}  // namespace KolvaCpp

#endif  // KOLVA_DB_QUERY_QUERY_H

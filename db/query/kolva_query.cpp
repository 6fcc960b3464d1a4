#include "db/query/kolva_query.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "db/query/kolva_kdquery.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_clock.h"
#include "kernel/core/kolva_utils.h"

namespace KolvaCpp {

namespace {

// The unit cube's corners and edges, in the order the region setup walks
// them; a slice uses corners 0 to 3 and edges 0 to 3.
const Point3d kCorners[8] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                             {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
const int kEdges[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                           {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

int cornerCount(int type) { return type == QueryParameters::TypeSlice ? 4 : 8; }
int edgeCount(int type) { return type == QueryParameters::TypeSlice ? 4 : 12; }

// Corner i of the box min..max, numbered like the unit cube's.
Point3d boxCorner(const double target[6], int i) {
  const Point3d& u = kCorners[i];
  return Point3d(u.x ? target[3] : target[0], u.y ? target[4] : target[1], u.z ? target[5] : target[2]);
}

double planeValue(const double plane[4], const Point3d& p) {
  return plane[0] * p.x + plane[1] * p.y + plane[2] * p.z + plane[3];
}

// The crossing of the segment p0..p1 whose ends have plane values of
// strictly opposite sign, each end weighted by the other end's distance.
Point3d crossing(const Point3d& p0, double v0, const Point3d& p1, double v1) {
  const double a0 = std::fabs(v0), a1 = std::fabs(v1);
  return (p0 * a1 + p1 * a0) / (a0 + a1);
}

bool usable(const Box3d& b) {
  return b.p1.isValid() && b.p2.isValid() && b.p2.x >= b.p1.x && b.p2.y >= b.p1.y && b.p2.z >= b.p1.z;
}

// The data box at the file's maximum level, first three axes.
void dataBox(const KolvaFile* vf, int maxh, double out[6]) {
  KolvaBox d = KolvaGetBox(vf, maxh);
  for (int k = 0; k < 3; ++k) {
    out[k] = d.min[k];
    out[3 + k] = d.max[k];
  }
}

// Window length of every edge of the region (depth ignored) and the data
// points of its corners.
void projectRegion(int type, const Matrix& position, const Matrix& screen, Point3d p[8], double lengths[12]) {
  Point3d s[8];
  for (int i = 0; i < cornerCount(type); ++i) {
    p[i] = position.transformPoint(kCorners[i]);
    s[i] = screen.transformPoint(p[i]);
    s[i].z = 0;
  }
  for (int e = 0; e < edgeCount(type); ++e) lengths[e] = s[kEdges[e][0]].distance(s[kEdges[e][1]]);
}

inline int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The data axis (0, 1 or 2) along which column c of an axis-aligned
// query-to-world matrix runs.
int columnAxis(const Matrix& P, int c) {
  int best = 0;
  for (int r = 1; r < 3; ++r)
    if (std::fabs(P(r, c)) > std::fabs(P(best, c))) best = r;
  return best;
}

}  // namespace

// ---------------------------------------------------------------------------
// Region setup

RefCountedKolvaQuery::~RefCountedKolvaQuery() { KolvaFreeQuery(vf, query); }

void transformPlane(double plane[4], const Matrix& M) {
  double r[4];
  for (int c = 0; c < 4; ++c) {
    r[c] = 0;
    for (int k = 0; k < 4; ++k) r[c] += M(k, c) * plane[k];
  }
  double len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  if (len == 0) len = 1;
  for (int c = 0; c < 4; ++c) plane[c] = r[c] / len;
}

bool clipQueryRegion(KolvaFile* /*vf*/, int type, Matrix& out, const Matrix& M, const double target[6]) {
  const Matrix inv = M.invert();
  if (type == QueryParameters::TypeBox) {
    const double e = 0.0001;
    // The target's planes in unit coordinates, and its corners.
    double planes[6][4] = {{-1, 0, 0, target[0]}, {1, 0, 0, -target[3]}, {0, -1, 0, target[1]},
                           {0, 1, 0, -target[4]}, {0, 0, -1, target[2]}, {0, 0, 1, -target[5]}};
    for (auto& p : planes) transformPlane(p, M);
    Point3d tc[8];
    for (int i = 0; i < 8; ++i) tc[i] = inv.transformPoint(boxCorner(target, i));
    const double cube[6][4] = {{-1, 0, 0, 0}, {1, 0, 0, -1}, {0, -1, 0, 0},
                               {0, 1, 0, -1}, {0, 0, -1, 0}, {0, 0, 1, -1}};
    auto insideTarget = [&](const Point3d& p) {
      for (const auto& pl : planes)
        if (!(planeValue(pl, p) <= e)) return false;
      return true;
    };
    auto insideCube = [&](const Point3d& p) {
      return p.x >= -e && p.x <= 1 + e && p.y >= -e && p.y <= 1 + e && p.z >= -e && p.z <= 1 + e;
    };
    Box3d box = Box3d::invalid();
    for (int i = 0; i < 8; ++i)
      if (insideTarget(kCorners[i])) box.addPoint(kCorners[i]);
    for (int i = 0; i < 8; ++i)
      if (insideCube(tc[i])) box.addPoint(tc[i]);
    for (const auto& pl : planes) {
      for (const auto& ed : kEdges) {
        const Point3d& a = kCorners[ed[0]];
        const Point3d& b = kCorners[ed[1]];
        const double va = planeValue(pl, a), vb = planeValue(pl, b);
        if ((va < 0 && vb > 0) || (va > 0 && vb < 0)) {
          Point3d x = crossing(a, va, b, vb);
          if (insideTarget(x)) box.addPoint(x);
        }
      }
    }
    for (const auto& pl : cube) {
      for (const auto& ed : kEdges) {
        const Point3d& a = tc[ed[0]];
        const Point3d& b = tc[ed[1]];
        const double va = planeValue(pl, a), vb = planeValue(pl, b);
        if ((va < 0 && vb > 0) || (va > 0 && vb < 0)) {
          Point3d x = crossing(a, va, b, vb);
          if (insideCube(x)) box.addPoint(x);
        }
      }
    }
    if (!usable(box)) return false;
    Box3d b = box.getIntersection(Box3d(0, 0, 0, 1, 1, 1));
    if (!usable(b)) return false;
    Point3d d = b.p2 - b.p1;
    out = Matrix::translate(b.p1.x, b.p1.y, b.p1.z) * Matrix::scale(d.x, d.y, d.z);
    return true;
  }
  if (type == QueryParameters::TypeSlice) {
    // The slice's plane: w = 0 of M, as a signed distance in the target frame.
    double w[4] = {inv(2, 0), inv(2, 1), inv(2, 2), inv(2, 3)};
    double len = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    if (len == 0) len = 1;
    for (double& v : w) v /= len;
    Box3d box = Box3d::invalid();
    auto add = [&](const Point3d& p) {
      Point3d u = inv.transformPoint(p);
      u.z = 0;
      box.addPoint(u);
    };
    Point3d tc[8];
    double dist[8];
    for (int i = 0; i < 8; ++i) {
      tc[i] = boxCorner(target, i);
      dist[i] = planeValue(w, tc[i]);
      if (dist[i] == 0) add(tc[i]);
    }
    for (const auto& ed : kEdges) {
      const double va = dist[ed[0]], vb = dist[ed[1]];
      if ((va < 0 && vb > 0) || (va > 0 && vb < 0)) add(crossing(tc[ed[0]], va, tc[ed[1]], vb));
    }
    if (!usable(box)) return false;
    Box3d b = box.getIntersection(Box3d(0, 0, 0, 1, 1, 0));
    if (!usable(b)) return false;
    out = Matrix(b.p2.x - b.p1.x, 0, 0, b.p1.x, 0, b.p2.y - b.p1.y, 0, b.p1.y, 0, 0, 1, 0, 0, 0, 0, 1);
    return true;
  }
  return false;
}

int guessEndh(KolvaFile* vf, int type, const Matrix& position, const Matrix& screen) {
  const int maxh = vf->maxh;
  if (type != QueryParameters::TypeSlice && type != QueryParameters::TypeBox) return maxh;
  Point3d p[8];
  double lengths[12];
  projectRegion(type, position, screen, p, lengths);
  int longest = 0;
  for (int e = 1; e < edgeCount(type); ++e)
    if (lengths[e] > lengths[longest]) longest = e;
  const double L = lengths[longest];
  // A region that covers no pixel at all: no level fits better than the
  // finest.
  if (!(L > 0) || !std::isfinite(L)) return maxh;
  const Point3d& a = p[kEdges[longest][0]];
  const Point3d& b = p[kEdges[longest][1]];
  int result = maxh;
  for (int i = 0; i < 3; ++i) {
    const double d = std::fabs(b.at(i) - a.at(i)) / L;  // sample units per pixel along axis i
    int64_t g = KolvaNextPowerOfTwo(d >= double(1 << 30) ? (1 << 30) : int32_t(d));
    while (g > d) g >>= 1;
    int j = maxh;
    while (g > 1 && j >= 0) {
      if (j < KOLVA_MAX_LEVELS && vf->bitmask[j] == i) g >>= 1;
      --j;
    }
    result = std::min(result, j);
  }
  return result;
}

KolvaPoint guessLocDims(KolvaFile* vf, int type, const Matrix& position, const Matrix& screen, int toh) {
  KolvaPoint dims = KolvaPointFill(1);
  if (type != QueryParameters::TypeSlice && type != QueryParameters::TypeBox) return dims;
  Point3d p[8];
  double lengths[12];
  projectRegion(type, position, screen, p, lengths);
  auto axisOf = [](int e) { return e >= 8 ? 2 : (e % 2); };
  for (int e = 0; e < edgeCount(type); ++e) {
    const int32_t L = Utils::saturateToInt32(std::min(lengths[e], double(1 << 30)));
    dims[axisOf(e)] = std::max(dims[axisOf(e)], L);
  }
  // Samples per axis of the full power-of-two grid at level toh.
  int64_t counts[5] = {1, 1, 1, 1, 1};
  for (int pos = 1; pos <= toh && pos < KOLVA_MAX_LEVELS; ++pos) {
    const int a = vf->bitmask[pos];
    if (a >= 0 && a < 5 && counts[a] < (int64_t(1) << 40)) counts[a] *= 2;
  }
  double box[6];
  dataBox(vf, vf->maxh, box);
  KolvaPoint limits = KolvaPointFill(1);
  for (int e = 0; e < edgeCount(type); ++e) {
    const Point3d delta = p[kEdges[e][1]] - p[kEdges[e][0]];
    for (int i = 0; i < 3; ++i) {
      const double extent = box[3 + i] - box[i];
      if (extent == 0) continue;
      const double v = std::fabs(delta.at(i)) / extent * double(counts[i]);
      limits[axisOf(e)] = std::max(limits[axisOf(e)], Utils::saturateToInt32(std::min(v, double(1 << 30))));
    }
  }
  for (int k = 0; k < 3; ++k) dims[k] = std::min(dims[k], limits[k]);
  return dims;
}

bool createLocs(KolvaFile* /*vf*/, const RefCountedKolvaQuery::Ptr& query, const Matrix& position,
                MemoryBlock& locs) {
  if (!query || !query->c_query()) return false;
  const KolvaQuery* q = query->c_query();
  const KolvaPoint n = q->nsamples;
  const int64_t count = KolvaPointProduct(n);
  if (count < 0 || count > std::numeric_limits<int64_t>::max() / int64_t(sizeof(KolvaPoint))) return false;
  const int64_t bytes = int64_t(sizeof(KolvaPoint)) * count;
  if (!locs.resize(bytes)) return false;
  Point3d step[3];
  for (int a = 0; a < 3; ++a) {
    Point3d column(position(0, a), position(1, a), position(2, a));
    step[a] = n[a] > 1 ? column / double(n[a] - 1) : Point3d(0, 0, 0);
  }
  const Point3d origin(position(0, 3), position(1, 3), position(2, 3));
  KolvaPoint* out = reinterpret_cast<KolvaPoint*>(locs.data);
  int64_t i = 0;
  for (int32_t w = 0; w < n[2]; ++w) {
    for (int32_t v = 0; v < n[1]; ++v) {
      for (int32_t u = 0; u < n[0]; ++u, ++i) {
        const Point3d p = origin + step[0] * double(u) + step[1] * double(v) + step[2] * double(w);
        KolvaPoint& k = out[i];
        k[0] = Utils::saturateToInt32(p.x);
        k[1] = Utils::saturateToInt32(p.y);
        k[2] = Utils::saturateToInt32(p.z);
        k[3] = k[4] = 0;
      }
    }
  }
  return true;
}

RefCountedKolvaQuery::Ptr createBoxQuery(KolvaFile* vf, KolvaBox box, int maxh, int fromh, int toh) {
  KolvaQuery* q = KolvaCreateQuery(vf, box, maxh, fromh, toh);
  return q ? std::make_shared<RefCountedKolvaQuery>(vf, q) : nullptr;
}

RefCountedKolvaQuery::Ptr createLocQuery(KolvaFile* vf, KolvaPoint nsamples, int maxh, int fromh, int toh) {
  KolvaQuery* q = KolvaCreateLocQuery(vf, nsamples, maxh, fromh, toh);
  return q ? std::make_shared<RefCountedKolvaQuery>(vf, q) : nullptr;
}

KolvaBox alignBoxToFilter(KolvaFile* vf, KolvaBox box, int maxh, int h, int filterSize) {
  const KolvaBox D = KolvaGetBox(vf, maxh);
  KolvaBox B = KolvaBoxIntersection(box, D);
  if (!KolvaBoxIsValid(B)) return B;
  const KolvaPoint d = getFilterStep(vf, maxh, h, filterSize);
  for (int k = 0; k < 5; ++k) {
    if (d[k] == 1) continue;
    const int64_t dk = d[k];
    const int64_t lo = dk * floorDiv(B.min[k], dk);
    const int64_t hi = dk * (floorDiv(B.max[k], dk) + 1) - 1;
    B.min[k] = int32_t(std::max<int64_t>(lo, std::numeric_limits<int32_t>::min()));
    B.max[k] = int32_t(std::min<int64_t>(hi, std::numeric_limits<int32_t>::max()));
  }
  return KolvaBoxIntersection(B, D);
}

RefCountedKolvaQuery::Ptr buildQuery(KolvaFile* vf, int type, Matrix& position, const Matrix& screen,
                                     const Viewport& viewport, int maxh, int deltah, int modes, bool forceBox,
                                     int* screenLevel, KolvaBox* boxTried) {
  if (screenLevel) *screenLevel = -1;
  if (boxTried) *boxTried = KolvaBoxInvalid();
  const double view[6] = {double(viewport.x),
                          double(viewport.y),
                          0.0,
                          double(viewport.x) + viewport.width,
                          double(viewport.y) + viewport.height,
                          1.0};
  double data[6];
  dataBox(vf, maxh, data);

  Matrix P = position;
  Matrix C;
  if (!clipQueryRegion(vf, type, C, P, data)) return nullptr;
  P = P * C;
  if (!clipQueryRegion(vf, type, C, screen * P, view)) return nullptr;
  P = P * C;

  const int endh = guessEndh(vf, type, P, screen);
  if (screenLevel) *screenLevel = endh;
  const int toh = std::max(0, endh - deltah);

  RefCountedKolvaQuery::Ptr q;
  if ((modes & kAllowBoxQuery) && (P.isAxisAligned() || forceBox)) {
    Box3d bounds = Box3d::invalid();
    for (int i = 0; i < cornerCount(type); ++i) {
      Point3d c = P.transformPoint(kCorners[i]);
      for (int k = 0; k < 3; ++k) {
        double& v = c.at(k);
        if (v < data[k]) v = data[k];
        if (v > data[3 + k]) v = data[3 + k];
      }
      bounds.addPoint(c);
    }
    if (usable(bounds)) {
      KolvaBox box =
          KolvaBoxMake(Utils::saturateToInt32(bounds.p1.x), Utils::saturateToInt32(bounds.p1.y),
                       Utils::saturateToInt32(bounds.p1.z), 0, 0, Utils::saturateToInt32(bounds.p2.x),
                       Utils::saturateToInt32(bounds.p2.y), Utils::saturateToInt32(bounds.p2.z), 0, 0);
      if (boxTried) *boxTried = box;
      q = createBoxQuery(vf, box, maxh, 0, toh);
      if (q) {
        // A slice's image axes are its two in-plane axes (its box is one
        // sample thick across it); a box keeps x, y, z, the order of its
        // image. Both follow the box, not the grid of the first, coarse
        // level, whose flat axes later levels fill.
        const bool slice = type == QueryParameters::TypeSlice;
        const double sx = double(box.max[0]) - box.min[0] + 1, sy = double(box.max[1]) - box.min[1] + 1,
                     sz = double(box.max[2]) - box.min[2] + 1;
        const Point3d ex(sx, 0, 0), ey(0, sy, 0), ez(0, 0, sz);
        const Point3d t(box.min[0], box.min[1], box.min[2]);
        if (slice && box.min[0] == box.max[0]) {
          P = Matrix::fromAxes(t, ey, ez, ex);
        } else if (slice && box.min[1] == box.max[1]) {
          P = Matrix::fromAxes(t, ex, ez, ey);
        } else {
          P = Matrix::fromAxes(t, ex, ey, ez);
        }
      }
    }
  }
  if (!q && (modes & kAllowLocQuery)) {
    KolvaPoint dims = guessLocDims(vf, type, P, screen, toh);
    q = createLocQuery(vf, dims, maxh, 0, toh);
  }
  position = P;
  return q;
}

// ---------------------------------------------------------------------------
// QueryData

QueryData::QueryData() : image(std::make_shared<Image>()) {}

QueryData::~QueryData() {
  delete root;
  root = nullptr;
  image.reset();
}

bool QueryData::copyFrom(const QueryData& source) {
  Image::Ptr copy;
  if (source.image) {
    copy = std::make_shared<Image>();
    if (!copy->copyFrom(*source.image)) return false;
  }
  version = source.version;
  query2world = source.query2world;
  position = source.position;
  image = copy;
  return true;
}

void QueryData::publishSamples(const KolvaField* field, const KolvaPoint& dims, MemoryBlock& buffer,
                               MemoryBlock& bitfield) {
  Image& img = *image;
  img.dtype = field->dtype;
  img.ndtype = field->ndtype;
  img.rangeMin = field->min;
  img.rangeMax = field->max;
  img.dims = dims;
  img.buffer.swap(buffer);
  img.bitfield.swap(bitfield);
}

// ---------------------------------------------------------------------------
// Query

int isQueryAborted(void* query) { return static_cast<Query*>(query)->aborted.load() ? 1 : 0; }

Query::Query(Volume::Ptr vol, Access::Ptr access, bool startThread) : Thread("QueryThread") {
  if (!(vol && vol->vf)) KolvaAssertFailed(__FILE__, __LINE__, "vol && vol->vf");
  data = std::make_shared<QueryData>();
  aborted = false;
  volume = std::move(vol);
  vf = volume->vf;
  this->access = std::move(access);
  state.set(Idle);
  finished = 0;
  if (vf->nfields > 0) requested.field = vf->fields[0].name;
  if (this->access && this->access->record) {
    bitsperblock = this->access->record->bitsperblock;
    blockSamples = bitsperblock >= 0 && bitsperblock < 31 ? int32_t(1) << bitsperblock : 0;
  }
  if (startThread) Thread::start();
}

Query::~Query() { stopThread(); }

void Query::stopThread() {
  if (!isRunning()) return;
  aborted = true;
  exitRequested = true;
  abort();
  state.wait(Idle);
  state.set(RunRequested);
  join();
}

bool Query::waitForRun() {
  for (;;) {
    const int32_t s = state.wait(RunRequested | NextPassAllowed);
    if (s & RunRequested) {
      if (!exitRequested) return true;
      finished = 1;
      state.set(Idle);
      return false;
    }
    // Leave for a pass while no run is active: nothing to refine.
    finished = 1;
    state.set(Idle);
    if (exitRequested) return false;
  }
}

bool Query::runPasses(const std::function<bool()>& pass) {
  bool again = pass();
  while (again) {
    if (exitRequested) {
      finished = 1;
      state.set(Idle);
      return false;
    }
    again = pass();
  }
  return true;
}

void Query::abort() {
  aborted = true;
  if (access) access->abort();
}

void Query::start() {
  abort();
  state.wait(Idle);
  finished = 0;
  aborted = false;
  running = requested;
  state.set(RunRequested);
}

void Query::allowNextPass() {
  if (finished || aborted) return;
  {
    ScopedLock lock(state.mutex);
    if (state.state != Idle) return;
  }
  state.set(NextPassAllowed);
}

void Query::notifyListeners() {
  for (QueryListener* listener : listeners) listener->onQueryProgress(this);
}

void Query::setSliceQuery(int axis) {
  abort();
  requested.type = QueryParameters::TypeSlice;
  if (axis >= 0 && axis <= 2) {
    double D[6];
    dataBox(vf, vf->maxh, D);
    double s[3], c[3];
    for (int k = 0; k < 3; ++k) {
      s[k] = std::max(1.0, D[3 + k] - D[k]);
      c[k] = (D[k] + D[3 + k]) / 2;
    }
    Point3d t(D[0], D[1], D[2]);
    t.at(axis) = c[axis];
    const Point3d ex(s[0], 0, 0), ey(0, s[1], 0), ez(0, 0, s[2]);
    if (axis == 0) {
      requested.position = Matrix::fromAxes(t, ey, ez, ex);
    } else if (axis == 1) {
      requested.position = Matrix::fromAxes(t, ex, ez, ey);
    } else {
      requested.position = Matrix::fromAxes(t, ex, ey, ez);
    }
  }
  requested.changed = true;
}

void Query::setBoxQuery(double scale) {
  abort();
  requested.type = QueryParameters::TypeBox;
  double D[6];
  dataBox(vf, vf->maxh, D);
  double s[3], c[3];
  for (int k = 0; k < 3; ++k) {
    s[k] = D[3 + k] - D[k];
    c[k] = (D[k] + D[3 + k]) / 2;
  }
  requested.position =
      Matrix(scale * s[0], 0, 0, c[0] - scale * s[0] / 2, 0, scale * s[1], 0, c[1] - scale * s[1] / 2, 0, 0,
             scale * s[2], c[2] - scale * s[2] / 2, 0, 0, 0, 1);
  requested.changed = true;
}

// The state the thread body keeps: from run to run (counter, filter, the
// four pass blocks) and within a run (current query, matrices, levels).
struct Query::Run {
  explicit Run(Query& q) : q(q) {}

  Query& q;
  int runCounter = 0;
  KolvaField* filterField = nullptr;  // the field the filter was made for
  bool filterMade = false;
  QueryFilter::Ptr filter;
  MemoryBlock samples, bits;            // the pass being read
  MemoryBlock levelSamples, levelBits;  // the filter levels
  MemoryBlock locs;                     // point list of a point query

  KolvaField* field = nullptr;
  RefCountedKolvaQuery::Ptr current;  // the last query executed (or prepared)
  int mode = 3;
  Matrix P, P0;
  int maxh = 0;
  double time = 0;
  int deltah = -1;
  int screenLevel = -1;  // E: the screen level of the run's first pass
  KolvaBox regionBox;    // filtered runs: the first pass's box
  bool republish = false;
  bool skipped = false;  // the pass's levels hold no sample of the region: nothing to publish
  // Whether the published image holds the whole grid of the current query
  // (the samples a later pass merges); a filtered pass that publishes only
  // the region's part of its grid keeps the grid in samples and bits.
  bool wholePublished = true;
  MemoryBlock regionSamples, regionBits;  // a filtered pass's region, before it is published
  int64_t t0 = 0;

  // Runs one run. Returns true when a new run was asked for while waiting
  // after a pass, false when the run ended (Idle set).
  bool runOnce();

  bool end(bool setFinished) {
    if (setFinished) q.finished = 1;
    locs.clear();
    current.reset();
    q.state.set(Idle);
    return false;
  }

  // Levels of a later pass: never beyond maxh, never below 0.
  int passLevel() const { return std::min(maxh, std::max(0, screenLevel - deltah)); }

  KolvaQueryBuffers buffers(MemoryBlock& d, MemoryBlock& m) {
    return KolvaMakeQueryBuffers(d.size, d.getData(), m.size, m.getData());
  }

  // Sizes (growing only) and zeroes a pair of blocks for n samples.
  bool size(MemoryBlock& d, MemoryBlock& m, int64_t n) {
    const int64_t dbytes = KolvaGetNumBytes(field->dtype, field->ndtype, n);
    const int64_t mbytes = field->bitfield ? KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, n) : 0;
    if (!d.resize(dbytes) || !m.resize(mbytes)) return false;
    d.fill(0);
    m.fill(0);
    return true;
  }

  KolvaQueryBuffers published(int64_t totsamples) {
    Image& img = *q.data->image;
    const int64_t dbytes = KolvaGetNumBytes(field->dtype, field->ndtype, totsamples);
    const int64_t mbytes = field->bitfield ? KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, totsamples) : 0;
    return KolvaMakeQueryBuffers(std::min(dbytes, img.buffer.size), img.buffer.getData(),
                                 std::min(mbytes, img.bitfield.size), img.bitfield.getData());
  }

  bool preparePlain();
  bool prepareFiltered();
  bool executeAndPublish();
  void publishVersion();
};

bool Query::Run::runOnce() {
  ++runCounter;
  KOLVA_LOG("QUERY", "INFO", "new query %d", runCounter);
  const QueryParameters& r = q.running;
  field = KolvaFindField(q.vf, r.field.c_str());
  P = P0 = r.position;
  current.reset();
  mode = 3;
  maxh = q.vf->maxh;
  time = r.time;
  screenLevel = -1;
  wholePublished = true;
  // A field the file does not have ends the run like any other failure.
  if (!field || !q.access || !q.access->record) return end(true);
  if (!filterMade || field != filterField) {
    filter = createQueryFilter(q.vf, field);
    filterField = field;
    filterMade = true;
  }
  deltah = r.endResolution;
  const int pointDim = std::max(1, KolvaGetPointDim(q.vf));

  while (!q.aborted && deltah >= 0) {
    t0 = Clock::now();
    republish = false;
    skipped = false;
    if (!(filter ? prepareFiltered() : preparePlain())) return end(true);
    if (skipped) {
      q.state.set(Idle);
    } else if (!executeAndPublish()) {
      return end(true);
    }

    const int32_t s = q.state.wait(RunRequested | NextPassAllowed);
    locs.clear();
    if (s & RunRequested) {
      current.reset();
      return true;
    }
    if (deltah == 0) {
      q.finished = 1;
      KOLVA_LOG("QUERY", "INFO", "query finished");
      return end(true);
    }
    deltah = std::max(0, deltah - pointDim);
  }
  return end(false);
}

bool Query::Run::preparePlain() {
  const QueryParameters& r = q.running;
  if (!current || current->c_query()->mode == KOLVA_QUERY_LOCBYLOC) {
    const bool first = !current;
    int endh = -1;
    RefCountedKolvaQuery::Ptr built =
        buildQuery(q.vf, r.type, P, r.screen, r.viewport, maxh, deltah, mode, false, &endh);
    if (!built || q.aborted) return false;
    if (first) screenLevel = endh;
    if (!size(samples, bits, built->c_query()->totsamples)) {
      KOLVA_LOG("QUERY", "ERROR", "cannot allocate buffer/bitfield out of memory");
      return false;
    }
    current = built;
    return true;
  }
  RefCountedKolvaQuery::Ptr prev = current;
  const int toh = passLevel();
  if (toh <= prev->c_query()->currenth) {
    republish = true;  // no level to add
    return true;
  }
  RefCountedKolvaQuery::Ptr next = createBoxQuery(q.vf, prev->c_query()->user_box, maxh, 0, toh);
  if (!next || q.aborted) return false;
  if (!size(samples, bits, next->c_query()->totsamples)) {
    KOLVA_LOG("QUERY", "ERROR", "cannot allocate buffer/bitfield out of memory");
    return false;
  }
  if (q.aborted) return false;
  if (!KolvaMergeQueries(1, field->dtype, field->ndtype, next->c_query(), buffers(samples, bits),
                         prev->c_query(), published(prev->c_query()->totsamples))) {
    KOLVA_LOG("QUERY", "ERROR", "Cannot merge buffers");
    return false;
  }
  if (q.aborted) return false;
  current = next;
  return true;
}

bool Query::Run::prepareFiltered() {
  const QueryParameters& r = q.running;
  int h0, toh;
  if (!current) {
    // A filtered field is read by boxes only: a region that is not axis-
    // aligned ends the run.
    int endh = -1;
    KolvaBox tried;
    P = P0;  // a pass that found no sample left the clipped region here
    RefCountedKolvaQuery::Ptr built =
        buildQuery(q.vf, r.type, P, r.screen, r.viewport, maxh, deltah, kAllowBoxQuery, false, &endh, &tried);
    if (q.aborted) return false;
    if (!built) {
      if (!KolvaBoxIsValid(tried)) return false;
      // The region's box holds no sample of levels 0..toh (a slice through
      // a coordinate that only finer levels hold): this pass publishes
      // nothing and a finer one tries again.
      screenLevel = endh;
      skipped = true;
      return true;
    }
    screenLevel = endh;
    regionBox = built->c_query()->user_box;
    toh = built->c_query()->toh;
    h0 = 0;
  } else {
    h0 = current->c_query()->currenth + 1;
    toh = passLevel();
    if (!(toh <= maxh)) KolvaAssertFailed(__FILE__, __LINE__, "toh<=maxh");
    if (toh < h0) {
      republish = true;  // no level to add
      return true;
    }
  }
  // The first level of a later pass merges the published samples; every
  // other level the level before it.
  bool fromPublished = h0 > 0;
  for (int h = h0; h <= toh; ++h) {
    const KolvaBox box = alignBoxToFilter(q.vf, regionBox, maxh, h, filter->size);
    RefCountedKolvaQuery::Ptr fq = createBoxQuery(q.vf, box, maxh, 0, h);
    if (!fq) {
      // No sample of levels 0..h in the level's box (a data box away from
      // the origin): nothing of these levels to read or undo. Only the
      // coarsest levels of a first pass can be empty; the last level holds
      // the first pass's own samples.
      if (h < toh) continue;
      return false;
    }
    if (!size(levelSamples, levelBits, fq->c_query()->totsamples)) {
      KOLVA_LOG("QUERY", "ERROR", "cannot allocate filter_buffer/filter_bitfield out of memory");
      return false;
    }
    if (q.aborted) return false;
    if (current) {
      if (!KolvaBoxContainsBox(current->c_query()->user_box, fq->c_query()->user_box))
        KolvaAssertFailed(
            __FILE__, __LINE__,
            "KolvaBoxContainsBox(query->c_query()->user_box,filter_query->c_query()->user_box)");
      const KolvaQueryBuffers source = fromPublished && wholePublished
                                           ? published(current->c_query()->totsamples)
                                           : buffers(samples, bits);
      if (!KolvaMergeQueries(1, field->dtype, field->ndtype, fq->c_query(), buffers(levelSamples, levelBits),
                             current->c_query(), source)) {
        KOLVA_LOG("QUERY", "ERROR", "Cannot merge buffers");
        return false;
      }
    }
    if (h < toh) {
      KolvaQuery* c = fq->c_query();
      c->abort_callback = isQueryAborted;
      c->abort_arg = &q;
      const int status =
          KolvaReadQuery(q.vf, q.access->record, c, field, time, buffers(levelSamples, levelBits));
      if (q.aborted || status != KOLVA_QUERY_FINISHED) return false;
      filter->applyToQuery(q.vf, field, c, levelSamples.getData(), levelBits.getData());
    }
    current = fq;
    samples.swap(levelSamples);
    bits.swap(levelBits);
    fromPublished = false;
  }
  return true;
}

namespace {

// The grid indices [first, last] of axis k of query c whose coordinates
// lie in lo..hi.
void gridRange(const KolvaQuery* c, int k, int32_t lo, int32_t hi, int64_t& first, int64_t& last) {
  const int64_t origin = c->aligned_box.min[k], step = std::max(1, c->step[k]);
  first = std::max<int64_t>(0, floorDiv(int64_t(lo) - origin + step - 1, step));
  last = std::min<int64_t>(int64_t(c->nsamples[k]) - 1, floorDiv(int64_t(hi) - origin, step));
}

// The samples of a box query's grid that a pass shows for its region: the
// walk start + sum of i[d] * stride[d] over the grid's buffer (in samples,
// i[d] below count[d], d = 0 fastest), which is the order of the image.
struct QueryGridPart {
  int64_t start = 0;
  int64_t count[5] = {1, 1, 1, 1, 1};
  int64_t stride[5] = {0, 0, 0, 0, 0};
};

// The part of the grid of box query c inside region (see
// getQueryGridImage). whole is set when the part is the whole grid in the
// grid's own order (nothing to copy).
bool getQueryGridPart(const KolvaQuery* c, int type, const KolvaBox& region, const Matrix& P,
                      QueryGridPart& part, bool& whole) {
  part = QueryGridPart();
  whole = false;
  int64_t stride[5];
  stride[0] = 1;
  for (int k = 1; k < 5; ++k) stride[k] = stride[k - 1] * c->nsamples[k - 1];
  if (type == QueryParameters::TypeSlice) {
    // In the slice's plane: the grid points inside the region's box;
    // across it: the plane nearest the region's coordinate.
    const int u = columnAxis(P, 0), v = columnAxis(P, 1), a = columnAxis(P, 2);
    if (u == v || u == a || v == a) return false;
    int64_t u0, u1, v0, v1;
    gridRange(c, u, region.min[u], region.max[u], u0, u1);
    gridRange(c, v, region.min[v], region.max[v], v0, v1);
    const int64_t step = std::max(1, c->step[a]);
    const int64_t offset = int64_t(region.min[a]) - c->aligned_box.min[a];
    int64_t w = floorDiv(offset, step);
    if (2 * (offset - w * step) > step) ++w;
    w = std::min<int64_t>(std::max<int64_t>(w, 0), int64_t(c->nsamples[a]) - 1);
    if (u1 < u0 || v1 < v0) return false;
    part.start = u0 * stride[u] + v0 * stride[v] + w * stride[a];
    part.count[0] = u1 - u0 + 1;
    part.count[1] = v1 - v0 + 1;
    part.stride[0] = stride[u];
    part.stride[1] = stride[v];
  } else {
    for (int k = 0; k < 5; ++k) {
      int64_t first, last;
      gridRange(c, k, region.min[k], region.max[k], first, last);
      if (last < first) return false;
      part.start += first * stride[k];
      part.count[k] = last - first + 1;
      part.stride[k] = stride[k];
    }
  }
  // The whole grid in its own order: every sample, each axis of more than
  // one sample right after the ones before it.
  int64_t total = 1;
  whole = part.start == 0;
  for (int k = 0; k < 5; ++k) {
    if (part.count[k] > 1 && part.stride[k] != total) whole = false;
    total *= part.count[k];
  }
  whole = whole && total == c->totsamples;
  return true;
}

// Copies the part of the grid's samples (and, when bits is not empty, their
// validity bits) of field into outSamples and outBits, grown when needed
// and sized to the part. False when memory cannot be had.
bool copyQueryGridPart(const KolvaField* field, const QueryGridPart& part, const MemoryBlock& samples,
                       const MemoryBlock& bits, MemoryBlock& outSamples, MemoryBlock& outBits) {
  int64_t total = 1;
  for (int k = 0; k < 5; ++k) total *= part.count[k];
  const bool withBits = field->bitfield && bits.size > 0;
  if (!outSamples.resize(KolvaGetNumBytes(field->dtype, field->ndtype, total)) ||
      !outBits.resize(withBits ? KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, total) : 0))
    return false;
  outBits.fill(0);
  // Along a contiguous first axis a whole row is copied at once.
  const int64_t run = part.stride[0] == 1 ? part.count[0] : 1;
  const int64_t* n = part.count;
  const int64_t* s = part.stride;
  int64_t to = 0;
  for (int64_t i4 = 0; i4 < n[4]; ++i4)
    for (int64_t i3 = 0; i3 < n[3]; ++i3)
      for (int64_t i2 = 0; i2 < n[2]; ++i2)
        for (int64_t i1 = 0; i1 < n[1]; ++i1)
          for (int64_t i0 = 0; i0 < n[0]; i0 += run, to += run) {
            const int64_t from = part.start + i0 * s[0] + i1 * s[1] + i2 * s[2] + i3 * s[3] + i4 * s[4];
            KolvaCopyBits(field->dtype, field->ndtype, run, outSamples.data, to, samples.data, from);
            if (withBits) KolvaCopyBits(KOLVA_DTYPE_BIT, 1, run, outBits.data, to, bits.data, from);
          }
  return true;
}

}  // namespace

void Query::Run::publishVersion() {
  {
    ScopedLock lock(q.data->mutex);
    q.data->version.major = runCounter;
    q.data->version.minor = deltah;
  }
  q.finished = 0;
  q.state.set(Idle);
  q.notifyListeners();
}

bool getQueryGridImage(const KolvaQuery* c, int type, const KolvaBox& region, const Matrix& P,
                       const KolvaField* field, const MemoryBlock& samples, const MemoryBlock& bits,
                       MemoryBlock& outSamples, MemoryBlock& outBits, KolvaPoint& dims, bool& cut) {
  QueryGridPart part;
  bool whole = false;
  dims = KolvaPointFill(1);
  cut = false;
  if (!getQueryGridPart(c, type, region, P, part, whole)) return false;
  for (int k = 0; k < 5; ++k) dims[k] = int32_t(part.count[k]);
  cut = !whole;
  if (cut && !copyQueryGridPart(field, part, samples, bits, outSamples, outBits)) {
    KOLVA_LOG("QUERY", "ERROR", "cannot allocate buffer/bitfield out of memory");
    return false;
  }
  return true;
}

bool Query::Run::executeAndPublish() {
  if (republish) {
    publishVersion();
    return true;
  }
  KolvaQuery* c = current->c_query();
  mode = c->mode;
  if (mode == KOLVA_QUERY_LOCBYLOC) {
    if (!createLocs(q.vf, current, P, locs)) {
      KOLVA_LOG("QUERY", "ERROR", "Cannot create locs");
      return false;
    }
    c->points = reinterpret_cast<KolvaPoint*>(locs.data);
  }
  c->abort_callback = isQueryAborted;
  c->abort_arg = &q;
  const int status = KolvaReadQuery(q.vf, q.access->record, c, field, time, buffers(samples, bits));
  if (status != KOLVA_QUERY_FINISHED) {
    c->points = nullptr;
    return false;
  }
  if (!q.aborted && filter) filter->applyToQuery(q.vf, field, c, samples.getData(), bits.getData());

  const float seconds = float(double(Clock::now() - t0) / 1000.0);
  const int64_t nread = __atomic_load_n(&q.access->record->rok, __ATOMIC_RELAXED);
  const int rate = seconds > 0 ? int(double(nread) / (double(seconds) * 1048576.0)) : 0;
  KOLVA_LOG(
      "NKOLIO", "INFO",
      "seconds(%.2f) type(%s) curh(%d) fromh(%d) toh(%d) maxh(%d) deltah(%d) nsamples(%d,%d,%d) nread(%s) "
      "mb/sec(%d)",
      double(seconds), mode == KOLVA_QUERY_FASTLOOP ? "FASTLOOP" : "LOCBYLOC", c->currenth, c->fromh, c->toh,
      maxh, deltah, c->nsamples[0], c->nsamples[1], c->nsamples[2], Utils::formatByteSize(nread).c_str(),
      rate);
  c->points = nullptr;
  if (q.aborted) return false;

  const KolvaPoint n = c->nsamples;
  KolvaPoint dims = KolvaPointFill(1);
  bool cut = false;
  if (mode == KOLVA_QUERY_FASTLOOP) {
    // The image is the part of the grid that the query-to-world matrix
    // places: a filtered pass reads boxes aligned to the filter's cells,
    // larger than the region's box (for a slice, thicker), and publishes
    // only the grid points inside the region's box (for a slice its one
    // plane), keeping the grid for the next pass.
    if (!getQueryGridImage(c, q.running.type, filter ? regionBox : c->user_box, P, field, samples, bits,
                           regionSamples, regionBits, dims, cut))
      return false;
  } else {
    // A point grid: u fastest, one point across a slice.
    dims[0] = n[0];
    if (q.running.type == QueryParameters::TypeSlice) {
      if (n[0] <= 1) dims[0] = n[1];
      dims[1] = n[2] > 1 ? n[2] : n[1];
    } else {
      for (int k = 1; k < 5; ++k) dims[k] = n[k];
    }
  }
  {
    ScopedLock lock(q.data->mutex);
    q.data->version.major = runCounter;
    q.data->version.minor = deltah;
    q.data->query2world = P;
    q.data->position = P0;
    if (cut) {
      q.data->publishSamples(field, dims, regionSamples, regionBits);
    } else {
      q.data->publishSamples(field, dims, samples, bits);
    }
  }
  wholePublished = !cut;
  q.finished = 0;
  q.state.set(Idle);
  q.notifyListeners();
  return true;
}

void Query::run() {
  Run r(*this);
  while (waitForRun()) {
    if (!runPasses([&] { return r.runOnce(); })) return;
  }
}

}  // namespace KolvaCpp

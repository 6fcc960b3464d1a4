#include "db/query/kolva_query_remote.h"

#include <algorithm>
#include <cstdlib>

#include "db/access/kolva_access_network.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_clock.h"
#include "kernel/core/kolva_utils.h"

namespace KolvaCpp {

RemoteQuery::RemoteQuery(Volume::Ptr vol, bool startThread, int64_t inactivityTimeoutMs)
    : Query(std::move(vol), nullptr, false) {
  socket = std::make_shared<Socket>(inactivityTimeoutMs);
  if (socket->open(volume->url.hostname, volume->url.port)) {
    HttpRequest request("/mod_kolva", "GET");
    request.params["action"] = "createsession";
    socket->writeRequest(request);
    HttpResponse response = socket->readResponse();
    session = response.getHeader("session", "");
    socket->disconnect();
  }
  if (startThread) Thread::start();
}

RemoteQuery::~RemoteQuery() { stopThread(); }

void RemoteQuery::abort() {
  aborted = true;
  std::lock_guard<std::mutex> lock(socketMutex);
  if (socket) socket->disconnect();
}

namespace {

// Bytes of n samples of the field, and of their validity bits (0 without a
// bitmask).
int64_t sampleBytes(const KolvaField* field, int64_t n) {
  return KolvaGetNumBytes(field->dtype, field->ndtype, n);
}
int64_t bitmaskBytes(const KolvaField* field, int64_t n) {
  return field->bitfield ? KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, n) : 0;
}

// A decimal size header of an answer (atoi of its text; absent gives 0).
int64_t sizeHeader(const HttpResponse& r, const char* name) {
  return int64_t(std::atoll(r.getHeader(name, "0").c_str()));
}

bool sizeBlock(MemoryBlock& block, int64_t bytes) {
  if (!block.resize(bytes)) return false;
  block.fill(0);
  return true;
}

}  // namespace

// The thread body's state: from run to run (counter, filter, the six
// blocks) and within a run.
struct RemoteQuery::Run {
  explicit Run(RemoteQuery& q) : q(q) {}

  RemoteQuery& q;
  std::string dataset, compression;
  int runCounter = 0;
  KolvaField* filterField = nullptr;
  bool filterMade = false;
  QueryFilter::Ptr filter;
  MemoryBlock buffer, bitfield;              // samples of the current query
  MemoryBlock part, partBits;                // the region's part of them, before it is published
  MemoryBlock kept, keptBits;                // the previous grid, while a refinement merges it
  MemoryBlock singleBuffer, singleBitfield;  // samples of one added level
  MemoryBlock zbuffer, zbitfield;            // compressed parts

  KolvaField* field = nullptr;
  RefCountedKolvaQuery::Ptr current;  // the samples now published
  KolvaBox firstBox;
  // The image to publish: its dims, and whether it is a part of the grid
  // (in part and partBits; the grid stays in buffer and bitfield) or the
  // grid itself.
  KolvaPoint dims = KolvaPointFill(1);
  bool cut = false;
  bool wholePublished = true;  // the published image is the current grid
  Matrix query2world, position;
  int screenLevel = -1;  // E of the run's first pass
  int maxh = 0;
  int h = -1;

  // Timings and sizes of one exchange.
  int64_t t0 = 0, openMs = 0, reqMs = 0, downloadMs = 0, uncompressMs = 0, mergeMs = 0;
  int kb = 0, zkb = 0;
  std::string debugid;
  std::string answerCodec;

  // True when a new run was asked for while waiting after a pass.
  bool runOnce();

  bool end(bool setFinished) {
    if (setFinished) q.finished = 1;
    {
      std::lock_guard<std::mutex> lock(q.socketMutex);
      q.socket->disconnect();
    }
    current.reset();
    q.state.set(Idle);
    return false;
  }
  bool fail(const char* message) {
    KOLVA_LOG("QUERY", "ERROR", "%s", message);
    return false;
  }

  bool openSocket() {
    std::lock_guard<std::mutex> lock(q.socketMutex);
    if (q.aborted) return false;
    return q.socket->open(q.volume->url.hostname, q.volume->url.port);
  }

  HttpRequest request(const KolvaQuery* query, int mode, int fromh, int toh, const KolvaBox* box) {
    const QueryParameters& r = q.running;
    HttpRequest req("/mod_kolva", "GET");
    req.params["action"] = "query";
    if (box) {
      req.params["box"] =
          Box3d(box->min[0], box->min[1], box->min[2], box->max[0], box->max[1], box->max[2]).toString();
    }
    req.params["compression"] = compression;
    req.params["dataset"] = dataset;
    debugid = Utils::toString(int(std::rand() % 1024));
    req.params["debugid"] = debugid;
    req.params["field"] = r.field;
    req.params["fromh"] = Utils::toString(fromh);
    req.params["maxh"] = Utils::toString(maxh);
    req.params["mode"] = Utils::toString(mode);
    if (mode == KOLVA_QUERY_LOCBYLOC) {
      req.params["nsamples"] = Point3d(query->nsamples[0], query->nsamples[1], query->nsamples[2]).toString();
      req.params["query2world"] = query2world.toString();
    }
    req.params["session"] = q.session;
    req.params["time"] = Utils::toString(r.time);
    req.params["toh"] = Utils::toString(toh);
    return req;
  }

  // Sends the request and accepts the answer's head.
  bool exchange(const HttpRequest& req, HttpResponse* answer) {
    const int64_t start = Clock::now();
    if (!q.socket->writeRequest(req)) return fail("Cannot write params to server");
    *answer = q.socket->readResponse();
    if (answer->status != 200) return fail("Got data!=OK from server");
    reqMs = Clock::now() - start;
    return true;
  }

  // Receives the body of an answer into data and mask, sized already for
  // the query's samples (nsamples: its grid, for the codec).
  bool receive(const HttpResponse& answer, MemoryBlock& data, MemoryBlock& mask, const KolvaPoint& nsamples,
               bool single) {
    const int64_t want = data.size, wantMask = mask.size;
    answerCodec = answer.getHeader("kolva-compression", "");
    const int64_t bufferSize = sizeHeader(answer, "kolva-buffer-size");
    const int64_t bitfieldSize = sizeHeader(answer, "kolva-bitfield-size");
    const int64_t start = Clock::now();
    if (answerCodec.empty()) {
      // The sizes must be those expected: anything else is never received
      // into these buffers.
      const char* readError = single ? "Cannot read single_buffer/single_bitfield from server"
                                     : "Cannot read buffer/bitfield from server";
      if (bufferSize != want || bitfieldSize != wantMask) return fail(readError);
      if (want && !q.socket->transfer(data.data, 0, want, "rb")) return fail(readError);
      if (wantMask && !q.socket->transfer(mask.data, 0, wantMask, "rb")) return fail(readError);
      downloadMs = Clock::now() - start;
      kb = zkb = int((want + wantMask) / 1024);
      uncompressMs = 0;
      return true;
    }
    const char* allocError = single ? "cannot allocate zbuffer/zbitfield out of memory"
                                    : "cannot allocate zbuffer  , out of memory";
    const char* readError = single ? "Cannot read compressed buffer/bitfield from server"
                                   : "Cannot read zbuffer/zbitfield from server";
    const char* decodeError = "Cannot uncompress zbuffer/zbitfield from server";
    // A compressed part is never larger than its samples (a part that does
    // not shrink travels raw), and is empty only when they are.
    if (bufferSize < 0 || bitfieldSize < 0 || bufferSize > want || bitfieldSize > wantMask ||
        (bufferSize == 0) != (want == 0) || (bitfieldSize == 0) != (wantMask == 0))
      return fail(readError);
    if (!sizeBlock(zbuffer, bufferSize) || !sizeBlock(zbitfield, bitfieldSize)) return fail(allocError);
    if (bufferSize && !q.socket->transfer(zbuffer.data, 0, bufferSize, "rb")) return fail(readError);
    if (bitfieldSize && !q.socket->transfer(zbitfield.data, 0, bitfieldSize, "rb")) return fail(readError);
    downloadMs = Clock::now() - start;
    zkb = int((bufferSize + bitfieldSize) / 1024);
    const int64_t decodeStart = Clock::now();
    if (bufferSize && !decompressBlock(answerCodec, field->dtype, field->ndtype, nsamples, zbuffer, data))
      return fail(decodeError);
    if (bitfieldSize && !decompressBlock("zip", KOLVA_DTYPE_BIT, 1, nsamples, zbitfield, mask))
      return fail(decodeError);
    uncompressMs = Clock::now() - decodeStart;
    kb = int((want + wantMask) / 1024);
    return true;
  }

  bool fullPass();
  bool refinementPass();
  bool prepareImage();
  void logTiming(bool refinement, const KolvaQuery* shown);
  void publish(bool samples);
};

bool RemoteQuery::Run::fullPass() {
  const QueryParameters& r = q.running;
  query2world = position = r.position;
  int endh = -1;
  current = buildQuery(q.vf, r.type, query2world, r.screen, r.viewport, maxh, h,
                       kAllowBoxQuery | kAllowLocQuery, false, &endh);
  if (!current || q.aborted) return false;
  screenLevel = endh;
  firstBox = current->c_query()->user_box;
  if (filter) {
    if (current->c_query()->mode == KOLVA_QUERY_LOCBYLOC) return false;
    if (current->c_query()->fromh) KolvaAssertFailed(__FILE__, __LINE__, "!query->c_query()->fromh");
    const int toh = current->c_query()->toh;
    current = createBoxQuery(q.vf, alignBoxToFilter(q.vf, firstBox, maxh, toh, filter->size), maxh, 0, toh);
    if (!current) return false;
  }
  KolvaQuery* c = current->c_query();
  if (!sizeBlock(buffer, sampleBytes(field, c->totsamples)) ||
      !sizeBlock(bitfield, bitmaskBytes(field, c->totsamples)))
    return fail("cannot allocate buffer/bitield out of memory");
  // The box actually expected (filter-aligned for a filtered field), so the
  // answer's sizes are those computed here.
  HttpRequest req = request(c, c->mode, 0, c->toh, c->mode == KOLVA_QUERY_FASTLOOP ? &c->user_box : nullptr);
  HttpResponse answer(0);
  if (!exchange(req, &answer)) return false;
  if (!receive(answer, buffer, bitfield, c->nsamples, false)) return false;
  mergeMs = 0;
  logTiming(false, c);
  return true;
}

bool RemoteQuery::Run::refinementPass() {
  const int L = current->c_query()->toh + 1;
  const KolvaBox box = filter ? alignBoxToFilter(q.vf, firstBox, maxh, L, filter->size) : firstBox;
  RefCountedKolvaQuery::Ptr next = createBoxQuery(q.vf, box, maxh, 0, L);
  if (!next) return fail("cannot create new query");
  KolvaQuery* n = next->c_query();
  // When only the region's part of the previous grid was published, the
  // grid itself is kept aside before the new one is sized.
  if (!wholePublished) {
    kept.swap(buffer);
    keptBits.swap(bitfield);
  }
  if (!sizeBlock(buffer, sampleBytes(field, n->totsamples)) ||
      !sizeBlock(bitfield, bitmaskBytes(field, n->totsamples)))
    return fail("cannot allocate buffer/bitfield out of memory");
  // The previous grid: the published image or the grid kept aside.
  KolvaQueryBuffers published;
  if (wholePublished) {
    Image& img = *q.data->image;
    const int64_t prevSamples = current->c_query()->totsamples;
    published = KolvaMakeQueryBuffers(
        std::min(sampleBytes(field, prevSamples), img.buffer.size), img.buffer.getData(),
        std::min(bitmaskBytes(field, prevSamples), img.bitfield.size), img.bitfield.getData());
  } else {
    published = KolvaMakeQueryBuffers(kept.size, kept.getData(), keptBits.size, keptBits.getData());
  }
  KolvaQueryBuffers target =
      KolvaMakeQueryBuffers(buffer.size, buffer.getData(), bitfield.size, bitfield.getData());

  RefCountedKolvaQuery::Ptr single = createBoxQuery(q.vf, box, maxh, L, L);
  if (!single) {
    // The added level has no sample inside the box (a slice between the
    // level's samples): nothing to ask for, the pass is the published
    // samples at one level more.
    if (!KolvaMergeQueries(1, field->dtype, field->ndtype, n, target, current->c_query(), published))
      return fail("Cannot merge data");
    n->currenth = n->toh = L;
    n->status = KOLVA_QUERY_FINISHED;
    current = next;
    return true;
  }
  KolvaQuery* s = single->c_query();
  HttpRequest req = request(s, KOLVA_QUERY_FASTLOOP, L, L, &box);
  HttpResponse answer(0);
  if (!exchange(req, &answer)) return false;
  if (!sizeBlock(singleBuffer, sampleBytes(field, s->totsamples)) ||
      !sizeBlock(singleBitfield, bitmaskBytes(field, s->totsamples)))
    return fail("cannot allocate single_buffer/single_bitfield out of memory");
  if (!receive(answer, singleBuffer, singleBitfield, s->nsamples, true)) return false;

  const int64_t start = Clock::now();
  s->currenth = L;
  if (!KolvaMergeQueries(1, field->dtype, field->ndtype, n, target, current->c_query(), published) ||
      !KolvaMergeQueries(1, field->dtype, field->ndtype, n, target, s,
                         KolvaMakeQueryBuffers(singleBuffer.size, singleBuffer.getData(), singleBitfield.size,
                                               singleBitfield.getData())))
    return fail("Cannot merge data");
  if (filter) filter->applyToQuery(q.vf, field, n, buffer.getData(), bitfield.getData());
  mergeMs = Clock::now() - start;
  current = next;
  logTiming(true, n);
  return true;
}

void RemoteQuery::Run::logTiming(bool refinement, const KolvaQuery* shown) {
  const int64_t msec = Clock::now() - t0;
  const int percent = kb ? int(100.0 * zkb / kb) : 0;
  const int rate = downloadMs ? int(1000.0 * zkb / double(downloadMs)) : 0;
  const char* type = refinement || shown->mode == KOLVA_QUERY_FASTLOOP ? "FASTLOOP" : "LOCBYLOC";
  if (refinement) {
    KOLVA_LOG("QUERY", "INFO",
              "msec(%d) open(%d) req/res(%d) download(%d) uncompress(%d) merge(%d) data(%dkb/%s/%dkb/%d%%) "
              "zkb/sec(%d)  type(%s) nsamples(%d,%d,%d) deltah(%d) debugid(%s)",
              int(msec), int(openMs), int(reqMs), int(downloadMs), int(uncompressMs), int(mergeMs), kb,
              answerCodec.c_str(), zkb, percent, rate, type, shown->nsamples[0], shown->nsamples[1],
              shown->nsamples[2], h, debugid.c_str());
  } else {
    KOLVA_LOG("QUERY", "INFO",
              "msec(%d) open(%d) req/res(%d) download(%d) uncompress(%d) merge(%d) data(%dkb/%s/%dkb/%d%%) "
              "zkb/sec(%d) type(%s) nsamples(%d,%d,%d) deltah(%d) debugid(%s)",
              int(msec), int(openMs), int(reqMs), int(downloadMs), int(uncompressMs), int(mergeMs), kb,
              answerCodec.c_str(), zkb, percent, rate, type, shown->nsamples[0], shown->nsamples[1],
              shown->nsamples[2], h, debugid.c_str());
  }
}

bool RemoteQuery::Run::prepareImage() {
  const KolvaQuery* c = current->c_query();
  dims = KolvaPointFill(1);
  cut = false;
  if (c->mode == KOLVA_QUERY_FASTLOOP) {
    // The image is the part of the grid that the query-to-world matrix
    // places: a filtered pass asks for boxes aligned to the filter's cells,
    // larger than the region's box (for a slice, thicker), and publishes
    // only the grid points inside the region's box (for a slice its one
    // plane), keeping the grid for the next refinement.
    return getQueryGridImage(c, q.running.type, firstBox, query2world, field, buffer, bitfield, part,
                             partBits, dims, cut);
  }
  const KolvaPoint n = c->nsamples;
  if (q.running.type == QueryParameters::TypeSlice) {
    dims[0] = n[0] > 1 ? n[0] : n[1];
    dims[1] = n[2] > 1 ? n[2] : n[1];
  } else {
    dims = n;
  }
  return true;
}

void RemoteQuery::Run::publish(bool samples) {
  {
    ScopedLock lock(q.data->mutex);
    q.data->version.major = runCounter;
    q.data->version.minor = h;
    if (samples) {
      q.data->query2world = query2world;
      q.data->position = position;
      if (cut) {
        q.data->publishSamples(field, dims, part, partBits);
      } else {
        q.data->publishSamples(field, dims, buffer, bitfield);
      }
      wholePublished = !cut;
    }
  }
  q.finished = 0;
  q.state.set(Idle);
  q.notifyListeners();
}

bool RemoteQuery::Run::runOnce() {
  ++runCounter;
  const QueryParameters& r = q.running;
  field = KolvaFindField(q.vf, r.field.c_str());
  query2world = position = Matrix();
  current.reset();
  maxh = q.vf->maxh;
  screenLevel = -1;
  if (!field) return end(true);
  if (!filterMade || field != filterField) {
    filter = createQueryFilter(q.vf, field);
    filterField = field;
    filterMade = true;
  }
  h = r.endResolution;
  const int pointDim = std::max(1, KolvaGetPointDim(q.vf));

  for (;;) {
    if (q.aborted || h < 0) return end(false);
    t0 = Clock::now();
    const bool full = h == r.endResolution || current->c_query()->mode == KOLVA_QUERY_LOCBYLOC;
    // A later pass of a box query whose level would not rise (a first pass
    // clamped at level 0) has nothing to ask for: the samples stay.
    const bool nothingNew = !full && std::min(maxh, std::max(0, screenLevel - h)) <= current->c_query()->toh;
    if (nothingNew) {
      publish(false);
    } else {
      if (!openSocket()) return end(true);
      openMs = Clock::now() - t0;
      if (!full && !(current && current->c_query()->mode == KOLVA_QUERY_FASTLOOP))
        KolvaAssertFailed(__FILE__, __LINE__, "query && query->c_query()->mode==KOLVA_QUERY_FASTLOOP");
      if (!(full ? fullPass() : refinementPass()) || !prepareImage()) return end(true);
      publish(true);
    }

    const int32_t s = q.state.wait(RunRequested | NextPassAllowed);
    if (s & RunRequested) {
      current.reset();
      return true;
    }
    if (h == 0) {
      KOLVA_LOG("QUERY", "INFO", "query finished");
      return end(true);
    }
    const int drop = current && current->c_query()->mode == KOLVA_QUERY_FASTLOOP ? 1 : pointDim;
    h = std::max(0, h - drop);
  }
}

void RemoteQuery::run() {
  Run r(*this);
  r.dataset = volume->url.getParam("dataset", "");
  r.compression = volume->url.getParam("compression", "zip");
  const bool usable = !session.empty() && !r.dataset.empty();
  while (waitForRun()) {
    // Without a session or a data set there is nothing to ask the server:
    // every run ends at once.
    if (!usable) {
      finished = 1;
      state.set(Idle);
      continue;
    }
    if (!runPasses([&] { return r.runOnce(); })) return;
  }
}

}  // namespace KolvaCpp

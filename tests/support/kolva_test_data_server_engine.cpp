// The parts of the test data server that run our storage library: the disk
// access behind a data set served from an IDX file, and the query engine
// behind the action "query".
#include <algorithm>
#include <mutex>
#include <vector>

#include "kernel/core/kolva_geometry.h"
#include "kolvaio/kolva_query.h"
#include "tests/support/kolva_test_data_server.h"
#include "tests/support/kolva_test_data_server_internal.h"
#include "tests/support/kolva_test_support.h"

namespace KolvaTest {

using namespace DataServerDetail;

// The close callback takes the access itself, so it has to run while the record still exists; only
// then is the record freed.
void DataServerDetail::freeDiskAccess(KolvaAccess* disk) {
  if (!disk) return;
  disk->close(disk);
  KolvaFreeAccess(disk);
}

// An empty file is refused just like one that cannot be read, since both leave text empty. Nothing
// is entered in datasets_ until the parse and the disk access have both succeeded.
bool TestDataServer::addDataset(const std::string& name, const std::string& idxPath) {
  std::string text = readFile(idxPath);
  if (text.empty()) return false;
  // The parser takes a writable buffer, so it gets a copy and text keeps the file's exact bytes
  // for headerText.
  std::string copy = text;
  KolvaFile* file = KolvaOpenFromBuffer(idxPath.c_str(), &copy[0]);
  if (!file) return false;
  KolvaAccess* disk = KolvaCreateAccess(file, 0);
  // No Dataset holds the parsed file yet, so this path has to close it itself.
  if (!disk) {
    KolvaClose(file);
    return false;
  }
  auto ds = std::make_unique<Dataset>();
  ds->headerText = text;
  ds->file = file;
  ds->blocks = disk;
  ds->ownedDisk = disk;
  datasets_[name] = std::move(ds);
  return true;
}

// Checks the session and the numbers, builds a box or point query, runs it into local buffers and
// packs these into the body. The answer is written only after the read has finished, so a false
// return leaves out untouched.
bool TestDataServer::answerQuery(const HttpTestRequest& request, Dataset& ds, Answer* out) {
  {
    // The lock covers only the session lookup; the query below runs without it, so setFault and
    // the record readers need not wait for a long read.
    std::lock_guard<std::mutex> lock(mutex_);
    std::string session = request.param("session", "");
    if (std::find(sessions_.begin(), sessions_.end(), session) == sessions_.end()) return false;
  }
  KolvaFile* file = ds.file;
  KolvaField* field = KolvaFindField(file, request.param("field", "").c_str());
  int mode = 0, maxh = 0, fromh = 0, toh = 0;
  double time = 0;
  if (!field || !ds.blocks || !parseInt(request.param("mode", ""), &mode) ||
      !parseInt(request.param("maxh", ""), &maxh) || !parseInt(request.param("fromh", ""), &fromh) ||
      !parseInt(request.param("toh", ""), &toh) || !parseDouble(request.param("time", ""), &time))
    return false;
  // The engine treats these as programming errors: refuse them here.
  if (maxh < file->maxh || maxh > KOLVA_MAX_MAXH || fromh < 0 || toh < fromh || toh > maxh) return false;

  KolvaQuery* query = nullptr;
  // Declared outside the branches because a point query only borrows this storage: it must stay
  // alive and unmoved until KolvaReadQuery returns.
  std::vector<KolvaPoint> points;
  if (mode == KOLVA_QUERY_FASTLOOP) {
    KolvaCpp::Box3d b;
    b.fromString(request.param("box", ""));
    KolvaBox box = KolvaBoxMake(int32_t(b.p1.x), int32_t(b.p1.y), int32_t(b.p1.z), 0, 0, int32_t(b.p2.x),
                                int32_t(b.p2.y), int32_t(b.p2.z), 0, 0);
    query = KolvaCreateQuery(file, box, maxh, fromh, toh);
  } else if (mode == KOLVA_QUERY_LOCBYLOC) {
    // A point query is accepted only at the data set's own maxh and from level 0, which is why the
    // literal 0 is passed below instead of fromh.
    if (maxh != file->maxh || fromh != 0) return false;
    KolvaCpp::Point3d counts;
    counts.fromString(request.param("nsamples", ""));
    KolvaCpp::Matrix m;
    m.fromString(request.param("query2world", ""));
    KolvaPoint n = KolvaPointFill(1);
    for (int a = 0; a < 3; ++a) {
      double c = counts.at(a);
      // Written as a negated range so that NaN, which fails every comparison, is refused before
      // the cast to int32_t.
      if (!(c >= 1 && c <= 65536)) return false;
      n[a] = int32_t(c);
    }
    // Each count may pass alone and the grid still be too large: three axes of 65536 give 2^48
    // samples against a limit of 2^26. The test comes before the points are allocated.
    if (KolvaPointProduct(n) > kMaxQuerySamples) return false;
    query = KolvaCreateLocQuery(file, n, maxh, 0, toh);
    if (query) {
      // The grid of the region: origin column 3, one step per axis.
      KolvaCpp::Point3d origin(m(0, 3), m(1, 3), m(2, 3)), step[3];
      for (int a = 0; a < 3; ++a) {
        KolvaCpp::Point3d column(m(0, a), m(1, a), m(2, a));
        // The n samples include both ends of the column, hence n - 1 steps: a column of length 5
        // with 3 samples steps by 2.5 and, from origin 0, truncates to 0, 2, 5. A single sample
        // gets a zero step, which avoids dividing by zero.
        step[a] = n[a] > 1 ? column / double(n[a] - 1) : KolvaCpp::Point3d();
      }
      points.reserve(static_cast<size_t>(KolvaPointProduct(n)));
      // The first axis runs fastest, so point (u, v, w) lands at index u + n[0] * (v + n[1] * w);
      // with counts 2, 3, 1 the point (1, 2, 0) is number 5.
      for (int w = 0; w < n[2]; ++w)
        for (int v = 0; v < n[1]; ++v)
          for (int u = 0; u < n[0]; ++u) {
            KolvaCpp::Point3d p = origin + step[0] * u + step[1] * v + step[2] * w;
            KolvaPoint k = KolvaPointFill(0);
            k[0] = int32_t(p.x), k[1] = int32_t(p.y), k[2] = int32_t(p.z);
            points.push_back(k);
          }
      query->points = points.data();
    }
  }
  if (!query) return false;
  // The size of a box query is known only once the query exists, so the limit is applied here,
  // before the buffers are allocated.
  if (query->totsamples <= 0 || query->totsamples > kMaxQuerySamples) {
    KolvaFreeQuery(file, query);
    return false;
  }

  std::string data(static_cast<size_t>(KolvaGetNumBytes(field->dtype, field->ndtype, query->totsamples)), '\0');
  std::string bitmask(field->bitfield ? static_cast<size_t>(KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, query->totsamples))
                                      : 0,
                      '\0');
  KolvaQueryBuffers buffers = KolvaMakeQueryBuffers(
      static_cast<int64_t>(data.size()), reinterpret_cast<uint8_t*>(&data[0]), static_cast<int64_t>(bitmask.size()),
      bitmask.empty() ? nullptr : reinterpret_cast<uint8_t*>(&bitmask[0]));
  int status = KolvaReadQuery(file, ds.blocks, query, field, time, buffers);
  // Coding needs the grid after the query is gone, so it is copied out first.
  KolvaPoint dims = query->nsamples;
  // The points belong to the local vector, so they are detached before the query is freed.
  query->points = nullptr;
  KolvaFreeQuery(file, query);
  // Tested only after the query has been freed, so that a failed read does not leak it.
  if (status != KOLVA_QUERY_FINISHED) return false;

  std::string codec = request.param("compression", "");
  if (!codec.empty()) {
    data = codePart(codec, field->dtype, field->ndtype, dims, data);
    // The bitmask uses zip whatever codec the samples use. Without a bitmask the part is empty,
    // and codePart returns it unchanged, so its size is sent as 0.
    bitmask = codePart("zip", KOLVA_DTYPE_BIT, 1, dims, bitmask);
    out->headers.emplace_back("kolva-compression", codec);
  }
  // Both sizes are taken after coding because they tell the reader where to split the body: with
  // 100 and 20, the bitmask starts at byte 100 of 120.
  out->headers.emplace_back("kolva-buffer-size", std::to_string(data.size()));
  out->headers.emplace_back("kolva-bitfield-size", std::to_string(bitmask.size()));
  out->body = data + bitmask;
  return true;
}

}  // namespace KolvaTest

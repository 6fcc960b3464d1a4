/*
 * Ties an open data set to its coordinate systems and opens IDX headers by URL. readidx yields a
 * KolvaFile, from a local path or from text sent by a data server; setFile takes it over and
 * rebuilds the boxes and matrices; setMatrix then places it in the world, and getWorldBox reads
 * that placement. Because setFile puts the world matrices back to identity, a placement has to be
 * set after the file, not before.
 */
#include "db/kolva_volume.h"

#include <cstring>

#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_clock.h"
#include "kernel/core/kolva_memoryblock.h"
#include "kernel/net/kolva_socket.h"
#include "kolvaio/kolva_foundation.h"

namespace KolvaCpp {

namespace {

// Drops axes 3 and 4 and copies the corners unchanged, so an axis whose minimum and maximum
// coincide has extent 0, a case setFile has to handle.
Box3d firstThreeAxes(const KolvaBox& box) {
  return Box3d(box.min[0], box.min[1], box.min[2], box.max[0], box.max[1], box.max[2]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Volume

Volume::Volume() : logicBox(0, 0, 0, 0, 0, 0), dataBox(0, 0, 0, 0, 0, 0) {}

Volume::~Volume() {
  if (vf) KolvaClose(vf);
  vf = nullptr;
}

bool Volume::setFile(KolvaFile* file) {
  if (!file) return false;
  // Passing the file already held must not close it, as it is read again just below.
  if (vf && vf != file) KolvaClose(vf);
  vf = file;
  dataBox = firstThreeAxes(KolvaGetBox(file, file->maxh));
  logicBox = firstThreeAxes(file->bound);
  dataToLogic = Matrix();
  logicToData = Matrix();
  logicToWorld = Matrix();
  worldToLogic = Matrix();
  if (dataBox != logicBox) {
    double s[3];
    for (int a = 0; a < 3; ++a) {
      double dataExtent = dataBox.p2.at(a) - dataBox.p1.at(a);
      // A flat axis gets scale 0 instead of a division by zero.
      s[a] = dataExtent == 0 ? 0 : (logicBox.p2.at(a) - logicBox.p1.at(a)) / dataExtent;
    }
    // Applied from right to left: data minimum to the origin, scale, then out to the logical
    // minimum. With data 0..255 and logic 10..20 on an axis, sample 51 becomes 51 * 10 / 255 = 2,
    // then 12.
    dataToLogic = Matrix::translate(logicBox.p1.x, logicBox.p1.y, logicBox.p1.z) *
                  Matrix::scale(s[0], s[1], s[2]) *
                  Matrix::translate(-dataBox.p1.x, -dataBox.p1.y, -dataBox.p1.z);
    logicToData = dataToLogic.invert();
  }
  return true;
}

void Volume::setMatrix(const Matrix& m) {
  KOLVA_ASSERT(m.isValid());
  logicToWorld = m;
  worldToLogic = m.invert();
}

Box3d Volume::getWorldBox() const {
  Box3d box = Box3d::invalid();
  box.addPoint(logicToWorld.transformPoint(logicBox.p2));
  box.addPoint(logicToWorld.transformPoint(logicBox.p1));
  return box;
}

// ---------------------------------------------------------------------------
// readidx

KolvaFile* readidx(Url url) { return readidx(std::move(url), Socket::kDefaultInactivityTimeout); }

// Both time limits apply to the server branch; a local open does not use them.
KolvaFile* readidx(Url url, int64_t inactivityTimeoutMs, int64_t requestTimeoutMs) {
  if (url.protocol == "file") {
    KolvaFile* file = KolvaOpen(url.path.c_str());
    if (file && KolvaGetPointDim(file) == 3) KolvaCreateLocCache(file);
    return file;
  }

  int64_t start = Clock::now();
  auto socket = std::make_shared<Socket>(inactivityTimeoutMs, requestTimeoutMs);
  if (!socket->open(url.hostname, url.port)) {
    KOLVA_LOG("QUERY", "ERROR", "readidx socket->open(\"%s\",%d) failed", url.hostname.c_str(), url.port);
    return nullptr;
  }

  HttpRequest request("/mod_kolva", "GET");
  request.params["action"] = "readidx";
  request.params["dataset"] = url.getParam("dataset", "");
  if (!socket->writeRequest(request)) {
    KOLVA_LOG("QUERY", "ERROR", "readidx writeRequest(\"/mod_kolva?action=readidx\") failed");
    return nullptr;
  }

  HttpResponse response = socket->readResponse();
  if (response.status != 200) {
    KOLVA_LOG("QUERY", "ERROR", "readidx readResponse failed");
    return nullptr;
  }

  // The announced length sizes the buffer: anything that is not a plain
  // decimal count within the header limit is refused before allocating.
  int64_t length = response.getContentLength(kReadidxMaxHeaderBytes);
  MemoryBlock text;
  // The extra byte holds the terminating zero, which the parser needs because it gets a bare
  // pointer without a size. The sign is tested first, so a refused length never reaches resize.
  if (length < 0 || !text.resize(length + 1)) {
    KOLVA_LOG("QUERY", "ERROR", "readidx read failed");
    return nullptr;
  }
  text.data[length] = 0;
  if (length > 0 && !socket->transfer(text.data, 0, length, "rb")) {
    KOLVA_LOG("QUERY", "ERROR", "readidx read failed");
    return nullptr;
  }
  socket->disconnect();
  KOLVA_LOG("QUERY", "INFO", "/mod_kolva?action=readidx done in %d msec ", int(Clock::now() - start));

  KolvaFile* file = KolvaOpenFromBuffer("temp.idx", reinterpret_cast<char*>(text.data));
  if (!file) {
    KOLVA_LOG("QUERY", "ERROR", "readidx KolvaOpenFromBuffer(...) failed");
    return nullptr;
  }
  return file;
}

}  // namespace KolvaCpp

// Volume, an open data set as the class layer places it in a scene, and
// readidx, which opens a data set's IDX header by URL: a local header file
// for a "file" URL, otherwise the data server's answer to the request
// "readidx".
//
// Three coordinate systems meet in a Volume: sample coordinates (the
// storage library's grid at its maximum level, dataBox), logical coordinates
// (the header's bound, logicBox) and the world of the scene. dataToLogic
// maps the first onto the second; logicToWorld, which the viewer may change,
// maps the second onto the third. Only the first three of the storage
// library's five axes reach a Volume.
//
// Ownership: a Volume owns its KolvaFile and closes it when destroyed; it is
// held by shared pointer by the viewer and by every query built on it.
// readidx hands a new KolvaFile to its caller, who owns it.
//
// Threading: every Volume operation and readidx run on the caller's thread.
// Query threads only read vf (and url), which do not change after setFile;
// the boxes and matrices belong to the thread that set the file. No lock.
#ifndef KOLVA_DB_VOLUME_H
#define KOLVA_DB_VOLUME_H

#include <cstdint>
#include <memory>
#include <string>

#include "kernel/core/kolva_geometry.h"
#include "kernel/net/kolva_socket.h"
#include "kernel/net/kolva_url.h"
#include "kolvaio/kolva.h"

namespace KolvaCpp {

class Volume {
 public:
  using Ptr = std::shared_ptr<Volume>;

  // An empty volume: invalid url, empty name, no file, all-zero boxes,
  // identity matrices.
  Volume();

  // Closes vf (KolvaClose) when it is set.
  virtual ~Volume();

  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  // Takes ownership of file and derives dataBox (the file's box at its
  // maximum level), logicBox (the header's bound) and the matrices between
  // them; logicToWorld and worldToLogic become identity. When the two boxes
  // differ, dataToLogic = translate(logic min) x scale(s) x translate(-data
  // min) with s per axis the ratio of the extents (0 on an axis where the
  // data box is flat), and logicToData its inverse. Returns false for a null
  // file and changes nothing then (an earlier file stays).
  bool setFile(KolvaFile* file);

  // logicToWorld = m, worldToLogic = its inverse. m must be valid (all
  // entries finite): a non-finite entry is a broken invariant of the caller
  // and ends the process through the assertion "m.isValid()".
  void setMatrix(const Matrix& m);

  // The box spanned by the images under logicToWorld of logicBox's maximum
  // and minimum corners only (not of all eight corners).
  Box3d getWorldBox() const;

  Url url;                  // where the data set was opened from; set by the viewer
  std::string name;         // the name the viewer shows; set by the viewer
  KolvaFile* vf = nullptr;  // the open header, owned; null until setFile
  Box3d logicBox;           // the header's bound, in logical coordinates
  Matrix logicToWorld;      // logical to world coordinates
  Matrix worldToLogic;      // inverse of logicToWorld
  Box3d dataBox;            // the file's box at its maximum level, in sample coordinates
  Matrix dataToLogic;       // maps dataBox onto logicBox
  Matrix logicToData;       // inverse of dataToLogic
};

// Largest header text that readidx accepts from the data server.
constexpr int64_t kReadidxMaxHeaderBytes = int64_t(16) << 20;

// Opens the IDX header that url names.
//   - protocol exactly "file": KolvaOpen of the path (which logs its own
//     failure); a three-dimensional data set also gets its loc cache built.
//   - any other url (an invalid one included): one HTTP/1.0 request
//     "/mod_kolva?action=readidx&dataset=NAME" to the url's host and port,
//     NAME being the url's own query parameter "dataset" (empty when it has
//     none), on a connection opened for this request alone. The answer must
//     have status 200; its "Content-Length" (missing or empty: 0; at most
//     kReadidxMaxHeaderBytes) bytes of body are the header text, parsed as
//     if read from a file "temp.idx" in the working folder. No loc cache.
// Returns the new KolvaFile (the caller owns it, KolvaClose frees it), or
// null after one log line under "QUERY" (see the messages in the source).
// Every wait on the server ends after inactivityTimeoutMs without a byte
// moved, and the whole request after requestTimeoutMs: the request then
// fails like a dropped connection.
KolvaFile* readidx(Url url);
KolvaFile* readidx(Url url, int64_t inactivityTimeoutMs,
                   int64_t requestTimeoutMs = Socket::kDefaultRequestTimeout);

}  // namespace KolvaCpp

#endif  // KOLVA_DB_VOLUME_H

// Fuzz target for the meta IDX reader: whatever a ".midx" file holds, it
// reads without a crash or a hang, takes exactly the root's "idx" and
// "camera" children in document order (so never more items than the tree
// has nodes), gives every entry a finite transform (the identity without
// one), and its camera elements and transforms drive the viewer's region
// set-up (a LookAtCamera placed by the element, the entry's placement of a
// small data set, then the query of a slice and of a box over it) to
// queries no larger than the data set, or to none.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "appkit/camera/kolva_camera_lookat.h"
#include "appkit/viewer/kolva_viewer_metaidx.h"
#include "appkit/viewer/kolva_viewer_query.h"
#include "db/kolva_volume.h"
#include "db/query/kolva_query.h"
#include "fuzz/kolva_fuzz_file.h"
#include "kernel/core/kolva_memoryblock.h"
#include "kernel/core/kolva_stringtree.h"

namespace {

using namespace KolvaCpp;

void check(bool ok) {
  if (!ok) std::abort();
}

// Items whose camera and placement drive the region set-up, at most (the
// set-up is the slow part of a run).
const size_t kRegionItems = 16;

// A 16 x 16 x 16 data set of one 8-bit field; its block files do not exist
// and are never read.
Volume& dataSet() {
  static Volume* volume = [] {
    std::string header =
        "(version)\n6\n(box)\n0 15 0 15 0 15 0 0 0 0\n(fields)\ndata 1*uint8\n(bits)\nV012012012012\n"
        "(bitsperblock)\n12\n(blocksperfile)\n1\n(filename_template)\n./%04x.bin\n";
    auto* v = new Volume();
    check(v->setFile(KolvaOpenFromBuffer("/nonexistent/kolva-fuzz/metaidx.idx", &header[0])));
    return v;
  }();
  return *volume;
}

// The region set-up of a slice (through the middle of z) and of a box (the
// whole data set) seen by the camera.
void setUpRegions(const LookAtCamera& camera, const Volume& volume) {
  KolvaFile* vf = volume.vf;
  const Matrix screen = viewerScreenMatrix(camera.frustum, volume);
  const Matrix regions[2] = {
      Matrix::fromAxes(Point3d(0, 0, 7.5), Point3d(15, 0, 0), Point3d(0, 15, 0), Point3d(0, 0, 0)),
      Matrix::fromAxes(Point3d(0, 0, 0), Point3d(15, 0, 0), Point3d(0, 15, 0), Point3d(0, 0, 15))};
  const int types[2] = {QueryParameters::TypeSlice, QueryParameters::TypeBox};
  for (int i = 0; i < 2; ++i) {
    Matrix position = regions[i];
    int endh = -2;
    RefCountedKolvaQuery::Ptr q = buildQuery(vf, types[i], position, screen, camera.frustum.viewport,
                                             vf->maxh, 0, kAllowBoxQuery | kAllowLocQuery, false, &endh);
    check(endh >= -1 && endh <= vf->maxh);
    if (!q) continue;
    const KolvaQuery* c = q->c_query();
    check(c->totsamples >= 0 && c->totsamples <= (int64_t(1) << vf->maxh));
    if (c->mode == KOLVA_QUERY_LOCBYLOC) {
      MemoryBlock locs;
      check(createLocs(vf, q, position, locs));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const KolvaFuzz::ScratchFile file(".midx");
  file.write(data, size);
  MetaIdx meta;
  const bool read = meta.read("file://" + file.path);

  // The same text read as the reader reads it, to hold its items against.
  const StringTree::Ptr tree = StringTree::fromXml(std::string(reinterpret_cast<const char*>(data), size));
  const bool empty = !tree || (tree->getName().empty() && tree->attributes.empty() && tree->children.empty());
  check(read == !empty);
  if (!read) {
    check(meta.items.empty());
    return 0;
  }
  size_t next = 0;
  for (const StringTree::Ptr& child : tree->children) {
    if (child->getName() != "idx" && child->getName() != "camera") continue;
    check(next < meta.items.size());
    const MetaIdx::Item& item = meta.items[next++];
    if (child->getName() == "camera") {
      check(item.kind == MetaIdx::Item::Camera && item.node);
      continue;
    }
    check(item.kind == MetaIdx::Item::Entry);
    check(item.url == child->readString("url", "") && item.field == child->readString("field", ""));
    check(item.transform.isValid());
    if (child->readString("transform", "").empty()) check(item.transform == Matrix());
    check(item.hasColor == !child->readString("color", "").empty());
    check(item.hasThreshold == !child->readString("threshold", "").empty());
  }
  check(next == meta.items.size());

  // The camera and the placements as the viewer takes them.
  Volume& volume = dataSet();
  volume.setMatrix(Matrix());
  LookAtCamera camera(1.1, 5.2, 5);
  camera.setViewport(0, 0, 64, 48);
  camera.guessPosition(volume.getWorldBox(), -1);
  camera.updateMatrices();
  for (size_t i = 0; i < std::min(meta.items.size(), kRegionItems); ++i) {
    const MetaIdx::Item& item = meta.items[i];
    if (item.kind == MetaIdx::Item::Camera) {
      MetaIdx::applyCamera(item.node, camera);
    } else {
      volume.setMatrix(item.transform);
    }
    setUpRegions(camera, volume);
  }
  return 0;
}

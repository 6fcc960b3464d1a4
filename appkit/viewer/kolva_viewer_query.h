// How the viewer makes the query of a scene item and how it sets a query up
// for a restart: which kind of query over which Access, the end resolution
// of the first pass and the matrix from a data set's samples to the window.
//
// Threading: message thread only. The queries made start their own threads.
#ifndef KOLVA_APPKIT_VIEWER_VIEWER_QUERY_H
#define KOLVA_APPKIT_VIEWER_VIEWER_QUERY_H

#include <cstdint>

#include "db/access/kolva_access.h"
#include "db/kolva_volume.h"
#include "db/query/kolva_query.h"
#include "kernel/core/kolva_geometry.h"
#include "kernel/core/kolva_stringtree.h"

namespace KolvaCpp {

// What the viewer hands to every query it makes.
struct ViewerQueryContext {
  StringTree::Ptr config;             // the "viewer" node: data set nodes, "verbose-disk-access"
  Access::Ptr* ramCache = nullptr;    // the viewer's one RAM cache ("lruam" nodes)
  QueryListener* listener = nullptr;  // told of every published pass
  int32_t levelFactor = 3;            // the level factor of the new query (no lower bound)
  int64_t peerTimeoutMs = 60000;      // bound of every wait on a data server without a byte moved
};

// The query of a new scene item for volume, or an empty pointer when the
// volume has no file:
//   - access: the data set's a-th "access" node (createAccess) when there is
//     one and it builds an access; else, for a "file" URL, a DiskAccess over
//     the volume's file ("rw", not owning it, verbose when the viewer's
//     "verbose-disk-access" reads as true);
//   - kd: a KdQuery over that access, or over a NetworkAccess of the
//     volume's URL ("jpg", the file's bitsperblock, "r", 48 sockets,
//     verbose) when there is none; otherwise a Query over the access, or a
//     RemoteQuery (whose constructor opens a session on the server, on the
//     calling thread) when there is none.
// The listener is added, the requested level factor set, and the lines
// "-" x 43, "Created new query with the following access", the access's
// printInfo and "-" x 43 logged (category "QUERY", level "INFO"). The query
// is idle until started.
Query::Ptr createViewerQuery(const ViewerQueryContext& context, int accessIndex, const Volume::Ptr& volume,
                             bool kd);

// The end resolution of a restart: levelFactor x dimensions for a box query
// (type 3), (levelFactor - 1) x dimensions for any other type, computed in
// 64 bits and brought to at most maxh (and at least the smallest int32); a
// negative result asks for no pass.
int32_t viewerEndResolution(int type, int64_t levelFactor, int dimensions, int maxh);

// V x P x M x D x B: the viewport matrix of the frustum's viewport, its
// projection and modelview, the volume's data-to-world (logicToWorld) and
// box (dataToLogic) matrices: from the data set's samples to the window.
Matrix viewerScreenMatrix(const Frustum& view, const Volume& volume);

// The 43-dash separator of the query report lines.
extern const char* const kQueryRule;

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_VIEWER_VIEWER_QUERY_H

/*
 * Builds the query behind a scene item and computes the two values that a restart writes into it.
 * createViewerQuery settles on an access first, since the choice among the three query types
 * depends on whether one was found. The other two functions keep no state and can be called for
 * each restart.
 */
#include "appkit/viewer/kolva_viewer_query.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "appkit/viewer/kolva_viewer_config.h"
#include "db/access/kolva_access_config.h"
#include "db/access/kolva_access_disk.h"
#include "db/access/kolva_access_network.h"
#include "db/query/kolva_kdquery.h"
#include "db/query/kolva_query_remote.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_utils.h"

namespace KolvaCpp {

const char* const kQueryRule = "-------------------------------------------";

Query::Ptr createViewerQuery(const ViewerQueryContext& context, int accessIndex, const Volume::Ptr& volume,
                             bool kd) {
  // The file is needed further down, for the DiskAccess and for bitsperblock, so a volume without
  // one ends here.
  if (!volume || !volume->vf) return nullptr;
  StringTree::Ptr node = DatasetConfig::find(context.config, volume->name, false);
  std::vector<StringTree::Ptr> accesses = node->findChildren("access", false);

  Access::Ptr access;
  // A negative index or one past the last node is no error; access stays empty and the choices
  // below take over.
  if (accessIndex >= 0 && accessIndex < static_cast<int>(accesses.size())) {
    AccessContext accessContext;
    accessContext.config = context.config;
    accessContext.ramCache = context.ramCache;
    accessContext.inactivityTimeoutMs = context.peerTimeoutMs;
    access = createAccess(accesses[size_t(accessIndex)], volume, volume->url, accessContext);
  }
  // This also catches an "access" node from which createAccess built nothing.
  if (!access && volume->url.protocol == "file") {
    bool verbose = context.config && Utils::parseBool(context.config->readString("verbose-disk-access", "0"));
    access = std::make_shared<DiskAccess>(volume->vf, "rw", false, verbose);
  }

  Query::Ptr query;
  if (kd) {
    if (!access) {
      access = std::make_shared<NetworkAccess>(volume->url, "jpg", volume->vf->bitsperblock, "r", 48, true,
                                               context.peerTimeoutMs);
    }
    query = std::make_shared<KdQuery>(volume, access);
  } else if (access) {
    query = std::make_shared<Query>(volume, access, true);
  } else {
    query = std::make_shared<RemoteQuery>(volume, true, context.peerTimeoutMs);
  }
  // Listener and level factor are in place before the caller can start the query, so its first
  // pass already has both.
  if (context.listener) query->listeners.insert(context.listener);
  query->requested.levelFactor = context.levelFactor;

  KOLVA_LOG("QUERY", "INFO", "%s", kQueryRule);
  KOLVA_LOG("QUERY", "INFO", "Created new query with the following access");
  // The remote branch hands over no access, hence the test.
  if (query->access) query->access->printInfo();
  KOLVA_LOG("QUERY", "INFO", "%s", kQueryRule);
  return query;
}

int32_t viewerEndResolution(int type, int64_t levelFactor, int dimensions, int maxh) {
  // With level factor 3 and 3 dimensions a box query gets 9 and another type 6; with level factor
  // 0 and 2 dimensions another type gets -2.
  int64_t f = type == QueryParameters::TypeBox ? levelFactor : levelFactor - 1;
  int64_t e = f * int64_t(dimensions);
  // A negative maxh counts as 0, so the upper bound itself never turns a result negative.
  e = std::min<int64_t>(e, std::max(maxh, 0));
  // The upper bound is at most an int, so with this lower one the cast below cannot lose bits.
  e = std::max<int64_t>(e, INT32_MIN);
  return static_cast<int32_t>(e);
}

Matrix viewerScreenMatrix(const Frustum& view, const Volume& volume) {
  return view.getViewportMatrix() * view.projection * view.modelview * volume.logicToWorld *
         volume.dataToLogic;
}

}  // namespace KolvaCpp

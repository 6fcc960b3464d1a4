// The progressive data loop: query creation, the restart and pass leave of
// every tick, stopping every query, and the query threads' progress calls.
#include <set>

#include "appkit/viewer/kolva_viewer.h"
#include "appkit/viewer/kolva_viewer_query.h"
#include "kernel/core/kolva_application.h"

namespace KolvaCpp {

// Gathers the viewer's current settings for createViewerQuery. The cache goes in by address, so
// all queries made here refer to the viewer's one cache.
Query::Ptr Viewer::createQuery(int accessIndex, Volume::Ptr volume, bool kd) {
  ViewerQueryContext context;
  context.config = config;
  context.ramCache = &ramCache;
  context.listener = &queryProgress;
  context.levelFactor = numberOfLevels;
  context.peerTimeoutMs = peerTimeoutMs;
  return createViewerQuery(context, accessIndex, volume, kd);
}

namespace {

// Writes the view into a query's requested parameters for a restart.
void requestView(Query& q, const Frustum& view) {
  // The volume is dereferenced, so q must have one.
  q.requested.screen = viewerScreenMatrix(view, *q.volume);
  q.requested.viewport = view.viewport;
}

// Blocks the calling thread until the query is idle; refresh does this before it rewrites
// requested or calls start.
void waitIdle(Query& q) { q.state.wait(Query::Idle, "viewer"); }

}  // namespace

// Runs one tick in four steps: abort the changed queries, restart them with the current view, let
// the unchanged ones go on, and, with waitCoarse, wait for the restarted ones.
void Viewer::refresh() {
  const int W = canvas ? canvas->getWidth() : 0;
  const int H = canvas ? canvas->getHeight() : 0;
  if (volumes.empty()) return;
  const Frustum view = debugFrustum ? *debugFrustum : camera->frustum;
  // Comes before the restarts, which copy pip.frustum into the twins.
  if (pip.enabled) pip.computeFrustum(view, W, H);

  // Every dirty query stops before any is waited for.
  for (auto& entry : queries) {
    const Query::Ptr& q = entry.first;
    // Aborting all of them up front lets them wind down side by side: three queries that need 20
    // ms each cost about 20 ms of waiting, not 60.
    if (q->requested.changed) abortWithInset(q);
  }

  std::set<Query*> restarted;
  for (auto& entry : queries) {
    const Query::Ptr& q = entry.first;
    if (!q->requested.changed) continue;
    const int dims = KolvaGetPointDim(q->vf);
    // Cleared before the copy into the twin below, so the twin does not inherit a set flag.
    q->requested.changed = false;
    waitIdle(*q);
    requestView(*q, view);
    q->requested.endResolution =
        viewerEndResolution(q->requested.type, q->requested.levelFactor, dims, q->vf ? q->vf->maxh : 0);
    q->start();
    restarted.insert(q.get());
    if (Query::Ptr twin = shownInsetQuery(q)) {
      waitIdle(*twin);
      // The whole copy gives the twin the same type, level factor and end resolution; screen and
      // viewport must be replaced after it, or the inset would be computed for the main view.
      twin->requested = q->requested;
      twin->requested.screen = viewerScreenMatrix(pip.frustum, *q->volume);
      twin->requested.viewport = pip.frustum.viewport;
      twin->start();
    }
  }

  for (auto& entry : queries) {
    const Query::Ptr& q = entry.first;
    // A restarted query has just been given its pass by start; leave for a next one is for those
    // that kept their parameters.
    if (restarted.count(q.get())) continue;
    q->allowNextPass();
    if (Query::Ptr twin = shownInsetQuery(q)) twin->allowNextPass();
  }

  // A separate loop after all starts, so that the queries run at the same time while this thread
  // waits.
  if (waitCoarse) {
    for (auto& entry : queries) {
      const Query::Ptr& q = entry.first;
      if (!restarted.count(q.get())) continue;
      waitIdle(*q);
      if (Query::Ptr twin = shownInsetQuery(q)) waitIdle(*twin);
    }
  }
}

// Signals every query without waiting for any to become idle. Setting changed makes the next
// refresh wait for each one and start it again.
void Viewer::stopQueries() {
  for (auto& entry : queries) {
    const Query::Ptr& q = entry.first;
    KOLVA_LOG("VIEWER", "INFO", "Sending stop signal!");
    abortWithInset(q);
    q->requested.changed = true;
  }
}

std::shared_ptr<SceneItem> Viewer::shownInsetItem(const std::shared_ptr<SceneItem>& item) const {
  if (!pip.enabled) return nullptr;
  auto it = insetItems.find(item);
  return it != insetItems.end() ? it->second : nullptr;
}

// With the inset off the answer is empty even if a twin is stored, so callers handle both cases
// with one test.
Query::Ptr Viewer::shownInsetQuery(const Query::Ptr& q) const {
  if (!pip.enabled) return nullptr;
  auto it = insetQueries.find(q);
  return it != insetQueries.end() ? it->second : nullptr;
}

void Viewer::abortWithInset(const Query::Ptr& q) {
  q->abort();
  if (Query::Ptr twin = shownInsetQuery(q)) twin->abort();
}

// The response is the same whichever query reports, so the argument is not used.
void Viewer::onQueryProgress(Query* /*query*/) { redisplay(true); }

}  // namespace KolvaCpp

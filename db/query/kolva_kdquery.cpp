/*
 * Runs the thread that walks the block tree from the root down and turns fetched blocks into node
 * images. runOnce takes nodes from a queue, prunes or splits them and asks the access for their
 * blocks; a block that arrives passes through blockToImage into node->block, and refineNode merges
 * it once the parent is ready. Blocks may arrive in any order, since refineNode hands a parent's
 * progress down to waiting descendants. Reads and merges run outside data->mutex, which is held
 * for little more than pointer changes and deletions. Run keeps what must survive from one run to
 * the next.
 */
#include "db/query/kolva_kdquery.h"

#include <cstring>
#include <deque>
#include <map>

#include "db/query/kolva_query_image.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_clock.h"

namespace KolvaCpp {

KdNode::KdNode(KdNode* parent, int32_t depth, KolvaBox box, uint64_t id, Image::Ptr image)
    : box(box), depth(depth), id(id), parent(parent), image(std::move(image)) {}

KdNode::~KdNode() {
  destroyChildren();
  texture.reset();
  image.reset();
  block.reset();
}

void KdNode::split(int32_t axis, uint64_t offset) {
  splitAxis = axis;
  // The sum is widened to 64 bits so that large coordinates cannot overflow. A box 0..7 gives mid
  // = 8 >> 1 = 4, hence halves 0..3 and 4..7.
  const int32_t mid = int32_t((int64_t(box.min[axis]) + box.max[axis] + 1) >> 1);
  KolvaBox lower = box, upper = box;
  lower.max[axis] = mid - 1;
  upper.min[axis] = mid;
  // With the root's id N and offset N the children get 2N and 3N, and theirs 4N to 7N, so each
  // node's id is the first HZ address of its own block.
  left = new KdNode(this, depth + 1, lower, 2 * id, nullptr);
  right = new KdNode(this, depth + 1, upper, 2 * id + offset, nullptr);
}

// The pointers are cleared because isLeaf and the tree walks test them; each child's destructor
// deletes its own subtree in turn.
void KdNode::destroyChildren() {
  delete left;
  delete right;
  left = right = nullptr;
}

// ---------------------------------------------------------------------------
// KdQuery

KdQuery::KdQuery(Volume::Ptr vol, Access::Ptr access, int unused)
    : Query(std::move(vol), std::move(access), false), viewBox(KolvaBoxInvalid()), unused(unused) {
  KolvaFillQueryHalf(vf, vf->maxh, half);
  // The thread starts last because its merges use the half table filled above.
  Thread::start();
}

// The thread must be stopped first, as its merges use the tables. An entry equal to the file's own
// fastloop table is borrowed and not freed; the last index has no counterpart in fastloop, so it
// is not compared.
KdQuery::~KdQuery() {
  stopThread();
  for (int i = 0; i <= KOLVA_MAX_LEVELS; ++i) {
    if (tables[i] && (i >= KOLVA_MAX_LEVELS || tables[i] != vf->fastloop[i]))
      KolvaFreeFastLoopTable(vf, tables[i]);
    tables[i] = nullptr;
  }
  filter.reset();
}

bool KdQuery::fetchRoot() {
  const uint64_t N = uint64_t(blockSamples);
  const int b = bitsperblock;
  const int maxh = vf->maxh;
  const KolvaBox pow2 = KolvaGetPow2Box(vf, maxh);
  KolvaQuery* q = KolvaCreateQuery(vf, pow2, maxh, 0, b + 1);
  if (!q) return false;
  // Levels 0 to bitsperblock + 1 (all the data set holds when its maximum
  // level is lower): the first two blocks.
  Image::Ptr image =
      createImageFromQueryBuffers(field, q->nsamples, KolvaMakeQueryBuffers(0, nullptr, 0, nullptr));
  // Levels 0 to h hold 2^h samples, so with b = 16 levels 0 to 17 hold 131072, exactly 2N. A query
  // that wants more does not fit the root and is refused before the read.
  if (!image || (N && q->totsamples > int64_t(2 * N))) {
    KolvaFreeQuery(vf, q);
    return false;
  }
  q->abort_callback = isQueryAborted;
  q->abort_arg = this;
  const int status = KolvaReadQuery(vf, access->record, q, field, time,
                                    KolvaMakeQueryBuffers(image->buffer.size, image->buffer.getData(),
                                                          image->bitfield.size, image->bitfield.getData()));
  if (status != KOLVA_QUERY_FINISHED) {
    KolvaFreeQuery(vf, q);
    return false;
  }
  // The filter goes from the coarsest level to the finest. Nodes below rely on this: refineNode
  // filters just their own level, taking the coarser ones in the parent's image as done.
  if (filter) {
    for (int i = 0; i <= b + 1; ++i) {
      q->currenth = i;
      filter->applyToQuery(vf, field, q, image->buffer.getData(), image->bitfield.getData());
    }
  }
  KolvaFreeQuery(vf, q);
  // Level b + 1 starts at HZ address 2^b = N, which is why the root has id N although its image
  // also covers the block at 0. It is complete before the lock is taken, so a renderer never meets
  // a half-built root.
  KdNode* root = new KdNode(nullptr, b + 1, pow2, N, image);
  root->ready = true;
  ScopedLock lock(data->mutex);
  delete data->root;
  data->root = root;
  return true;
}

Image::Ptr KdQuery::blockToImage(uint64_t from, KolvaQueryBuffers blockBuffers, int format) {
  const uint64_t N = uint64_t(blockSamples);
  const KolvaPoint dims = KolvaGetHzRangeDims(vf, from, from + N);
  if (format != 0) return createImageFromQueryBuffers(field, dims, blockBuffers);
  // HZ order: the samples are placed one by one, so the image starts from
  // zeros (and no validity bit) rather than from the block's bytes.
  Image::Ptr img = createImageFromQueryBuffers(field, dims, KolvaMakeQueryBuffers(0, nullptr, 0, nullptr));
  if (!img) return nullptr;
  const int maxh = vf->maxh;
  // Level h covers addresses 2^(h-1) to 2^h - 1. With b = 16 the root's left child starts at 2N =
  // 2^17, which is level 18 = b + 2, the child's depth.
  const int H = KolvaGetHzLevel(from);
  KolvaBox box;
  box.min = KolvaZToPoint(vf->bitmask, maxh, KolvaHzToZ(vf->bitmask, maxh, from));
  box.max = KolvaZToPoint(vf->bitmask, maxh, KolvaHzToZ(vf->bitmask, maxh, from + N - 1));
  KolvaQuery* q = KolvaCreateQuery(vf, box, maxh, from ? H : 0, H);
  if (!q) return nullptr;
  // The query's sample grid must have as many samples as the image, or the merge would address the
  // buffer with the wrong layout.
  if (q->totsamples != KolvaPointProduct(dims)) {
    KolvaFreeQuery(vf, q);
    return nullptr;
  }
  q->currenth = q->fromh - 1;
  KolvaMergeBlock(vf, field,
                  KolvaMakeQueryBuffers(img->buffer.size, img->buffer.getData(), img->bitfield.size,
                                        img->bitfield.getData()),
                  q, 0, blockBuffers, from, from + N, tables, half, 0);
  q->currenth = q->toh;
  KolvaFreeQuery(vf, q);
  return img;
}

// Works downwards from node and stops at nodes that are already ready. A node whose block came
// before its parent was ready keeps the block; when the parent becomes ready, the recursion at the
// end reaches the node and merges it then.
bool KdQuery::refineNode(KdNode* node) {
  if (!node || node->ready) return true;
  KdNode* parent = node->parent;
  const int b = bitsperblock;
  if (parent && parent->ready && parent->image && node->block) {
    KolvaQuery* q = KolvaCreateQuery(vf, node->box, vf->maxh, 0, node->depth);
    if (!q) return false;
    // This must be the axis runOnce split the parent along, or the wrong half would be taken. The
    // parent's 2N samples give a half of N, and upsample doubles it to 2N, leaving room for the N
    // samples of this node's block.
    const int splitAxis = vf->bitmask[parent->depth - b];
    std::pair<Image::Ptr, Image::Ptr> halves = parent->image->split(splitAxis);
    Image::Ptr part = node == parent->left ? halves.first : halves.second;
    Image::Ptr doubled = part ? part->upsample(vf->bitmask[parent->depth + 1]) : nullptr;
    if (!doubled || KolvaPointProduct(doubled->dims) != q->totsamples) {
      KolvaFreeQuery(vf, q);
      return false;
    }
    // currenth stays one level below the node during the merge and moves up to the node's level
    // for the filter, which works on the level just merged.
    q->currenth = node->depth - 1;
    const Image& blk = *node->block;
    KolvaMergeBlock(vf, field,
                    KolvaMakeQueryBuffers(doubled->buffer.size, doubled->buffer.getData(),
                                          doubled->bitfield.size, doubled->bitfield.getData()),
                    q, 1,
                    KolvaMakeQueryBuffers(blk.buffer.size, const_cast<uint8_t*>(blk.buffer.getData()),
                                          blk.bitfield.size, const_cast<uint8_t*>(blk.bitfield.getData())),
                    node->id, node->id + uint64_t(blockSamples), tables, half, 0);
    q->currenth = node->depth;
    if (filter) filter->applyToQuery(vf, field, q, doubled->buffer.getData(), doubled->bitfield.getData());
    KolvaFreeQuery(vf, q);
    // The merge ran on a private image, so the lock covers just the exchange. The texture goes
    // with the old image, since it would show outdated samples.
    ScopedLock lock(data->mutex);
    node->texture.reset();
    node->image = doubled;
    node->ready = true;
    node->block.reset();
  }
  if (!node->ready) {
    // Until the parent is ready, the bare block can be shown. With a filter it cannot, because its
    // samples have not been through the inverse filter yet.
    if (!filter && node->block && node->image != node->block) {
      ScopedLock lock(data->mutex);
      node->texture.reset();
      node->image = node->block;
    }
    if (parent && parent->image && node->image != node->block) {
      const int64_t have = node->image ? KolvaPointProduct(node->image->dims) : 0;
      // Takes over the parent's half when it is finer than what the node shows. If the parent grew
      // from N to 2N samples, a node still holding N / 2 gets a new half of N; a node already
      // holding N keeps its image.
      if (have < (KolvaPointProduct(parent->image->dims) >> 1)) {
        std::pair<Image::Ptr, Image::Ptr> halves = parent->image->split(parent->splitAxis);
        Image::Ptr part = node == parent->left ? halves.first : halves.second;
        if (!part) return false;
        ScopedLock lock(data->mutex);
        node->texture.reset();
        node->image = part;
      }
    }
  }
  return refineNode(node->left) && refineNode(node->right);
}

// The thread body's state from run to run.
struct KdQuery::Run {
  explicit Run(KdQuery& q) : q(q) {}

  KdQuery& q;
  int runCounter = 0;
  bool treeValid = false;  // the tree was built for treeField and treeTime
  KolvaField* treeField = nullptr;
  double treeTime = 0;
  KolvaBox dataBox;
  int64_t limit = 500;
  // One pair of buffers serves all blocks, so arrived turns the contents into a node's image
  // before the next call to the access.
  MemoryBlock blockData, blockMask;
  std::deque<KdNode*> queue;
  // Blocks still awaited, keyed by first HZ address because that is how waitBlock names its
  // answer. The nodes belong to the tree, not to this map.
  std::map<uint64_t, KdNode*> pending;

  KolvaQueryBuffers blockBuffers() {
    return KolvaMakeQueryBuffers(blockData.size, blockData.getData(), blockMask.size, blockMask.getData());
  }

  // Ends the run. Returns false (no new run asked for).
  bool end() {
    if (q.access) q.access->abort();
    queue.clear();
    pending.clear();
    // Set before Idle is announced, so that a thread woken by Idle already finds the run finished.
    q.finished = 1;
    q.state.set(Idle);
    return false;
  }
  // A node that cannot be refined loses its subtree; the run ends.
  bool fail(KdNode* node) {
    {
      // The queue may still point into the deleted subtree; end() empties it before anything reads
      // it again.
      ScopedLock lock(q.data->mutex);
      node->destroyChildren();
    }
    return end();
  }

  bool runOnce();
  // A block of node has arrived in the block buffers (result 1), or the
  // access knows it was never stored (KOLVA_ACCESS_ABSENT): its samples are
  // then zeros without a valid bit, as a box query leaves them. False on
  // failure.
  bool arrived(KdNode* node, int result, int format) {
    if (result == KOLVA_ACCESS_ABSENT) {
      node->block =
          createImageFromQueryBuffers(q.field, KolvaGetHzRangeDims(q.vf, node->id, node->id + q.blockSamples),
                                      KolvaMakeQueryBuffers(0, nullptr, 0, nullptr));
    } else {
      node->block = q.blockToImage(node->id, blockBuffers(), format);
    }
    if (!node->block) return false;
    return q.refineNode(node);
  }
  // Result 2 is not a delivery: from readBlock it means the block will come later, from waitBlock
  // that nothing is ready now.
  static bool delivered(int result) { return result == 1 || result == KOLVA_ACCESS_ABSENT; }
};

// Performs one run: finds the view's box and target level, rebuilds the tree if field or time
// changed, then walks it breadth-first. Returns true when a new run was requested during a pause,
// and false through end() when the work is done, aborted or failed.
bool KdQuery::Run::runOnce() {
  ++runCounter;
  KOLVA_LOG("KDQUERY", "INFO", "new query %d", runCounter);
  const QueryParameters& r = q.running;
  Matrix P = r.position;
  q.time = r.time;
  q.field = KolvaFindField(q.vf, r.field.c_str());
  const int maxh = q.vf->maxh;
  if (!q.field || !q.access || !q.access->record || q.blockSamples <= 0) return end();
  RefCountedKolvaQuery::Ptr view =
      buildQuery(q.vf, r.type, P, r.screen, r.viewport, maxh, 0, kAllowBoxQuery, true);
  if (!view) return end();
  q.targetLevel = view->c_query()->toh;
  q.viewBox = view->c_query()->aligned_box;
  view.reset();

  bool rebuild;
  {
    ScopedLock lock(q.data->mutex);
    rebuild = !(q.data->root && treeValid && q.field == treeField && q.time == treeTime);
    if (rebuild) {
      // Cleared before the fetch, so that a run which fails to read the new root makes the next
      // run rebuild instead of trusting the old field and time.
      treeValid = false;
      delete q.data->root;
      q.data->root = nullptr;
    }
  }
  if (rebuild) {
    q.filter = createQueryFilter(q.vf, q.field);
    const int64_t n = q.blockSamples;
    if (!blockData.resize(KolvaGetNumBytes(q.field->dtype, q.field->ndtype, n)) ||
        !blockMask.resize(q.field->bitfield ? KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, n) : 0))
      return end();
    // The root's blocks are read without the data mutex: a slow source
    // never blocks the renders.
    if (!q.fetchRoot()) return end();
    treeValid = true;
    treeField = q.field;
    treeTime = q.time;
  }
  KdNode* root;
  {
    ScopedLock lock(q.data->mutex);
    q.data->query2world = P;
    q.data->position = r.position;
    root = q.data->root;
  }

  const uint64_t N = uint64_t(q.blockSamples);
  const int b = q.bitsperblock;
  const int64_t start = Clock::now();
  int fetched = 0;
  bool changed = false;
  int64_t lastNotify = Clock::now();
  queue.clear();
  pending.clear();
  queue.push_back(root);
  for (;;) {
    // Unannounced changes keep the loop going: if the last block arrives 50 ms after the last
    // notice, the loop turns until limit has passed, notifies the listeners, and ends after that
    // pause.
    if (!changed && queue.empty() && pending.empty()) {
      KOLVA_LOG("KDQUERY", "INFO", "NREAD(%d) in %d msec", fetched, int(Clock::now() - start));
      q.access->printInfo();
      return end();
    }
    if (q.aborted) return end();
    if (changed && Clock::now() - lastNotify > limit) {
      lastNotify = Clock::now();
      changed = false;
      q.notifyListeners();
      // This is a pause and not the end of the run, so Idle is announced with finished at 0.
      q.finished = 0;
      q.state.set(Idle);
      const int32_t s = q.state.wait(RunRequested | NextPassAllowed);
      if (s & RunRequested) {
        q.access->abort();
        queue.clear();
        pending.clear();
        return true;
      }
    }
    // Every block the access has ready first.
    while (!pending.empty() && !q.aborted) {
      // Copies, because waitBlock writes the field and time of its answer into them, and the
      // comparison below needs the running values intact.
      KolvaField* f = q.field;
      double t = q.time;
      uint64_t from = 0, to = 0;
      int32_t format = 0;
      const int result = q.access->waitBlock('r', &f, &t, &from, &to, &format, blockBuffers());
      if (result == 2) break;
      auto it = pending.find(from);
      if (it == pending.end()) continue;  // not asked for in this run
      KdNode* node = it->second;
      pending.erase(it);
      // A block of another field or time (a late answer) is not this node's.
      const bool ours = f && std::strcmp(f->name, q.field->name) == 0 && t == q.time;
      // A failed or foreign answer leaves the node without a block. It has left pending, so this
      // run does not ask again, but a later run will, as the node is neither ready nor holding a
      // block.
      if (delivered(result) && ours) {
        if (!arrived(node, result, format)) return fail(node);
        ++fetched;
        changed = true;
      }
    }
    if (q.aborted || queue.empty()) continue;
    KdNode* node = queue.front();
    queue.pop_front();

    // The power-of-two box can reach beyond the data: with 300 samples on an axis it is 0..511,
    // and a node at 384..511 has nothing to fetch. Deleting the children is possible here because
    // they are queued only after their parent has been handled, so neither queue nor pending
    // points to them in this run.
    if (!KolvaBoxIntersectsBox(node->box, q.viewBox) || !KolvaBoxIntersectsBox(node->box, dataBox)) {
      if (!node->isLeaf()) {
        ScopedLock lock(q.data->mutex);
        node->destroyChildren();
        changed = true;
      }
      continue;
    }
    // A node at the target level still gets its own block below; just its finer descendants are
    // dropped.
    if (node->depth >= q.targetLevel) {
      if (!node->isLeaf()) {
        ScopedLock lock(q.data->mutex);
        node->destroyChildren();
        changed = true;
      }
    } else if (node->isLeaf()) {
      // The root, at depth b + 1, is split along bitmask[1] and its children along bitmask[2].
      // Each child starts with its half of this image, so there is something coarse to draw before
      // its block comes.
      const int a = q.vf->bitmask[node->depth - b];
      std::pair<Image::Ptr, Image::Ptr> halves =
          node->image ? node->image->split(a) : std::pair<Image::Ptr, Image::Ptr>();
      if (!halves.first || !halves.second) return fail(node);
      ScopedLock lock(q.data->mutex);
      node->split(a, N);
      node->left->image = halves.first;
      node->right->image = halves.second;
    }
    // A node that holds an unmerged block is waiting for its parent, not for the access, so it is
    // not fetched again.
    if (!node->ready && !node->block) {
      int32_t format = 0;
      const int result =
          q.access->readBlock('r', q.field, q.time, node->id, node->id + N, &format, blockBuffers());
      if (delivered(result)) {
        if (!arrived(node, result, format)) return fail(node);
        ++fetched;
        changed = true;
      } else if (result == 2) {
        pending[node->id] = node;
      }
    }
    // Children are queued even while this node's block is pending, so a slow block does not hold
    // up its subtree. Appending at the back makes coarse levels come before fine ones.
    if (node->left) queue.push_back(node->left);
    if (node->right) queue.push_back(node->right);
  }
}

// Run lives outside the loop so that the tree and its field and time carry over, and a new view
// reuses nodes that are ready. The thread ends when waitForRun or runPasses returns false.
void KdQuery::run() {
  Run r(*this);
  r.limit = KolvaGetPointDim(vf) == 2 ? 100 : 500;
  r.dataBox = KolvaGetBox(vf, vf->maxh);
  while (waitForRun()) {
    if (!runPasses([&] { return r.runOnce(); })) return;
  }
}

}  // namespace KolvaCpp

// KdQuery and KdNode: the kd-tree of a data set's blocks in HZ order that a
// kd-tree query grows in its QueryData and the volume renderer draws.
//
// Every node below the root stands for one block of 2^bitsperblock samples:
// its box is the part of the data set the block covers, its depth the HZ
// level of the block's samples, and its image holds the samples of its box
// from level 0 up to that level once it is ready. The root stands for the
// first two blocks (levels 0 to bitsperblock + 1).
//
// Ownership: the tree is owned through its root (QueryData::root); deleting
// a node deletes its subtree first, then releases texture, image and block.
//
// Threading: every change a renderer can see (the tree's shape, image,
// texture, ready) is made under the QueryData mutex; `block` and the fetch
// bookkeeping belong to the query thread alone.
#ifndef KOLVA_DB_QUERY_KDQUERY_H
#define KOLVA_DB_QUERY_KDQUERY_H

#include <cstdint>
#include <memory>

#include "db/query/kolva_query.h"
#include "kernel/image/kolva_image.h"
#include "kolvaio/kolva_foundation.h"
#include "kolvaio/kolva_query.h"

namespace KolvaCpp {

// The renderer's GPU texture of a node's image (opaque here): the query only
// empties the pointer whenever it replaces the image; the renderer makes a
// new texture when it finds it empty.
class Texture;

class KdNode {
 public:
  // Not ready, no block, no texture, no children, split axis -1.
  KdNode(KdNode* parent, int32_t depth, KolvaBox box, uint64_t id, Image::Ptr image);
  // Deletes the subtree, then releases texture, image and block.
  ~KdNode();

  KdNode(const KdNode&) = delete;
  KdNode& operator=(const KdNode&) = delete;

  // Splits along axis at mid = (min + max + 1) >> 1: the left child keeps
  // the box below mid (id 2 * id), the right child the box from mid on
  // (id 2 * id + offset); both one level deeper, without images. The node
  // must be a leaf.
  void split(int32_t axis, uint64_t offset);

  bool isLeaf() const { return !left && !right; }

  // Deletes both subtrees; the node becomes a leaf (its split axis stays).
  void destroyChildren();

  KolvaBox box;                      // region in sample coordinates at the maximum level, inclusive
  bool ready = false;                // image holds every level 0..depth over box
  Image::Ptr block;                  // the node's block as fetched, not yet merged
  int32_t depth;                     // HZ level of the node's block
  uint64_t id;                       // first HZ address of the block (a multiple of the block size)
  KdNode* parent;                    // null for the root
  KdNode* left = nullptr;            // lower half
  KdNode* right = nullptr;           // upper half
  Image::Ptr image;                  // the best samples known over box
  std::shared_ptr<Texture> texture;  // the renderer's texture of image
  int32_t splitAxis = -1;            // axis the node was split along; -1 until then
};

// A query that grows, inside the view's box and down to the level the view
// needs, the kd-tree of the data set's blocks: breadth-first, one block per
// node, each merged into the doubled half of its parent's image. The tree
// (QueryData::root) survives runs while field and time stay the same: a new
// view fetches only what is not ready yet and prunes what left the view.
// The root (the first two blocks) is read through the access outside the
// QueryData mutex and installed under it.
//
// A run pauses for the pass handshake (listeners told, Idle, leave) whenever
// changes have gathered for longer than 100 ms (two-dimensional data sets)
// or 500 ms; `finished` is set when the run ends. QueryData::version and
// QueryData::image are never changed; query2world and position are.
//
// Threading: as Query; every change a renderer can see is made under the
// QueryData mutex.
class KdQuery : public Query {
 public:
  // The Query part over volume and access (which sets the block size N);
  // the tables; the thread is always started. The int is kept and not read.
  KdQuery(Volume::Ptr vol, Access::Ptr access, int unused = 0);
  // Stops the thread (aborting the access), then frees the fastloop tables
  // it made.
  ~KdQuery() override;

  void run() override;

  // Reads levels 0 to bitsperblock + 1 of the whole power-of-two box into a
  // new root image (inverse-filtered when the field has a filter) and
  // installs it as the root of the QueryData, replacing the old tree. The
  // read runs without the QueryData mutex. False, installing nothing, when
  // memory runs out or the read does not finish.
  bool fetchRoot();

  // A new image of the block [from, from + N) of the current field as a box
  // of samples (format 1 as it is; format 0 reordered from HZ order). Empty
  // on failure.
  Image::Ptr blockToImage(uint64_t from, KolvaQueryBuffers blockBuffers, int format);

  // Merges the node's block into the doubled half of its parent's image
  // when both are there, or shows what it has meanwhile; then the same for
  // its children. False when memory or a storage-library query is missing.
  bool refineNode(KdNode* node);

  KolvaFastLoopTable* tables[KOLVA_MAX_LEVELS + 1] = {};  // filled by KolvaMergeBlock; own entries freed here
  int32_t half[KOLVA_MAX_LEVELS + 1] = {};                // coordinate value of each bitmask position
  KolvaField* field = nullptr;                            // of the running parameters
  QueryFilter::Ptr filter;                                // of the field, or empty
  double time = 0;                                        // of the running parameters
  int targetLevel = 0;                                    // the last level the view needs
  KolvaBox viewBox;                                       // the samples the view needs
  int unused;

 private:
  struct Run;
};

}  // namespace KolvaCpp

#endif  // KOLVA_DB_QUERY_KDQUERY_H

// KdNode: the kd-tree of a data set's blocks in HZ order that a kd-tree
// query grows in its QueryData and the volume renderer draws.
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

#include "kernel/image/kolva_image.h"
#include "kolvaio/kolva_foundation.h"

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

  KolvaBox box;                       // region in sample coordinates at the maximum level, inclusive
  bool ready = false;                 // image holds every level 0..depth over box
  Image::Ptr block;                   // the node's block as fetched, not yet merged
  int32_t depth;                      // HZ level of the node's block
  uint64_t id;                        // first HZ address of the block (a multiple of the block size)
  KdNode* parent;                     // null for the root
  KdNode* left = nullptr;             // lower half
  KdNode* right = nullptr;            // upper half
  Image::Ptr image;                   // the best samples known over box
  std::shared_ptr<Texture> texture;   // the renderer's texture of image
  int32_t splitAxis = -1;             // axis the node was split along; -1 until then
};

}  // namespace KolvaCpp

#endif  // KOLVA_DB_QUERY_KDQUERY_H

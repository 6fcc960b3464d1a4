#include "db/query/kolva_kdquery.h"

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
  const int32_t mid = int32_t((int64_t(box.min[axis]) + box.max[axis] + 1) >> 1);
  KolvaBox lower = box, upper = box;
  lower.max[axis] = mid - 1;
  upper.min[axis] = mid;
  left = new KdNode(this, depth + 1, lower, 2 * id, nullptr);
  right = new KdNode(this, depth + 1, upper, 2 * id + offset, nullptr);
}

void KdNode::destroyChildren() {
  delete left;
  delete right;
  left = right = nullptr;
}

}  // namespace KolvaCpp

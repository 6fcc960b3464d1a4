// KdQuery and KdNode on real local data sets: node ids and boxes, the tree
// grown to the view's level with every image equal to a direct read of its
// box and levels, view changes that reuse the tree, field and time changes
// that rebuild it, blocks arriving out of order, filtered fields, absent
// blocks, and a root read that never holds the renders' mutex.
#include "db/query/kolva_kdquery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "db/query/kolva_query_image.h"
#include "tests/db/query/kolva_query_testing.h"
#include "tests/support/kolva_test_accesses.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;
using KolvaQueryTesting::GateAccess;
using KolvaQueryTesting::LocalDataset;
using KolvaTest::RecordingAccess;

namespace {

// Answers every read with 2 and hands the blocks out of waitBlock newest
// first (a child's block before its parent's), reading them from the inner
// access when they are handed out.
class LifoAccess : public Access {
 public:
  explicit LifoAccess(Access::Ptr inner) : Access(inner->getBitsPerBlock(), "r"), inner_(std::move(inner)) {}
  void printInfo() override { inner_->printInfo(); }
  int endIO() override { return inner_->endIO(); }
  void abort() override {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
  }
  int readBlock(int, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t*,
                KolvaQueryBuffers) override {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({field, time, from, to});
    return 2;
  }
  int writeBlock(int, KolvaField*, double, uint64_t, uint64_t, int32_t, KolvaQueryBuffers) override {
    return 0;
  }
  int waitBlock(int mode, KolvaField** field, double* time, uint64_t* from, uint64_t* to, int32_t* format,
                KolvaQueryBuffers buffers) override {
    Item item;
    {
      // Let a few reads gather before answering, so that order matters.
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty() || (queue_.size() < 4 && ++idle_ % 8)) return 2;
      item = queue_.back();
      queue_.pop_back();
    }
    *field = item.field;
    *time = item.time;
    *from = item.from;
    *to = item.to;
    delivered.push_back(item.from);
    return inner_->readBlock(mode, item.field, item.time, item.from, item.to, format, buffers);
  }
  std::vector<uint64_t> delivered;

 private:
  struct Item {
    KolvaField* field;
    double time;
    uint64_t from, to;
  };
  Access::Ptr inner_;
  std::mutex mutex_;
  std::deque<Item> queue_;  // guarded by mutex_
  int idle_ = 0;
};

KolvaBox box3(int x0, int y0, int z0, int x1, int y1, int z1) {
  return KolvaBoxMake(x0, y0, z0, 0, 0, x1, y1, z1, 0, 0);
}

// Every node of the tree, parents before children.
void forEachNode(KdNode* node, const std::function<void(KdNode*)>& f) {
  if (!node) return;
  f(node);
  forEachNode(node->left, f);
  forEachNode(node->right, f);
}

class KdQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { open("data 1*uint8"); }

  // 16 x 16 x 16 samples, 12 levels, blocks of 64 samples: the root holds
  // levels 0 to 7, the nodes below it levels 8 to 12 (2, 4, 8, 16 and 32
  // blocks).
  void open(const std::string& fields, int invalidEvery = 0, bool maskComponent = false) {
    ASSERT_TRUE(ds.create("0 15 0 15 0 15", fields, "V012012012012", 6, invalidEvery, maskComponent));
    reopen();
  }
  void reopen() {
    disk.reset();
    vol = KolvaQueryTesting::openVolume(ds.path);
    ASSERT_TRUE(vol);
    disk = KolvaQueryTesting::diskAccess(vol->vf);
  }

  // The view of a box region, one pixel per sample unit.
  static void viewBox(Query& q, const Matrix& position, double pixelsPerSample = 1.0) {
    q.requested.type = QueryParameters::TypeBox;
    q.requested.position = position;
    q.requested.screen = Matrix::scale(pixelsPerSample, pixelsPerSample, 1.0 / 16);
    q.requested.viewport = Viewport(0, 0, 16, 16);
  }
  // start(), then leave at every handshake until the run ends.
  static void runToEnd(Query& q) {
    q.start();
    q.state.wait(Query::Idle);
    while (!q.finished) {
      q.allowNextPass();
      q.state.wait(Query::Idle);
    }
  }
  int count(const std::string& text) const {
    std::string log = app.logText();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Checks every ready node's image against a direct read of its box at
  // levels 0..depth (for a field with a bitmask, the samples the direct read
  // finds valid: the image operations of the tree keep no validity bits);
  // returns the number of ready nodes.
  int checkReadyNodes(KdQuery& q) {
    ScopedLock lock(q.data->mutex);
    const bool masked = q.field && q.field->bitfield;
    int ready = 0;
    forEachNode(q.data->root, [&](KdNode* n) {
      if (!n->ready) return;
      ++ready;
      KolvaQuery* direct = nullptr;
      std::vector<uint8_t> wantBits;
      std::vector<uint8_t> want = ds.read(n->box, n->depth, &direct, &wantBits);
      ASSERT_TRUE(n->image) << n->id;
      ASSERT_TRUE(direct);
      for (int k = 0; k < 5; ++k) EXPECT_EQ(n->image->dims[k], direct->nsamples[k]) << "node " << n->id / 64;
      KolvaFreeQuery(nullptr, direct);
      const MemoryBlock& b = n->image->buffer;
      std::vector<uint8_t> got(b.data, b.data + b.size);
      if (masked) {
        for (size_t i = 0; i < got.size() && i / 8 < wantBits.size(); ++i)
          if (!((wantBits[i / 8] >> (i % 8)) & 1)) got[i] = 0;  // an invalid sample's value is not defined
      }
      EXPECT_EQ(got, want) << "node " << n->id / 64;
    });
    return ready;
  }

  KolvaTest::TestApplication app;
  LocalDataset ds;
  Volume::Ptr vol;
  Access::Ptr disk;
};

TEST_F(KdQueryTest, NodeIdsAndBoxes) {
  const uint64_t N = 64;
  KdNode root(nullptr, 7, box3(0, 0, 0, 15, 15, 15), N, nullptr);
  EXPECT_TRUE(root.isLeaf());
  EXPECT_EQ(root.splitAxis, -1);
  EXPECT_FALSE(root.ready);
  root.split(0, N);
  EXPECT_EQ(root.splitAxis, 0);
  ASSERT_FALSE(root.isLeaf());
  EXPECT_EQ(root.left->id, 2 * N);
  EXPECT_EQ(root.right->id, 3 * N);
  EXPECT_EQ(root.left->depth, 8);
  EXPECT_EQ(root.left->parent, &root);
  EXPECT_EQ(root.left->box.max[0], 7);
  EXPECT_EQ(root.right->box.min[0], 8);
  EXPECT_EQ(root.right->box.max[1], 15);
  root.left->split(1, N);
  root.right->split(1, N);
  EXPECT_EQ(root.left->right->id, 5 * N);  // the right child of 2N
  EXPECT_EQ(root.right->left->id, 6 * N);  // the left child of 3N
  EXPECT_EQ(root.left->right->box.min[1], 8);
  // An odd extent: the upper half holds the middle.
  KdNode odd(nullptr, 3, box3(0, 0, 0, 4, 0, 0), N, nullptr);
  odd.split(0, N);
  EXPECT_EQ(odd.left->box.max[0], 1);
  EXPECT_EQ(odd.right->box.min[0], 2);
  root.left->destroyChildren();
  EXPECT_TRUE(root.left->isLeaf());
}

TEST_F(KdQueryTest, QueryBuffersToImage) {
  KolvaField* f = &vol->vf->fields[0];
  KolvaPoint dims = KolvaPointFill(1);
  dims[0] = 4;
  dims[1] = 2;
  std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  Image::Ptr img = createImageFromQueryBuffers(f, dims, KolvaMakeQueryBuffers(9, bytes.data(), 0, nullptr));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->dtype, KOLVA_DTYPE_UINT8);
  EXPECT_EQ(img->buffer.size, 8);
  EXPECT_EQ(img->buffer.data[7], 8);
  EXPECT_EQ(img->bitfield.size, 0);
  img = createImageFromQueryBuffers(f, dims, KolvaMakeQueryBuffers(0, nullptr, 0, nullptr));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->buffer.data[0], 0);
  // A buffer smaller than the image: the rest is zeros, nothing read beyond.
  img = createImageFromQueryBuffers(f, dims, KolvaMakeQueryBuffers(3, bytes.data(), 0, nullptr));
  EXPECT_EQ(img->buffer.data[2], 3);
  EXPECT_EQ(img->buffer.data[3], 0);
}

TEST_F(KdQueryTest, TreeGrowsToTheViewLevelWithExactImages) {
  KdQuery q(vol, disk);
  viewBox(q, Matrix::scale(15, 15, 15));
  runToEnd(q);
  EXPECT_EQ(q.targetLevel, 12);
  EXPECT_EQ(count("KDQUERY  INFO new query 1\n"), 1);
  EXPECT_EQ(count("KDQUERY  INFO NREAD(62) in "), 1) << app.logText();
  int leaves = 0, nodes = 0;
  {
    ScopedLock lock(q.data->mutex);
    ASSERT_TRUE(q.data->root);
    EXPECT_EQ(q.data->root->id, 64u);
    EXPECT_EQ(q.data->root->depth, 7);
    EXPECT_EQ(q.data->query2world, Matrix::scale(16, 16, 16));
    EXPECT_EQ(q.data->position, q.requested.position);
    EXPECT_EQ(q.data->version, QueryData::Version());  // never changed by a kd-tree query
    forEachNode(q.data->root, [&](KdNode* n) {
      ++nodes;
      EXPECT_TRUE(n->ready) << n->id;
      EXPECT_FALSE(n->block);
      if (n->isLeaf()) {
        ++leaves;
        EXPECT_EQ(n->depth, 12);
        EXPECT_EQ(KolvaPointProduct(KolvaBoxSize(n->box)), 128);
      } else {
        EXPECT_EQ(n->splitAxis, vol->vf->bitmask[n->depth - 6]);
        EXPECT_EQ(n->left->id, 2 * n->id);
        EXPECT_EQ(n->right->id, 2 * n->id + 64);
      }
    });
  }
  EXPECT_EQ(nodes, 63);
  EXPECT_EQ(leaves, 32);
  EXPECT_EQ(checkReadyNodes(q), 63);
}

TEST_F(KdQueryTest, NewViewReusesTheTreeAndReadsOnlyWhatIsMissing) {
  auto rec = std::make_shared<RecordingAccess>(disk, 6, "r");
  KdQuery q(vol, rec);
  // First the lower half in x.
  viewBox(q, Matrix::scale(7, 15, 15));
  runToEnd(q);
  std::vector<std::string> first = rec->calls();
  EXPECT_EQ(std::count(first.begin(), first.end(), "read r data 0 0 64"), 1);
  EXPECT_EQ(std::count(first.begin(), first.end(), "read r data 0 64 128"), 1);
  // Nothing of the upper half was fetched: 1 + 2 + 4 + 8 + 16 nodes of x < 8.
  EXPECT_EQ(count("NREAD(31) in "), 1) << app.logText();
  // The texture the renderer made for the root's upper child, whose image
  // the next run will replace, and the root's, which stays.
  auto owner = std::make_shared<int>(0);
  std::shared_ptr<Texture> texture(owner, reinterpret_cast<Texture*>(owner.get()));
  KdNode* upper;
  {
    ScopedLock lock(q.data->mutex);
    upper = q.data->root->right;
    ASSERT_TRUE(upper);
    EXPECT_FALSE(upper->ready);
    EXPECT_TRUE(upper->isLeaf());
    upper->texture = texture;
    q.data->root->texture = texture;
  }
  rec->clear();
  viewBox(q, Matrix::scale(15, 15, 15));
  runToEnd(q);
  EXPECT_EQ(count("new query 2\n"), 1);
  std::vector<std::string> second = rec->calls();
  // No root read, and only blocks of the upper half.
  for (const std::string& c : second) {
    EXPECT_NE(c, "read r data 0 0 64");
    EXPECT_NE(c, "read r data 0 64 128");
  }
  EXPECT_EQ(count("NREAD(31) in "), 2) << app.logText();
  {
    ScopedLock lock(q.data->mutex);
    EXPECT_EQ(q.data->root->right, upper);  // the same node
    EXPECT_FALSE(upper->texture);           // emptied with the new image
    EXPECT_EQ(q.data->root->texture, texture);
  }
  EXPECT_EQ(checkReadyNodes(q), 63);

  // A view of the lower half again prunes the upper subtree, keeping the
  // upper node's own image.
  viewBox(q, Matrix::scale(7, 15, 15));
  runToEnd(q);
  {
    ScopedLock lock(q.data->mutex);
    EXPECT_TRUE(q.data->root->right->isLeaf());
    EXPECT_TRUE(q.data->root->right->ready);
    EXPECT_TRUE(q.data->root->right->image);
  }
  EXPECT_EQ(count("NREAD(0) in "), 1);
}

TEST_F(KdQueryTest, NewTimeOrFieldRebuildsFromAFreshRoot) {
  auto rec = std::make_shared<RecordingAccess>(disk, 6, "r");
  KdQuery q(vol, rec);
  viewBox(q, Matrix::scale(15, 15, 15), 1.0 / 16);  // 16 samples per pixel: level 0 is enough
  runToEnd(q);
  EXPECT_EQ(q.targetLevel, 0);
  EXPECT_EQ(count("NREAD(0) in "), 1);
  KdNode* root;
  {
    ScopedLock lock(q.data->mutex);
    root = q.data->root;
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->isLeaf());  // never split
  }
  EXPECT_EQ(checkReadyNodes(q), 1);
  rec->clear();
  q.requested.time = 1;
  runToEnd(q);
  std::vector<std::string> calls = rec->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "read r data 1 0 64"), 1);
  {
    ScopedLock lock(q.data->mutex);
    EXPECT_TRUE(q.data->root);
  }
  // The same time again: the tree stays.
  rec->clear();
  runToEnd(q);
  calls = rec->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "read r data 1 0 64"), 0);
}

TEST_F(KdQueryTest, BlocksArrivingOutOfOrder) {
  auto lifo = std::make_shared<LifoAccess>(disk);
  KdQuery q(vol, lifo);
  viewBox(q, Matrix::scale(15, 15, 15));
  runToEnd(q);
  EXPECT_EQ(count("NREAD(62) in "), 1) << app.logText();
  EXPECT_EQ(lifo->delivered.size(), 64u);  // the root's two blocks, then the nodes
  // Some child arrived before its parent.
  bool childFirst = false;
  for (size_t i = 0; i < lifo->delivered.size(); ++i)
    for (size_t j = i + 1; j < lifo->delivered.size(); ++j)
      if (lifo->delivered[i] / 64 / 2 == lifo->delivered[j] / 64) childFirst = true;
  EXPECT_TRUE(childFirst);
  EXPECT_EQ(checkReadyNodes(q), 63);
}

// Every sample invalid: no block is stored.
class KdAbsentTest : public KdQueryTest {
 protected:
  void SetUp() override { open("data 1*uint8 bitfield", 1); }
};

TEST_F(KdAbsentTest, AbsentBlocksBecomeZeros) {
  KdQuery q(vol, disk);
  viewBox(q, Matrix::scale(15, 15, 15));
  runToEnd(q);
  EXPECT_EQ(count("NREAD(62) in "), 1) << app.logText();
  EXPECT_EQ(checkReadyNodes(q), 63);
}

class KdBitmaskTest : public KdQueryTest {
 protected:
  void SetUp() override { open("data 1*uint8 bitfield", 3); }
};

TEST_F(KdBitmaskTest, ValidSamplesOfABitmaskFieldAreExact) {
  KdQuery q(vol, disk);
  viewBox(q, Matrix::scale(15, 15, 15));
  runToEnd(q);
  EXPECT_EQ(checkReadyNodes(q), 63);
}

class KdFilteredTest : public KdQueryTest {
 protected:
  void SetUp() override { open("data 2*uint8 filter(discretedehaar)", 0, true); }
};

TEST_F(KdFilteredTest, FilteredFieldLeavesHoldTheStoredSamples) {
  {
    QueryFilter::Ptr filter = createQueryFilter(ds.file.get(), &ds.file->fields[0]);
    ASSERT_TRUE(filter);
    KolvaQueryTesting::DiskPtr writer(KolvaCreateAccess(ds.file.get(), 0));
    ASSERT_TRUE(filter->applyToDataset(ds.file.get(), &ds.file->fields[0], 0.0f, writer.get(), 1, 12,
                                       KolvaBoxMake(16, 16, 16, 1, 1, 0, 0, 0, 0, 0).min));
    KolvaDiskClose(writer.get());
  }
  reopen();
  auto lifo = std::make_shared<LifoAccess>(disk);  // children before parents: they wait
  KdQuery q(vol, lifo);
  viewBox(q, Matrix::scale(15, 15, 15));
  runToEnd(q);
  EXPECT_EQ(count("NREAD(62) in "), 1) << app.logText();
  ScopedLock lock(q.data->mutex);
  int leaves = 0, wrong = 0;
  forEachNode(q.data->root, [&](KdNode* n) {
    EXPECT_TRUE(n->ready);
    if (!n->isLeaf()) return;
    ++leaves;
    const KolvaPoint size = KolvaBoxSize(n->box);
    int64_t i = 0;
    for (int z = 0; z < size[2]; ++z)
      for (int y = 0; y < size[1]; ++y)
        for (int x = 0; x < size[0]; ++x, ++i) {
          KolvaPoint p = KolvaPointFill(0);
          p[0] = n->box.min[0] + x, p[1] = n->box.min[1] + y, p[2] = n->box.min[2] + z;
          if (std::memcmp(n->image->buffer.data + 2 * i, ds.at(p), 2) != 0) ++wrong;
        }
  });
  EXPECT_EQ(leaves, 32);
  EXPECT_EQ(wrong, 0);
}

TEST_F(KdQueryTest, RootReadNeverHoldsTheDataMutexAndDestructionReturns) {
  auto gate = std::make_shared<GateAccess>(disk);
  auto q = std::make_shared<KdQuery>(vol, gate);
  viewBox(*q, Matrix::scale(15, 15, 15));
  gate->close();
  q->start();
  gate->waitForHeldRead();  // the root's first block waits for the server
  {
    std::unique_lock<std::mutex> lock(q->data->mutex, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_FALSE(q->data->root);
  }
  q.reset();  // aborts the access: the read ends, the thread joins
  EXPECT_GE(gate->aborts(), 1);
}

TEST_F(KdQueryTest, DestructionWhileWaitingForLeave) {
  auto q = std::make_shared<KdQuery>(vol, disk);
  viewBox(*q, Matrix::scale(15, 15, 15));
  q->start();
  q->state.wait(Query::Idle);  // the first handshake (or the end)
  q.reset();
  SUCCEED();
}

}  // namespace

// createAccess over real data sets: every node type, the shared RAM cache,
// disk caches created with the source's layout, the "file"-only rule of
// disk nodes, and a multiplex chain [lruam, disk cache, source] read by one
// and by several threads.
#include "db/access/kolva_access_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "db/access/kolva_access_disk.h"
#include "db/access/kolva_access_filter.h"
#include "db/access/kolva_access_lruram.h"
#include "db/access/kolva_access_multiplex.h"
#include "db/access/kolva_access_network.h"
#include "db/kolva_volume.h"
#include "kernel/core/kolva_stringtree.h"
#include "tests/support/kolva_test_datasets.h"
#include "tests/support/kolva_test_log.h"
#include "tests/support/kolva_test_support.h"

using KolvaCpp::Access;
using KolvaCpp::AccessContext;
using KolvaCpp::createAccess;
using KolvaCpp::DiskAccess;
using KolvaCpp::FilterAccess;
using KolvaCpp::LRURamAccess;
using KolvaCpp::MultiplexAccess;
using KolvaCpp::NetworkAccess;
using KolvaCpp::StringTree;
using KolvaCpp::Url;
using KolvaCpp::Volume;
using KolvaTest::KolvaFilePtr;

namespace {

const char* const kFields = "data 1*uint16 + mask 1*uint8 bitfield";
const char* const kBits = "V0101010101010101";  // 256 x 256, 16 blocks of 4096 samples
const int64_t kBlockBytes = 8192 + 512;         // largest samples + largest bitmask of one block

class AccessConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = dir.file("source.idx");
    ASSERT_TRUE(KolvaTest::createDataset(source, "0 255 0 255", kFields, kBits, 12, 4));
    ASSERT_TRUE(KolvaTest::fillDataset(source));
    volume = std::make_shared<Volume>();
    ASSERT_TRUE(volume->setFile(KolvaOpen(source.c_str())));
    volume->url = Url("file://" + source);
    app.clearLog();
  }

  Access::Ptr build(const std::string& xml, const AccessContext& context = AccessContext()) {
    StringTree::Ptr node = StringTree::fromXml(xml);
    EXPECT_TRUE(node) << xml;
    return createAccess(node, volume, volume->url, context);
  }
  std::string fileUrl(const std::string& name) { return "file://" + dir.file(name); }

  // Reads block n of field fi through a; true when it answered 1 with the
  // bytes the source was filled with.
  bool readsBack(Access& a, int fi, uint64_t n) {
    KolvaField* f = &volume->vf->fields[fi];
    std::vector<uint8_t> data(size_t(f->blockdim), 0), mask(size_t(f->bitfielddim), 0);
    int32_t format = -1;
    int r = a.readBlock('r', f, 0, n << 12, (n + 1) << 12, &format,
                        KolvaMakeQueryBuffers(int64_t(data.size()), data.data(), int64_t(mask.size()),
                                              mask.empty() ? nullptr : mask.data()));
    return r == 1 && data == KolvaTest::blockSamples(f, fi, n) && mask == KolvaTest::blockBitmask(f, fi, n);
  }

  KolvaTest::TestApplication app;
  KolvaTest::TempDir dir;
  std::string source;
  Volume::Ptr volume;
};

TEST_F(AccessConfigTest, NodesThatDescribeNoAccess) {
  for (const char* xml : {"<access/>", "<access type=\"\"/>", "<access type=\"Disk\"/>",
                          "<access type=\"LRUAM\"/>", "<access type=\"cache\"/>"}) {
    EXPECT_FALSE(build(xml)) << xml;
  }
  StringTree::Ptr disk = StringTree::fromXml("<access type=\"disk\"/>");
  EXPECT_FALSE(createAccess(nullptr, volume, volume->url));
  EXPECT_FALSE(createAccess(disk, nullptr, volume->url));
  EXPECT_FALSE(createAccess(disk, std::make_shared<Volume>(), volume->url));
  EXPECT_TRUE(createAccess(disk, volume, volume->url));
}

TEST_F(AccessConfigTest, LruamIsTheOneSharedCache) {
  EXPECT_FALSE(build("<access type=\"lruam\"/>"));  // the converter shares no cache

  Access::Ptr slot;
  AccessContext context;
  context.ramCache = &slot;
  Access::Ptr first = build("<access type=\"lruam\" name=\"ram\"/>", context);
  auto cache = std::dynamic_pointer_cast<LRURamAccess>(first);
  ASSERT_TRUE(cache);
  EXPECT_EQ(slot, first);
  EXPECT_EQ(cache->name, "ram");
  EXPECT_EQ(cache->record->bitsperblock, 12);       // the data set's
  EXPECT_EQ(cache->available, int64_t(128) << 20);  // "128mb"
  EXPECT_EQ(cache->maxBlocks, (int64_t(128) << 20) / kBlockBytes);
  EXPECT_TRUE(cache->canRead() && cache->canWrite());

  Access::Ptr second = build("<access type=\"lruam\" available=\"1kb\" name=\"other\"/>", context);
  EXPECT_EQ(second, first);
  EXPECT_EQ(cache->available, int64_t(128) << 20);
  EXPECT_EQ(cache->name, "ram");

  // Another data set gets the same cache and is known to it: its blocks are
  // kept, apart from the first data set's.
  auto other = std::make_shared<Volume>();
  ASSERT_TRUE(other->setFile(KolvaOpen(source.c_str())));
  other->url = Url("file://" + dir.file("other.idx"));
  EXPECT_EQ(createAccess(StringTree::fromXml("<access type=\"lruam\"/>"), other, other->url, context), first);
  std::vector<uint8_t> block(8192, 7);
  KolvaQueryBuffers buffers = KolvaMakeQueryBuffers(8192, block.data(), 0, nullptr);
  EXPECT_EQ(cache->writeBlock('w', &other->vf->fields[0], 0, 0, 4096, 0, buffers), 1);
  EXPECT_TRUE(cache->contains(&other->vf->fields[0], 0, 0));
  EXPECT_FALSE(cache->contains(&volume->vf->fields[0], 0, 0));

  // After the viewer empties the slot the next node makes a new cache, with
  // a 64-bit budget.
  slot.reset();
  auto big = std::dynamic_pointer_cast<LRURamAccess>(
      build("<access type=\"lruam\" available=\"4gb\" bitsperblock=\"10\" chmod=\"r\"/>", context));
  ASSERT_TRUE(big);
  EXPECT_NE(big, cache);
  EXPECT_EQ(big->available, int64_t(4) << 30);
  EXPECT_EQ(big->maxBlocks, (int64_t(4) << 30) / (2048 + 128));
  EXPECT_EQ(big->record->bitsperblock, 10);
  EXPECT_FALSE(big->canWrite());
}

TEST_F(AccessConfigTest, DiskNodeOpensItsLocalFile) {
  auto disk = std::dynamic_pointer_cast<DiskAccess>(
      build("<access type=\"disk\" url=\"" + fileUrl("source.idx") + "\" chmod=\"r\" name=\"src\"/>"));
  ASSERT_TRUE(disk);
  EXPECT_TRUE(disk->isShared());
  EXPECT_EQ(disk->name, "src");
  EXPECT_TRUE(disk->canRead());
  EXPECT_FALSE(disk->canWrite());
  EXPECT_EQ(disk->record->bitsperblock, 12);
  EXPECT_TRUE(readsBack(*disk, 1, 9));

  // A "url" that is not a URL is ignored: the data set's own is used.
  auto fallback = std::dynamic_pointer_cast<DiskAccess>(build("<access type=\"disk\" url=\"source.idx\"/>"));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->vf, disk->vf);
}

TEST_F(AccessConfigTest, DiskNodeOpensOnlyFileUrls) {
  // A data set opened from a server: its URL reaches the disk node.
  volume->url = Url("http://127.0.0.1:9/mod_kolva?dataset=remote");
  EXPECT_FALSE(build("<access type=\"disk\"/>"));
  std::string log = app.logText();
  EXPECT_NE(log.find("QUERY ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("disk access needs a file url, not \"http://127.0.0.1:9/mod_kolva?dataset=remote\""),
            std::string::npos)
      << log;
  app.clearLog();
  EXPECT_FALSE(build("<access type=\"disk\" url=\"http://127.0.0.1:9/x.idx\"/>"));
  EXPECT_NE(app.logText().find("disk access needs a file url"), std::string::npos);
}

TEST_F(AccessConfigTest, DiskCacheIsCreatedWithTheSourceLayout) {
  std::string cache = dir.file("cache/cache.idx");
  ASSERT_FALSE(KolvaTest::fileExists(cache));
  auto disk =
      std::dynamic_pointer_cast<DiskAccess>(build("<access type=\"disk\" url=\"file://" + cache + "\"/>"));
  ASSERT_TRUE(disk);
  ASSERT_TRUE(KolvaTest::fileExists(cache));
  KolvaFilePtr made(KolvaOpen(cache.c_str()));
  ASSERT_TRUE(made);
  const KolvaFile* src = volume->vf;
  EXPECT_TRUE(KolvaBoxEqual(made->box, src->box));
  EXPECT_STREQ(made->bitmask_pattern, src->bitmask_pattern);
  EXPECT_EQ(made->bitsperblock, src->bitsperblock);
  EXPECT_EQ(made->blocksperfile, src->blocksperfile);
  EXPECT_EQ(KolvaCpp::describeFields(made.get()), KolvaCpp::describeFields(src));
  EXPECT_EQ(made->version, 6);
  // Its block files lie beside it, whatever the source's template says.
  EXPECT_EQ(std::string(made->filename_template).rfind(dir.file("cache/"), 0), 0u) << made->filename_template;

  // Empty until something is written; a second configuration opens it.
  EXPECT_FALSE(readsBack(*disk, 0, 1));
  EXPECT_TRUE(build("<access type=\"disk\" url=\"file://" + cache + "\"/>"));
}

TEST_F(AccessConfigTest, FieldDescriptionsOfACreatedCache) {
  KolvaFilePtr f = KolvaTest::parseHeader(
      KolvaTest::headerText("0 15 0 15", "data 1*uint8 compressed + mask 1*uint8", "V01010101", 4, 4));
  ASSERT_TRUE(f);
  EXPECT_EQ(KolvaCpp::describeFields(f.get()), "data 1*uint8 compressed+ mask 1*uint8 ");
}

TEST_F(AccessConfigTest, VerboseDiskAccessComesFromTheViewerConfiguration) {
  AccessContext context;
  context.config = StringTree::fromXml("<viewer verbose-disk-access=\"1\"/>");
  Access::Ptr disk = build("<access type=\"disk\" url=\"" + fileUrl("source.idx") + "\"/>", context);
  ASSERT_TRUE(disk);
  EXPECT_TRUE(readsBack(*disk, 0, 7));
  EXPECT_NE(app.logText().find("Request to read block(7)"), std::string::npos) << app.logText();
}

TEST_F(AccessConfigTest, FilterNodeWithFromAndToPassesExactlyThatRange) {
  Access::Ptr a = build(
      "<access type=\"filter\" name=\"f\"><condition from=\"4096\" to=\"12288\"/>"
      "<access type=\"disk\" url=\"" +
      fileUrl("source.idx") + "\"/></access>");
  auto filter = std::dynamic_pointer_cast<FilterAccess>(a);
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->name, "f");
  ASSERT_EQ(filter->conditions.size(), 1u);
  EXPECT_EQ(filter->conditions[0].step, 8192u);
  EXPECT_EQ(filter->conditions[0].full, 8192u);
  EXPECT_EQ(filter->record->bitsperblock, 12);
  EXPECT_FALSE(readsBack(*filter, 0, 0));
  EXPECT_TRUE(readsBack(*filter, 0, 1));
  EXPECT_TRUE(readsBack(*filter, 0, 2));
  EXPECT_FALSE(readsBack(*filter, 0, 3));

  auto windows = std::dynamic_pointer_cast<FilterAccess>(build(
      "<access type=\"filter\"><access type=\"disk\"/><condition from=\"0\" to=\"65536\" step=\"16384\" "
      "full=\"4096\"/><condition from=\"8192\" to=\"12288\"/></access>"));
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->conditions.size(), 2u);
  EXPECT_TRUE(readsBack(*windows, 0, 4));   // window at 16384
  EXPECT_FALSE(readsBack(*windows, 0, 5));  // in a gap
  EXPECT_TRUE(readsBack(*windows, 0, 2));   // the second condition

  // No inner access, no filter.
  EXPECT_FALSE(build("<access type=\"filter\"><condition from=\"0\" to=\"4096\"/></access>"));
  EXPECT_FALSE(build("<access type=\"filter\"><access type=\"none\"/></access>"));
}

TEST_F(AccessConfigTest, NetworkNodeDefaults) {
  volume->url = Url("http://127.0.0.1:9/mod_kolva?dataset=remote%20set");
  auto net = std::dynamic_pointer_cast<NetworkAccess>(build("<access type=\"network\" name=\"server\"/>"));
  ASSERT_TRUE(net);
  EXPECT_EQ(net->name, "server");
  EXPECT_EQ(net->compression, "zip");
  EXPECT_EQ(net->record->bitsperblock, 12);
  EXPECT_TRUE(net->canRead() && net->canWrite());
  EXPECT_EQ(net->maxConnectedSocket, 1);
  EXPECT_TRUE(net->socket);
  EXPECT_FALSE(net->pool);
  EXPECT_TRUE(net->verbose);
  EXPECT_EQ(net->url.hostname, "127.0.0.1");
  EXPECT_EQ(net->url.port, 9);
  EXPECT_EQ(net->dataset, "remote set");

  auto own = std::dynamic_pointer_cast<NetworkAccess>(
      build("<access type=\"network\" url=\"http://127.0.0.1:7/mod_kolva?dataset=other\" compression=\"\" "
            "bitsperblock=\"14\" chmod=\"r\" verbose=\"0\"/>"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->compression, "");
  EXPECT_EQ(own->record->bitsperblock, 14);
  EXPECT_FALSE(own->canWrite());
  EXPECT_FALSE(own->verbose);
  EXPECT_EQ(own->url.port, 7);
  EXPECT_EQ(own->dataset, "other");

  // A multiplexer over the three takes the smallest bitsperblock.
  Access::Ptr slot;
  AccessContext context;
  context.ramCache = &slot;
  auto m = std::dynamic_pointer_cast<MultiplexAccess>(build(
      "<access type=\"multiplex\"><access type=\"lruam\" bitsperblock=\"14\"/><access type=\"disk\" url=\"" +
          fileUrl("c.idx") + "\"/><access type=\"network\" bitsperblock=\"10\"/></access>",
      context));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->childs.size(), 3u);
  EXPECT_EQ(m->record->bitsperblock, 10);
}

TEST_F(AccessConfigTest, MultiplexLeavesOutChildrenThatGiveNoAccess) {
  auto m = std::dynamic_pointer_cast<MultiplexAccess>(build(
      "<access type=\"multiplex\" chmod=\"r\" name=\"m\"><access type=\"bogus\"/><access type=\"lruam\"/>"
      "<access type=\"disk\"/><note/></access>"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "m");
  EXPECT_EQ(m->childs.size(), 1u);
  EXPECT_FALSE(m->canWrite());
  EXPECT_TRUE(readsBack(*m, 1, 2));
}

// The chain a viewer configures in front of a slow source: a RAM cache, a
// local disk cache, then the source (here the local source data set).
class MultiplexChainTest : public AccessConfigTest {
 protected:
  std::string chainXml(int64_t ramBlocks, bool withSource) {
    std::string xml = "<access type=\"multiplex\"><access type=\"lruam\" available=\"" +
                      std::to_string(ramBlocks * kBlockBytes) + "\"/><access type=\"disk\" url=\"" +
                      fileUrl("cache/cache.idx") + "\"/>";
    if (withSource) xml += "<access type=\"disk\" chmod=\"r\" url=\"" + fileUrl("source.idx") + "\"/>";
    return xml + "</access>";
  }
  std::shared_ptr<MultiplexAccess> chain(int64_t ramBlocks, bool withSource) {
    context.ramCache = &slot;
    return std::dynamic_pointer_cast<MultiplexAccess>(build(chainXml(ramBlocks, withSource), context));
  }
  LRURamAccess& ram() { return *std::dynamic_pointer_cast<LRURamAccess>(slot); }

  Access::Ptr slot;
  AccessContext context;
};

TEST_F(MultiplexChainTest, FirstReadFillsTheCachesThenTheDiskCacheAloneServes) {
  {
    auto m = chain(4, true);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->childs.size(), 3u);
    EXPECT_EQ(m->record->bitsperblock, 12);
    for (uint64_t n = 0; n < 16; ++n) ASSERT_TRUE(readsBack(*m, 0, n)) << n;
    EXPECT_EQ(m->childs[2]->record->rhit, 16);  // every block came from the source
    EXPECT_EQ(m->endIO(), 1);

    // The RAM cache kept the four most recently used blocks.
    KolvaField* f = &volume->vf->fields[0];
    EXPECT_EQ(ram().getNumberOfBlocks(), 4);
    for (uint64_t n = 0; n < 16; ++n) EXPECT_EQ(ram().contains(f, 0, n << 12), n >= 12) << n;

    // A hit moves block 12 to the front: the next miss evicts 13.
    EXPECT_TRUE(readsBack(*m, 0, 12));
    EXPECT_EQ(ram().record->rhit, 17);
    EXPECT_EQ(ram().record->rok, 4096 * 2 + int64_t(0));
    EXPECT_TRUE(readsBack(*m, 0, 3));  // from the disk cache now
    EXPECT_EQ(m->childs[2]->record->rhit, 16);
    EXPECT_FALSE(ram().contains(f, 0, 13 << 12));
    EXPECT_TRUE(ram().contains(f, 0, 12 << 12));
    EXPECT_TRUE(ram().contains(f, 0, 3 << 12));

    app.clearLog();
    m->printInfo();
    std::string log = app.logText();
    EXPECT_NE(log.find("MULTIPLEX  INFO nchilds(3)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("   LRURAM  INFO used(4/4 34kb/34kb) maxblockdim+maxbitfielddim(8.5kb)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("     DISK  INFO rhit(17) rok(8kb) rfail(128kb) rtime("), std::string::npos)
        << log;  // the cache
    EXPECT_NE(log.find("     DISK  INFO whit(16) wok(128kb) wfail(0) wtime("), std::string::npos) << log;
    EXPECT_NE(log.find("     DISK  INFO rhit(16) rok(128kb) rfail(0) rtime("), std::string::npos)
        << log;  // the source
  }
  // The source left out: the disk cache serves identical samples.
  slot.reset();
  auto m = chain(4, false);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->childs.size(), 2u);
  for (uint64_t n = 0; n < 16; ++n) EXPECT_TRUE(readsBack(*m, 0, n)) << n;
  EXPECT_EQ(m->childs[1]->record->rhit, 16);
  EXPECT_EQ(m->childs[1]->record->rfail, 0);
}

TEST_F(MultiplexChainTest, ThreadsReadThroughOneRamCacheAndOneCacheFile) {
  // One chain per query thread, all made on this thread as the viewer makes
  // them: one shared RAM cache, one disk cache file, one source.
  const int threads = 8;
  std::vector<std::shared_ptr<MultiplexAccess>> chains;
  for (int t = 0; t < threads; ++t) chains.push_back(chain(6, true));
  for (auto& c : chains) ASSERT_TRUE(c);
  std::vector<int> bad(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(500 + t);
      for (int i = 0; i < 300; ++i) {
        if (!readsBack(*chains[t], int(rng() % 2), rng() % 16)) ++bad[t];
        if (i % 25 == 24 && chains[t]->endIO() != 1) ++bad[t];
        if (i % 100 == 0) chains[t]->printInfo();
      }
      if (chains[t]->endIO() != 1) ++bad[t];
    });
  }
  for (std::thread& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
  EXPECT_LE(ram().getNumberOfBlocks(), 6);
  chains.clear();
  slot.reset();

  // Every block read went into the cache file whole and readable.
  std::string cache = dir.file("cache/cache.idx");
  KolvaFile* vf = KolvaOpen(cache.c_str());
  ASSERT_NE(vf, nullptr);
  DiskAccess check(vf, "r", true, false);
  int stored = 0;
  for (int fi = 0; fi < 2; ++fi) {
    for (uint64_t n = 0; n < 16; ++n) stored += readsBack(check, fi, n) ? 1 : 0;
  }
  EXPECT_EQ(stored, 32);  // 2400 random reads touch every block
}

}  // namespace

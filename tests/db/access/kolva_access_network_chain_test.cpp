// The network leg of an access chain built from configuration: a data set
// opened from the loopback data server, read by the query engine through
// [lruam, disk cache, network]. The first read comes from the server and
// fills the cache file; with the server stopped the disk cache alone serves
// the same samples. Reports may come from another thread meanwhile.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/access/kolva_access_config.h"
#include "db/access/kolva_access_disk.h"
#include "db/access/kolva_access_multiplex.h"
#include "db/access/kolva_access_network.h"
#include "db/kolva_volume.h"
#include "kernel/core/kolva_stringtree.h"
#include "kolvaio/kolva_query.h"
#include "tests/support/kolva_test_data_server.h"
#include "tests/support/kolva_test_datasets.h"
#include "tests/support/kolva_test_log.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;
using KolvaTest::TestDataServer;

namespace {

class NetworkChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = dir.file("source.idx");
    ASSERT_TRUE(KolvaTest::createDataset(source, "0 63 0 63 0 15",
                                         "data 1*uint16 + mask 1*uint8 bitfield + vel 3*float32",
                                         "V0120120120120101", 10, 8));
    ASSERT_TRUE(KolvaTest::fillDataset(source));
    ASSERT_TRUE(server.addDataset("remote set", source));
    ASSERT_TRUE(server.start());

    // The viewer's way: the header comes from the server.
    volume = std::make_shared<Volume>();
    volume->url = Url(server.url("remote%20set"));
    ASSERT_TRUE(volume->setFile(readidx(volume->url)));
  }

  std::shared_ptr<MultiplexAccess> chain(int connections) {
    context.ramCache = &slot;
    std::string xml =
        "<access type=\"multiplex\"><access type=\"lruam\" available=\"64kb\"/>"
        "<access type=\"disk\" url=\"file://" +
        dir.file("cache/cache.idx") + "\"/><access type=\"network\" maxConnectedSocket=\"" +
        std::to_string(connections) + "\" verbose=\"0\"/></access>";
    return std::dynamic_pointer_cast<MultiplexAccess>(
        createAccess(StringTree::fromXml(xml), volume, volume->url, context));
  }

  // The whole box of one field at levels 0..maxh, read by the query engine
  // through access; empty when the query did not finish.
  std::string readAll(KolvaFile* file, KolvaAccess* access, const char* name) {
    KolvaField* f = KolvaFindField(file, name);
    KolvaQuery* q = KolvaCreateQuery(file, file->box, file->maxh, 0, file->maxh);
    EXPECT_NE(q, nullptr);
    if (!q) return std::string();
    std::string bytes(size_t(KolvaGetNumBytes(f->dtype, f->ndtype, q->totsamples)), '\0');
    std::string bits(f->bitfield ? size_t((q->totsamples + 7) / 8) : 0, '\0');
    KolvaQueryBuffers b = KolvaMakeQueryBuffers(
        int64_t(bytes.size()), reinterpret_cast<uint8_t*>(&bytes[0]), int64_t(bits.size()),
        bits.empty() ? nullptr : reinterpret_cast<uint8_t*>(&bits[0]));
    int status = KolvaReadQuery(file, access, q, f, 0, b);
    KolvaFreeQuery(file, q);
    return status == KOLVA_QUERY_FINISHED ? bytes + bits : std::string();
  }
  // The same read straight from the source's block files.
  std::string readSource(const char* name) {
    KolvaFile* file = KolvaOpen(source.c_str());
    DiskAccess disk(file, "r", true, false);
    return readAll(file, disk.record, name);
  }

  KolvaTest::TestApplication app;
  KolvaTest::TempDir dir;
  std::string source;
  TestDataServer server;
  Volume::Ptr volume;
  Access::Ptr slot;
  AccessContext context;
};

TEST_F(NetworkChainTest, FirstReadFillsTheCacheFileThenTheCacheAloneServes) {
  const char* const fields[] = {"data", "mask", "vel"};
  std::vector<std::string> expected;
  for (const char* name : fields) expected.push_back(readSource(name));
  const int64_t blocks = int64_t(KolvaTest::numberOfBlocks(volume->vf));

  for (int connections : {1, 4}) {
    SCOPED_TRACE(connections);
    // A server, a data set opened from it and a cache file of their own.
    TestDataServer own;
    ASSERT_TRUE(own.addDataset("remote set", source));
    ASSERT_TRUE(own.start());
    auto opened = std::make_shared<Volume>();
    opened->url = Url(own.url("remote%20set"));
    ASSERT_TRUE(opened->setFile(readidx(opened->url)));
    KolvaTest::TempDir cacheDir;
    std::string cache = cacheDir.file("cache.idx");
    auto build = [&] {
      context.ramCache = &slot;
      std::string xml =
          "<access type=\"multiplex\"><access type=\"lruam\" available=\"64kb\"/>"
          "<access type=\"disk\" url=\"file://" +
          cache + "\"/><access type=\"network\" maxConnectedSocket=\"" + std::to_string(connections) +
          "\" verbose=\"0\"/></access>";
      return std::dynamic_pointer_cast<MultiplexAccess>(
          createAccess(StringTree::fromXml(xml), opened, opened->url, context));
    };

    {
      auto m = build();
      ASSERT_TRUE(m);
      ASSERT_EQ(m->childs.size(), 3u);
      auto net = std::dynamic_pointer_cast<NetworkAccess>(m->childs[2]);
      ASSERT_TRUE(net);
      EXPECT_EQ(bool(net->pool), connections > 1);
      for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(readAll(opened->vf, m->record, fields[i]) == expected[i]) << fields[i];
      // Every block of the three fields came from the server once, and went
      // into the disk cache.
      EXPECT_EQ(net->record->rhit, 3 * blocks);
      EXPECT_EQ(net->record->rfail, 0);
      EXPECT_EQ(own.requestCount(), int(1 + 3 * blocks));  // readidx, then the blocks
      EXPECT_LE(own.maxOpenConnections(), connections);
      EXPECT_EQ(m->childs[1]->record->whit, 3 * blocks);
    }
    slot.reset();

    // The cache file, read on its own, holds what the server sent.
    ASSERT_TRUE(KolvaTest::fileExists(cache));
    {
      KolvaFile* file = KolvaOpen(cache.c_str());
      ASSERT_NE(file, nullptr);
      DiskAccess disk(file, "r", true, false);
      for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(readAll(file, disk.record, fields[i]) == expected[i]);
    }

    // Server gone: the same chain, a new RAM cache, the same samples.
    own.stop();
    {
      auto m = build();
      ASSERT_TRUE(m);
      for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(readAll(opened->vf, m->record, fields[i]) == expected[i]) << fields[i];
      EXPECT_EQ(m->childs[2]->record->rhit, 0);  // the network was never asked
      EXPECT_EQ(m->childs[1]->record->rfail, 0);
    }
    slot.reset();
  }
}

TEST_F(NetworkChainTest, FailedBlocksAreSkippedAndNotCached) {
  KolvaTest::DataFault f;
  f.kind = KolvaTest::DataFault::NotFound;
  f.action = "hzdata";
  f.count = 2;
  server.setFault(f);
  auto m = chain(4);
  ASSERT_TRUE(m);
  std::string partial = readAll(volume->vf, m->record, "data");
  EXPECT_FALSE(partial.empty());  // the query finishes without the two blocks
  EXPECT_FALSE(partial == readSource("data"));
  EXPECT_EQ(m->childs[2]->record->rfail, 2 * 2048);
  EXPECT_EQ(m->childs[1]->record->whit, int64_t(KolvaTest::numberOfBlocks(volume->vf)) - 2);

  // Asked again, the two missing blocks come from the server, the rest from
  // the caches.
  int before = server.requestCount();
  EXPECT_TRUE(readAll(volume->vf, m->record, "data") == readSource("data"));
  EXPECT_EQ(server.requestCount() - before, 2);
}

// A report asked for on another thread (the viewer's statistics key) while
// the query engine reads through the access on its own: every access of the
// chain, the pool of connections among them, and a plain disk access, whose
// statistics the storage library keeps itself. The samples read are those
// stored.
TEST_F(NetworkChainTest, ReportsOnAnotherThreadWhileTheEngineReads) {
  struct Case {
    const char* what;
    int connections;  // 0: a plain disk access over the source
    const char* field;
  } cases[] = {
      {"plain disk access", 0, "data"}, {"chain, one connection", 1, "data"}, {"chain, a pool", 4, "vel"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KolvaFile* file = volume->vf;
    Access::Ptr access;
    if (c.connections == 0) {
      file = KolvaOpen(source.c_str());
      access = std::make_shared<DiskAccess>(file, "r", true, false);
    } else {
      access = chain(c.connections);
    }
    ASSERT_TRUE(access);
    std::string got;
    std::thread reader([&] { got = readAll(file, access->record, c.field); });
    for (int i = 0; i < 20; ++i) access->printInfo();
    reader.join();
    EXPECT_EQ(got, readSource(c.field));
  }
}

}  // namespace

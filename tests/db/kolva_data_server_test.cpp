// The loopback test data server itself, spoken to with plain sockets as the
// clients of the protocol speak to it: blocks of a data set on disk, the
// sessions, and the passes of the action "query" against the same queries
// run locally through the storage library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/core/kolva_geometry.h"
#include "kernel/net/kolva_socket.h"
#include "kolvaio/kolva_query.h"
#include "tests/support/kolva_test_data_server.h"
#include "tests/support/kolva_test_datasets.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;
using KolvaTest::TestDataServer;

namespace {

struct Reply {
  HttpResponse head{0};
  std::string body;
};

class DataServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("ds.idx");
    // The tests pick fields by index and rely on this order: 0 is plain, 1 carries a bitmask, 2
    // has format 1. The 14 digits after the V go with the maxh of 14 used in the queries.
    ASSERT_TRUE(KolvaTest::createDataset(path, "0 31 0 31 0 7",
                                         "data 1*uint8 + mask 1*uint16 bitfield + rows 1*uint8 format(1)",
                                         "V01201201201201", 8, 4));
    ASSERT_TRUE(KolvaTest::fillDataset(path));
    local.reset(KolvaOpen(path.c_str()));
    ASSERT_TRUE(local);
    // An access of the test's own, so that expected values are read without going through the
    // server.
    disk = KolvaCreateAccess(local.get(), 0);
    ASSERT_NE(disk, nullptr);
    ASSERT_TRUE(server.addDataset("ds", path));
    ASSERT_TRUE(server.start());
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT in SetUp failed, and disk may then still be null. The
    // access is closed and freed here because local, the data set it was made from, is released
    // later with the other members.
    if (disk) {
      disk->close(disk);
      KolvaFreeAccess(disk);
    }
  }

  // One request on its own connection; the body by its "Content-Length".
  Reply exchange(const std::map<std::string, std::string>& params) {
    Reply reply;
    Socket socket(5000);
    HttpRequest request("/mod_kolva", "GET");
    request.params = params;
    // A failed connection does not fail the test here. The reply goes back with an empty body, and
    // the caller has to notice by checking the head.
    if (!socket.open("127.0.0.1", server.port()) || !socket.writeRequest(request)) return reply;
    reply.head = socket.readResponse();
    int64_t length = reply.head.getContentLength(int64_t(1) << 24);
    if (length > 0) {
      // The string must have its full size first, as transfer writes straight into its memory.
      reply.body.resize(size_t(length));
      // A body that did not arrive in full is emptied, so that no test compares a partly filled
      // buffer.
      if (!socket.transfer(&reply.body[0], 0, length, "rb")) reply.body.clear();
    }
    return reply;
  }
  std::string session() {
    Reply r = exchange({{"action", "createsession"}});
    // Empty when the answer has no session header.
    return r.head.getHeader("session", "");
  }

  // The samples and bitmask of a query run here, through our own disk access.
  std::string localPass(KolvaQuery* q, KolvaField* field) {
    std::string data(size_t(KolvaGetNumBytes(field->dtype, field->ndtype, q->totsamples)), '\0');
    // A field without a bitmask gets an empty string here and a null pointer with size 0 below.
    std::string bits(field->bitfield ? size_t(KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, q->totsamples)) : 0, '\0');
    KolvaQueryBuffers b = KolvaMakeQueryBuffers(
        int64_t(data.size()), reinterpret_cast<uint8_t*>(&data[0]), int64_t(bits.size()),
        bits.empty() ? nullptr : reinterpret_cast<uint8_t*>(&bits[0]));
    EXPECT_EQ(KolvaReadQuery(local.get(), disk, q, field, 0, b), KOLVA_QUERY_FINISHED);
    // Samples first, then bitmask, the same layout as the body of an answer, so the two can be
    // compared as whole strings.
    return data + bits;
  }
  // The body of an answer with its compressed parts decoded.
  std::string decoded(const Reply& r, KolvaField* field, KolvaPoint dims, int64_t samples) {
    std::string codec = r.head.getHeader("kolva-compression", "");
    // The two size headers split the body: the first c bytes are the samples, the m bytes after
    // them the bitmask.
    size_t c = size_t(std::stoll(r.head.getHeader("kolva-buffer-size", "0")));
    size_t m = size_t(std::stoll(r.head.getHeader("kolva-bitfield-size", "0")));
    EXPECT_EQ(c + m, r.body.size());
    if (codec.empty()) return r.body;
    auto part = [&](const std::string& bytes, const char* name, KolvaDType dtype, int32_t ndtype,
                    int64_t raw) {
      // A part that already has its raw length is taken as sent uncompressed. This also covers a
      // field without a bitmask, where both lengths are 0 and there is nothing to decode.
      if (int64_t(bytes.size()) == raw) return bytes;
      std::string out(size_t(raw), '\0');
      // Goes in as the room in the output and comes back as the number of bytes written.
      int32_t produced = int32_t(raw);
      EXPECT_EQ(KolvaDecompress(name, dtype, ndtype, dims, int32_t(bytes.size()),
                                reinterpret_cast<const uint8_t*>(bytes.data()), &produced,
                                reinterpret_cast<uint8_t*>(&out[0])),
                1);
      EXPECT_EQ(produced, raw);
      return out;
    };
    // Raw sizes follow from the sample count: 256 samples of one uint8 take 256 bytes, and their
    // bitmask takes 32.
    int64_t rawData = KolvaGetNumBytes(field->dtype, field->ndtype, samples);
    int64_t rawBits = field->bitfield ? KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, samples) : 0;
    // The codec from the header applies to the samples only; the bitmask part is decoded as "zip"
    // whatever that header names.
    return part(r.body.substr(0, c), codec.c_str(), field->dtype, field->ndtype, rawData) +
           part(r.body.substr(c), "zip", KOLVA_DTYPE_BIT, 1, rawBits);
  }

  // Members are destroyed in reverse order, so the server goes before the data set and the
  // directory it serves from. Keep dir above local and server.
  KolvaTest::TestApplication app;
  KolvaTest::TempDir dir;
  std::string path;
  KolvaTest::KolvaFilePtr local;
  KolvaAccess* disk = nullptr;
  TestDataServer server;
};

TEST_F(DataServerTest, ReadidxAnswersTheHeaderFile) {
  Reply r = exchange({{"action", "readidx"}, {"dataset", "ds"}});
  EXPECT_EQ(r.head.status, 200);
  EXPECT_EQ(r.body, KolvaTest::readFile(path));
  EXPECT_EQ(r.head.getHeader("kolva-svn-revision", ""), "8746");
  // An unknown data set and an unknown action are both answered with 404.
  EXPECT_EQ(exchange({{"action", "readidx"}, {"dataset", "nope"}}).head.status, 404);
  EXPECT_EQ(exchange({{"action", "other"}, {"dataset", "ds"}}).head.status, 404);
}

TEST_F(DataServerTest, HzdataAnswersTheBlocksOnDisk) {
  uint64_t blocks = KolvaTest::numberOfBlocks(local.get());
  for (int fi = 0; fi < 3; ++fi) {
    KolvaField* f = &local->fields[fi];
    for (const char* codec : {"", "zip"}) {
      for (uint64_t n = 0; n < blocks; ++n) {
        // A block holds 256 samples and the end of the range is exclusive, so block 1 is asked for
        // as 256 to 512.
        Reply r = exchange({{"action", "hzdata"},
                            {"compression", codec},
                            {"dataset", "ds"},
                            {"field", f->name},
                            {"from", std::to_string(n * 256)},
                            {"time", "0"},
                            {"to", std::to_string((n + 1) * 256)}});
        ASSERT_EQ(r.head.status, 200);
        KolvaPoint dims = KolvaGetHzRangeDims(local.get(), n * 256, (n + 1) * 256);
        EXPECT_EQ(
            r.head.getHeader("kolva-nsamples", ""),
            std::to_string(dims[0]) + " " + std::to_string(dims[1]) + " " + std::to_string(dims[2]) + " 1 1");
        EXPECT_EQ(r.head.getHeader("kolva-format", ""), fi == 2 ? "1" : "0");
        // The expected bytes come from the test data helpers and not from a read of the disk, so
        // an error in reading cannot hide on both sides.
        std::vector<uint8_t> d = KolvaTest::blockSamples(f, fi, n), b = KolvaTest::blockBitmask(f, fi, n);
        std::string expected(d.begin(), d.end());
        expected.append(b.begin(), b.end());
        if (*codec) {
          EXPECT_EQ(r.head.getHeader("kolva-compression", ""), codec);
          EXPECT_EQ(decoded(r, f, dims, 256), expected) << f->name << " " << n;
        } else {
          // The default makes a missing header and an explicit "none" count as the same.
          EXPECT_EQ(r.head.getHeader("kolva-compression", "none"), "none");
          EXPECT_EQ(r.body, expected) << f->name << " " << n;
        }
      }
    }
  }
  // Ranges that are no part of one block, and unknown fields.
  for (auto range : std::vector<std::pair<std::string, std::string>>{
           {"0", "257"}, {"100", "300"}, {"256", "256"}, {"x", "256"}, {"-256", "0"}}) {
    // With 256 samples to a block, 0 to 257 runs one past the first block, 100 to 300 crosses the
    // border at 256, and 256 to 256 is empty.
    EXPECT_EQ(exchange({{"action", "hzdata"},
                        {"dataset", "ds"},
                        {"field", "data"},
                        {"from", range.first},
                        {"time", "0"},
                        {"to", range.second}})
                  .head.status,
              404)
        << range.first << " " << range.second;
  }
  // The range is a good one, so the 404 is owed to the field name alone.
  EXPECT_EQ(exchange({{"action", "hzdata"},
                      {"dataset", "ds"},
                      {"field", "z"},
                      {"from", "0"},
                      {"time", "0"},
                      {"to", "256"}})
                .head.status,
            404);
}

TEST_F(DataServerTest, SessionsAreNewEachTime) {
  std::string a = session(), b = session();
  EXPECT_FALSE(a.empty());
  EXPECT_NE(a, b);
  // The server lists its sessions in the order they were made, and holds no others.
  EXPECT_EQ(server.sessions(), (std::vector<std::string>{a, b}));
}

TEST_F(DataServerTest, BoxPassesMatchTheLocalQuery) {
  std::string s = session();
  KolvaField* f = &local->fields[1];
  KolvaBox box = KolvaBoxMake(3, 5, 1, 0, 0, 28, 30, 6, 0, 0);
  // Level ranges, both ends included: a coarse start, one level alone, everything up to maxh, and
  // the finest level alone.
  struct Pass {
    int fromh, toh;
  } passes[] = {{0, 9}, {10, 10}, {0, 14}, {14, 14}};
  for (const char* codec : {"", "zip"}) {
    for (const Pass& p : passes) {
      SCOPED_TRACE(std::string(codec) + " " + std::to_string(p.fromh) + ".." + std::to_string(p.toh));
      KolvaQuery* q = KolvaCreateQuery(local.get(), box, local->maxh, p.fromh, p.toh);
      ASSERT_NE(q, nullptr);
      std::string expected = localPass(q, f);
      // The box has to repeat the corners of the local query above, and both sides must use the
      // same maxh and levels, or the sample counts differ.
      Reply r = exchange({{"action", "query"},
                          {"box", Box3d(3, 5, 1, 28, 30, 6).toString()},
                          {"compression", codec},
                          {"dataset", "ds"},
                          {"debugid", "7"},
                          {"field", "mask"},
                          {"fromh", std::to_string(p.fromh)},
                          {"maxh", std::to_string(local->maxh)},
                          {"mode", "1"},
                          {"session", s},
                          {"time", "0"},
                          {"toh", std::to_string(p.toh)}});
      ASSERT_EQ(r.head.status, 200);
      EXPECT_EQ(r.head.getHeader("kolva-compression", ""), codec);
      // The query supplies the dimensions and sample count for decoding, so it can only be freed
      // after this.
      EXPECT_EQ(decoded(r, f, q->nsamples, q->totsamples), expected);
      // Sizes can be foretold only without compression. The bitmask is rounded up to whole bytes:
      // 9 samples need (9 + 7) / 8 = 2.
      if (!*codec) {
        EXPECT_EQ(r.head.getHeader("kolva-buffer-size", ""),
                  std::to_string(KolvaGetNumBytes(f->dtype, f->ndtype, q->totsamples)));
        EXPECT_EQ(r.head.getHeader("kolva-bitfield-size", ""), std::to_string((q->totsamples + 7) / 8));
      }
      KolvaFreeQuery(local.get(), q);
    }
  }
}

TEST_F(DataServerTest, PointPassMatchesTheLocalQueryOnTheSameGrid) {
  std::string s = session();
  KolvaField* f = &local->fields[0];
  // A tilted slice: origin (2, 3, 1), axes (20, 8, 0) and (0, 12, 5); the
  // grid has both ends of each axis.
  KolvaPoint n = KolvaPointFill(1);
  // The other dimensions stay 1, which gives 6 * 5 = 30 points.
  n[0] = 6, n[1] = 5;
  KolvaQuery* q = KolvaCreateLocQuery(local.get(), n, local->maxh, 0, 12);
  ASSERT_NE(q, nullptr);
  std::vector<KolvaPoint> points;
  // The first axis runs fastest, which puts the points in the order of the samples in the buffer.
  for (int v = 0; v < 5; ++v)
    for (int u = 0; u < 6; ++u) {
      KolvaPoint p = KolvaPointFill(0);
      // Dividing by 5 and 4, one less than the counts, puts the last point on the end of each
      // axis. The casts drop the fraction: u = 1, v = 1 gives (6, 7.6, 2.25) and so the point (6,
      // 7, 2).
      p[0] = int32_t(2 + 20.0 * u / 5 + 0 * v);
      p[1] = int32_t(3 + 8.0 * u / 5 + 12.0 * v / 4);
      p[2] = int32_t(1 + 0 * u + 5.0 * v / 4);
      points.push_back(p);
    }
  // The query only borrows the memory of the vector, which must stay alive and unchanged until
  // localPass has run.
  q->points = points.data();
  std::string expected = localPass(q, f);
  // The matrix query2world is written row by row. Its columns are the two axes (20, 8, 0) and (0,
  // 12, 5), then (0, 0, 1), and last the origin (2, 3, 1), so it describes the same slice as the
  // loop above.
  Reply r = exchange({{"action", "query"},
                      {"compression", ""},
                      {"dataset", "ds"},
                      {"debugid", "1"},
                      {"field", "data"},
                      {"fromh", "0"},
                      {"maxh", std::to_string(local->maxh)},
                      {"mode", "2"},
                      {"nsamples", Point3d(6, 5, 1).toString()},
                      {"query2world", "20 0 0 2 8 12 0 3 0 5 1 1 0 0 0 1"},
                      {"session", s},
                      {"time", "0"},
                      {"toh", "12"}});
  ASSERT_EQ(r.head.status, 200);
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.head.getHeader("kolva-bitfield-size", ""), "0");
  // Takes the vector's memory out of the query before the query is freed, as the vector releases
  // it itself.
  q->points = nullptr;
  KolvaFreeQuery(local.get(), q);
}

TEST_F(DataServerTest, QueriesThatCannotBeMadeAre404) {
  std::string s = session();
  std::map<std::string, std::string> good = {{"action", "query"}, {"box", "0 0 0 31 31 7"},
                                             {"compression", ""}, {"dataset", "ds"},
                                             {"field", "data"},   {"fromh", "0"},
                                             {"maxh", "14"},      {"mode", "1"},
                                             {"session", s},      {"time", "0"},
                                             {"toh", "8"}};
  // Shows that the unchanged request is accepted, so a 404 below is owed to what the loop changes.
  EXPECT_EQ(exchange(good).head.status, 200);
  std::vector<std::pair<std::string, std::string>> bad = {
      {"session", "nope"},  {"session", ""}, {"maxh", "13"},
      {"maxh", "64"},       {"toh", "15"},   {"fromh", "-1"},
      {"mode", "3"},        {"field", "x"},  {"box", "40 40 0 50 50 3"},
      {"nsamples", "0 0 0"}};
  for (const auto& change : bad) {
    // A fresh copy each time, so that one bad value does not carry over into the next request.
    auto params = good;
    params[change.first] = change.second;
    // The sample counts go with mode 2, the point query; the base request asks for a box with mode
    // 1.
    if (change.first == "nsamples") params["mode"] = "2";
    EXPECT_EQ(exchange(params).head.status, 404) << change.first << "=" << change.second;
  }
}

}  // namespace

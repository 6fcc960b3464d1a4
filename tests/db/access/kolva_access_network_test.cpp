// NetworkAccess against the loopback test data server: the request bytes,
// raw and compressed answers over one connection and over a keep-alive
// pool, every way a server can fail a block, abort and reopen, and the
// report lines.
#include "db/access/kolva_access_network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/core/kolva_clock.h"
#include "kernel/core/kolva_utils.h"
#include "tests/support/kolva_test_accesses.h"
#include "tests/support/kolva_test_data_server.h"
#include "tests/support/kolva_test_datasets.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;
using KolvaTest::DataFault;
using KolvaTest::MemoryAccess;
using KolvaTest::TestDataServer;

namespace {

// 64 x 64 samples, blocks of 256 samples (16 blocks, block 0 holding levels
// 0 to 8). Fields: plain bytes, bytes with a bitmask, three float
// components, and a filtered one.
const char* const kFields =
    "data 1*uint8 + mask 1*uint8 bitfield + vel 3*float32 + smooth 1*uint16 filter(identity)";
// 2^8 = 256 samples per block, and 64 x 64 = 4096 samples make 4096 / 256 = 16 blocks. The three
// constants and the box in SetUp() have to change together.
constexpr int kBits = 8;
constexpr uint64_t kBlock = uint64_t(1) << kBits;
constexpr int kBlocks = 16;
// A whole number that a float holds exactly, so the time written into the request finds the block
// stored under it.
constexpr double kTime = 3;

// Bytes that zip makes smaller for even blocks, noise (which it cannot) for
// odd ones.
std::vector<uint8_t> blockBytes(uint64_t block, size_t n, int seed) {
  // The bytes depend only on block, size and seed, so a failing comparison can be repeated with
  // the same data.
  std::vector<uint8_t> bytes(n);
  uint32_t x = uint32_t(block * 2654435761u + seed);
  for (size_t i = 0; i < n; ++i) {
    if (block % 2 == 0) {
      // Runs of 32 equal bytes. Block 2 with seed 0 starts with 32 bytes of 2, then 32 bytes of 3.
      bytes[i] = uint8_t((i / 32 + block + seed) & 0xff);
    } else {
      x = x * 1103515245u + 12345u;
      // Bits 16 to 23 are taken because the lowest bits of such a generator repeat after a few
      // steps, which would let zip shrink the noise.
      bytes[i] = uint8_t(x >> 16);
    }
  }
  return bytes;
}

// The client side of a test knows the fields from local, while the server answers out of store.
// The tests then compare the received buffers with store, so both sides must come from the same
// header. One block buffer pair is shared by read(), wait() and holds().
class NetworkAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    header = KolvaTest::headerText("0 63 0 63", kFields, "V010101010101", kBits, 16);
    local = KolvaTest::parseHeader(header);
    // A failed assertion leaves SetUp() here, before local is dereferenced below.
    ASSERT_TRUE(local);
    store = std::make_shared<MemoryAccess>(kBits);
    for (int f = 0; f < local->nfields; ++f) {
      KolvaField& field = local->fields[f];
      for (uint64_t b = 0; b < kBlocks; ++b) {
        // For one block this gives 256 bytes for data and mask, 3 * 4 * 256 = 3072 for vel and 512
        // for smooth.
        size_t dataBytes = size_t(KolvaGetNumBytes(field.dtype, field.ndtype, kBlock));
        std::vector<uint8_t> bitmask;
        // Adding 100 gives the bitmask other bytes than the samples but keeps the parity, so even
        // blocks still compress and odd ones do not.
        if (field.bitfield) bitmask = blockBytes(b + 100, kBlock / 8, f);
        // Block 5 alone is stored with format 1, which lets a test see that the format comes from
        // the answer and is not just a constant 0.
        store->put(field.name, kTime, b * kBlock, (b + 1) * kBlock, blockBytes(b, dataBytes, f), bitmask,
                   b == 5 ? 1 : 0);
      }
    }
    // The name has a space on purpose: it must travel as my%20data and be found again on the
    // server.
    ASSERT_TRUE(server.addDataset("my data", header, store->record));
    ASSERT_TRUE(server.start());
  }

  KolvaField* field(const char* name) { return KolvaFindField(local.get(), name); }

  // One connection makes readBlock do the whole transfer and answer 1 or 0. More than one creates
  // a pool: readBlock then only queues and answers 2, and waitBlock hands the blocks out.
  std::shared_ptr<NetworkAccess> access(const std::string& compression, int connections,
                                        int64_t inactivityMs = Socket::kDefaultInactivityTimeout,
                                        const std::string& chmod = "r") {
    return std::make_shared<NetworkAccess>(Url(server.url("my%20data")), compression, kBits, chmod,
                                           connections, false, inactivityMs);
  }

  // Buffers for one block of the field, with a guard byte after each part.
  void prepare(const KolvaField* f) {
    dataBytes = size_t(KolvaGetNumBytes(f->dtype, f->ndtype, kBlock));
    // The expected bitmask size is 0 for a field without one, but the mask buffer is allocated at
    // full size regardless, so stray writes into it can be seen.
    maskBytes = f->bitfield ? kBlock / 8 : 0;
    data.assign(dataBytes + 1, 0xEE);
    mask.assign(kBlock / 8 + 1, 0xEE);
  }
  KolvaQueryBuffers buffers() {
    // The sizes leave out the guard bytes. The bitmask buffer is offered for every field, even one
    // that has no bitmask.
    return KolvaMakeQueryBuffers(int64_t(dataBytes), data.data(), int64_t(kBlock / 8), mask.data());
  }
  int read(NetworkAccess& a, const char* name, uint64_t block, double time = kTime) {
    KolvaField* f = field(name);
    // Refilling the buffers before each read keeps the samples of an earlier block from passing as
    // the new one.
    prepare(f);
    format = -1;
    return a.readBlock('r', f, time, block * kBlock, (block + 1) * kBlock, &format, buffers());
  }
  // Pumps until the access hands out a block or fails one; 2 after timeoutMs.
  int wait(NetworkAccess& a, const char* name, int timeoutMs = 10000) {
    KolvaField* f = field(name);
    int64_t deadline = Clock::now() + timeoutMs;
    for (;;) {
      // The pointer is set afresh in each round because waitBlock gets its address and can change
      // it.
      KolvaField* out = f;
      waitedTime = -1, waitedFrom = 1, waitedTo = 1, format = -1;
      int r = a.waitBlock('r', &out, &waitedTime, &waitedFrom, &waitedTo, &format, buffers());
      // The deadline is looked at after the call, so the access is pumped at least once even with
      // a tiny timeout. A result of 0 or 1 ends the loop at once.
      if (r != 2 || Clock::now() > deadline) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // True when the buffers hold the stored block (and the guards are intact).
  bool holds(const char* name, uint64_t block) {
    MemoryAccess::Block stored;
    if (!store->get(name, kTime, block * kBlock, (block + 1) * kBlock, &stored)) return false;
    if (std::vector<uint8_t>(data.begin(), data.begin() + long(dataBytes)) != stored.data) return false;
    // Without a bitmask maskBytes is 0, so this looks at mask[0]. With one it looks at index 32,
    // the byte just past the 256 / 8 bitmask bytes.
    if (data[dataBytes] != 0xEE || mask[maskBytes] != 0xEE) return false;
    if (maskBytes && std::vector<uint8_t>(mask.begin(), mask.begin() + long(maskBytes)) != stored.bitmask)
      return false;
    return maskBytes || mask[0] == 0xEE;  // no bitmask: not a byte written
  }

  KolvaTest::TestApplication app;
  std::string header;
  KolvaTest::KolvaFilePtr local;
  std::shared_ptr<MemoryAccess> store;
  // Members are destroyed in reverse order, so the server, which was given store's record, goes
  // away before store does. Keep it declared after store.
  TestDataServer server;
  size_t dataBytes = 0, maskBytes = 0;
  std::vector<uint8_t> data, mask;
  int32_t format = -1;
  double waitedTime = 0;
  uint64_t waitedFrom = 0, waitedTo = 0;
};

// ---------------------------------------------------------------------------
// The request

TEST_F(NetworkAccessTest, BlockRequestOnTheWire) {
  auto a = access("zip", 1);
  ASSERT_EQ(read(*a, "data", 1), 1);
  ASSERT_EQ(server.requestCount(), 1);
  // Comparing the raw bytes pins the order of the parameters, the percent-encoding of the space
  // and the headers. Block 1 covers samples 256 to 512.
  EXPECT_EQ(
      server.requests()[0].raw,
      "GET /mod_kolva?action=hzdata&compression=zip&dataset=my%20data&field=data&from=256&time=3&to=512 "
      "HTTP/1.0\r\nkolva-svn-revision: 8746\r\n\r\n");

  // The pooled request differs only by its keep-alive header.
  auto pooled = access("zip", 2);
  // With two connections the read only queues the request. It is sure to have reached the server
  // once the wait has returned 1.
  ASSERT_EQ(read(*pooled, "data", 1), 2);
  ASSERT_EQ(wait(*pooled, "data"), 1);
  EXPECT_EQ(
      server.requests()[1].raw,
      "GET /mod_kolva?action=hzdata&compression=zip&dataset=my%20data&field=data&from=256&time=3&to=512 "
      "HTTP/1.0\r\nConnection: Keep-Alive\r\nkolva-svn-revision: 8746\r\n\r\n");
}

TEST_F(NetworkAccessTest, RequestParameters) {
  // No server is needed for these accesses, since makeRequest only builds the request.
  NetworkAccess ds(Url("http://h:81/mod_kolva?dataset=ds"), "zip", 16, "r", 1, false);
  EXPECT_EQ(ds.dataset, "ds");
  EXPECT_EQ(ds.makeRequest(field("data"), 0, 65536, 131072).getUrlWithParams(),
            "/mod_kolva?action=hzdata&compression=zip&dataset=ds&field=data&from=65536&time=0&to=131072");

  // The time goes out with six significant digits, so 1234567.25 becomes 1.23457e+06 and its dot
  // and plus are encoded as %2E and %2B. The field with a filter asks for zip where png was
  // configured, but keeps an empty compression empty.
  struct Case {
    std::string compression;
    const char* field;
    double time;
    std::string expected;  // the parameters after action, values percent-encoded
  } cases[] = {
      {"", "data", 0.1, "compression=&dataset=ds&field=data&from=0&time=0%2E1&to=256"},
      {"png", "data", 2.5, "compression=png&dataset=ds&field=data&from=0&time=2%2E5&to=256"},
      {"png", "smooth", 1234567.25, "compression=zip&dataset=ds&field=smooth&from=0&time=1%2E23457e%2B06&to=256"},
      {"", "smooth", 0, "compression=&dataset=ds&field=smooth&from=0&time=0&to=256"},
  };
  for (const Case& c : cases) {
    NetworkAccess a(Url("http://h/mod_kolva?dataset=ds"), c.compression, 8, "r", 1, false);
    EXPECT_EQ(a.makeRequest(field(c.field), c.time, 0, 256).getUrlWithParams(),
              "/mod_kolva?action=hzdata&" + c.expected)
        << c.compression << " " << c.field;
  }

  // A URL without a data set asks for the empty name; one with characters
  // outside letters and digits gets them percent-encoded on the wire.
  NetworkAccess none(Url("http://h/mod_kolva"), "", 8, "r", 1, false);
  EXPECT_EQ(none.dataset, "");
  // The name is decoded when the access is built and encoded again in the request. Left plain, its
  // '&' and '=' would be read as the start of another parameter.
  NetworkAccess odd(Url("http://h/mod_kolva?dataset=a%2Fb%26c%3D%C3%A9"), "", 8, "r", 1, false);
  EXPECT_EQ(odd.dataset, "a/b&c=\xC3\xA9");
  EXPECT_EQ(
      odd.makeRequest(field("data"), 0, 0, 256).getUrlWithParams(),
      "/mod_kolva?action=hzdata&compression=&dataset=a%2Fb%26c%3D%C3%A9&field=data&from=0&time=0&to=256");
}

TEST(NetworkAccessUtilsTest, FloatTextHasSixSignificantDigits) {
  EXPECT_EQ(Utils::toString(0.0f), "0");
  EXPECT_EQ(Utils::toString(2.5f), "2.5");
  EXPECT_EQ(Utils::toString(0.1f), "0.1");
  EXPECT_EQ(Utils::toString(-3.0f), "-3");
  // Seven digits do not fit into six, so the text is rounded and switches to an exponent: 1234567
  // becomes 1.23457e+06.
  EXPECT_EQ(Utils::toString(1234567.0f), "1.23457e+06");
}

// ---------------------------------------------------------------------------
// Answers

TEST_F(NetworkAccessTest, RawAndCompressedAnswersDeliverTheStoredBlocks) {
  for (const char* compression : {"", "zip"}) {
    for (int connections : {1, 3}) {
      SCOPED_TRACE(std::string("compression '") + compression + "' connections " +
                   std::to_string(connections));
      auto a = access(compression, connections);
      // Adds up the size of the blocks after decoding, which is what rok counts for zip as well.
      // Per block that is 256 + 288 + 3072 + 512 = 4128 bytes over the four fields, and 66048 for
      // all 16 blocks.
      int64_t expectedBytes = 0;
      for (const char* name : {"data", "mask", "vel", "smooth"}) {
        for (uint64_t b = 0; b < kBlocks; ++b) {
          int r = read(*a, name, b);
          if (connections > 1) {
            ASSERT_EQ(r, 2);
            ASSERT_EQ(wait(*a, name), 1);
            // Only one block is queued at a time here, so the wait has to return exactly the one
            // just asked for.
            EXPECT_EQ(waitedFrom, b * kBlock);
            EXPECT_EQ(waitedTo, (b + 1) * kBlock);
            EXPECT_EQ(waitedTime, kTime);
          } else {
            ASSERT_EQ(r, 1);
          }
          EXPECT_TRUE(holds(name, b)) << name << " block " << b;
          EXPECT_EQ(format, b == 5 ? 1 : 0);
          expectedBytes += int64_t(dataBytes + maskBytes);
        }
      }
      EXPECT_EQ(a->record->rhit, 4 * kBlocks);
      EXPECT_EQ(a->record->rok, expectedBytes);
      EXPECT_EQ(a->record->rfail, 0);
    }
  }
}

TEST_F(NetworkAccessTest, CompressedAnswerAsLargeAsTheBlockIsTakenRaw) {
  // Block 3 is noise: the server sends its bytes as they are, with
  // "kolva-buffer-size" equal to the raw size, and the client copies them.
  // Block 2 is really coded.
  for (int connections : {1, 2}) {
    auto a = access("zip", connections);
    // Block 3 comes first so that the second answer is the smaller one: compressedData must take
    // the size of the latest answer and not keep the larger one.
    for (uint64_t b : {3, 2}) {
      int r = read(*a, "vel", b);
      if (connections > 1) {
        ASSERT_EQ(r, 2);
        r = wait(*a, "vel");
      }
      ASSERT_EQ(r, 1);
      EXPECT_TRUE(holds("vel", b));
      // For vel the raw size is 3072 bytes. Block 3 arrives with all of them, block 2 with fewer
      // than 768.
      if (b == 3)
        EXPECT_EQ(a->compressedData.size, int64_t(dataBytes));
      else
        EXPECT_LT(a->compressedData.size, int64_t(dataBytes) / 4);
    }
  }
}

TEST_F(NetworkAccessTest, PooledConnectionsAreKeptAliveAndNeverMoreThanAskedFor) {
  for (int connections : {2, 4}) {
    SCOPED_TRACE(connections);
    // A server for each round keeps the request and connection counts from adding up over the two
    // pool sizes.
    TestDataServer s;
    ASSERT_TRUE(s.addDataset("my data", header, store->record));
    ASSERT_TRUE(s.start());
    NetworkAccess a(Url(s.url("my%20data")), "zip", kBits, "r", connections, false);
    // The engine queues every block before it waits for any.
    for (uint64_t b = 0; b < kBlocks; ++b) ASSERT_EQ(read(a, "vel", b), 2);
    // Blocks can come back in another order than they were queued. Each one is ticked off by its
    // start, so a block delivered twice fails the test.
    std::vector<bool> seen(kBlocks, false);
    for (int i = 0; i < kBlocks; ++i) {
      ASSERT_EQ(wait(a, "vel"), 1);
      uint64_t b = waitedFrom / kBlock;
      ASSERT_LT(b, uint64_t(kBlocks));
      EXPECT_FALSE(seen[b]);
      seen[b] = true;
      // The check has to follow its own wait directly, because the next wait writes into the same
      // buffers.
      EXPECT_TRUE(holds("vel", b)) << b;
    }
    // Sixteen requests over at most 2 or 4 connections means that connections were used again.
    EXPECT_EQ(s.requestCount(), kBlocks);
    EXPECT_LE(s.connectionCount(), connections);
    EXPECT_LE(s.maxOpenConnections(), connections);
    for (const auto& r : s.requests()) EXPECT_EQ(r.header("Connection", ""), "Keep-Alive");
  }
}

TEST_F(NetworkAccessTest, SingleConnectionOpensOneConnectionPerBlock) {
  auto a = access("", 1);
  for (uint64_t b = 0; b < 4; ++b) ASSERT_EQ(read(*a, "data", b), 1);
  EXPECT_EQ(server.connectionCount(), 4);
  // The server notices a closed connection a little later than the client closes it, hence a wait
  // instead of a plain count.
  EXPECT_TRUE(server.waitForClosedConnections(4));
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("Connection", "none"), "none");
  EXPECT_FALSE(a->socket->connected);
}

TEST_F(NetworkAccessTest, BitmaskBytesOnlyForFieldsWithABitmask) {
  auto a = access("zip", 1);
  ASSERT_EQ(read(*a, "data", 4), 1);
  EXPECT_EQ(mask[0], 0xEE);  // no bitmask: the bitmask buffer is not touched
  // One byte for each of the 256 samples. The untouched bitmask adds nothing to the count.
  EXPECT_EQ(a->record->rok, 256);
  ASSERT_EQ(read(*a, "mask", 4), 1);
  EXPECT_TRUE(holds("mask", 4));  // ceil(256 / 8) = 32 bytes, and not one more
  EXPECT_EQ(a->record->rok, 256 + 256 + 32);

  // Null buffer pointers: nothing is copied, the block still counts.
  KolvaField* f = field("mask");
  int32_t fmt = -1;
  EXPECT_EQ(a->readBlock('r', f, kTime, 0, kBlock, &fmt, KolvaMakeQueryBuffers(0, nullptr, 0, nullptr)), 1);
}

TEST_F(NetworkAccessTest, PooledBlockComesBackWithTheExactTimeOfItsRequest) {
  // On the wire the time is "%g" of the float; the block handed out carries
  // the time the engine asked with, not what the text gives back.
  const double time = 1234567.25;
  // Makes sure the chosen time really changes on its way through the text; with a time like 3 the
  // test would show nothing.
  ASSERT_EQ(Utils::toString(float(time)), "1.23457e+06");
  KolvaTest::TestDataServer s;
  auto timed = std::make_shared<MemoryAccess>(kBits);
  // The server looks for the time it reads from the request, so the block is stored under 1234570
  // and not under the 1234567.25 the test asks with.
  timed->put("data", 1.23457e+06, 0, kBlock, std::vector<uint8_t>(kBlock, 9));
  timed->put("data", 0.1f, kBlock, 2 * kBlock, std::vector<uint8_t>(kBlock, 8));
  ASSERT_TRUE(s.addDataset("my data", header, timed->record));
  ASSERT_TRUE(s.start());
  NetworkAccess a(Url(s.url("my%20data")), "", kBits, "r", 2, false);
  // One call is enough for both reads, as their blocks belong to the same field and have the same
  // size.
  prepare(field("data"));
  ASSERT_EQ(a.readBlock('r', field("data"), time, 0, kBlock, &format, buffers()), 2);
  ASSERT_EQ(a.readBlock('r', field("data"), 0.1, kBlock, 2 * kBlock, &format, buffers()), 2);
  ASSERT_EQ(wait(a, "data"), 1);
  double first = waitedTime;
  uint64_t firstFrom = waitedFrom;
  ASSERT_EQ(wait(a, "data"), 1);
  // The two blocks travel on separate connections and either can arrive first. After the swap,
  // first is the time of the block that starts at 0.
  if (firstFrom != 0) std::swap(first, waitedTime);
  EXPECT_EQ(first, time);
  EXPECT_EQ(waitedTime, 0.1);  // the double 0.1, not the float widened
  for (const auto& r : s.requests("hzdata"))
    EXPECT_EQ(r.param("time", ""), r.param("from", "") == "0" ? "1.23457e+06" : "0.1");
}

// ---------------------------------------------------------------------------
// Failures

struct FaultCase {
  const char* name;
  DataFault fault;
  const char* compression;
  const char* field;
  // Picks the kind of body as well: even blocks are coded smaller by zip, odd ones are noise and
  // are sent at their raw size.
  uint64_t block;
};

std::vector<FaultCase> faultCases() {
  auto make = [](DataFault::Kind kind, const char* header = "", const char* value = "") {
    DataFault f;
    f.kind = kind;
    // The fault is limited to block requests and to a single answer, so the repeated read in the
    // test gets a good one.
    f.action = "hzdata";
    f.count = 1;
    f.header = header;
    f.value = value;
    return f;
  };
  // Several values sit just past a limit: 257 against 256 bytes of data, 3073 against 3072 of vel,
  // 33 against 32 bitmask bytes. "16 32 1 1 1" is 512 samples where 256 were asked. "-16 -16 1 1
  // 1" multiplies to exactly 256, so checking the product alone would accept it.
  return {
      {"404", make(DataFault::NotFound), "zip", "data", 2},
      {"bad head", make(DataFault::BadHead), "zip", "data", 2},
      {"stall", make(DataFault::Stall), "zip", "data", 2},
      {"stall in the body", make(DataFault::StallMidBody), "", "vel", 3},
      {"early close", make(DataFault::CloseEarly), "", "vel", 3},
      {"early close, coded", make(DataFault::CloseEarly), "zip", "vel", 3},
      {"reset", make(DataFault::Reset), "", "data", 2},
      {"huge Content-Length", make(DataFault::SetHeader, "Content-Length", "99999999999"), "", "data", 2},
      {"Content-Length above the block", make(DataFault::SetHeader, "Content-Length", "257"), "", "data", 3},
      {"bad Content-Length", make(DataFault::SetHeader, "Content-Length", "12abc"), "", "data", 2},
      {"buffer size above the block", make(DataFault::SetHeader, "kolva-buffer-size", "3073"), "zip", "vel",
       2},
      {"negative buffer size", make(DataFault::SetHeader, "kolva-buffer-size", "-5"), "zip", "vel", 2},
      {"bitfield size above the bitmask", make(DataFault::SetHeader, "kolva-bitfield-size", "33"), "zip",
       "mask", 2},
      {"nsamples of another block", make(DataFault::SetHeader, "kolva-nsamples", "16 32 1 1 1"), "zip",
       "data", 2},
      {"nsamples negative", make(DataFault::SetHeader, "kolva-nsamples", "-16 -16 1 1 1"), "zip", "data", 2},
      {"nsamples missing", make(DataFault::DropHeader, "kolva-nsamples"), "zip", "data", 2},
      {"short body", make(DataFault::TruncateBody), "", "vel", 3},
      {"short coded body", make(DataFault::TruncateBody), "zip", "vel", 2},
      {"corrupt coded body", make(DataFault::CorruptBody), "zip", "vel", 2},
  };
}

TEST_F(NetworkAccessTest, EveryServerFaultFailsTheBlockAndTheNextBlockWorks) {
  for (int connections : {1, 2}) {
    for (const FaultCase& c : faultCases()) {
      SCOPED_TRACE(std::string(c.name) + " connections " + std::to_string(connections));
      server.clearFaults();
      server.setFault(c.fault);
      // A new access for each case starts its counters at zero. The 300 ms inactivity limit lets
      // the stalled cases end quickly, far below the 5 seconds allowed further down.
      auto a = access(c.compression, connections, 300);
      int64_t start = Clock::now();
      int r = read(*a, c.field, c.block);
      if (connections > 1) {
        ASSERT_EQ(r, 2);
        r = wait(*a, c.field);
      }
      EXPECT_EQ(r, 0);
      EXPECT_LT(Clock::now() - start, 5000);
      // A failed block counts with its full decoded size, however few bytes arrived. For the mask
      // field that is 256 + 32 = 288.
      EXPECT_EQ(a->record->rfail, int64_t(dataBytes + maskBytes));
      EXPECT_EQ(a->record->rok, 0);

      // The fault was for one answer: the same block comes now.
      r = read(*a, c.field, c.block);
      if (connections > 1) {
        ASSERT_EQ(r, 2);
        r = wait(*a, c.field);
      }
      EXPECT_EQ(r, 1);
      EXPECT_TRUE(holds(c.field, c.block));
    }
  }
  std::string log = app.logText();
  // Range 512 to 768 is block 2, the one used by the nsamples cases. The log has to name both the
  // range and the reason.
  EXPECT_TRUE(
      std::regex_search(log, std::regex("NETWORK ERROR file\\([^)]*\\) line\\(\\d+\\) hzdata from\\(512\\) "
                                        "to\\(768\\) failed: bad kolva-nsamples")))
      << log;
}

TEST_F(NetworkAccessTest, ATrickledBlockFailsAtTheRequestDeadline) {
  // One byte every 20 ms: no inactivity time-out ever fires, the request
  // deadline (200 ms) fails the block; the next block is answered.
  DataFault trickle;
  trickle.kind = DataFault::Trickle;
  trickle.action = "hzdata";
  trickle.delayMs = 20;
  trickle.count = 1;
  for (int connections : {1, 2}) {
    SCOPED_TRACE(connections);
    server.clearFaults();
    server.setFault(trickle);
    // The inactivity limit stays at its default, so the last argument, 200 ms for the whole
    // request, is what ends the read. At 20 ms a byte the 256 bytes of the block alone would take
    // over 5 seconds.
    NetworkAccess a(Url(server.url("my%20data")), "", kBits, "r", connections, false,
                    Socket::kDefaultInactivityTimeout, 200);
    int r = read(a, "data", 3);
    if (connections > 1) {
      ASSERT_EQ(r, 2);
      r = wait(a, "data", 20000);
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(a.record->rfail, int64_t(kBlock));
    r = read(a, "data", 3);
    if (connections > 1) {
      ASSERT_EQ(r, 2);
      r = wait(a, "data");
    }
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(holds("data", 3));
  }
}

TEST_F(NetworkAccessTest, ARangeWhoseBytesDoNotFitFailsBeforeAnyRequest) {
  // 2^61 + 32 samples of 8 bits: 2^64 + 256 bits, which must not wrap to a
  // 32-byte block.
  for (int connections : {1, 2}) {
    NetworkAccess a(Url(server.url("my%20data")), "", kBits, "r", connections, false);
    prepare(field("data"));
    int32_t fmt = 0;
    const uint64_t from = 0, to = (uint64_t(1) << 61) + 32;
    // The answer is 0 with a pool too, where a read normally gives 2: the range is refused before
    // anything is queued, and the buffers stay as they were.
    EXPECT_EQ(a.readBlock('r', field("data"), kTime, from, to, &fmt, buffers()), 0);
    EXPECT_EQ(data[0], 0xEE);
  }
  EXPECT_TRUE(server.requests("hzdata").empty());
  EXPECT_NE(app.logText().find("failed: range too large for a block"), std::string::npos) << app.logText();
}

TEST_F(NetworkAccessTest, ConnectionCountIsCapped) {
  NetworkAccess a(Url(server.url("my%20data")), "", kBits, "r", 100000, false);
  // The cap shows in the access and in its pool, and the cut is logged as a warning instead of
  // failing the construction.
  EXPECT_EQ(a.maxConnectedSocket, NetworkAccess::kMaxConnections);
  ASSERT_TRUE(a.pool);
  EXPECT_EQ(a.pool->maxConnections, NetworkAccess::kMaxConnections);
  EXPECT_NE(app.logText().find("NETWORK WARNING maxConnectedSocket(100000) is cut to 64"), std::string::npos)
      << app.logText();
  // An access with a capped count still has to deliver blocks as usual.
  EXPECT_EQ(read(a, "data", 1), 2);
  EXPECT_EQ(wait(a, "data"), 1);
  EXPECT_TRUE(holds("data", 1));
  EXPECT_LE(a.pool->connected, NetworkAccess::kMaxConnections);
}

TEST_F(NetworkAccessTest, DataSetOrFieldTheServerDoesNotKnow) {
  NetworkAccess a(Url(server.url("other")), "zip", kBits, "r", 1, false);
  EXPECT_EQ(read(a, "data", 0), 0);
  NetworkAccess pooled(Url(server.url("other")), "zip", kBits, "r", 2, false);
  // A pooled read cannot know yet that the server will refuse, so it answers 2 and the failure
  // comes out of the wait.
  EXPECT_EQ(read(pooled, "data", 0), 2);
  EXPECT_EQ(wait(pooled, "data"), 0);
  // A failed block still reports its range. wait() presets the start to 1, so this 0 was written
  // by the access.
  EXPECT_EQ(waitedFrom, 0u);
  EXPECT_EQ(waitedTo, kBlock);
}

TEST_F(NetworkAccessTest, RefusedConnectionFailsTheBlock) {
  // Nothing listens on this port, so connecting fails and no answer ever arrives. The block still
  // counts as 256 failed bytes.
  int port = KolvaTest::HttpTestServer::unusedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mod_kolva?dataset=x";
  NetworkAccess single(Url(url), "", kBits, "r", 1, false, 300);
  EXPECT_EQ(read(single, "data", 0), 0);
  EXPECT_EQ(single.record->rfail, 256);
  NetworkAccess pooled(Url(url), "", kBits, "r", 2, false, 300);
  EXPECT_EQ(read(pooled, "data", 0), 2);
  EXPECT_EQ(wait(pooled, "data"), 0);
  EXPECT_EQ(pooled.record->rfail, 256);
}

TEST_F(NetworkAccessTest, PermissionsAndWrites) {
  auto none = access("", 1, Socket::kDefaultInactivityTimeout, "");
  EXPECT_EQ(read(*none, "data", 0), 0);
  // Without 'r' the read is refused before it is counted or sent.
  EXPECT_EQ(none->record->rhit, 0);
  EXPECT_EQ(server.requestCount(), 0);

  auto rw = access("", 1, Socket::kDefaultInactivityTimeout, "rw");
  prepare(field("data"));
  // With 'w' allowed the write is counted in whit, yet it answers 0 and sends nothing. Without
  // 'w', as below, it is not even counted.
  EXPECT_EQ(rw->writeBlock('w', field("data"), kTime, 0, kBlock, 0, buffers()), 0);
  EXPECT_EQ(rw->record->whit, 1);
  EXPECT_EQ(none->writeBlock('w', field("data"), kTime, 0, kBlock, 0, buffers()), 0);
  EXPECT_EQ(none->record->whit, 0);
  EXPECT_EQ(server.requestCount(), 0);
}

// ---------------------------------------------------------------------------
// Abort

TEST_F(NetworkAccessTest, AbortFromAnotherThreadEndsASingleTransferAtOnce) {
  DataFault stall;
  stall.kind = DataFault::Stall;
  stall.count = 1;
  server.setFault(stall);
  auto a = access("", 1);  // the socket's own time-out is a minute
  std::thread aborter([&] {
    // The abort has to hit a transfer that is under way, so the thread waits until the server has
    // the request. An assertion failing in here leaves only the lambda, not the test.
    ASSERT_TRUE(server.waitForRequests(1));
    a->abort();
  });
  int64_t start = Clock::now();
  EXPECT_EQ(read(*a, "data", 1), 0);
  // Five seconds is well short of the socket's one-minute limit, so a quick return can only come
  // from the abort.
  EXPECT_LT(Clock::now() - start, 5000);
  // The thread must be finished before the access is used again, or its abort could hit the next
  // read.
  aborter.join();
  EXPECT_FALSE(app.logText().find("hzdata from(256)") != std::string::npos);  // an abort is no error
  EXPECT_EQ(read(*a, "data", 1), 1);                                          // and the access goes on
  EXPECT_TRUE(holds("data", 1));
}

TEST_F(NetworkAccessTest, AbortClosesThePoolAndTheNextReadReopensIt) {
  DataFault stall;
  stall.kind = DataFault::Stall;
  server.setFault(stall);
  auto a = access("zip", 2);
  // Four blocks for two connections: two requests can be under way while the other two wait in the
  // queue, so the abort meets both kinds.
  for (uint64_t b = 0; b < 4; ++b) ASSERT_EQ(read(*a, "data", b), 2);
  ASSERT_TRUE(server.waitForRequests(2));
  // Joined on the spot, so the abort is complete before the pool is looked at.
  std::thread([&] { a->abort(); }).join();
  EXPECT_FALSE(a->pool->isOpen());
  EXPECT_EQ(wait(*a, "data", 200), 2);  // closed: nothing comes, the queued blocks are forgotten
  EXPECT_TRUE(a->finished.empty());
  EXPECT_NE(app.logText().find("SOCKPOOL  INFO Closed SocketPool"), std::string::npos);

  // The stall has to be lifted first, otherwise the request of the reopened pool could hang as
  // well.
  server.clearFaults();
  ASSERT_EQ(read(*a, "data", 7), 2);
  EXPECT_TRUE(a->pool->isOpen());
  ASSERT_EQ(wait(*a, "data"), 1);
  EXPECT_EQ(waitedFrom, 7 * kBlock);
  EXPECT_TRUE(holds("data", 7));
  // The four blocks queued before the abort must stay forgotten after reopening, or the engine
  // would be handed blocks it no longer expects.
  EXPECT_EQ(wait(*a, "data", 200), 2);  // none of the aborted blocks comes back
}

// ---------------------------------------------------------------------------
// Report

TEST_F(NetworkAccessTest, PrintInfoLines) {
  auto a = access("zip", 2);
  ASSERT_EQ(read(*a, "data", 0), 2);
  ASSERT_EQ(wait(*a, "data"), 1);
  // Removes the lines written by the transfer itself, so the expression is matched against the
  // report alone.
  app.clearLog();
  a->printInfo();
  std::string log = app.logText();
  std::string port = std::to_string(server.port());
  // A dot does not match a line break here, so each ".*" covers only the start of its line and the
  // "\n" parts fix the order: the access's lines first, then the pool's. Times and speeds differ
  // from run to run and are matched as digits only. The single block read gives rhit(1) and
  // rok(256).
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(" NETWORK  INFO hostname\\(127\\.0\\.0\\.1\\) port\\(" + port +
                 "\\) compression\\(zip\\)\n"
                 ".* NETWORK  INFO chdmod\\('r'\\) bitsperblock\\(8\\)         \n"
                 ".* NETWORK  INFO rhit\\(1\\) rok\\(256\\) rfail\\(0\\) rtime\\(\\d+\\)\n"
                 ".* NETWORK  INFO whit\\(0\\) wok\\(0\\) wfail\\(0\\) wtime\\(0\\)\n"
                 ".* SOCKPOOL  INFO msec\\( *\\d+\\) kbsec\\( *\\d+\\) request\\[ok\\(1\\) fail\\(0\\)\\]")))
      << log;
  EXPECT_EQ(a->endIO(), 1);
}

// ---------------------------------------------------------------------------
// decompressBlock

TEST(DecompressBlockTest, SizesAreCheckedAndNeverAsserted) {
  KolvaTest::TestApplication app;
  std::vector<uint8_t> raw(1000);
  // Runs of 50 equal bytes, so the coded form is shorter than 1000 bytes and decompressBlock
  // really has to decode it.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i / 50);
  std::vector<uint8_t> coded(size_t(KolvaCompressBound(1000)));
  // Passed in as the room available in coded; after the call it is the number of bytes written
  // there, which is how it is used below.
  int32_t codedLength = int32_t(coded.size());
  // The unused dimensions must be 1 and not 0, so that the product stays at 1000 samples.
  KolvaPoint dims = KolvaPointFill(1);
  dims[0] = 1000;
  ASSERT_EQ(KolvaCompress("zip", KOLVA_DTYPE_UINT8, 1, dims, 1000, raw.data(), &codedLength, coded.data()),
            1);

  auto block = [](const uint8_t* bytes, size_t n) {
    auto m = std::make_unique<MemoryBlock>();
    EXPECT_TRUE(m->resize(int64_t(n)));
    // An empty block may have no data pointer, and memcpy must not be given a null one even for
    // zero bytes.
    if (n) std::memcpy(m->data, bytes, n);
    return m;
  };
  auto compressed = block(coded.data(), size_t(codedLength));
  MemoryBlock out;
  ASSERT_TRUE(out.resize(1000));
  EXPECT_TRUE(decompressBlock("zip", KOLVA_DTYPE_UINT8, 1, dims, *compressed, out));
  EXPECT_EQ(std::memcmp(out.data, raw.data(), 1000), 0);

  // As large as the buffer: copied without decoding.
  auto same = block(raw.data(), 1000);
  // Clears the result of the decoding above, which would otherwise make the next comparison
  // succeed without any copy.
  out.fill(0);
  EXPECT_TRUE(decompressBlock("zip", KOLVA_DTYPE_UINT8, 1, dims, *same, out));
  EXPECT_EQ(std::memcmp(out.data, raw.data(), 1000), 0);

  // Larger than the buffer, decoded to another size, or damaged: false.
  MemoryBlock small;
  ASSERT_TRUE(small.resize(999));
  // 1000 bytes into room for 999 is refused by size alone. The coded block on the next line is
  // small enough, but decodes to 1000 bytes and fails as well.
  EXPECT_FALSE(decompressBlock("zip", KOLVA_DTYPE_UINT8, 1, dims, *same, small));
  EXPECT_FALSE(decompressBlock("zip", KOLVA_DTYPE_UINT8, 1, dims, *compressed, small));
  MemoryBlock large;
  ASSERT_TRUE(large.resize(2000));
  // Decoding to fewer bytes than the buffer has is a failure too: 1000 of 2000 would leave half
  // the block unset.
  EXPECT_FALSE(decompressBlock("zip", KOLVA_DTYPE_UINT8, 1, dims, *compressed, large));
  std::vector<uint8_t> damaged(coded.begin(), coded.begin() + codedLength);
  // The length stays the same and below 1000, so the damaged bytes go to the decoder and are not
  // copied as a raw block. The first two bytes are left as they were.
  for (size_t i = 2; i < damaged.size(); ++i) damaged[i] ^= 0x5A;
  EXPECT_FALSE(
      decompressBlock("zip", KOLVA_DTYPE_UINT8, 1, dims, *block(damaged.data(), damaged.size()), out));

  // Nothing into nothing.
  MemoryBlock empty, emptyOut;
  // Both sizes are 0, so they are equal and the call succeeds although "zip" has nothing to
  // decode.
  EXPECT_TRUE(decompressBlock("zip", KOLVA_DTYPE_UINT8, 1, dims, empty, emptyOut));
}

}  // namespace

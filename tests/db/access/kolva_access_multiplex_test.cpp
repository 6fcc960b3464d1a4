// MultiplexAccess: children asked in order, write-back into the children in
// front, pending blocks and their fall-through, writes, and its report.
#include "db/access/kolva_access_multiplex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/support/kolva_test_accesses.h"
#include "tests/support/kolva_test_support.h"

using KolvaCpp::Access;
using KolvaCpp::MultiplexAccess;
using KolvaTest::MemoryAccess;
using KolvaTest::RecordingAccess;

namespace {

class MultiplexTest : public ::testing::Test {
 protected:
  // The struct is cleared first because only three of its members are set here. Everything else in
  // the field then starts from zero instead of leftover stack or heap bytes.
  MultiplexTest() {
    std::memset(&field, 0, sizeof field);
    std::strcpy(field.name, "data");
    field.dtype = KOLVA_DTYPE_UINT8;
    field.ndtype = 1;
  }
  // With 4 bits a block has 2^4 = 16 samples, and at one byte per sample it fills the 16 bytes of
  // data exactly. A test that reads a longer range needs a larger buffer.
  std::shared_ptr<MemoryAccess> memory(int bits = 4, const std::string& chmod = "rw") {
    return std::make_shared<MemoryAccess>(bits, chmod);
  }
  KolvaQueryBuffers buffers() { return KolvaMakeQueryBuffers(sizeof data, data, 0, nullptr); }
  // Answers the access's own code: 1 delivered, 2 pending (wait() collects it), 0 failed, 3
  // absent. The format is reset to -1 first, so a format from an earlier read cannot pass for a
  // new one.
  int read(Access& a, uint64_t from, uint64_t to) {
    format = -1;
    return a.readBlock('r', &field, 1.5, from, to, &format, buffers());
  }
  int wait(Access& a) {
    KolvaField* f = &field;
    // The out values start at numbers no test expects, so an expected start of 0 shows that
    // waitBlock wrote it.
    waitedTime = -1, waitedFrom = 1, waitedTo = 1, format = -1;
    return a.waitBlock('r', &f, &waitedTime, &waitedFrom, &waitedTo, &format, buffers());
  }
  // The samples a child holds for [from, to) at the test's time (empty when none).
  std::vector<uint8_t> held(const MemoryAccess& m, uint64_t from, uint64_t to) {
    MemoryAccess::Block b;
    // An absent block and an empty one look the same here. That is enough because the blocks these
    // tests store have 16 bytes.
    return m.get("data", 1.5, from, to, &b) ? b.data : std::vector<uint8_t>();
  }

  KolvaTest::TestApplication app;
  KolvaField field;
  uint8_t data[16] = {};
  int32_t format = -1;
  double waitedTime = 0;
  uint64_t waitedFrom = 0, waitedTo = 0;
};

TEST_F(MultiplexTest, SecondChildDeliversAndTheFirstIsFilledOnlyWithWrite) {
  for (const char* chmod : {"rw", "r"}) {
    auto first = memory(), second = memory();
    second->put("data", 1.5, 16, 32, std::vector<uint8_t>(16, 7), {}, 3);
    // Both children are "rw" in both rounds, so only the multiplexer's own chmod decides whether
    // first is filled.
    MultiplexAccess m({first, second}, chmod);
    EXPECT_EQ(read(m, 16, 32), 1) << chmod;
    EXPECT_EQ(data[15], 7);
    EXPECT_EQ(format, 3);
    if (std::string(chmod) == "rw") {
      EXPECT_EQ(held(*first, 16, 32), std::vector<uint8_t>(16, 7));
      MemoryAccess::Block b;
      ASSERT_TRUE(first->get("data", 1.5, 16, 32, &b));
      EXPECT_EQ(b.format, 3);  // the delivering child's format travels with the write-back
      EXPECT_EQ(m.record->whit, 1);
    } else {
      EXPECT_TRUE(held(*first, 16, 32).empty());
      EXPECT_EQ(m.record->whit, 0);
    }
    // The multiplexer counts its own read once, although it asked two children to serve it.
    EXPECT_EQ(m.record->rhit, 1);
  }
}

TEST_F(MultiplexTest, WriteBackGoesToEveryChildInFrontInReverseOrder) {
  // The recorders have no access behind them, so they miss the read and keep a list of calls. Two
  // stand in front of c and one behind it.
  auto a = std::make_shared<RecordingAccess>(nullptr, 4), b = std::make_shared<RecordingAccess>(nullptr, 4);
  auto c = memory();
  c->put("data", 1.5, 0, 16, std::vector<uint8_t>(16, 1));
  auto d = std::make_shared<RecordingAccess>(nullptr, 4);
  MultiplexAccess m({a, b, c, d}, "rw");
  EXPECT_EQ(read(m, 0, 16), 1);
  // The block is written back with the range and time of the read, and with format 0, since c's
  // block was stored without naming one.
  EXPECT_EQ(a->calls(), (std::vector<std::string>{"read r data 1.5 0 16", "write w data 1.5 0 16 format=0"}));
  EXPECT_EQ(b->calls(), (std::vector<std::string>{"read r data 1.5 0 16", "write w data 1.5 0 16 format=0"}));
  EXPECT_TRUE(d->calls().empty());  // never asked once c delivered
}

TEST_F(MultiplexTest, PendingBlockArrivesThroughWaitAndIsWrittenBack) {
  auto first = memory(), second = memory();
  second->put("data", 1.5, 32, 48, std::vector<uint8_t>(16, 5), {}, 1);
  // From here second queues a block it holds instead of delivering it, so the read answers 2 and
  // the samples arrive with the wait.
  second->setPending(true);
  MultiplexAccess m({first, second}, "rw");
  EXPECT_EQ(read(m, 32, 48), 2);
  EXPECT_EQ(wait(m), 1);
  EXPECT_EQ(waitedTime, 1.5);
  EXPECT_EQ(waitedFrom, 32u);
  EXPECT_EQ(waitedTo, 48u);
  EXPECT_EQ(format, 1);
  EXPECT_EQ(data[0], 5);
  // The write-back belongs to the wait, because the samples were not there yet when the read
  // returned.
  EXPECT_EQ(held(*first, 32, 48), std::vector<uint8_t>(16, 5));
  EXPECT_EQ(wait(m), 2);  // nothing else pending
}

TEST_F(MultiplexTest, BlockFailedInAWaitIsAskedOfTheNextChildren) {
  auto first = memory(), second = memory(), third = memory();
  second->setPending(true);
  second->setPendingFailures(true);  // queues the absent block, its wait then fails it
  third->put("data", 1.5, 0, 16, std::vector<uint8_t>(16, 8));
  MultiplexAccess m({first, second, third}, "rw");
  EXPECT_EQ(read(m, 0, 16), 2);
  EXPECT_EQ(wait(m), 1);
  EXPECT_EQ(data[9], 8);
  // The block from third goes into both children in front of it, including second, whose own wait
  // had just failed.
  EXPECT_EQ(held(*first, 0, 16), std::vector<uint8_t>(16, 8));
  EXPECT_EQ(held(*second, 0, 16), std::vector<uint8_t>(16, 8));

  // Without a further child holding it, the wait answers 0.
  auto lone = memory();
  lone->setPending(true);
  lone->setPendingFailures(true);
  // The pending child is the last one, so after its failure nobody is left to ask and the failure
  // becomes the answer.
  MultiplexAccess two({memory(), lone}, "rw");
  EXPECT_EQ(read(two, 0, 16), 2);
  EXPECT_EQ(wait(two), 0);
}

TEST_F(MultiplexTest, ReadFailsWhenNoChildHasTheBlock) {
  MultiplexAccess m({memory(), memory()}, "rw");
  EXPECT_EQ(read(m, 0, 16), 0);
  // The read is counted even though it failed. No write is counted, since there was nothing to
  // write back.
  EXPECT_EQ(m.record->rhit, 1);
  EXPECT_EQ(m.record->whit, 0);
}

TEST_F(MultiplexTest, AbsentOnlyWhenEveryChildAskedSaysSo) {
  // The numbers are what each child answers on a miss: 0 for a plain failure, 3 for a block known
  // not to exist. One 0 is enough to make the whole answer 0, as in {3, 0}, because that child
  // leaves the question open.
  struct Case {
    int first, second;
    int expected;
  } cases[] = {{3, 3, 3}, {0, 3, 0}, {3, 0, 0}, {0, 0, 0}};
  for (const Case& c : cases) {
    auto a = memory(), b = memory();
    a->missResult = c.first;
    b->missResult = c.second;
    MultiplexAccess m({a, b}, "rw");
    EXPECT_EQ(read(m, 0, 16), c.expected) << c.first << " " << c.second;
  }
  // A child that says absent is passed over like a miss: the next one
  // delivers and the block is written back into it.
  auto cache = memory(), store = memory();
  cache->missResult = 3;
  store->put("data", 1.5, 0, 16, std::vector<uint8_t>(16, 6));
  MultiplexAccess m({cache, store}, "rw");
  EXPECT_EQ(read(m, 0, 16), 1);
  EXPECT_EQ(held(*cache, 0, 16), std::vector<uint8_t>(16, 6));
}

TEST_F(MultiplexTest, PendingBlockThatDoesNotExistStaysAbsent) {
  auto first = memory(), pending = memory(), last = memory();
  // The answer is put together over two calls: first says 3 during the read, pending says 3 in its
  // wait, and last is asked after that. With all three at 3 the wait answers 3.
  first->missResult = 3;
  pending->setPending(true);
  pending->setPendingFailures(true);
  pending->missResult = 3;
  last->missResult = 3;
  MultiplexAccess m({first, pending, last}, "rw");
  EXPECT_EQ(read(m, 0, 16), 2);
  EXPECT_EQ(wait(m), 3);
  // The range is reported for an absent block too, so the caller knows which of its requests has
  // ended.
  EXPECT_EQ(waitedFrom, 0u);
  EXPECT_EQ(waitedTo, 16u);
  // The same sequence with a plain failure at the end now gives 0.
  last->missResult = 0;
  EXPECT_EQ(read(m, 0, 16), 2);
  EXPECT_EQ(wait(m), 0);
}

TEST_F(MultiplexTest, WithoutChildren) {
  // An empty list is valid: reads and writes fail, a wait finds nothing pending and endIO
  // succeeds.
  MultiplexAccess m({}, "rw");
  EXPECT_EQ(m.record->bitsperblock, 0);
  EXPECT_EQ(read(m, 0, 16), 0);
  EXPECT_EQ(m.writeBlock('w', &field, 0, 0, 16, 0, buffers()), 0);
  EXPECT_EQ(wait(m), 2);
  EXPECT_EQ(m.endIO(), 1);
}

TEST_F(MultiplexTest, BitsPerBlockIsTheSmallestOfTheChildren) {
  MultiplexAccess m({memory(16), memory(12), memory(14)}, "rw");
  EXPECT_EQ(m.record->bitsperblock, 12);
  // Null children are dropped while building, so they neither count in childs nor affect the
  // minimum.
  MultiplexAccess skipsEmpty({nullptr, memory(9), nullptr}, "rw");
  EXPECT_EQ(skipsEmpty.childs.size(), 1u);
  EXPECT_EQ(skipsEmpty.record->bitsperblock, 9);
}

TEST_F(MultiplexTest, WritesGoToEveryWritableChild) {
  auto rw = memory(), ro = memory(4, "r"), rw2 = memory();
  MultiplexAccess m({rw, ro, rw2}, "rw");
  std::memset(data, 4, sizeof data);
  // One read-only child does not make the write fail; it is skipped and the result is 1.
  EXPECT_EQ(m.writeBlock('w', &field, 1.5, 0, 16, 2, buffers()), 1);
  EXPECT_FALSE(held(*rw, 0, 16).empty());
  EXPECT_TRUE(held(*ro, 0, 16).empty());
  EXPECT_FALSE(held(*rw2, 0, 16).empty());
  EXPECT_EQ(ro->record->whit, 0);  // not even asked

  // Without 'w' in its own chmod the multiplexer refuses before counting, so whit stays 0 even
  // though its child could be written.
  MultiplexAccess readOnly({rw}, "r");
  EXPECT_EQ(readOnly.writeBlock('w', &field, 1.5, 16, 32, 2, buffers()), 0);
  EXPECT_EQ(readOnly.record->whit, 0);
  // Here the multiplexer may write but has no child that can, which also answers 0.
  MultiplexAccess noneWritable({ro}, "rw");
  EXPECT_EQ(noneWritable.writeBlock('w', &field, 1.5, 16, 32, 2, buffers()), 0);
}

TEST_F(MultiplexTest, EndAndAbortReachEveryChildInOrder) {
  auto a = std::make_shared<RecordingAccess>(), b = std::make_shared<RecordingAccess>();
  MultiplexAccess m({a, b}, "rw");
  EXPECT_EQ(m.endIO(), 1);
  m.abort();
  EXPECT_EQ(a->calls(), (std::vector<std::string>{"endIO", "abort"}));
  EXPECT_EQ(b->calls(), (std::vector<std::string>{"endIO", "abort"}));
}

TEST_F(MultiplexTest, PrintInfoShowsChildrenAfterItsOwnLines) {
  MultiplexAccess m({memory(4), memory(6)}, "rw");
  // Drops whatever was logged while the accesses were built, so the positions found below belong
  // to the report.
  app.clearLog();
  m.printInfo();
  std::string log = app.logText();
  size_t own = log.find("MULTIPLEX  INFO nchilds(2)\n");
  size_t stats = log.find("MULTIPLEX  INFO chdmod('rw') bitsperblock(4)         \n");
  size_t child = log.find("MEMORY  INFO blocks(0)");
  ASSERT_NE(own, std::string::npos) << log;
  ASSERT_NE(stats, std::string::npos) << log;
  EXPECT_LT(own, stats);
  EXPECT_LT(stats, child);
  // Only the second child has 6 bits, so this line shows that the report reaches past the first
  // child.
  EXPECT_NE(log.find("MEMORY  INFO chdmod('rw') bitsperblock(6)"), std::string::npos);
}

}  // namespace

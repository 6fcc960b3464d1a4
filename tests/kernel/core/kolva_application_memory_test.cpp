// The tracked allocator (counters, limit, header, messages), byte counts as
// text and MemoryBlock.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <type_traits>

#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_memoryblock.h"
#include "kernel/core/kolva_utils.h"
#include "tests/support/kolva_test_support.h"

using KolvaCpp::Application;
using KolvaCpp::MemoryBlock;
using KolvaCpp::Utils;
using KolvaTest::TestApplication;

namespace {

// text with the regular-expression meaning of '.' taken away.
std::string escaped(const std::string& text) { return std::regex_replace(text, std::regex(R"(\.)"), "\\."); }

// Expected byte counts are taken relative to base, so memory the application holds before a test
// begins does not shift them. The fixture releases no blocks itself: a test returns them with
// realloc(p, 0).
class AllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.clearLog();
    app->lastInfoTime = Application::clock();  // no periodic line unless a test asks for one
    base = app->memCurrent;
  }

  // One call covers a block's whole life: a null old pointer allocates, a positive size resizes
  // and a size of 0 frees.
  void* realloc(void* old, int64_t size) { return app->reallocMemory(__FILE__, __LINE__, old, size); }
  // Only requested bytes count. A request for 100 moves this by exactly 100, although a size
  // header also sits in front of the block.
  int64_t used() const { return app.app().memCurrent - base; }
  // Text that the allocator logged since SetUp (or the last clearLog).
  std::string logged() const { return app.logText(); }

  TestApplication app;
  int64_t base = 0;
};

TEST_F(AllocatorTest, CountersFollowAllocReallocAndFree) {
  void* p = realloc(nullptr, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(used(), 100);
  // The peak may already lie above the current count from earlier activity, so it can only be
  // bounded from below here.
  int64_t peakAfterFirst = app->memPeak;
  EXPECT_GE(peakAfterFirst, app->memCurrent);

  std::memset(p, 0x5a, 100);
  p = realloc(p, 300);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(used(), 300);
  // A resize may move the block, so the old contents are checked through the returned pointer.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(static_cast<unsigned char*>(p)[i], 0x5a) << i;
  int64_t peak = app->memPeak;

  EXPECT_EQ(realloc(p, 0), nullptr);
  EXPECT_EQ(used(), 0);
  EXPECT_EQ(app->memPeak, peak);  // freeing never lowers the peak
  EXPECT_EQ(logged(), "");
}

TEST_F(AllocatorTest, BlocksCarryAnEightByteLittleEndianSizeHeader) {
  auto* p = static_cast<unsigned char*>(realloc(nullptr, 0x0102));
  ASSERT_NE(p, nullptr);
  // 0x0102 is 258: the low byte 0x02 comes first, then 0x01, then six zero bytes.
  const unsigned char expected[8] = {0x02, 0x01, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(p - 8, expected, 8), 0);
  // A resize must rewrite the header. 7 fits into one byte, so the 0x01 left over from 258 has to
  // be gone from the second one.
  p = static_cast<unsigned char*>(realloc(p, 7));
  EXPECT_EQ(p[-8], 7);
  EXPECT_EQ(p[-7], 0);
  realloc(p, 0);
}

// A null result does not tell a caller that the old block is gone. Size 0 frees it, while a
// negative size is turned down and leaves its 16 bytes allocated and counted. Neither case writes
// to the log.
TEST_F(AllocatorTest, SilentNullResults) {
  EXPECT_EQ(realloc(nullptr, 0), nullptr);
  EXPECT_EQ(realloc(nullptr, -1), nullptr);
  void* p = realloc(nullptr, 16);
  EXPECT_EQ(realloc(p, -1), nullptr);  // the block stays valid
  EXPECT_EQ(used(), 16);
  realloc(p, 0);
  EXPECT_EQ(used(), 0);
  EXPECT_EQ(logged(), "");
}

TEST_F(AllocatorTest, LimitRefusesWithTheErrorLineAndKeepsTheOldBlock) {
  // The limit applies to the running total, so it is set from the current count: 900 + 100 reaches
  // 1000 and is accepted, and a single further byte is not.
  app->memLimit = app->memCurrent + 1000;
  void* a = realloc(nullptr, 900);
  ASSERT_NE(a, nullptr);
  void* b = realloc(nullptr, 100);  // exactly at the limit
  ASSERT_NE(b, nullptr);
  // regex_match below has to match the whole log, so it may hold nothing but the two refusals.
  app.clearLog();

  EXPECT_EQ(realloc(nullptr, 1), nullptr);
  std::memset(b, 0x11, 100);
  // Replacing 100 bytes by 101 would bring the total to 1001. The refusal must leave both the old
  // block's bytes and the counters as they were.
  EXPECT_EQ(realloc(b, 101), nullptr);  // growing past the limit fails too
  EXPECT_EQ(static_cast<unsigned char*>(b)[99], 0x11);
  EXPECT_EQ(used(), 1000);

  // Two lines, byte for byte but for the seconds, the source line and the
  // machine's free memory.
  std::string limit = escaped(Utils::formatByteSize(app->memLimit));
  // A refused request changes neither counter, so both log lines carry the same figures. They are
  // escaped because a size such as 1.5kb contains a '.'.
  std::string current = escaped(Utils::formatByteSize(app->memCurrent));
  std::string peak = escaped(Utils::formatByteSize(app->memPeak));
  // The line names the allocator's own source file, not the __FILE__ of this test that realloc
  // passes in.
  std::string place = R"(\d+\.\d{3}     APPL ERROR file\([^)]*kolva_application\.cpp\) line\(\d+\) )";
  std::string counters = " Cur\\(" + current + "\\) Peak\\(" + peak + "\\) Limit\\(" + limit + "\\) Free\\(\\d[^)]*\\)\n";
  EXPECT_TRUE(std::regex_match(logged(), std::regex(place + "memory allocation error ReqSize\\(1\\)" + counters + place +
                                                    "memory allocation error ReqSize\\(101\\)" + counters)))
      << logged();

  // Shrinking under the limit is always possible, and freeing makes room.
  b = realloc(b, 50);
  ASSERT_NE(b, nullptr);
  // Shrinking b from 100 to 50 brought the total down to 950, so 50 more bytes fit exactly.
  void* c = realloc(nullptr, 50);
  EXPECT_NE(c, nullptr);
  realloc(c, 0);
  realloc(a, 0);
  realloc(b, 0);
}

TEST_F(AllocatorTest, InfiniteLimitRefusesNothing) {
  // -1 has to be recognised as "no limit". Compared as a plain number it would refuse every
  // request.
  app->memLimit = -1;
  void* p = realloc(nullptr, 1 << 20);
  ASSERT_NE(p, nullptr);
  realloc(p, 0);
  EXPECT_EQ(logged(), "");
}

TEST_F(AllocatorTest, BeyondThirtyTwoBitsIsAskedOfTheLimitNotRefusedAsTooBig) {
  // 2^32 is a valid request on this platform; the limit decides.
  app->memLimit = app->memCurrent + 1000;
  // The cast comes before the shift because shifting a 32-bit int by 32 is undefined. Cut to 32
  // bits the size would be 0, which gives a silent null instead of the error line checked next.
  EXPECT_EQ(realloc(nullptr, int64_t(1) << 32), nullptr);
  EXPECT_NE(logged().find("memory allocation error ReqSize(4gb)"), std::string::npos) << logged();
  EXPECT_EQ(logged().find("too big"), std::string::npos);
}

TEST_F(AllocatorTest, RequestsBeyondThePlatformAreTooBig) {
  void* p = realloc(nullptr, 8);
  EXPECT_EQ(realloc(p, INT64_MAX), nullptr);
  // kMaxAllocation is the largest size that gets as far as the limit check; one byte more is
  // refused as too big, whatever the limit.
  EXPECT_EQ(realloc(nullptr, Application::kMaxAllocation + 1), nullptr);
  std::string text = logged();
  size_t first = text.find(") Requested to allocate memory too big for the current OS\n");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("too big", first + 10), std::string::npos);
  EXPECT_NE(text.find("     APPL ERROR file("), std::string::npos);
  EXPECT_EQ(used(), 8);
  realloc(p, 0);
}

TEST_F(AllocatorTest, PeriodicMemoryLineAtMostEveryFiveSeconds) {
  // Six seconds back is more than the five-second interval, so the first allocation writes the
  // line and restarts the interval.
  app->lastInfoTime = Application::clock() - 6000;
  void* p = realloc(nullptr, 10);
  void* q = realloc(nullptr, 10);  // the second one is within 5 s of the first line
  std::string text = logged();
  size_t at = text.find("     APPL  INFO memory allocation info Cur(");
  ASSERT_NE(at, std::string::npos) << text;
  // The searched words end 38 characters into the first hit, so from at + 40 only a second line
  // could match.
  EXPECT_EQ(text.find("memory allocation info", at + 40), std::string::npos);
  EXPECT_NE(text.find(") Peak("), std::string::npos);
  // No limit was set in this test. It is printed as 0, and the allocations still succeed.
  EXPECT_NE(text.find(") Limit(0) Free("), std::string::npos);
  realloc(p, 0);
  realloc(q, 0);
}

TEST_F(AllocatorTest, StorageLibraryHookLeadsToTheTrackedAllocator) {
  // The hook is given no application object, so it has to find the running one by itself; the
  // movement of app's counter shows that it did.
  void* p = KolvaCpp::applicationAllocHook(__FILE__, __LINE__, nullptr, 64);
  EXPECT_EQ(used(), 64);
  KolvaCpp::applicationAllocHook(__FILE__, __LINE__, p, 0);
  EXPECT_EQ(used(), 0);
}

// Sizes are divided by 1024 per unit and printed with six significant digits: 1000000007 / 1048576
// gives 953.674mb. gb is the largest unit, so 2^40 stays 1024gb. Only -1 means inf; -2 is taken as
// unsigned, and (2^64 - 2) / 2^30 is about 1.71799e+10.
TEST(FormatByteSizeTest, Table) {
  struct Case {
    int64_t value;
    const char* text;
  } cases[] = {{-1, "inf"},
               {0, "0"},
               {1023, "1023"},
               {1024, "1kb"},
               {1536, "1.5kb"},
               {1048576, "1mb"},
               {1572864, "1.5mb"},
               {3 * (int64_t(1) << 30), "3gb"},
               {(int64_t(1) << 40), "1024gb"},
               {1000000007, "953.674mb"},
               {-2, "1.71799e+10gb"}};
  for (const Case& c : cases) EXPECT_EQ(Utils::formatByteSize(c.value), c.text) << c.value;
}

// ---- MemoryBlock

static_assert(!std::is_copy_constructible<MemoryBlock>::value, "a tracked block has one owner");
static_assert(!std::is_copy_assignable<MemoryBlock>::value, "a tracked block has one owner");
// With no copy to fall back on, a move that could throw would cost std::vector its strong
// guarantee when it relocates blocks.
static_assert(std::is_nothrow_move_constructible<MemoryBlock>::value, "blocks move");

// Inherits the counters, because a MemoryBlock takes its bytes from the same tracked allocator and
// used() therefore shows what it holds.
class MemoryBlockTest : public AllocatorTest {};

TEST_F(MemoryBlockTest, ResizeGrowsExactlyAndShrinksInPlace) {
  MemoryBlock block;
  EXPECT_EQ(block.getData(), nullptr);
  ASSERT_TRUE(block.resize(10));
  EXPECT_EQ(block.size, 10);
  EXPECT_EQ(block.capacity, 10);
  EXPECT_EQ(used(), 10);
  ASSERT_TRUE(block.resize(5));
  EXPECT_EQ(block.capacity, 10);
  EXPECT_NE(block.getData(), nullptr);
  ASSERT_TRUE(block.resize(0));
  // getData() answers for the contents and is null at size 0, while data still points to the 10
  // allocated bytes.
  EXPECT_EQ(block.getData(), nullptr);
  EXPECT_NE(block.data, nullptr);
  EXPECT_EQ(used(), 10);  // still allocated
  block.clear();
  EXPECT_EQ(block.data, nullptr);
  EXPECT_EQ(block.capacity, 0);
  EXPECT_EQ(used(), 0);
}

TEST_F(MemoryBlockTest, NegativeSizesChangeNothing) {
  MemoryBlock block;
  ASSERT_TRUE(block.resize(4));
  EXPECT_FALSE(block.reserve(-1));
  EXPECT_FALSE(block.resize(-1));
  EXPECT_EQ(block.size, 4);
  EXPECT_EQ(block.capacity, 4);
}

TEST_F(MemoryBlockTest, ReserveKeepsSizeAndNeverShrinks) {
  MemoryBlock block;
  ASSERT_TRUE(block.resize(3));
  ASSERT_TRUE(block.reserve(100));
  EXPECT_EQ(block.size, 3);
  EXPECT_EQ(block.capacity, 100);
  // A request below the capacity succeeds without doing anything.
  ASSERT_TRUE(block.reserve(50));
  EXPECT_EQ(block.capacity, 100);
}

TEST_F(MemoryBlockTest, ShrinkToFit) {
  MemoryBlock block;
  ASSERT_TRUE(block.resize(10));
  for (int i = 0; i < 10; ++i) block.data[i] = static_cast<unsigned char>(i);
  // Leaves the capacity at 10, so shrinkToFit has five bytes to return.
  block.resize(5);
  EXPECT_TRUE(block.shrinkToFit());
  EXPECT_EQ(block.capacity, 5);
  EXPECT_EQ(used(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(block.data[i], i);
  block.resize(0);
  // With size 0 there is nothing to keep, so shrinking ends in the same state as clear().
  EXPECT_TRUE(block.shrinkToFit());
  EXPECT_EQ(block.data, nullptr);
  EXPECT_EQ(block.capacity, 0);
  EXPECT_EQ(used(), 0);
}

TEST_F(MemoryBlockTest, RefusedGrowthLeavesTheBlockUnchanged) {
  MemoryBlock block;
  ASSERT_TRUE(block.resize(8));
  block.fill(0xab);
  // Ten bytes of headroom are too few for growth from 8 to 100, which needs 92 more.
  app->memLimit = app->memCurrent + 10;
  unsigned char* before = block.data;
  EXPECT_FALSE(block.resize(100));
  EXPECT_FALSE(block.reserve(100));
  EXPECT_EQ(block.data, before);
  EXPECT_EQ(block.size, 8);
  EXPECT_EQ(block.capacity, 8);
  EXPECT_EQ(block.data[7], 0xab);
}

TEST_F(MemoryBlockTest, FillSwapMoveAndExplicitCopy) {
  MemoryBlock a, b;
  EXPECT_TRUE(a.fill(1));  // nothing to fill
  ASSERT_TRUE(a.resize(4));
  a.fill(7);
  a.swap(b);
  EXPECT_EQ(a.data, nullptr);
  ASSERT_EQ(b.size, 4);
  EXPECT_EQ(b.data[3], 7);

  MemoryBlock moved(std::move(b));
  // The moved-from block is left empty, so only one of the two frees the bytes. The total stays at
  // 4 because a move allocates nothing.
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.size, 0);
  EXPECT_EQ(moved.size, 4);
  EXPECT_EQ(used(), 4);

  MemoryBlock copy;
  ASSERT_TRUE(copy.copyFrom(moved));
  EXPECT_NE(copy.data, moved.data);
  EXPECT_EQ(copy.size, 4);
  EXPECT_EQ(copy.data[0], 7);
  EXPECT_EQ(used(), 8);

  moved = std::move(copy);  // frees moved's old bytes
  EXPECT_EQ(used(), 4);
}

TEST_F(MemoryBlockTest, DestructionFreesTheBlock) {
  {
    MemoryBlock block;
    block.resize(1000);
    EXPECT_EQ(used(), 1000);
  }
  EXPECT_EQ(used(), 0);
}

}  // namespace

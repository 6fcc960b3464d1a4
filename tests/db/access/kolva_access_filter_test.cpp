// FilterAccess: the window test in 64 bits, permission flags, forwarding and
// its report lines.
#include "db/access/kolva_access_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>

#include "tests/support/kolva_test_accesses.h"
#include "tests/support/kolva_test_support.h"

using KolvaCpp::Access;
using KolvaCpp::FilterAccess;
using KolvaTest::MemoryAccess;
using Condition = FilterAccess::Condition;

namespace {

const uint64_t K = 1024;

TEST(FilterCondition, WindowsOfTheDocumentedExample) {
  // Windows of 4096 addresses start at 0, 65536, 131072 and so on, up to 1 << 20. A range passes
  // only when it lies whole inside one window: 2048 to 6144 starts in the first but runs past its
  // end at 4096.
  Condition c(0, 1 << 20, 4096, 65536);
  struct Case {
    uint64_t from, to;
    bool pass;
  } cases[] = {
      {0, 4096, true},                               // the first window
      {0, 2048, true},                               // inside it
      {2048, 6144, false},                           // starts inside, straddles its end
      {4096, 8192, false},                           // in the gap
      {65536, 69632, true},                          // the second window
      {69632 - 1024, 69632, true},                   // the tail of the second window
      {(1 << 20) - 65536, (1 << 20) - 61440, true},  // the last window before to
      {1 << 20, (1 << 20) + 4096, false},            // would end after to
  };
  for (const Case& t : cases)
    EXPECT_EQ(FilterAccess::passes(c, t.from, t.to), t.pass) << t.from << " " << t.to;
}

TEST(FilterCondition, FromAndToOnlyPassExactlyTheRange) {
  // What the configuration makes of a condition with only from and to.
  uint64_t from = 64 * K, to = 192 * K;
  // Length and step are both 128 K, which makes one window from 64 K to 192 K. The next would
  // start at to, where nothing passes any more, and 32 K to 96 K fails because it starts before
  // from.
  Condition c(from, to, to - from, to - from);
  EXPECT_FALSE(FilterAccess::passes(c, 0, 64 * K));
  EXPECT_TRUE(FilterAccess::passes(c, 64 * K, 128 * K));
  EXPECT_TRUE(FilterAccess::passes(c, 128 * K, 192 * K));
  EXPECT_FALSE(FilterAccess::passes(c, 192 * K, 256 * K));
  EXPECT_FALSE(FilterAccess::passes(c, 32 * K, 96 * K));
}

TEST(FilterCondition, WindowArithmeticUsesAll64Bits) {
  // Contiguous 4096-windows over 2^50 addresses: window numbers above 2^32.
  Condition c(0, uint64_t(1) << 50, 4096, 4096);
  uint64_t far = uint64_t(1) << 45;  // window number 2^33
  EXPECT_TRUE(FilterAccess::passes(c, far, far + 4096));
  // This is window number 2^33 + 5. Cut to 32 bits it would become 5, so the number has to be kept
  // in 64 bits.
  EXPECT_TRUE(FilterAccess::passes(c, far + 4096 * 5, far + 4096 * 6));
  // Although the windows touch, this range covers the second half of one and the first half of the
  // next, and so it lies in neither.
  EXPECT_FALSE(FilterAccess::passes(c, far + 2048, far + 6144));

  // Windows far up the address range, and a length reaching past the top.
  uint64_t top = std::numeric_limits<uint64_t>::max();
  // Windows of 2^20 addresses start every 2^40 from 2^62. The range tried begins exactly at window
  // 7, and its 65536 addresses fit inside.
  Condition high(uint64_t(1) << 62, top, uint64_t(1) << 20, uint64_t(1) << 40);
  EXPECT_TRUE(FilterAccess::passes(high, (uint64_t(1) << 62) + (uint64_t(7) << 40),
                                   (uint64_t(1) << 62) + (uint64_t(7) << 40) + 65536));
  Condition wrap(top - 10, top, top, 1);  // the window would end past the top: it never wraps round
  // The range lies between from and to, yet it is refused: the end of its window, top - 10 + top,
  // does not fit in 64 bits and would wrap to top - 11.
  EXPECT_FALSE(FilterAccess::passes(wrap, top - 10, top - 5));
}

TEST(FilterCondition, BlocksBeforeTheFirstWindowAndStepZero) {
  // The start lies below from, so an unsigned start - from would wrap to a multiple of 65536 and
  // look like the beginning of a window. Such a range has to be refused.
  EXPECT_FALSE(FilterAccess::passes(Condition(65536, 1 << 20, 4096, 65536), 0, 4096));
  // Step 0 is the single window [from, from + full), never a division.
  Condition single(4096, 65536, 8192, 0);
  EXPECT_TRUE(FilterAccess::passes(single, 4096, 8192));
  EXPECT_TRUE(FilterAccess::passes(single, 8192, 12288));
  EXPECT_FALSE(FilterAccess::passes(single, 12288, 16384));
  // from equal to to with nothing else given: nothing passes.
  EXPECT_FALSE(FilterAccess::passes(Condition(4096, 4096, 0, 0), 4096, 8192));
}

class FilterAccessTest : public ::testing::Test {
 protected:
  // The field is made by hand and belongs to no file. Zeroing it first gives every member not set
  // here a defined value.
  FilterAccessTest() {
    std::memset(&field, 0, sizeof field);
    std::strcpy(field.name, "data");
    field.dtype = KOLVA_DTYPE_UINT8;
    field.ndtype = 1;
  }
  // Asks for data at any range but offers a buffer of 16 bytes, which is one block of 16 uint8
  // samples. The same buffer serves write, so a write after a read stores what was read.
  int read(Access& a, uint64_t from, uint64_t to) {
    int32_t format = -1;
    return a.readBlock('r', &field, 0, from, to, &format,
                       KolvaMakeQueryBuffers(sizeof data, data, 0, nullptr));
  }
  int write(Access& a, uint64_t from, uint64_t to) {
    return a.writeBlock('w', &field, 0, from, to, 0, KolvaMakeQueryBuffers(sizeof data, data, 0, nullptr));
  }
  KolvaTest::TestApplication app;
  KolvaField field;
  uint8_t data[16] = {};
};

TEST_F(FilterAccessTest, ForwardsOnlyPassingBlocks) {
  auto inner = std::make_shared<MemoryAccess>(4);
  inner->put("data", 0, 0, 16, std::vector<uint8_t>(16, 1));
  inner->put("data", 0, 32, 48, std::vector<uint8_t>(16, 2));
  FilterAccess filter(inner, {Condition(0, 32, 16, 16)}, "rw");
  // The filter was given no block size; it takes over the 4 of the access it wraps.
  EXPECT_EQ(filter.record->bitsperblock, 4);
  EXPECT_EQ(read(filter, 0, 16), 1);
  EXPECT_EQ(read(filter, 32, 48), 0);  // stored, but outside the windows
  EXPECT_EQ(write(filter, 16, 32), 1);
  EXPECT_EQ(write(filter, 48, 64), 0);
  EXPECT_TRUE(inner->get("data", 0, 16, 32, nullptr));
  EXPECT_FALSE(inner->get("data", 0, 48, 64, nullptr));
  // The filter counts a request before it tests the windows, the wrapped access only those that
  // pass: two reads were asked and one came through.
  EXPECT_EQ(inner->record->rhit, 1);
  EXPECT_EQ(filter.record->rhit, 2);
  EXPECT_EQ(filter.record->whit, 2);
}

TEST_F(FilterAccessTest, WithoutConditionsNothingPassesButHitsAreCounted) {
  auto inner = std::make_shared<MemoryAccess>(4);
  inner->put("data", 0, 0, 16, std::vector<uint8_t>(16, 1));
  // An empty list of conditions means that nothing passes, not that there is no restriction.
  FilterAccess filter(inner, {}, "rw");
  EXPECT_EQ(read(filter, 0, 16), 0);
  EXPECT_EQ(write(filter, 0, 16), 0);
  EXPECT_EQ(filter.record->rhit, 1);
  EXPECT_EQ(filter.record->whit, 1);
  EXPECT_EQ(inner->record->rhit + inner->record->whit, 0);
}

TEST_F(FilterAccessTest, FlagsDecideBeforeAnythingIsCounted) {
  auto readOnly = std::make_shared<MemoryAccess>(4, "r");
  FilterAccess writing(readOnly, {Condition(0, 64, 64, 64)}, "rw");
  EXPECT_EQ(write(writing, 0, 16), 0);  // forwarded; the wrapped access refuses
  // The write got past the filter's own flags and was counted there, although the answer in the
  // end was 0.
  EXPECT_EQ(writing.record->whit, 1);

  FilterAccess closed(std::make_shared<MemoryAccess>(4), {Condition(0, 64, 64, 64)}, "");
  EXPECT_EQ(read(closed, 0, 16), 0);
  EXPECT_EQ(write(closed, 0, 16), 0);
  // With empty flags the filter refuses before counting, unlike a range that fails the windows,
  // which is counted.
  EXPECT_EQ(closed.record->rhit + closed.record->whit, 0);
}

TEST_F(FilterAccessTest, WaitEndAndAbortAreForwarded) {
  auto inner = std::make_shared<MemoryAccess>(4);
  inner->put("data", 0, 0, 16, std::vector<uint8_t>(16, 9));
  // From here on the wrapped access answers reads with 2 and hands the block over through
  // waitBlock. The filter has to pass on both the 2 and the later delivery.
  inner->setPending(true);
  FilterAccess filter(inner, {Condition(0, 16, 16, 16)}, "rw");
  EXPECT_EQ(read(filter, 0, 16), 2);
  KolvaField* f = &field;
  double t = -1;
  // Both start at 1, a value the block does not have, so finding 0 and 16 afterwards proves that
  // waitBlock filled them through the filter.
  uint64_t from = 1, to = 1;
  int32_t format = -1;
  EXPECT_EQ(filter.waitBlock('r', &f, &t, &from, &to, &format, KolvaMakeQueryBuffers(16, data, 0, nullptr)),
            1);
  EXPECT_EQ(from, 0u);
  EXPECT_EQ(to, 16u);
  EXPECT_EQ(data[3], 9);
  EXPECT_EQ(filter.endIO(), 1);
  filter.abort();
  EXPECT_EQ(inner->endIOCalls(), 1);
  EXPECT_EQ(inner->abortCalls(), 1);
}

TEST_F(FilterAccessTest, PrintInfoShowsConditionsStatisticsAndTheWrappedAccess) {
  FilterAccess filter(std::make_shared<MemoryAccess>(4), {Condition(0, 16, 16, 16), Condition(32, 64, 8, 16)},
                      "r");
  app.clearLog();
  filter.printInfo();
  std::string log = app.logText();
  EXPECT_NE(log.find("   FILTER  INFO nconditions(2)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("   FILTER  INFO chdmod('r') bitsperblock(4)         \n"), std::string::npos) << log;
  // The time can be compared exactly here because no read has taken place.
  EXPECT_NE(log.find("   FILTER  INFO rhit(0) rok(0) rfail(0) rtime(0)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("   MEMORY  INFO blocks(0)\n"), std::string::npos) << log;
  // The filter reports itself before the access it wraps, so the log shows the chain from the
  // outside in.
  EXPECT_LT(log.find("FILTER  INFO whit"), log.find("MEMORY  INFO blocks"));
}

}  // namespace

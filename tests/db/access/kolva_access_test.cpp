// The Access base: what its record holds, the trampolines from the record's
// callbacks to the virtual operations, and the statistics lines.
#include "db/access/kolva_access.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/kolva_test_support.h"

using KolvaCpp::Access;
using KolvaTest::TestApplication;

namespace {

// Keeps the exact arguments of the last call of each operation.
class ProbeAccess : public Access {
 public:
  ProbeAccess(int bitsperblock, const std::string& chmod) : Access(bitsperblock, chmod) {}

  void printInfo() override { printStatistics("PROBE"); }
  // Hands back endResult, which a test can change to see that close passes the value on and does
  // not make up its own.
  int endIO() override {
    calls.push_back("endIO");
    return endResult;
  }
  void abort() override { calls.push_back("abort"); }
  // Keeps the address of the caller's format and also writes 7 through it, so a test can check
  // both that the same pointer arrived and that the result gets back. The pointer must therefore
  // be valid. The return values 1 here, 0 for write and 2 for wait differ, so a callback wired to
  // the wrong operation shows up.
  int readBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t* format,
                KolvaQueryBuffers buffers) override {
    calls.push_back("read");
    lastMode = mode, lastField = field, lastTime = time, lastFrom = from, lastTo = to, lastFormatOut = format;
    lastBuffers = buffers;
    *format = 7;
    return 1;
  }
  // The format comes by value here but by pointer in read and wait, hence the separate
  // lastFormatIn and lastFormatOut.
  int writeBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t format,
                 KolvaQueryBuffers buffers) override {
    calls.push_back("write");
    lastMode = mode, lastField = field, lastTime = time, lastFrom = from, lastTo = to, lastFormatIn = format;
    lastBuffers = buffers;
    return 0;
  }
  // Only the addresses are kept and nothing is written through them, so a caller's variables stay
  // as they were.
  int waitBlock(int mode, KolvaField** field, double* time, uint64_t* from, uint64_t* to, int32_t* format,
                KolvaQueryBuffers buffers) override {
    calls.push_back("wait");
    lastMode = mode, lastFieldOut = field, lastTimeOut = time, lastFromOut = from, lastToOut = to;
    lastFormatOut = format, lastBuffers = buffers;
    return 2;
  }

  // Lets a test count like a subclass does.
  void countRead(int64_t okBytes, int64_t failBytes) {
    // The start value from beginRead has to be handed to endRead, with the byte counts added in
    // between. One call counts as one hit, even when both sizes are 0.
    int64_t start = beginRead();
    addReadOk(okBytes);
    addReadFail(failBytes);
    endRead(start);
  }
  void countWrite(int64_t okBytes, int64_t failBytes) {
    int64_t start = beginWrite();
    addWriteOk(okBytes);
    addWriteFail(failBytes);
    endWrite(start);
  }

  // One list for all operations, so their order across read, write, wait, endIO and abort can be
  // compared too.
  std::vector<std::string> calls;
  int endResult = 1;
  int lastMode = 0;
  KolvaField* lastField = nullptr;
  KolvaField** lastFieldOut = nullptr;
  double lastTime = 0, *lastTimeOut = nullptr;
  uint64_t lastFrom = 0, lastTo = 0, *lastFromOut = nullptr, *lastToOut = nullptr;
  int32_t lastFormatIn = 0, *lastFormatOut = nullptr;
  KolvaQueryBuffers lastBuffers{};
};

// The message part of every line of the log text (after "seconds category level ").
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t blank = line.find(' ');  // after the seconds, "%8s %5s " follows
    // The cut is 16 past the first blank: that blank, 8 for the category, a blank, 5 for the
    // level, a blank. With "12     DISK  INFO rhit(0)" the blank is at 2 and the message starts at
    // 18. Shorter lines are kept whole, since substr throws when its start lies past the end.
    out.push_back(blank == std::string::npos || line.size() < blank + 16 ? line : line.substr(blank + 16));
  }
  return out;
}

class AccessTest : public ::testing::Test {
 protected:
  // Drops what was logged before the test, so that index 0 of logged() is the first line the test
  // itself causes.
  void SetUp() override { app.clearLog(); }
  std::vector<std::string> logged() const { return messages(app.logText()); }
  TestApplication app;
};

TEST_F(AccessTest, ConstructorFillsTheRecord) {
  ProbeAccess a(12, "rw");
  ASSERT_NE(a.record, nullptr);
  EXPECT_EQ(a.record->owner, &a);
  EXPECT_EQ(a.record->can_read, 1);
  EXPECT_EQ(a.record->can_write, 1);
  EXPECT_EQ(a.record->bitsperblock, 12);
  EXPECT_EQ(a.record->rhit + a.record->rok + a.record->rfail + a.record->rtime, 0);
  EXPECT_EQ(a.record->whit + a.record->wok + a.record->wfail + a.record->wtime, 0);
  EXPECT_EQ(a.record->start_time, 0);
  EXPECT_EQ(a.record->end_time, 0);
  EXPECT_TRUE(a.name.empty());
}

TEST_F(AccessTest, ChmodTextSetsOnlyTheFlagsItNames) {
  // The field shown is what the statistics print, built from the flags and not from the given
  // text: "wr" comes out as "rw", and "x" sets nothing and prints nothing.
  struct Case {
    const char* chmod;
    int r, w;
    const char* shown;
  } cases[] = {{"rw", 1, 1, "rw"}, {"wr", 1, 1, "rw"}, {"r", 1, 0, "r"},
               {"w", 0, 1, "w"},   {"", 0, 0, ""},     {"x", 0, 0, ""}};
  for (const Case& c : cases) {
    // Without this, at(0) below would keep returning the line of the first case.
    app.clearLog();
    ProbeAccess a(16, c.chmod);
    EXPECT_EQ(a.record->can_read, c.r) << c.chmod;
    EXPECT_EQ(a.record->can_write, c.w) << c.chmod;
    a.printStatistics("PROBE");
    EXPECT_EQ(logged().at(0), std::string("chdmod('") + c.shown + "') bitsperblock(16)         ") << c.chmod;
  }
}

TEST_F(AccessTest, StatisticsOfAnIdleAccessAreAllZero) {
  ProbeAccess a(16, "rw");
  a.printStatistics("DISK");
  std::string text = app.logText();
  // Looks at the raw text because messages() cuts off the padded category and level that are
  // checked here.
  EXPECT_NE(text.find("     DISK  INFO chdmod('rw') bitsperblock(16)         \n"), std::string::npos) << text;
  EXPECT_EQ(logged(), (std::vector<std::string>{"chdmod('rw') bitsperblock(16)         ",
                                                "rhit(0) rok(0) rfail(0) rtime(0)",
                                                "whit(0) wok(0) wfail(0) wtime(0)"}));
}

TEST_F(AccessTest, StatisticsPrintCountsAndByteSizes) {
  ProbeAccess a(16, "r");
  a.countRead(1536, 1023);
  // The cast is needed, as 3 << 30 does not fit a 32-bit int. Together with the 1536 bytes above
  // the sum still prints as 3gb, while 1023 stays a plain number.
  a.countRead(int64_t(3) << 30, 0);
  a.countWrite(0, 5 << 20);
  // Has to follow the countRead calls, which add their measured time to rtime.
  a.record->rtime = (int64_t(1) << 32) + 5;  // printed as its low 32 bits
  a.record->wtime = 7;                       // measured times vary: set one
  a.printStatistics("FILTER");
  EXPECT_EQ(logged(), (std::vector<std::string>{"chdmod('r') bitsperblock(16)         ",
                                                "rhit(2) rok(3gb) rfail(1023) rtime(5)",
                                                "whit(1) wok(0) wfail(5mb) wtime(7)"}));
}

TEST_F(AccessTest, TimedPatternStoresStartAndEndAndAddsMilliseconds) {
  ProbeAccess a(16, "rw");
  a.countRead(0, 0);
  EXPECT_EQ(a.record->rhit, 1);
  EXPECT_GT(a.record->start_time, 0);
  EXPECT_GE(a.record->end_time, a.record->start_time);
  // Holds only for the first read, while rtime started from 0; a further read would add to the sum
  // but replace both times.
  EXPECT_EQ(a.record->rtime, a.record->end_time - a.record->start_time);
  a.countWrite(0, 0);
  EXPECT_EQ(a.record->whit, 1);
  // Reads and writes share start_time and end_time, so these now belong to the write.
  EXPECT_EQ(a.record->wtime, a.record->end_time - a.record->start_time);
}

TEST_F(AccessTest, RecordCallbacksReachTheOperationsWithArgumentsUnchanged) {
  ProbeAccess a(16, "rw");
  KolvaAccess* r = a.record;
  KolvaField field{};
  uint8_t data[4], mask[1];
  KolvaQueryBuffers buffers = KolvaMakeQueryBuffers(4, data, 1, mask);
  int32_t format = -1;

  // Mode 'w' on a read shows that the mode is passed on and not filled in by the callback. Offsets
  // from 1 << 40 would be damaged by any step through 32 bits.
  EXPECT_EQ(r->read(r, 'w', &field, 2.5, uint64_t(1) << 40, (uint64_t(1) << 40) + 65536, &format, buffers),
            1);
  EXPECT_EQ(a.lastMode, 'w');
  EXPECT_EQ(a.lastField, &field);
  EXPECT_EQ(a.lastTime, 2.5);
  EXPECT_EQ(a.lastFrom, uint64_t(1) << 40);
  EXPECT_EQ(a.lastTo, (uint64_t(1) << 40) + 65536);
  EXPECT_EQ(a.lastFormatOut, &format);
  EXPECT_EQ(format, 7);
  EXPECT_EQ(a.lastBuffers.data, data);
  EXPECT_EQ(a.lastBuffers.bitmask, mask);
  EXPECT_EQ(a.lastBuffers.data_size, 4);
  EXPECT_EQ(a.lastBuffers.bitmask_size, 1);

  EXPECT_EQ(r->write(r, 'w', &field, 3.0, 7, 9, 42, buffers), 0);
  EXPECT_EQ(a.lastFormatIn, 42);
  EXPECT_EQ(a.lastFrom, 7u);
  EXPECT_EQ(a.lastTo, 9u);

  KolvaField* fp = &field;
  double t;
  uint64_t f, e;
  EXPECT_EQ(r->wait(r, 'r', &fp, &t, &f, &e, &format, buffers), 2);
  EXPECT_EQ(a.lastMode, 'r');
  EXPECT_EQ(a.lastFieldOut, &fp);
  EXPECT_EQ(a.lastTimeOut, &t);
  EXPECT_EQ(a.lastFromOut, &f);
  EXPECT_EQ(a.lastToOut, &e);

  // Differs from the initial 1, so a close that returned a fixed 1 would fail.
  a.endResult = 0;
  EXPECT_EQ(r->close(r), 0);
  r->abort(r);
  EXPECT_EQ(a.calls, (std::vector<std::string>{"read", "write", "wait", "endIO", "abort"}));
}

}  // namespace

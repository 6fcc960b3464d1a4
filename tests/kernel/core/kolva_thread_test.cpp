#include "kernel/core/kolva_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/core/kolva_thread_internal.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;

namespace {

// Waits (really sleeping) until cond() holds; fails the process after 10 s so
// that a lost wake-up shows as a failure, not as a hung test.
template <typename Cond>
void waitUntil(Cond cond, const char* what) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "timed out waiting for %s\n", what);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Runs `body` on a watchdog: aborts the process when it has not finished in
// 20 s (a lost wake-up would otherwise hang the test for ever).
template <typename Body>
void withWatchdog(Body body) {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return finished; })) {
      std::fprintf(stderr, "watchdog: test still blocked after 20 s (lost wake-up?)\n");
      std::abort();
    }
  });
  body();
  {
    std::lock_guard<std::mutex> lock(m);
    finished = true;
  }
  cv.notify_one();
  watchdog.join();
}

// A worker whose body runs until released or asked to exit. Its destructor
// ends the body first, as every derived thread must.
class GatedThread : public Thread {
 public:
  explicit GatedThread(const std::string& name) : Thread(name) {}
  ~GatedThread() override {
    exitRequested = true;
    release();
    join();
  }

  void release() { gate.set(1); }

  void run() override {
    sawExitRequested = exitRequested.load();
    runs.fetch_add(1);
    while (!exitRequested) {
      if (gate.wait(1) & 1) break;
    }
  }

  WaitableState gate{0};
  std::atomic<int> runs{0};
  std::atomic<bool> sawExitRequested{true};
};

class QuickThread : public Thread {
 public:
  QuickThread() : Thread("QuickThread") {}
  ~QuickThread() override { join(); }
  void run() override { runs.fetch_add(1); }
  std::atomic<int> runs{0};
};

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

const char kWarning[] = "  THREAD Warning thread SlowThread is not exiting. I'm going to wait forevet\n";

// ---------------------------------------------------------------------------

TEST(ThreadTest, StartRunsTheBodyAndJoinWaitsForIt) {
  KolvaTest::TestApplication app;
  QuickThread t;
  EXPECT_FALSE(t.isRunning());
  EXPECT_TRUE(t.join());  // not started: at once

  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(t.start());
    EXPECT_TRUE(t.join());
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(round, t.runs.load());  // restartable once the body ended
  }
  EXPECT_EQ(0, countOf(app.logText(), "not exiting"));
}

TEST(ThreadTest, StartOnARunningThreadStartsNothing) {
  GatedThread t("Gated");
  t.exitRequested = true;  // start() clears it
  ASSERT_TRUE(t.start());
  waitUntil([&] { return t.runs.load() == 1; }, "the body to start");
  EXPECT_FALSE(t.sawExitRequested.load());
  EXPECT_TRUE(t.isRunning());
  EXPECT_FALSE(t.start());

  t.release();
  t.join();
  EXPECT_FALSE(t.isRunning());
  EXPECT_EQ(1, t.runs.load());
}

TEST(ThreadTest, DestructorOfDerivedThreadEndsAPollingBody) {
  struct Poller : Thread {
    explicit Poller(std::atomic<bool>* ended_) : Thread("Poller"), ended(ended_) {}
    ~Poller() override {
      exitRequested = true;
      join();
    }
    void run() override {
      started = true;
      while (!exitRequested) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      *ended = true;
    }
    std::atomic<bool>* ended;
    std::atomic<bool> started{false};
  };
  std::atomic<bool> ended{false};
  auto p = std::make_unique<Poller>(&ended);
  ASSERT_TRUE(p->start());
  waitUntil([&] { return p->started.load(); }, "the body to start");
  EXPECT_FALSE(ended.load());
  p.reset();  // sets exitRequested and waits for the body
  EXPECT_TRUE(ended.load());
}

// The join counts 10 ms per poll whatever the sleep took, so counting polls
// with a sleep that returns at once shows the warning schedule without
// waiting 12 s.
struct JoinProbe {
  static std::atomic<int> sleeps;
  static GatedThread* thread;
  static KolvaTest::TestApplication* app;
  static int warningsBefore[1300];

  static void sleep(int milliseconds) {
    EXPECT_EQ(10, milliseconds);
    int n = ++sleeps;
    if (n == 500 || n == 501 || n == 1000 || n == 1001 || n == 1200)
      warningsBefore[n] = countOf(app->logText(), kWarning);
    if (n == 1200) {
      // The body ends during the 1200th sleep.
      thread->release();
      waitUntil([] { return !thread->isRunning(); }, "the body to end");
    }
  }
};
std::atomic<int> JoinProbe::sleeps{0};
GatedThread* JoinProbe::thread = nullptr;
KolvaTest::TestApplication* JoinProbe::app = nullptr;
int JoinProbe::warningsBefore[1300];

TEST(ThreadTest, JoinWarnsEvery500Polls) {
  KolvaTest::TestApplication app;
  GatedThread t("SlowThread");
  ASSERT_TRUE(t.start());
  app.clearLog();

  JoinProbe::sleeps = 0;
  JoinProbe::thread = &t;
  JoinProbe::app = &app;
  internal::JoinSleep previous = internal::setJoinSleep(&JoinProbe::sleep);
  EXPECT_TRUE(t.join());
  internal::setJoinSleep(previous);

  EXPECT_EQ(1200, JoinProbe::sleeps.load());
  EXPECT_EQ(0, JoinProbe::warningsBefore[500]);   // 499 sleeps done
  EXPECT_EQ(1, JoinProbe::warningsBefore[501]);   // warned after 500 sleeps
  EXPECT_EQ(1, JoinProbe::warningsBefore[1000]);
  EXPECT_EQ(2, JoinProbe::warningsBefore[1001]);  // and again after 1000
  std::string log = app.logText();
  EXPECT_EQ(2, countOf(log, kWarning)) << log;
  EXPECT_EQ(2, countOf(log, "\n")) << log;  // nothing else was logged
}

TEST(ThreadTest, JoinUsesTheRealSleepByDefault) {
  // A body that ends after a few polls: the join returns without a warning.
  KolvaTest::TestApplication app;
  struct Short : Thread {
    Short() : Thread("Short") {}
    ~Short() override { join(); }
    void run() override { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }
  } t;
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.start());
  EXPECT_TRUE(t.join());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(30));
  EXPECT_EQ(0, countOf(app.logText(), "not exiting"));
}

// ---------------------------------------------------------------------------

TEST(WaitableStateTest, WaitReturnsAtOnceWhenABitMatches) {
  WaitableState ws(4);
  EXPECT_EQ(4, ws.wait(2 | 4));
  ws.set(6);
  EXPECT_EQ(6, ws.wait(2));
  EXPECT_EQ(0, ws.getWaiters());
}

TEST(WaitableStateTest, SetWithNoWaiterNeverBlocks) {
  WaitableState ws(1);
  for (int i = 0; i < 1000; ++i) ws.set(i);
  ScopedLock lock(ws.mutex);
  EXPECT_EQ(999, ws.state);
}

TEST(WaitableStateTest, WaiterSkipsANonMatchingSetAndTakesTheNext) {
  withWatchdog([] {
    WaitableState ws(1);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = ws.wait(2 | 4); });
    waitUntil([&] { return ws.getWaiters() == 1; }, "the waiter");

    ws.set(1);  // returns after the waiter re-tested 1 and waits again
    EXPECT_EQ(1, ws.getWaiters());
    EXPECT_EQ(-1, result.load());

    ws.set(2);  // returns after the waiter has taken 2
    EXPECT_EQ(0, ws.getWaiters());
    waiter.join();
    EXPECT_EQ(2, result.load());
  });
}

TEST(WaitableStateTest, SetReturnsAfterEveryPresentWaiterTestedIt) {
  withWatchdog([] {
    WaitableState ws(0);
    std::atomic<int> ones{0}, twos{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ones += ws.wait(1) == 1; });
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { twos += ws.wait(2) == 2; });
    waitUntil([&] { return ws.getWaiters() == 6; }, "six waiters");

    ws.set(1);
    // The three waiters on 1 have left; the three on 2 tested 1 and wait again.
    EXPECT_EQ(3, ws.getWaiters());
    ws.set(2);
    EXPECT_EQ(0, ws.getWaiters());
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(3, ones.load());
    EXPECT_EQ(3, twos.load());
  });
}

// Many waiters and many rounds: each round the controller first sets a
// value nobody waits for, then the round's bit, and waits until every worker
// has seen that bit. A lost wake-up hangs a round and trips the watchdog.
TEST(WaitableStateTest, ManyWaitersLoseNoWakeUp) {
  const int kWorkers = 16;
  const int kRounds = 400;
  withWatchdog([&] {
    WaitableState go(0);
    WaitableState allIn(0);
    std::atomic<int> arrived{0};
    std::atomic<int> wrongValues{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        for (int r = 0; r < kRounds; ++r) {
          int bit = 1 << (r % 2);
          int got = go.wait(bit);
          if (!(got & bit)) ++wrongValues;
          if (arrived.fetch_add(1) + 1 == kWorkers) allIn.set(1);
        }
      });
    }
    for (int r = 0; r < kRounds; ++r) {
      arrived = 0;
      allIn.set(0);
      go.set(4);  // wakes the waiters of this round, who must wait again
      go.set(1 << (r % 2));
      allIn.wait(1);
    }
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(0, wrongValues.load());
    EXPECT_EQ(0, go.getWaiters());
  });
}

// Several setters at once, with waiters coming and going: every set() still
// returns and every waiter eventually sees its bit.
TEST(WaitableStateTest, ConcurrentSettersAndWaiters) {
  withWatchdog([] {
    WaitableState ws(0);
    std::atomic<bool> stop{false};
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; ++i) {
      waiters.emplace_back([&, i] {
        while (!stop) {
          ws.wait(1 << (i % 3));
          ++woken;
        }
      });
    }
    std::vector<std::thread> setters;
    for (int s = 0; s < 4; ++s) {
      setters.emplace_back([&, s] {
        for (int k = 0; k < 200; ++k) ws.set(1 << ((s + k) % 4));
      });
    }
    for (std::thread& t : setters) t.join();
    stop = true;
    ws.set(7);  // every waiter matches: all leave
    for (std::thread& t : waiters) t.join();
    EXPECT_GT(woken.load(), 0);
    EXPECT_EQ(0, ws.getWaiters());
  });
}

TEST(ScopedLockTest, SerialisesAPlainCounter) {
  std::mutex m;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        ScopedLock lock(m);
        ++counter;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(80000, counter);
  // Released at the end of the block: it can be taken again at once.
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

}  // namespace

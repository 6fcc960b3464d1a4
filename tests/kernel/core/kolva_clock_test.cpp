#include "kernel/core/kolva_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using KolvaCpp::Clock;

namespace {

TEST(ClockTest, NeverGoesBackAndFollowsASleep) {
  int64_t previous = Clock::now();
  for (int i = 0; i < 100000; ++i) {
    int64_t t = Clock::now();
    ASSERT_GE(t, previous);
    previous = t;
  }
  // A sleep is a lower bound on the time that passes; the readings are whole
  // milliseconds, so allow the truncation of one.
  int64_t before = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_GE(Clock::now() - before, 24);
}

}  // namespace

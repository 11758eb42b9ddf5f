/*
 * Checks how simulated time adds up, how a value or an error text is handed on, and which clock is
 * picked for pacing. The simulated clock is driven by sleeps and explicit advances, then read
 * back, so no case waits in real time. Results and statuses are built from plain values and from
 * errors, and an error is passed from one type to another without losing its text.
 */
#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/precise_clock.hpp"
#include "common/result.hpp"

TEST(VirtualClock, TimeMovesOnlyBySleepingAndHookSeesEachSleep) {
  tv::VirtualClock clock;
  std::vector<long long> seen;
  // The hook gets the time after the sleep: sleeps of 400 and 300 ms report 400 and 700.
  clock.set_on_sleep([&](tv::Duration now, tv::Duration) {
    seen.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  });
  EXPECT_EQ(clock.now().count(), 0);
  clock.sleep_ms(400);
  clock.sleep_ms(300);
  // Advancing moves the time without counting as sleep: now is 400 + 300 + 5 = 705 ms, the slept
  // total stays at 700, and the hook records nothing more.
  clock.advance(std::chrono::milliseconds(5));
  EXPECT_EQ(clock.now(), std::chrono::milliseconds(705));
  EXPECT_EQ(clock.total_slept(), std::chrono::milliseconds(700));
  EXPECT_EQ(seen, (std::vector<long long>{400, 700}));
}

TEST(VirtualClock, SleepsFromSeveralThreadsAddUp) {
  tv::VirtualClock clock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) clock.sleep_ms(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.now(), std::chrono::milliseconds(4000));
}

TEST(Result, CarriesValueOrExactErrorText) {
  tv::Result<int> ok = 5;
  tv::Result<int> bad = tv::err("Pipe error");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Pipe error");
  tv::Result<std::string> passed_on = bad.err();
  EXPECT_EQ(passed_on.error(), "Pipe error");
  tv::Status st = tv::err("Upload cancelled");
  EXPECT_EQ(st.error(), "Upload cancelled");
  EXPECT_TRUE(tv::Status{});
}

TEST(PacingClock, OnlyTheCoarseSteadyClockIsSwappedForThePreciseOne) {
  tv::PreciseSteadyClock precise;
  tv::SteadyClock steady;
  tv::VirtualClock virtual_clock;
  tv::PreciseSteadyClock other_precise;
  // Addresses are compared because the function returns a reference to one of its two arguments,
  // not a new clock.
  EXPECT_EQ(&tv::pacing_clock(steady, precise), &precise);
  EXPECT_EQ(&tv::pacing_clock(virtual_clock, precise), &virtual_clock);
  EXPECT_EQ(&tv::pacing_clock(other_precise, precise), &other_precise);
}

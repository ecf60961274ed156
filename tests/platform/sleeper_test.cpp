// The one injectable wait: the real one ends on a stop request from another thread; an
// injected one is handed every wait as the code asked for it.
#include "platform/sleeper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <vector>

#include "fixtures/sandbox.hpp"

namespace {

using kestrin::platform::Sleeper;
using Clock = Sleeper::Clock;
using namespace std::chrono_literals;

// A default-made Sleeper converts to false, so no wait was injected. Each form runs on its own
// thread, and the stop is requested without waiting for that thread to start. The token must
// therefore end a one-hour wait whether it was stopped before the wait began or during it. A false
// result means the wait was stopped.
TEST(Sleeper, TheRealWaitEndsOnAStopRequest) {
    const Sleeper real;
    EXPECT_FALSE(static_cast<bool>(real));
    for (const bool until : {false, true}) {
        SCOPED_TRACE(until ? "until" : "delay");
        std::stop_source stop;
        auto waiting = std::async(std::launch::async, [&] {
            return until ? real.until(Clock::now() + 1h, Clock::now(), stop.get_token())
                         : real(std::chrono::hours(1), stop.get_token());
        });
        stop.request_stop();
        ASSERT_EQ(waiting.wait_for(kestrin::testing::kFailAfter), std::future_status::ready);
        EXPECT_FALSE(waiting.get());
    }
    // A zero delay, and a deadline already passed (5 s against a current time of 9 s), both return
    // true at once with an empty token.
    EXPECT_TRUE(real(0ms, {}));
    EXPECT_TRUE(real.until(Clock::time_point(5s), Clock::time_point(9s), {})) << "a past deadline";
}

TEST(Sleeper, AnInjectedWaitIsHandedEveryWaitAsAsked) {
    std::vector<std::chrono::milliseconds> delays;
    // This wait takes a delay. until hands it the distance from now to the deadline, rounded up to
    // whole milliseconds.
    const Sleeper delay_wait = [&](std::chrono::milliseconds d, std::stop_token) {
        delays.push_back(d);
        return true;
    };
    EXPECT_TRUE(static_cast<bool>(delay_wait));
    const Clock::time_point now(100s);
    EXPECT_TRUE(delay_wait(250ms, {}));
    EXPECT_TRUE(delay_wait.until(now + 1500us, now, {}));
    EXPECT_TRUE(delay_wait.until(now - 3s, now, {}));
    // Worked values: now + 1500 us becomes 2 ms. A deadline 3 s in the past becomes -3000 ms and
    // is still passed on, not skipped.
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{250ms, 2ms, -3000ms}))
        << "rounded up, past deadlines included";

    std::vector<Clock::time_point> deadlines;
    // This wait takes a time point, so until hands it the deadline unchanged. What it returns is
    // what until returns.
    const Sleeper deadline_wait = [&](Clock::time_point d, std::stop_token stop) {
        deadlines.push_back(d);
        return !stop.stop_requested();
    };
    EXPECT_TRUE(deadline_wait.until(now + 1500us, now, {}));
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(deadline_wait.until(now + 2s, now, stopped.get_token())) << "the token reaches the wait";
    EXPECT_EQ(deadlines, (std::vector<Clock::time_point>{now + 1500us, now + 2s}));
}

}  // namespace

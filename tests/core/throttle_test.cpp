#include "core/throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <vector>

#include "fixtures/sandbox.hpp"
#include "platform/interruptible_sleep.hpp"

using kestrin::core::BandwidthThrottle;
using Clock = BandwidthThrottle::Clock;
using namespace std::chrono_literals;

namespace {

// A clock that moves only when the throttle sleeps or the test advances it.
struct FakeTime {
    Clock::time_point now = Clock::time_point(1000s);
    std::vector<Clock::time_point> sleeps;  // deadlines asked for

    BandwidthThrottle make(std::uint64_t limit) {
        return BandwidthThrottle(
            limit, [this] { return now; },
            [this](Clock::time_point deadline, std::stop_token) {
                sleeps.push_back(deadline);
                if (deadline > now) now = deadline;
                return true;
            });
    }
};

}  // namespace

TEST(BandwidthThrottle, The123rdChunkWaitsForTheNextWindow) {
    FakeTime time;
    const auto start = time.now;
    auto throttle = time.make(1'000'000);
    for (int i = 0; i < 122; ++i) EXPECT_TRUE(throttle.acquire(8192));
    EXPECT_TRUE(time.sleeps.empty());
    EXPECT_EQ(throttle.consumed(), 999'424u);
    EXPECT_TRUE(throttle.acquire(8192));
    ASSERT_EQ(time.sleeps.size(), 1u);
    EXPECT_EQ(time.sleeps[0], start + 1s);
    EXPECT_EQ(time.now, start + 1s);
    EXPECT_EQ(throttle.consumed(), 8192u) << "a fresh window holds only the waiting chunk";
}

TEST(BandwidthThrottle, WindowRestartsWithTheFirstRequestAfterASecond) {
    FakeTime time;
    auto throttle = time.make(10'000);
    EXPECT_TRUE(throttle.acquire(8192));
    time.now += 5s;  // idle
    const auto restart = time.now;
    EXPECT_TRUE(throttle.acquire(8192));  // passes at once and opens a window at `restart`
    EXPECT_TRUE(time.sleeps.empty());
    EXPECT_EQ(throttle.consumed(), 8192u);
    time.now += 500ms;
    EXPECT_TRUE(throttle.acquire(1808));  // exactly fills the limit
    EXPECT_TRUE(time.sleeps.empty());
    EXPECT_TRUE(throttle.acquire(1));
    ASSERT_EQ(time.sleeps.size(), 1u);
    EXPECT_EQ(time.sleeps[0], restart + 1s) << "not on a fixed grid of seconds";
}

TEST(BandwidthThrottle, PacesASteadyStreamToTheLimit) {
    FakeTime time;
    const auto start = time.now;
    auto throttle = time.make(10'000'000);
    std::uint64_t granted = 0;
    // Everything granted before start + 10 s, with requests of 8192 bytes.
    for (;;) {
        EXPECT_TRUE(throttle.acquire(8192));
        if (time.now >= start + 10s) break;
        granted += 8192;
    }
    EXPECT_LE(granted, 100'000'000u);
    EXPECT_GE(granted, 99'000'000u);
}

TEST(BandwidthThrottle, UnlimitedNeverWaits) {
    FakeTime time;
    auto throttle = time.make(BandwidthThrottle::unlimited);
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(throttle.acquire(1 << 30));
    EXPECT_TRUE(time.sleeps.empty());
    EXPECT_TRUE(throttle.is_unlimited());
    EXPECT_FALSE(time.make(5).is_unlimited());
}

TEST(BandwidthThrottle, RequestLargerThanTheLimitIsGrantedInAFreshWindow) {
    FakeTime time;
    const auto start = time.now;
    auto throttle = time.make(1000);
    EXPECT_TRUE(throttle.acquire(5000));  // waits for the current window to end, then opens its own
    ASSERT_EQ(time.sleeps.size(), 1u);
    EXPECT_EQ(time.now, start + 1s);
    EXPECT_EQ(throttle.consumed(), 5000u);
    EXPECT_TRUE(throttle.acquire(10));  // that window is full
    ASSERT_EQ(time.sleeps.size(), 2u);
    EXPECT_EQ(time.now, start + 2s);
    EXPECT_EQ(throttle.consumed(), 10u);

    time.now += 3s;  // after idleness it opens a window at once
    EXPECT_TRUE(throttle.acquire(5000));
    EXPECT_EQ(time.sleeps.size(), 2u);
}

// try_acquire grants only what needs no sleep, so a handler can flush what it holds first.
TEST(BandwidthThrottle, GrantsAtMostTheLimitPerWindow) {
    FakeTime time;
    auto limiter = time.make(1'000'000);
    const auto start = time.now;
    for (int i = 0; i < 122; ++i) EXPECT_TRUE(limiter.acquire(8192));
    EXPECT_TRUE(time.sleeps.empty());
    EXPECT_EQ(limiter.consumed(), 999'424u);
    // The 123rd chunk waits for the end of the window, then opens the next one.
    EXPECT_FALSE(limiter.try_acquire(8192));
    EXPECT_EQ(limiter.consumed(), 999'424u);
    EXPECT_TRUE(limiter.acquire(8192));
    EXPECT_EQ(time.sleeps, (std::vector{start + 1s}));
    EXPECT_EQ(limiter.consumed(), 8192u);

    // After idling for more than a second the window restarts at the next request,
    // not on a fixed grid.
    time.now += 2500ms;
    for (int i = 0; i < 122; ++i) EXPECT_TRUE(limiter.acquire(8192));
    EXPECT_EQ(time.sleeps.size(), 1u);
    EXPECT_TRUE(limiter.acquire(8192));
    EXPECT_EQ(time.sleeps.back(), start + 1s + 2500ms + 1s);
}

TEST(BandwidthThrottle, UnlimitedAndOversizedRequests) {
    FakeTime time;
    auto unlimited = time.make(BandwidthThrottle::unlimited);
    for (int i = 0; i < 100'000; ++i) EXPECT_TRUE(unlimited.acquire(8192));
    EXPECT_TRUE(time.sleeps.empty());

    // A limit below one chunk still lets one chunk through per window instead of
    // waiting for ever.
    auto tiny = time.make(1000);
    const auto start = time.now;
    EXPECT_TRUE(tiny.acquire(8192));
    EXPECT_TRUE(tiny.acquire(8192));
    EXPECT_EQ(time.sleeps, (std::vector{start + 1s, start + 2s}));
}

TEST(BandwidthThrottle, RealTimeWait) {
    BandwidthThrottle throttle(50'000);
    const auto t0 = Clock::now();
    // How soon it returns depends on the machine; that it waits for the window does not. The
    // windows themselves are counted with a fake clock above.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(throttle.acquire(8192));  // 49152 bytes: first window
    EXPECT_TRUE(throttle.acquire(8192));                              // waits for the second window
    EXPECT_GE(Clock::now() - t0, 1s);
}

TEST(BandwidthThrottle, AStopEndsTheWaitAndGrantsNothing) {
    // The clock never reaches the next window: only the stop can end the wait.
    std::stop_source stop;
    BandwidthThrottle throttle(
        1000, [] { return Clock::time_point(1000s); },
        [](Clock::time_point, std::stop_token s) {
            kestrin::platform::wait_for_stop(s);
            return false;
        });
    EXPECT_TRUE(throttle.acquire(1000));
    auto waiting = std::async(std::launch::async, [&] { return throttle.acquire(1, stop.get_token()); });
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(kestrin::testing::kFailAfter), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(throttle.consumed(), 1000u) << "granted although stopped";
    EXPECT_FALSE(throttle.acquire(1, stop.get_token())) << "a stopped request waits no more";
}

// The interruptible sleep, woken by real stop requests from other threads.
#include "platform/interruptible_sleep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <vector>

namespace {

namespace platform = kestrin::platform;
using namespace std::chrono_literals;

TEST(InterruptibleSleep, AStopRequestEndsEveryKindOfWaitAtOnce) {
    struct Case {
        const char* name;
        std::function<bool(std::stop_token)> wait;
    };
    // Each case wraps one waiting call behind one signature; wait_for_stop returns nothing, so its
    // wrapper answers false as a stopped wait does.
    const std::vector<Case> cases = {
        {"delay", [](std::stop_token s) { return platform::interruptible_sleep(std::chrono::hours(24), s); }},
        {"deadline",
         [](std::stop_token s) {
             return platform::interruptible_sleep_until(
                 std::chrono::steady_clock::now() + std::chrono::hours(24), s);
         }},
        {"stop only",
         [](std::stop_token s) {
             platform::wait_for_stop(s);
             return false;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        std::promise<void> waiting;
        auto waited = std::async(std::launch::async, [&] {
            // Signalled just before the wait starts, so the stop below may land before or during
            // the wait, and both orders must end it with false.
            waiting.set_value();
            return c.wait(stop.get_token());
        });
        waiting.get_future().wait();
        stop.request_stop();
        EXPECT_FALSE(waited.get());  // only a stop ends a day-long wait within the test
    }
}

TEST(InterruptibleSleep, AWaitThatIsDueOrAlreadyStoppedReturnsAtOnce) {
    std::stop_source none;
    // interruptible_sleep returns true when its time ran out: a zero or negative delay and a
    // deadline already past are due at once.
    EXPECT_TRUE(platform::interruptible_sleep(0ms, none.get_token()));
    EXPECT_TRUE(platform::interruptible_sleep(-5ms, none.get_token()));
    EXPECT_TRUE(platform::interruptible_sleep(1ms, none.get_token()));
    EXPECT_TRUE(platform::interruptible_sleep_until(std::chrono::steady_clock::now() - 1s, none.get_token()));
    // A default-constructed stop_token has no stop state and can never be stopped, so this 1ms
    // wait runs out and returns true.
    EXPECT_TRUE(
        platform::interruptible_sleep_until(std::chrono::steady_clock::now() + 1ms, std::stop_token{}));

    std::stop_source stopped;
    stopped.request_stop();
    // A stop already requested outweighs a due time: even a zero delay returns false.
    EXPECT_FALSE(platform::interruptible_sleep(0ms, stopped.get_token()));
    EXPECT_FALSE(platform::interruptible_sleep(std::chrono::hours(24), stopped.get_token()));
    EXPECT_FALSE(platform::interruptible_sleep_until(
        std::chrono::steady_clock::now() + std::chrono::hours(24), stopped.get_token()));
    // wait_for_stop on a stopped token has to return at once, or this test would never end.
    platform::wait_for_stop(stopped.get_token());
}

}  // namespace

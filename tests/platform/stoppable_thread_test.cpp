#include "platform/stoppable_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "fixtures/gate.hpp"
#include "fixtures/sandbox.hpp"

namespace {

using kestrin::platform::StoppableThread;
using kestrin::platform::ThreadGroup;
using kestrin::testing::Gate;
using kestrin::testing::wait_until;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

using kestrin::testing::kFailAfter;

// Waits for its stop token only.
void until_stopped(std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait(lock, stop, [] { return false; });
}

// A release is bounded by its deadline: a body that stops when asked is joined; one that looks
// at no token is left running, still held and asked to stop, and the release returns at the
// deadline; a later join waits for it.
TEST(StoppableThread, ReleaseJoinsWhatEndsByTheDeadlineAndNeverWaitsPastIt) {
    struct Case {
        const char* name;
        bool ignores_stop;
    };
    for (const Case c : {Case{"stops when asked", false}, Case{"ignores its stop", true}}) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Gate>();
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        StoppableThread thread("worker", [=, ignores = c.ignores_stop](std::stop_token stop) {
            *started = true;
            if (ignores) {
                gate->wait();
            } else {
                until_stopped(stop);
            }
            *ended = true;
        });
        ASSERT_TRUE(wait_until([&] { return started->load(); }, kFailAfter));
        EXPECT_FALSE(thread.wait_finished(0ms));
        EXPECT_EQ(thread.name(), "worker");

        const auto deadline = steady_clock::now() + (c.ignores_stop ? 50ms : kFailAfter);
        auto released = std::async(std::launch::async, [&] { return thread.release(deadline); });
        ASSERT_EQ(released.wait_for(kFailAfter), std::future_status::ready);
        const bool in_time = released.get();
        EXPECT_EQ(in_time, !c.ignores_stop);
        EXPECT_GE(steady_clock::now(), c.ignores_stop ? deadline : steady_clock::time_point::min());
        EXPECT_EQ(thread.joinable(), c.ignores_stop) << "a body still running stays held";
        EXPECT_TRUE(thread.stop_token().stop_requested());
        if (c.ignores_stop) {
            EXPECT_FALSE(ended->load());
            gate->open();
            thread.join();
        }
        EXPECT_TRUE(ended->load());
        EXPECT_FALSE(thread.joinable());
    }
}

TEST(StoppableThread, DroppingAThreadStopsItsBodyAndJoinsIt) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        StoppableThread thread([=](std::stop_token stop) {
            until_stopped(stop);
            *ended = true;
        });
    }
    EXPECT_TRUE(ended->load());
}

// A group stops all its parts at once and waits for them within one deadline: those that end
// are let go, those that do not are named, in the order of their adding, and stay held.
TEST(ThreadGroup, ReleaseStopsEveryPartAndNamesThoseStillRunningAtTheDeadline) {
    auto gate = std::make_shared<Gate>();
    ThreadGroup group;
    group.start("cron scheduler", until_stopped);
    group.start("copy in the kernel", [gate](std::stop_token) { gate->wait(); });
    group.start("heartbeat", until_stopped);
    group.start("second stuck", [gate](std::stop_token) { gate->wait(); });
    ASSERT_TRUE(wait_until([&] { return gate->waiting() == 2; }, kFailAfter));
    EXPECT_EQ(group.names().size(), 4U);

    const auto deadline = steady_clock::now() + 100ms;
    const auto left = group.release(deadline);
    EXPECT_GE(steady_clock::now(), deadline);
    EXPECT_LT(steady_clock::now(), deadline + kFailAfter);
    EXPECT_EQ(left, (std::vector<std::string>{"copy in the kernel", "second stuck"}));
    EXPECT_EQ(group.names(), left);

    // Released again once they can end: nothing is left.
    gate->open();
    EXPECT_TRUE(group.release(steady_clock::now() + kFailAfter).empty());
    EXPECT_TRUE(group.names().empty());
}

}  // namespace

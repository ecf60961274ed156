#include "platform/stoppable_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "fixtures/sandbox.hpp"

namespace {

using kestrin::platform::StoppableThread;
using kestrin::testing::wait_until;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

using kestrin::testing::kFailAfter;

// A gate that a body waits at without looking at its stop token, as a copy in the kernel does.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

TEST(StoppableThread, ReleaseJoinsABodyThatStopsAndGivesUpOneThatCannot) {
    struct Case {
        const char* name;
        bool stuck;
    };
    for (const Case c : {Case{"stops when asked", false}, Case{"stuck in uninterruptible work", true}}) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Gate>();
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        StoppableThread thread([=, stuck = c.stuck](std::stop_token stop) {
            *started = true;
            if (stuck) {
                gate->wait();
            } else {
                std::mutex mutex;
                std::condition_variable_any cv;
                std::unique_lock lock(mutex);
                cv.wait(lock, stop, [] { return false; });
            }
            *ended = true;
        });
        ASSERT_TRUE(wait_until([&] { return started->load(); }, kFailAfter));
        EXPECT_FALSE(thread.wait_finished(0ms));

        const auto before = steady_clock::now();
        // A release that waited for the stuck body would wait until the gate opens.
        auto released = std::async(std::launch::async, [&] { return thread.release(before + 300ms); });
        if (released.wait_for(kFailAfter) != std::future_status::ready) {
            gate->release();
            ADD_FAILURE() << "the release waited past its deadline";
        }
        const bool joined = released.get();
        const auto took = steady_clock::now() - before;
        EXPECT_EQ(joined, !c.stuck);
        EXPECT_FALSE(thread.joinable()) << "nothing is held after the release";
        if (c.stuck) {
            EXPECT_GE(took, 300ms) << "the grace is waited for";
            EXPECT_FALSE(ended->load());
            gate->release();  // the body runs out alone
            EXPECT_TRUE(wait_until([&] { return ended->load(); }, kFailAfter));
        } else {
            EXPECT_TRUE(ended->load());
        }
    }
}

TEST(StoppableThread, DroppingAStuckThreadWaitsOnlyTheGrace) {
    auto gate = std::make_shared<Gate>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    const auto before = steady_clock::now();
    // A drop that waited for the stuck body would wait until the gate opens.
    auto dropped = std::async(std::launch::async, [=] {
        StoppableThread thread([=](std::stop_token) {
            gate->wait();
            *ended = true;
        });
    });
    if (dropped.wait_for(kFailAfter) != std::future_status::ready) {
        gate->release();
        ADD_FAILURE() << "the drop waited past its grace";
    }
    dropped.get();
    const auto took = steady_clock::now() - before;
    EXPECT_GE(took, StoppableThread::kReleaseGrace);
    EXPECT_FALSE(ended->load());
    gate->release();
    EXPECT_TRUE(wait_until([&] { return ended->load(); }, kFailAfter));
}

}  // namespace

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

// A release always joins: a body that stops when asked ends by the deadline; one that looks at
// no token is waited for until it ends, and reported late. Nothing runs on after it.
TEST(StoppableThread, ReleaseJoinsTheBodyAndSaysWhetherItEndedInTime) {
    struct Case {
        const char* name;
        bool ignores_stop;
    };
    for (const Case c : {Case{"stops when asked", false}, Case{"ignores its stop", true}}) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Gate>();
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        StoppableThread thread([=, ignores = c.ignores_stop](std::stop_token stop) {
            *started = true;
            if (ignores) {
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

        const auto deadline = steady_clock::now() + kFailAfter;
        auto released = std::async(std::launch::async, [&] {
            return thread.release(c.ignores_stop ? steady_clock::now() : deadline);
        });
        if (c.ignores_stop) {
            // The release waits for the body however long it takes.
            EXPECT_EQ(released.wait_for(50ms), std::future_status::timeout);
            gate->release();
        }
        ASSERT_EQ(released.wait_for(kFailAfter), std::future_status::ready);
        EXPECT_EQ(released.get(), !c.ignores_stop);
        EXPECT_TRUE(ended->load()) << "the body ended before the release returned";
        EXPECT_FALSE(thread.joinable()) << "nothing is held after the release";
    }
}

TEST(StoppableThread, DroppingAThreadStopsItsBodyAndJoinsIt) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        StoppableThread thread([=](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any cv;
            std::unique_lock lock(mutex);
            cv.wait(lock, stop, [] { return false; });
            *ended = true;
        });
    }
    EXPECT_TRUE(ended->load());
}

}  // namespace

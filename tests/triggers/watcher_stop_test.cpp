#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "triggers/settling.hpp"
#include "triggers/watcher_fixture.hpp"

namespace {
using namespace kestrin::testing::watcher;
using namespace std::chrono_literals;

// A stop with many events queued behind a callback still running: it returns once that
// callback has, nothing fires after it, and one line tells what was left unsent.
TEST_F(CallbackTest, AStopLeavesQueuedEventsAndSettlingFilesUnsentAndSaysSo) {
    constexpr int kQueued = 20000;
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool entered = false, open_gate = false;
    int calls = 0;
    watcher->set_job_callback([&](const Job&) -> std::expected<void, std::string> {
        std::unique_lock lock(gate_mutex);
        ++calls;
        entered = true;
        gate_cv.notify_all();
        gate_cv.wait(lock, [&] { return open_gate; });
        return {};
    });
    const auto open = [&] {
        std::lock_guard lock(gate_mutex);
        open_gate = true;
        gate_cv.notify_all();
    };
    // The gate opens before the fixture drops the watcher, also when an assertion ends the test.
    struct OpenFirst {
        std::function<void()> open;
        ~OpenFirst() { open(); }
    } open_first{open};

    const fs::path flood = in / "flood";
    const fs::path slow = in / "slow";
    auto waiting = server_trigger("slow", slow);
    waiting.debounce_ms = 5000;
    add({server_trigger("flood", flood), waiting});
    LogCapture logs({kTarget});
    write(slow / "settling.csv");
    ASSERT_TRUE(wait_until(
        [&] { return logs.contains("Waiting for file to settle: " + (slow / "settling.csv").string()); }));
    write(flood / "first.csv");
    {
        std::unique_lock lock(gate_mutex);
        ASSERT_TRUE(gate_cv.wait_for(lock, 2min, [&] { return entered; }));
    }
    // Written in batches that the watcher takes in before the next, so that the kernel's own
    // queue never overflows.
    for (int batch = 0; batch < kQueued / 1000; ++batch) {
        for (int i = 0; i < 1000; ++i) write(flood / ("f-" + std::to_string(batch * 1000 + i) + ".csv"));
        ASSERT_TRUE(wait_until([&] { return watcher->queued_events() >= std::size_t(batch + 1) * 1000; }))
            << watcher->queued_events();
    }
    now = now.load() + 10s;  // the settling file is due, but the stop comes first

    const auto rows_before = firings().size();
    const auto fired_before = logs.count("Trigger fired: file=");
    std::chrono::steady_clock::duration took{};
    std::thread stopper([&] {
        const auto start = std::chrono::steady_clock::now();
        watcher->stop();
        took = std::chrono::steady_clock::now() - start;
    });
    ASSERT_TRUE(wait_until([&] { return logs.contains("Stopping file watcher"); }));
    open();  // the callback in flight ends
    stopper.join();
    // The agent's whole stop has its time-out (3 s here, as in a test of the program) and 2 s.
    EXPECT_LT(took, 3s + 2s);

    write(flood / "after.csv");
    watcher->deliver(FsEvent{FsEventKind::data_changed, false, {}, {flood / "after.csv"}});
    watcher.reset();
    EXPECT_EQ(firings().size(), rows_before) << "fired after the stop";
    {
        std::lock_guard lock(gate_mutex);
        EXPECT_EQ(calls, 1);
    }
    const auto warns = logs.messages(kTarget, "WARN");
    ASSERT_EQ(warns.size(), 1u) << ::testing::PrintToString(warns);
    EXPECT_EQ(warns[0].substr(0, warns[0].find(": ") + 2),
              "File watcher stopped with " + std::to_string(kQueued + 1) +
                  " changed files not sent (each is sent when it changes again): ");
    EXPECT_TRUE(warns[0].find((slow / "settling.csv").string() + ", " + (flood / "f-0.csv").string() +
                              ", ") != std::string::npos)
        << warns[0];
    EXPECT_TRUE(warns[0].ends_with(", ...")) << warns[0];
    EXPECT_EQ(logs.count("Trigger fired: file="), fired_before);
}

TEST_F(WatcherTest, AStopWithNothingLeftSaysNothingAndTriggersAddedAfterAreNotWatched) {
    add({trigger("all", in)});
    settle(in);
    LogCapture logs({kTarget});
    watcher->stop();
    watcher->stop();
    EXPECT_EQ(logs.messages(kTarget, "WARN"), std::vector<std::string>{});
    add({trigger("later", root / "later")});
    write(root / "later" / "a.csv");
    watcher.reset();
    EXPECT_EQ(firings_for(root / "later" / "a.csv"), 0u);
}

// A trigger synchronisation that lands during the stop (the configuration poll still runs while
// the agent stops its watcher) neither reaches a platform watcher that is going nor watches a
// folder once the stop has returned.
TEST_F(WatcherTest, TriggersAddedWhileTheWatcherStopsAreKeptAndNeverWatched) {
    fs::create_directories(root / "synced");
    std::atomic<int> syncs{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> syncs_after_stop{0};
    std::jthread sync([&](std::stop_token stop) {
        while (!stop.stop_requested() && syncs_after_stop < 20) {
            watcher->clear_triggers();
            auto added = watcher->add_triggers({trigger("synced", root / "synced"), trigger("all", in)});
            EXPECT_TRUE(added) << added.error();
            ++syncs;
            if (stopped) ++syncs_after_stop;
        }
    });
    ASSERT_TRUE(wait_until([&] { return syncs >= 3; }));
    watcher->stop();
    stopped = true;
    ASSERT_TRUE(wait_until([&] { return syncs_after_stop >= 20; }));
    sync.request_stop();
    sync.join();
    write(root / "synced" / "a.csv");
    watcher.reset();
    EXPECT_EQ(firings_for(root / "synced" / "a.csv"), 0u);
}

// The waiting files come out in the order they fall due, a change starting a file's window
// afresh; none comes out before it is due.
TEST(SettlingFiles, TakesTheEarliestDueFirstAndARenewedWindowMovesTheFileBack) {
    using kestrin::triggers::SettlingFile;
    using kestrin::triggers::SettlingFiles;
    const auto t0 = std::chrono::steady_clock::time_point(1h);
    const auto file = [&](std::uint64_t window_ms, std::chrono::milliseconds changed) {
        SettlingFile f;
        f.trigger.debounce_ms = window_ms;
        f.last_change = t0 + changed;
        return f;
    };
    SettlingFiles files;
    EXPECT_EQ(files.next_due(), std::nullopt);
    EXPECT_TRUE(files.note("/in/a", file(1000, 0ms)));    // due at 1000
    EXPECT_TRUE(files.note("/in/b", file(500, 0ms)));     // due at 500
    EXPECT_TRUE(files.note("/in/c", file(2000, 100ms)));  // due at 2100
    EXPECT_FALSE(files.note("/in/b", file(500, 900ms)));  // changed again: due at 1400
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(files.next_due(), t0 + 1000ms);
    EXPECT_EQ(files.paths(), (std::vector<fs::path>{"/in/a", "/in/b", "/in/c"}));
    EXPECT_EQ(files.take_due(t0 + 999ms), std::nullopt);

    std::vector<std::string> taken;
    while (auto due = files.take_due(t0 + 1500ms)) taken.push_back(due->first.string());
    EXPECT_EQ(taken, (std::vector<std::string>{"/in/a", "/in/b"}));
    EXPECT_EQ(files.next_due(), t0 + 2100ms);
    // A window beyond a month counts as a month.
    EXPECT_TRUE(files.note("/in/d", file(UINT64_MAX, 0ms)));
    EXPECT_EQ(files.paths().back(), fs::path("/in/d"));
    EXPECT_EQ(files.take_due(t0 + 2100ms)->first, fs::path("/in/c"));
    EXPECT_EQ(files.take_due(t0 + std::chrono::days(31))->first, fs::path("/in/d"));
    EXPECT_TRUE(files.empty());
}

}  // namespace

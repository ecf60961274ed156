// The page's transfer events: payloads, and the emitter forwarding the real queue's updates to a
// recording application handle.
#include "ui/progress_emitter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "settings_support.hpp"
#include "ui/records.hpp"

namespace kestrin::ui::settings_test {
namespace {

using core::Transfer;
using core::TransferQueue;
using core::TransferStatus;
using kestrin::testing::LogCapture;
using kestrin::testing::wait_until;
using Expected = std::expected<void, core::QueueError>;

// Log target of the emitter's lines; the LogCapture filters and `messages(kEvents, ...)` lookups
// below compare only the lines written under it.
constexpr const char* kEvents = "kestrin_agent::ui::events";
// A fixed instant with a 123 ms fraction; every complete event built here carries it, so the
// expected texts can be made up front.
const auto kNow = std::chrono::sys_days{std::chrono::December / 16 / 2026} + 11h + 123ms;
// One fixed id shared by the payload tests; the dereference relies on the literal parsing.
const platform::Uuid kId = *platform::Uuid::parse("5d0c7a7e-3c1a-4f64-9b7e-0a6c2f1d9e11");

// Each call of the returned clock gives `kNow`, so a complete event's timestamp never depends on
// when the emitter handled it, and `complete_text` matches it exactly.
Clock fixed_clock() {
    return [] { return std::chrono::system_clock::time_point(kNow); };
}

// Percent is done divided by total times 100, with no upper clamp, and 0.0 when the total is
// absent or zero. For example, 1500 of 1000 gives 150.0, and 512 of 1024 gives 50.0.
TEST(ProgressPayloadTest, PercentIsTheUnclampedQuotientTimesHundred) {
    struct Case {
        std::uint64_t done;
        std::optional<std::uint64_t> total;
        TransferStatus status;
        std::string json;
    };
    // Every expected text begins with this prefix, which fixes the field order as id,
    // bytes_transferred, bytes_total, percent and status.
    const std::string id = R"({"id":"5d0c7a7e-3c1a-4f64-9b7e-0a6c2f1d9e11",)";
    const std::vector<Case> cases = {
        {100, std::nullopt, TransferStatus::running,
         id + R"("bytes_transferred":100,"bytes_total":null,"percent":0.0,"status":"running"})"},
        {100, 0, TransferStatus::queued,
         id + R"("bytes_transferred":100,"bytes_total":0,"percent":0.0,"status":"queued"})"},
        {512, 1024, TransferStatus::paused,
         id + R"("bytes_transferred":512,"bytes_total":1024,"percent":50.0,"status":"paused"})"},
        {1500, 1000, TransferStatus::completed,
         id + R"("bytes_transferred":1500,"bytes_total":1000,"percent":150.0,"status":"completed"})"},
        {7, 7, TransferStatus::failed,
         id + R"("bytes_transferred":7,"bytes_total":7,"percent":100.0,"status":"failed"})"},
        {1, 1, TransferStatus::dead_letter,
         id + R"("bytes_transferred":1,"bytes_total":1,"percent":100.0,"status":"dead_letter"})"},
    };
    for (const auto& c : cases) {
        // The comparison is on text, so the field order and the float spelling ("0.0", "50.0") are
        // pinned as well as the values.
        EXPECT_EQ(answer_text(to_json(TransferProgressPayload::make(kId, c.done, c.total, c.status))),
                  c.json);
    }
    // The quotient first, then the multiplication: 1/3 * 100, not 100/3.
    const auto third = TransferProgressPayload::make(kId, 1, 3, TransferStatus::running);
    // The two orders round to different doubles here, so the exact equality only holds if the
    // division is done first.
    EXPECT_EQ(third.percent, 1.0 / 3.0 * 100.0);
}

// `payload_text` must produce byte for byte what serialising through `to_json` produces, including
// for extreme counts.
TEST(ProgressPayloadTest, DirectTextIsTheJsonRecordsText) {
    // The pairs cover no total, a repeating quotient, a very large total, the largest count
    // against totals of 1 and 0, and equal counts. These are the values where the number spelling
    // of two serialisers could drift apart.
    const std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> counts = {
        {0, std::nullopt}, {1, 3},          {2, 3},          {1, 1'000'000'000'000},
        {UINT64_MAX, 1},   {UINT64_MAX, 0}, {12345, 100000}, {7, 7},
    };
    for (const auto& [done, total] : counts) {
        for (const auto status : {TransferStatus::running, TransferStatus::dead_letter}) {
            const auto p = TransferProgressPayload::make(kId, done, total, status);
            EXPECT_EQ(payload_text(p), answer_text(to_json(p))) << done;
        }
    }
}

// The timestamp is the given instant in UTC with a "+00:00" offset. As the cases show, a whole
// second has no fraction, and the ms, µs and ns cases print three, six and nine fraction digits.
TEST(ProgressPayloadTest, CompleteTimestampIsTheClockInUtcWithItsFraction) {
    using std::chrono::sys_days;
    const auto day = sys_days{std::chrono::December / 16 / 2026} + 11h;
    struct Case {
        std::chrono::system_clock::time_point at;
        std::string text;
    };
    const std::vector<Case> cases = {
        {day, "2026-12-16T11:00:00+00:00"},
        {day + 123ms, "2026-12-16T11:00:00.123+00:00"},
        {day + 123456us, "2026-12-16T11:00:00.123456+00:00"},
        {day + 123456789ns, "2026-12-16T11:00:00.123456789+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TransferCompletePayload::make(kId, true, std::nullopt, c.at).timestamp, c.text);
    }
    // An error message is written as a string when present and as null when absent. The fields
    // come in the order id, success, error_message, timestamp.
    EXPECT_EQ(answer_text(to_json(TransferCompletePayload::make(kId, false, "disk full", day))),
              R"({"id":"5d0c7a7e-3c1a-4f64-9b7e-0a6c2f1d9e11","success":false,)"
              R"("error_message":"disk full","timestamp":"2026-12-16T11:00:00+00:00"})");
    EXPECT_EQ(answer_text(to_json(TransferCompletePayload::make(kId, true, std::nullopt, day))),
              R"({"id":"5d0c7a7e-3c1a-4f64-9b7e-0a6c2f1d9e11","success":true,)"
              R"("error_message":null,"timestamp":"2026-12-16T11:00:00+00:00"})");
}

// Each test gets a handle that records every emitted event and a real queue, whose updates go to
// the channel the emitter reads.
class ProgressEmitterTest : public kestrin::testing::SandboxTest {
  protected:
    std::shared_ptr<RecordingApp> app =
        std::make_shared<RecordingApp>(sandbox.path("data"), sandbox.path("config"), "https://d.example.org");
    std::shared_ptr<TransferQueue> queue = TransferQueue::create_shared();

    // Adds a local transfer with the given total and returns the id the queue gave it; `.value()`
    // throws if the add is refused.
    platform::Uuid add(std::uint64_t total) {
        auto t = Transfer::create("/src/a", "/dst/a", "local");
        t.bytes_total = total;
        return queue->add_transfer(std::move(t)).value();
    }
    template <typename Op>
    void update(const platform::Uuid& id, Op op) {
        // ASSERT leaves only this helper on failure; the calling test goes on.
        ASSERT_TRUE(queue->update_transfer(id, op).has_value());
    }
    // Sets the transferred bytes, the change the queue publishes an update for. A queued transfer
    // is started first, so its progress shows running.
    void move_bytes(const platform::Uuid& id, std::uint64_t bytes) {
        update(id, [&](Transfer& t) -> Expected {
            // Only a queued transfer is started, so later calls on the same, already running
            // transfer skip `start()`, whose `.value()` would throw on a refusal.
            if (t.status == TransferStatus::queued) t.start().value();
            t.bytes_transferred = bytes;
            return {};
        });
    }
    // Runs the loop on a receiver subscribed earlier, as the emitter's thread would.
    std::jthread run_loop(core::ProgressReceiver rx) {
        // The jthread asks for a stop and joins when destroyed or reassigned, which is how `loop =
        // {}` and `loop.reset()` end the loop below.
        return std::jthread([this, rx = std::move(rx)](std::stop_token stop) mutable {
            run_progress_emitter(*app, std::move(rx), *queue, fixed_clock(), stop);
        });
    }
    bool wait_events(std::size_t n) {
        return wait_until([&] { return app->event_count() >= n; });
    }
    // Expected texts are built with the same `make`/`to_json`/`answer_text` path as the payload
    // tests, so emitted payloads are compared as text.
    static std::string progress_text(const platform::Uuid& id, std::uint64_t done,
                                     std::optional<std::uint64_t> total, TransferStatus status) {
        return answer_text(to_json(TransferProgressPayload::make(id, done, total, status)));
    }
    static std::string complete_text(const platform::Uuid& id, bool ok, std::optional<std::string> error) {
        return answer_text(to_json(TransferCompletePayload::make(id, ok, std::move(error), kNow)));
    }
};

// The emitter reads each transfer's status from the queue when it handles an update, not when the
// update was made. That is why each step below is waited for before the next change.
TEST_F(ProgressEmitterTest, ForwardsUpdatesAndCompletesFinishedTransfers) {
    LogCapture logs({kEvents});
    auto emitter = start_progress_emitter(*app, *queue, fixed_clock());
    const auto id = add(1024);
    move_bytes(id, 512);
    // If this wait were dropped, the 512 update could be handled after the completion and show
    // completed instead of running.
    ASSERT_TRUE(wait_events(1));
    update(id, [](Transfer& t) -> Expected {
        t.bytes_transferred = 1024;
        return t.complete();
    });
    // Three events: the 512 progress, then the completed progress and its complete event.
    ASSERT_TRUE(wait_events(3));
    // A later update of the finished transfer is forwarded; its end was told already.
    update(id, [](Transfer& t) -> Expected {
        t.bytes_transferred = 1100;
        return {};
    });
    // A transfer added with total 0 reaches the page with a null total, as its expected event
    // shows. Because the channel keeps order, seeing its event means every earlier update was
    // handled.
    const auto sentinel = add(0);
    move_bytes(sentinel, 1);
    ASSERT_TRUE(wait_events(5));
    // Stopping first means no event arrives while the recorded list is compared.
    emitter.stop();

    const std::vector<Event> expected = {
        {"transfer:progress", progress_text(id, 512, 1024, TransferStatus::running)},
        {"transfer:progress", progress_text(id, 1024, 1024, TransferStatus::completed)},
        {"transfer:complete", complete_text(id, true, std::nullopt)},
        {"transfer:progress", progress_text(id, 1100, 1024, TransferStatus::completed)},
        {"transfer:progress", progress_text(sentinel, 1, std::nullopt, TransferStatus::running)},
    };
    EXPECT_EQ(app->events(), expected);
    EXPECT_EQ(logs.messages(kEvents, "INFO"),
              (std::vector<std::string>{"Starting transfer progress emitter",
                                        "Transfer progress emitter started"}));
    const auto debug = logs.messages(kEvents, "DEBUG");
    ASSERT_GE(debug.size(), 2u);
    EXPECT_EQ(debug[0], "Progress emitter task started");
    EXPECT_EQ(debug[1], "Received progress update for transfer " + id.to_string() + ": 512 bytes");
}

// Only a finished transfer whose status is failed or completed gets a complete event. Cancel ends
// as failed with its own message, while dead_letter and paused get only a progress event.
TEST_F(ProgressEmitterTest, FinishedStatusesDecideTheCompleteEvent) {
    struct Case {
        std::function<Expected(Transfer&)> finish;
        TransferStatus status;
        std::optional<Event> complete;
    };
    // Totals of 0 make each progress show a null total.
    const auto a = add(0), b = add(0), c = add(0), d = add(0);
    const std::vector<std::pair<platform::Uuid, Case>> cases = {
        {a,
         {[](Transfer& t) { return t.fail("disk full"); }, TransferStatus::failed,
          Event{"transfer:complete", complete_text(a, false, "disk full")}}},
        {b, {[](Transfer& t) { return t.cancel(); }, TransferStatus::failed, std::nullopt}},
        {c,
         {[](Transfer& t) { return t.mark_dead_letter("gave up"); }, TransferStatus::dead_letter,
          std::nullopt}},
        {d, {[](Transfer& t) { return t.pause(); }, TransferStatus::paused, std::nullopt}},
    };
    // Subscribing before any update, and starting the loop only after every transfer has ended,
    // makes each update be handled with its transfer's final status.
    auto rx = queue->subscribe();
    for (const auto& [id, c] : cases) {
        update(id, [&](Transfer& t) -> Expected {
            // Transfers are queued when added and are started here so that the ending calls are
            // allowed.
            t.start().value();
            t.bytes_transferred = 10;
            return c.finish(t);
        });
    }
    const auto sentinel = add(0);
    move_bytes(sentinel, 1);
    auto loop = run_loop(std::move(rx));
    ASSERT_TRUE(wait_until([&] {
        const auto events = app->events();
        return !events.empty() && events.back().payload.find(sentinel.to_string()) != std::string::npos;
    }));

    std::vector<Event> expected;
    for (const auto& [id, c] : cases) {
        expected.push_back({"transfer:progress", progress_text(id, 10, std::nullopt, c.status)});
        if (c.complete) {
            expected.push_back(*c.complete);
        } else if (c.status == TransferStatus::failed) {
            // A cancelled transfer failed with its own message.
            auto t = queue->get_transfer(id).value();
            expected.push_back({"transfer:complete", complete_text(id, false, t.error_message)});
        }
    }
    expected.push_back(
        {"transfer:progress", progress_text(sentinel, 1, std::nullopt, TransferStatus::running)});
    EXPECT_EQ(app->events(), expected);
}

// The cases share one app and queue. 100 updates stay under the channel's 128, so no update is
// dropped when the loop starts late.
TEST_F(ProgressEmitterTest, EachEndIsToldOnceWhetherTheEmitterIsBehindOrAhead) {
    struct Case {
        std::string label;
        bool behind;  // the updates wait in the channel until the end is made
        std::function<Expected(Transfer&)> finish;
        bool success;
    };
    const std::vector<Case> cases = {
        {"behind, completed", true, [](Transfer& t) { return t.complete(); }, true},
        {"behind, failed", true, [](Transfer& t) { return t.fail("disk full"); }, false},
        {"ahead, completed", false, [](Transfer& t) { return t.complete(); }, true},
        {"ahead, failed", false, [](Transfer& t) { return t.fail("disk full"); }, false},
    };
    constexpr std::uint64_t kUpdates = 100;
    for (const auto& c : cases) {
        // Events of earlier cases are already recorded; only those from here on are checked.
        const std::size_t from = app->event_count();
        const auto id = add(kUpdates);
        // Subscribed before the updates, so the receiver holds all of them whether the loop runs
        // now or later.
        auto rx = queue->subscribe();
        std::optional<std::jthread> loop;
        if (!c.behind)
            loop.emplace(std::jthread([&, rx = std::move(rx)](std::stop_token stop) mutable {
                run_progress_emitter(*app, std::move(rx), *queue, fixed_clock(), stop, 1ms);
            }));
        for (std::uint64_t n = 1; n <= kUpdates; ++n) move_bytes(id, n);
        if (!c.behind) {
            // Ahead, all 100 progress events are out before the end is made, so the complete event
            // has to come without any update carrying the end.
            ASSERT_TRUE(wait_events(from + kUpdates)) << c.label;
        }
        // The end moves no byte, so the queue publishes nothing for it.
        update(id, c.finish);
        // Behind, the loop starts after the end, so all 100 updates are handled with the transfer
        // already finished. Even so, only one complete event may follow.
        if (c.behind) loop.emplace(run_loop(std::move(rx)));
        ASSERT_TRUE(wait_until([&] {
            const auto events = app->events();
            return !events.empty() && events.back().name == "transfer:complete";
        })) << c.label;
        // Whatever else comes in the meantime, no second complete follows.
        const auto sentinel = add(0);
        move_bytes(sentinel, 1);
        ASSERT_TRUE(wait_until([&] {
            const auto events = app->events();
            // `back()` is safe here: the complete event waited for above is already recorded.
            return events.back().payload.find(sentinel.to_string()) != std::string::npos;
        })) << c.label;
        // Joins the loop before the events are read. A behind case's receiver was moved into that
        // thread, so it ends with it.
        loop.reset();

        const auto t = queue->get_transfer(id).value();
        const auto all = app->events();
        const std::vector<Event> events(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
        std::vector<Event> completes;
        for (const auto& e : events)
            if (e.name == "transfer:complete") completes.push_back(e);
        EXPECT_EQ(completes,
                  (std::vector<Event>{{"transfer:complete", complete_text(id, c.success, t.error_message)}}))
            << c.label;
        // Its complete follows the progress that showed it ended.
        ASSERT_GE(events.size(), 3u) << c.label;
        // The last three events are the progress showing 100 of 100 with the final status, its
        // complete event, and the sentinel's progress. In the ahead case that final-status
        // progress comes with no update for it.
        EXPECT_EQ(events[events.size() - 3],
                  (Event{"transfer:progress", progress_text(id, kUpdates, kUpdates, t.status)}))
            << c.label;
        EXPECT_EQ(events[events.size() - 2].name, "transfer:complete") << c.label;
    }
}

// Telling an id's end once must not cover a later transfer that replaces it under the same id.
TEST_F(ProgressEmitterTest, AJobsNextAttemptUnderTheSameIdIsToldItsOwnEnd) {
    auto emitter = start_progress_emitter(*app, *queue, fixed_clock(), 1ms);
    const auto id = add(10);
    move_bytes(id, 5);
    ASSERT_TRUE(wait_events(1));
    update(id, [](Transfer& t) { return t.fail("Attempt 1 failed: reset"); });
    // Three events: the running progress, the failed progress and the first complete event.
    ASSERT_TRUE(wait_until([&] { return app->event_count() >= 3; }));
    auto again = Transfer::create("/src/a", "/dst/a", "local");
    again.id = id;
    again.bytes_total = 10;
    // A fresh queued transfer under the same id; its completion below must produce a second
    // complete event.
    queue->replace_transfer(std::move(again));
    move_bytes(id, 10);
    ASSERT_TRUE(wait_events(4));
    update(id, [](Transfer& t) { return t.complete(); });
    ASSERT_TRUE(wait_until([&] { return app->event_count() >= 6; }));
    emitter.stop();
    EXPECT_EQ(app->events(), (std::vector<Event>{
                                 {"transfer:progress", progress_text(id, 5, 10, TransferStatus::running)},
                                 {"transfer:progress", progress_text(id, 5, 10, TransferStatus::failed)},
                                 {"transfer:complete", complete_text(id, false, "Attempt 1 failed: reset")},
                                 {"transfer:progress", progress_text(id, 10, 10, TransferStatus::running)},
                                 {"transfer:progress", progress_text(id, 10, 10, TransferStatus::completed)},
                                 {"transfer:complete", complete_text(id, true, std::nullopt)},
                             }));
}

// The emitter looks the transfer up when it handles an update. A transfer moved out of the queue
// meanwhile yields no event and no error line.
TEST_F(ProgressEmitterTest, UpdateOfATransferNoLongerQueuedSendsNothing) {
    const auto gone = add(100), kept = add(100);
    auto rx = queue->subscribe();
    move_bytes(gone, 50);
    ASSERT_TRUE(queue->move_to_dead_letter(gone).has_value());
    move_bytes(kept, 60);
    LogCapture logs;
    auto loop = run_loop(std::move(rx));
    ASSERT_TRUE(wait_events(1));
    // Assigning an empty jthread stops and joins the loop before the checks.
    loop = {};
    EXPECT_EQ(
        app->events(),
        (std::vector<Event>{{"transfer:progress", progress_text(kept, 60, 100, TransferStatus::running)}}));
    EXPECT_TRUE(logs.messages(kEvents, "ERROR").empty());
}

// 200 updates against a channel of 128: the oldest 72 are dropped, so the first one handled
// carries 73 bytes and event i carries 73 + i.
TEST_F(ProgressEmitterTest, FallingBehindLogsTheMissedCountAndGoesOnWithTheOldestHeld) {
    const auto id = add(1000);
    auto rx = queue->subscribe();
    for (std::uint64_t i = 1; i <= 200; ++i) move_bytes(id, i);
    LogCapture logs;
    auto loop = run_loop(std::move(rx));
    ASSERT_TRUE(wait_events(TransferQueue::kChannelCapacity));
    loop = {};
    EXPECT_EQ(logs.messages(kEvents, "ERROR"),
              std::vector<std::string>{"Progress receiver lagged, skipped 72 messages"});
    const auto events = app->events();
    ASSERT_EQ(events.size(), TransferQueue::kChannelCapacity);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].payload, progress_text(id, 73 + i, 1000, TransferStatus::running)) << i;
    }
}

// Dropping the sender closes the channel; the update it already held is still delivered before the
// loop ends.
TEST_F(ProgressEmitterTest, ClosedChannelEndsTheLoop) {
    const auto id = add(10);
    auto sender =
        std::make_unique<core::BroadcastSender<core::TransferProgress>>(TransferQueue::kChannelCapacity);
    auto rx = sender->subscribe();
    sender->send({id, 5, 10});
    sender.reset();
    LogCapture logs({kEvents});
    // A default stop token can never be signalled, so only the closed channel makes this call
    // return. The status is queued because the transfer was never started; the counts come from
    // the message.
    run_progress_emitter(*app, std::move(rx), *queue, fixed_clock(), {});  // returns by itself
    EXPECT_EQ(app->events(),
              (std::vector<Event>{{"transfer:progress", progress_text(id, 5, 10, TransferStatus::queued)}}));
    EXPECT_EQ(logs.messages(kEvents, "ERROR"), std::vector<std::string>{"Progress receiver channel closed"});
    EXPECT_EQ(logs.messages(kEvents, "DEBUG").back(), "Progress emitter task ended");
}

TEST_F(ProgressEmitterTest, FailedEmitIsLoggedAndTheLoopGoesOn) {
    struct Case {
        std::string failing_event;
        std::string line;
        std::vector<std::string> delivered;
    };
    const std::vector<Case> cases = {
        {"transfer:progress",
         "Failed to emit progress event: page gone",
         {"transfer:complete", "transfer:progress"}},
        {"transfer:complete",
         "Failed to emit complete event: page gone",
         {"transfer:progress", "transfer:progress"}},
    };
    for (const auto& c : cases) {
        // A handle per case keeps each case's events and emit hook apart.
        auto local = std::make_shared<RecordingApp>(sandbox.path("data"), sandbox.path("config"), "");
        // Only the first event of that name fails.
        local->on_emit([&, failed = std::make_shared<bool>(false)](std::string_view event) {
            if (event != c.failing_event || *failed) return;
            *failed = true;
            throw std::runtime_error("page gone");
        });
        const auto done = add(10), next = add(10);
        auto rx = queue->subscribe();
        // Finished before the loop starts, so its single update shows completed and is followed by
        // its complete event.
        update(done, [](Transfer& t) -> Expected {
            t.start().value();
            t.bytes_transferred = 10;
            return t.complete();
        });
        move_bytes(next, 3);
        LogCapture logs;
        std::jthread loop([&](std::stop_token stop) {
            run_progress_emitter(*local, std::move(rx), *queue, fixed_clock(), stop);
        });
        // Three emits are tried and one throws, so two are recorded.
        ASSERT_TRUE(wait_until([&] { return local->event_count() >= 2; }));
        loop = {};
        std::vector<std::string> names;
        for (const auto& e : local->events()) names.push_back(e.name);
        EXPECT_EQ(names, c.delivered);
        EXPECT_EQ(logs.messages(kEvents, "ERROR"), std::vector<std::string>{c.line});
    }
}

// Publishing must not wait on the receiver, so the writer's 9,999 updates finish while the emitter
// is blocked, and the receiver only loses messages.
TEST_F(ProgressEmitterTest, StuckPageNeverHoldsBackAWriterAndCostsOnlyMessages) {
    std::atomic<bool> entered{false}, release{false};
    app->on_emit([&](std::string_view) {
        entered = true;
        // Blocks until `release` stops being false; `let_go`'s `notify_all` wakes it.
        release.wait(false);
    });
    LogCapture logs;
    auto emitter = start_progress_emitter(*app, *queue, fixed_clock());
    // Declared after the emitter: whatever fails below, its thread is let go before it is joined.
    const auto let_go = [&] {
        release = true;
        release.notify_all();
    };
    // A non-null pointer is given only so that the deleter runs when the scope exits.
    std::unique_ptr<void, std::function<void(void*)>> guard(&release, [&](void*) { let_go(); });
    const auto id = add(10'000);
    move_bytes(id, 1);
    ASSERT_TRUE(wait_until([&] { return entered.load(); }));  // the emitter is stuck in the page's emit
    std::atomic<bool> written{false};
    std::jthread writer([&] {
        for (std::uint64_t i = 2; i <= 10'000; ++i) move_bytes(id, i);
        written = true;
    });
    // This can only pass if every update was published while the emitter stayed stuck.
    EXPECT_TRUE(wait_until([&] { return written.load(); }));
    let_go();
    ASSERT_TRUE(wait_until([&] {
        const auto events = app->events();
        return !events.empty() &&
               events.back().payload == progress_text(id, 10'000, 10'000, TransferStatus::running);
    }));
    emitter.stop();
    // The first update, then the 128 the channel still held.
    EXPECT_EQ(app->event_count(), 1 + TransferQueue::kChannelCapacity);
    // The first update was already taken and 128 are still held, so 10,000 - 1 - 128 = 9,871 were
    // skipped.
    EXPECT_EQ(
        logs.messages(kEvents, "ERROR"),
        std::vector<std::string>{"Progress receiver lagged, skipped " +
                                 std::to_string(10'000 - 1 - TransferQueue::kChannelCapacity) + " messages"});
}

// The emitter subscribes before `start_progress_emitter` returns, so an update made right after is
// received. It shows running with 1 of 4.
TEST_F(ProgressEmitterTest, UpdateRightAfterTheStartIsNotMissed) {
    const auto id = add(4);
    auto emitter = start_progress_emitter(*app, *queue, fixed_clock());
    move_bytes(id, 1);
    ASSERT_TRUE(wait_events(1));
    emitter.stop();
    EXPECT_EQ(app->events()[0].payload, progress_text(id, 1, 4, TransferStatus::running));
}

}  // namespace
}  // namespace kestrin::ui::settings_test

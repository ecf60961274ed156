/*
 * Exercises the transfer queue: a map of transfers keyed by id, changed only through operations
 * passed to update_transfer, plus a broadcast of progress messages to any number of subscribers.
 * An update publishes only when its operation succeeds and the byte count differs from before, and
 * each receiver reads from a bounded backlog, learning by a Lagged error how many messages it
 * missed. Receivers can poll, wait with a time-out, wait until a stop token fires, or outlive the
 * queue and then see Closed. Counts, stats, waiting on running transfers and the shutdown flag are
 * checked as well.
 */
#include "core/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"

using kestrin::core::QueueError;
using kestrin::core::RecvError;
using kestrin::core::Transfer;
using kestrin::core::TransferProgress;
using kestrin::core::TransferQueue;
using kestrin::core::TransferStats;
using kestrin::core::TransferStatus;
using kestrin::core::TransferStatusCounts;
using kestrin::platform::Uuid;
using namespace std::chrono_literals;

namespace {

using kestrin::testing::kFailAfter;

// Each call yields a new id while the source, destination and protocol stay the same, so tests
// that need a clash set the id by hand.
Transfer make() {
    return Transfer::create("/s", "/d", "local");
}

// An operation that always succeeds and touches only the byte count, so it drives progress
// messages without any change of status.
auto set_bytes(std::uint64_t n) {
    return [n](Transfer& t) -> std::expected<void, QueueError> {
        t.bytes_transferred = n;
        return {};
    };
}
// Routes Transfer::start through update_transfer, so the status moves to running under the queue's
// own lock.
auto start() {
    return [](Transfer& t) { return t.start(); };
}

}  // namespace

TEST(TransferQueue, AddGetAndDuplicateIds) {
    TransferQueue q;
    Transfer t = make();
    const Uuid id = t.id;
    auto added = q.add_transfer(t);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(*added, id);
    EXPECT_EQ(q.get_transfer(id), t);
    EXPECT_FALSE(q.get_transfer(Uuid::new_v4()));

    Transfer dup = make();
    dup.id = id;
    dup.source = "/other";
    auto again = q.add_transfer(dup);
    ASSERT_FALSE(again.has_value());
    // A clashing id is refused as a Protocol error whose text holds that id, not as a silent
    // overwrite.
    EXPECT_EQ(again.error().kind(), QueueError::Kind::Protocol);
    EXPECT_EQ(again.error().message(),
              "Protocol error: Transfer with ID " + id.to_string() + " already exists");
    EXPECT_EQ(q.get_transfer(id)->source, "/s") << "the map keeps the first";
}

TEST(TransferQueue, ReplaceTakesThePlaceOfAHeldTransferInAnyStatus) {
    TransferQueue q;
    Transfer first = make();
    const Uuid id = first.id;
    ASSERT_TRUE(q.add_transfer(first));
    ASSERT_TRUE(q.update_transfer(id, start()));
    ASSERT_TRUE(q.update_transfer(id, set_bytes(42)));

    Transfer next = make();
    next.id = id;
    next.source = "/next";
    // Unlike add_transfer, replace swaps out whatever holds the id, here a running transfer with
    // 42 bytes, and returns the id either way.
    EXPECT_EQ(q.replace_transfer(next), id);
    EXPECT_EQ(q.get_transfer(id), next) << "the running one gave way, bytes and status included";
    EXPECT_EQ(q.transfer_stats().total, 1U);

    Transfer fresh = make();
    EXPECT_EQ(q.replace_transfer(fresh), fresh.id) << "an id not held is simply added";
    EXPECT_EQ(q.transfer_stats().total, 2U);
}

TEST(TransferQueue, CompletedStaysDeadLetteredLeaves) {
    TransferQueue q;
    Transfer t = make();
    const Uuid id = t.id;
    ASSERT_TRUE(q.add_transfer(t));
    ASSERT_TRUE(q.update_transfer(id, start()));
    ASSERT_TRUE(q.update_transfer(id, [](Transfer& x) { return x.complete(); }));
    // A completed transfer still holds its id, so adding it again clashes.
    EXPECT_FALSE(q.add_transfer(t).has_value()) << "completed transfers stay in the map";

    // Moving to dead letter takes the transfer out of the map and returns the final copy. With no
    // message of its own it is given "Max retries exceeded", and completed_at is set. After that
    // the counts are empty and the id is free again.
    auto dead = q.move_to_dead_letter(id);
    ASSERT_TRUE(dead.has_value());
    EXPECT_EQ(dead->status, TransferStatus::dead_letter);
    EXPECT_EQ(dead->error_message, "Max retries exceeded");
    EXPECT_TRUE(dead->completed_at.has_value());
    EXPECT_FALSE(q.get_transfer(id));
    EXPECT_EQ(q.status_counts(), TransferStatusCounts{});
    EXPECT_TRUE(q.add_transfer(t).has_value()) << "a dead-lettered id can be added again";

    // An unknown id is a NotFound error, not an empty success.
    auto missing = q.move_to_dead_letter(Uuid::new_v4());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), QueueError::Kind::NotFound);
}

TEST(TransferQueue, DeadLetterKeepsTheTransfersOwnMessage) {
    TransferQueue q;
    Transfer t = make();
    ASSERT_TRUE(q.add_transfer(t));
    ASSERT_TRUE(q.update_transfer(t.id, [](Transfer& x) { return x.fail("Attempt 3 failed: boom"); }));
    auto dead = q.move_to_dead_letter(t.id);
    ASSERT_TRUE(dead.has_value());
    EXPECT_EQ(dead->status, TransferStatus::dead_letter);
    // A message already set by fail wins over the default text.
    EXPECT_EQ(dead->error_message, "Attempt 3 failed: boom");
}

TEST(TransferQueue, UpdatePublishesOnlyByteCountChanges) {
    TransferQueue q;
    Transfer t = make();
    const Uuid id = t.id;
    ASSERT_TRUE(q.add_transfer(t));
    auto rx = q.subscribe();

    // A refused operation: its error, the transfer unchanged, nothing published.
    auto refused = q.update_transfer(id, [](Transfer& x) { return x.pause(); });
    ASSERT_FALSE(refused.has_value());
    // The queue returns the operation's own error. Pause from queued is refused and leaves the
    // stored transfer equal to the original.
    EXPECT_EQ(refused.error().message(), "Invalid state for operation: current state is queued");
    EXPECT_EQ(q.get_transfer(id), t);

    // A status change alone publishes nothing.
    auto started = q.update_transfer(id, start());
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->status, TransferStatus::running);
    EXPECT_TRUE(started->started_at.has_value());
    // Starting changes only the status, so the byte count stays 0 and the receiver is Empty.
    EXPECT_EQ(rx.try_recv().error(), RecvError{RecvError::Kind::Empty});

    // Bytes from 0 to 8192 with no total: one message without bytes_total.
    auto moved = q.update_transfer(id, set_bytes(8192));
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->bytes_transferred, 8192u);
    EXPECT_EQ(rx.try_recv(), (TransferProgress{id, 8192, std::nullopt}));
    EXPECT_FALSE(rx.try_recv().has_value());

    // The same count again publishes nothing; a known total travels along.
    ASSERT_TRUE(q.update_transfer(id, set_bytes(8192)));
    ASSERT_TRUE(q.update_transfer(id, [](Transfer& x) -> std::expected<void, QueueError> {
        x.bytes_total = 100000;
        x.bytes_transferred = 16384;
        return {};
    }));
    EXPECT_EQ(rx.try_recv(), (TransferProgress{id, 16384, 100000}));
    EXPECT_FALSE(rx.try_recv().has_value());

    // A failing operation keeps what it changed but publishes nothing.
    auto half = q.update_transfer(id, [](Transfer& x) -> std::expected<void, QueueError> {
        x.bytes_transferred = 1;
        return std::unexpected(QueueError::cancelled());
    });
    ASSERT_FALSE(half.has_value());
    EXPECT_EQ(half.error().message(), "Transfer cancelled");
    EXPECT_FALSE(rx.try_recv().has_value());

    auto unknown = q.update_transfer(Uuid::new_v4(), start());
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind(), QueueError::Kind::NotFound);
    // Only the prefix is checked, since the rest of the text carries a random id.
    EXPECT_EQ(unknown.error().message().rfind("Transfer not found: ", 0), 0u);
}

TEST(TransferQueue, LateSubscriberSeesOnlyLaterUpdates) {
    TransferQueue q;
    Transfer t = make();
    ASSERT_TRUE(q.add_transfer(t));
    // With no subscriber the message goes nowhere, and a later subscriber never sees it.
    ASSERT_TRUE(q.update_transfer(t.id, set_bytes(1)));  // nobody listens: dropped
    auto rx = q.subscribe();
    EXPECT_FALSE(rx.try_recv().has_value());
    ASSERT_TRUE(q.update_transfer(t.id, set_bytes(2)));
    EXPECT_EQ(rx.try_recv()->bytes_transferred, 2u);
}

TEST(TransferQueue, LaggedReceiverReportsMissedAndContinuesWithOldestHeld) {
    TransferQueue q;
    Transfer t = make();
    ASSERT_TRUE(q.add_transfer(t));
    auto slow = q.subscribe();
    auto fast = q.subscribe();
    for (std::uint64_t n = 1; n <= 200; ++n) {
        ASSERT_TRUE(q.update_transfer(t.id, set_bytes(n)));
        if (n <= 10) {
            EXPECT_EQ(fast.try_recv()->bytes_transferred, n);
        }
    }
    // 200 sent, 128 held: the slow one missed 72 and continues at 73.
    EXPECT_EQ(slow.try_recv().error(), (RecvError{RecvError::Kind::Lagged, 72}));
    for (std::uint64_t n = 73; n <= 200; ++n) ASSERT_EQ(slow.try_recv()->bytes_transferred, n);
    EXPECT_EQ(slow.try_recv().error().kind, RecvError::Kind::Empty);
    // The fast one read 10 and then fell 62 behind.
    EXPECT_EQ(fast.try_recv().error(), (RecvError{RecvError::Kind::Lagged, 62}));
    EXPECT_EQ(fast.try_recv()->bytes_transferred, 73u);
}

TEST(TransferQueue, ConcurrentUpdatesEveryMessageReceivedOrCountedAsMissed) {
    TransferQueue q;
    constexpr int kThreads = 4;
    constexpr std::uint64_t kUpdates = 2000;
    std::vector<Uuid> ids;
    for (int i = 0; i < kThreads; ++i) {
        Transfer t = make();
        ids.push_back(t.id);
        ASSERT_TRUE(q.add_transfer(t));
    }
    auto rx = q.subscribe();
    std::atomic<bool> done{false};
    std::uint64_t received = 0, missed = 0;
    std::vector<std::uint64_t> last(kThreads, 0);
    bool ordered = true;
    // Polls with a short time-out and leaves only on an Empty or timed-out read after done is set.
    // Lagged counts add to missed rather than ending the loop, so each of the 4 x 2000 = 8000
    // messages lands in received or missed.
    std::jthread reader([&] {
        for (;;) {
            auto m = rx.recv_for(20ms);
            if (m) {
                ++received;
                for (int i = 0; i < kThreads; ++i) {
                    if (ids[i] == m->transfer_id) {
                        // Checks order per transfer only. Messages from different writers may
                        // interleave freely.
                        ordered = ordered && m->bytes_transferred > last[i];
                        last[i] = m->bytes_transferred;
                    }
                }
            } else if (m.error().kind == RecvError::Kind::Lagged) {
                missed += m.error().missed;
            } else if (done.load()) {
                return;
            }
        }
    });
    {
        // The writers join at the end of this block, so done is set only after every update has
        // been made.
        std::vector<std::jthread> writers;
        for (int i = 0; i < kThreads; ++i) {
            writers.emplace_back([&, i] {
                for (std::uint64_t n = 1; n <= kUpdates; ++n)
                    ASSERT_TRUE(q.update_transfer(ids[i], set_bytes(n)));
            });
        }
    }
    done = true;
    reader.join();
    // A lost message would make the sum fall short of 8000, and a doubled one would make it exceed
    // 8000.
    EXPECT_EQ(received + missed, kThreads * kUpdates);
    EXPECT_TRUE(ordered) << "one transfer's messages keep the order of its updates";
    for (const auto& id : ids) EXPECT_EQ(q.get_transfer(id)->bytes_transferred, kUpdates);
}

TEST(TransferQueue, BlockingReceiveWakesAndStops) {
    TransferQueue q;
    Transfer t = make();
    ASSERT_TRUE(q.add_transfer(t));
    auto rx = q.subscribe();
    // The sender and the stopper act once the receiver is about to block; were they first, the
    // receive would see the same message or the same stop without blocking.
    std::atomic<bool> receiving = false;
    std::jthread sender([&] {
        ASSERT_TRUE(kestrin::testing::wait_until([&] { return receiving.load(); }, kFailAfter));
        (void)q.update_transfer(t.id, set_bytes(5));
    });
    receiving = true;
    auto got = rx.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes_transferred, 5u);

    // A stop request wakes the blocked recv with Stopped instead of a message.
    std::stop_source stop;
    receiving = false;
    std::jthread stopper([&] {
        ASSERT_TRUE(kestrin::testing::wait_until([&] { return receiving.load(); }, kFailAfter));
        stop.request_stop();
    });
    receiving = true;
    EXPECT_EQ(rx.recv(stop.get_token()).error().kind, RecvError::Kind::Stopped);
}

TEST(TransferQueue, ReceiverOutlivingTheQueueSeesClosedAfterTheRest) {
    auto q = TransferQueue::create_shared();
    Transfer t = make();
    ASSERT_TRUE(q->add_transfer(t));
    auto rx = q->subscribe();
    ASSERT_TRUE(q->update_transfer(t.id, set_bytes(3)));
    // Dropping the last owner closes the channel. A message sent before that is still delivered,
    // and only then does the receiver see Closed.
    q.reset();
    EXPECT_EQ(rx.recv()->bytes_transferred, 3u);
    EXPECT_EQ(rx.recv().error().kind, RecvError::Kind::Closed);
}

TEST(TransferQueue, CountsAndStatsOverEveryStatus) {
    TransferQueue q;
    using Op = std::function<std::expected<void, QueueError>(Transfer&)>;
    // Six paths ending in queued, running, paused, completed, failed and dead_letter.
    // mark_dead_letter through update keeps the transfer in the map, so the total is 6.
    const std::vector<std::vector<Op>> paths = {
        {},
        {[](Transfer& t) { return t.start(); }},
        {[](Transfer& t) { return t.start(); }, [](Transfer& t) { return t.pause(); }},
        {[](Transfer& t) { return t.start(); }, [](Transfer& t) { return t.complete(); }},
        {[](Transfer& t) { return t.fail("x"); }},
        {[](Transfer& t) { return t.mark_dead_letter("x"); }},
    };
    for (const auto& ops : paths) {
        Transfer t = make();
        ASSERT_TRUE(q.add_transfer(t));
        for (const auto& op : ops) ASSERT_TRUE(q.update_transfer(t.id, op));
    }
    // Completed and running get one each. The other four statuses fall into pending and failed,
    // two each, while transfer_stats keeps all six apart.
    EXPECT_EQ(q.status_counts(),
              (TransferStatusCounts{.completed = 1, .running = 1, .pending = 2, .failed = 2}));
    EXPECT_EQ(q.transfer_stats(), (TransferStats{.total = 6,
                                                 .queued = 1,
                                                 .running = 1,
                                                 .paused = 1,
                                                 .completed = 1,
                                                 .failed = 1,
                                                 .dead_letter = 1}));
}

TEST(TransferQueue, WaitForRunning) {
    TransferQueue q;
    // A wait that would last an hour must come back long before the failure bound.
    const auto waits = [&](std::chrono::milliseconds timeout) {
        // Runs on its own thread so a hang shows as a failed wait_for rather than a stuck test.
        // The returned value is the number of running transfers when the wait ends.
        return std::async(std::launch::async, [&q, timeout] { return q.wait_for_running(timeout); });
    };
    auto none = waits(1h);
    ASSERT_EQ(none.wait_for(kFailAfter), std::future_status::ready) << "no running transfer returns at once";
    EXPECT_EQ(none.get(), 0u);

    Transfer a = make();
    ASSERT_TRUE(q.add_transfer(a));
    ASSERT_TRUE(q.update_transfer(a.id, start()));
    auto zero = waits(0ms);
    ASSERT_EQ(zero.wait_for(kFailAfter), std::future_status::ready) << "a time-out of 0 returns at once";
    EXPECT_EQ(zero.get(), 1u);

    // The transfer never ends here: only the time-out ends the wait.
    auto t0 = std::chrono::steady_clock::now();
    auto timed_out = waits(300ms);
    ASSERT_EQ(timed_out.wait_for(kFailAfter), std::future_status::ready);
    EXPECT_EQ(timed_out.get(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

    // Ending the transfer while waiting ends an hour's wait.
    std::atomic<bool> waiting = false;
    auto ended = std::async(std::launch::async, [&] {
        // waiting is set before the call, so the completion may come before the wait blocks.
        // Either order must give 0, since a finished wait sees no running transfer.
        waiting = true;
        return q.wait_for_running(1h);
    });
    ASSERT_TRUE(kestrin::testing::wait_until([&] { return waiting.load(); }, kFailAfter));
    ASSERT_TRUE(q.update_transfer(a.id, [](Transfer& t) { return t.complete(); }));
    ASSERT_EQ(ended.wait_for(kFailAfter), std::future_status::ready);
    EXPECT_EQ(ended.get(), 0u);
}

TEST(TransferQueue, ShutdownFlagIsSetOnceAndLogged) {
    kestrin::testing::LogCapture logs;
    TransferQueue q;
    EXPECT_FALSE(q.is_shutting_down());
    // Before any shutdown the wait returns false after its time-out.
    EXPECT_FALSE(q.wait_for_shutdown(10ms));
    std::atomic<bool> waiting = false;
    std::jthread later([&] {
        ASSERT_TRUE(kestrin::testing::wait_until([&] { return waiting.load(); }, kFailAfter));
        q.initiate_shutdown();
    });
    waiting = true;
    EXPECT_TRUE(q.wait_for_shutdown(kFailAfter));
    later.join();
    EXPECT_TRUE(q.is_shutting_down());
    // A second call keeps the flag set but logs again, hence two identical INFO lines.
    q.initiate_shutdown();
    EXPECT_TRUE(q.is_shutting_down());
    const auto lines = logs.messages("kestrin_agent::core::queue", "INFO");
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Initiating graceful shutdown", "Initiating graceful shutdown"}));
}

#include "headless/agent_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/data_folder.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "platform/interruptible_sleep.hpp"
#include "platform/signals.hpp"
#include "triggers/watcher.hpp"

namespace kestrin::headless::session_test {
namespace {
using kestrin::headless::AgentSession;
using kestrin::headless::StopProgress;
using kestrin::platform::ShutdownListener;
using kestrin::platform::ShutdownSignal;
using kestrin::testing::LogCapture;
using kestrin::testing::wait_until;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "kestrin_agent::session_test";
const Clock::time_point kStart = Clock::time_point(1h);

// A stop signal after the first, `at` after the start, and the line it gives (none: held back).
struct LaterSignal {
    std::chrono::milliseconds at;
    ShutdownSignal signal;
    std::optional<std::string> line;
};

struct ProgressCase {
    std::string name;
    std::optional<std::string> waits_for;  // none: nothing told yet
    std::optional<std::chrono::milliseconds> until;
    std::vector<LaterSignal> signals;
};

const std::string kStartUp =
    "Received SIGTERM again: the shutdown still waits for the start-up step under way to end";
const std::string kTransfers =
    "Received SIGTERM again: the shutdown still waits for 2 running transfers to complete";

const std::vector<ProgressCase> kProgressCases = {
    {"before the stop tells what it waits for",
     std::nullopt,
     std::nullopt,
     {{0ms, ShutdownSignal::terminate, kStartUp},
      {5000ms, ShutdownSignal::hangup,
       "Received SIGHUP again: the shutdown still waits for the start-up step under way to end"}}},
    {"the seconds left are rounded up and never below zero",
     "2 running transfers to complete",
     12000ms,
     {{0ms, ShutdownSignal::terminate, kTransfers + " (12 s at most)"},
      {11500ms, ShutdownSignal::terminate, kTransfers + " (1 s at most)"},
      {14000ms, ShutdownSignal::interrupt,
       "Received SIGINT again: the shutdown still waits for 2 running transfers to complete (0 s at most)"}}},
    {"a storm gives one line a second and counts the others in the next",
     "2 running transfers to complete",
     std::nullopt,
     {{0ms, ShutdownSignal::terminate, kTransfers},
      {200ms, ShutdownSignal::terminate, std::nullopt},
      {999ms, ShutdownSignal::hangup, std::nullopt},
      {1000ms, ShutdownSignal::terminate, kTransfers + "; 2 more signals since the last line"},
      {1500ms, ShutdownSignal::terminate, std::nullopt},
      {2500ms, ShutdownSignal::terminate, kTransfers + "; 1 more signals since the last line"},
      {4000ms, ShutdownSignal::terminate, kTransfers}}},
};

TEST(StopProgress, LaterSignalLines) {
    for (const auto& c : kProgressCases) {
        SCOPED_TRACE(c.name);
        StopProgress progress;
        if (c.waits_for) {
            std::optional<Clock::time_point> until;
            if (c.until) until = kStart + *c.until;
            progress.waiting_for([what = *c.waits_for] { return what; }, until);
        }
        for (const auto& s : c.signals) {
            SCOPED_TRACE(s.at.count());
            EXPECT_EQ(progress.later_signal_line(s.signal, kStart + s.at), s.line);
        }
    }
}

// A part that records the stop asked of it; `ends` says whether it ends when released.
struct RecordedPart {
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
    bool ends = true;
    void request_stop() { ++*asked; }
    bool release(Clock::time_point) {
        ++*asked;
        return ends;
    }
};

struct PartCase {
    std::string name;
    bool stop_before_adding;
    bool stop_after_adding;
    bool asked;
};

TEST(AgentSession, APartIsAskedToStopWithTheRootAndAtOnceWhenAddedAfterIt) {
    const std::vector<PartCase> cases = {
        {"never stopped", false, false, false},
        {"stopped after it was added", false, true, true},
        {"added after the stop was asked", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentSession session(kTarget);
        if (c.stop_before_adding) session.request_stop();
        RecordedPart part;
        session.add("part", part);
        if (c.stop_after_adding) session.request_stop();
        EXPECT_EQ(*part.asked > 0, c.asked);
        EXPECT_EQ(session.stop_token().stop_requested(), c.stop_before_adding || c.stop_after_adding);
    }
}

TEST(AgentSession, ACloseNamesThePartsStillRunningAtItsDeadline) {
    LogCapture logs;
    AgentSession session(kTarget);
    session.add("cron scheduler", RecordedPart{});
    session.add("stuck report", RecordedPart{.ends = false});
    session.add("heartbeat", RecordedPart{});
    const auto outcome = session.close(Clock::now());
    EXPECT_EQ(outcome.still_running, std::vector<std::string>{"stuck report"});
    EXPECT_EQ(
        logs.messages(kTarget, "ERROR"),
        std::vector<std::string>{"The shutdown's time-out has passed with 1 threads still running: stuck "
                                 "report; the program ends without waiting for them"});
}

// The parts a start-up may have kept when it ends, the session with them.
struct KeptParts {
    std::string name;
    bool folder;   // the data folder held, its check and a connection
    bool watcher;  // a folder watcher
};

// Keeps in `session` what `parts` names, on agent.db in `dir`.
void keep_parts(AgentSession& session, const KeptParts& parts, const std::filesystem::path& dir) {
    const auto db_path = dir / "agent.db";
    if (parts.folder) {
        auto held = kestrin::db::hold_data_folder(db_path);
        ASSERT_TRUE(held) << held.error().text;
        session.data_folder().hold(dir, std::move(*held), kTarget, {});
        auto conn = session.data_folder().open();
        ASSERT_TRUE(conn) << conn.error();
        session.keep_connection(std::move(*conn));
    }
    if (parts.watcher) {
        auto conn = kestrin::db::open_connection(db_path);
        ASSERT_TRUE(conn) << conn.error();
        auto watcher =
            kestrin::triggers::TriggerWatcher::create(std::move(*conn), "agent", session.own_files());
        ASSERT_TRUE(watcher) << watcher.error();
        session.keep_watcher(std::move(*watcher));
    }
}

// A thread that goes on using every part of the session for a while after its stop was asked,
// as a copy that ends its chunk does; `used` once it is done.
void start_borrower(AgentSession& session, std::atomic<bool>& used) {
    session.start("borrower", [&session, &used](std::stop_token stop) {
        kestrin::platform::wait_for_stop(stop);
        for (int i = 0; i < 100; ++i) {
            static_cast<void>(session.queue().status_counts());
            static_cast<void>(session.own_files().is_own("/nowhere/file"));
            static_cast<void>(session.data_folder().still_held());
            if (auto* watcher = session.watcher()) watcher->clear_triggers();
            // A connection through the held folder's descriptor, which must still be open.
            if (auto conn = session.data_folder().open_plain()) static_cast<void>(conn->get());
        }
        used = true;
    });
}

const std::vector<KeptParts> kKeptParts = {
    {"nothing kept but the session's own", false, false},
    {"the folder held and a connection", true, false},
    {"every part", true, true},
};

// A start-up that ends early drops its session without a close: the threads still end before
// anything they use goes (the sanitizer reports a use of a part gone first).
TEST(AgentSession, DroppedWithoutACloseItEndsItsThreadsBeforeWhatTheyUse) {
    for (const auto& c : kKeptParts) {
        SCOPED_TRACE(c.name);
        kestrin::testing::Sandbox sandbox;
        std::atomic<bool> used{false};
        {
            AgentSession session(kTarget);
            keep_parts(session, c, sandbox.path("data"));
            start_borrower(session, used);
        }
        EXPECT_TRUE(used);
    }
}

// The close takes the parts in their order: the queue refuses new work and the watcher has
// stopped by the time the threads are asked to stop; the threads still find every part there.
TEST(AgentSession, TheCloseStopsTheQueueAndTheWatcherBeforeTheThreads) {
    for (const auto& c : kKeptParts) {
        SCOPED_TRACE(c.name);
        kestrin::testing::Sandbox sandbox;
        LogCapture logs;
        std::atomic<bool> used{false};
        std::atomic<bool> queue_refusing{false};
        std::atomic<bool> watcher_stopped{false};
        AgentSession session(kTarget);
        keep_parts(session, c, sandbox.path("data"));
        session.start("order", [&](std::stop_token stop) {
            kestrin::platform::wait_for_stop(stop);
            queue_refusing = session.queue().is_shutting_down();
            watcher_stopped = logs.contains("Stopping file watcher");
        });
        start_borrower(session, used);
        const auto outcome = session.close(Clock::now() + kestrin::testing::kFailAfter);
        EXPECT_TRUE(outcome.all_stopped());
        EXPECT_TRUE(used);
        EXPECT_TRUE(queue_refusing);
        EXPECT_EQ(watcher_stopped.load(), c.watcher);
    }
}

// Real stop signals through the listener the session holds, on the session's clock: the first
// asks for the stop, each later one says what the stop waits for, at most one line a second,
// until the session stops reporting them.
TEST(AgentSession, LaterSignalsOfItsListenerAreReportedOnceASecond) {
    std::atomic<Clock::duration> now{kStart.time_since_epoch()};
    LogCapture logs;
    AgentSession session(kTarget, [&] { return Clock::time_point(now.load()); });
    auto started = ShutdownListener::start();
    ASSERT_TRUE(started) << started.error();
    const ShutdownListener& listener = session.take_listener(std::move(*started));
    session.progress().waiting_for([] { return std::string("the file watcher to stop"); }, std::nullopt);
    const std::string waits = " again: the shutdown still waits for the file watcher to stop";

    struct Sent {
        std::chrono::milliseconds at;
        int signal;
    };
    const std::vector<Sent> sent = {{0ms, SIGTERM}, {0ms, SIGTERM}, {300ms, SIGHUP}, {1000ms, SIGINT}};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        now = (kStart + sent[i].at).time_since_epoch();
        ASSERT_EQ(std::raise(sent[i].signal), 0);
        ASSERT_TRUE(wait_until([&] { return listener.received() == i + 1; })) << i;
        if (i == 0) {
            EXPECT_TRUE(listener.token().stop_requested());
        }
    }
    ASSERT_TRUE(wait_until([&] { return logs.messages(kTarget, "WARN").size() == 2; }));
    EXPECT_EQ(logs.messages(kTarget, "WARN"),
              (std::vector<std::string>{"Received SIGTERM" + waits,
                                        "Received SIGINT" + waits + "; 1 more signals since the last line"}));
    EXPECT_EQ(listener.signal(), ShutdownSignal::terminate);

    session.stop_reporting_later_signals();
    now = (kStart + 5s).time_since_epoch();
    ASSERT_EQ(std::raise(SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return listener.received() == sent.size() + 1; }));
    EXPECT_EQ(logs.messages(kTarget, "WARN").size(), 2u);
}

}  // namespace
}  // namespace kestrin::headless::session_test

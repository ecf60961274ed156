// The threads the commands run on: long calls never hold back quick ones, a burst never starts
// more threads than the limits, idle threads end, and the runner's end stops and joins its tasks.
#include "ui/task_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/gate.hpp"
#include "fixtures/sandbox.hpp"

namespace kestrin::ui {
namespace {

using namespace std::chrono_literals;
using kestrin::testing::wait_until;

using kestrin::testing::Gate;

TEST(TaskRunnerTest, QuickTasksRunWhileEverySlowThreadIsBusy) {
    TaskRunner runner({.quick_threads = 2, .slow_threads = 3, .idle_timeout = 5s});
    auto gate = std::make_shared<Gate>();
    for (int i = 0; i < 5; ++i) runner.submit(TaskLane::slow, [gate] { gate->wait(); });
    ASSERT_TRUE(wait_until([&] { return gate->waiting() == 3; }));
    EXPECT_EQ(runner.thread_count(TaskLane::slow), 3U);

    std::atomic<int> quick_done{0};
    for (int i = 0; i < 20; ++i) runner.submit(TaskLane::quick, [&] { ++quick_done; });
    EXPECT_TRUE(wait_until([&] { return quick_done.load() == 20; }));
    EXPECT_LE(runner.thread_count(TaskLane::quick), 2U);

    // The slow tasks beyond the limit waited their turn and run once threads free up.
    gate->open();
    EXPECT_TRUE(wait_until([&] { return gate->waiting() == 0; }));
}

TEST(TaskRunnerTest, ABurstStartsNoMoreThreadsThanTheLimitAndEveryTaskRuns) {
    TaskRunner runner({.quick_threads = 4, .slow_threads = 1, .idle_timeout = 5s});
    auto gate = std::make_shared<Gate>();
    std::atomic<int> done{0};
    std::atomic<std::size_t> most{0};
    for (int i = 0; i < 200; ++i) {
        runner.submit(TaskLane::quick, [&, gate] {
            std::size_t now = runner.thread_count(TaskLane::quick);
            std::size_t seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            if (done.load() < 4) gate->wait();
            ++done;
        });
    }
    ASSERT_TRUE(wait_until([&] { return gate->waiting() == 4; }));
    EXPECT_EQ(runner.thread_count(TaskLane::quick), 4U);
    gate->open();
    EXPECT_TRUE(wait_until([&] { return done.load() == 200; }));
    EXPECT_LE(most.load(), 4U);
}

TEST(TaskRunnerTest, IdleThreadsEndAfterTheIdleTimeout) {
    TaskRunner runner({.quick_threads = 3, .slow_threads = 3, .idle_timeout = 20ms});
    auto gate = std::make_shared<Gate>();
    for (int i = 0; i < 3; ++i) runner.submit(TaskLane::quick, [gate] { gate->wait(); });
    ASSERT_TRUE(wait_until([&] { return gate->waiting() == 3; }));
    gate->open();
    EXPECT_TRUE(wait_until([&] { return runner.thread_count(TaskLane::quick) == 0; }));
    // A later task gets a new thread.
    std::atomic<bool> ran{false};
    runner.submit(TaskLane::quick, [&] { ran = true; });
    EXPECT_TRUE(wait_until([&] { return ran.load(); }));
}

TEST(TaskRunnerTest, AThrowingTaskLeavesItsThreadServing) {
    TaskRunner runner({.quick_threads = 1, .slow_threads = 1, .idle_timeout = 5s});
    runner.submit(TaskLane::quick, [] { throw std::runtime_error("boom"); });
    runner.submit(TaskLane::quick, [] { throw 42; });
    std::atomic<bool> ran{false};
    runner.submit(TaskLane::quick, [&] { ran = true; });
    EXPECT_TRUE(wait_until([&] { return ran.load(); }));
    EXPECT_EQ(runner.thread_count(TaskLane::quick), 1U);
}

// The end of the program reaches a running call through its stop token and waits for it: no
// command is left running once the runner is shut down; one that had not started never runs.
TEST(TaskRunnerTest, ShuttingDownStopsARunningTaskJoinsItAndDropsTheRest) {
    TaskRunner runner({.quick_threads = 1, .slow_threads = 1, .idle_timeout = 5s});
    std::atomic<bool> waiting{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> later{false};
    runner.submit(TaskLane::slow, [&](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::unique_lock lock(mutex);
        waiting = true;
        cv.wait(lock, stop, [] { return false; });
        finished = true;
    });
    runner.submit(TaskLane::slow, [&] { later = true; });
    ASSERT_TRUE(wait_until([&] { return waiting.load(); }));
    runner.shut_down();
    EXPECT_TRUE(finished.load()) << "the task ended before the shut-down returned";
    EXPECT_EQ(runner.thread_count(TaskLane::slow), 0U);
    EXPECT_FALSE(later.load());
    runner.submit(TaskLane::quick, [&] { later = true; });
    EXPECT_FALSE(later.load()) << "a shut runner takes no task";
}

// Takes every answer a shared task hands out, from whichever thread.
struct Answers {
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> got;
    TaskRunner::Take take() {
        return [this](bool ok, std::string text) {
            const std::lock_guard lock(mutex);
            got.emplace_back(ok, std::move(text));
        };
    }
    std::size_t count() {
        const std::lock_guard lock(mutex);
        return got.size();
    }
    std::vector<std::pair<bool, std::string>> all() {
        const std::lock_guard lock(mutex);
        return got;
    }
};

// A list asked while the same list is built takes that answer; one asked after it has been
// answered builds anew.
TEST(TaskRunnerTest, ASharedTaskAskedWhileItIsBuiltIsBuiltOnceForEveryTaker) {
    TaskRunner runner({.quick_threads = 2, .slow_threads = 2, .list_threads = 2, .idle_timeout = 5s});
    auto gate = std::make_shared<Gate>();
    std::atomic<int> builds{0};
    const auto build = [&, gate](std::stop_token) {
        const int n = ++builds;
        gate->wait();
        std::string text = "[";
        text += std::to_string(n);
        text += ']';
        return SharedResult{true, std::move(text)};
    };
    Answers answers;
    for (int i = 0; i < 6; ++i) runner.submit_shared(TaskLane::list, "list_transfers", build, answers.take());
    ASSERT_TRUE(wait_until([&] { return gate->waiting() == 1; }));
    gate->open();
    ASSERT_TRUE(wait_until([&] { return answers.count() == 6; }));
    EXPECT_EQ(builds.load(), 1);
    for (const auto& got : answers.all()) EXPECT_EQ(got, (std::pair<bool, std::string>{true, "[1]"}));

    Answers later;
    runner.submit_shared(TaskLane::list, "list_transfers", build, later.take());
    ASSERT_TRUE(wait_until([&] { return later.count() == 1; }));
    EXPECT_EQ(later.all(), (std::vector<std::pair<bool, std::string>>{{true, "[2]"}}));
}

// A list asked after a change (detach_shared) is built anew rather than joining a build that
// may have read the rows before it; that build still answers those that asked for it.
TEST(TaskRunnerTest, AListAskedAfterAChangeIsBuiltAnewAndTheEarlierBuildAnswersItsOwn) {
    TaskRunner runner({.quick_threads = 2, .slow_threads = 2, .list_threads = 2, .idle_timeout = 5s});
    auto gate = std::make_shared<Gate>();
    // The second build is held too, until both later asks are in: else it could end between them
    // and the second ask would rightly start a third.
    auto second_gate = std::make_shared<Gate>();
    std::atomic<int> builds{0};
    const auto build = [&, gate, second_gate](std::stop_token) {
        const int n = ++builds;
        if (n == 1) gate->wait();
        if (n == 2) second_gate->wait();
        return SharedResult{true, "[" + std::to_string(n) + "]"};
    };
    Answers before;
    runner.submit_shared(TaskLane::list, "list_jobs", build, before.take());
    ASSERT_TRUE(wait_until([&] { return gate->waiting() == 1; }));
    runner.submit_shared(TaskLane::list, "list_jobs", build, before.take());
    runner.detach_shared();
    Answers after;
    runner.submit_shared(TaskLane::list, "list_jobs", build, after.take());
    runner.submit_shared(TaskLane::list, "list_jobs", build, after.take());
    ASSERT_TRUE(wait_until([&] { return second_gate->waiting() == 1; }));
    second_gate->open();
    ASSERT_TRUE(wait_until([&] { return after.count() == 2; }));
    EXPECT_EQ(after.all(), (std::vector<std::pair<bool, std::string>>{{true, "[2]"}, {true, "[2]"}}));
    EXPECT_EQ(before.count(), 0u);
    gate->open();
    ASSERT_TRUE(wait_until([&] { return before.count() == 2; }));
    EXPECT_EQ(before.all(), (std::vector<std::pair<bool, std::string>>{{true, "[1]"}, {true, "[1]"}}));
    EXPECT_EQ(builds.load(), 2);
}

// However many different lists are asked, and however long they take, the quick calls keep
// their threads, and the lists take no more threads than their lane's.
// The first part of a shared build goes to each taker that joined before it, ahead of its
// answer; one that joins after it gets the answer alone, and takers without a head are skipped.
TEST(TaskRunnerTest, ASharedBuildsFirstPartGoesToItsTakersBeforeTheAnswer) {
    TaskRunner runner({.quick_threads = 2, .slow_threads = 2, .list_threads = 2, .idle_timeout = 5s});
    auto before_head = std::make_shared<Gate>();
    auto after_head = std::make_shared<Gate>();
    std::mutex mutex;
    std::vector<std::string> seen;
    const auto note = [&](std::string what) {
        const std::lock_guard lock(mutex);
        seen.push_back(std::move(what));
    };
    const auto build = [=](std::stop_token, const TaskRunner::Head& head) {
        before_head->wait();
        head("[1]");
        after_head->wait();
        return SharedResult{true, "[1,2]"};
    };
    const auto taker = [&](std::string name) {
        return std::pair{
            TaskRunner::Take([&, name](bool, std::string text) { note(name + " answer " + text); }),
            TaskRunner::Head([&, name](std::string text) { note(name + " head " + text); })};
    };
    auto [first_take, first_head] = taker("first");
    runner.submit_shared(TaskLane::list, "list_transfers", build, first_take, first_head);
    auto [plain_take, unused_head] = taker("plain");
    runner.submit_shared(TaskLane::list, "list_transfers", build, plain_take, nullptr);
    ASSERT_TRUE(wait_until([&] { return before_head->waiting() == 1; }));
    before_head->open();
    ASSERT_TRUE(wait_until([&] { return after_head->waiting() == 1; }));
    auto [late_take, late_head] = taker("late");
    runner.submit_shared(TaskLane::list, "list_transfers", build, late_take, late_head);
    after_head->open();
    ASSERT_TRUE(wait_until([&] {
        const std::lock_guard lock(mutex);
        return seen.size() == 4;
    }));
    const std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"first head [1]", "first answer [1,2]", "plain answer [1,2]",
                                              "late answer [1,2]"}));
}

TEST(TaskRunnerTest, ListsBeingBuiltLeaveTheQuickThreadsFree) {
    TaskRunner runner({.quick_threads = 2, .slow_threads = 2, .list_threads = 2, .idle_timeout = 5s});
    auto gate = std::make_shared<Gate>();
    Answers answers;
    for (int i = 0; i < 16; ++i) {
        runner.submit_shared(
            TaskLane::list, "list " + std::to_string(i),
            [gate](std::stop_token) {
                gate->wait();
                return SharedResult{true, "[]"};
            },
            answers.take());
    }
    ASSERT_TRUE(wait_until([&] { return gate->waiting() == 2; }));
    std::atomic<int> quick_done{0};
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(runner.submit(TaskLane::quick, [&] { ++quick_done; }));
    EXPECT_TRUE(wait_until([&] { return quick_done.load() == 20; }));
    EXPECT_EQ(runner.thread_count(TaskLane::list), 2U);
    EXPECT_EQ(gate->waiting(), 2);
    gate->open();
    EXPECT_TRUE(wait_until([&] { return answers.count() == 16; }));
}

// A task the runner refuses or drops unrun still answers, so that no call waits for ever.
TEST(TaskRunnerTest, ARefusedOrDroppedSharedTaskAnswersThatItWasNotStarted) {
    TaskRunner runner({.quick_threads = 1, .slow_threads = 1, .list_threads = 1, .idle_timeout = 5s});
    auto gate = std::make_shared<Gate>();
    Answers running, queued, refused;
    const auto build = [gate](std::stop_token) {
        gate->wait();
        return SharedResult{true, "built"};
    };
    runner.submit_shared(TaskLane::list, "a", build, running.take());
    ASSERT_TRUE(wait_until([&] { return gate->waiting() == 1; }));
    runner.submit_shared(TaskLane::list, "b", build, queued.take());
    runner.submit_shared(TaskLane::list, "b", build, queued.take());
    runner.request_stop();
    const std::pair<bool, std::string> not_started{false, std::string(kNotStartedText)};
    EXPECT_EQ(queued.all(), (std::vector{not_started, not_started}));

    runner.submit_shared(TaskLane::list, "c", build, refused.take());
    EXPECT_EQ(refused.all(), (std::vector{not_started}));
    EXPECT_FALSE(runner.submit(TaskLane::quick, [] {}));

    // The build that had started ends and answers with what it built.
    gate->open();
    runner.shut_down();
    EXPECT_EQ(running.all(), (std::vector<std::pair<bool, std::string>>{{true, "built"}}));
}

TEST(TaskRunnerTest, ASharedBuildThatThrowsAnswersItsTextToEveryTaker) {
    TaskRunner runner({.quick_threads = 1, .slow_threads = 1, .list_threads = 1, .idle_timeout = 5s});
    Answers answers;
    runner.submit_shared(
        TaskLane::list, "a", [](std::stop_token) -> SharedResult { throw std::runtime_error("disk gone"); },
        answers.take());
    ASSERT_TRUE(wait_until([&] { return answers.count() == 1; }));
    EXPECT_EQ(answers.all(), (std::vector<std::pair<bool, std::string>>{{false, "disk gone"}}));
}

}  // namespace
}  // namespace kestrin::ui

// The cron scheduler's loop and passes with a fake clock: first pass at once, the
// 60-second grid, a pass longer than 60 s, order of due jobs, stored run times.
#include "jobs/cron_scheduler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "db/connection.hpp"
#include "db/statement.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "jobs/executor.hpp"
#include "jobs/persistence.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace kestrin::jobs {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::LogCapture;
using kestrin::testing::wait_until;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// Log target of the scheduler's lines; the fixture's capture and every messages() query below
// filter on it.
constexpr const char* kCronTarget = "kestrin_agent::jobs::cron_scheduler";

// Turns an RFC 3339 literal, with fraction or offset as written, into the wall-clock point a
// FakeClock starts from.
system_clock::time_point at(const char* text) {
    return *platform::parse_rfc3339(text);
}

// Wall and steady time that move only when told; sleepers wait for the steady time.
class FakeClock {
  public:
    // The steady time starts at its default point, which is also origin_, so every steady offset
    // below reads as time since the clock was made.
    explicit FakeClock(system_clock::time_point wall) : wall_(wall) {}
    system_clock::time_point now() const {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    steady_clock::time_point steady_now() const {
        std::lock_guard lock(mutex_);
        return steady_;
    }
    // Records the deadline, then blocks until advance() reaches it or the stop token fires. A
    // deadline already reached returns at once: the first call asks for 0 s, so the first pass
    // runs without any advance. Returns false whenever a stop was requested, even if the deadline
    // was also reached.
    bool sleep_until(steady_clock::time_point deadline, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        // Stored as an offset from origin_, so 60 s means one minute after the start, whatever the
        // wall time.
        deadlines_.push_back(deadline - origin_);
        cv_.notify_all();
        // The stop_token overload of condition_variable_any wakes on a stop request as well as on
        // notify_all, so a scheduler handle can end a sleeper that no advance would ever wake.
        cv_.wait(lock, stop, [&] { return steady_ >= deadline; });
        return !stop.stop_requested();
    }
    // Both clocks move by the same amount, so wall and steady time stay a fixed distance apart.
    // Example: with a 60 s deadline, advance(59s) leaves the sleeper waiting and the next
    // advance(1s) releases it.
    void advance(std::chrono::seconds d) {
        std::lock_guard lock(mutex_);
        steady_ += d;
        wall_ += d;
        cv_.notify_all();
    }
    // Deadlines asked for so far, relative to the start.
    std::vector<steady_clock::duration> deadlines() const {
        std::lock_guard lock(mutex_);
        return deadlines_;
    }
    // The callbacks capture this, so the clock must outlive any scheduler or pass that was given
    // these options; each test declares the clock before its handle for that reason.
    CronSchedulerOptions options() {
        CronSchedulerOptions o;
        o.now = [this] { return now(); };
        o.steady_now = [this] { return steady_now(); };
        o.sleep = [this](steady_clock::time_point d, std::stop_token s) { return sleep_until(d, s); };
        return o;
    }

  private:
    // Mutable so the const readers now(), steady_now() and deadlines() can lock it.
    mutable std::mutex mutex_;
    // condition_variable_any rather than condition_variable, because only it has the wait overload
    // that takes a stop_token.
    std::condition_variable_any cv_;
    system_clock::time_point wall_;
    const steady_clock::time_point origin_{};
    steady_clock::time_point steady_{};
    std::vector<steady_clock::duration> deadlines_;
};

// SetUp opens data/agent.db once through open_connection before any test step; add_job and stored
// then reach it through open_plain_connection.
class CronSchedulerTest : public kestrin::testing::SandboxTest {
  protected:
    void SetUp() override {
        db_path = sandbox.path("data/agent.db");
        auto conn = db::open_connection(db_path);
        ASSERT_TRUE(conn) << conn.error();
    }
    // Each job gets a fresh v4 id, so names may repeat between cases. Its source and destination
    // sit in the sandbox under its name, e.g. "real" gives real.src and real.dst. No next_run_at
    // means no next run is stored, and such a job is due at the first pass. EXPECT is used instead
    // of ASSERT because ASSERT can only return from a function that returns void.
    Job add_job(const std::string& name, const std::string& schedule, const std::string& created_at,
                std::optional<std::string> next_run_at = std::nullopt, bool enabled = true) {
        Job job;
        job.id = platform::Uuid::new_v4().to_string();
        job.name = name;
        job.schedule = schedule;
        job.source = sandbox.path(name + ".src").string();
        job.destination = sandbox.path(name + ".dst").string();
        job.protocol = "local";
        job.enabled = enabled;
        job.created_at = created_at;
        job.next_run_at = std::move(next_run_at);
        auto conn = db::open_plain_connection(db_path);
        EXPECT_TRUE(conn);
        auto ok = persistence::insert_job(conn->get(), job);
        EXPECT_TRUE(ok) << ok.error();
        return job;
    }
    // Reads on a connection of its own, so it sees only what the scheduler has committed.
    Job stored(const std::string& id) const {
        auto conn = db::open_plain_connection(db_path);
        return **persistence::get_job(conn->get(), id);
    }
    // Read on a connection that may hold the database itself.
    static Job stored_through(const db::Connection& conn, const std::string& id) {
        return **persistence::get_job(conn.get(), id);
    }

    // A runner that records job names and answers by name: "fail..." fails, "throw..." throws.
    CronJobRunner recorder() {
        // Answers by prefix through rfind(prefix, 0) == 0, a starts-with test. "fail" gives a
        // lasting failure, "flaky" a retryable one, "throw" an exception, and any other name
        // succeeds with "id-of-<name>". The name is recorded under the mutex because passes
        // started by start_cron_scheduler run this on the scheduler's thread while the test reads
        // ran_count().
        return [this](const Job& job, std::stop_token) -> std::expected<std::string, RunFailure> {
            {
                std::lock_guard lock(mutex);
                ran.push_back(job.name);
            }
            // Called after the name is recorded and outside the lock, so a hook can advance the
            // clock or change the database while the run is still in progress.
            if (on_run) on_run(job);
            if (job.name.rfind("fail", 0) == 0)
                return std::unexpected(RunFailure{"Transfer failed: nope", FailureKind::lasting});
            if (job.name.rfind("flaky", 0) == 0)
                return std::unexpected(
                    RunFailure{"Transfer failed: Connection refused", FailureKind::retryable});
            if (job.name.rfind("throw", 0) == 0) throw std::runtime_error("boom");
            return "id-of-" + job.name;
        };
    }
    // For runs on the scheduler's thread; tests that call run_cron_pass themselves read `ran`
    // directly after it returns.
    std::size_t ran_count() {
        std::lock_guard lock(mutex);
        return ran.size();
    }

    fs::path db_path;
    std::shared_ptr<core::TransferQueue> queue = core::TransferQueue::create_shared();
    LogCapture logs{kCronTarget};
    std::mutex mutex;
    std::vector<std::string> ran;
    std::function<void(const Job&)> on_run;
};

// The job has no stored next run, and a failed run stores nothing, so it is due at every pass.
// That lets ran_count() count passes.
TEST_F(CronSchedulerTest, FirstPassAtOnceThenEverySixtySeconds) {
    add_job("fail-always", "* * * * *", "2026-01-01T00:00:00+00:00");
    // Half a second past the minute: the grid is counted on steady time from the start, not on
    // wall-clock minutes.
    FakeClock clock(at("2026-03-01T10:00:00.5Z"));
    auto options = clock.options();
    options.run_job = recorder();
    auto handle = start_cron_scheduler(db_path, *queue, options);

    ASSERT_TRUE(wait_until([&] { return ran_count() == 1; })) << "the first tick completes at once";
    ASSERT_TRUE(wait_until([&] { return clock.deadlines().size() == 2; }));
    // Deadline 0 was the first pass; the second is one interval later.
    EXPECT_EQ(clock.deadlines()[1], steady_clock::duration(60s));

    // Split so that 59 s, one second short of the deadline, is passed through first; only the
    // second step reaches 60 s.
    clock.advance(59s);
    clock.advance(1s);
    ASSERT_TRUE(wait_until([&] { return ran_count() == 2; })) << "a failed job is due again at the next pass";
    ASSERT_TRUE(wait_until([&] { return clock.deadlines().size() == 3; }));
    // A pass before the grid would have asked for one more deadline, and not for 120 s.
    EXPECT_EQ(ran_count(), 2U) << "not before the grid";
    // 120 s rather than 60 s after the second pass's start: the grid stays on multiples of 60 s
    // from the start.
    EXPECT_EQ(clock.deadlines()[2], steady_clock::duration(120s));
    EXPECT_EQ(logs.messages(kCronTarget, "INFO").front(), "Starting cron scheduler (poll interval: 60s)");
    EXPECT_EQ(logs.count("Cron scheduler: polling for due jobs..."), 2U);
    EXPECT_EQ(logs.count("Cron scheduler: job 'fail-always' failed: Transfer failed: nope"), 2U);

    handle = CronSchedulerHandle();  // stops and joins the loop waiting on its grid
    EXPECT_EQ(ran_count(), 2U);
}

// The first run moves the clock to 200 s, so the 60, 120 and 180 s deadlines have all passed when
// it ends. sleep_until returns at once for each, one pass per missed tick, and only the 240 s
// deadline blocks.
TEST_F(CronSchedulerTest, TicksMissedDuringALongPassComeAtOnceOnePassEach) {
    add_job("fail-slow", "* * * * *", "2026-01-01T00:00:00+00:00");
    FakeClock clock(at("2026-03-01T10:00:00Z"));
    auto options = clock.options();
    options.run_job = recorder();
    bool first = true;
    on_run = [&](const Job&) {
        // std::exchange returns true just once, so only the first run takes 200 s.
        if (std::exchange(first, false)) clock.advance(200s);  // the first pass lasts 200 s
    };
    auto handle = start_cron_scheduler(db_path, *queue, options);
    // Ticks of 60, 120 and 180 s fell inside the first pass: three more passes at once.
    ASSERT_TRUE(wait_until([&] { return ran_count() == 4; }));
    ASSERT_TRUE(wait_until([&] { return clock.deadlines().size() == 5; }));
    const auto d = clock.deadlines();
    EXPECT_EQ(d, (std::vector<steady_clock::duration>{0s, 60s, 120s, 180s, 240s}));
    handle = CronSchedulerHandle();  // stops and joins the loop waiting for 240 s
    EXPECT_EQ(ran_count(), 4U);
    EXPECT_EQ(clock.deadlines().size(), 5U);
}

// Traced at 10:00:00.5Z. newer, older, failing and offset are due and run by created_at, newest
// first. offset's 12:00+02:00 is 10:00Z, which is already past. later, at 10:05, is not yet due.
// disabled is skipped, and the empty schedule is passed over without a warning. bad_time and bad
// each give one warning, again newest first.
TEST_F(CronSchedulerTest, DueJobsRunNewestFirstAndOnlySuccessStoresRunTimes) {
    const Job older = add_job("older", "* * * * *", "2026-01-01T09:00:00+00:00");
    const Job newer = add_job("newer", "* * * * *", "2026-01-01T10:00:00+00:00");
    const Job failing =
        add_job("failing", "* * * * *", "2026-01-01T08:00:00+00:00", "2026-03-01T09:59:00+00:00");
    const Job later = add_job("later", "* * * * *", "2026-01-01T11:00:00+00:00", "2026-03-01T10:05:00+00:00");
    const Job disabled = add_job("disabled", "* * * * *", "2026-01-01T12:00:00+00:00", std::nullopt, false);
    const Job unscheduled = add_job("unscheduled", "", "2026-01-01T13:00:00+00:00");
    const Job bad = add_job("bad", "0 9 * * 8", "2026-01-01T14:00:00+00:00");
    const Job bad_time = add_job("bad-time", "* * * * *", "2026-01-01T15:00:00+00:00", "yesterday");
    const Job offset =
        add_job("offset", "0 0 1 1 *", "2026-01-01T07:00:00+00:00", "2026-03-01T12:00:00+02:00");

    FakeClock clock(at("2026-03-01T10:00:00.5Z"));
    auto options = clock.options();
    options.run_job = recorder();
    run_cron_pass(db_path, *queue, options);

    EXPECT_EQ(ran, (std::vector<std::string>{"newer", "older", "failing", "offset"}));
    EXPECT_EQ(
        logs.messages(kCronTarget, "WARN"),
        (std::vector<std::string>{
            "Invalid next_run_at for job " + bad_time.id + ": input is not an RFC 3339 date and time",
            "Invalid cron schedule for job " + bad.id + ": " + parse_cron_schedule("0 9 * * 8").error()}));
    EXPECT_EQ(logs.count("Cron scheduler: job 'newer' is due, executing..."), 1U);
    EXPECT_EQ(logs.count("Cron scheduler: job 'newer' completed: id-of-newer"), 1U);
    EXPECT_EQ(logs.count("Cron scheduler: job 'failing' failed: Transfer failed: nope"), 1U);

    const Job n = stored(newer.id);
    // The run time keeps milliseconds and is stored in UTC; the next run is the next whole minute
    // after it.
    EXPECT_EQ(n.last_run_at, "2026-03-01T10:00:00.500+00:00");
    EXPECT_EQ(n.next_run_at, "2026-03-01T10:01:00+00:00");
    EXPECT_TRUE(n.enabled);
    // A yearly schedule run on 1 March gets 1 January of the following year.
    EXPECT_EQ(stored(offset.id).next_run_at, "2027-01-01T00:00:00+00:00");
    const Job f = stored(failing.id);
    // A failed run leaves both times as they were, so failing stays due at every pass.
    EXPECT_FALSE(f.last_run_at);
    EXPECT_EQ(f.next_run_at, "2026-03-01T09:59:00+00:00") << "a failed run stores nothing";
    EXPECT_EQ(stored(later.id).next_run_at, "2026-03-01T10:05:00+00:00");
    EXPECT_FALSE(stored(disabled.id).last_run_at);
}

// Neither schedule has a later time: the six-field one is pinned to 2020, and 30 February never
// occurs. Each runs once and is then disabled, with next_run_at cleared. flaky-past fails
// retryably, so it stays enabled and runs again in the second pass. Order by created_at, newest
// first: flaky-past (:02), feb-30 (:01), past-year (:00).
TEST_F(CronSchedulerTest, ScheduleWithoutALaterTimeIsDisabledAfterItsRun) {
    const Job past = add_job("past-year", "0 0 1 1 * 2020", "2026-01-01T00:00:00+00:00");
    const Job feb30 = add_job("feb-30", "0 0 30 2 *", "2026-01-01T00:00:01+00:00");
    const Job failing = add_job("flaky-past", "0 0 1 1 * 2020", "2026-01-01T00:00:02+00:00");
    FakeClock clock(at("2026-03-01T10:00:00Z"));
    auto options = clock.options();
    options.run_job = recorder();
    run_cron_pass(db_path, *queue, options);
    run_cron_pass(db_path, *queue, options);
    EXPECT_EQ(ran, (std::vector<std::string>{"flaky-past", "feb-30", "past-year", "flaky-past"}))
        << "each successful one ran once; the one failing for a while stays due";
    for (const Job& j : {past, feb30}) {
        const Job s = stored(j.id);
        EXPECT_FALSE(s.enabled);
        EXPECT_EQ(s.last_run_at, "2026-03-01T10:00:00+00:00");
        EXPECT_FALSE(s.next_run_at);
    }
    EXPECT_TRUE(stored(failing.id).enabled);
}

// The Jobs form's "Weekly" preset writes Sunday as 0: such a job runs on Sundays, pass after pass.
TEST_F(CronSchedulerTest, TheWeeklyPresetRunsEverySunday) {
    // Day of week 0, Sunday, 02:00.
    const Job weekly = add_job("weekly", "0 2 * * 0", "2026-01-01T00:00:00+00:00");
    FakeClock clock(at("2026-03-07T10:00:00Z"));  // a Saturday
    auto options = clock.options();
    options.run_job = recorder();
    run_cron_pass(db_path, *queue, options);
    EXPECT_EQ(ran, std::vector<std::string>{"weekly"}) << "no next run stored yet: due at once";
    EXPECT_EQ(stored(weekly.id).next_run_at, "2026-03-08T02:00:00+00:00");

    // Saturday 10:00 plus 15 h is Sunday 01:00, an hour before the stored next run.
    clock.advance(std::chrono::hours(15));  // Sunday 01:00: not yet
    run_cron_pass(db_path, *queue, options);
    EXPECT_EQ(ran_count(), 1U);
    clock.advance(std::chrono::hours(1));  // Sunday 02:00
    run_cron_pass(db_path, *queue, options);
    EXPECT_EQ(ran_count(), 2U);
    // One week after the run it just made.
    EXPECT_EQ(stored(weekly.id).next_run_at, "2026-03-15T02:00:00+00:00");
    EXPECT_TRUE(logs.messages(kCronTarget, "WARN").empty());
}

// Only a one-shot schedule with a lasting error is disabled. A retryable error, a run cut short by
// the stop, and a recurring schedule with a lasting error all stay enabled and run again at the
// second pass.
TEST_F(CronSchedulerTest, AOneShotJobThatFailsForGoodIsDisabled) {
    struct Case {
        const char* name;
        const char* schedule;
        std::string error;
        FailureKind kind;
        bool stop_during_run;
        bool disabled;  // expected after the first pass
    };
    const std::vector<Case> cases = {
        {"one-shot, permanent error", "0 0 1 1 * 2020", "Source file not found: /gone/r.csv",
         FailureKind::lasting, false, true},
        {"one-shot, temporary error", "0 0 1 1 * 2020", "IO error: Connection reset by peer",
         FailureKind::retryable, false, false},
        {"one-shot, cut short by the stop", "0 0 1 1 * 2020", kRunStoppedText, FailureKind::retryable, true,
         false},
        {"later runs to come, permanent error", "* * * * *", "Source file not found: /gone/r.csv",
         FailureKind::lasting, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // Each case adds a fresh job named "job"; the runner counts only this case's id and
        // answers "other" for any job left over.
        const Job job = add_job("job", c.schedule, "2026-01-01T00:00:00+00:00");
        FakeClock clock(at("2026-03-01T10:00:00Z"));
        auto options = clock.options();
        std::stop_source stop;
        int runs = 0;
        options.run_job = [&](const Job& j, std::stop_token) -> std::expected<std::string, RunFailure> {
            if (j.id != job.id) return "other";
            ++runs;
            // The stop comes while the run is under way, so the pass sees it stopped once the run
            // returns its retryable failure.
            if (c.stop_during_run) stop.request_stop();
            return std::unexpected(RunFailure{c.error, c.kind});
        };
        // Only this pass gets the stop token; the second pass, at 898, runs with none.
        run_cron_pass(db_path, *queue, options, stop.get_token());
        const Job after = stored(job.id);
        EXPECT_EQ(after.enabled, !c.disabled);
        const std::string line =
            "Cron scheduler: job 'job' disabled: it has no later run and its error is permanent";
        EXPECT_EQ(logs.count(line), c.disabled ? 1U : 0U);
        EXPECT_EQ(logs.count("Cron scheduler: job 'job' failed: " + c.error), 1U);
        if (c.disabled) {
            EXPECT_EQ(after.last_run_at, "2026-03-01T10:00:00+00:00");
            EXPECT_FALSE(after.next_run_at);
        } else {
            EXPECT_FALSE(after.last_run_at) << "a failed run that may succeed later stores nothing";
        }
        run_cron_pass(db_path, *queue, options);
        EXPECT_EQ(runs, c.disabled ? 1 : 2);
        auto conn = db::open_plain_connection(db_path);
        // Removes this case's job so that it is not due in the passes of the cases after it.
        ASSERT_TRUE(persistence::delete_job(conn->get(), job.id));
    }
}

// A flood of triggered jobs keeps the database busy: the record of a one-shot run's end that
// finds it locked is stored once it is free, and meanwhile the claim keeps the job from running
// again, so the file is sent once.
TEST_F(CronSchedulerTest, AOneShotJobRunsOnceWhileAnotherConnectionHoldsTheDatabaseBusy) {
    // The run succeeds, but it leaves the database in another connection's exclusive transaction.
    // The pass cannot record the run's end, logs its retry line, and keeps trying until the COMMIT
    // at 928. Then the pass ends and can be joined.
    const Job job = add_job("once", "0 0 1 1 * 2020", "2026-01-01T00:00:00+00:00");
    FakeClock clock(at("2026-03-01T10:00:00Z"));
    auto options = clock.options();
    auto busy = db::open_plain_connection(db_path);
    ASSERT_TRUE(busy) << busy.error();
    std::atomic<int> runs = 0;
    options.run_job = [&](const Job&, std::stop_token) -> std::expected<std::string, RunFailure> {
        ++runs;
        // Another writer takes the database while the run sends, and keeps it past the run.
        auto began = db::execute(busy->get(), "BEGIN EXCLUSIVE");
        EXPECT_TRUE(began) << began.error();
        return "sent";
    };
    LogCapture debug{kCronTarget};
    std::jthread pass([&] { run_cron_pass(db_path, *queue, options); });
    const std::string retried = "Cron scheduler: run of job " + job.id + " not recorded as ended yet";
    ASSERT_TRUE(wait_until([&] { return debug.count(retried) > 0; }));
    // Read through busy, the lock's holder: while the end is unrecorded the claim is set.
    const Job claimed = stored_through(*busy, job.id);
    EXPECT_TRUE(claimed.run_claimed_at) << "in flight until its end is stored";
    ASSERT_TRUE(db::execute(busy->get(), "COMMIT"));
    pass.join();
    clock.advance(60s);
    // A minute later the job is neither due nor claimed, so runs stays 1.
    run_cron_pass(db_path, *queue, options);
    EXPECT_EQ(runs, 1);
    const Job after = stored(job.id);
    EXPECT_FALSE(after.enabled);
    EXPECT_FALSE(after.run_claimed_at);
    EXPECT_EQ(after.last_run_at, "2026-03-01T10:00:00+00:00");
    EXPECT_TRUE(logs.messages(kCronTarget, "WARN").empty());
}

// A claim found in agent.db is of a run that never ended: within one life of the agent it keeps
// the job from running again, and the scheduler's start gives it back (once, with one line).
TEST_F(CronSchedulerTest, AClaimWhoseRunNeverEndedIsGivenBackAtTheStart) {
    // The claim is written before any scheduler starts, like the claim of a run whose agent ended
    // mid-run.
    const Job job = add_job("killed", "0 0 1 1 * 2020", "2026-01-01T00:00:00+00:00");
    {
        auto conn = db::open_plain_connection(db_path);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_EQ(persistence::claim_one_shot_job(conn->get(), job.id, "2026-02-01T00:00:00+00:00"), true);
    }
    FakeClock clock(at("2026-03-01T10:00:00Z"));
    auto options = clock.options();
    options.run_job = recorder();
    // A bare pass does not give the claim back: the job counts as in flight and does not run.
    run_cron_pass(db_path, *queue, options);
    EXPECT_EQ(ran_count(), 0U) << "in flight";

    // Starting the scheduler gives the claim back and logs one line; its first pass then runs the
    // job. After that the job is disabled and no longer due.
    auto handle = start_cron_scheduler(db_path, *queue, options);
    ASSERT_TRUE(wait_until([&] { return ran_count() == 1; }));
    ASSERT_TRUE(wait_until([&] { return clock.deadlines().size() == 2; }));
    clock.advance(60s);
    ASSERT_TRUE(wait_until([&] { return clock.deadlines().size() == 3; }));
    handle.request_stop();
    // release returns whether the loop was joined before the deadline.
    ASSERT_TRUE(handle.release(steady_clock::now() + 30s));
    EXPECT_EQ(ran_count(), 1U) << "finished: not due again";
    EXPECT_EQ(
        logs.count("Cron scheduler: job 'killed' was cut short by the agent's end; it is due again to send " +
                   job.source),
        1U);
    const Job after = stored(job.id);
    EXPECT_FALSE(after.enabled);
    EXPECT_FALSE(after.run_claimed_at);
    EXPECT_EQ(after.last_run_at, "2026-03-01T10:00:00+00:00");
}

// No run_job is set, so each pass uses the scheduler's own runner. The job's <name>.src is never
// written, so every run fails for a missing source.
TEST_F(CronSchedulerTest, AOneShotJobWhoseSourceIsGoneRunsOnce) {
    // The source's path plays no part: words in it that a lost connection's text would
    // hold ("network", "timeout") do not make a missing file a temporary fault.
    for (const std::string name : {"gone", "network-share-gone", "timeout-gone"}) {
        SCOPED_TRACE(name);
        logs.clear();
        const Job job = add_job(name, "0 0 1 1 * 2020", "2026-01-01T00:00:00+00:00");
        FakeClock clock(at("2026-03-01T10:00:00Z"));
        run_cron_pass(db_path, *queue, clock.options());
        clock.advance(60s);
        // The second pass, a minute later, finds the job disabled, and the "is due" line stays at
        // one.
        run_cron_pass(db_path, *queue, clock.options());
        EXPECT_EQ(logs.count("Cron scheduler: job '" + name + "' is due, executing..."), 1U);
        EXPECT_EQ(logs.count("Cron scheduler: job '" + name +
                             "' disabled: it has no later run and its error is permanent"),
                  1U);
        EXPECT_FALSE(stored(job.id).enabled);
    }
}

// throwing was created later, so it runs first. Its exception is logged as that job's failure, and
// next still runs and stores its run time.
TEST_F(CronSchedulerTest, AnExceptionEndsOnlyThatJobsRunAndDatabaseErrorsOnlyThatPass) {
    add_job("throwing", "* * * * *", "2026-01-01T10:00:00+00:00");
    const Job next = add_job("next", "* * * * *", "2026-01-01T09:00:00+00:00");
    FakeClock clock(at("2026-03-01T10:00:00Z"));
    auto options = clock.options();
    options.run_job = recorder();
    run_cron_pass(db_path, *queue, options);
    EXPECT_EQ(ran, (std::vector<std::string>{"throwing", "next"}));
    EXPECT_EQ(logs.count("Cron scheduler: job 'throwing' failed: Job execution failed: boom"), 1U);
    EXPECT_TRUE(stored(next.id).last_run_at);

    logs.clear();
    // A database path that cannot be opened ends that pass with a single ERROR line, and
    // run_cron_pass returns.
    run_cron_pass(sandbox.path("no/such/folder/agent.db"), *queue, options);
    const auto errors = logs.messages(kCronTarget, "ERROR");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].rfind("Cron scheduler: DB error: DB open: ", 0), 0U) << errors[0];
}

TEST_F(CronSchedulerTest, RunTimesThatCannotBeStoredAreReportedAndThePassGoesOn) {
    const Job job = add_job("moved-away", "* * * * *", "2026-01-01T10:00:00+00:00");
    // The run takes the jobs table away, so storing its times afterwards fails.
    on_run = [this](const Job&) {
        auto conn = db::open_plain_connection(db_path);
        ASSERT_TRUE(conn) << conn.error();
        auto moved = db::execute(conn->get(), "ALTER TABLE jobs RENAME TO jobs_elsewhere");
        ASSERT_TRUE(moved) << moved.error();
    };
    FakeClock clock(at("2026-03-01T10:00:00Z"));
    auto options = clock.options();
    options.run_job = recorder();
    run_cron_pass(db_path, *queue, options);
    EXPECT_EQ(logs.count("Cron scheduler: job 'moved-away' completed: id-of-moved-away"), 1U);
    const auto warnings = logs.messages(kCronTarget, "WARN");
    ASSERT_EQ(warnings.size(), 1U);
    const std::string prefix = "Cron scheduler: run times of job " + job.id + " not stored: ";
    EXPECT_EQ(warnings[0].rfind(prefix, 0), 0U) << warnings[0];
    // The warning is the prefix followed by the store's own error text, so it must be longer than
    // the prefix.
    EXPECT_GT(warnings[0].size(), prefix.size()) << "the store's own error follows";
}

// No run_job, so the scheduler's own runner sends real.src, and the "completed" line carries the
// job's id as its result.
TEST_F(CronSchedulerTest, ScheduledRunGoesThroughTheExecutorWithoutHooks) {
    Job job = add_job("real", "* * * * *", "2026-01-01T10:00:00+00:00");
    sandbox.write_file("real.src", "payload");
    {
        // Hooks in the job's own field are not for scheduled runs.
        auto conn = db::open_plain_connection(db_path);
        const std::string sql = "UPDATE jobs SET hooks = ?1 WHERE id = ?2";
        sqlite3_stmt* raw = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(conn->get(), sql.c_str(), -1, &raw, nullptr), SQLITE_OK);
        db::StatementHandle stmt(raw);
        // A hook that would make hook-ran; the file's absence at 1051 shows that no hook ran.
        const std::string hooks = R"({"pre_transfer":"touch )" + sandbox.path("hook-ran").string() + R"("})";
        // SQLITE_TRANSIENT makes SQLite copy the text, since the strings go out of scope before
        // the statement ends.
        sqlite3_bind_text(raw, 1, hooks.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(raw, 2, job.id.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(raw), SQLITE_DONE);
    }
    ASSERT_TRUE(stored(job.id).hooks);
    FakeClock clock(at("2026-03-01T10:00:00Z"));
    run_cron_pass(db_path, *queue, clock.options());
    // A stored job carries no compression setting, so it is packed, sent and unpacked.
    EXPECT_EQ(kestrin::testing::read_file(sandbox.path("real/real.src")), "payload");
    EXPECT_FALSE(fs::exists(sandbox.path("hook-ran")));
    EXPECT_EQ(logs.count("Cron scheduler: job 'real' completed: " + job.id), 1U);
    EXPECT_EQ(stored(job.id).next_run_at, "2026-03-01T10:01:00+00:00");
}

// blocked was created later, so it runs first in each pass. Its FIFO destination has no reader,
// and it fails at once with "is not a regular file" instead of waiting, so next still completes in
// the same pass.
TEST_F(CronSchedulerTest, ADestinationThatIsAFifoHoldsUpNoOtherJob) {
    const Job blocked = add_job("blocked", "* * * * *", "2026-01-01T11:00:00+00:00");
    const Job next = add_job("next", "* * * * *", "2026-01-01T10:00:00+00:00");
    sandbox.write_file("blocked.src", "first");
    sandbox.write_file("next.src", "second");
    // Nothing ever opens the FIFO for reading, so a writer that opened it would block.
    ASSERT_EQ(::mkfifo(blocked.destination.c_str(), 0644), 0);  // no reader, ever
    FakeClock clock(at("2026-03-01T10:00:00Z"));
    const std::string failed =
        "Cron scheduler: job 'blocked' failed: Transfer failed: IO error: " + blocked.destination +
        " is not a regular file";
    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE(pass);
        run_cron_pass(db_path, *queue, clock.options());
        // The schedule is recurring, so the lasting error does not disable the job: one failure
        // line per pass.
        EXPECT_EQ(logs.count(failed), static_cast<std::size_t>(pass)) << "the same lasting error each pass";
        EXPECT_EQ(logs.count("Cron scheduler: job 'next' completed: " + next.id),
                  static_cast<std::size_t>(pass));
        clock.advance(60s);
    }
    EXPECT_EQ(kestrin::testing::read_file(sandbox.path("next/next.src")), "second");
    EXPECT_EQ(logs.count("already exists"), 0U);
    // The failed transfer leaves the FIFO where it was.
    EXPECT_TRUE(fs::is_fifo(blocked.destination));
}

// No fake clock, so the loop waits on real time between passes.
TEST_F(CronSchedulerTest, HandleStopsTheRealWaitPromptly) {
    auto handle = start_cron_scheduler(db_path, *queue);
    ASSERT_TRUE(wait_until([&] { return logs.count("Cron scheduler: polling for due jobs...") == 1; }));
    EXPECT_TRUE(handle.joinable());
    // The loop now waits 60 s for its next tick; only a stop that cuts the wait short lets it
    // be joined within half of that.
    EXPECT_TRUE(handle.release(steady_clock::now() + 30s)) << "the real wait was not cut short";
    EXPECT_FALSE(handle.joinable());
    EXPECT_EQ(logs.count("Cron scheduler: polling for due jobs..."), 1U);
}

}  // namespace
}  // namespace kestrin::jobs

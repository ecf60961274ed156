// The job executor with the real local handler: a first attempt that succeeds, what a
// negative retry count and the exclusions stop, handler choice, transfer identifiers,
// runs of one job, and the kind a failed run carries.
#include "jobs/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <future>
#include <latch>
#include <thread>

#include "core/protocols/ftp_handler.hpp"
#include "core/protocols/sftp_handler.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "jobs/executor_fixture.hpp"
#include "jobs/executor_support.hpp"

namespace kestrin::jobs {
namespace {

using namespace testing::executor_names;

// A clean first attempt returns the job id and leaves a destination that hashes like the source.
// The queue entry, found under the job id parsed as a UUID, ends completed with both byte counts
// at 50000 and no checkpoint offset. No back-off wait is recorded and no "succeeded on attempt"
// line is logged.
TEST_F(ExecutorTest, FirstAttemptSucceedsAndLeavesTheTransferCompleted) {
    Job job = job_with_file();
    auto result = execute_job(job, queue, std::nullopt, sleep_only());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, job.id);
    EXPECT_EQ(sha256_file(job.destination), sha256_file(job.source));
    auto held = queue.get_transfer(*Uuid::parse(job.id));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, TransferStatus::completed);
    EXPECT_EQ(held->bytes_transferred, 50000U) << "progress reached the queue";
    EXPECT_EQ(held->bytes_total, 50000U);
    EXPECT_FALSE(held->checkpoint_offset) << "the first attempt carries no checkpoint";
    EXPECT_TRUE(sleeper.waits().empty());
    EXPECT_EQ(logs.count("succeeded on attempt"), 0U);
}

// With max_retries at -1 the executor makes no attempt and queues nothing. Given a "*.bin"
// pattern, the same job then fails with the exclusion message instead, so exclusion is checked
// before the retry count.
TEST_F(ExecutorTest, NegativeMaxRetriesMakesNoAttemptAndExclusionComesFirst) {
    Job job = job_with_file(10);
    job.max_retries = -1;
    auto result = execute_job(job, queue, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Job execution failed: max retries exceeded");
    EXPECT_EQ(queue.transfer_stats().total, 0U);

    job.exclude_patterns = std::vector<std::string>{"*.bin"};
    result = execute_job(job, queue, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Source excluded by exclusion patterns: " + job.source);
}

TEST_F(ExecutorTest, ExcludedSourceTouchesNothingAndRunsNoHook) {
    // The source names a path that does not exist here, so the exclusion is decided from the
    // source string and the pattern alone, before any file or hook is touched.
    Job job = local_job("D:\\data\\x.tmp", sandbox.path("out").string());
    job.exclude_patterns = std::vector<std::string>{"*.tmp"};
    core::JobHooks hooks;
    hooks.pre_transfer = "touch " + sandbox.path("pre-ran").string();
    auto result = execute_job(job, queue, hooks);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Source excluded by exclusion patterns: D:\\data\\x.tmp");
    // Exactly one INFO line is written for the skip, and the pre-transfer hook's marker file must
    // stay absent.
    EXPECT_EQ(lines("INFO"),
              (std::vector<std::string>{
                  "Job " + job.id + " source 'D:\\data\\x.tmp' is excluded by patterns, skipping transfer"}));
    EXPECT_EQ(queue.transfer_stats().total, 0U);
    EXPECT_FALSE(fs::exists(sandbox.path("pre-ran")));

    // Patterns that do not match let the run go on.
    Job other = job_with_file(10);
    // This source matched "*.bin" above, so "*.tmp" does not match it and the run goes on to
    // succeed.
    other.exclude_patterns = std::vector<std::string>{"*.tmp"};
    EXPECT_TRUE(execute_job(other, queue, std::nullopt));
}

// Each case fails while the handler is chosen. Protocol names match case-sensitively, so "SFTP" is
// unsupported; sftp, ftp and ftps each need both a host and a username; s3 is refused for lack of
// its own configuration; an empty protocol is unsupported. Each expected text pairs the outer
// reason with the inner protocol error.
TEST_F(ExecutorTest, HandlerChoiceErrorsEndTheRunWithoutTouchingTheQueue) {
    struct Case {
        std::string protocol;
        bool host, user;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"SFTP", true, true, "Failed to get protocol handler: Transfer failed: Unsupported protocol: SFTP"},
        {"sftp", false, true,
         "SFTP protocol requires host and username credentials: Transfer failed: Unsupported protocol: sftp"},
        {"sftp", true, false,
         "SFTP protocol requires host and username credentials: Transfer failed: Unsupported protocol: sftp"},
        {"ftp", false, true,
         "FTP protocol requires host and username credentials: Transfer failed: Unsupported protocol: ftp"},
        {"ftps", true, false,
         "FTP protocol requires host and username credentials: Transfer failed: Unsupported protocol: ftps"},
        {"s3", true, true,
         "Failed to get protocol handler: Transfer failed: S3 handler requires configuration. Use "
         "get_s3_handler() instead."},
        {"", false, false, "Failed to get protocol handler: Transfer failed: Unsupported protocol: "},
    };
    core::JobHooks hooks;
    hooks.pre_transfer = "touch " + sandbox.path("pre-ran").string();
    hooks.on_failure = "touch " + sandbox.path("failure-ran").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        Job job = job_with_file(10);
        job.protocol = c.protocol;
        if (c.host) job.host = "127.0.0.1";
        if (c.user) job.username = "someone";
        // sleep_only() makes any back-off show in the recorded waits, and the check after the loop
        // expects none.
        auto result = execute_job(job, queue, hooks, sleep_only());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
    }
    // Checked once after all seven cases: none of them queued a transfer, slept, or ran the
    // pre-transfer or failure hook.
    EXPECT_EQ(queue.transfer_stats().total, 0U);
    EXPECT_TRUE(sleeper.waits().empty()) << "never retried";
    EXPECT_FALSE(fs::exists(sandbox.path("pre-ran")));
    EXPECT_FALSE(fs::exists(sandbox.path("failure-ran")));
}

// A handler that succeeds at once, for checking what the executor built.
class NullHandler final : public core::protocols::ProtocolHandler {
  public:
    // Reports success without copying anything, so a run wrapped with this handler completes
    // without reaching the host the executor's handler was built for.
    core::protocols::TransferResult transfer(std::string_view, std::string_view,
                                             const core::protocols::ProgressCallback&,
                                             core::BandwidthThrottle*, std::stop_token) const override {
        return {};
    }
    // Returns an empty checksum string; the runs in the test below still succeed with it.
    std::expected<std::string, core::ProtocolError> calculate_checksum(std::string_view,
                                                                       std::stop_token) const override {
        return std::string();
    }
};

// wrap_handler receives the handler the executor built from the job's fields. The test inspects it
// through dynamic_cast, then hands back a NullHandler so nothing connects. With no port, ftps
// falls back to 21 and sftp to 22; a given port is kept, and only ftps turns TLS on.
TEST_F(ExecutorTest, RemoteHandlersAreBuiltFromTheJobsFields) {
    struct Case {
        std::string protocol;
        std::optional<std::uint16_t> port;
        std::uint16_t expected_port;
        bool tls;
    };
    const std::vector<Case> cases = {{"ftps", std::nullopt, 21, true},
                                     {"ftp", 2121, 2121, false},
                                     {"sftp", 2222, 2222, false},
                                     {"sftp", std::nullopt, 22, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        Job job = job_with_file(10);
        job.protocol = c.protocol;
        job.host = "192.0.2.1";
        job.username = "user";
        job.password = "pw";
        job.port = c.port;
        job.private_key_path = "/keys/id";
        // Set inside the wrapper, so a run that never built a handler fails the check below.
        bool seen = false;
        ExecutorOptions options;
        options.wrap_handler = [&](std::unique_ptr<core::protocols::ProtocolHandler> h) {
            seen = true;
            if (c.protocol == "sftp") {
                auto* s = dynamic_cast<core::protocols::SftpHandler*>(h.get());
                EXPECT_NE(s, nullptr);
                if (s) {
                    EXPECT_EQ(s->port(), c.expected_port);
                    EXPECT_EQ(s->host(), "192.0.2.1");
                    EXPECT_EQ(s->username(), "user");
                    EXPECT_EQ(s->password(), "pw");
                    EXPECT_EQ(s->private_key_path(), fs::path("/keys/id"));
                }
            } else {
                auto* f = dynamic_cast<core::protocols::FtpHandler*>(h.get());
                EXPECT_NE(f, nullptr);
                if (f) {
                    EXPECT_EQ(f->port(), c.expected_port);
                    EXPECT_EQ(f->use_tls(), c.tls);
                    EXPECT_EQ(f->password(), "pw");
                }
            }
            return std::unique_ptr<core::protocols::ProtocolHandler>(std::make_unique<NullHandler>());
        };
        EXPECT_TRUE(execute_job(job, queue, std::nullopt, options));
        EXPECT_TRUE(seen);
    }
}

// An uppercase UUID id comes back lowercased, so the transfer id is the parsed UUID's canonical
// text, not the job's own string.
TEST_F(ExecutorTest, TransferIdentifiersFollowTheJobId) {
    Job upper = job_with_file(10);
    const std::string lower = upper.id;
    std::string up = lower;
    for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    upper.id = up;
    auto r = execute_job(upper, queue, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, lower);

    // A fresh queue, so the counts below hold only this run's transfers.
    TransferQueue fresh;
    // An id that is not a UUID gets a new random UUID for each attempt. The scripted timeout fails
    // attempt one and attempt two runs the real copy, so the queue ends with one failed and one
    // completed transfer.
    Job named = job_with_file(10);
    named.id = "nightly-backup";
    auto script = std::make_shared<Script>();
    script->push(testing::fail_with("timeout"));
    auto r2 = execute_job(named, fresh, std::nullopt, options_with(script));
    ASSERT_TRUE(r2);
    ASSERT_TRUE(Uuid::parse(*r2));
    const auto stats = fresh.transfer_stats();
    EXPECT_EQ(stats.total, 2U) << "a random id in every attempt";
    EXPECT_EQ(stats.failed, 1U);
    EXPECT_EQ(stats.completed, 1U);
}

// Running one job twice in sequence reuses its transfer id. The second run's entry replaces the
// first, so the queue still holds one transfer, now with the 3000-byte total.
TEST_F(ExecutorTest, OneJobRunTwiceInARowBothSucceed) {
    Job job = job_with_file(2000);
    auto first = execute_job(job, queue, std::nullopt);
    ASSERT_TRUE(first) << first.error();
    write_random_file(job.source, 3000, 9);
    auto second = execute_job(job, queue, std::nullopt);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(sha256_file(job.destination), sha256_file(job.source));
    const auto held = queue.get_transfer(*Uuid::parse(job.id));
    EXPECT_EQ(held->status, TransferStatus::completed);
    EXPECT_EQ(held->bytes_total, 3000U) << "the second run's transfer took the first one's place";
    EXPECT_EQ(queue.transfer_stats().total, 1U);
}

// on_copy blocks only the first copy call, after counting down the latch. That holds the first run
// mid-copy, with its transfer running, while a second run with the same id is tried.
TEST_F(ExecutorTest, SecondConcurrentRunOfOneJobIsRefused) {
    Job job = job_with_file(2000);
    auto script = std::make_shared<Script>();
    std::latch copying(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> first_call{true};
    script->on_copy = [&] {
        if (first_call.exchange(false)) {
            copying.count_down();
            released.wait();
        }
    };
    auto running = std::async(std::launch::async,
                              [&] { return execute_job(job, queue, std::nullopt, options_with(script)); });
    copying.wait();
    // This run carries no script; it is refused when it adds its transfer to the queue and must
    // leave the running entry as it was.
    auto refused = execute_job(job, queue, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to add transfer to queue: Protocol error: Transfer with ID " + job.id +
                                   " already exists");
    EXPECT_EQ(queue.get_transfer(*Uuid::parse(job.id))->status, TransferStatus::running)
        << "the running one is untouched";
    // Releasing the first run lets it finish; once it has ended, the same job can run again.
    release.set_value();
    auto first = running.get();
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(execute_job(job, queue, std::nullopt)) << "free again once the first run ended";
}

// At the start of the first copy, on_copy pauses the queued transfer. The copy itself still
// completes, but marking the transfer completed then fails because its state is paused.
TEST_F(ExecutorTest, PausedDuringTheCopyEndsWithTheCompletionErrorAndGivesWayLater) {
    Job job = job_with_file(2000);
    auto script = std::make_shared<Script>();
    std::atomic<bool> first_call{true};
    script->on_copy = [&] {
        if (first_call.exchange(false))
            (void)queue.update_transfer(*Uuid::parse(job.id), [](core::Transfer& t) { return t.pause(); });
    };
    auto result = execute_job(job, queue, std::nullopt, options_with(script));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Failed to complete transfer: Invalid state for operation: current state is paused");
    // first_call is now false, so this run copies untouched and succeeds even though the earlier
    // entry was left paused.
    EXPECT_TRUE(execute_job(job, queue, std::nullopt, options_with(script)));
}

// A retry_backoff_ms of 3,600,000 is logged as a 3600s wait. Once that line appears the stop is
// requested, and the run must return kRunStoppedText within 60 s instead of sleeping out the hour.
TEST_F(ExecutorTest, AStopRequestCutsTheBackOffShortAndAnExceptionEndsOnlyThatRun) {
    Job job = job_with_file(10);
    job.retry_backoff_ms = 3'600'000;
    auto script = std::make_shared<Script>();
    script->push(testing::fail_with("timeout"));
    std::stop_source stop;
    ExecutorOptions options;
    options.stop = stop.get_token();
    options.wrap_handler = testing::wrap_with(script);
    auto pending =
        std::async(std::launch::async, [&] { return execute_job(job, queue, std::nullopt, options); });
    ASSERT_TRUE(kestrin::testing::wait_until([&] { return logs.contains("Waiting 3600s before retry..."); }));
    stop.request_stop();
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready) << "the stop did not cut the back-off short";
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kRunStoppedText);

    // A handler that throws runtime_error("boom") ends only that run, with "Job execution failed:
    // boom", instead of letting the exception escape. A plain run afterwards succeeds, so the
    // failed run released its queue entry.
    auto throwing = std::make_shared<Script>();
    throwing->push(testing::throw_once());
    auto thrown = execute_job(job, queue, std::nullopt, options_with(throwing));
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "Job execution failed: boom");
    EXPECT_TRUE(execute_job(job, queue, std::nullopt)) << "the claim of the failed run was released";
}

// The kind of a failed run is that of its last error, never read from its words: a
// missing source under a folder named like a network fault is a lasting failure.
TEST_F(ExecutorTest, AFailedRunCarriesTheKindOfItsLastError) {
    struct Case {
        const char* name;
        std::string source;
        std::optional<std::string> copy_error;  // scripted; else the real copy runs
        FailureKind kind;
    };
    const std::vector<Case> cases = {
        {"missing source", sandbox.path("gone.bin").string(), std::nullopt, FailureKind::lasting},
        {"missing source under a network-like folder", sandbox.path("network timeout/gone.bin").string(),
         std::nullopt, FailureKind::lasting},
        {"lost connection", sandbox.path("src.bin").string(), "Connection timed out", FailureKind::retryable},
    };
    write_random_file(sandbox.path("src.bin"), 10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job job = local_job(c.source, sandbox.path("dst.bin").string());
        job.id = Uuid::new_v4().to_string();
        // With no retries each run makes a single attempt, so its kind is that attempt's. Cases
        // with a copy_error push one scripted failure for each of the two runs.
        job.max_retries = 0;
        auto script = std::make_shared<Script>();
        // Once for each of the two runs below.
        for (int i = 0; c.copy_error && i < 2; ++i) script->push(testing::fail_with(*c.copy_error));
        // execute_job_with_kind returns the message together with its kind. The plain execute_job
        // run that follows uses the second scripted step and must yield the same message.
        const auto result = execute_job_with_kind(job, queue, std::nullopt, options_with(script));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
        EXPECT_EQ(result.error().message,
                  execute_job(job, queue, std::nullopt, options_with(script)).error());
    }
}

}  // namespace
}  // namespace kestrin::jobs

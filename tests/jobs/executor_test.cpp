// The job executor with the real local handler: attempts, back-off, final texts,
// dead-lettering, checkpoints, hooks, exclusions, handler choice and runs of one job.
#include "jobs/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "core/protocols/ftp_handler.hpp"
#include "core/protocols/sftp_handler.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/sshd_server.hpp"
#include "fixtures/vsftpd_server.hpp"
#include "jobs/executor_support.hpp"

namespace kestrin::jobs {
namespace {

namespace fs = std::filesystem;
using core::TransferQueue;
using core::TransferStatus;
using kestrin::testing::LogCapture;
using kestrin::testing::read_file;
using kestrin::testing::sha256_file;
using kestrin::testing::write_random_file;
using platform::Uuid;
using testing::HandlerCall;
using testing::local_job;
using testing::RecordingSleeper;
using testing::Script;
using testing::Step;
using namespace std::chrono_literals;

using testing::kExecutorTarget;

class ExecutorTest : public kestrin::testing::SandboxTest {
  protected:
    Job job_with_file(std::uint64_t size = 50000) {
        write_random_file(sandbox.path("src.bin"), size);
        return local_job(sandbox.path("src.bin").string(), sandbox.path("dst.bin").string());
    }
    ExecutorOptions options_with(const std::shared_ptr<Script>& script) {
        ExecutorOptions o;
        o.sleep = sleeper.fn();
        o.wrap_handler = testing::wrap_with(script);
        return o;
    }
    ExecutorOptions sleep_only() {
        ExecutorOptions o;
        o.sleep = sleeper.fn();
        return o;
    }
    std::vector<std::string> lines(const std::string& level) const {
        return logs.messages(kExecutorTarget, level);
    }

    TransferQueue queue;
    RecordingSleeper sleeper;
    LogCapture logs{kExecutorTarget};
};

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

TEST_F(ExecutorTest, TemporaryFailureThenSuccessOnALaterAttempt) {
    Job job = job_with_file();
    auto script = std::make_shared<Script>();
    script->push(testing::fail_with("Connection timed out"));
    auto result = execute_job(job, queue, std::nullopt, options_with(script));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, job.id);
    EXPECT_EQ(sha256_file(job.destination), sha256_file(job.source));

    const auto calls = script->calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[1].method, "transfer")
        << "nothing was reported, so there is no checkpoint to resume from";
    EXPECT_EQ(sleeper.waits(), (std::vector<std::chrono::milliseconds>{1000ms}));
    EXPECT_EQ(lines("WARN"),
              (std::vector<std::string>{"Job " + job.id +
                                        " attempt 1 failed with transient error: Transfer failed: "
                                        "Connection timed out. Retrying..."}));
    EXPECT_EQ(lines("INFO"), (std::vector<std::string>{"Saved checkpoint offset: 0 bytes for resume",
                                                       "Job " + job.id + " succeeded on attempt 2"}));
    EXPECT_EQ(lines("DEBUG"), (std::vector<std::string>{"Waiting 1s before retry..."}));
    auto held = queue.get_transfer(*Uuid::parse(job.id));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, TransferStatus::completed);
    EXPECT_EQ(held->checkpoint_offset, 0U) << "later attempts carry the run's checkpoint, 0 included";
}

TEST_F(ExecutorTest, EveryAttemptFailsTemporarilyBackOffDoublesThenDeadLetter) {
    Job job = job_with_file();
    job.max_retries = 3;
    job.retry_backoff_ms = 1000;
    auto script = std::make_shared<Script>();
    for (int i = 0; i < 4; ++i) script->push(testing::fail_with("Connection timed out"));
    auto result = execute_job(job, queue, std::nullopt, options_with(script));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Transfer failed after 4 attempts: Transfer failed: Connection timed out");
    EXPECT_EQ(script->calls().size(), 4U);
    EXPECT_EQ(sleeper.waits(), (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms}));
    EXPECT_EQ(lines("DEBUG"),
              (std::vector<std::string>{"Waiting 1s before retry...", "Waiting 2s before retry...",
                                        "Waiting 4s before retry..."}));
    const auto warns = lines("WARN");
    ASSERT_EQ(warns.size(), 3U);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(warns[static_cast<std::size_t>(i)],
                  "Job " + job.id + " attempt " + std::to_string(i + 1) +
                      " failed with transient error: Transfer failed: Connection timed out. Retrying...");
    }
    EXPECT_FALSE(queue.get_transfer(*Uuid::parse(job.id))) << "dead-lettered transfers leave the queue";
    EXPECT_EQ(queue.transfer_stats().total, 0U);
}

TEST_F(ExecutorTest, FinalErrorTextsAndWhatIsNotRetried) {
    struct Case {
        const char* name;
        std::int32_t max_retries;
        std::vector<std::string> errors;  // scripted errors, in order
        bool missing_source;
        std::string expected;  // "{src}" stands for the source path
        std::size_t calls;
    };
    const std::vector<Case> cases = {
        {"no retries, temporary",
         0,
         {"Operation timed out"},
         false,
         "Transfer failed: Transfer failed: Operation timed out",
         1},
        {"permanent with attempts left",
         3,
         {"Permission denied"},
         false,
         "Transfer failed: Transfer failed: Permission denied",
         1},
        {"temporary then permanent",
         3,
         {"Connection reset by peer", "Permission denied"},
         false,
         "Transfer failed: Transfer failed: Permission denied",
         2},
        {"missing source", 3, {}, true, "Transfer failed: Source file not found: {src}", 1},
        {"one retry",
         1,
         {"503 busy", "503 busy"},
         false,
         "Transfer failed after 2 attempts: Transfer failed: 503 busy",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job job = job_with_file(1000);
        if (c.missing_source) job.source = sandbox.path("missing.bin").string();
        job.max_retries = c.max_retries;
        auto script = std::make_shared<Script>();
        for (const auto& e : c.errors) script->push(testing::fail_with(e));
        sleeper.clear();
        auto result = execute_job(job, queue, std::nullopt, options_with(script));
        ASSERT_FALSE(result);
        std::string expected = c.expected;
        if (auto at = expected.find("{src}"); at != std::string::npos) expected.replace(at, 5, job.source);
        EXPECT_EQ(result.error(), expected);
        EXPECT_EQ(script->calls().size(), c.calls);
        EXPECT_EQ(sleeper.waits().size(), c.calls - 1);
        EXPECT_FALSE(queue.get_transfer(*Uuid::parse(job.id))) << "dead-lettered";
    }
}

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
    Job job = local_job("D:\\data\\x.tmp", sandbox.path("out").string());
    job.exclude_patterns = std::vector<std::string>{"*.tmp"};
    core::JobHooks hooks;
    hooks.pre_transfer = "touch " + sandbox.path("pre-ran").string();
    auto result = execute_job(job, queue, hooks);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Source excluded by exclusion patterns: D:\\data\\x.tmp");
    EXPECT_EQ(lines("INFO"),
              (std::vector<std::string>{
                  "Job " + job.id + " source 'D:\\data\\x.tmp' is excluded by patterns, skipping transfer"}));
    EXPECT_EQ(queue.transfer_stats().total, 0U);
    EXPECT_FALSE(fs::exists(sandbox.path("pre-ran")));

    // Patterns that do not match let the run go on.
    Job other = job_with_file(10);
    other.exclude_patterns = std::vector<std::string>{"*.tmp"};
    EXPECT_TRUE(execute_job(other, queue, std::nullopt));
}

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
        auto result = execute_job(job, queue, hooks, sleep_only());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
    }
    EXPECT_EQ(queue.transfer_stats().total, 0U);
    EXPECT_TRUE(sleeper.waits().empty()) << "never retried";
    EXPECT_FALSE(fs::exists(sandbox.path("pre-ran")));
    EXPECT_FALSE(fs::exists(sandbox.path("failure-ran")));
}

// A handler that succeeds at once, for checking what the executor built.
class NullHandler final : public core::protocols::ProtocolHandler {
  public:
    core::protocols::TransferResult transfer(std::string_view, std::string_view,
                                             const core::protocols::ProgressCallback&,
                                             core::BandwidthThrottle*, std::stop_token) const override {
        return {};
    }
    std::expected<std::string, core::ProtocolError> calculate_checksum(std::string_view,
                                                                       std::stop_token) const override {
        return std::string();
    }
};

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

TEST_F(ExecutorTest, CheckpointFromReportedProgressIsResumedAndThrottleFollowsTheLimit) {
    Job job = job_with_file(5'000'000);
    job.max_bandwidth_mbps = 5;
    auto script = std::make_shared<Script>();
    script->push(testing::fail_with("connection reset by peer", 4194304));
    auto result = execute_job(job, queue, std::nullopt, options_with(script));
    ASSERT_TRUE(result) << result.error();
    const auto calls = script->calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].method, "transfer");
    EXPECT_EQ(calls[1].method, "transfer_from_checkpoint");
    EXPECT_EQ(calls[1].offset, 4194304U);
    EXPECT_EQ(calls[0].throttle_limit, 5'000'000U);
    EXPECT_EQ(calls[1].throttle_limit, 5'000'000U);
    EXPECT_TRUE(logs.contains("Saved checkpoint offset: 4194304 bytes for resume"));
    EXPECT_TRUE(logs.contains("Resuming transfer from checkpoint offset: 4194304"));
    EXPECT_EQ(queue.get_transfer(*Uuid::parse(job.id))->checkpoint_offset, 4194304U);

    Job unlimited = job_with_file(10);
    auto plain = std::make_shared<Script>();
    ASSERT_TRUE(execute_job(unlimited, queue, std::nullopt, options_with(plain)));
    EXPECT_FALSE(plain->calls().at(0).throttle_limit) << "0 Mbps: no throttle";
}

TEST_F(ExecutorTest, DelayTextsAndEdges) {
    EXPECT_EQ(format_delay(0), "0ns");
    EXPECT_EQ(format_delay(250), "250ms");
    EXPECT_EQ(format_delay(1000), "1s");
    EXPECT_EQ(format_delay(1500), "1.5s");
    EXPECT_EQ(format_delay(2250), "2.25s");
    EXPECT_EQ(format_delay(61001), "61.001s");
    EXPECT_EQ(backoff_delay_ms(1500, 0), 1500U);
    EXPECT_EQ(backoff_delay_ms(1000, 3), 8000U);
    EXPECT_EQ(backoff_delay_ms(1, 63), std::uint64_t{1} << 63);
    EXPECT_EQ(backoff_delay_ms(2, 63), UINT64_MAX) << "saturates";
    EXPECT_EQ(backoff_delay_ms(1000, 64), 0U);
    EXPECT_EQ(backoff_delay_ms(1000, 1000), 0U);
    EXPECT_EQ(backoff_delay_ms(-5, 2), 0U) << "a negative back-off counts as 0";

    struct Case {
        std::int64_t backoff;
        std::string line;
        std::chrono::milliseconds slept;
    };
    for (const Case& c :
         {Case{1500, "Waiting 1.5s before retry...", 1500ms}, Case{0, "Waiting 0ns before retry...", 0ms},
          Case{-1, "Waiting 0ns before retry...", 0ms}}) {
        SCOPED_TRACE(c.backoff);
        logs.clear();
        sleeper.clear();
        Job job = job_with_file(10);
        job.retry_backoff_ms = c.backoff;
        auto script = std::make_shared<Script>();
        script->push(testing::fail_with("timeout"));
        ASSERT_TRUE(execute_job(job, queue, std::nullopt, options_with(script)));
        EXPECT_EQ(lines("DEBUG"), std::vector<std::string>{c.line});
        EXPECT_EQ(sleeper.waits(), std::vector<std::chrono::milliseconds>{c.slept});
    }
}

TEST_F(ExecutorTest, TransferIdentifiersFollowTheJobId) {
    Job upper = job_with_file(10);
    const std::string lower = upper.id;
    std::string up = lower;
    for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    upper.id = up;
    auto r = execute_job(upper, queue, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, lower);

    TransferQueue fresh;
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

// Lines of `env` output that start with KESTRIN_.
std::map<std::string, std::string> hook_env(const fs::path& file) {
    std::map<std::string, std::string> out;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("KESTRIN_", 0) != 0) continue;
        const auto eq = line.find('=');
        out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

TEST_F(ExecutorTest, HooksRunWithTheirEnvironmentAroundEveryAttempt) {
    Job job = job_with_file(3000);
    core::JobHooks hooks;
    const auto dump = [&](const char* name) { return "env >> " + sandbox.path(name).string(); };
    hooks.pre_transfer = dump("pre.env");
    hooks.post_transfer = dump("post.env");
    hooks.on_failure = dump("fail.env");
    auto script = std::make_shared<Script>();
    script->push(testing::fail_with("timeout"));
    auto result = execute_job(job, queue, hooks, options_with(script));
    ASSERT_TRUE(result) << result.error();

    const auto count = [&](const char* name) {
        const std::string text = read_file(sandbox.path(name));
        std::size_t n = 0;
        for (std::size_t at = text.find("KESTRIN_STATUS="); at != std::string::npos;
             at = text.find("KESTRIN_STATUS=", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("pre.env"), 2U) << "the second attempt runs the pre-transfer hook again";
    EXPECT_EQ(count("fail.env"), 1U);
    EXPECT_EQ(count("post.env"), 1U);
    const std::map<std::string, std::string> base = {{"KESTRIN_TRANSFER_ID", job.id},
                                                     {"KESTRIN_SOURCE_PATH", job.source},
                                                     {"KESTRIN_DEST_PATH", job.destination},
                                                     {"KESTRIN_BYTES_TRANSFERRED", "0"}};
    for (const auto& [file, status] : std::vector<std::pair<const char*, const char*>>{
             {"pre.env", "queued"}, {"fail.env", "failed"}, {"post.env", "completed"}}) {
        SCOPED_TRACE(file);
        auto expected = base;
        expected["KESTRIN_STATUS"] = status;
        // After the copy the hook sees the bytes that were moved.
        if (std::string_view(file) == "post.env") expected["KESTRIN_BYTES_TRANSFERRED"] = "3000";
        EXPECT_EQ(hook_env(sandbox.path(file)), expected);
    }
}

TEST_F(ExecutorTest, HookFailures) {
    // Pre-transfer exit code: the run ends, no on-failure hook, the transfer stays running.
    Job job = job_with_file(10);
    core::JobHooks hooks;
    hooks.pre_transfer = "exit 3";
    hooks.on_failure = "touch " + sandbox.path("failure-ran").string();
    auto result = execute_job(job, queue, hooks, sleep_only());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Pre-transfer hook failed with exit code 3");
    EXPECT_EQ(queue.get_transfer(*Uuid::parse(job.id))->status, TransferStatus::running);
    EXPECT_FALSE(fs::exists(sandbox.path("failure-ran")));
    EXPECT_FALSE(fs::exists(job.destination));
    EXPECT_TRUE(sleeper.waits().empty());

    // A later run of the same job is not blocked by that leftover.
    hooks.pre_transfer = "kestrin-no-such-program";  // cannot start: ignored
    hooks.post_transfer = "exit 1";
    auto again = execute_job(job, queue, hooks);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(queue.get_transfer(*Uuid::parse(job.id))->status, TransferStatus::completed);
    EXPECT_EQ(lines("WARN"), std::vector<std::string>{"Post-transfer hook failed with exit code 1"});

    // On-failure exit code: a warning, the run goes on as it would.
    logs.clear();
    Job failing = job_with_file(10);
    failing.source = sandbox.path("missing").string();
    core::JobHooks fail_hooks;
    fail_hooks.on_failure = "exit 7";
    auto failed = execute_job(failing, queue, fail_hooks);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Transfer failed: Source file not found: " + failing.source);
    EXPECT_EQ(lines("WARN"), std::vector<std::string>{"On-failure hook failed with exit code 7"});
}

TEST_F(ExecutorTest, NoHooksGivenRunsNoneEvenWhenTheJobHasSome) {
    Job job = job_with_file(10);
    job.hooks = core::JobHooks{};
    job.hooks->pre_transfer = "touch " + sandbox.path("ran").string();
    job.hooks->post_transfer = job.hooks->pre_transfer;
    ASSERT_TRUE(execute_job(job, queue, std::nullopt));
    EXPECT_FALSE(fs::exists(sandbox.path("ran")));
}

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
    auto refused = execute_job(job, queue, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to add transfer to queue: Protocol error: Transfer with ID " + job.id +
                                   " already exists");
    EXPECT_EQ(queue.get_transfer(*Uuid::parse(job.id))->status, TransferStatus::running)
        << "the running one is untouched";
    release.set_value();
    auto first = running.get();
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(execute_job(job, queue, std::nullopt)) << "free again once the first run ended";
}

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
    EXPECT_TRUE(execute_job(job, queue, std::nullopt, options_with(script)));
}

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

    auto throwing = std::make_shared<Script>();
    throwing->push(testing::throw_once());
    auto thrown = execute_job(job, queue, std::nullopt, options_with(throwing));
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "Job execution failed: boom");
    EXPECT_TRUE(execute_job(job, queue, std::nullopt)) << "the claim of the failed run was released";
}

// The first attempt sends only the first `cut` bytes through the real handler and then
// fails the way a dropped connection does; the second must resume at the checkpoint.
Step send_part_then_reset(const fs::path& source, const fs::path& partial, std::size_t cut) {
    Step step = testing::fail_with("Connection reset by peer");
    step.before = [source, partial, cut](const core::protocols::ProtocolHandler& inner,
                                         std::string_view destination,
                                         const core::protocols::ProgressCallback& progress) {
        const std::string head = read_file(source).substr(0, cut);
        std::ofstream(partial, std::ios::binary) << head;
        auto sent = inner.transfer(partial.string(), destination, progress, nullptr, {});
        ASSERT_TRUE(sent) << sent.error().message();
    };
    return step;
}

TEST_F(ExecutorTest, CheckpointResumeOverFtpAfterAFailureMidTransfer) {
    if (auto reason = kestrin::testing::VsftpdServer::unavailable_reason()) GTEST_SKIP() << *reason;
    kestrin::testing::VsftpdServer server;
    auto started = server.start();
    ASSERT_TRUE(started) << started.error();

    Job job = job_with_file(50000);
    job.protocol = "ftp";
    job.host = server.host();
    job.port = server.port();
    job.username = server.user();
    job.password = server.password();
    job.destination = "resumed.bin";
    auto script = std::make_shared<Script>();
    script->push(send_part_then_reset(job.source, sandbox.path("partial.bin"), 16384));
    const auto before = server.commands().size();

    auto result = execute_job(job, queue, std::nullopt, options_with(script));
    ASSERT_TRUE(result) << result.error();
    const auto calls = script->calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[1].method, "transfer_from_checkpoint");
    EXPECT_EQ(calls[1].offset, 16384U);
    EXPECT_TRUE(logs.contains("Resuming transfer from checkpoint offset: 16384"));
    EXPECT_EQ(sha256_file(server.root() / "resumed.bin"), sha256_file(job.source));

    // The second session appended the tail instead of storing the file again.
    ASSERT_TRUE(kestrin::testing::wait_until([&] {
        const auto all = server.commands();
        return std::count(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                          std::string("QUIT")) >= 2;
    }));
    const auto all = server.commands();
    std::vector<std::string> second;
    bool in_second = false;
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it) {
        if (in_second && (it->rfind("STOR", 0) == 0 || it->rfind("APPE", 0) == 0))
            second.push_back(it->substr(0, 4));
        if (*it == "QUIT") in_second = true;
    }
    EXPECT_FALSE(second.empty());
    EXPECT_EQ(std::count(second.begin(), second.end(), "STOR"), 0) << "resumed, not restarted";
}

TEST_F(ExecutorTest, CheckpointResumeOverSftpAfterAFailureMidTransfer) {
    kestrin::testing::SshdServer server;
    fs::create_directories(sandbox.path("home/.ssh"));
    fs::copy_file(server.known_hosts(), fs::path(std::getenv("HOME")) / ".ssh/known_hosts",
                  fs::copy_options::overwrite_existing);

    Job job = job_with_file(300000);
    job.protocol = "sftp";
    job.host = server.host();
    job.port = server.port();
    job.username = server.user();
    job.private_key_path = server.key_path().string();
    job.destination = "resumed.bin";
    auto script = std::make_shared<Script>();
    script->push(send_part_then_reset(job.source, sandbox.path("partial.bin"), 100000));

    auto result = execute_job(job, queue, std::nullopt, options_with(script));
    ASSERT_TRUE(result) << result.error();
    const auto calls = script->calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[1].method, "transfer_from_checkpoint");
    EXPECT_EQ(calls[1].offset, 100000U);
    EXPECT_EQ(sha256_file(server.remote_dir() / "resumed.bin"), sha256_file(job.source));
    EXPECT_EQ(queue.get_transfer(*Uuid::parse(job.id))->status, TransferStatus::completed);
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
        job.max_retries = 0;
        auto script = std::make_shared<Script>();
        // Once for each of the two runs below.
        for (int i = 0; c.copy_error && i < 2; ++i) script->push(testing::fail_with(*c.copy_error));
        const auto result = execute_job_with_kind(job, queue, std::nullopt, options_with(script));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
        EXPECT_EQ(result.error().message,
                  execute_job(job, queue, std::nullopt, options_with(script)).error());
    }
}

}  // namespace
}  // namespace kestrin::jobs

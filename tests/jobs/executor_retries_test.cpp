// The job executor's retries with the real handlers: attempts, back-off and its texts,
// final error texts, dead-lettering, and checkpoints resumed locally, over FTP and over SFTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/sshd_server.hpp"
#include "fixtures/vsftpd_server.hpp"
#include "jobs/executor.hpp"
#include "jobs/executor_fixture.hpp"
#include "jobs/executor_support.hpp"

namespace kestrin::jobs {
namespace {

using namespace testing::executor_names;

// Only the first call is scripted to fail. The second call finds the script empty and must really
// copy the file, which the hash comparison checks. The first attempt's failure is transient, so
// exactly one retry follows.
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
    // Nothing was reported, so the saved checkpoint is 0 and the retry restarts through plain
    // transfer rather than transfer_from_checkpoint.
    EXPECT_EQ(calls[1].method, "transfer")
        << "nothing was reported, so there is no checkpoint to resume from";
    // One retry means exactly one wait. That wait is the job's base back-off unchanged, because
    // backoff_delay_ms(base, 0) returns base.
    EXPECT_EQ(sleeper.waits(), (std::vector<std::chrono::milliseconds>{1000ms}));
    // The warning quotes the handler's error, which already starts with "Transfer failed: ",
    // inside its own sentence. The scripted text therefore appears after two prefixes.
    EXPECT_EQ(lines("WARN"),
              (std::vector<std::string>{"Job " + job.id +
                                        " attempt 1 failed with transient error: Transfer failed: "
                                        "Connection timed out. Retrying..."}));
    // The checkpoint line is logged even at offset 0, before the second attempt starts.
    EXPECT_EQ(lines("INFO"), (std::vector<std::string>{"Saved checkpoint offset: 0 bytes for resume",
                                                       "Job " + job.id + " succeeded on attempt 2"}));
    EXPECT_EQ(lines("DEBUG"), (std::vector<std::string>{"Waiting 1s before retry..."}));
    // A successful transfer stays in the queue, marked completed. A dead-lettered one is removed
    // instead.
    auto held = queue.get_transfer(*Uuid::parse(job.id));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, TransferStatus::completed);
    EXPECT_EQ(held->checkpoint_offset, 0U) << "later attempts carry the run's checkpoint, 0 included";
}

// With max_retries 3 there are 4 attempts in all. The waits double from the base: 1000 * 2^0, 2^1
// and 2^2 give 1000, 2000 and 4000 ms. No wait follows the last attempt.
TEST_F(ExecutorTest, EveryAttemptFailsTemporarilyBackOffDoublesThenDeadLetter) {
    Job job = job_with_file();
    job.max_retries = 3;
    job.retry_backoff_ms = 1000;
    auto script = std::make_shared<Script>();
    // One scripted failure per attempt, so every attempt fails transiently.
    for (int i = 0; i < 4; ++i) script->push(testing::fail_with("Connection timed out"));
    auto result = execute_job(job, queue, std::nullopt, options_with(script));
    ASSERT_FALSE(result);
    // The final text counts attempts, not retries: 3 retries give "after 4 attempts".
    EXPECT_EQ(result.error(), "Transfer failed after 4 attempts: Transfer failed: Connection timed out");
    EXPECT_EQ(script->calls().size(), 4U);
    EXPECT_EQ(sleeper.waits(), (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms}));
    EXPECT_EQ(lines("DEBUG"),
              (std::vector<std::string>{"Waiting 1s before retry...", "Waiting 2s before retry...",
                                        "Waiting 4s before retry..."}));
    const auto warns = lines("WARN");
    // A warning is logged only for an attempt that will be retried, so the fourth failure adds
    // none.
    ASSERT_EQ(warns.size(), 3U);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(warns[static_cast<std::size_t>(i)],
                  "Job " + job.id + " attempt " + std::to_string(i + 1) +
                      " failed with transient error: Transfer failed: Connection timed out. Retrying...");
    }
    EXPECT_FALSE(queue.get_transfer(*Uuid::parse(job.id))) << "dead-lettered transfers leave the queue";
    // The stats total of 0 shows the dead-lettered transfer is gone from the queue's counts as
    // well.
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
    // Only transient errors that use up every attempt get the "after N attempts" form. For
    // example, "temporary then permanent" makes 2 calls, yet its text has the plain prefix because
    // the permanent error stops the run. "503 busy" counts as transient, so it is retried.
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
        // The sleeper is shared by all cases, so it is cleared to count only this case's waits.
        sleeper.clear();
        auto result = execute_job(job, queue, std::nullopt, options_with(script));
        ASSERT_FALSE(result);
        std::string expected = c.expected;
        // 5 is the length of "{src}".
        if (auto at = expected.find("{src}"); at != std::string::npos) expected.replace(at, 5, job.source);
        EXPECT_EQ(result.error(), expected);
        EXPECT_EQ(script->calls().size(), c.calls);
        // One wait separates each pair of attempts, so waits equal calls minus one.
        EXPECT_EQ(sleeper.waits().size(), c.calls - 1);
        EXPECT_FALSE(queue.get_transfer(*Uuid::parse(job.id))) << "dead-lettered";
    }
}

// The second half checks a job with no bandwidth limit: its handler calls get no throttle at all.
TEST_F(ExecutorTest, CheckpointFromReportedProgressIsResumedAndThrottleFollowsTheLimit) {
    Job job = job_with_file(5'000'000);
    job.max_bandwidth_mbps = 5;
    auto script = std::make_shared<Script>();
    // The failing step reports 4194304 bytes (4 MiB) done before it fails. That report becomes the
    // checkpoint the retry resumes from.
    script->push(testing::fail_with("connection reset by peer", 4194304));
    auto result = execute_job(job, queue, std::nullopt, options_with(script));
    ASSERT_TRUE(result) << result.error();
    const auto calls = script->calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].method, "transfer");
    EXPECT_EQ(calls[1].method, "transfer_from_checkpoint");
    EXPECT_EQ(calls[1].offset, 4194304U);
    // The limit is the Mbps figure times 1'000'000, so 5 becomes 5'000'000. Each attempt gets the
    // same limit.
    EXPECT_EQ(calls[0].throttle_limit, 5'000'000U);
    EXPECT_EQ(calls[1].throttle_limit, 5'000'000U);
    EXPECT_TRUE(logs.contains("Saved checkpoint offset: 4194304 bytes for resume"));
    EXPECT_TRUE(logs.contains("Resuming transfer from checkpoint offset: 4194304"));
    // The queue keeps the resumed checkpoint after the run completes.
    EXPECT_EQ(queue.get_transfer(*Uuid::parse(job.id))->checkpoint_offset, 4194304U);

    Job unlimited = job_with_file(10);
    auto plain = std::make_shared<Script>();
    ASSERT_TRUE(execute_job(unlimited, queue, std::nullopt, options_with(plain)));
    EXPECT_FALSE(plain->calls().at(0).throttle_limit) << "0 Mbps: no throttle";
}

TEST_F(ExecutorTest, DelayTextsAndEdges) {
    // Under a second the text is in ms, except 0, which prints as "0ns". Whole seconds drop the
    // fraction, and other values keep only the digits needed: 1500 gives "1.5s", not "1.500s".
    EXPECT_EQ(format_delay(0), "0ns");
    EXPECT_EQ(format_delay(250), "250ms");
    EXPECT_EQ(format_delay(1000), "1s");
    EXPECT_EQ(format_delay(1500), "1.5s");
    EXPECT_EQ(format_delay(2250), "2.25s");
    EXPECT_EQ(format_delay(61001), "61.001s");
    EXPECT_EQ(backoff_delay_ms(1500, 0), 1500U);
    // The delay is base * 2^n: 1000 * 2^3 = 8000.
    EXPECT_EQ(backoff_delay_ms(1000, 3), 8000U);
    // 1 * 2^63 still fits in 64 bits. With a base of 2 the product overflows, so the next line
    // expects the largest value instead.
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
    // Back-offs of 0 and -1 both log "0ns" and still record a 0 ms wait rather than skipping it.
    for (const Case& c :
         {Case{1500, "Waiting 1.5s before retry...", 1500ms}, Case{0, "Waiting 0ns before retry...", 0ms},
          Case{-1, "Waiting 0ns before retry...", 0ms}}) {
        SCOPED_TRACE(c.backoff);
        // Logs and waits are cleared so each case sees only its own single retry.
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

// The first attempt sends only the first `cut` bytes through the real handler and then
// fails the way a dropped connection does; the second must resume at the checkpoint.
Step send_part_then_reset(const fs::path& source, const fs::path& partial, std::size_t cut) {
    // "Connection reset by peer" is treated as transient, so the executor retries after this step.
    Step step = testing::fail_with("Connection reset by peer");
    // The before hook writes the source's first `cut` bytes to a separate file and sends that file
    // through the real handler to the same destination. Because the executor's progress callback
    // is passed along, the bytes reported, and so the checkpoint, equal `cut`.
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
    // A relative destination lands under the server's root, which is where the hash check below
    // looks.
    job.destination = "resumed.bin";
    auto script = std::make_shared<Script>();
    script->push(send_part_then_reset(job.source, sandbox.path("partial.bin"), 16384));
    // Commands from earlier sessions are counted out, so the scan below sees only this run's
    // sessions.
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
        // Two QUITs mark the end of both sessions: the partial upload made by the before hook, and
        // the resumed attempt.
        const auto all = server.commands();
        return std::count(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                          std::string("QUIT")) >= 2;
    }));
    const auto all = server.commands();
    std::vector<std::string> second;
    bool in_second = false;
    // Commands after the first QUIT belong to the second session. Only that session's STOR or APPE
    // commands are kept.
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it) {
        if (in_second && (it->rfind("STOR", 0) == 0 || it->rfind("APPE", 0) == 0))
            second.push_back(it->substr(0, 4));
        if (*it == "QUIT") in_second = true;
    }
    EXPECT_FALSE(second.empty());
    // A resumed upload appends the tail with APPE. A STOR would mean the file was stored again
    // from the start.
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
    // The first 100000 of the 300000 bytes reach the server before the reset, and the retry must
    // send only the rest.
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

}  // namespace
}  // namespace kestrin::jobs

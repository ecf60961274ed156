// The job executor's hooks: the environment they run with around every attempt, what
// their failures do to the run, and no hooks when the caller gives none.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "fixtures/sandbox.hpp"
#include "jobs/executor.hpp"
#include "jobs/executor_fixture.hpp"
#include "jobs/executor_support.hpp"

namespace kestrin::jobs {
namespace {

using namespace testing::executor_names;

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
    // Pre-transfer exit code: the run ends, no on-failure hook, and the transfer ends failed with
    // the run's text (nothing is copying it any more).
    Job job = job_with_file(10);
    core::JobHooks hooks;
    hooks.pre_transfer = "exit 3";
    hooks.on_failure = "touch " + sandbox.path("failure-ran").string();
    auto result = execute_job(job, queue, hooks, sleep_only());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Pre-transfer hook failed with exit code 3");
    EXPECT_EQ(queue.get_transfer(*Uuid::parse(job.id))->status, TransferStatus::failed);
    EXPECT_EQ(queue.get_transfer(*Uuid::parse(job.id))->error_message, result.error());
    EXPECT_EQ(queue.status_counts().running, 0U);
    EXPECT_FALSE(fs::exists(sandbox.path("failure-ran")));
    EXPECT_FALSE(fs::exists(job.destination));
    EXPECT_TRUE(sleeper.waits().empty());

    // A later run of the same job goes on as usual.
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

}  // namespace
}  // namespace kestrin::jobs

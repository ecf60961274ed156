// A job whose SFTP session dies in the middle of an upload: the failure counts as
// temporary, the next attempt resumes from the checkpoint, and the file arrives whole.
// The real sshd serves the upload; its session processes are killed while the
// listener keeps serving, as when the server's side of a connection crashes.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include "core/queue.hpp"
#include "core/retry.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/sshd_server.hpp"
#include "jobs/executor.hpp"
#include "jobs/executor_support.hpp"
#include "platform/uuid.hpp"

namespace kestrin::jobs {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::sha256_file;
using kestrin::testing::wait_until;
using kestrin::testing::write_random_file;
using namespace std::chrono_literals;

constexpr std::uint64_t kSize = 8'000'000;

class SftpLostConnectionTest : public kestrin::testing::SandboxTest {
  protected:
    void SetUp() override {
        fs::create_directories(sandbox.path("home/.ssh"));
        fs::copy_file(server.known_hosts(), sandbox.path("home/.ssh/known_hosts"),
                      fs::copy_options::overwrite_existing);
    }

    // A job as the agent stores it: no compression text, a file type that is not
    // packed, paced so that the upload lasts a few seconds.
    Job upload_job(const std::string& name) {
        Job job = testing::local_job(write_random_file(sandbox.path(name), kSize, 7).string(), name);
        job.compression = "";
        testing::aim_at_sftp(job, server);
        job.max_bandwidth_mbps = 4;
        job.max_retries = 3;
        job.retry_backoff_ms = 10;
        return job;
    }

    std::uint64_t remote_size(const std::string& name) const {
        std::error_code ec;
        const auto size = fs::file_size(server.remote_dir() / name, ec);
        return ec ? 0 : size;
    }

    kestrin::testing::SshdServer server;
    core::TransferQueue queue;
    testing::RecordingSleeper sleeper;
    kestrin::testing::LogCapture logs{"kestrin_agent::jobs::executor"};
};

TEST_F(SftpLostConnectionTest, ASessionKilledMidUploadIsRetriedAndResumedByteExact) {
    const Job job = upload_job("photo.jpg");
    ExecutorOptions options;
    options.sleep = sleeper.fn();
    auto run = std::async(std::launch::async, [&] { return execute_job(job, queue, std::nullopt, options); });

    ASSERT_TRUE(wait_until([&] { return remote_size("photo.jpg") >= kSize / 4; }, 60s))
        << "the upload never got going";
    server.kill_sessions();

    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    const auto result = run.get();
    ASSERT_TRUE(result) << result.error();

    const std::string failed = "Job " + job.id + " attempt 1 failed with transient error: ";
    std::string warning;
    for (const auto& m : logs.messages("", "WARN")) {
        if (m.starts_with(failed)) warning = m;
    }
    ASSERT_FALSE(warning.empty()) << "the lost connection was not taken as temporary";
    EXPECT_TRUE(warning.starts_with(failed + "Transfer failed: Failed to write data: ")) << warning;
    EXPECT_TRUE(core::is_retryable_error(warning));
    EXPECT_TRUE(logs.contains("Resuming transfer from checkpoint offset: ")) << "started again from byte 0";
    EXPECT_TRUE(logs.contains("Job " + job.id + " succeeded on attempt 2"));
    EXPECT_EQ(sha256_file(server.remote_dir() / "photo.jpg"), sha256_file(job.source));
    EXPECT_EQ(queue.get_transfer(*platform::Uuid::parse(job.id))->status, core::TransferStatus::completed);
}

}  // namespace
}  // namespace kestrin::jobs

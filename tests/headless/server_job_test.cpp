#include "headless/server_job.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "dashboard/payloads.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/sshd_server.hpp"
#include "headless/support.hpp"

namespace fs = std::filesystem;
using kestrin::dashboard::JobConfig;
using kestrin::headless::execute_server_job;
using kestrin::testing::FakeDashboard;
using kestrin::testing::LogCapture;
using kestrin::testing::Reply;
using kestrin::testing::SandboxTest;
using namespace kestrin::headless::test;

namespace {

constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

JobConfig local_job(std::string source, std::string destination, std::string protocol = "local") {
    JobConfig j;
    j.id = "job-1";
    j.name = "nightly";
    j.schedule = "* * * * *";
    j.source = std::move(source);
    j.destination = std::move(destination);
    j.protocol = std::move(protocol);
    j.enabled = true;
    return j;
}

class ServerJobTest : public SandboxTest {
  protected:
    FakeDashboard dash;
    RecordingSleeper job_run_waits;

    std::expected<void, std::string> run(const JobConfig& job) {
        auto client = make_client(registered_config(dash));
        return execute_server_job(client, job, job_run_waits.sleeper());
    }
    std::vector<kestrin::testing::RecordedRequest> requests_to(const std::string& method,
                                                               const std::string& target) const {
        std::vector<kestrin::testing::RecordedRequest> out;
        for (auto& r : dash.requests())
            if (r.method == method && r.target == target) out.push_back(r);
        return out;
    }
};

TEST_F(ServerJobTest, LocalCopyIsCheckedAndReportedStepByStep) {
    const fs::path src = kestrin::testing::write_random_file(sandbox.path("in.bin"), 70000);
    const fs::path dst = sandbox.path("out.bin");
    const std::string sum = kestrin::testing::sha256_file(src);
    LogCapture cap;
    ASSERT_TRUE(run(local_job(src.string(), dst.string())));

    EXPECT_EQ(kestrin::testing::sha256_file(dst), sum);
    EXPECT_EQ(
        cap.messages(kTarget),
        (std::vector<std::string>{
            "Executing job: nightly (job-1)", "Job run created: run-1", "Transfer reported: transfer-1",
            "Calculating pre-transfer checksum for source: " + src.string(), "Pre-transfer checksum: " + sum,
            "Starting transfer from " + src.string() + " to " + dst.string(),
            "Transfer completed successfully",
            "Calculating post-transfer checksum for destination: " + dst.string(),
            "Post-transfer checksum: " + sum, "Checksum verification passed: " + sum,
            "Job job-1 completed: 70000 bytes, checksum: " + sum}));
    EXPECT_EQ(routes(dash),
              (std::vector<std::string>{"POST /api/jobs/job-1/runs", "POST /api/transfers",
                                        "PATCH /api/transfers/transfer-1", "PATCH /api/transfers/transfer-1",
                                        "PATCH /api/jobs/job-1/runs/run-1"}));
    const auto r = dash.requests();
    EXPECT_EQ(r[1].json(), nlohmann::json({{"bytesTotal", nullptr},
                                           {"bytesTransferred", 0},
                                           {"destination", dst.string()},
                                           {"protocol", "local"},
                                           {"source", src.string()},
                                           {"status", "queued"}}));
    EXPECT_EQ(r[2].json(), nlohmann::json({{"status", "running"}, {"bytesTransferred", 0}}));
    EXPECT_EQ(r[3].json(),
              nlohmann::json({{"status", "completed"}, {"bytesTransferred", 70000}, {"bytesTotal", 70000}}));
    EXPECT_EQ(r[4].json(), nlohmann::json({{"status", "completed"}, {"bytesTransferred", 70000}}));
    EXPECT_TRUE(job_run_waits.waits().empty());
}

TEST_F(ServerJobTest, JobRunCreationIsTriedFiveTimesWithDoublingWaits) {
    dash.script("POST", "/api/jobs/job-1/runs", {Reply::json(404, {{"success", false}})});
    LogCapture cap;
    auto result = run(local_job("/nonexistent", "/nonexistent2"));
    ASSERT_FALSE(result);
    // The status text is capitalised, so it does not count as "not found".
    EXPECT_EQ(result.error(),
              "Failed to create job run after 5 attempts: Failed to create job run: 404 Not Found");
    EXPECT_EQ(job_run_waits.waits(), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s}));
    const auto warns = cap.messages(kTarget, "WARN");
    ASSERT_EQ(warns.size(), 4u);
    EXPECT_EQ(
        warns[0],
        "Failed to create job run (attempt 1/5), retrying in 2s: Failed to create job run: 404 Not Found");
    EXPECT_EQ(
        warns[3],
        "Failed to create job run (attempt 4/5), retrying in 16s: Failed to create job run: 404 Not Found");
    EXPECT_EQ(dash.request_count(), 5u);
}

TEST_F(ServerJobTest, AJobTheDashboardDoesNotKnowIsSkipped) {
    dash.script("POST", "/api/jobs/job-1/runs", {Reply::failure("job not found")});
    LogCapture cap;
    ASSERT_TRUE(run(local_job("/nonexistent", "/nonexistent2")));
    const auto warns = cap.messages(kTarget, "WARN");
    ASSERT_EQ(warns.size(), 5u);
    EXPECT_EQ(warns.back(), "Job job-1 not found on server, skipping");
    EXPECT_EQ(routes(dash), std::vector<std::string>(5, "POST /api/jobs/job-1/runs"));
}

TEST_F(ServerJobTest, AnUnregisteredClientSendsNothing) {
    auto config = registered_config(dash);
    config.api_key.reset();
    auto client = make_client(config);
    auto result = execute_server_job(client, local_job("/a", "/b"), job_run_waits.sleeper());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to create job run after 5 attempts: Dashboard not registered");
    EXPECT_EQ(dash.request_count(), 0u);
}

TEST_F(ServerJobTest, EveryFailingStepIsReportedOnTheTransferAndTheRun) {
    const fs::path src = sandbox.write_file("in.txt", "payload");
    const std::string missing = sandbox.path("missing.txt").string();
    struct Case {
        std::string name;
        JobConfig job;
        std::string error;
        bool transferred;  // the copy ran
    };
    const std::string cut_source = src.string() + std::string(1, '\0') + "/etc/shadow";
    const std::string cut_destination = sandbox.path("out.jpg").string() + std::string(1, '\0') + ".txt";
    const fs::path fifo = sandbox.path("pipe.out");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);  // nobody reads it
    JobConfig no_host = local_job(src.string(), "up", "sftp");
    JobConfig no_user = no_host;
    no_user.host = "127.0.0.1";
    const std::vector<Case> cases = {
        {"ftp has no handler here", local_job(src.string(), "/x", "ftp"),
         "Failed to get protocol handler: Transfer failed: Unsupported protocol: ftp", false},
        {"SFTP in capitals is not sftp", local_job(src.string(), "/x", "SFTP"),
         "Failed to get protocol handler: Transfer failed: Unsupported protocol: SFTP", false},
        {"sftp without host", no_host, "SFTP requires host", false},
        {"sftp without user name", no_user, "SFTP requires username", false},
        {"missing source", local_job(missing, sandbox.path("o").string()),
         "Failed to calculate source checksum: Source file not found: " + missing, false},
        {"destination is a folder", local_job(src.string(), sandbox.root().string()), "", true},
        {"source cut short by a NUL", local_job(cut_source, sandbox.path("o").string()),
         "Failed to calculate source checksum: Transfer failed: Source path must not contain NUL", false},
        {"destination cut short by a NUL", local_job(src.string(), cut_destination),
         "Transfer failed: Destination path invalid: path must not contain NUL", true},
        {"destination is a FIFO", local_job(src.string(), fifo.string()),
         "Transfer failed: IO error: " + fifo.string() + " is not a regular file", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dash.clear_requests();
        LogCapture cap;
        auto result = run(c.job);
        ASSERT_FALSE(result);
        if (!c.error.empty()) {
            EXPECT_EQ(result.error(), c.error);
        } else {
            EXPECT_TRUE(result.error().starts_with("Transfer failed: ")) << result.error();
        }
        const auto errors = cap.messages(kTarget, "ERROR");
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), "Job job-1 failed: " + result.error());
        EXPECT_EQ(cap.contains("Starting transfer from "), c.transferred);
        EXPECT_FALSE(cap.contains("Transfer completed successfully"));
        const auto r = dash.requests();
        ASSERT_EQ(r.size(), 5u);
        EXPECT_EQ(r[2].json(), nlohmann::json({{"status", "running"}, {"bytesTransferred", 0}}));
        EXPECT_EQ(r[3].json(), nlohmann::json({{"status", "failed"}, {"errorMessage", result.error()}}));
        EXPECT_EQ(r[4].target, "/api/jobs/job-1/runs/run-1");
        EXPECT_EQ(r[4].json(), nlohmann::json({{"status", "failed"}, {"errorMessage", result.error()}}));
    }
    EXPECT_FALSE(fs::exists(sandbox.path("o")));
    EXPECT_FALSE(fs::exists(sandbox.path("out.jpg"))) << "nothing is written under the cut path";
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(ServerJobTest, FailedReportsDoNotStopTheCopy) {
    const fs::path src = sandbox.write_file("in.txt", "payload");
    const fs::path dst = sandbox.path("out.txt");
    dash.script("POST", "/api/transfers", {Reply::json(500, {})});
    dash.script("PATCH", "/api/jobs/job-1/runs/run-1", {Reply::json(500, {})});
    LogCapture cap;
    ASSERT_TRUE(run(local_job(src.string(), dst.string())));
    EXPECT_EQ(kestrin::testing::read_file(dst), "payload");
    EXPECT_EQ(routes(dash), (std::vector<std::string>{"POST /api/jobs/job-1/runs", "POST /api/transfers",
                                                      "PATCH /api/jobs/job-1/runs/run-1"}));
    EXPECT_EQ(cap.messages(kTarget, "WARN"),
              (std::vector<std::string>{
                  "Failed to report transfer: Failed to create transfer: 500 Internal Server Error",
                  "Failed to update job run: Failed to update job run: 500 Internal Server Error"}));
}

TEST_F(ServerJobTest, AStopRequestEndsTheJobWithoutFurtherReports) {
    dash.script("POST", "/api/jobs/job-1/runs", {Reply::json(503, {})});
    std::stop_source stop;
    RecordingSleeper stopping([&](std::size_t) {
        stop.request_stop();
        return false;
    });
    auto client = make_client(registered_config(dash));
    LogCapture cap;
    auto result = execute_server_job(client, local_job("/a", "/b"), stopping.sleeper(), stop.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kestrin::headless::kServerJobCancelled);
    EXPECT_EQ(dash.request_count(), 1u);
    EXPECT_EQ(cap.messages(kTarget).size(), 2u);  // the start line and the one retry warning
}

class ServerJobSftpTest : public ServerJobTest {
  protected:
    static void SetUpTestSuite() { server_ = std::make_unique<kestrin::testing::SshdServer>(); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        // The handler checks the server's key against ~/.ssh/known_hosts of the sandbox.
        fs::create_directories(sandbox.path("home/.ssh"));
        fs::copy_file(server_->known_hosts(), sandbox.path("home/.ssh/known_hosts"));
    }
    JobConfig sftp_job(std::string source, std::string destination) const {
        JobConfig j = local_job(std::move(source), std::move(destination), "sftp");
        j.host = server_->host();
        j.port = server_->port();
        j.username = server_->user();
        j.private_key_path = server_->key_path().string();
        return j;
    }
    static std::unique_ptr<kestrin::testing::SshdServer> server_;
};
std::unique_ptr<kestrin::testing::SshdServer> ServerJobSftpTest::server_;

TEST_F(ServerJobSftpTest, UploadIsVerifiedAgainstTheFileOnTheServer) {
    const fs::path src = kestrin::testing::write_random_file(sandbox.path("up.bin"), 300000, 7);
    const std::string sum = kestrin::testing::sha256_file(src);
    LogCapture cap;
    ASSERT_TRUE(run(sftp_job(src.string(), "uploaded.bin")));
    EXPECT_EQ(kestrin::testing::sha256_file(server_->remote_dir() / "uploaded.bin"), sum);
    EXPECT_TRUE(cap.contains("Checksum verification passed: " + sum));
    // No local file of that name was hashed: nothing of that name exists here.
    EXPECT_FALSE(fs::exists("uploaded.bin"));
    EXPECT_EQ(requests_to("PATCH", "/api/jobs/job-1/runs/run-1").at(0).json(),
              nlohmann::json({{"status", "completed"}, {"bytesTransferred", 300000}}));
}

// A server path that keeps nothing: the upload "succeeds", the read-back shows what arrived.
TEST_F(ServerJobSftpTest, AMismatchIsLoggedAloneAndWithinTheJobFailure) {
    const fs::path src = sandbox.write_file("in.txt", "payload");
    LogCapture cap;
    auto result = run(sftp_job(src.string(), "/dev/null"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Checksum mismatch: expected " + kestrin::testing::sha256_file(src) + ", got " + kEmptySha);
    EXPECT_EQ(cap.messages(kTarget, "ERROR"),
              (std::vector<std::string>{result.error(), "Job job-1 failed: " + result.error()}));
    EXPECT_EQ(requests_to("PATCH", "/api/jobs/job-1/runs/run-1").at(0).json(),
              nlohmann::json({{"status", "failed"}, {"errorMessage", result.error()}}));
}

TEST_F(ServerJobSftpTest, DownloadIsVerifiedAgainstTheRemoteSource) {
    const std::string content(123457, 'k');
    server_->write_remote_file("remote-src.bin", content);
    const fs::path dst = sandbox.path("down.bin");
    LogCapture cap;
    ASSERT_TRUE(run(sftp_job("remote-src.bin", dst.string())));
    EXPECT_EQ(kestrin::testing::read_file(dst), content);
    const std::string sum = kestrin::testing::sha256_file(dst);
    EXPECT_TRUE(cap.contains("Pre-transfer checksum: " + sum));
    EXPECT_TRUE(cap.contains("Job job-1 completed: 123457 bytes, checksum: " + sum));
}

TEST_F(ServerJobSftpTest, AMissingRemoteSourceFailsBeforeTheCopy) {
    auto result = run(sftp_job("no-such-remote.bin", sandbox.path("o").string()));
    ASSERT_FALSE(result);
    EXPECT_TRUE(
        result.error().starts_with("Failed to calculate source checksum: Transfer failed: Failed to open "
                                   "remote file 'no-such-remote.bin': "))
        << result.error();
    EXPECT_FALSE(fs::exists(sandbox.path("o")));
}

// A NUL cuts the path short for the system, so a source holding one names no local file even
// when the part before it does: the job reads it from the server, where it is refused.
TEST_F(ServerJobSftpTest, ASourceWithANulIsNeverTakenForALocalFile) {
    const fs::path local = sandbox.write_file("here.txt", "local bytes");
    const std::string source = local.string() + std::string(1, '\0') + "more";
    auto result = run(sftp_job(source, sandbox.path("o").string()));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to calculate source checksum: ")) << result.error();
    EXPECT_NE(result.error().find("Remote path must not contain CR, LF or NUL"), std::string::npos)
        << result.error();
    EXPECT_FALSE(fs::exists(sandbox.path("o")));
}

}  // namespace

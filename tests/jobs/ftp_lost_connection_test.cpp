// A stored FTP or FTPS job whose server session dies in the middle of the upload:
// the attempt fails with a temporary error, the next one resumes from the
// checkpoint, and the remote file ends up byte for byte the source.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/protocols/ftp_handler.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/vsftpd_server.hpp"
#include "jobs/executor.hpp"
#include "jobs/executor_support.hpp"

namespace kestrin::jobs {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::LogCapture;
using kestrin::testing::sha256_file;
using kestrin::testing::VsftpdOptions;
using kestrin::testing::VsftpdServer;
using kestrin::testing::wait_until;
using namespace std::chrono_literals;

using testing::kExecutorTarget;
constexpr const char* kFtpTarget = "kestrin_agent::core::protocols::ftp";

struct Case {
    const char* protocol;
    std::uint64_t size;
    // Server pace in bytes per second: the upload lasts about two seconds.
    std::uint64_t rate;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.protocol;
}

class FtpLostConnectionTest : public kestrin::testing::SandboxTest,
                              public ::testing::WithParamInterface<Case> {
  protected:
    void SetUp() override {
        if (auto reason = VsftpdServer::unavailable_reason()) GTEST_SKIP() << *reason;
    }

    // An FTPS handler built by the executor trusts the system's roots only; the
    // test CA is added to it here.
    static ExecutorOptions options_for(const VsftpdServer& server, const testing::RecordingSleeper& sleeper) {
        ExecutorOptions o;
        o.sleep = sleeper.fn();
        o.wrap_handler = [ca = server.ca_file()](std::unique_ptr<core::protocols::ProtocolHandler> inner) {
            if (auto* ftp = dynamic_cast<core::protocols::FtpHandler*>(inner.get()); ftp && ftp->use_tls())
                ftp->set_ca_file(ca);
            return inner;
        };
        return o;
    }

    LogCapture logs{kExecutorTarget, kFtpTarget};
};

// Kills the server's sessions once the remote file holds a quarter of the data,
// and again when the kill did not fail the attempt: libcurl connects anew by
// itself when the control connection died between two commands, and the attempt
// runs on. True once an attempt failed.
bool cut_first_attempt(VsftpdServer& server, const fs::path& remote, std::uint64_t size,
                       const std::string& failed_line, const LogCapture& logs, std::future<void>& job_done) {
    const auto done = [&] { return job_done.wait_for(0s) == std::future_status::ready; };
    const bool quarter = wait_until([&] {
        std::error_code ec;
        const auto held = fs::file_size(remote, ec);
        return (!ec && held >= size / 4) || done();
    });
    if (!quarter) return false;
    for (int kill = 0; kill < 10 && !done(); ++kill) {
        const std::size_t connections = server.connection_count();
        server.kill_sessions();
        // Each kill ends in one of two events: the attempt's failure, logged before its retry
        // connects, or a new connection of the same attempt. Only the first counts; the line is
        // read again after the wait, so a retry's connection is never taken for the second.
        wait_until(
            [&] { return logs.contains(failed_line) || server.connection_count() > connections || done(); });
        if (logs.contains(failed_line)) return true;
    }
    // The job ended first, or no kill failed it.
    return logs.contains(failed_line);
}

TEST_P(FtpLostConnectionTest, AKilledSessionIsRetriedAndResumedToAnExactCopy) {
    const Case c = GetParam();
    VsftpdOptions options;
    options.tls = std::string(c.protocol) == "ftps";
    options.max_rate = c.rate;
    VsftpdServer server(options);
    auto started = server.start();
    ASSERT_TRUE(started) << started.error();

    kestrin::testing::write_random_file(sandbox.path("photo.jpg"), c.size);
    Job job = testing::local_job(sandbox.path("photo.jpg").string(), "photo.jpg");
    job.protocol = c.protocol;
    job.host = server.host();
    job.port = server.port();
    job.username = server.user();
    job.password = server.password();
    job.max_retries = 2;
    job.retry_backoff_ms = 10;
    testing::RecordingSleeper sleeper;
    core::TransferQueue queue;
    const ExecutorOptions executor_options = options_for(server, sleeper);

    std::expected<std::string, std::string> result = std::unexpected(std::string("not run"));
    auto job_done = std::async(std::launch::async,
                               [&] { result = execute_job(job, queue, std::nullopt, executor_options); });
    const std::string failed_line = "Job " + job.id + " attempt 1 failed with transient error: ";
    const bool cut =
        cut_first_attempt(server, server.root() / "photo.jpg", c.size, failed_line, logs, job_done);
    ASSERT_EQ(job_done.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(cut) << "no attempt failed after the sessions were killed";

    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, job.id);
    const auto warnings = logs.messages(kExecutorTarget, "WARN");
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0].rfind(failed_line, 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find("Connection error: "), std::string::npos) << warnings[0];
    EXPECT_TRUE(logs.contains("Resuming transfer from checkpoint offset: "));
    EXPECT_EQ(sha256_file(server.root() / "photo.jpg"), sha256_file(job.source));
    // The bytes handed on run ahead of what the server kept, so over TLS the resume
    // appends from the remote size. Either way, the last session asks the size and
    // appends rather than storing the file again, then checks the size the server holds.
    if (options.tls) {
        EXPECT_TRUE(logs.contains("short of the checkpoint"));
    }
    std::vector<std::string> last_session;
    for (const auto& command : server.commands()) {
        if (command.rfind("USER", 0) == 0) last_session.clear();
        if (command.rfind("STOR", 0) == 0 || command.rfind("APPE", 0) == 0 || command.rfind("SIZE", 0) == 0)
            last_session.push_back(command);
    }
    EXPECT_EQ(last_session, (std::vector<std::string>{"SIZE photo.jpg", "APPE photo.jpg", "SIZE photo.jpg"}))
        << c.protocol;
}

INSTANTIATE_TEST_SUITE_P(Protocols, FtpLostConnectionTest,
                         ::testing::Values(Case{"ftp", 1u << 20, 512u << 10},
                                           Case{"ftps", 4u << 20, 2u << 20}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.protocol);
                         });

}  // namespace
}  // namespace kestrin::jobs

// A stop request ends a job run wherever it waits: a paced local copy, an FTP or SFTP upload
// whose server stopped answering, a pre-transfer hook that would run for an hour, and a
// back-off wait. The run then ends soon, fails, and its transfer is recorded failed, never
// completed; nothing is tried again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>

#include "core/hooks.hpp"
#include "core/protocols/ftp_handler.hpp"
#include "core/protocols/protocol_handler.hpp"
#include "core/protocols/sftp_handler.hpp"
#include "core/queue.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/sshd_server.hpp"
#include "fixtures/vsftpd_server.hpp"
#include "jobs/executor.hpp"
#include "jobs/executor_support.hpp"
#include "platform/uuid.hpp"

namespace kestrin::jobs {
namespace {

namespace fs = std::filesystem;
namespace protocols = core::protocols;
using kestrin::testing::wait_until;
using namespace std::chrono_literals;

const std::string kCopyStopped = "Transfer failed: Transfer failed: Transfer stopped before it finished";

// Long enough that only a stop ends the wait on a server that stopped answering.
constexpr auto kPatientServer = std::chrono::minutes(10);

// One run on a thread of its own, with a stop source of its own.
class RunInBackground {
  public:
    RunInBackground(const Job& job, core::TransferQueue& queue, std::optional<core::JobHooks> hooks,
                    ExecutorOptions options)
        : hooks_(std::move(hooks)) {
        options.stop = source_.get_token();
        done_ = std::async(std::launch::async, [&job, &queue, this, options = std::move(options)] {
            return execute_job(job, queue, hooks_, options);
        });
    }
    void stop() { source_.request_stop(); }
    [[nodiscard]] bool ended() const { return done_.wait_for(0s) == std::future_status::ready; }
    std::expected<std::string, std::string> result() { return done_.get(); }

  private:
    std::stop_source source_;
    std::optional<core::JobHooks> hooks_;
    std::future<std::expected<std::string, std::string>> done_;
};

// Forwards to the handler the executor built, after making that handler patient with a silent
// server; `on_first_report` runs inside the copy's first progress report, before the copy goes on.
class FirstReportHandler final : public testing::ForwardingHandler {
  public:
    FirstReportHandler(std::unique_ptr<protocols::ProtocolHandler> inner,
                       std::function<void()> on_first_report)
        : ForwardingHandler(std::move(inner)), on_first_report_(std::move(on_first_report)) {}

    protocols::TransferResult transfer(std::string_view source, std::string_view destination,
                                       const protocols::ProgressCallback& progress,
                                       core::BandwidthThrottle* throttle,
                                       std::stop_token stop) const override {
        const protocols::ProgressCallback reported = [&](std::uint64_t done, std::uint64_t total) {
            progress(done, total);
            if (!std::exchange(reported_, true)) on_first_report_();
        };
        return ForwardingHandler::transfer(source, destination, reported, throttle, std::move(stop));
    }
    // A resumed attempt starts over through transfer above, as a handler without resuming does.
    protocols::TransferResult transfer_from_checkpoint(std::string_view source, std::string_view destination,
                                                       const protocols::ProgressCallback& progress,
                                                       core::BandwidthThrottle* throttle,
                                                       std::uint64_t offset,
                                                       std::stop_token stop) const override {
        return ProtocolHandler::transfer_from_checkpoint(source, destination, progress, throttle, offset,
                                                         std::move(stop));
    }

  private:
    std::function<void()> on_first_report_;
    mutable bool reported_ = false;
};

HandlerWrapper pause_server_at_first_report(std::function<void()> pause, std::optional<fs::path> ca_file) {
    return [pause = std::move(pause), ca_file](std::unique_ptr<protocols::ProtocolHandler> inner) {
        if (auto* ftp = dynamic_cast<protocols::FtpHandler*>(inner.get())) {
            ftp->set_stall_timeout(kPatientServer);
            if (ca_file) ftp->set_ca_file(*ca_file);
        }
        if (auto* sftp = dynamic_cast<protocols::SftpHandler*>(inner.get()))
            sftp->set_stall_timeout(kPatientServer);
        return std::unique_ptr<protocols::ProtocolHandler>(
            std::make_unique<FirstReportHandler>(std::move(inner), pause));
    };
}

class ExecutorStopTest : public testing::ExecutorSandbox {
  protected:
    // A source of `size` bytes that costs no time to write (a hole).
    std::string sparse_source(const std::string& name, std::uint64_t size) const {
        const fs::path path = sandbox.path(name);
        std::ofstream(path).close();
        fs::resize_file(path, size);
        return path.string();
    }

    std::optional<core::Transfer> transfer_of(const Job& job) const {
        return queue.get_transfer(*platform::Uuid::parse(job.id));
    }
    std::uint64_t transferred(const Job& job) const {
        const auto t = transfer_of(job);
        return t ? t->bytes_transferred : 0;
    }

    // The run ends once stopped, with `error`; its transfer is failed with `recorded`, and
    // nothing was tried again.
    void expect_stopped_run(RunInBackground& run, const Job& job, const std::string& error,
                            const std::string& recorded) {
        run.stop();
        ASSERT_TRUE(wait_until([&] { return run.ended(); })) << "the stop did not end the run";
        const auto result = run.result();
        ASSERT_FALSE(result) << "a stopped run reported done";
        EXPECT_EQ(result.error(), error);
        const auto t = transfer_of(job);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->status, core::TransferStatus::failed);
        EXPECT_EQ(t->error_message, recorded);
        EXPECT_EQ(logs.count("Resuming transfer from checkpoint offset: "), 0U)
            << "tried again after the stop";
    }
};

TEST_F(ExecutorStopTest, APacedLocalCopyEndsWhenStopped) {
    constexpr std::uint64_t kSize = 128ULL << 20;  // two minutes at the pace below
    Job job = testing::local_job(sparse_source("big.bin", kSize), p("copy/big.bin"));
    job.max_bandwidth_mbps = 1;
    job.max_retries = 3;
    RunInBackground run(job, queue, std::nullopt, options());
    // The first second's allowance is used up: the copy waits in the throttle.
    ASSERT_TRUE(wait_until([&] { return transferred(job) >= 1'000'000; }));
    expect_stopped_run(run, job, kCopyStopped, kCopyStopped);
    EXPECT_LT(fs::file_size(p("copy/big.bin")), kSize) << "the destination looks whole";
    EXPECT_TRUE(sleeper.waits().empty()) << "a stop is not retried";
}

TEST_F(ExecutorStopTest, AnFtpUploadToAServerThatStoppedAnsweringEndsWhenStopped) {
    if (auto reason = kestrin::testing::VsftpdServer::unavailable_reason()) GTEST_SKIP() << *reason;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "ftps" : "ftp");
        kestrin::testing::VsftpdOptions server_options;
        server_options.tls = tls;
        kestrin::testing::VsftpdServer server(server_options);
        auto started = server.start();
        ASSERT_TRUE(started) << started.error();

        Job job = testing::local_job(
            kestrin::testing::write_random_file(sandbox.path(tls ? "s.bin" : "p.bin"), 4 << 20).string(),
            tls ? "s.bin" : "p.bin");
        job.protocol = tls ? "ftps" : "ftp";
        job.host = server.host();
        job.port = server.port();
        job.username = server.user();
        job.password = server.password();
        job.max_retries = 3;
        std::atomic<bool> paused = false;
        ExecutorOptions o = options();
        o.wrap_handler = pause_server_at_first_report(
            [&] {
                server.pause();
                paused = true;
            },
            server.ca_file());
        RunInBackground run(job, queue, std::nullopt, o);
        ASSERT_TRUE(wait_until([&] { return paused.load(); })) << "the upload never got going";
        expect_stopped_run(run, job, kCopyStopped, kCopyStopped);
        EXPECT_TRUE(sleeper.waits().empty()) << "a stop is not retried";
        server.resume();
    }
}

// Whether a connection to the loopback `port` is established; the kernel completes one
// for a listener that is frozen.
bool connected_to(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    const std::string remote_end = fmt::format(":{:04X}", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "01" && remote.ends_with(remote_end)) return true;
    }
    return false;
}

TEST_F(ExecutorStopTest, AnSftpUploadToAServerThatStoppedAnsweringEndsWhenStopped) {
    fs::create_directories(sandbox.path("home/.ssh"));
    for (const bool before_handshake : {false, true}) {
        SCOPED_TRACE(before_handshake ? "frozen before the handshake" : "frozen mid-upload");
        kestrin::testing::SshdServer server;
        fs::copy_file(server.known_hosts(), sandbox.path("home/.ssh/known_hosts"),
                      fs::copy_options::overwrite_existing);
        const std::string name = before_handshake ? "early.bin" : "big.bin";
        Job job = testing::local_job(sparse_source(name, 256ULL << 20), name);
        testing::aim_at_sftp(job, server);
        job.max_retries = 3;
        std::atomic<bool> paused = false;
        const auto pause = [&] {
            server.pause();
            paused = true;
        };
        if (before_handshake) pause();
        ExecutorOptions o = options();
        o.wrap_handler = pause_server_at_first_report(pause, std::nullopt);
        RunInBackground run(job, queue, std::nullopt, o);
        // From here on every libssh2 call waits on a server that never answers.
        if (before_handshake) {
            ASSERT_TRUE(wait_until([&] { return connected_to(server.port()); })) << "never connected";
        } else {
            ASSERT_TRUE(wait_until([&] { return paused.load(); })) << "the upload never got going";
        }
        expect_stopped_run(run, job, kCopyStopped, kCopyStopped);
        EXPECT_TRUE(sleeper.waits().empty()) << "a stop is not retried";
        server.resume();
    }
}

// Whether the process is gone (or a zombie nobody reaped yet: it runs no more).
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST_F(ExecutorStopTest, AStoppedPreTransferHookIsEndedWithItsChildren) {
    const std::string pid_file = p("sleeper.pid");
    core::JobHooks hooks;
    // The shell waits for a child of its own: ending the shell alone would leave the child.
    hooks.pre_transfer =
        "sleep 3600 & echo $! > '" + pid_file + ".tmp' && mv '" + pid_file + ".tmp' '" + pid_file + "'; wait";
    hooks.on_failure = "touch '" + p("on-failure-ran") + "'";
    const Job job = testing::local_job(sandbox.write_file("src.bin", "data").string(), p("dst.bin"));
    RunInBackground run(job, queue, hooks, options());
    ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file); })) << "the hook never started";
    const pid_t sleeper_pid = std::stoi(kestrin::testing::read_file(pid_file));

    expect_stopped_run(run, job, kHookStoppedText, kHookStoppedText);
    EXPECT_TRUE(wait_until([&] { return process_ended(sleeper_pid); })) << "the hook's child still runs";
    EXPECT_FALSE(fs::exists(p("dst.bin"))) << "copied after a stopped hook";
    EXPECT_FALSE(fs::exists(p("on-failure-ran"))) << "a hook started while stopping";
}

TEST_F(ExecutorStopTest, ARealBackOffWaitEndsWhenStopped) {
    auto script = std::make_shared<testing::Script>();
    script->push(testing::fail_with("Connection timed out"));
    Job job = testing::local_job(sandbox.write_file("src.bin", "data").string(), p("dst.bin"));
    job.max_retries = 3;
    job.retry_backoff_ms = 3'600'000;  // an hour
    ExecutorOptions o;                 // the real wait
    o.wrap_handler = testing::wrap_with(script);
    RunInBackground run(job, queue, std::nullopt, o);
    const std::string waiting = "Job " + job.id + " attempt 1 failed with transient error: ";
    ASSERT_TRUE(wait_until([&] { return logs.contains(waiting); })) << "the first attempt did not fail";

    expect_stopped_run(run, job, kRunStoppedText, "Attempt 1 failed: Transfer failed: Connection timed out");
    EXPECT_EQ(script->calls().size(), 1U) << "tried again after the stop";
    EXPECT_FALSE(fs::exists(p("dst.bin")));
}

}  // namespace
}  // namespace kestrin::jobs

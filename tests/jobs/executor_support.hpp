#pragma once
// Shared pieces of the executor and packing tests: jobs, a recording back-off
// sleeper, and a handler wrapper that scripts failures around the real handler.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/own_files.hpp"
#include "core/protocols/protocol_handler.hpp"
#include "core/queue.hpp"
#include "core/transfer.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/recording_sleeper.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/sshd_server.hpp"
#include "jobs/executor.hpp"
#include "jobs/job.hpp"
#include "platform/sleeper.hpp"
#include "platform/uuid.hpp"

namespace kestrin::jobs::testing {

// The executor's log target, which packing logs under as well.
inline constexpr const char* kExecutorTarget = "kestrin_agent::jobs::executor";

inline Job local_job(std::string source, std::string destination) {
    Job job;
    job.id = platform::Uuid::new_v4().to_string();
    job.name = "job";
    job.source = std::move(source);
    job.destination = std::move(destination);
    job.protocol = "local";
    job.compression = "none";
    return job;
}

// Points `job` at an SFTP server fixture, logging in with its key.
template <typename SftpServer>
void aim_at_sftp(Job& job, const SftpServer& server) {
    job.protocol = "sftp";
    job.host = server.host();
    job.port = server.port();
    job.username = server.user();
    job.private_key_path = server.key_path().string();
}

// A handler that hands every call to the one it wraps; a test's handler overrides the calls it
// watches or changes.
class ForwardingHandler : public core::protocols::ProtocolHandler {
  public:
    explicit ForwardingHandler(std::unique_ptr<ProtocolHandler> inner) : inner_(std::move(inner)) {}

    core::protocols::TransferResult transfer(std::string_view source, std::string_view destination,
                                             const core::protocols::ProgressCallback& progress,
                                             core::BandwidthThrottle* throttle,
                                             std::stop_token stop) const override {
        return inner_->transfer(source, destination, progress, throttle, std::move(stop));
    }
    core::protocols::TransferResult transfer_from_checkpoint(
        std::string_view source, std::string_view destination,
        const core::protocols::ProgressCallback& progress, core::BandwidthThrottle* throttle,
        std::uint64_t offset, std::stop_token stop) const override {
        return inner_->transfer_from_checkpoint(source, destination, progress, throttle, offset,
                                                std::move(stop));
    }
    std::expected<std::string, core::ProtocolError> calculate_checksum(std::string_view path,
                                                                       std::stop_token stop) const override {
        return inner_->calculate_checksum(path, std::move(stop));
    }
    std::expected<std::uint64_t, core::ProtocolError> get_file_size(std::string_view path,
                                                                    std::stop_token stop) const override {
        return inner_->get_file_size(path, std::move(stop));
    }

  protected:
    [[nodiscard]] const ProtocolHandler& inner() const { return *inner_; }

  private:
    std::unique_ptr<ProtocolHandler> inner_;
};

// One call the handler received.
struct HandlerCall {
    std::string method;  // "transfer" or "transfer_from_checkpoint"
    std::string source;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> throttle_limit;  // none: no throttle
};

// What one scripted call does instead of (or before) the real copy.
struct Step {
    // Run this before failing (e.g. send part of the file); may be empty.
    std::function<void(const core::protocols::ProtocolHandler& inner, std::string_view destination,
                       const core::protocols::ProgressCallback& progress)>
        before;
    std::optional<std::uint64_t> report;  // a progress report made before failing
    std::string error;                    // the TransferFailed text; empty: forward to the real handler
    bool throws = false;
};

inline Step fail_with(std::string error, std::optional<std::uint64_t> report = std::nullopt) {
    Step s;
    s.report = report;
    s.error = std::move(error);
    return s;
}
inline Step throw_once() {
    Step s;
    s.throws = true;
    return s;
}

class Script {
  public:
    void push(Step step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }
    std::optional<Step> next() {
        std::lock_guard lock(mutex_);
        if (steps_.empty()) return std::nullopt;
        Step s = std::move(steps_.front());
        steps_.pop_front();
        return s;
    }
    void record(HandlerCall call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<HandlerCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Runs inside every copy call before it starts (tests block or change the queue here).
    std::function<void()> on_copy;

  private:
    mutable std::mutex mutex_;
    std::deque<Step> steps_;
    std::vector<HandlerCall> calls_;
};

class ScriptedHandler final : public ForwardingHandler {
  public:
    ScriptedHandler(std::unique_ptr<ProtocolHandler> inner, std::shared_ptr<Script> script)
        : ForwardingHandler(std::move(inner)), script_(std::move(script)) {}

    core::protocols::TransferResult transfer(std::string_view source, std::string_view destination,
                                             const core::protocols::ProgressCallback& progress,
                                             core::BandwidthThrottle* throttle,
                                             std::stop_token stop) const override {
        return call("transfer", source, destination, progress, throttle, 0, stop);
    }
    core::protocols::TransferResult transfer_from_checkpoint(
        std::string_view source, std::string_view destination,
        const core::protocols::ProgressCallback& progress, core::BandwidthThrottle* throttle,
        std::uint64_t offset, std::stop_token stop) const override {
        return call("transfer_from_checkpoint", source, destination, progress, throttle, offset, stop);
    }

  private:
    core::protocols::TransferResult call(const char* method, std::string_view source,
                                         std::string_view destination,
                                         const core::protocols::ProgressCallback& progress,
                                         core::BandwidthThrottle* throttle, std::uint64_t offset,
                                         const std::stop_token& stop) const {
        script_->record(
            HandlerCall{method, std::string(source), offset,
                        throttle ? std::optional<std::uint64_t>(throttle->limit()) : std::nullopt});
        if (script_->on_copy) script_->on_copy();
        if (auto step = script_->next()) {
            if (step->throws) throw std::runtime_error("boom");
            if (step->before) step->before(inner(), destination, progress);
            if (step->report && progress) progress(*step->report, *step->report);
            if (!step->error.empty())
                return std::unexpected(core::ProtocolError::transfer_failed(step->error));
        }
        if (std::string_view(method) == "transfer")
            return inner().transfer(source, destination, progress, throttle, stop);
        return inner().transfer_from_checkpoint(source, destination, progress, throttle, offset, stop);
    }

    std::shared_ptr<Script> script_;
};

inline HandlerWrapper wrap_with(std::shared_ptr<Script> script) {
    return [script](std::unique_ptr<core::protocols::ProtocolHandler> inner) {
        return std::unique_ptr<core::protocols::ProtocolHandler>(
            std::make_unique<ScriptedHandler>(std::move(inner), script));
    };
}

using kestrin::testing::RecordingSleeper;

// A sandbox with a queue, a recording back-off sleeper and the executor's log lines.
class ExecutorSandbox : public kestrin::testing::SandboxTest {
  protected:
    std::string p(const std::string& rel) const { return sandbox.path(rel).string(); }
    ExecutorOptions options() const {
        ExecutorOptions o;
        o.sleep = sleeper.fn();
        return o;
    }
    core::TransferQueue queue;
    RecordingSleeper sleeper;
    kestrin::testing::LogCapture logs{"kestrin_agent::jobs::executor"};
};

// A sandbox whose runs know the agent's data folder (`data` in it), as the agent's runs do:
// what they make there is recorded and swept.
class DataFolderSandbox : public ExecutorSandbox {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(sandbox.path("data"));
        own->add_data_folder(sandbox.path("data"));
    }
    ExecutorOptions own_options() const {
        ExecutorOptions o = options();
        o.own_files = own.get();
        return o;
    }
    std::shared_ptr<core::OwnFiles> own = std::make_shared<core::OwnFiles>();
};

// A sandbox beside a real sshd whose host key the sandbox's home already trusts, with a queue
// and a recording back-off sleeper, for runs over SFTP.
class SftpRunSandbox : public kestrin::testing::SandboxTest {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(sandbox.path("home/.ssh"));
        std::filesystem::copy_file(server.known_hosts(), sandbox.path("home/.ssh/known_hosts"),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    kestrin::testing::SshdServer server;
    core::TransferQueue queue;
    RecordingSleeper sleeper;
};

}  // namespace kestrin::jobs::testing

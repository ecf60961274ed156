/*
 * Runs one dashboard job from start to end: it gets a job run from the server with retries,
 * reports a transfer as queued then running, copies through a protocol handler picked from the
 * job's protocol, compares the source and destination checksums, and reports the end of both the
 * transfer and the job run. execute_server_job drives create_run, then run_reported_job, which
 * calls execute_transfer_with_checksums between report_transfer and report_end. Every step takes
 * the same stop token, and a stop ends the job with kServerJobCancelled. The record of whether a
 * stop cut the job after the server had its run, and so whether the WARN line is written, travels
 * back in ReportedJob.
 */
#include "headless/server_job.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "core/checksum.hpp"
#include "core/local_path.hpp"
#include "core/protocols/local_handler.hpp"
#include "core/protocols/protocol_handler.hpp"
#include "core/protocols/sftp_handler.hpp"
#include "dashboard/payloads.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"

namespace kestrin::headless {
namespace {

using core::protocols::ProtocolHandler;
using core::protocols::SftpHandler;

std::shared_ptr<spdlog::logger> server_job_log() {
    return log::get(log::target::kHeadless);
}

// The handler owns the object. The sftp field points into that same object without owning it, so
// it is valid only while the handler lives; it gives the remote checksum calls that the general
// interface lacks.
struct ChosenHandler {
    std::unique_ptr<ProtocolHandler> handler;
    const SftpHandler* sftp = nullptr;  // set for the SFTP case
};

std::expected<ChosenHandler, std::string> choose_handler(const dashboard::JobConfig& job,
                                                         const core::WriteGuard& guard) {
    // SFTP needs both host and username, and the port defaults to 22. The key path and the
    // password are passed on as given, and the agent's write guard is set on the new handler.
    if (job.protocol == "sftp") {
        if (!job.host) return std::unexpected(std::string("SFTP requires host"));
        const std::uint16_t port = job.port.value_or(22);
        if (!job.username) return std::unexpected(std::string("SFTP requires username"));
        std::optional<std::filesystem::path> key;
        if (job.private_key_path) key = *job.private_key_path;
        auto handler = std::make_unique<SftpHandler>(*job.host, *job.username, job.password, key, port);
        handler->set_write_guard(guard);
        const SftpHandler* sftp = handler.get();
        return ChosenHandler{std::move(handler), sftp};
    }
    // Both "local" and "file" build a LocalHandler that follows source links and keeps the write
    // guard.
    if (job.protocol == "local" || job.protocol == "file") {
        return ChosenHandler{
            std::make_unique<core::protocols::LocalHandler>(platform::SourceLinks::follow, guard), nullptr};
    }
    // Any other protocol name goes to the handler factory, and its error message becomes the job's
    // error.
    auto handler = core::protocols::get_handler(job.protocol);
    if (!handler) return std::unexpected("Failed to get protocol handler: " + handler.error().message());
    return ChosenHandler{std::move(*handler), nullptr};
}

std::unexpected<std::string> cancelled() {
    return std::unexpected(std::string(kServerJobCancelled));
}

// The job run on the server, tried kJobRunAttempts times with a doubling wait. Empty when
// the server does not know the job (it is skipped); the error ends the job's execution.
std::expected<std::optional<std::string>, std::string> create_run(dashboard::DashboardClient& client,
                                                                  const dashboard::JobConfig& job,
                                                                  const platform::Sleeper& sleeper,
                                                                  std::stop_token stop) {
    auto log = server_job_log();
    dashboard::DashboardError last_error;
    std::chrono::seconds delay(2);
    // Five tries with the waits 2, 4, 8 and 16 s between them; there is no wait after the last
    // try.
    for (std::uint32_t attempt = 0; attempt < kJobRunAttempts; ++attempt) {
        auto run = client.create_job_run(job.id, stop);
        // The stop is checked before the result, so a run the server created just as the stop came
        // still gives cancelled.
        if (stop.stop_requested()) return cancelled();
        if (run) return std::move(*run);
        last_error = std::move(run.error());
        if (attempt + 1 < kJobRunAttempts) {
            log->warn("Failed to create job run (attempt {}/{}), retrying in {}s: {}", attempt + 1,
                      kJobRunAttempts, delay.count(), last_error.message);
            // A sleeper that returns false was interrupted, which counts as a stop.
            const bool waited = sleeper(delay, stop);
            if (!waited || stop.stop_requested()) return cancelled();
            delay *= 2;
        }
    }
    // Only the kind of the last failure decides: a job not found is still retried, and is skipped
    // only when the fifth try also says not found.
    if (last_error.kind == dashboard::DashboardErrorKind::not_found) {
        log->warn("Job {} not found on server, skipping", job.id);
        return std::nullopt;
    }
    return std::unexpected(
        fmt::format("Failed to create job run after {} attempts: {}", kJobRunAttempts, last_error.message));
}

// The transfer reported as queued, then as running; empty when the report failed.
std::expected<std::optional<std::string>, std::string> report_transfer(dashboard::DashboardClient& client,
                                                                       const dashboard::JobConfig& job,
                                                                       std::stop_token stop) {
    // The first report says queued with zero bytes.
    dashboard::CreateTransferReport report{job.source, job.destination, job.protocol,
                                           "queued",   std::nullopt,    0};
    auto created = client.create_transfer(report, stop);
    if (stop.stop_requested()) return cancelled();
    // A failed report does not end the job: it goes on without a transfer id, and report_end then
    // updates only the job run.
    if (!created) {
        server_job_log()->warn("Failed to report transfer: {}", created.error().message);
        return std::nullopt;
    }
    server_job_log()->info("Transfer reported: {}", *created);
    dashboard::TransferUpdate running;
    running.status = "running";
    running.bytes_transferred = 0;
    // The result of the update to running is ignored; only a stop changes the outcome.
    static_cast<void>(client.update_transfer(*created, running, stop));
    if (stop.stop_requested()) return cancelled();
    return std::move(*created);
}

// The transfer's and the job run's end as the server is told it.
struct RunEnd {
    dashboard::TransferUpdate transfer;
    dashboard::JobRunUpdate job_run;
};

std::expected<void, std::string> report_end(dashboard::DashboardClient& client,
                                            const dashboard::JobConfig& job, const std::string& run_id,
                                            const std::optional<std::string>& transfer_id, const RunEnd& end,
                                            std::stop_token stop) {
    if (transfer_id) {
        // The result of the transfer update is ignored, as for the update to running.
        static_cast<void>(client.update_transfer(*transfer_id, end.transfer, stop));
        if (stop.stop_requested()) return cancelled();
    }
    auto updated = client.update_job_run(job.id, run_id, end.job_run, stop);
    // A stop after the dashboard took the end leaves nothing cut.
    if (stop.stop_requested() && !updated) return cancelled();
    // Any other failure only logs a warning and returns success, so the job's own result stands.
    if (!updated) server_job_log()->warn("Failed to update job run: {}", updated.error());
    return {};
}

// On completion the job run carries n bytes, and the transfer has both its total and its
// transferred bytes at n.
RunEnd completed_end(std::uint64_t n) {
    RunEnd end{{}, dashboard::JobRunUpdate{"completed", std::nullopt, n}};
    end.transfer.status = "completed";
    end.transfer.bytes_total = n;
    end.transfer.bytes_transferred = n;
    return end;
}

// On failure both the transfer and the job run carry the error text and no byte count.
RunEnd failed_end(const std::string& error) {
    RunEnd end{{}, dashboard::JobRunUpdate{"failed", error, std::nullopt}};
    end.transfer.status = "failed";
    end.transfer.error_message = error;
    return end;
}

// How a job whose run the dashboard has went: its result, and whether a stop cut it before the
// dashboard took its end.
struct ReportedJob {
    std::expected<void, std::string> result;
    bool cut = false;
};

// The job once the dashboard has its run: the transfer, its copy and its end as reported.
ReportedJob run_reported_job(dashboard::DashboardClient& client, const dashboard::JobConfig& job,
                             const std::string& run_id, std::stop_token stop,
                             const core::OwnFiles* own_files) {
    auto log = server_job_log();
    auto transfer_id = report_transfer(client, job, stop);
    if (!transfer_id) return {std::unexpected(std::move(transfer_id.error())), true};  // only a stop

    auto outcome = execute_transfer_with_checksums(job, stop, own_files);
    // A stop after the copy wins even over a copy that succeeded: nothing is reported, and the job
    // counts as cut.
    if (stop.stop_requested()) return {cancelled(), true};

    if (outcome) {
        const std::uint64_t n = outcome->bytes;
        log->info("Job {} completed: {} bytes, checksum: {}", job.id, n, outcome->checksum);
        auto reported = report_end(client, job, run_id, *transfer_id, completed_end(n), stop);
        // report_end fails only through a stop, so a failed report always means cut.
        const bool cut = !reported;
        return {std::move(reported), cut};
    }
    const std::string& error = outcome.error();
    log->error("Job {} failed: {}", job.id, error);
    // When the failure is fully reported, the caller gets the transfer's own error with cut false.
    if (auto reported = report_end(client, job, run_id, *transfer_id, failed_end(error), stop); !reported)
        return {std::move(reported), true};
    return {std::unexpected(error), false};
}

}  // namespace

std::expected<ChecksummedTransfer, std::string> execute_transfer_with_checksums(
    const dashboard::JobConfig& job, std::stop_token stop, const core::OwnFiles* own_files) {
    auto chosen = choose_handler(job, core::WriteGuard(own_files));
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    const ProtocolHandler& handler = *chosen->handler;
    const SftpHandler* sftp = chosen->sftp;
    // Every non-SFTP handler counts as an upload and takes both checksums through the handler.
    // SFTP from a local source sums the source locally and the destination remotely. SFTP from a
    // remote source sums the source remotely and the local destination through the handler.
    const bool upload = sftp == nullptr || core::is_local_path(job.source);
    auto log = server_job_log();

    log->info("Calculating pre-transfer checksum for source: {}", job.source);
    auto source_sum = upload ? handler.calculate_checksum(job.source, stop)
                             : sftp->calculate_remote_checksum(job.source, stop);
    if (!source_sum)
        return std::unexpected("Failed to calculate source checksum: " + source_sum.error().message());
    log->info("Pre-transfer checksum: {}", *source_sum);

    log->info("Starting transfer from {} to {}", job.source, job.destination);
    // The copy runs with empty options and no callback; any error is prefixed with "Transfer
    // failed".
    if (auto copied = handler.transfer(job.source, job.destination, {}, nullptr, stop); !copied) {
        return std::unexpected("Transfer failed: " + copied.error().message());
    }
    log->info("Transfer completed successfully");

    log->info("Calculating post-transfer checksum for destination: {}", job.destination);
    auto dest_sum = (sftp != nullptr && upload) ? sftp->calculate_remote_checksum(job.destination, stop)
                                                : handler.calculate_checksum(job.destination, stop);
    if (!dest_sum) {
        return std::unexpected("Failed to calculate destination checksum: " + dest_sum.error().message());
    }
    log->info("Post-transfer checksum: {}", *dest_sum);

    // The sums are compared as text; a mismatch fails the job although the copy has been made.
    if (*source_sum != *dest_sum) {
        std::string mismatch = fmt::format("Checksum mismatch: expected {}, got {}", *source_sum, *dest_sum);
        log->error("{}", mismatch);
        return std::unexpected(std::move(mismatch));
    }
    log->info("Checksum verification passed: {}", *source_sum);
    // The bytes that arrived: the local source of an upload, the local copy of a download.
    const std::uint64_t bytes = core::local_file_size(upload ? job.source : job.destination);
    return ChecksummedTransfer{std::move(*source_sum), bytes};
}

std::expected<void, std::string> execute_server_job(dashboard::DashboardClient& client,
                                                    const dashboard::JobConfig& job,
                                                    const platform::Sleeper& sleeper, std::stop_token stop,
                                                    const core::OwnFiles* own_files) {
    auto log = server_job_log();
    log->info("Executing job: {} ({})", job.name, job.id);

    // Three outcomes: an error ends the job, an empty value means the server does not know the
    // job, and a run id goes on.
    auto run_id = create_run(client, job, sleeper, stop);
    if (!run_id) return std::unexpected(std::move(run_id.error()));
    // A job skipped because the server does not know it returns success.
    if (!*run_id) return {};
    log->info("Job run created: {}", **run_id);

    ReportedJob ended = run_reported_job(client, job, **run_id, stop, own_files);
    // The shutdown's counts leave out the dashboard's jobs: this line names the one it cut.
    if (ended.cut)
        log->warn(
            "The stop cut dashboard job '{}' ({}) before its end was reported: the dashboard keeps "
            "its run {} as running",
            job.name, job.id, **run_id);
    return std::move(ended.result);
}

}  // namespace kestrin::headless

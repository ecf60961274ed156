#include "jobs/executor.hpp"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "core/cut_path.hpp"
#include "core/exclusions.hpp"
#include "core/protocols/ftp_handler.hpp"
#include "core/protocols/local_handler.hpp"
#include "core/protocols/sftp_handler.hpp"
#include "core/retry.hpp"
#include "core/throttle.hpp"
#include "core/transfer.hpp"
#include "jobs/cron.hpp"
#include "jobs/packing.hpp"
#include "jobs/run_writes.hpp"
#include "platform/file_status.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/regular_file.hpp"
#include "platform/time.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::jobs {
namespace protocols = core::protocols;
using core::QueueError;
using core::Transfer;
using platform::Uuid;

namespace {

auto executor_log() {
    return log::get(log::target::kExecutor);
}

// The longest back-off actually slept; a longer (saturated) delay is as good as for ever,
// and the clocks underneath cannot represent much more.
constexpr std::chrono::milliseconds kLongestSleep{std::chrono::hours(24 * 365 * 100)};

// The claim of one run: at most one id at a time (a job whose id is not a UUID gets a
// new random id per attempt), released when the run ends however it ends.
class RunClaim {
  public:
    explicit RunClaim(core::TransferQueue& queue) : queue_(&queue) {}
    RunClaim(const RunClaim&) = delete;
    RunClaim& operator=(const RunClaim&) = delete;
    ~RunClaim() { drop(); }

    bool take(const Uuid& id) {
        if (held_ && *held_ == id) return true;
        drop();
        if (!queue_->claim_run(id)) return false;
        held_ = id;
        return true;
    }

  private:
    void drop() {
        if (held_) queue_->release_run(*held_);
        held_.reset();
    }
    core::TransferQueue* queue_;
    std::optional<Uuid> held_;
};

// A job whose schedule names a single second (what a trigger's firing makes) runs once,
// for the file that was there when it was made: it copies that file only, never what
// a symbolic link put in its place leads to.
platform::SourceLinks source_links_for(const Job& job) {
    auto schedule = parse_cron_schedule(job.schedule);
    if (!schedule) return platform::SourceLinks::follow;
    const auto first = schedule->next_after(std::chrono::sys_seconds{} - std::chrono::seconds(1));
    if (!first || schedule->next_after(*first)) return platform::SourceLinks::follow;
    return platform::SourceLinks::refuse;
}

std::expected<std::unique_ptr<protocols::ProtocolHandler>, std::string> choose_handler(
    const Job& job, platform::SourceLinks links, const core::WriteGuard& guard) {
    const bool remote_sftp = job.protocol == "sftp";
    const bool remote_ftp = job.protocol == "ftp" || job.protocol == "ftps";
    if ((remote_sftp || remote_ftp) && job.host && job.username) {
        if (remote_sftp) {
            std::optional<std::filesystem::path> key;
            if (job.private_key_path) key = std::filesystem::path(*job.private_key_path);
            protocols::SftpHandler sftp(*job.host, *job.username, job.password, std::move(key),
                                        job.port.value_or(22));
            sftp.set_source_links(links);
            sftp.set_write_guard(guard);
            return protocols::SftpHandler::make_unique_handler(std::move(sftp));
        }
        protocols::FtpHandler ftp(*job.host, *job.username, job.password, job.port.value_or(21),
                                  job.protocol == "ftps");
        ftp.set_source_links(links);
        return protocols::FtpHandler::make_unique_handler(std::move(ftp));
    }
    if (job.protocol == "local" || job.protocol == "file") {
        return std::make_unique<protocols::LocalHandler>(links, guard);
    }
    auto handler = protocols::get_handler(job.protocol);
    if (handler) return std::move(*handler);
    const std::string message = handler.error().message();
    if (remote_sftp)
        return std::unexpected(
            fmt::format("SFTP protocol requires host and username credentials: {}", message));
    if (remote_ftp)
        return std::unexpected(
            fmt::format("FTP protocol requires host and username credentials: {}", message));
    return std::unexpected(fmt::format("Failed to get protocol handler: {}", message));
}

Transfer build_transfer(const Job& job, std::uint64_t size, std::int32_t n, std::uint64_t checkpoint) {
    constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    core::TransferRecord record;
    record.id = job.id;
    record.source = job.source;
    record.destination = job.destination;
    record.protocol = job.protocol;
    record.status = core::TransferStatus::queued;
    if (size != 0) record.bytes_total = static_cast<std::int64_t>(std::min(size, kMaxSigned));
    record.created_at = platform::now_rfc3339();
    record.retry_count = 0;
    record.encryption_enabled = job.encryption_enabled;
    record.max_bandwidth_mbps = job.max_bandwidth_mbps;
    record.chunk_size = core::kRecordChunkSize;
    if (n >= 1) record.checkpoint_offset = static_cast<std::int64_t>(std::min(checkpoint, kMaxSigned));
    return Transfer::from_record(std::move(record));
}

void run_on_failure(const std::optional<core::JobHooks>& hooks, const Uuid& id, const Job& job,
                    const std::stop_token& stop) {
    if (!hooks) return;
    auto r = core::run_on_failure_hook(*hooks, id, job.source, job.destination, stop);
    if (!r && r.error().kind == core::HookFailure::Kind::ExitCode) {
        executor_log()->warn("On-failure hook failed with exit code {}", r.error().exit_code);
    }
}

using RunResult = std::expected<std::string, RunFailure>;

std::unexpected<RunFailure> lasting(std::string message) {
    return std::unexpected(RunFailure{std::move(message), FailureKind::lasting});
}

// A run that a stop request ended: its transfer is recorded failed with the run's error,
// never left running or taken for done. Another run may well succeed, so the failure is not
// lasting; but no attempt of this run follows, and no hook starts while the agent stops.
std::unexpected<RunFailure> stopped_run(core::TransferQueue& queue, const Uuid& id, std::string message) {
    (void)queue.update_transfer(id, [&](Transfer& t) { return t.fail(message); });
    return std::unexpected(RunFailure{std::move(message), FailureKind::retryable});
}

// What one run carries from attempt to attempt.
struct RunState {
    const Job& job;
    core::TransferQueue& queue;
    const std::optional<core::JobHooks>& hooks;
    const ExecutorOptions& options;
    RunClaim claim;
    platform::SourceLinks links;
    // The agent's register, else one of this run's own.
    core::OwnFiles& own_files;
    // What the run's writing must not land on: its source and the agent's own files.
    core::WriteGuard guard;
    // The source files this run reads, held open from the first look at each to the end of
    // the run: a file the guard protects keeps its inode number while the run lasts, so a
    // file the run creates (a new destination) is never taken for a source removed meanwhile.
    std::vector<platform::UniqueFd> held_sources{};
    std::uint64_t checkpoint = 0;
    // Whether the checkpoint counts bytes of the source itself: bytes of an archive say
    // nothing about where the source's own bytes stopped, and every packing writes a
    // new archive, so a packed attempt neither leaves nor takes a resumable checkpoint.
    bool checkpoint_resumable = true;
};

// A source or destination that must not be copied at all; the run's error text.
std::optional<std::string> refuse_job(const Job& job) {
    if (auto refused = core::refuse_cut_paths(job.source, job.destination); !refused) {
        return fmt::format("Transfer failed: {}", refused.error().message());
    }
    if (job.exclude_patterns) {
        auto exclusions = core::ExclusionList::from_patterns(*job.exclude_patterns);
        if (exclusions.is_excluded(std::filesystem::path(job.source))) {
            executor_log()->info("Job {} source '{}' is excluded by patterns, skipping transfer", job.id,
                                 job.source);
            return fmt::format("Source excluded by exclusion patterns: {}", job.source);
        }
    }
    return std::nullopt;
}

// Holds the file the source names now, before anything of the attempt looks at it, and
// adds it to what the run's writing must not land on. Called at every attempt: a source
// replaced between attempts is read as the new file, and both stay protected.
void hold_source(RunState& run) {
    const std::filesystem::path source(run.job.source);
    // Only a regular file is opened: even an open that does not wait would let the writer
    // of a FIFO go on.
    if (const auto named = platform::file_status(source); !named || !named->is_regular()) return;
    auto opened = platform::open_regular_file(source, run.links);
    if (!opened) return;  // missing, not a regular file, or refused: the copy says so
    const auto status = platform::file_status(*opened);
    if (!status) return;
    for (const auto& held : run.held_sources) {
        if (const auto known = platform::file_status(held); known && known->same_file(*status)) return;
    }
    run.guard.add_source(*status);
    run.held_sources.push_back(std::move(*opened));
}

std::expected<std::unique_ptr<protocols::ProtocolHandler>, std::string> make_handler(const RunState& run) {
    auto handler = choose_handler(run.job, run.links, run.guard);
    if (!handler) return std::unexpected(std::move(handler.error()));
    std::unique_ptr<protocols::ProtocolHandler> h = std::move(*handler);
    if (run.options.wrap_handler) h = run.options.wrap_handler(std::move(h));
    return h;
}

// Claims the attempt's id, queues its transfer as running and runs the pre-transfer hook.
// The error is the run's failure; a pre-transfer hook's exit code fails the transfer with it.
std::expected<void, RunFailure> start_attempt(RunState& run, const Transfer& transfer) {
    const Uuid id = transfer.id;
    if (!run.claim.take(id)) {
        return lasting(fmt::format(
            "Failed to add transfer to queue: {}",
            QueueError::protocol(fmt::format("Transfer with ID {} already exists", id.to_string()))
                .message()));
    }
    run.queue.replace_transfer(transfer);
    if (auto started = run.queue.update_transfer(id, [](Transfer& t) { return t.start(); }); !started) {
        return lasting(fmt::format("Failed to start transfer: {}", started.error().message()));
    }
    if (run.hooks) {
        auto pre = core::run_pre_transfer_hook(*run.hooks, id, run.job.source, run.job.destination,
                                               run.options.stop);
        if (!pre && pre.error().kind == core::HookFailure::Kind::Stopped)
            return stopped_run(run.queue, id, kHookStoppedText);
        if (!pre && pre.error().kind == core::HookFailure::Kind::ExitCode) {
            // The run ends here, so its transfer ends too: left running, it would show as a copy
            // going on for ever and hold up the program's stop, which waits for running copies.
            std::string text =
                fmt::format("Pre-transfer hook failed with exit code {}", pre.error().exit_code);
            (void)run.queue.update_transfer(id, [&](Transfer& t) { return t.fail(text); });
            return lasting(std::move(text));
        }
    }
    return {};
}

// The copy itself, resumed from the checkpoint when an earlier attempt left one.
protocols::TransferResult copy_attempt(const RunState& run, protocols::ProtocolHandler& handler,
                                       const Transfer& transfer, const PackingState& packing,
                                       std::int32_t n) {
    std::optional<core::BandwidthThrottle> throttle;
    if (!transfer.is_unlimited()) throttle.emplace(transfer.max_bandwidth);
    core::BandwidthThrottle* throttle_ptr = throttle ? &*throttle : nullptr;

    const protocols::ProgressCallback progress = [&queue = run.queue, id = transfer.id](std::uint64_t done,
                                                                                        std::uint64_t) {
        (void)queue.modify_transfer(id, [done](Transfer& t) -> std::expected<void, QueueError> {
            t.bytes_transferred = done;
            return {};
        });
    };

    if (n >= 1 && run.checkpoint > 0 && run.checkpoint_resumable && !packing.archive) {
        executor_log()->info("Resuming transfer from checkpoint offset: {}", run.checkpoint);
        return handler.transfer_from_checkpoint(packing.path_to_send, run.job.destination, progress,
                                                throttle_ptr, run.checkpoint, run.options.stop);
    }
    return handler.transfer(packing.path_to_send, run.job.destination, progress, throttle_ptr,
                            run.options.stop);
}

core::compression::ZipControl zip_control(const RunState& run) {
    return core::compression::ZipControl{run.options.stop, run.options.on_archive_file,
                                         std::make_shared<core::WriteGuard>(run.guard)};
}

// An attempt that a stop request ended in its packing or unpacking: the archive beside
// the source goes, the transfer is failed with the reason, and a later run starts anew.
RunResult stop_attempt(const RunState& run, const Uuid& id, const PackingState& packing, const char* text) {
    remove_job_archive(packing, true);
    (void)run.queue.update_transfer(id, [&](Transfer& t) { return t.fail(text); });
    return std::unexpected(RunFailure{text, FailureKind::retryable});
}

std::optional<RunResult> after_failed_copy(RunState& run, const Uuid& id, const PackingState& packing,
                                           std::int32_t n, const core::ProtocolError& error);

// The transfer counts as running until the unpacking is over, so that a shutdown waits
// for the unpacking as it waits for the copy. A transfer that another party took out of
// running (paused from the page) is not unpacked: its completion is refused next.
std::optional<RunResult> unpack_while_running(RunState& run, const Uuid& id, const PackingState& packing,
                                              std::int32_t n) {
    if (!packing.archive) return std::nullopt;
    const auto held = run.queue.get_transfer(id);
    if (!held || held->status != core::TransferStatus::running) return std::nullopt;
    auto unpacked = unpack_job_transfer(run.job, packing, zip_control(run), &run.own_files);
    if (unpacked.stopped) return stop_attempt(run, id, packing, kStoppedUnpackingText);
    if (unpacked.refusal) {
        // Unpacking onto the source or the agent's own files is refused as the copy
        // onto them is: for good, nothing reported done.
        return after_failed_copy(run, id, packing, n,
                                 core::ProtocolError::destination_invalid(std::move(*unpacked.refusal)));
    }
    return std::nullopt;
}

RunResult finish_copied(RunState& run, const Uuid& id, const PackingState& packing, std::int32_t n) {
    if (auto stopped = unpack_while_running(run, id, packing, n)) return std::move(*stopped);
    auto done = run.queue.update_transfer(id, [](Transfer& t) { return t.complete(); });
    if (!done) return lasting(fmt::format("Failed to complete transfer: {}", done.error().message()));
    remove_job_archive(packing, false);
    if (run.hooks) {
        // The bytes this attempt moved, as its progress reports left them in the queue.
        auto post = core::run_post_transfer_hook(*run.hooks, id, run.job.source, run.job.destination,
                                                 done->bytes_transferred, run.options.stop);
        if (!post && post.error().kind == core::HookFailure::Kind::ExitCode) {
            executor_log()->warn("Post-transfer hook failed with exit code {}", post.error().exit_code);
        }
    }
    if (n >= 1) executor_log()->info("Job {} succeeded on attempt {}", run.job.id, n + 1);
    return id.to_string();
}

// Keeps the checkpoint, fails the attempt in the queue and waits the back-off; false
// when a stop request cut the wait short.
bool prepare_retry(RunState& run, const Uuid& id, const PackingState& packing, std::int32_t n,
                   const std::string& message) {
    executor_log()->warn("Job {} attempt {} failed with transient error: {}. Retrying...", run.job.id, n + 1,
                         message);
    if (auto held = run.queue.get_transfer(id)) {
        run.checkpoint = held->bytes_transferred;
        run.checkpoint_resumable = !packing.archive;
        executor_log()->info("Saved checkpoint offset: {} bytes for resume", run.checkpoint);
    }
    run_on_failure(run.hooks, id, run.job, run.options.stop);
    (void)run.queue.update_transfer(
        id, [&](Transfer& t) { return t.fail(fmt::format("Attempt {} failed: {}", n + 1, message)); });

    const std::uint64_t delay = backoff_delay_ms(run.job.retry_backoff_ms, n);
    executor_log()->debug("Waiting {} before retry...", format_delay(delay));
    const auto sleep_ms = std::chrono::milliseconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(delay, static_cast<std::uint64_t>(kLongestSleep.count()))));
    const bool slept = run.options.sleep(sleep_ms, run.options.stop);
    return slept && !run.options.stop.stop_requested();
}

// A failed copy: empty when another attempt follows, else the run's result.
std::optional<RunResult> after_failed_attempt(RunState& run, const Uuid& id, const PackingState& packing,
                                              std::int32_t n, const std::string& message, bool retryable) {
    remove_job_archive(packing, true);
    // Whatever the handler made of it, a copy under a stop request ended because of it.
    if (run.options.stop.stop_requested())
        return stopped_run(run.queue, id, fmt::format("Transfer failed: {}", message));
    if (retryable && n < run.job.max_retries) {
        if (!prepare_retry(run, id, packing, n, message))
            return std::unexpected(RunFailure{kRunStoppedText, FailureKind::retryable});
        return std::nullopt;
    }
    const std::string final_message =
        (n >= run.job.max_retries && run.job.max_retries > 0)
            ? fmt::format("Transfer failed after {} attempts: {}", n + 1, message)
            : fmt::format("Transfer failed: {}", message);
    run_on_failure(run.hooks, id, run.job, run.options.stop);
    (void)run.queue.move_to_dead_letter(id);
    return std::unexpected(
        RunFailure{final_message, retryable ? FailureKind::retryable : FailureKind::lasting});
}

std::optional<RunResult> after_failed_copy(RunState& run, const Uuid& id, const PackingState& packing,
                                           std::int32_t n, const core::ProtocolError& error) {
    return after_failed_attempt(run, id, packing, n, error.message(), core::is_retryable(error));
}

// One attempt: empty when another attempt follows, else the run's result.
std::optional<RunResult> run_attempt(RunState& run, std::int32_t n) {
    hold_source(run);
    auto handler = make_handler(run);
    if (!handler) return lasting(std::move(handler.error()));
    const std::uint64_t size = (*handler)->get_file_size(run.job.source, run.options.stop).value_or(0);
    const Transfer transfer = build_transfer(run.job, size, n, run.checkpoint);
    if (auto started = start_attempt(run, transfer); !started)
        return std::unexpected(std::move(started.error()));

    // Checked here for every local job, before anything is packed or written: packing
    // would otherwise send an archive of the source over the source itself.
    if (auto refused = refuse_writing_over_source(run.job)) {
        return after_failed_copy(run, transfer.id, PackingState{}, n,
                                 core::ProtocolError::destination_invalid(std::move(*refused)));
    }
    const PackingState packing = pack_job_source(run.job, run.links, zip_control(run), &run.own_files);
    if (packing.stopped) return stop_attempt(run, transfer.id, packing, kStoppedPackingText);
    if (packing.failure)
        return after_failed_attempt(run, transfer.id, packing, n, *packing.failure, packing.retryable);
    // What this attempt writes here is the agent's own until it returns, and after while unchanged.
    const auto writes = hold_run_writes(run.job, packing.archive.has_value(), run.own_files);
    auto copied = copy_attempt(run, **handler, transfer, packing, n);
    if (copied) return finish_copied(run, transfer.id, packing, n);
    return after_failed_copy(run, transfer.id, packing, n, copied.error());
}

RunResult run(const Job& job, core::TransferQueue& queue, const std::optional<core::JobHooks>& hooks,
              const ExecutorOptions& options) {
    if (auto refused = refuse_job(job)) return lasting(std::move(*refused));
    const auto own_of_run = options.own_files ? nullptr : std::make_unique<core::OwnFiles>();
    RunState state{job,
                   queue,
                   hooks,
                   options,
                   RunClaim(queue),
                   source_links_for(job),
                   options.own_files ? *options.own_files : *own_of_run,
                   {}};
    // The source (held at every attempt): a packed copy reads an archive of it, and
    // neither the copy nor the unpacking may land on it.
    state.guard = core::WriteGuard(&state.own_files);
    for (std::int32_t n = 0; n <= job.max_retries; ++n) {
        if (auto ended = run_attempt(state, n)) return std::move(*ended);
    }
    return lasting("Job execution failed: max retries exceeded");
}

}  // namespace

std::expected<std::string, RunFailure> execute_job_with_kind(const Job& job, core::TransferQueue& queue,
                                                             const std::optional<core::JobHooks>& hooks,
                                                             const ExecutorOptions& options) {
    // A fault below (an allocation, a file-system call that throws) ends this run only.
    try {
        return run(job, queue, hooks, options);
    } catch (const std::exception& e) {
        return lasting(fmt::format("Job execution failed: {}", e.what()));
    } catch (...) {
        return lasting("Job execution failed: unknown error");
    }
}

std::expected<std::string, std::string> execute_job(const Job& job, core::TransferQueue& queue,
                                                    const std::optional<core::JobHooks>& hooks,
                                                    const ExecutorOptions& options) {
    auto ran = execute_job_with_kind(job, queue, hooks, options);
    if (!ran) return std::unexpected(std::move(ran.error().message));
    return std::move(*ran);
}

std::uint64_t backoff_delay_ms(std::int64_t retry_backoff_ms, std::int32_t n) {
    if (retry_backoff_ms <= 0 || n < 0 || n >= 64) return 0;
    const auto base = static_cast<std::uint64_t>(retry_backoff_ms);
    const std::uint64_t factor = std::uint64_t{1} << n;
    if (base > std::numeric_limits<std::uint64_t>::max() / factor)
        return std::numeric_limits<std::uint64_t>::max();
    return base * factor;
}

std::string format_delay(std::uint64_t delay_ms) {
    if (delay_ms == 0) return "0ns";
    if (delay_ms < 1000) return fmt::format("{}ms", delay_ms);
    const std::uint64_t secs = delay_ms / 1000;
    std::uint64_t frac = delay_ms % 1000;
    if (frac == 0) return fmt::format("{}s", secs);
    std::string digits = fmt::format("{:03}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return fmt::format("{}.{}s", secs, digits);
}

}  // namespace kestrin::jobs

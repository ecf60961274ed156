#pragma once
// One run of one stored job through the transfer engine: exclusion check, then up to
// max_retries + 1 attempts, each with its own handler, queued transfer, hooks,
// packing and copy, retried with an exponential back-off while the error looks
// temporary, dead-lettered otherwise. Blocking: the caller's thread does the run.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/hooks.hpp"
#include "core/own_files.hpp"
#include "core/protocols/protocol_handler.hpp"
#include "core/queue.hpp"
#include "jobs/job.hpp"
#include "platform/sleeper.hpp"

namespace kestrin::jobs {

// Receives the handler an attempt built and returns the one to use (tests wrap it).
using HandlerWrapper = std::function<std::unique_ptr<core::protocols::ProtocolHandler>(
    std::unique_ptr<core::protocols::ProtocolHandler>)>;

struct ExecutorOptions {
    // The back-off wait between attempts; default: the real wait. `stop` cuts it short.
    platform::Sleeper sleep;
    // A stop request ends the run where it is: a back-off wait, a hook's process or the copy
    // (through the handler). The run is then recorded failed and never tried again.
    std::stop_token stop;
    // Empty: the handler is used as built.
    HandlerWrapper wrap_handler;
    // Called after each file packed into or unpacked from the attempt's archive
    // (tests request a stop at a chosen point of a long packing or unpacking).
    std::function<void()> on_archive_file;
    // The agent's register of its own files, shared with its folder watcher: what a run
    // writes is claimed there. Borrowed: its owner outlives the run. None: a register of this
    // run's own.
    core::OwnFiles* own_files = nullptr;
};

// The error of a run whose back-off wait was cut short by a stop request.
inline constexpr const char* kRunStoppedText = "Job execution stopped during retry back-off";
// The errors of a packed run that a stop request ended: nothing is left beside the
// source, and the destination holds what arrived so far.
inline constexpr const char* kStoppedPackingText = "Job execution stopped while packing its source";
inline constexpr const char* kStoppedUnpackingText = "Job execution stopped before its transfer was unpacked";
// The error of a run whose pre-transfer hook was ended by a stop request.
inline constexpr const char* kHookStoppedText = "Job execution stopped during the pre-transfer hook";

// Whether a failed run may succeed when tried again (a lost connection) or fails the same
// way every time (a missing source, a refused path, a hook's exit code).
enum class FailureKind { retryable, lasting };

// A failed run: its error text and the kind of its last error.
struct RunFailure {
    std::string message;
    FailureKind kind = FailureKind::lasting;
};

// Runs the job; the transfer identifier (hyphenated lower case) or the failure.
// Only `hooks` counts for hooks (the job's own field is not read); none runs without it.
// A second run of a job while a run of it is in progress on the same queue is refused
// (a lasting failure, as the run's own errors other than a failed copy are).
[[nodiscard]] std::expected<std::string, RunFailure> execute_job_with_kind(
    const Job& job, core::TransferQueue& queue, const std::optional<core::JobHooks>& hooks,
    const ExecutorOptions& options = {});

// Runs the job; the transfer identifier (hyphenated lower case) or the error text.
// Only `hooks` counts for hooks (the job's own field is not read); none runs without it.
// A second run of a job while a run of it is in progress on the same queue is refused
// with "Failed to add transfer to queue: Protocol error: Transfer with ID {} already exists".
[[nodiscard]] std::expected<std::string, std::string> execute_job(const Job& job, core::TransferQueue& queue,
                                                                  const std::optional<core::JobHooks>& hooks,
                                                                  const ExecutorOptions& options = {});

// retry_backoff_ms x 2^n in milliseconds: 0 from n = 64 on and for a negative back-off,
// saturated at the largest value instead of wrapping.
[[nodiscard]] std::uint64_t backoff_delay_ms(std::int64_t retry_backoff_ms, std::int32_t n);

// A delay as the back-off line writes it: "0ns", "250ms", "1s", "1.5s", "2.25s".
[[nodiscard]] std::string format_delay(std::uint64_t delay_ms);

}  // namespace kestrin::jobs

#pragma once
// Runs one job that the dashboard assigned to this agent, straight through a protocol
// handler (no queue, hooks, compression, throttle or transfer retries), with a SHA-256
// checksum of the source before and of the destination after the copy, and reports the
// job run and the transfer to the dashboard. Log target kestrin_agent::headless.
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "core/own_files.hpp"
#include "dashboard/client.hpp"
#include "dashboard/config.hpp"

namespace kestrin::headless {

inline constexpr std::uint32_t kJobRunAttempts = 5;

// What a successful copy step gives: the source checksum and the bytes that arrived.
struct ChecksummedTransfer {
    std::string checksum;
    std::uint64_t bytes = 0;
};

// Chooses the handler ("sftp" builds an SFTP handler from the job, every other protocol goes
// to the handler factory), copies, and compares the checksums. Over SFTP both checksums are
// taken where the files really are: a remote file is read back over SFTP.
// A stop request ends the copy (see ProtocolHandler). A local destination is never one of
// the agent's own files in `own_files` (the refusal names it).
[[nodiscard]] std::expected<ChecksummedTransfer, std::string> execute_transfer_with_checksums(
    const dashboard::JobConfig& job, std::stop_token stop = {}, const core::OwnFiles* own_files = nullptr);

// The text an aborted job ends with; a caller that asked for the stop does not log it.
inline constexpr std::string_view kServerJobCancelled = "Server job cancelled";

// Success, or the job's error text. `sleeper` waits between the job-run attempts (2, 4, 8 and
// 16 s); empty: the real interruptible wait. A stop request ends the job at its next wait or
// request without further reports; once the dashboard has the job's run, one WARN line names the
// job and the run that the dashboard keeps as running.
[[nodiscard]] std::expected<void, std::string> execute_server_job(dashboard::DashboardClient& client,
                                                                  const dashboard::JobConfig& job,
                                                                  const platform::Sleeper& sleeper = {},
                                                                  std::stop_token stop = {},
                                                                  const core::OwnFiles* own_files = nullptr);

}  // namespace kestrin::headless

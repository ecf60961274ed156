#pragma once
// The one interface every movement of bytes goes through, whatever the protocol.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "core/throttle.hpp"
#include "core/transfer.hpp"

namespace kestrin::core::protocols {

// (bytes done so far, total bytes). Called from the thread running the copy; an
// empty function means no progress reports.
using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

using TransferResult = std::expected<void, ProtocolError>;

// The words of a copy that a stop request ended before it finished. They are the agent's
// own, so the failure is lasting: no attempt follows a stop.
inline constexpr std::string_view kTransferStoppedText = "Transfer stopped before it finished";
[[nodiscard]] ProtocolError transfer_stopped();

// Makes the folders a local destination file lands in, where they are missing: every road
// that writes a local file (a copy, a download) makes them alike. The system's error when
// one cannot be made.
[[nodiscard]] std::expected<void, std::error_code> make_destination_folders(std::string_view destination);

// A handler holds no per-transfer state: one object may serve several calls.
// Every operation blocks the calling thread until it ends. Each takes the stop it runs
// under, with no default, so that no caller forgets to hand it on (one that truly runs
// under none passes `std::stop_token{}`): a wait on a server or a throttle then ends soon
// after the request with `transfer_stopped()`, and a copy is never reported as done.
class ProtocolHandler {
  public:
    virtual ~ProtocolHandler() = default;

    // `throttle` may be null (no pacing); it is consulted before each chunk.
    [[nodiscard]] virtual TransferResult transfer(std::string_view source, std::string_view destination,
                                                  const ProgressCallback& progress,
                                                  BandwidthThrottle* throttle,
                                                  std::stop_token stop) const = 0;

    // Default: ignores the offset and runs `transfer` with the same arguments.
    [[nodiscard]] virtual TransferResult transfer_from_checkpoint(
        std::string_view source, std::string_view destination, const ProgressCallback& progress,
        BandwidthThrottle* throttle, std::uint64_t offset, std::stop_token stop) const;

    // SHA-256 as 64 lower-case hexadecimal digits.
    [[nodiscard]] virtual std::expected<std::string, ProtocolError> calculate_checksum(
        std::string_view path, std::stop_token stop) const = 0;

    // Default: the length of the local file at `path`, 0 when its metadata cannot be read.
    [[nodiscard]] virtual std::expected<std::uint64_t, ProtocolError> get_file_size(
        std::string_view path, std::stop_token stop) const;
};

// "local" and "file" give a LocalHandler; every other name fails with TransferFailed
// (the cloud names with their configuration text, the rest "Unsupported protocol: {}").
[[nodiscard]] std::expected<std::unique_ptr<ProtocolHandler>, ProtocolError> get_handler(
    std::string_view protocol);

}  // namespace kestrin::core::protocols

#pragma once
// Local file copy, paced by an optional throttle, reporting progress after every 8192-byte chunk.
#include <cstddef>

#include "core/own_files.hpp"
#include "core/protocols/protocol_handler.hpp"
#include "platform/regular_file.hpp"

namespace kestrin::core::protocols {

class LocalHandler final : public ProtocolHandler {
  public:
    // The unit of progress reports and throttle requests.
    static constexpr std::size_t kChunkSize = 8192;
    // The steps of the kernel copy (one copy_file_range each) start at the buffer size
    // and double up to this: the bytes of a step are reported once it returns, so the
    // first report comes soon and steps stay short even on a slow disk.
    static constexpr std::size_t kKernelStep = 16 << 20;
    // Where the kernel copy is refused: one read and write through a buffer of this
    // size, allocated once per copy.
    static constexpr std::size_t kIoBufferSize = 1 << 20;
    // A paced copy moves smaller steps, so that bytes follow their grants closely.
    static constexpr std::size_t kThrottledStep = 64 * 1024;

    // `source_links`: whether a source reached through a symbolic link is copied.
    // `guard`: what the copy must not write over besides its own source (the source of a
    // packed run, the agent's own files).
    explicit LocalHandler(platform::SourceLinks source_links = platform::SourceLinks::follow,
                          WriteGuard guard = {})
        : source_links_(source_links), guard_(std::move(guard)) {}

    // A stop request is seen between the steps of the copy and in the throttle's wait.
    [[nodiscard]] TransferResult transfer(std::string_view source, std::string_view destination,
                                          const ProgressCallback& progress, BandwidthThrottle* throttle,
                                          std::stop_token stop) const override;
    [[nodiscard]] std::expected<std::string, ProtocolError> calculate_checksum(
        std::string_view path, std::stop_token stop) const override;

  private:
    platform::SourceLinks source_links_;
    WriteGuard guard_;
};

}  // namespace kestrin::core::protocols

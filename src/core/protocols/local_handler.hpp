#pragma once
// Local file copy, paced by an optional throttle, reporting progress after every 8192-byte chunk.
#include <cstddef>

#include "core/protocols/protocol_handler.hpp"

namespace kestrin::core::protocols {

class LocalHandler final : public ProtocolHandler {
  public:
    // The unit of progress reports and throttle requests.
    static constexpr std::size_t kChunkSize = 8192;
    // The buffer the reads and writes underneath go through, allocated once per copy.
    static constexpr std::size_t kIoBufferSize = 1 << 20;

    [[nodiscard]] TransferResult transfer(std::string_view source, std::string_view destination,
                                          const ProgressCallback& progress,
                                          BandwidthThrottle* throttle) const override;
    [[nodiscard]] std::expected<std::string, ProtocolError> calculate_checksum(
        std::string_view path) const override;
};

}  // namespace kestrin::core::protocols

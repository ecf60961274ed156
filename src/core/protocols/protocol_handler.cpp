/*
 * Holds the shared pieces behind every handler: the failure a stop request ends in, the making of
 * a local destination's folders, the default checkpoint and size operations, and the factory that
 * turns a protocol name into a handler. Only the local handler is built here; each cloud name is
 * refused with the name of its own factory.
 */
#include "core/protocols/protocol_handler.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "core/checksum.hpp"
#include "core/protocols/local_handler.hpp"
#include "platform/file_status.hpp"

namespace kestrin::core::protocols {

ProtocolError transfer_stopped() {
    return ProtocolError::transfer_failed(std::string(kTransferStoppedText), "");
}

std::expected<void, std::error_code> make_destination_folders(std::string_view destination) {
    const std::filesystem::path parent = std::filesystem::path(destination).parent_path();
    if (parent.empty()) return {};
    // A parent whose status can be read needs nothing made; otherwise create_directories makes
    // every missing level at once and notes none of them, so a later failure leaves those folders
    // in place.
    if (platform::file_status(parent)) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(ec);
    return {};
}

TransferResult ProtocolHandler::transfer_from_checkpoint(std::string_view source,
                                                         std::string_view destination,
                                                         const ProgressCallback& progress,
                                                         BandwidthThrottle* throttle, std::uint64_t,
                                                         std::stop_token stop) const {
    // The offset is dropped, so a handler that does not override this starts again from the first
    // byte.
    return transfer(source, destination, progress, throttle, std::move(stop));
}

std::expected<std::uint64_t, ProtocolError> ProtocolHandler::get_file_size(std::string_view path,
                                                                           std::stop_token) const {
    return local_file_size(path);
}

std::expected<std::unique_ptr<ProtocolHandler>, ProtocolError> get_handler(std::string_view protocol) {
    // Built with its default arguments: a source reached through a symbolic link is followed, and
    // the guard is a default WriteGuard.
    if (protocol == "local" || protocol == "file") return std::make_unique<LocalHandler>();
    struct Configured {
        std::string_view name;
        std::string_view text;
    };
    static constexpr Configured kConfigured[] = {
        {"s3", "S3 handler requires configuration. Use get_s3_handler() instead."},
        {"gcs", "GCS handler requires configuration. Use get_gcs_handler() instead."},
        {"azure", "Azure handler requires configuration. Use get_azure_handler() instead."},
        {"glacier", "Glacier handler requires configuration. Use get_glacier_handler() instead."},
    };
    // Names are compared exactly, so "S3" or "Azure" gets the "Unsupported protocol" text, not the
    // configuration hint.
    for (const auto& c : kConfigured) {
        if (protocol == c.name) return std::unexpected(ProtocolError::transfer_failed(std::string(c.text)));
    }
    return std::unexpected(ProtocolError::transfer_failed(fmt::format("Unsupported protocol: {}", protocol)));
}

}  // namespace kestrin::core::protocols

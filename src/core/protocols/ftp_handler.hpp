#pragma once
// FTP and explicit-FTPS uploads over libcurl: one control connection per
// transfer, passive data connections to the control connection's peer, binary
// transfers, the file streamed from disk.
//
// The file goes in one stream: a single STOR (or, when resuming, one APPE from
// the server's size) over one data connection, plain FTP and FTPS alike; FTPS
// protects the control and data connections (AUTH TLS, PBSZ 0, PROT P). Progress
// is reported for every whole chunk handed to the connection, then the total
// once the server confirmed the upload, so that a connection lost in the middle
// still leaves a checkpoint.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/protocols/protocol_handler.hpp"
#include "platform/regular_file.hpp"

namespace kestrin::core::protocols {

class FtpHandler final : public ProtocolHandler {
  public:
    // The unit of the progress reports.
    static constexpr std::size_t kChunkSize = 8192;
    static constexpr std::chrono::milliseconds kDefaultConnectTimeout{30'000};
    // Longest wait for a server reply, and longest time without a byte moving.
    static constexpr std::chrono::milliseconds kDefaultStallTimeout{60'000};

    FtpHandler(std::string host, std::string username, std::optional<std::string> password,
               std::uint16_t port, bool use_tls);

    [[nodiscard]] static std::unique_ptr<ProtocolHandler> make_unique_handler(FtpHandler handler);

    // A CA certificate file (PEM) trusted besides the system's roots for FTPS.
    void set_ca_file(std::filesystem::path path) { ca_file_ = std::move(path); }
    void set_connect_timeout(std::chrono::milliseconds timeout) { connect_timeout_ = timeout; }
    void set_stall_timeout(std::chrono::milliseconds timeout) { stall_timeout_ = timeout; }
    // Whether an upload source reached through a symbolic link is read.
    void set_source_links(platform::SourceLinks links) { source_links_ = links; }

    [[nodiscard]] const std::string& host() const { return host_; }
    [[nodiscard]] const std::string& username() const { return username_; }
    [[nodiscard]] const std::optional<std::string>& password() const { return password_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] bool use_tls() const { return use_tls_; }
    [[nodiscard]] const std::optional<std::filesystem::path>& ca_file() const { return ca_file_; }

    // Uploads the local file `source` to the remote path `destination`, used as
    // given. The throttle is not used: FTP uploads are not paced. A stop request
    // aborts the request under way from libcurl's callbacks.
    [[nodiscard]] TransferResult transfer(std::string_view source, std::string_view destination,
                                          const ProgressCallback& progress, BandwidthThrottle* throttle,
                                          std::stop_token stop) const override;
    // Sends the bytes from `offset` on, appended to the remote file, when the
    // remote file holds exactly `offset` bytes. A remote file that holds fewer
    // (the server kept only part of what was sent) is appended to from its own
    // size; with no size, an empty file or more bytes than `offset`, the whole
    // file is uploaded again. Progress counts from the point actually used.
    [[nodiscard]] TransferResult transfer_from_checkpoint(std::string_view source,
                                                          std::string_view destination,
                                                          const ProgressCallback& progress,
                                                          BandwidthThrottle* throttle, std::uint64_t offset,
                                                          std::stop_token stop) const override;
    // SHA-256 of the local file at `path`.
    [[nodiscard]] std::expected<std::string, ProtocolError> calculate_checksum(
        std::string_view path, std::stop_token stop) const override;

  private:
    TransferResult run(std::string_view source, std::string_view destination,
                       const ProgressCallback& progress, std::optional<std::uint64_t> offset,
                       std::stop_token stop) const;

    std::string host_;
    std::string username_;
    std::optional<std::string> password_;
    std::uint16_t port_;
    bool use_tls_;
    std::optional<std::filesystem::path> ca_file_;
    std::chrono::milliseconds connect_timeout_ = kDefaultConnectTimeout;
    std::chrono::milliseconds stall_timeout_ = kDefaultStallTimeout;
    platform::SourceLinks source_links_ = platform::SourceLinks::follow;
};

}  // namespace kestrin::core::protocols

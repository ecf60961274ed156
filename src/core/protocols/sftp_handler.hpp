#pragma once
// SFTP uploads and downloads over libssh2 (blocking mode), one SSH connection per
// operation, paced by a BandwidthThrottle of its own built from the throttle's limit.
//
// A source that is an existing local file is uploaded to the destination path on the
// server; otherwise the source is a remote path, downloaded to the local destination,
// which must be a regular file or nothing yet (a FIFO or a device there is refused).
// The server's host key must be listed in the known-hosts file before anything is
// authenticated; an unknown key is refused like a changed one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/own_files.hpp"
#include "core/protocols/protocol_handler.hpp"
#include "platform/regular_file.hpp"

namespace kestrin::core::protocols {

// Global set-up of libssh2 (and its crypto back end), once per process; later calls return the
// first call's result. Programs call it before threads start; every connection calls it too,
// so a forgotten call costs only the thread-safety guarantee. Empty on success, else the text of
// the failure, which each connection then fails with.
std::optional<std::string> init_ssh_library();

class SftpHandler final : public ProtocolHandler {
  public:
    // The unit of progress reports and of pacing.
    static constexpr std::size_t kChunkSize = 8192;
    // The unit of file reads and the least the SFTP writes are handed ahead of the
    // acknowledged point (libssh2 pipelines a large write as many requests); an upload
    // allocates one buffer of twice this size, a download one of this size.
    static constexpr std::size_t kIoBufferSize = 1 << 20;
    static constexpr std::chrono::milliseconds kDefaultConnectTimeout{30'000};
    // Longest wait for the server inside one libssh2 call (whole seconds count).
    static constexpr std::chrono::milliseconds kDefaultStallTimeout{60'000};

    SftpHandler(std::string host, std::string username, std::optional<std::string> password,
                std::optional<std::filesystem::path> private_key_path, std::uint16_t port);

    [[nodiscard]] static std::unique_ptr<ProtocolHandler> make_unique_handler(SftpHandler handler);

    // The known-hosts file (OpenSSH format) the server's key is checked against;
    // unset means ~/.ssh/known_hosts of the user running the agent, read at connect time.
    void set_known_hosts_file(std::filesystem::path path) { known_hosts_file_ = std::move(path); }
    void set_connect_timeout(std::chrono::milliseconds timeout) { connect_timeout_ = timeout; }
    void set_stall_timeout(std::chrono::milliseconds timeout) { stall_timeout_ = timeout; }
    // Whether an upload source reached through a symbolic link is read.
    void set_source_links(platform::SourceLinks links) { source_links_ = links; }
    // What a download must not write over (the agent's own files).
    void set_write_guard(WriteGuard guard) { write_guard_ = std::move(guard); }

    [[nodiscard]] const std::string& host() const { return host_; }
    [[nodiscard]] const std::string& username() const { return username_; }
    [[nodiscard]] const std::optional<std::string>& password() const { return password_; }
    [[nodiscard]] const std::optional<std::filesystem::path>& private_key_path() const {
        return private_key_path_;
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::filesystem::path known_hosts_file() const;

    // In every operation that talks to the server, a stop request ends the name lookup
    // and the TCP connect, and abandons the connection once it is open, so that a libssh2
    // call waiting on the server returns at once; it is also seen between chunks and in
    // the pacing.
    [[nodiscard]] TransferResult transfer(std::string_view source, std::string_view destination,
                                          const ProgressCallback& progress, BandwidthThrottle* throttle,
                                          std::stop_token stop) const override;
    [[nodiscard]] TransferResult transfer_from_checkpoint(std::string_view source,
                                                          std::string_view destination,
                                                          const ProgressCallback& progress,
                                                          BandwidthThrottle* throttle, std::uint64_t offset,
                                                          std::stop_token stop) const override;
    [[nodiscard]] std::expected<std::string, ProtocolError> calculate_checksum(
        std::string_view path, std::stop_token stop) const override;
    [[nodiscard]] std::expected<std::uint64_t, ProtocolError> get_file_size(
        std::string_view path, std::stop_token stop) const override;
    // SHA-256 of the file at `path` on the server, read back over SFTP: what really
    // arrived after an upload, or what a download starts from.
    [[nodiscard]] std::expected<std::string, ProtocolError> calculate_remote_checksum(
        std::string_view path, std::stop_token stop) const;

  private:
    std::string host_;
    std::string username_;
    std::optional<std::string> password_;
    std::optional<std::filesystem::path> private_key_path_;
    std::uint16_t port_;
    std::optional<std::filesystem::path> known_hosts_file_;
    std::chrono::milliseconds connect_timeout_ = kDefaultConnectTimeout;
    std::chrono::milliseconds stall_timeout_ = kDefaultStallTimeout;
    platform::SourceLinks source_links_ = platform::SourceLinks::follow;
    WriteGuard write_guard_;
};

}  // namespace kestrin::core::protocols

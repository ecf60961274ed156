#pragma once
// SHA-256 of local files (lower-case hex) and the plain file-size query shared by the handlers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/transfer.hpp"
#include "platform/regular_file.hpp"

namespace kestrin::core {

// Streaming SHA-256 (OpenSSL EVP).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::span<const std::byte> data);
    void update(std::string_view data);
    // 64 lower-case hexadecimal digits; the object must not be used afterwards.
    [[nodiscard]] std::string hex_digest();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// SHA-256 of the file at `path`: SourceNotFound with the path text when its metadata
// cannot be read, Io when opening or reading fails or the path is not a regular file
// (a FIFO or a device is never read: it could block or never end). A stop requested
// while it reads ends it at the next piece with `protocols::transfer_stopped()`.
[[nodiscard]] std::expected<std::string, ProtocolError> calculate_file_checksum(
    std::string_view path, const std::stop_token& stop = {});

// A local file that could not be opened as a regular file, as the handlers report it:
// Io with the system error, or Io with the failure's own line ("{path} is not a
// regular file"), which is lasting whatever words the path holds; a destination that its
// check refused is DestinationInvalid with the refusal.
[[nodiscard]] ProtocolError source_open_error(const platform::OpenFailure& failure, std::string_view path);

// A local destination that could not be opened for writing: a symbolic link as its last
// component is DestinationInvalid naming it ("{path} is a symbolic link"), lasting; anything
// else as source_open_error says.
[[nodiscard]] ProtocolError destination_open_error(const platform::OpenFailure& failure,
                                                   std::string_view path);

// Opens a local source for reading as a regular file (see platform::open_regular_file).
[[nodiscard]] std::expected<platform::UniqueFd, ProtocolError> open_source_file(
    std::string_view path, platform::SourceLinks links = platform::SourceLinks::follow);

// Opens a local destination for writing as a regular file, created with `mode` when
// missing (see platform::open_destination_file): never waits on a FIFO or a device, and never
// writes through a symbolic link in the destination's place.
[[nodiscard]] std::expected<platform::UniqueFd, ProtocolError> open_destination_file(
    std::string_view path, unsigned mode, const platform::DestinationCheck& check = {});

// Length of the file at `path` (links followed); 0 when its metadata cannot be read.
[[nodiscard]] std::uint64_t local_file_size(std::string_view path);

}  // namespace kestrin::core

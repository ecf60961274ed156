#pragma once
// SHA-256 of local files (lower-case hex) and the plain file-size query shared by the handlers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/transfer.hpp"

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
// cannot be read, Io when opening or reading fails.
[[nodiscard]] std::expected<std::string, ProtocolError> calculate_file_checksum(std::string_view path);

// Length of the file at `path` (links followed); 0 when its metadata cannot be read.
[[nodiscard]] std::uint64_t local_file_size(std::string_view path);

}  // namespace kestrin::core

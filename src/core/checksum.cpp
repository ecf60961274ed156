/*
 * Computes a streamed SHA-256 of a local file and turns platform open failures into the handlers'
 * ProtocolError kinds. Sha256 keeps an OpenSSL digest context behind a pointer to Impl.
 * calculate_file_checksum first refuses cut paths and checks metadata, then opens the file through
 * open_source_file, feeds fixed-size reads to Sha256 and finishes once with hex_digest.
 * destination_open_error adds the symbolic-link case and hands every other failure to
 * source_open_error.
 */
#include "core/checksum.hpp"

#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/cut_path.hpp"
#include "core/protocols/protocol_handler.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace kestrin::core {
namespace {

// Lets unique_ptr release the context with EVP_MD_CTX_free, so the context goes away with the Impl
// that holds it.
struct EvpCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

struct Sha256::Impl {
    std::unique_ptr<EVP_MD_CTX, EvpCtxDeleter> ctx{EVP_MD_CTX_new()};
};

// The context is set up for SHA-256 here, so update can be called straight away; a moved-from
// object has a null impl_ and must not be used.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr);
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> data) {
    // An empty span is skipped, so its data pointer never reaches the digest.
    if (!data.empty()) EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size());
}

void Sha256::update(std::string_view data) {
    // Views the characters as bytes, so text and binary input share one path.
    update(std::as_bytes(std::span(data.data(), data.size())));
}

std::string Sha256::hex_digest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    // Finishes the context; each byte then becomes two digits, high nibble first, so 32 digest
    // bytes give 64 characters: 0xA7 gives "a7".
    EVP_DigestFinal_ex(impl_->ctx.get(), digest.data(), &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
}

std::expected<std::string, ProtocolError> calculate_file_checksum(std::string_view path,
                                                                  const std::stop_token& stop) {
    // A refused cut path returns its own error before the file system is touched.
    if (auto whole = refuse_cut_path(path, PathRole::source); !whole) {
        return std::unexpected(std::move(whole.error()));
    }
    const std::string p(path);
    // Unreadable metadata is reported as source-not-found with the path text, apart from the Io
    // errors of the open below.
    if (!platform::file_size(p)) return std::unexpected(ProtocolError::source_not_found(p));
    auto fd = open_source_file(p);
    if (!fd) return std::unexpected(std::move(fd.error()));
    platform::advise_sequential(*fd);
    Sha256 sha;
    // Streams the file; one larger read serves many of the digest's 8192-byte pieces.
    std::vector<std::byte> buffer(1 << 16);
    for (;;) {
        // The handlers' stopped error, spelled here from its text: this library sits below theirs.
        if (stop.stop_requested())
            return std::unexpected(
                ProtocolError::transfer_failed(std::string(protocols::kTransferStoppedText), ""));
        const auto n = platform::read_some(*fd, buffer);
        if (!n) return std::unexpected(ProtocolError::io(n.error()));
        // A zero-byte read ends the loop, so an empty file yields the digest of empty input.
        if (*n == 0) break;
        sha.update(std::span(buffer.data(), *n));
    }
    return sha.hex_digest();
}

ProtocolError source_open_error(const platform::OpenFailure& failure, std::string_view path) {
    // A system failure keeps its error code, a refusal becomes DestinationInvalid with its text,
    // and any other kind uses the failure's own line for the path.
    if (failure.kind == platform::OpenFailure::Kind::system) return ProtocolError::io(failure.error);
    if (failure.kind == platform::OpenFailure::Kind::refused)
        return ProtocolError::destination_invalid(failure.refusal);
    return ProtocolError::io(failure.text(std::filesystem::path(path)), "");
}

ProtocolError destination_open_error(const platform::OpenFailure& failure, std::string_view path) {
    if (failure.kind == platform::OpenFailure::Kind::link)
        return ProtocolError::destination_invalid(
            platform::to_utf8_lossy(std::filesystem::path(path).native()) + " is a symbolic link");
    return source_open_error(failure, path);
}

std::expected<platform::UniqueFd, ProtocolError> open_destination_file(
    std::string_view path, unsigned mode, const platform::DestinationCheck& check) {
    const std::filesystem::path p(path);
    auto fd = platform::open_destination_file(p, mode, check);
    if (!fd) return std::unexpected(destination_open_error(fd.error(), path));
    return std::move(*fd);
}

std::expected<platform::UniqueFd, ProtocolError> open_source_file(std::string_view path,
                                                                  platform::SourceLinks links) {
    const std::filesystem::path p(path);
    auto fd = platform::open_regular_file(p, links);
    if (!fd) return std::unexpected(source_open_error(fd.error(), path));
    return std::move(*fd);
}

std::uint64_t local_file_size(std::string_view path) {
    // Any metadata failure, a missing file included, reads as 0, the same as an empty file.
    return platform::file_size(std::filesystem::path(path)).value_or(0);
}

}  // namespace kestrin::core

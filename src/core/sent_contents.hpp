#pragma once
// Whether a source read through an open descriptor is still the version that was sent.
//
// Its length or modification time moving, or another file in its place, is a change of its
// contents. Its status-change time moving alone is only a hint: a chmod, a hard link added
// or removed, another version renamed over it move it too and leave every byte as it was
// (while a rewrite whose writer put the modification time back moves it as well). So then
// the contents decide: the bytes sent, kept as a digest while they were sent, against the
// source read again through the same descriptor.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>

#include "core/checksum.hpp"
#include "platform/file_status.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::core {

// The digest of the bytes of a source as they are handed on, in the order they are sent.
class SentContents {
  public:
    void add(std::span<const std::byte> bytes) { digest_.update(bytes); }
    // Adds `length` bytes of `fd` from `from` on, read through it (its position left alone):
    // the part of a resumed upload that an earlier attempt sent, as the file holds it now. A
    // file shorter than that fails with EIO, a stop asked meanwhile with ECANCELED.
    [[nodiscard]] std::expected<void, std::error_code> add_read(const platform::UniqueFd& fd,
                                                                std::uint64_t from, std::uint64_t length,
                                                                const std::stop_token& stop = {});
    // The digest; the object must not be added to afterwards.
    [[nodiscard]] std::string finish() { return digest_.hex_digest(); }

  private:
    Sha256 digest_;
};

// What became of a source since it was opened.
enum class SourceChange {
    none,       // every byte sent is what it holds now
    size,       // its length moved
    rewritten,  // its modification time moved, or the descriptor reaches another file
    contents,   // only its status-change time moved, and it holds other bytes than were sent
};

// The bytes sent: `length` bytes from `from` on, and how to learn their digest (asked only
// where the contents decide: a copy that has its bytes at hand reads them back then).
struct SentRange {
    std::uint64_t from = 0;
    std::uint64_t length = 0;
    std::function<std::expected<std::string, std::error_code>()> digest;
};

// The verdict on the source read through `fd` since it was `opened`, where `sent` says what
// was sent of it. Reads the source again only where its status-change time alone moved.
// `now`, when given, gets the source's status as the verdict found it.
[[nodiscard]] std::expected<SourceChange, std::error_code> source_change(const platform::UniqueFd& fd,
                                                                         const platform::FileStatus& opened,
                                                                         const SentRange& sent,
                                                                         platform::FileStatus* now = nullptr);

// The digest of `length` bytes of `fd` from `from` on, read through it (its position left
// alone); a file shorter than that fails with EIO.
[[nodiscard]] std::expected<std::string, std::error_code> digest_of_range(const platform::UniqueFd& fd,
                                                                          std::uint64_t from,
                                                                          std::uint64_t length);

}  // namespace kestrin::core

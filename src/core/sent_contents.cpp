/*
 * Decides whether a source opened for an upload still holds the bytes that were sent.
 * source_change compares the descriptor's current status with the status taken when it was opened.
 * Only when nothing but the status-change time moved does it re-hash the sent range through
 * digest_of_range, which reads it with SentContents::add_read.
 */
#include "core/sent_contents.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/file_io.hpp"

namespace kestrin::core {

std::expected<void, std::error_code> SentContents::add_read(const platform::UniqueFd& fd, std::uint64_t from,
                                                            std::uint64_t length,
                                                            const std::stop_token& stop) {
    // One reused 1 MiB buffer keeps memory fixed whatever the length; e.g. 2.5 MiB is read as
    // pieces of 1 MiB, 1 MiB and 0.5 MiB.
    constexpr std::size_t kPiece = 1 << 20;
    // A zero length adds nothing and allocates no buffer.
    if (length == 0) return {};
    const auto buffer = std::make_unique_for_overwrite<std::byte[]>(kPiece);
    std::uint64_t at = from;
    const std::uint64_t end = from + length;
    while (at < end) {
        // Checked before each piece, so a stop ends the read within one piece.
        if (stop.stop_requested())
            return std::unexpected(std::error_code(ECANCELED, std::generic_category()));
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, end - at));
        const auto got = platform::read_at(fd, std::span(buffer.get(), want), at);
        if (!got) return std::unexpected(got.error());
        // Zero bytes before `end` means the file ends inside the range; failing here keeps the
        // loop from spinning for ever.
        if (*got == 0) return std::unexpected(std::error_code(EIO, std::generic_category()));
        add(std::span<const std::byte>(buffer.get(), *got));
        at += *got;
    }
    return {};
}

std::expected<std::string, std::error_code> digest_of_range(const platform::UniqueFd& fd, std::uint64_t from,
                                                            std::uint64_t length) {
    SentContents contents;
    if (auto read = contents.add_read(fd, from, length); !read) return std::unexpected(read.error());
    return contents.finish();
}

std::expected<SourceChange, std::error_code> source_change(const platform::UniqueFd& fd,
                                                           const platform::FileStatus& opened,
                                                           const SentRange& sent, platform::FileStatus* now) {
    const auto status = platform::file_status(fd);
    if (!status) return std::unexpected(status.error());
    // Filled before any verdict, so the caller gets the status whichever case follows.
    if (now != nullptr) *now = *status;
    // Cheapest tests first: size, then identity and modification time; the status-change time
    // equal as well means unchanged without reading.
    if (status->size != opened.size) return SourceChange::size;
    if (!status->same_file(opened) || status->modified_ns != opened.modified_ns)
        return SourceChange::rewritten;
    if (status->status_changed_ns == opened.status_changed_ns) return SourceChange::none;
    // The sent digest is requested only on this path, so a callback that reads bytes back runs
    // only here.
    const auto was = sent.digest();
    if (!was) return std::unexpected(was.error());
    const auto held = digest_of_range(fd, sent.from, sent.length);
    if (!held) return std::unexpected(held.error());
    return *held == *was ? SourceChange::none : SourceChange::contents;
}

}  // namespace kestrin::core

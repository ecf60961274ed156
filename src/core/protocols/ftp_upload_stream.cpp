/*
 * Hands libcurl the file's bytes from `from` for `length` bytes, tracking how far it got, and
 * words the errors for a source that changed under the upload. Each read is capped at what
 * remains, so the stream never sends past the measured range. A read error or an early end of file
 * is kept in `error_` and ends the read with no count. Progress is reported in whole chunks below
 * the total; a throwing progress callback is kept and raised again by `rethrow_callback_error`
 * once libcurl has returned.
 */
#include "core/protocols/ftp_upload_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/protocols/ftp_handler.hpp"

namespace kestrin::core::protocols {

ProtocolError ftp_source_changed(std::uint64_t expected, std::uint64_t found) {
    return ProtocolError::transfer_failed(
        fmt::format("Source file changed during upload: {} bytes expected, {} found", expected, found), "");
}

ProtocolError ftp_source_rewritten(std::uint64_t size) {
    return ProtocolError::transfer_failed(
        fmt::format(
            "Source file changed during upload: rewritten while it was sent, its size unchanged at {} bytes",
            size),
        "");
}

ProtocolError ftp_source_contents_changed(std::uint64_t size) {
    return ProtocolError::transfer_failed(
        fmt::format("Source file changed during upload: its contents changed while it was sent, its size and "
                    "modification time unchanged at {} bytes",
                    size),
        "");
}

FtpUploadStream::FtpUploadStream(const platform::UniqueFd& file, std::uint64_t total, std::uint64_t from,
                                 std::uint64_t length, const ProgressCallback* handed, std::stop_token stop)
    : total_(total),
      start_(from),
      length_(length),
      pos_(from),
      remaining_(length),
      handed_(handed && *handed ? handed : nullptr),
      stop_(std::move(stop)),
      ahead_(file, 0, from, length) {}

std::optional<std::size_t> FtpUploadStream::read(std::span<std::byte> buffer) {
    // Caps the read at the bytes left: a 16384-byte buffer with 5000 left reads 5000; with none
    // left it returns 0.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
    if (want == 0) return 0;
    const auto read = ahead_.read(buffer.first(want), stop_);
    if (!read) {
        error_ = ProtocolError::io(read.error());
        return std::nullopt;
    }
    const std::size_t n = *read;
    if (n == 0) {
        // The file shrank since its size was read: stop rather than send short.
        error_ = ftp_source_changed(total_, pos_);
        return std::nullopt;
    }
    pos_ += static_cast<std::uint64_t>(n);
    remaining_ -= static_cast<std::uint64_t>(n);
    if (!report_handed()) return std::nullopt;
    return n;
}

void FtpUploadStream::rethrow_callback_error() {
    // Exchanged with null so the same exception is raised only once.
    if (callback_error_) std::rethrow_exception(std::exchange(callback_error_, nullptr));
}

// One progress call per whole chunk handed on since the send began, each below the total.
// False when the callback threw; the exception is raised again after libcurl returns.
bool FtpUploadStream::report_handed() {
    if (!handed_) return true;
    constexpr std::uint64_t unit = FtpHandler::kChunkSize;
    const std::uint64_t handed = pos_ - start_;
    try {
        // With start 0, total 20000 and 20000 handed, it reports 8192 and 16384; with total 16384,
        // only 8192, since the total comes from the handler after confirmation.
        while (reported_ + unit <= handed && start_ + reported_ + unit < total_) {
            reported_ += unit;
            (*handed_)(start_ + reported_, total_);
        }
    } catch (...) {
        // The exception must not cross libcurl's callback, so it is kept and the read stops.
        callback_error_ = std::current_exception();
        return false;
    }
    return true;
}

}  // namespace kestrin::core::protocols

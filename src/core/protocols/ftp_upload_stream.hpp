#pragma once
// The bytes of one STOR or APPE, read from the source file as libcurl asks for
// them: never past the length asked for, never short of it without an error, and
// with one progress report per whole chunk handed to the data connection. Their
// digest is kept as they go, so that the source can be held to what was sent.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stop_token>

#include "core/protocols/protocol_handler.hpp"
#include "core/read_ahead.hpp"
#include "core/sent_contents.hpp"
#include "core/transfer.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::core::protocols {

// The failure of an upload whose source changed size while it was sent.
[[nodiscard]] ProtocolError ftp_source_changed(std::uint64_t expected, std::uint64_t found);
// The source kept its length but was written to while it was sent (its modification time moved).
[[nodiscard]] ProtocolError ftp_source_rewritten(std::uint64_t size);
// The source kept its length and modification time, yet holds other bytes than were sent.
[[nodiscard]] ProtocolError ftp_source_contents_changed(std::uint64_t size);

class FtpUploadStream {
  public:
    // `length` bytes of `file` from `from` on; `total` is the file's size as measured.
    // `handed`, when given and not empty, hears of the bytes handed on in whole chunks
    // counted from `from`, each short of the total (the total is reported once the
    // server confirmed the upload), so that a failure later in the same command still
    // leaves a checkpoint. The file is read ahead on a thread of its own (see ReadAhead); a
    // resume (`from` past 0) counts the bytes before `from` in the digest too, as the file
    // holds them now. `stop` ends a wait for bytes read ahead.
    FtpUploadStream(const platform::UniqueFd& file, std::uint64_t total, std::uint64_t from,
                    std::uint64_t length, const ProgressCallback* handed, std::stop_token stop = {});

    [[nodiscard]] std::uint64_t length() const { return length_; }
    // Whether every byte was handed on.
    [[nodiscard]] bool finished() const { return remaining_ == 0; }
    // What was handed on, from the file's first byte, and its digest (once libcurl returned).
    [[nodiscard]] SentRange sent() { return ahead_.sent(); }

    // Fills the front of `buffer`: the count of bytes, 0 once every byte was handed on,
    // or nothing when the upload must be aborted (a read error, a file that shrank, or a
    // progress callback that threw).
    [[nodiscard]] std::optional<std::size_t> read(std::span<std::byte> buffer);

    // Why the stream ended the upload early, once libcurl returned.
    [[nodiscard]] const std::optional<ProtocolError>& error() const { return error_; }
    // Raises again what a progress callback threw inside libcurl's read call.
    void rethrow_callback_error();

  private:
    bool report_handed();

    std::uint64_t total_;
    std::uint64_t start_;
    std::uint64_t length_;
    std::uint64_t pos_;
    std::uint64_t remaining_;
    std::uint64_t reported_ = 0;
    const ProgressCallback* handed_;
    std::optional<ProtocolError> error_;
    std::exception_ptr callback_error_;
    std::stop_token stop_;
    ReadAhead ahead_;
};

}  // namespace kestrin::core::protocols

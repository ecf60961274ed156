#include "core/protocols/ftp_handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include "core/checksum.hpp"
#include "core/cut_path.hpp"
#include "core/protocols/failure.hpp"
#include "core/protocols/ftp_connection.hpp"
#include "core/protocols/ftp_upload_stream.hpp"
#include "core/sent_contents.hpp"
#include "platform/file_status.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::core::protocols {
namespace {

using LocalFile = platform::UniqueFd;

constexpr std::string_view kFtpLogTarget = log::target::kFtp;

bool has_control_char(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// Nothing that could change what the URL or a command means: no blanks or control characters,
// no character that ends the host part of a URL ("/", "?", "#", "\\") or adds user information
// ("@"). Everything else, internationalised names included, is left to the name resolver.
bool valid_host(std::string_view host) {
    if (host.empty()) return false;
    return std::none_of(host.begin(), host.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\';
    });
}

// Where a resume starts. Progress counts bytes sent, not bytes the server kept,
// so the remote size decides: the checkpoint when it matches; a shorter remote
// file is a prefix of what was sent and is appended to; anything else (no size,
// an empty file, more than was reported) is uploaded again from the start.
std::uint64_t resume_start(std::optional<std::uint64_t> remote, std::uint64_t checkpoint,
                           std::string_view destination) {
    if (remote && *remote == checkpoint) return checkpoint;
    if (remote && *remote > 0 && *remote < checkpoint) {
        log::get(kFtpLogTarget)
            ->debug("Remote size of '{}' is {}, short of the checkpoint {}; appending from there",
                    destination, *remote, checkpoint);
        return *remote;
    }
    log::get(kFtpLogTarget)
        ->debug("Remote size of '{}' is not the checkpoint {}; uploading from the start", destination,
                checkpoint);
    return 0;
}

// The upload's source, measured and open.
struct FtpUploadSource {
    LocalFile file;
    platform::FileStatus measured;  // through the descriptor, at the open
    std::uint64_t total = 0;
};

// The source must be whole, exist and hold at least the checkpoint's bytes. It is opened
// without waiting and checked to be a regular file (a folder, a FIFO or a device is refused
// here, before any connection), then measured through the descriptor: a file renamed into
// place meanwhile is measured as the file that is sent.
std::expected<FtpUploadSource, ProtocolError> open_ftp_source(std::string_view source,
                                                              std::optional<std::uint64_t> offset,
                                                              platform::SourceLinks links) {
    if (auto whole = refuse_cut_path(source, PathRole::source); !whole) return std::unexpected(whole.error());
    const std::string source_path(source);
    auto opened = open_source_file(source_path, links);
    if (!opened) {
        // A path that names nothing that can be looked at is a missing source; anything
        // else is the open's own failure.
        if (!platform::file_status(std::filesystem::path(source_path)))
            return std::unexpected(ProtocolError::source_not_found(source_path));
        return std::unexpected(std::move(opened.error()));
    }
    const auto status = platform::file_status(*opened);
    if (!status) return std::unexpected(ProtocolError::io(status.error()));
    const std::uint64_t total = status->size;
    if (offset && *offset > total) {
        return failed(fmt::format("Checkpoint offset {} exceeds file size {}", *offset, total), "");
    }
    return FtpUploadSource{std::move(*opened), *status, total};
}

// Every text that goes into a command or the URL, checked before anything is sent.
TransferResult refuse_unsafe_ftp_fields(const FtpHandler& handler, std::string_view destination) {
    if (has_forbidden_char(destination)) return failed("Remote path must not contain CR, LF or NUL");
    if (has_control_char(destination)) return failed("Remote path must not contain control characters");
    if (destination.empty()) return std::unexpected(ProtocolError::destination_invalid("empty remote path"));
    if (has_forbidden_char(handler.host())) return failed("Host must not contain CR, LF or NUL");
    if (!valid_host(handler.host())) {
        return failed(fmt::format("Failed to connect to {}:{}: Invalid address: {}", handler.host(),
                                  handler.port(), handler.host()),
                      "");
    }
    if (has_forbidden_char(handler.username())) return failed("User name must not contain CR, LF or NUL");
    if (handler.password() && has_forbidden_char(*handler.password()))
        return failed("Password must not contain CR, LF or NUL");
    return {};
}

// Where the upload starts: at the beginning, or where the remote file lets a resume start.
std::expected<std::uint64_t, ProtocolError> ftp_upload_start(FtpConnection& connection,
                                                             std::optional<std::uint64_t> offset,
                                                             std::string_view destination) {
    const std::uint64_t checkpoint = offset.value_or(0);
    if (checkpoint == 0) return 0;
    auto size = connection.remote_size();
    if (!size) return std::unexpected(size.error());
    return resume_start(*size, checkpoint, destination);
}

// One STOR (or APPE from the resume point) carries every remaining byte over one data
// connection, plain FTP and FTPS alike: a data connection per chunk would cost the server
// a session and the machine a socket in TIME_WAIT for every 8 KiB. What was sent: the range
// and its digest, which for a resume also covers the bytes an earlier attempt sent (as the
// file holds them at this attempt), so that a change there is seen too.
std::expected<SentRange, ProtocolError> send_ftp_upload(FtpConnection& connection, const LocalFile& file,
                                                        std::uint64_t start, std::uint64_t total,
                                                        const ProgressCallback& progress,
                                                        const std::stop_token& stop) {
    FtpUploadStream stream(file, total, start, total - start, &progress, stop);
    if (auto sent = connection.send(stream, start > 0); !sent)
        return std::unexpected(std::move(sent.error()));
    return stream.sent();
}

// The upload sends the file as it was measured; a file that grew meanwhile arrived cut short,
// and one written to meanwhile may have left the server neither the old bytes nor the new:
// neither is reported as sent. A status-change time that moved alone (a chmod, a hard link
// added or removed, a new version renamed over it) leaves it to the contents.
TransferResult refuse_changed_ftp_source(const LocalFile& file, const platform::FileStatus& measured,
                                         const SentRange& sent) {
    platform::FileStatus now;
    const auto change = source_change(file, measured, sent, &now);
    if (!change) return std::unexpected(ProtocolError::io(change.error()));
    switch (*change) {
        case SourceChange::none:
            return {};
        case SourceChange::size:
            return std::unexpected(ftp_source_changed(measured.size, now.size));
        case SourceChange::rewritten:
            return std::unexpected(ftp_source_rewritten(measured.size));
        case SourceChange::contents:
            return std::unexpected(ftp_source_contents_changed(measured.size));
    }
    return {};
}

// What the server holds after a confirmed upload must be the file's bytes: a data connection
// that ended early still gets 226, and an append from a size that was too small grows the
// remote file past the source. Either fails the attempt as temporary; the next one appends
// to what the server holds, or starts over where that is more than the checkpoint. A server
// that gives no size (or an answer that is not a plain number) leaves the upload unchecked,
// as before, and says so; one that answers "file unavailable" fails the attempt.
TransferResult check_remote_size(FtpConnection& connection, std::string_view destination, std::uint64_t total,
                                 bool appended) {
    const auto size = connection.remote_size();
    if (!size) return std::unexpected(size.error());
    const char* failure = appended ? "Failed to append to file" : "Failed to upload file";
    const auto& reply = connection.size_reply();
    if (!*size && connection.size_unavailable()) {
        // The server no longer shows the file it has just confirmed: not a server without SIZE.
        return std::unexpected(ProtocolError::temporary_transfer_failure(
            fmt::format("{} '{}': the server gave no size for it after the upload ([{}] {})", failure,
                        destination, reply->code, reply->text)));
    }
    if (!*size) {
        log::get(kFtpLogTarget)
            ->warn("The server gave no size for '{}' ({}); the uploaded length is not checked", destination,
                   reply ? fmt::format("[{}] {}", reply->code, reply->text) : std::string("no reply"));
        return {};
    }
    if (**size == total) return {};
    return std::unexpected(ProtocolError::temporary_transfer_failure(fmt::format(
        "{} '{}': the server holds {} bytes, the file has {}", failure, destination, **size, total)));
}

}  // namespace

FtpHandler::FtpHandler(std::string host, std::string username, std::optional<std::string> password,
                       std::uint16_t port, bool use_tls)
    : host_(std::move(host)),
      username_(std::move(username)),
      password_(std::move(password)),
      port_(port),
      use_tls_(use_tls) {}

std::unique_ptr<ProtocolHandler> FtpHandler::make_unique_handler(FtpHandler handler) {
    return std::make_unique<FtpHandler>(std::move(handler));
}

TransferResult FtpHandler::transfer(std::string_view source, std::string_view destination,
                                    const ProgressCallback& progress, BandwidthThrottle*,
                                    std::stop_token stop) const {
    return run(source, destination, progress, std::nullopt, std::move(stop));
}

TransferResult FtpHandler::transfer_from_checkpoint(std::string_view source, std::string_view destination,
                                                    const ProgressCallback& progress, BandwidthThrottle*,
                                                    std::uint64_t offset, std::stop_token stop) const {
    return run(source, destination, progress, offset, std::move(stop));
}

std::expected<std::string, ProtocolError> FtpHandler::calculate_checksum(std::string_view path,
                                                                         std::stop_token stop) const {
    return calculate_file_checksum(path, stop);
}

TransferResult FtpHandler::run(std::string_view source, std::string_view destination,
                               const ProgressCallback& progress, std::optional<std::uint64_t> offset,
                               std::stop_token stop) const {
    try {
        auto opened = open_ftp_source(source, offset, source_links_);
        if (!opened) return std::unexpected(std::move(opened.error()));
        const LocalFile& file = opened->file;
        const std::uint64_t total = opened->total;
        if (auto safe = refuse_unsafe_ftp_fields(*this, destination); !safe) return safe;

        log::get(kFtpLogTarget)
            ->debug("FTP{} upload of '{}' to '{}' on {}:{} as {}", use_tls_ ? "S" : "", source, destination,
                    host_, port_, username_);

        const FtpSettings settings{host_,          port_,    username_,        password_.value_or(""),
                                   use_tls_,       ca_file_, connect_timeout_, stall_timeout_,
                                   std::move(stop)};
        FtpConnection connection(settings, destination);
        if (auto connected = connection.open(); !connected) return connected;
        const auto start = ftp_upload_start(connection, offset, destination);
        if (!start) return std::unexpected(start.error());
        const auto sent = send_ftp_upload(connection, file, *start, total, progress, settings.stop);
        if (!sent) return std::unexpected(sent.error());
        if (auto whole = refuse_changed_ftp_source(file, opened->measured, *sent); !whole) return whole;
        if (auto held = check_remote_size(connection, destination, total, *start > 0); !held) return held;
        if (progress) progress(total, total);
        return {};
    } catch (const std::exception& e) {
        return failed(fmt::format("Blocking task error: {}", e.what()));
    } catch (...) {
        return failed("Blocking task error: unknown failure");
    }
}

}  // namespace kestrin::core::protocols

#include "core/protocols/sftp_handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <span>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/checksum.hpp"
#include "core/cut_path.hpp"
#include "core/local_path.hpp"
#include "core/protocols/failure.hpp"
#include "core/protocols/sftp_connection.hpp"
#include "core/read_ahead.hpp"
#include "core/sent_contents.hpp"
#include "core/throttle.hpp"
#include "platform/file_io.hpp"
#include "platform/file_status.hpp"
#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/os_error.hpp"
#include "platform/regular_file.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::core::protocols {
namespace {

using LocalFile = platform::UniqueFd;

constexpr std::string_view kSftpLogTarget = log::target::kSftp;
constexpr long kFileMode = 0644;

using platform::last_os_error;

std::expected<void, ProtocolError> check_fields(const sftp::ConnectionSettings& s,
                                                std::string_view remote_path) {
    if (has_forbidden_char(remote_path)) return failed("Remote path must not contain CR, LF or NUL");
    if (has_forbidden_char(s.host)) return failed("Host must not contain CR, LF or NUL");
    if (has_forbidden_char(s.username)) return failed("User name must not contain CR, LF or NUL");
    if (s.password && has_forbidden_char(*s.password)) {
        return failed("Password or passphrase must not contain CR, LF or NUL");
    }
    return {};
}

// Takes up to `size` of the next bytes read ahead, stopping early only at the end of the file.
std::expected<std::size_t, ProtocolError> take_read_ahead(ReadAhead& ahead, char* buffer, std::size_t size,
                                                          const std::stop_token& stop) {
    std::size_t got = 0;
    while (got < size) {
        auto n = ahead.read(std::as_writable_bytes(std::span(buffer + got, size - got)), stop);
        if (!n)
            return std::unexpected(stop.stop_requested() ? transfer_stopped() : ProtocolError::io(n.error()));
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

// Failure of a libssh2 call on an open connection: the description is taken first,
// then the connection is given up so that its teardown does not wait on the server.
std::unexpected<ProtocolError> ssh_failed(sftp::Connection& c, std::string_view prefix) {
    const std::string cause = c.last_error();
    c.abandon();
    return failed(std::string(prefix), cause);
}

// The upload sends the file as it was measured; a file that changed meanwhile must not be
// reported as sent: its length, or its modification time, moved, or (where only its
// status-change time moved: a chmod, a hard link, a new version renamed over it) it holds
// other bytes than were sent.
// `acked`: the end of what the server acknowledged.
TransferResult refuse_changed_sftp_source(sftp::Connection& c, const LocalFile& fd,
                                          const platform::FileStatus& measured, std::uint64_t acked,
                                          const SentRange& sent) {
    const std::uint64_t total = measured.size;
    platform::FileStatus now;
    const auto change = source_change(fd, measured, sent, &now);
    if (!change) return std::unexpected(ProtocolError::io(change.error()));
    if (acked != total || *change == SourceChange::size) {
        c.abandon();
        return failed(fmt::format("Source file changed during transfer: {} bytes at start, {} bytes now",
                                  total, now.size),
                      "");
    }
    if (*change == SourceChange::none) return {};
    c.abandon();
    if (*change == SourceChange::rewritten)
        return failed(fmt::format("Source file changed during transfer: rewritten while it was sent, "
                                  "its size unchanged at {} bytes",
                                  total),
                      "");
    return failed(fmt::format("Source file changed during transfer: its contents changed while it was sent, "
                              "its size and modification time unchanged at {} bytes",
                              total),
                  "");
}

// Streams the local file from `start` to `total` into the open remote file, whose
// position is already `start`. The 8192-byte chunk is the unit of pacing and of
// progress reports; a chunk is reported once the server has acknowledged all of it.
//
// Underneath, libssh2 is handed everything granted but not yet acknowledged in one
// call, so that it keeps many write requests in flight. It must be given the bytes it
// has sent but not seen acknowledged again at the start of the next call, so the
// buffer slides: when less than one I/O buffer is left ahead of the acknowledged
// point, the rest moves to the front and the file fills up the space behind it. The
// pipeline thus never runs dry in the middle of a file.
TransferResult stream_upload(sftp::Connection& c, LIBSSH2_SFTP_HANDLE* remote, const LocalFile& fd,
                             std::uint64_t start, const platform::FileStatus& measured,
                             BandwidthThrottle& limiter, const ProgressCallback& progress,
                             const std::stop_token& stop) {
    const std::uint64_t total = measured.size;
    constexpr std::uint64_t chunk_size = SftpHandler::kChunkSize;
    constexpr std::size_t capacity = 2 * SftpHandler::kIoBufferSize;
    const auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    std::uint64_t buffer_start = start;  // file offset of buffer[0]
    std::uint64_t buffer_end = start;    // file offset just past the bytes read
    std::uint64_t granted = start;       // paced up to here
    std::uint64_t acked = start;         // acknowledged by the server up to here
    std::uint64_t reported = start;
    bool source_ended = false;
    // Read and hashed ahead on a thread of its own; a resume counts what an earlier attempt
    // sent too, as the file holds it at this attempt: a change there shows as well.
    ReadAhead ahead(fd, 0, start, total - start);
    while (acked < total) {
        if (stop.stop_requested()) return std::unexpected(transfer_stopped());
        if (!source_ended && buffer_end < total && buffer_end - acked <= SftpHandler::kIoBufferSize) {
            const auto keep = static_cast<std::size_t>(buffer_end - acked);
            std::memmove(buffer.get(), buffer.get() + (acked - buffer_start), keep);
            buffer_start = acked;
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(capacity - keep, total - buffer_end));
            auto got = take_read_ahead(ahead, buffer.get() + keep, want, stop);
            if (!got) return std::unexpected(got.error());
            if (*got < want) source_ended = true;  // the file is shorter than measured
            buffer_end += *got;
        }
        while (granted < buffer_end) {
            const std::uint64_t chunk = std::min(chunk_size, total - granted);
            if (granted + chunk > buffer_end) break;
            if (!limiter.try_acquire(chunk)) {
                // Send what is granted before sleeping, so that the bytes leave at
                // the paced rate rather than in bursts.
                if (granted > acked) break;
                if (!limiter.acquire(chunk, stop)) return std::unexpected(transfer_stopped());
            }
            granted += chunk;
        }
        if (granted == acked) {
            if (source_ended) break;
            continue;
        }
        const ssize_t rc = libssh2_sftp_write(remote, buffer.get() + (acked - buffer_start), granted - acked);
        if (rc < 0) return ssh_failed(c, "Failed to write data: ");
        if (rc == 0) {
            c.abandon();
            return failed("Failed to write data: failed to write whole buffer");
        }
        acked += static_cast<std::uint64_t>(rc);
        while (reported < acked) {
            const std::uint64_t chunk_end = std::min(reported + chunk_size, total);
            if (chunk_end > acked) break;
            reported = chunk_end;
            if (progress) progress(reported, total);
        }
    }
    return refuse_changed_sftp_source(c, fd, measured, acked, ahead.sent());
}

TransferResult close_remote(sftp::Connection& c, sftp::HandlePtr& handle) {
    if (libssh2_sftp_close_handle(handle.release()) != 0)
        return ssh_failed(c, "Failed to close remote file: ");
    return {};
}

// Runs the part of an operation that talks to the server; an unexpected fault in it
// (an exception from the progress callback, memory) ends the operation with an error.
template <typename F>
auto blocking_step(F&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const std::exception& e) {
        return failed(std::string("Blocking task error: ") + e.what());
    } catch (...) {
        return failed("Blocking task error: unknown exception");
    }
}

// Opens a connection and runs `step` on it. The settings' stop reaches the name lookup,
// the TCP connect and the set-up; once the connection is open it abandons it, so that a
// libssh2 call waiting on the server returns. A step it cut short fails as stopped,
// whatever libssh2 made of the closed socket.
template <typename Step>
auto on_stoppable_connection(const sftp::ConnectionSettings& s, Step&& step)
    -> decltype(step(std::declval<sftp::Connection&>())) {
    const std::stop_token& stop = s.stop;
    if (stop.stop_requested()) return std::unexpected(transfer_stopped());
    auto conn = sftp::Connection::open(s);
    if (!conn) return std::unexpected(stop.stop_requested() ? transfer_stopped() : std::move(conn.error()));
    sftp::Connection& c = *conn;
    // Deregistered before the connection goes: the callback never outlives the socket.
    const std::stop_callback abandon_on_stop(stop, [&c] { c.abandon(); });
    auto result = step(c);
    if (!result && stop.stop_requested()) return std::unexpected(transfer_stopped());
    return result;
}

struct PullResult {
    std::uint64_t bytes = 0;
    std::uint64_t remote_size = 0;
};

}  // namespace

std::optional<std::string> init_ssh_library() {
    static const int rc = libssh2_init(0);
    if (rc == 0) return std::nullopt;
    return fmt::format("libssh2_init failed with code {}", rc);
}

SftpHandler::SftpHandler(std::string host, std::string username, std::optional<std::string> password,
                         std::optional<std::filesystem::path> private_key_path, std::uint16_t port)
    : host_(std::move(host)),
      username_(std::move(username)),
      password_(std::move(password)),
      private_key_path_(std::move(private_key_path)),
      port_(port) {
    // A failure is given by each connection the handler opens.
    static_cast<void>(init_ssh_library());
}

std::unique_ptr<ProtocolHandler> SftpHandler::make_unique_handler(SftpHandler handler) {
    return std::make_unique<SftpHandler>(std::move(handler));
}

std::filesystem::path SftpHandler::known_hosts_file() const {
    if (known_hosts_file_) return *known_hosts_file_;
    return platform::home_dir_as_set() / ".ssh" / "known_hosts";
}

namespace {

sftp::ConnectionSettings settings_of(const SftpHandler& h, std::chrono::milliseconds connect_timeout,
                                     std::chrono::milliseconds stall_timeout, std::stop_token stop) {
    return {h.host(),       h.username(),         h.password(),    h.private_key_path(),
            h.port(),       h.known_hosts_file(), connect_timeout, stall_timeout,
            std::move(stop)};
}

std::uint64_t limit_of(const BandwidthThrottle* throttle) {
    return throttle != nullptr ? throttle->limit() : BandwidthThrottle::unlimited;
}

// Opens the upload source without waiting; a folder, a FIFO or a device is refused
// here, before any connection.
std::expected<LocalFile, ProtocolError> open_source(const std::string& path, platform::SourceLinks links) {
    auto opened = open_source_file(path, links);
    if (opened) platform::advise_sequential(*opened);
    return opened;
}

TransferResult upload_blocking(sftp::Connection& c, const std::string& remote_path, const LocalFile& fd,
                               const platform::FileStatus& measured, std::uint64_t offset,
                               std::uint64_t limit, const ProgressCallback& progress,
                               const std::stop_token& stop) {
    const std::uint64_t total = measured.size;
    const auto path_len = static_cast<unsigned int>(remote_path.size());

    std::optional<std::uint64_t> remote_size;
    sftp::HandlePtr handle;
    if (offset == 0) {
        // A new remote file gets the source's read, write and execute bits, as OpenSSH's
        // own clients give them: a private file stays private on the server.
        const long mode = static_cast<long>(measured.permissions() & 0777u);
        handle.reset(libssh2_sftp_open_ex(c.sftp(), remote_path.c_str(), path_len,
                                          LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, mode,
                                          LIBSSH2_SFTP_OPENFILE));
        if (!handle) return ssh_failed(c, fmt::format("Failed to create remote file '{}': ", remote_path));
    } else {
        handle.reset(libssh2_sftp_open_ex(c.sftp(), remote_path.c_str(), path_len, LIBSSH2_FXF_WRITE,
                                          kFileMode, LIBSSH2_SFTP_OPENFILE));
        if (!handle) return ssh_failed(c, fmt::format("Failed to open remote file '{}': ", remote_path));
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        if (libssh2_sftp_fstat_ex(handle.get(), &attrs, 0) != 0) {
            return ssh_failed(c, "Failed to stat remote file: ");
        }
        if ((attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0) {
            remote_size = attrs.filesize;
            if (*remote_size < offset) {
                c.abandon();
                return failed(fmt::format("Remote file size {} is less than checkpoint offset {}",
                                          *remote_size, offset),
                              "");
            }
        }
        // Continue exactly where the checkpoint says, never from the start.
        libssh2_sftp_seek64(handle.get(), offset);
    }

    BandwidthThrottle limiter(limit);
    if (auto sent = stream_upload(c, handle.get(), fd, offset, measured, limiter, progress, stop); !sent)
        return sent;

    // A remote file longer than the source (an older, longer file under the same
    // name) would otherwise keep its old tail behind the resumed bytes.
    if (remote_size && *remote_size > total) {
        LIBSSH2_SFTP_ATTRIBUTES cut{};
        cut.flags = LIBSSH2_SFTP_ATTR_SIZE;
        cut.filesize = total;
        if (libssh2_sftp_fstat_ex(handle.get(), &cut, 1) != 0) {
            return ssh_failed(c, "Failed to truncate remote file: ");
        }
    }
    return close_remote(c, handle);
}

std::expected<PullResult, ProtocolError> download_blocking(sftp::Connection& c,
                                                           const std::string& remote_path,
                                                           const std::string& local_path, std::uint64_t limit,
                                                           const WriteGuard& guard,
                                                           const std::stop_token& stop) {
    const sftp::HandlePtr handle(libssh2_sftp_open_ex(c.sftp(), remote_path.c_str(),
                                                      static_cast<unsigned int>(remote_path.size()),
                                                      LIBSSH2_FXF_READ, kFileMode, LIBSSH2_SFTP_OPENFILE));
    if (!handle) return ssh_failed(c, fmt::format("Failed to open remote file '{}': ", remote_path));
    PullResult result;
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (libssh2_sftp_fstat_ex(handle.get(), &attrs, 0) != 0)
        return ssh_failed(c, "Failed to stat remote file: ");
    if ((attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0) result.remote_size = attrs.filesize;

    // Missing folders are made, as a local copy makes them.
    if (auto folders = make_destination_folders(local_path); !folders) {
        c.abandon();
        return failed(fmt::format("Failed to create local file '{}': ", local_path),
                      os_error_text(folders.error()));
    }
    // Never waits on a FIFO or a device in the file's place: that is refused for good.
    auto opened = platform::open_destination_file(
        local_path, 0666, [&](const platform::DestinationAt& at) { return guard.refusal(at, local_path); });
    if (!opened) {
        c.abandon();
        const platform::OpenFailure& failure = opened.error();
        if (failure.kind != platform::OpenFailure::Kind::system) {
            return std::unexpected(destination_open_error(failure, local_path));
        }
        return failed(fmt::format("Failed to create local file '{}': ", local_path),
                      os_error_text(failure.error));
    }
    LocalFile out = std::move(*opened);

    BandwidthThrottle limiter(limit);
    const auto buffer = std::make_unique_for_overwrite<char[]>(SftpHandler::kIoBufferSize);
    for (;;) {
        if (stop.stop_requested()) return std::unexpected(transfer_stopped());
        const ssize_t rc = libssh2_sftp_read(handle.get(), buffer.get(), SftpHandler::kIoBufferSize);
        if (rc < 0) return ssh_failed(c, "Failed to read remote data: ");
        if (rc == 0) break;
        const auto n = static_cast<std::size_t>(rc);
        for (std::size_t done = 0; done < n; done += SftpHandler::kChunkSize) {
            if (!limiter.acquire(std::min(SftpHandler::kChunkSize, n - done), stop))
                return std::unexpected(transfer_stopped());
        }
        for (std::size_t off = 0; off < n;) {
            const auto w = platform::write_some(out, std::as_bytes(std::span(buffer.get() + off, n - off)));
            if (!w || *w == 0) {
                const std::string os = !w ? os_error_text(w.error()) : "failed to write whole buffer";
                c.abandon();
                return failed("Failed to write local data: ", os);
            }
            off += *w;
        }
        result.bytes += n;
    }
    if (out.close() != 0) {
        const std::string os = os_error_text(last_os_error());
        c.abandon();
        return failed("Failed to write local data: ", os);
    }
    return result;
}

}  // namespace

TransferResult SftpHandler::transfer(std::string_view source_text, std::string_view destination_text,
                                     const ProgressCallback& progress, BandwidthThrottle* throttle,
                                     std::stop_token stop) const {
    const std::string source(source_text);
    const std::string destination(destination_text);
    const auto settings = settings_of(*this, connect_timeout_, stall_timeout_, stop);
    if (core::is_local_path(source)) {
        // Opened first, then measured through the descriptor: a file renamed into place
        // between a look-up by name and the open would be measured as one file and sent as another.
        auto opened = open_source(source, source_links_);
        if (!opened) {
            if (const auto st = platform::file_status(source); !st)
                return std::unexpected(ProtocolError::io(st.error()));
            return std::unexpected(std::move(opened.error()));
        }
        const LocalFile file = std::move(*opened);
        const auto measured = platform::file_status(file);
        if (!measured) return std::unexpected(ProtocolError::io(measured.error()));
        if (auto ok = check_fields(settings, destination); !ok) return std::unexpected(ok.error());
        return blocking_step([&] {
            return on_stoppable_connection(settings, [&](sftp::Connection& c) {
                return upload_blocking(c, destination, file, *measured, 0, limit_of(throttle), progress,
                                       stop);
            });
        });
    }

    // Not a local file: the source names a file on the server. Downloads report no
    // progress: a count saved from one would make the next attempt a resumed upload.
    if (auto ok = check_fields(settings, source); !ok) return std::unexpected(ok.error());
    if (auto whole = refuse_cut_path(destination, PathRole::destination); !whole) return whole;
    auto pulled = blocking_step([&] {
        return on_stoppable_connection(settings, [&](sftp::Connection& c) {
            return download_blocking(c, source, destination, limit_of(throttle), write_guard_, stop);
        });
    });
    if (!pulled) return std::unexpected(pulled.error());
    log::get(kSftpLogTarget)
        ->info("SFTP pull completed: {} bytes (remote size: {})", pulled->bytes, pulled->remote_size);
    return {};
}

TransferResult SftpHandler::transfer_from_checkpoint(std::string_view source_text,
                                                     std::string_view destination_text,
                                                     const ProgressCallback& progress,
                                                     BandwidthThrottle* throttle, std::uint64_t offset,
                                                     std::stop_token stop) const {
    if (auto whole = refuse_cut_path(source_text, PathRole::source); !whole) return whole;
    const std::string source(source_text);
    const std::string destination(destination_text);
    auto opened = open_source(source, source_links_);
    if (!opened) {
        if (!platform::file_status(source)) return std::unexpected(ProtocolError::source_not_found(source));
        return std::unexpected(std::move(opened.error()));
    }
    const LocalFile file = std::move(*opened);
    const auto measured = platform::file_status(file);
    if (!measured) return std::unexpected(ProtocolError::io(measured.error()));
    if (measured->size < offset)
        return failed(fmt::format("Checkpoint offset {} exceeds file size {}", offset, measured->size), "");
    const auto settings = settings_of(*this, connect_timeout_, stall_timeout_, stop);
    if (auto ok = check_fields(settings, destination); !ok) return std::unexpected(ok.error());
    return blocking_step([&] {
        return on_stoppable_connection(settings, [&](sftp::Connection& c) {
            return upload_blocking(c, destination, file, *measured, offset, limit_of(throttle), progress,
                                   stop);
        });
    });
}

std::expected<std::string, ProtocolError> SftpHandler::calculate_checksum(std::string_view path,
                                                                          std::stop_token stop) const {
    return calculate_file_checksum(path, stop);
}

std::expected<std::uint64_t, ProtocolError> SftpHandler::get_file_size(std::string_view path_text,
                                                                       std::stop_token stop) const {
    const std::string path(path_text);
    if (core::is_local_path(path)) {
        const auto st = platform::file_status(path);
        if (!st) return std::unexpected(ProtocolError::io(st.error()));
        return st->size;
    }
    const auto settings = settings_of(*this, connect_timeout_, stall_timeout_, stop);
    if (auto ok = check_fields(settings, path); !ok) return std::unexpected(ok.error());
    return blocking_step([&] {
        return on_stoppable_connection(
            settings, [&](sftp::Connection& c) -> std::expected<std::uint64_t, ProtocolError> {
                LIBSSH2_SFTP_ATTRIBUTES attrs{};
                if (libssh2_sftp_stat_ex(c.sftp(), path.c_str(), static_cast<unsigned int>(path.size()),
                                         LIBSSH2_SFTP_STAT, &attrs) != 0) {
                    return ssh_failed(c, "Failed to stat remote file: ");
                }
                return (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0 ? attrs.filesize : 0;
            });
    });
}

std::expected<std::string, ProtocolError> SftpHandler::calculate_remote_checksum(std::string_view path_text,
                                                                                 std::stop_token stop) const {
    const std::string path(path_text);
    const auto settings = settings_of(*this, connect_timeout_, stall_timeout_, stop);
    if (auto ok = check_fields(settings, path); !ok) return std::unexpected(ok.error());
    return blocking_step([&] {
        return on_stoppable_connection(
            settings, [&](sftp::Connection& c) -> std::expected<std::string, ProtocolError> {
                const sftp::HandlePtr handle(
                    libssh2_sftp_open_ex(c.sftp(), path.c_str(), static_cast<unsigned int>(path.size()),
                                         LIBSSH2_FXF_READ, kFileMode, LIBSSH2_SFTP_OPENFILE));
                if (!handle) return ssh_failed(c, fmt::format("Failed to open remote file '{}': ", path));
                Sha256 hash;
                const auto buffer = std::make_unique_for_overwrite<char[]>(kIoBufferSize);
                for (;;) {
                    if (stop.stop_requested()) return std::unexpected(transfer_stopped());
                    const ssize_t rc = libssh2_sftp_read(handle.get(), buffer.get(), kIoBufferSize);
                    if (rc < 0) return ssh_failed(c, "Failed to read remote data: ");
                    if (rc == 0) break;
                    hash.update(std::string_view(buffer.get(), static_cast<std::size_t>(rc)));
                }
                return hash.hex_digest();
            });
    });
}

}  // namespace kestrin::core::protocols

#include "core/protocols/ftp_handler.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>

#include "core/checksum.hpp"
#include "core/curl_library.hpp"
#include "core/cut_path.hpp"
#include "core/protocols/failure.hpp"
#include "core/protocols/ftp_error_text.hpp"
#include "platform/file_io.hpp"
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

// Every byte but letters, digits, "-", "_" and "~" percent-encoded, so that
// libcurl neither splits the path at "/" nor removes "." and ".." segments:
// the server receives the destination text exactly.
std::string encode_path(std::string_view path) {
    std::string out;
    out.reserve(path.size() * 3);
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out += fmt::format("%{:02X}", u);
        }
    }
    return out;
}

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;
struct CurlMultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiCleanup>;

// Longest sleep between two turns of the transfer loop. libcurl 7.88 sometimes
// starts a passive data connection only at its next wake-up, which its own
// blocking loop puts a whole second away; a short turn also lets a stop request
// be seen while the server sends nothing.
constexpr int kPollIntervalMs = 5;

// Where the control connection is; it decides which phrase a failure gets.
enum class Phase { Connecting, Securing, LoggingIn, Ready };

// What one data connection stores or appends.
enum class Operation { Store, Append, Size };

struct Settings {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string password;
    bool use_tls = false;
    std::optional<std::filesystem::path> ca_file;
    std::chrono::milliseconds connect_timeout{};
    std::chrono::milliseconds stall_timeout{};
    // Seen by the transfer loop and by libcurl's progress and read callbacks, which abort
    // the request under way.
    std::stop_token stop;
};

// An IPv6 address goes into the URL in brackets.
std::string ftp_url_host(const std::string& host) {
    return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

// The first failure of a run of settings. Every setting is still made; the first
// failure is the one reported.
struct FtpSetoptFailure {
    CURLcode code = CURLE_OK;
    void keep(CURLcode result) {
        if (code == CURLE_OK) code = result;
    }
};

// One control connection: a libcurl easy handle whose connection is reused by
// every store, append and size query of the transfer.
class Connection {
  public:
    Connection(const Settings& settings, std::string_view destination, const LocalFile& file,
               std::uint64_t total)
        : settings_(settings), destination_(destination), file_(file), total_(total) {}

    [[nodiscard]] std::expected<void, ProtocolError> open() {
        curl_.reset(curl_easy_init());
        multi_.reset(curl_multi_init());
        if (!curl_ || !multi_) return failed("Blocking task error: cannot create a libcurl handle");
        url_ = fmt::format("ftp://{}:{}/{}", ftp_url_host(settings_.host), settings_.port,
                           encode_path(destination_));

        FtpSetoptFailure set;
        set_connection_options(set);
        set_hook_options(set);
        set_tls_options(set);
        if (set.code != CURLE_OK) {
            if (settings_.use_tls)
                return failed(
                    fmt::format("Failed to create TLS connector: {}", curl_easy_strerror(set.code)));
            return failed(fmt::format("Failed to connect to {}:{}: ", settings_.host, settings_.port),
                          curl_easy_strerror(set.code));
        }
        return {};
    }

    // STOR (append false) or APPE of `length` bytes of the file from `from` on,
    // over a data connection of its own. `handed`, when given, hears of the bytes
    // handed to the connection in whole chunks counted from `from`, short of the
    // total: a failure later in the same command then still leaves a checkpoint.
    [[nodiscard]] std::expected<void, ProtocolError> send(std::uint64_t from, std::uint64_t length,
                                                          bool append,
                                                          const ProgressCallback* handed = nullptr) {
        CURL* c = curl_.get();
        pos_ = from;
        remaining_ = length;
        send_start_ = from;
        reported_ = 0;
        handed_progress_ = handed && *handed ? handed : nullptr;
        curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_APPEND, append ? 1L : 0L);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
        const CURLcode code = perform();
        handed_progress_ = nullptr;
        if (callback_error_) std::rethrow_exception(std::exchange(callback_error_, nullptr));
        if (stopped()) return std::unexpected(transfer_stopped());
        if (read_error_) return std::unexpected(*read_error_);
        if (code != CURLE_OK)
            return std::unexpected(error(code, append ? Operation::Append : Operation::Store));
        return {};
    }

    // The remote file's size (SIZE); nothing when the server does not give one
    // (no such file, or SIZE refused).
    [[nodiscard]] std::expected<std::optional<std::uint64_t>, ProtocolError> remote_size() {
        CURL* c = curl_.get();
        curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        const CURLcode code = perform();
        curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
        if (stopped()) return std::unexpected(transfer_stopped());
        if (code == CURLE_OK) {
            curl_off_t size = -1;
            if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) == CURLE_OK && size >= 0) {
                return static_cast<std::uint64_t>(size);
            }
            return std::nullopt;
        }
        // The server answered but gave no size: treated as "not the checkpoint".
        if (phase_ == Phase::Ready &&
            (code == CURLE_REMOTE_FILE_NOT_FOUND || code == CURLE_FTP_COULDNT_RETR_FILE ||
             code == CURLE_REMOTE_ACCESS_DENIED || code == CURLE_WEIRD_SERVER_REPLY ||
             code == CURLE_FTP_WEIRD_SERVER_REPLY)) {
            return std::nullopt;
        }
        return std::unexpected(error(code, Operation::Size));
    }

    // Whether a stop request was made: what a request aborted for it ends with.
    [[nodiscard]] bool stopped() const { return settings_.stop.stop_requested(); }

  private:
    // The server, the account, and how commands and data go.
    void set_connection_options(FtpSetoptFailure& set) {
        CURL* c = curl_.get();
        const long stall_s =
            std::max<long>(1, static_cast<long>((settings_.stall_timeout.count() + 999) / 1000));
        set.keep(curl_easy_setopt(c, CURLOPT_URL, url_.c_str()));
        set.keep(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp"));
        set.keep(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
        set.keep(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_));
        set.keep(curl_easy_setopt(c, CURLOPT_USERNAME, settings_.username.c_str()));
        set.keep(curl_easy_setopt(c, CURLOPT_PASSWORD, settings_.password.c_str()));
        // Passive mode with PASV (not EPSV); the data connection goes to the
        // control connection's peer whatever address the 227 reply names.
        set.keep(curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 0L));
        set.keep(curl_easy_setopt(c, CURLOPT_FTP_USE_EPRT, 0L));
        set.keep(curl_easy_setopt(c, CURLOPT_FTP_SKIP_PASV_IP, 1L));
        // The remote path goes unchanged into STOR/APPE; no CWD.
        set.keep(curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD)));
        // Binary (TYPE I): a server in ASCII mode must not change a byte.
        set.keep(curl_easy_setopt(c, CURLOPT_TRANSFERTEXT, 0L));
        set.keep(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                                  static_cast<long>(settings_.connect_timeout.count())));
        set.keep(curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, stall_s));
    }

    // The hooks through which libcurl reports progress, replies and commands, and reads the file.
    void set_hook_options(FtpSetoptFailure& set) {
        CURL* c = curl_.get();
        // Stalls are timed by the progress hook: libcurl's own low-speed check
        // averages over several seconds before it notices anything.
        set.keep(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
        set.keep(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Connection::on_progress));
        set.keep(curl_easy_setopt(c, CURLOPT_XFERINFODATA, this));
        set.keep(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Connection::on_reply));
        set.keep(curl_easy_setopt(c, CURLOPT_HEADERDATA, this));
        // The debug hook only watches command names to know the phase; curl's
        // own verbose text (which would show PASS) goes nowhere.
        set.keep(curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &Connection::on_debug));
        set.keep(curl_easy_setopt(c, CURLOPT_DEBUGDATA, this));
        set.keep(curl_easy_setopt(c, CURLOPT_VERBOSE, 1L));
        // Nothing is downloaded; the size query's pseudo headers are dropped.
        set.keep(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Connection::on_write));
        set.keep(curl_easy_setopt(c, CURLOPT_READFUNCTION, &Connection::on_read));
        set.keep(curl_easy_setopt(c, CURLOPT_READDATA, this));
    }

    // FTPS asks TLS of the control and data connections, peer and host name verified;
    // plain FTP asks none.
    void set_tls_options(FtpSetoptFailure& set) {
        CURL* c = curl_.get();
        if (!settings_.use_tls) {
            set.keep(curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE)));
            return;
        }
        set.keep(curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)));
        set.keep(curl_easy_setopt(c, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS)));
        set.keep(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
        set.keep(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
        if (settings_.ca_file) set.keep(curl_easy_setopt(c, CURLOPT_CAINFO, settings_.ca_file->c_str()));
    }

    CURLcode perform() {
        errbuf_[0] = '\0';
        stalled_ = false;
        last_moved_ = 0;
        last_move_time_ = std::chrono::steady_clock::now();
        // The multi handle keeps the control connection between performs.
        if (curl_multi_add_handle(multi_.get(), curl_.get()) != CURLM_OK) return CURLE_FAILED_INIT;
        CURLcode result = CURLE_OK;
        int running = 1;
        while (running > 0) {
            // Also between callbacks: a server that sends nothing calls none of them soon.
            if (stopped()) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (running > 0 &&
                curl_multi_poll(multi_.get(), nullptr, 0, kPollIntervalMs, nullptr) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl_.get()) result = msg->data.result;
        }
        curl_multi_remove_handle(multi_.get(), curl_.get());
        return result;
    }

    // Ends a perform that a stop request cut short, or in which no byte moved for the
    // stall time-out.
    static int on_progress(void* self_ptr, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                           curl_off_t ulnow) {
        (void)dltotal;
        (void)ultotal;
        auto* self = static_cast<Connection*>(self_ptr);
        if (self->stopped()) return 1;
        const auto now = std::chrono::steady_clock::now();
        const curl_off_t moved = dlnow + ulnow;
        if (moved != self->last_moved_) {
            self->last_moved_ = moved;
            self->last_move_time_ = now;
            return 0;
        }
        if (now - self->last_move_time_ >= self->settings_.stall_timeout) {
            self->stalled_ = true;
            return 1;
        }
        return 0;
    }

    // The FTP client's description of a failure.
    [[nodiscard]] std::string describe(CURLcode code) const {
        FtpFailure failure;
        failure.code = code;
        failure.curl_text = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(code);
        curl_easy_getinfo(curl_.get(), CURLINFO_OS_ERRNO, &failure.os_errno);
        failure.last_reply = last_reply_;
        if (stalled_) failure.stalled_after = settings_.stall_timeout;
        return describe_ftp_failure(failure);
    }

    [[nodiscard]] ProtocolError error(CURLcode code, Operation op) const {
        const std::string description = describe(code);
        switch (phase_) {
            case Phase::Connecting:
                return ProtocolError::transfer_failed(
                    fmt::format("Failed to connect to {}:{}: ", settings_.host, settings_.port), description);
            case Phase::Securing:
                return ProtocolError::transfer_failed("Failed to upgrade to TLS: ", description);
            case Phase::LoggingIn:
                return ProtocolError::transfer_failed("FTP login failed: ", description);
            case Phase::Ready:
                break;
        }
        switch (op) {
            case Operation::Store:
                return ProtocolError::transfer_failed(
                    fmt::format("Failed to upload file '{}': ", destination_), description);
            case Operation::Append:
                return ProtocolError::transfer_failed(
                    fmt::format("Failed to append to file '{}': ", destination_), description);
            case Operation::Size:
                break;
        }
        return ProtocolError::transfer_failed(fmt::format("Failed to get size of '{}': ", destination_),
                                              description);
    }

    // Server replies (libcurl hands each FTP reply line to the header callback).
    static std::size_t on_reply(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Connection*>(self_ptr);
        std::string_view line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // The last line of a reply is "NNN text"; continuation lines are skipped.
        if (line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
            std::isdigit(static_cast<unsigned char>(line[1])) &&
            std::isdigit(static_cast<unsigned char>(line[2])) && (line.size() == 3 || line[3] == ' ')) {
            self->last_reply_ = FtpReply{std::stol(std::string(line.substr(0, 3))),
                                         std::string(line.size() > 4 ? line.substr(4) : std::string_view{})};
        }
        return size * count;
    }

    // Only the names of the commands sent are looked at; arguments (PASS!) are not kept.
    static int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* self_ptr) {
        if (type != CURLINFO_HEADER_OUT) return 0;
        auto* self = static_cast<Connection*>(self_ptr);
        std::string verb;
        for (std::size_t i = 0; i < size && i < 8; ++i) {
            const char c = data[i];
            if (c == ' ' || c == '\r' || c == '\n') break;
            verb.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
        if (verb == "AUTH" || verb == "PBSZ" || verb == "PROT") {
            self->phase_ = Phase::Securing;
        } else if (verb == "USER" || verb == "PASS" || verb == "ACCT") {
            self->phase_ = Phase::LoggingIn;
        } else if (!verb.empty()) {
            self->phase_ = Phase::Ready;
        }
        return 0;
    }

    static std::size_t on_write(char*, std::size_t size, std::size_t count, void*) { return size * count; }

    // Streams the file for STOR/APPE; never reads past the length asked for.
    static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Connection*>(self_ptr);
        if (self->stopped()) return CURL_READFUNC_ABORT;
        const std::uint64_t room = static_cast<std::uint64_t>(size) * count;
        const std::size_t want = static_cast<std::size_t>(std::min(room, self->remaining_));
        if (want == 0) return 0;
        const auto read =
            platform::read_at(self->file_, std::span(reinterpret_cast<std::byte*>(buffer), want), self->pos_);
        if (!read) {
            self->read_error_ = ProtocolError::io(read.error());
            return CURL_READFUNC_ABORT;
        }
        const std::size_t n = *read;
        if (n == 0) {
            // The file shrank since its size was read: stop rather than send short.
            self->read_error_ = ProtocolError::transfer_failed(
                fmt::format("Source file changed during upload: {} bytes expected, {} found", self->total_,
                            self->pos_),
                "");
            return CURL_READFUNC_ABORT;
        }
        self->pos_ += static_cast<std::uint64_t>(n);
        self->remaining_ -= static_cast<std::uint64_t>(n);
        if (!self->report_handed()) return CURL_READFUNC_ABORT;
        return static_cast<std::size_t>(n);
    }

    // One progress call per whole chunk handed on since the send began, each below
    // the total (the total is reported once the server confirmed the upload).
    // False when the callback threw; the exception is raised again after libcurl returns.
    bool report_handed() {
        if (!handed_progress_) return true;
        constexpr std::uint64_t unit = FtpHandler::kChunkSize;
        const std::uint64_t handed = pos_ - send_start_;
        try {
            while (reported_ + unit <= handed && send_start_ + reported_ + unit < total_) {
                reported_ += unit;
                (*handed_progress_)(send_start_ + reported_, total_);
            }
        } catch (...) {
            callback_error_ = std::current_exception();
            return false;
        }
        return true;
    }

    const Settings& settings_;
    std::string_view destination_;
    const LocalFile& file_;
    std::uint64_t total_;
    // Declared before the easy handle: the easy handle goes first, then the
    // multi handle closes the connection it keeps (with QUIT).
    CurlMultiPtr multi_;
    CurlPtr curl_;
    std::string url_;
    char errbuf_[CURL_ERROR_SIZE] = {};
    Phase phase_ = Phase::Connecting;
    std::optional<FtpReply> last_reply_;
    std::uint64_t pos_ = 0;
    std::uint64_t remaining_ = 0;
    std::optional<ProtocolError> read_error_;
    const ProgressCallback* handed_progress_ = nullptr;
    std::uint64_t send_start_ = 0;
    std::uint64_t reported_ = 0;
    std::exception_ptr callback_error_;
    bool stalled_ = false;
    curl_off_t last_moved_ = 0;
    std::chrono::steady_clock::time_point last_move_time_{};
};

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
    std::uint64_t total = 0;
};

// The source must be whole, exist and hold at least the checkpoint's bytes. It is opened
// without waiting and checked to be a regular file (a folder, a FIFO or a device is refused
// here, before any connection).
std::expected<FtpUploadSource, ProtocolError> open_ftp_source(std::string_view source,
                                                              std::optional<std::uint64_t> offset,
                                                              platform::SourceLinks links) {
    if (auto whole = refuse_cut_path(source, PathRole::source); !whole) return std::unexpected(whole.error());
    const std::string source_path(source);
    const auto status = platform::file_status(std::filesystem::path(source_path));
    if (!status) return std::unexpected(ProtocolError::source_not_found(source_path));
    const std::uint64_t total = status->size;
    if (offset && *offset > total) {
        return failed(fmt::format("Checkpoint offset {} exceeds file size {}", *offset, total), "");
    }
    auto opened = open_source_file(source_path, links);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return FtpUploadSource{std::move(*opened), total};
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
std::expected<std::uint64_t, ProtocolError> ftp_upload_start(Connection& connection,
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
// a session and the machine a socket in TIME_WAIT for every 8 KiB.
TransferResult send_ftp_upload(Connection& connection, std::uint64_t start, std::uint64_t total,
                               const ProgressCallback& progress) {
    return connection.send(start, total - start, start > 0, &progress);
}

// The upload sends the file as it was measured; a file that grew meanwhile
// arrived cut short and must not be reported as sent.
TransferResult refuse_changed_ftp_source(const LocalFile& file, std::uint64_t total) {
    const auto now = platform::file_status(file);
    if (!now) return std::unexpected(ProtocolError::io(now.error()));
    if (now->size != total) {
        return failed(
            fmt::format("Source file changed during upload: {} bytes expected, {} found", total, now->size),
            "");
    }
    return {};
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

std::expected<std::string, ProtocolError> FtpHandler::calculate_checksum(std::string_view path) const {
    return calculate_file_checksum(path);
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

        static_cast<void>(init_curl_library());
        log::get(kFtpLogTarget)
            ->debug("FTP{} upload of '{}' to '{}' on {}:{} as {}", use_tls_ ? "S" : "", source, destination,
                    host_, port_, username_);

        const Settings settings{host_,          port_,    username_,        password_.value_or(""),
                                use_tls_,       ca_file_, connect_timeout_, stall_timeout_,
                                std::move(stop)};
        Connection connection(settings, destination, file, total);
        if (auto connected = connection.open(); !connected) return connected;
        const auto start = ftp_upload_start(connection, offset, destination);
        if (!start) return std::unexpected(start.error());
        if (auto sent = send_ftp_upload(connection, *start, total, progress); !sent) return sent;
        if (auto whole = refuse_changed_ftp_source(file, total); !whole) return whole;
        if (progress) progress(total, total);
        return {};
    } catch (const std::exception& e) {
        return failed(fmt::format("Blocking task error: {}", e.what()));
    } catch (...) {
        return failed("Blocking task error: unknown failure");
    }
}

}  // namespace kestrin::core::protocols

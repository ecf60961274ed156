#include "core/protocols/ftp_connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <span>
#include <utility>

#include "core/protocols/failure.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/tcp_socket.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::core::protocols {
namespace {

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

// The size in a 213 answer: a plain decimal number within 64 bits and nothing else. A sign, a
// fraction, hex, words or a number too large for 64 bits is no size.
std::optional<std::uint64_t> plain_size(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())) || ec != std::errc() ||
        at != end)
        return std::nullopt;
    return value;
}

// An IPv6 address goes into the URL in brackets.
std::string ftp_url_host(const std::string& host) {
    return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

// Longest sleep between two turns of the transfer loop while commands go and before the
// first and after the last byte of the file. libcurl 7.88 sometimes starts a passive data
// connection, or ends one, only at its next wake-up, which its own blocking loop puts a whole
// second away.
constexpr int kSetUpPollMs = 5;
// While the file's bytes flow, libcurl watches the data connection and wakes the loop itself;
// a stop request wakes it too (curl_multi_wakeup), so the sleep is only a fallback.
constexpr int kSendingPollMs = 1000;

}  // namespace

FtpConnection::FtpConnection(const FtpSettings& settings, std::string_view destination)
    : settings_(settings), destination_(destination), socket_close_{&settings, false} {}

std::expected<void, ProtocolError> FtpConnection::open() {
    curl_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!curl_ || !multi_) return failed("Blocking task error: cannot create a libcurl handle");
    url_ = fmt::format("ftp://{}:{}/{}", ftp_url_host(settings_.host), settings_.port,
                       encode_path(destination_));

    SetoptFailure set;
    set_connection_options(set);
    set_hook_options(set);
    set_tls_options(set);
    if (set.code != CURLE_OK) {
        if (settings_.use_tls)
            return failed(fmt::format("Failed to create TLS connector: {}", curl_easy_strerror(set.code)));
        return failed(fmt::format("Failed to connect to {}:{}: ", settings_.host, settings_.port),
                      curl_easy_strerror(set.code));
    }
    return {};
}

std::expected<void, ProtocolError> FtpConnection::send(FtpUploadStream& stream, bool append) {
    CURL* c = curl_.get();
    stream_ = &stream;
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_APPEND, append ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(stream.length()));
    socket_close_.upload_handed = stream.finished();
    const CURLcode code = perform();
    socket_close_.upload_handed = false;
    stream_ = nullptr;
    stream.rethrow_callback_error();
    if (stopped()) return std::unexpected(transfer_stopped());
    if (stream.error()) return std::unexpected(*stream.error());
    if (code != CURLE_OK) return std::unexpected(error(code, append ? Operation::Append : Operation::Store));
    return {};
}

// The remote file's size (SIZE); nothing when the server does not give one
// (no such file, SIZE refused, or an answer that is not a plain number).
std::expected<std::optional<std::uint64_t>, ProtocolError> FtpConnection::remote_size() {
    CURL* c = curl_.get();
    curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    size_reply_.reset();
    const CURLcode code = perform();
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    if (stopped()) return std::unexpected(transfer_stopped());
    // The server answered: the answer itself decides, never libcurl's reading of it (which
    // takes the digits at its end, so "-5" and "300000.9" would pass as sizes).
    if (code == CURLE_OK || (phase_ == Phase::Ready &&
                             (code == CURLE_REMOTE_FILE_NOT_FOUND || code == CURLE_FTP_COULDNT_RETR_FILE ||
                              code == CURLE_REMOTE_ACCESS_DENIED || code == CURLE_WEIRD_SERVER_REPLY ||
                              code == CURLE_FTP_WEIRD_SERVER_REPLY))) {
        if (!size_reply_ || size_reply_->code != 213) return std::nullopt;
        return plain_size(size_reply_->text);
    }
    return std::unexpected(error(code, Operation::Size));
}

bool FtpConnection::size_unavailable() const {
    return size_reply_ && (size_reply_->code == 550 || size_reply_->code == 450);
}

// The server, the account, and how commands and data go.
void FtpConnection::set_connection_options(SetoptFailure& set) {
    CURL* c = curl_.get();
    const long stall_s = std::max<long>(1, static_cast<long>((settings_.stall_timeout.count() + 999) / 1000));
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
    set.keep(
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count())));
    set.keep(curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, stall_s));
}

// The hooks through which libcurl reports progress, replies and commands, and reads the file.
void FtpConnection::set_hook_options(SetoptFailure& set) {
    CURL* c = curl_.get();
    // Stalls are timed by the progress hook: libcurl's own low-speed check
    // averages over several seconds before it notices anything.
    set.keep(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
    set.keep(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &FtpConnection::on_progress));
    set.keep(curl_easy_setopt(c, CURLOPT_XFERINFODATA, this));
    set.keep(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &FtpConnection::on_reply));
    set.keep(curl_easy_setopt(c, CURLOPT_HEADERDATA, this));
    // The debug hook only watches command names to know the phase; curl's
    // own verbose text (which would show PASS) goes nowhere.
    set.keep(curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &FtpConnection::on_debug));
    set.keep(curl_easy_setopt(c, CURLOPT_DEBUGDATA, this));
    set.keep(curl_easy_setopt(c, CURLOPT_VERBOSE, 1L));
    // Nothing is downloaded; the size query's pseudo headers are dropped.
    set.keep(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &FtpConnection::on_write));
    set.keep(curl_easy_setopt(c, CURLOPT_READFUNCTION, &FtpConnection::on_read));
    set.keep(curl_easy_setopt(c, CURLOPT_READDATA, this));
    set.keep(curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &FtpConnection::on_close_socket));
    set.keep(curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &socket_close_));
}

// FTPS asks TLS of the control and data connections, peer and host name verified;
// plain FTP asks none.
void FtpConnection::set_tls_options(SetoptFailure& set) {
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

CURLcode FtpConnection::perform() {
    errbuf_[0] = '\0';
    multi_failure_.clear();
    stalled_ = false;
    sending_ = false;
    last_moved_ = 0;
    last_move_time_ = std::chrono::steady_clock::now();
    // The multi handle keeps the control connection between performs.
    if (const CURLMcode added = curl_multi_add_handle(multi_.get(), curl_.get()); added != CURLM_OK)
        return multi_failed("curl_multi_add_handle", added);
    // A stop request wakes the wait below at once, from whichever thread makes it.
    const std::stop_callback wake(settings_.stop, [multi = multi_.get()] { curl_multi_wakeup(multi); });
    CURLcode result = CURLE_OK;
    int running = 1;
    while (running > 0) {
        // Also between callbacks: a server that sends nothing calls none of them soon.
        if (stopped()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (const CURLMcode performed = curl_multi_perform(multi_.get(), &running); performed != CURLM_OK) {
            result = multi_failed("curl_multi_perform", performed);
            break;
        }
        if (running == 0) break;
        const bool body_flowing = sending_ && stream_ != nullptr && !stream_->finished();
        const int wait_ms = body_flowing ? kSendingPollMs : kSetUpPollMs;
        if (const CURLMcode polled = curl_multi_poll(multi_.get(), nullptr, 0, wait_ms, nullptr);
            polled != CURLM_OK) {
            result = multi_failed("curl_multi_poll", polled);
            break;
        }
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl_.get()) result = msg->data.result;
    }
    if (const CURLMcode removed = curl_multi_remove_handle(multi_.get(), curl_.get()); removed != CURLM_OK) {
        log::get(log::target::kFtp)
            ->warn("curl_multi_remove_handle failed: {}", curl_multi_strerror(removed));
    }
    return result;
}

// A failed call of the multi interface: logged where it happened with libcurl's own text for
// it, which the failure's description then carries.
CURLcode FtpConnection::multi_failed(std::string_view call, CURLMcode code) {
    multi_failure_ = fmt::format("{} failed: {}", call, curl_multi_strerror(code));
    log::get(log::target::kFtp)->error("{}", multi_failure_);
    return CURLE_FAILED_INIT;
}

// Ends a perform that a stop request cut short, or in which no byte moved for the
// stall time-out.
int FtpConnection::on_progress(void* self_ptr, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                               curl_off_t ulnow) {
    (void)dltotal;
    (void)ultotal;
    auto* self = static_cast<FtpConnection*>(self_ptr);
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
std::string FtpConnection::describe(CURLcode code) const {
    FtpFailure failure;
    failure.code = code;
    failure.curl_text = !multi_failure_.empty() ? multi_failure_
                        : errbuf_[0] != '\0'    ? std::string(errbuf_)
                                                : curl_easy_strerror(code);
    curl_easy_getinfo(curl_.get(), CURLINFO_OS_ERRNO, &failure.os_errno);
    failure.last_reply = last_reply_;
    if (stalled_) failure.stalled_after = settings_.stall_timeout;
    return describe_ftp_failure(failure);
}

ProtocolError FtpConnection::error(CURLcode code, Operation op) const {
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
            return ProtocolError::transfer_failed(fmt::format("Failed to upload file '{}': ", destination_),
                                                  description);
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
std::size_t FtpConnection::on_reply(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<FtpConnection*>(self_ptr);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // The last line of a reply is "NNN text"; continuation lines are skipped.
    if (line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
        std::isdigit(static_cast<unsigned char>(line[1])) &&
        std::isdigit(static_cast<unsigned char>(line[2])) && (line.size() == 3 || line[3] == ' ')) {
        self->last_reply_ = FtpReply{std::stol(std::string(line.substr(0, 3))),
                                     std::string(line.size() > 4 ? line.substr(4) : std::string_view{})};
        if (self->command_ == "SIZE") self->size_reply_ = self->last_reply_;
    }
    return size * count;
}

// Only the names of the commands sent are looked at; arguments (PASS!) are not kept.
int FtpConnection::on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* self_ptr) {
    if (type != CURLINFO_HEADER_OUT) return 0;
    auto* self = static_cast<FtpConnection*>(self_ptr);
    std::string verb;
    for (std::size_t i = 0; i < size && i < 8; ++i) {
        const char c = data[i];
        if (c == ' ' || c == '\r' || c == '\n') break;
        verb.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    if (!verb.empty()) self->command_ = verb;
    if (verb == "AUTH" || verb == "PBSZ" || verb == "PROT") {
        self->phase_ = Phase::Securing;
    } else if (verb == "USER" || verb == "PASS" || verb == "ACCT") {
        self->phase_ = Phase::LoggingIn;
    } else if (!verb.empty()) {
        self->phase_ = Phase::Ready;
    }
    return 0;
}

std::size_t FtpConnection::on_write(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// Streams the file for STOR/APPE.
std::size_t FtpConnection::on_read(char* buffer, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<FtpConnection*>(self_ptr);
    if (self->stopped() || self->stream_ == nullptr) return CURL_READFUNC_ABORT;
    self->sending_ = true;
    const auto n = self->stream_->read(std::span(reinterpret_cast<std::byte*>(buffer), size * count));
    if (n && self->stream_->finished()) self->socket_close_.upload_handed = true;
    return n ? *n : CURL_READFUNC_ABORT;
}

// libcurl closes an FTPS data connection right after its close_notify, and a TLS 1.3 server's
// session ticket may still be on its way then (or sit unread): the kernel answers it with a
// reset and throws away the end of the upload still in the send buffer, so the server holds
// a cut file and answers 426. Once the whole upload was handed over, the connection is closed
// as a sound client does: its end shut, the server's last words read, then closed.
int FtpConnection::on_close_socket(void* close_ptr, curl_socket_t socket) {
    const auto* close = static_cast<const SocketClose*>(close_ptr);
    if (close->upload_handed && !close->settings->stop.stop_requested()) {
        platform::close_after_peer(socket, close->settings->stall_timeout, close->settings->stop);
    } else {
        const platform::UniqueFd closed(socket);
    }
    return 0;
}

}  // namespace kestrin::core::protocols

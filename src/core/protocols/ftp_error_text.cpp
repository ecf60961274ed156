#include "core/protocols/ftp_error_text.hpp"

#include <fmt/format.h>

#include <string_view>
#include <system_error>

#include "core/protocols/lost_connection.hpp"
#include "platform/os_error.hpp"

namespace kestrin::core::protocols {
namespace {

std::string os_text(long os_errno) {
    return platform::errno_text(static_cast<int>(os_errno));
}

// libcurl's text when the control connection ends while it waits for a reply: the
// server closed it (recv returned 0), and the errno it prints is whatever an
// earlier call left behind.
bool is_stale_reply_read_text(std::string_view curl_text) {
    return curl_text.starts_with("response reading failed");
}

// What happened, in plain words, when the operating system named no cause.
std::string_view lost_connection_statement(CURLcode code) {
    switch (code) {
        case CURLE_SEND_ERROR:
            return lost_connection::kBrokeWhileSending;
        case CURLE_PARTIAL_FILE:
            return "connection reset: the server closed the connection before all data arrived";
        default:
            return lost_connection::kServerClosed;
    }
}

std::string describe_lost_connection(const FtpFailure& f) {
    if (is_stale_reply_read_text(f.curl_text)) {
        return fmt::format("Connection error: {}", lost_connection_statement(CURLE_RECV_ERROR));
    }
    if (f.os_errno != 0) {
        return fmt::format("Connection error: {} ({})", lost_connection::os_cause(os_text(f.os_errno)),
                           f.curl_text);
    }
    const std::string_view statement = lost_connection_statement(f.code);
    // libcurl's generic text for the code says nothing more; a TLS layer's text
    // ("unexpected eof while reading", "Connection reset by peer") does.
    if (f.curl_text.empty() || f.curl_text == curl_easy_strerror(f.code)) {
        return fmt::format("Connection error: {}", statement);
    }
    return fmt::format("Connection error: {} ({})", statement, f.curl_text);
}

}  // namespace

bool is_lost_connection(CURLcode code) {
    switch (code) {
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return true;
        default:
            return false;
    }
}

std::string describe_ftp_failure(const FtpFailure& f) {
    if (f.code == CURLE_ABORTED_BY_CALLBACK && f.stalled_after) {
        return fmt::format("Connection error: Connection timed out (nothing moved for {} ms)",
                           f.stalled_after->count());
    }
    if (is_lost_connection(f.code)) return describe_lost_connection(f);
    switch (f.code) {
        case CURLE_OPERATION_TIMEDOUT:
            return fmt::format("Connection error: Connection timed out ({})", f.curl_text);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_FTP_ACCEPT_FAILED:
        case CURLE_FTP_CANT_GET_HOST:
            if (f.os_errno != 0)
                return fmt::format("Connection error: {} ({})", os_text(f.os_errno), f.curl_text);
            return fmt::format("Connection error: {}", f.curl_text);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return fmt::format("Secure error: {}", f.curl_text);
        case CURLE_FTP_WEIRD_227_FORMAT:
            return fmt::format("Invalid address: {}", f.last_reply ? f.last_reply->text : f.curl_text);
        default:
            break;
    }
    // The server answered with a reply the step does not accept.
    if (f.last_reply && f.last_reply->code >= 300) {
        return fmt::format("Invalid response: [{}] {}", f.last_reply->code, f.last_reply->text);
    }
    if (f.code == CURLE_USE_SSL_FAILED) return fmt::format("Secure error: {}", f.curl_text);
    return f.curl_text;
}

}  // namespace kestrin::core::protocols

// The FTP client's descriptions of failures: a lost connection is worded so the
// retry test sees a temporary failure; the other descriptions keep their texts.
#include "core/protocols/ftp_error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/retry.hpp"

namespace kestrin::core::protocols {
namespace {

// Builds an FtpFailure from the parts each case varies. The reply defaults to none, so only cases
// that pass an FtpReply give the describer a last server reply to use.
FtpFailure failure(CURLcode code, long os_errno, std::string curl_text,
                   std::optional<FtpReply> reply = std::nullopt) {
    FtpFailure f;
    f.code = code;
    f.os_errno = os_errno;
    f.curl_text = std::move(curl_text);
    f.last_reply = std::move(reply);
    return f;
}

// Pairs a failure with the exact text describe_ftp_failure must return for it. The same text also
// labels the case in the test trace.
struct Case {
    FtpFailure failure;
    std::string description;
};

// Every failure here is a lost connection. Its description must match exactly, be read as
// retryable, and stay retryable when it sits behind a longer message prefix.
TEST(FtpErrorTextTest, LostConnectionsAreDescribedAsResetsTheRetryTestKnows) {
    // The statement expected for a receive that found the connection gone. Its words "connection
    // reset" are what make the retry test see a temporary failure.
    const std::string closed = "Connection error: connection reset: the server closed the connection";
    // A TLS layer's read-failure text. It is expected word for word, in parentheses, after the
    // closed statement.
    const std::string unexpected_eof =
        "OpenSSL SSL_read: error:0A000126:SSL routines::unexpected eof while reading, errno 0";
    // With an errno the operating system can name, the text is "Connection error: <OS text> (<curl
    // text>)". For example, EPIPE with "Send failure: Broken pipe" gives "Connection error: Broken
    // pipe (Send failure: Broken pipe)". OS texts lacking retry words get "connection reset: "
    // inserted before them. With errno 0, the statement depends on the code (receive, send or
    // partial file). The "response reading failed" text, libcurl's generic text and an empty text
    // are dropped. TLS and upload-size texts are kept.
    const std::vector<Case> cases = {
        // The control connection closed while a reply was awaited; the errno shown is stale.
        {failure(CURLE_RECV_ERROR, 0, "response reading failed (errno: 115)"), closed},
        {failure(CURLE_RECV_ERROR, 0, "response reading failed (errno: 0)"), closed},
        {failure(CURLE_RECV_ERROR, EINPROGRESS, "response reading failed (errno: 115)"), closed},
        // The operating system's cause, where it names the failure itself.
        {failure(CURLE_RECV_ERROR, ECONNRESET, "Recv failure: Connection reset by peer"),
         "Connection error: Connection reset by peer (Recv failure: Connection reset by peer)"},
        {failure(CURLE_SEND_ERROR, ECONNRESET, "Send failure: Connection reset by peer"),
         "Connection error: Connection reset by peer (Send failure: Connection reset by peer)"},
        {failure(CURLE_SEND_ERROR, EPIPE, "Send failure: Broken pipe"),
         "Connection error: Broken pipe (Send failure: Broken pipe)"},
        {failure(CURLE_RECV_ERROR, ETIMEDOUT, "Recv failure: Connection timed out"),
         "Connection error: Connection timed out (Recv failure: Connection timed out)"},
        // An operating-system text without any of the retry test's words.
        {failure(CURLE_RECV_ERROR, ECONNABORTED, "Recv failure: Software caused connection abort"),
         "Connection error: connection reset: Software caused connection abort (Recv failure: Software "
         "caused connection abort)"},
        {failure(CURLE_SEND_ERROR, ENOTCONN, "Send failure: Transport endpoint is not connected"),
         "Connection error: connection reset: Transport endpoint is not connected (Send failure: Transport "
         "endpoint is not connected)"},
        {failure(CURLE_GOT_NOTHING, ECONNABORTED, curl_easy_strerror(CURLE_GOT_NOTHING)),
         "Connection error: connection reset: Software caused connection abort (Server returned nothing (no "
         "headers, no data))"},
        {failure(CURLE_PARTIAL_FILE, EPIPE, "Uploaded unaligned file size (100 out of 200 bytes)"),
         "Connection error: Broken pipe (Uploaded unaligned file size (100 out of 200 bytes))"},
        // No operating-system cause: a plain statement; libcurl's generic text adds nothing.
        {failure(CURLE_RECV_ERROR, 0, curl_easy_strerror(CURLE_RECV_ERROR)), closed},
        {failure(CURLE_RECV_ERROR, 0, ""), closed},
        {failure(CURLE_GOT_NOTHING, 0, curl_easy_strerror(CURLE_GOT_NOTHING)), closed},
        {failure(CURLE_SEND_ERROR, 0, curl_easy_strerror(CURLE_SEND_ERROR)),
         "Connection error: connection reset: the connection to the server broke while sending"},
        {failure(CURLE_PARTIAL_FILE, 0, curl_easy_strerror(CURLE_PARTIAL_FILE)),
         "Connection error: connection reset: the server closed the connection before all data arrived"},
        // A TLS layer's own words are kept after the statement.
        {failure(CURLE_RECV_ERROR, 0, unexpected_eof), closed + " (" + unexpected_eof + ")"},
        {failure(CURLE_RECV_ERROR, 0, "OpenSSL SSL_read: Connection reset by peer, errno 104"),
         closed + " (OpenSSL SSL_read: Connection reset by peer, errno 104)"},
        {failure(CURLE_SEND_ERROR, 0, "OpenSSL SSL_write: Broken pipe, errno 32"),
         "Connection error: connection reset: the connection to the server broke while sending (OpenSSL "
         "SSL_write: Broken pipe, errno 32)"},
        {failure(CURLE_PARTIAL_FILE, 0, "Uploaded unaligned file size (100 out of 200 bytes)"),
         "Connection error: connection reset: the server closed the connection before all data arrived "
         "(Uploaded unaligned file size (100 out of 200 bytes))"},
        // A reply received before the connection went does not change the description.
        {failure(CURLE_RECV_ERROR, 0, "response reading failed (errno: 115)", FtpReply{550, "Failed."}),
         closed},
    };
    for (const auto& c : cases) {
        // Labels any failed expectation with the case's expected description, so a failing entry
        // names itself.
        SCOPED_TRACE(c.description);
        // Every code in the list must count as a lost connection. The second test checks the
        // opposite for its own codes.
        EXPECT_TRUE(is_lost_connection(c.failure.code));
        const std::string text = describe_ftp_failure(c.failure);
        EXPECT_EQ(text, c.description);
        EXPECT_TRUE(is_retryable_error(text));
        // Checks that the retry test still finds its words when the description is nested inside a
        // longer message.
        EXPECT_TRUE(is_retryable_error("Transfer failed: Failed to append to file 'photo.jpg': " + text));
    }
}

// Failures that are not lost connections keep their own wording. A server reply, when present, is
// shown as "[code] text". A certificate problem keeps libcurl's text under "Secure error".
TEST(FtpErrorTextTest, OtherFailuresKeepTheirTexts) {
    // libcurl's text for a refused connect. It is kept word for word, in parentheses, after the OS
    // cause "Connection refused".
    const std::string refused =
        "Failed to connect to 127.0.0.1 port 21 after 0 ms: Couldn't connect to server";
    // An abort from the progress callback after a stall. Because stalled_after is set, the
    // expected text names the stall, "nothing moved for 1500 ms", in place of libcurl's "Callback
    // aborted".
    FtpFailure stalled = failure(CURLE_ABORTED_BY_CALLBACK, 0, "Callback aborted");
    stalled.stalled_after = std::chrono::milliseconds(1500);
    // Adds the expected verdict of is_retryable_error for each case. Here only the refused
    // connect, the time-out and the stall are temporary. Rejected replies, the certificate error
    // and the unreadable passive address are not.
    struct Lasting {
        Case c;
        bool retryable;
    };
    // For the 227 reply the expected text carries the reply's text without its code, under
    // "Invalid address". The other replies keep their code in brackets.
    const std::vector<Lasting> cases = {
        {{failure(CURLE_LOGIN_DENIED, 0, "Access denied: 530", FtpReply{530, "Login incorrect."}),
          "Invalid response: [530] Login incorrect."},
         false},
        {{failure(CURLE_UPLOAD_FAILED, 0, "Failed FTP upload: 553", FtpReply{553, "Could not create file."}),
          "Invalid response: [553] Could not create file."},
         false},
        {{failure(CURLE_REMOTE_FILE_NOT_FOUND, 0, "Remote file not found",
                  FtpReply{550, "Failed to open file."}),
          "Invalid response: [550] Failed to open file."},
         false},
        {{failure(CURLE_PEER_FAILED_VERIFICATION, 0,
                  "SSL certificate problem: unable to get local issuer "
                  "certificate"),
          "Secure error: SSL certificate problem: unable to get local issuer certificate"},
         false},
        {{failure(CURLE_COULDNT_CONNECT, ECONNREFUSED, refused),
          "Connection error: Connection refused (" + refused + ")"},
         true},
        {{failure(CURLE_OPERATION_TIMEDOUT, 0, "Connection timed out after 1001 milliseconds"),
          "Connection error: Connection timed out (Connection timed out after 1001 milliseconds)"},
         true},
        {{stalled, "Connection error: Connection timed out (nothing moved for 1500 ms)"}, true},
        {{failure(CURLE_FTP_WEIRD_227_FORMAT, 0, "Couldn't interpret the 227-response",
                  FtpReply{227, "Entering Passive Mode (1,2)."}),
          "Invalid address: Entering Passive Mode (1,2)."},
         false},
    };
    for (const auto& l : cases) {
        SCOPED_TRACE(l.c.description);
        // None of these codes may be taken for a lost connection, or they would get the reset
        // wording instead of their own.
        EXPECT_FALSE(is_lost_connection(l.c.failure.code));
        const std::string text = describe_ftp_failure(l.c.failure);
        EXPECT_EQ(text, l.c.description);
        // Retryability is compared both ways, so a permanent failure read as temporary fails here,
        // and so does a temporary one read as permanent.
        EXPECT_EQ(is_retryable_error(text), l.retryable);
    }
}

}  // namespace
}  // namespace kestrin::core::protocols

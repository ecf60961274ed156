// How the SFTP handler words libssh2's failures: a lost connection carries its cause in
// words the retry test knows, everything else keeps libssh2's text and its verdict.
#include <gtest/gtest.h>
#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/protocols/sftp_connection.hpp"
#include "core/retry.hpp"

namespace kestrin::core::protocols::sftp {
namespace {

// Each row gives describe_failure the libssh2 error code, the SFTP status, libssh2's own text and
// what the socket watch saw. It also holds the text describe_failure must return and the verdict
// is_retryable_error must give on that text.
struct Case {
    const char* name;
    // A LIBSSH2_ERROR_* value. A time-out code keeps libssh2's text as it is, unless the watch saw
    // an errno, which then goes in front.
    int code;
    // Set only on rows with LIBSSH2_ERROR_SFTP_PROTOCOL. The connection-lost and no-connection
    // statuses get the "server lost its connection" wording; the other statuses leave the raw text
    // unchanged.
    std::optional<unsigned long> status;
    std::string raw;
    // An errno and a flag. `{}` is a watch that saw nothing, and on a receive failure it yields
    // the same wording as `{0, true}`.
    SocketWatch watch;
    // In every row that rewords a failure, libssh2's raw text stays at the end in parentheses.
    std::string text;
    bool retryable;
};

TEST(SftpFailureText, LostConnectionsNameTheirCauseAndEverythingElseStaysAsItWas) {
    // Shared by several rows, so each expected text is built from the same raw message.
    const std::string recv_raw = "[Session(-43)] Failure while draining incoming flow";
    const std::string send_raw = "[Session(-7)] Unable to send channel data";
    // The rows set the rule for the front of the text. The OS messages for ECONNRESET, EPIPE,
    // ENETUNREACH and ETIMEDOUT stand alone, while those for ECONNABORTED and ENOTCONN get
    // "connection reset: " in front. In this way every lost connection comes out retryable.
    const std::vector<Case> cases = {
        {"reset while receiving",
         LIBSSH2_ERROR_SOCKET_RECV,
         std::nullopt,
         recv_raw,
         {ECONNRESET, false},
         "Connection reset by peer (os error 104) (" + recv_raw + ")",
         true},
        {"server closed while receiving",
         LIBSSH2_ERROR_SOCKET_RECV,
         std::nullopt,
         recv_raw,
         {0, true},
         "connection reset: the server closed the connection (" + recv_raw + ")",
         true},
        {"receive failed, no cause seen",
         LIBSSH2_ERROR_SOCKET_RECV,
         std::nullopt,
         recv_raw,
         {},
         "connection reset: the server closed the connection (" + recv_raw + ")",
         true},
        {"broken pipe while sending",
         LIBSSH2_ERROR_SOCKET_SEND,
         std::nullopt,
         send_raw,
         {EPIPE, false},
         "Broken pipe (os error 32) (" + send_raw + ")",
         true},
        {"send failed, no cause seen",
         LIBSSH2_ERROR_SOCKET_SEND,
         std::nullopt,
         send_raw,
         {},
         "connection reset: the connection to the server broke while sending (" + send_raw + ")",
         true},
        {"an OS text without a known word",
         LIBSSH2_ERROR_SOCKET_SEND,
         std::nullopt,
         send_raw,
         {ECONNABORTED, false},
         "connection reset: Software caused connection abort (os error 103) (" + send_raw + ")",
         true},
        {"not connected",
         LIBSSH2_ERROR_SOCKET_RECV,
         std::nullopt,
         recv_raw,
         {ENOTCONN, false},
         "connection reset: Transport endpoint is not connected (os error 107) (" + recv_raw + ")",
         true},
        {"unreachable network",
         LIBSSH2_ERROR_SOCKET_SEND,
         std::nullopt,
         send_raw,
         {ENETUNREACH, false},
         "Network is unreachable (os error 101) (" + send_raw + ")",
         true},
        {"disconnected by the server",
         LIBSSH2_ERROR_SOCKET_DISCONNECT,
         std::nullopt,
         "[Session(-13)] socket disconnect",
         {},
         "connection reset: the server ended the session ([Session(-13)] socket disconnect)",
         true},
        {"channel closed under a write",
         LIBSSH2_ERROR_CHANNEL_CLOSED,
         std::nullopt,
         "[Session(-26)] Channel has been closed",
         {},
         "connection reset: the server closed the SFTP channel ([Session(-26)] Channel has been closed)",
         true},
        {"end of channel already sent",
         LIBSSH2_ERROR_CHANNEL_EOF_SENT,
         std::nullopt,
         "[Session(-27)] EOF has already been received, data might be ignored",
         {},
         "connection reset: the server closed the SFTP channel ([Session(-27)] EOF has already been "
         "received, data might be ignored)",
         true},
        {"SFTP connection lost",
         LIBSSH2_ERROR_SFTP_PROTOCOL,
         LIBSSH2_FX_CONNECTION_LOST,
         "[SFTP(7)] connection lost",
         {},
         "connection reset: the server lost its connection ([SFTP(7)] connection lost)",
         true},
        {"SFTP no connection",
         LIBSSH2_ERROR_SFTP_PROTOCOL,
         LIBSSH2_FX_NO_CONNECTION,
         "[SFTP(6)] no connection",
         {},
         "connection reset: the server lost its connection ([SFTP(6)] no connection)",
         true},
        // Time-outs already say so; a socket call's own cause goes in front when there is one.
        {"time-out",
         LIBSSH2_ERROR_TIMEOUT,
         std::nullopt,
         "[Session(-9)] Timed out waiting on socket",
         {},
         "[Session(-9)] Timed out waiting on socket",
         true},
        {"time-out with a cause",
         LIBSSH2_ERROR_SOCKET_TIMEOUT,
         std::nullopt,
         "[Session(-30)] Timed out waiting",
         {ETIMEDOUT, false},
         "Connection timed out (os error 110) ([Session(-30)] Timed out waiting)",
         true},
        // Lasting failures keep libssh2's text, whatever the socket saw before.
        {"authentication refused",
         LIBSSH2_ERROR_AUTHENTICATION_FAILED,
         std::nullopt,
         "[Session(-18)] Authentication failed (username/password)",
         {0, true},
         "[Session(-18)] Authentication failed (username/password)",
         false},
        {"key refused",
         LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED,
         std::nullopt,
         "[Session(-19)] Username/PublicKey combination invalid",
         {},
         "[Session(-19)] Username/PublicKey combination invalid",
         false},
        {"permission denied",
         LIBSSH2_ERROR_SFTP_PROTOCOL,
         LIBSSH2_FX_PERMISSION_DENIED,
         "[SFTP(3)] permission denied",
         {ECONNRESET, false},
         "[SFTP(3)] permission denied",
         false},
        {"no such file",
         LIBSSH2_ERROR_SFTP_PROTOCOL,
         LIBSSH2_FX_NO_SUCH_FILE,
         "[SFTP(2)] no such file",
         {},
         "[SFTP(2)] no such file",
         false},
        {"no space",
         LIBSSH2_ERROR_SFTP_PROTOCOL,
         LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM,
         "[SFTP(14)] no space on filesystem",
         {},
         "[SFTP(14)] no space on filesystem",
         false},
    };
    // SCOPED_TRACE puts the row's name on any failed expectation, so the failing row can be found
    // in the table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = describe_failure(c.code, c.status, c.raw, c.watch);
        // The text is compared whole, so a change to any wording or to the parenthesised raw text
        // fails here.
        EXPECT_EQ(text, c.text);
        // The verdict is taken on the text placed after a prefix, so is_retryable_error must find
        // its words inside a longer message. The authentication and permission rows must still
        // come out false even though their watch saw a closed or reset socket.
        EXPECT_EQ(is_retryable_error("Transfer failed: Failed to write data: " + text), c.retryable);
    }
}

}  // namespace
}  // namespace kestrin::core::protocols::sftp

#pragma once
// One SSH connection with its SFTP channel, opened by the SFTP handler for one
// operation: TCP connection, handshake, host-key check, authentication, SFTP start.
// libssh2 runs in blocking mode; every C handle has an owner here.
#include <libssh2.h>
#include <libssh2_sftp.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "core/transfer.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::core::protocols::sftp {

struct SessionDeleter {
    void operator()(LIBSSH2_SESSION* session) const { libssh2_session_free(session); }
};
struct SftpDeleter {
    void operator()(LIBSSH2_SFTP* sftp) const { libssh2_sftp_shutdown(sftp); }
};
struct HandleDeleter {
    void operator()(LIBSSH2_SFTP_HANDLE* handle) const { libssh2_sftp_close_handle(handle); }
};
using SessionPtr = std::unique_ptr<LIBSSH2_SESSION, SessionDeleter>;
using SftpPtr = std::unique_ptr<LIBSSH2_SFTP, SftpDeleter>;
using HandlePtr = std::unique_ptr<LIBSSH2_SFTP_HANDLE, HandleDeleter>;

// What the socket calls of one session last met, so that a failure of libssh2's
// transport (which keeps no errno) can be told in the operating system's words.
struct SocketWatch {
    int last_errno = 0;        // the last failure of a receive or a send; 0 when none
    bool peer_closed = false;  // a receive found the connection closed by the server
};

struct ConnectionSettings {
    std::string host;
    std::string username;
    std::optional<std::string> password;  // the key's passphrase when a key file is given
    std::optional<std::filesystem::path> private_key_path;
    std::uint16_t port = 22;
    std::filesystem::path known_hosts;
    std::chrono::milliseconds connect_timeout{0};
    std::chrono::milliseconds stall_timeout{0};
    // A stop request during the set-up shuts the socket down, so that a handshake or an
    // authentication waiting on a silent server fails at once.
    std::stop_token stop;
};

class Connection {
  public:
    // Runs the whole set-up; the error is the TransferFailed of the step that failed.
    [[nodiscard]] static std::expected<Connection, ProtocolError> open(const ConnectionSettings& settings);

    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    ~Connection();

    [[nodiscard]] LIBSSH2_SESSION* session() const { return session_.get(); }
    [[nodiscard]] LIBSSH2_SFTP* sftp() const { return sftp_.get(); }

    // The last libssh2 failure as "[Session(n)] message" or "[SFTP(n)] status name",
    // behind the cause when the connection itself was lost (see `describe_failure`).
    [[nodiscard]] std::string last_error() const;

    // Marks the connection as failed: the socket is shut down so that tearing the
    // session down does not wait for a server that may have stopped answering.
    void abandon();

  private:
    Connection() = default;

    // Declared in teardown order reversed: SFTP first, then the session, then the socket;
    // the watch, which the session's socket calls write to, outlives them all.
    std::unique_ptr<SocketWatch> watch_;
    platform::UniqueFd socket_;
    SessionPtr session_;
    SftpPtr sftp_;
};

// "[Session(n)] message" for libssh2's last session error.
[[nodiscard]] std::string session_error(LIBSSH2_SESSION* session);
// The text of a libssh2 failure: `raw` ("[Session(n)] message" or "[SFTP(n)] name")
// as it stands, or, when the failure means that the connection was lost (a socket
// error, a disconnect, a channel closed under the operation, an SFTP "connection
// lost"), "{cause} ({raw})". The cause is the operating system's text when a socket
// call failed ("Connection reset by peer (os error 104)"), else a plain statement
// such as "connection reset: the server closed the connection", so that the retry
// test sees a lost connection as the temporary failure it is. Time-outs keep their
// own text, which already says so, unless a socket call gave a cause.
[[nodiscard]] std::string describe_failure(int session_code, std::optional<unsigned long> sftp_status,
                                           const std::string& raw, const SocketWatch& watch);

// "[SFTP(n)] name" for an SFTP status code ("no such file", ...; "unknown error").
[[nodiscard]] std::string sftp_status_error(unsigned long status);

}  // namespace kestrin::core::protocols::sftp

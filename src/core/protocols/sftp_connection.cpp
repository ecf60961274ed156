/*
 * Opens an SFTP connection in a fixed order: a TCP socket, a stop callback that shuts that socket
 * down, a libssh2 session whose socket calls go through wrappers, host-key preferences, the
 * handshake, a known-hosts check, authentication, then the SFTP channel. The wrappers write each
 * real socket failure and each close by the server into a SocketWatch owned by the Connection, and
 * describe_failure later reads it to word a failure. Lost connections are worded so that their
 * text starts with "connection reset" or names a failure the retry check accepts, while host-key
 * refusals keep texts the retry check does not read as temporary. Every failure after the socket
 * exists goes through abandon, which shuts the socket down before the Connection is dropped.
 */
#include "core/protocols/sftp_connection.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stop_token>
#include <string_view>

#include "core/protocols/failure.hpp"
#include "core/protocols/lost_connection.hpp"
#include "core/protocols/sftp_handler.hpp"
#include "platform/os_error.hpp"
#include "platform/tcp_socket.hpp"

namespace kestrin::core::protocols::sftp {
namespace {

// A server whose key cannot be checked is refused for good: the names and paths
// in the text are never read as a temporary cause.
std::unexpected<ProtocolError> key_refused(std::string text) {
    return failed(std::move(text), "");
}

// An errno as the agent shows it: "Connection reset by peer (os error 104)".
std::string os_text(int err) {
    return os_error_text(platform::os_error(err));
}

// Turns the session's host-key type into the key-type bits of the known-hosts check mask; any
// other type gives 0, which check_host_key refuses.
int known_host_key_type(int hostkey_type) {
    switch (hostkey_type) {
        case LIBSSH2_HOSTKEY_TYPE_RSA:
            return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
        case LIBSSH2_HOSTKEY_TYPE_DSS:
            return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
            return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
            return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
            return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
        case LIBSSH2_HOSTKEY_TYPE_ED25519:
            return LIBSSH2_KNOWNHOST_KEY_ED25519;
        default:
            return 0;
    }
}

// Asks for host keys in the order OpenSSH prefers them, so that the key offered is
// the kind ssh most likely recorded in known_hosts (ed25519 first). Only names this
// libssh2 knows are passed on.
void prefer_host_key_types(LIBSSH2_SESSION* session) {
    // The outer loop walks this list, so the preference string follows its order, not the
    // library's: if only "ssh-rsa" and "ssh-ed25519" are supported, the string is
    // "ssh-ed25519,ssh-rsa".
    static constexpr std::array<std::string_view, 7> order = {"ssh-ed25519",
                                                              "ecdsa-sha2-nistp256",
                                                              "ecdsa-sha2-nistp384",
                                                              "ecdsa-sha2-nistp521",
                                                              "rsa-sha2-512",
                                                              "rsa-sha2-256",
                                                              "ssh-rsa"};
    const char** supported = nullptr;
    const int count = libssh2_session_supported_algs(session, LIBSSH2_METHOD_HOSTKEY, &supported);
    // When the library gives no list, its own host-key order stays in force.
    if (count <= 0) return;
    std::string prefs;
    for (const auto name : order) {
        for (int i = 0; i < count; ++i) {
            if (name == supported[i]) {
                if (!prefs.empty()) prefs += ',';
                prefs += name;
            }
        }
    }
    // The name array came from the library, so it is freed through the session before the
    // preference is set; `prefs` holds copies of the names.
    libssh2_free(session, static_cast<void*>(supported));
    // When none of the listed names is supported, no preference is set and the library's default
    // order stays.
    if (!prefs.empty()) libssh2_session_method_pref(session, LIBSSH2_METHOD_HOSTKEY, prefs.c_str());
}

// The session's socket calls: libssh2's own, plus a note of what failed. libssh2
// runs the socket without blocking and waits itself, so "try again" is no failure.
SocketWatch* watch_of(void** abstract) {
    // `*abstract` is the pointer given to libssh2_session_init_ex, which is this connection's
    // SocketWatch.
    return abstract != nullptr ? static_cast<SocketWatch*>(*abstract) : nullptr;
}

void note_errno(void** abstract, int err) {
    // A "try again" or an interruption leaves last_errno as it was, so the field keeps the last
    // real socket failure.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
    if (SocketWatch* w = watch_of(abstract)) w->last_errno = err;
}

// libssh2 takes a failure as the negated errno, "try again" as -EAGAIN.
ssize_t failure_for_libssh2(int err, void** abstract) {
    note_errno(abstract, err);
    // Where EWOULDBLOCK differs from EAGAIN it is still reported as -EAGAIN, the one value libssh2
    // retries on; a reset becomes -ECONNRESET.
    return err == EWOULDBLOCK ? -EAGAIN : -err;
}

ssize_t watched_recv(libssh2_socket_t fd, void* buffer, size_t length, int flags, void** abstract) {
    const auto n = platform::socket_receive(fd, buffer, length, flags);
    if (!n) return failure_for_libssh2(n.error(), abstract);
    // Zero bytes from a request for more means the server closed its end; a zero-length request
    // that returns 0 is not counted as a close.
    if (*n == 0 && length > 0) {
        if (SocketWatch* w = watch_of(abstract)) w->peer_closed = true;
    }
    return static_cast<ssize_t>(*n);
}

ssize_t watched_send(libssh2_socket_t fd, const void* buffer, size_t length, int flags, void** abstract) {
    const auto n = platform::socket_send(fd, buffer, length, flags);
    if (!n) return failure_for_libssh2(n.error(), abstract);
    return static_cast<ssize_t>(*n);
}

template <typename F>
void set_callback(LIBSSH2_SESSION* session, int type, F* function) {
    void* untyped = nullptr;
    static_assert(sizeof untyped == sizeof function);
    // The function pointer is copied bit for bit into the untyped pointer libssh2 takes, because a
    // direct cast between function and object pointers is not portable; the static_assert makes
    // sure the sizes match.
    std::memcpy(&untyped, &function, sizeof untyped);
    libssh2_session_callback_set(session, type, untyped);
}

// These codes mean the socket or channel went away; any other session code keeps its raw text in
// describe_failure.
bool is_lost_connection(int code) {
    switch (code) {
        case LIBSSH2_ERROR_SOCKET_RECV:
        case LIBSSH2_ERROR_SOCKET_SEND:
        case LIBSSH2_ERROR_SOCKET_DISCONNECT:
        case LIBSSH2_ERROR_CHANNEL_CLOSED:
        case LIBSSH2_ERROR_CHANNEL_EOF_SENT:
            return true;
        default:
            return false;
    }
}

std::string plain_cause(int code, const SocketWatch& watch) {
    // A close seen by watched_recv wins over the code, so a session that read end of stream always
    // reports that the server closed it.
    if (watch.peer_closed) return std::string(lost_connection::kServerClosed);
    switch (code) {
        case LIBSSH2_ERROR_SOCKET_SEND:
            return std::string(lost_connection::kBrokeWhileSending);
        case LIBSSH2_ERROR_SOCKET_DISCONNECT:
            return "connection reset: the server ended the session";
        case LIBSSH2_ERROR_CHANNEL_CLOSED:
        case LIBSSH2_ERROR_CHANNEL_EOF_SENT:
            return "connection reset: the server closed the SFTP channel";
        default:
            return std::string(lost_connection::kServerClosed);
    }
}

struct KnownHostsDeleter {
    void operator()(LIBSSH2_KNOWNHOSTS* hosts) const { libssh2_knownhost_free(hosts); }
};

// Checks the server's key against the known-hosts file. Nothing is trusted on first
// contact: a host that is not listed is refused like one whose key changed.
std::expected<void, ProtocolError> check_host_key(LIBSSH2_SESSION* session, const ConnectionSettings& s) {
    const std::string where = fmt::format("{}:{}", s.host, s.port);
    const std::string file = s.known_hosts.string();
    std::size_t key_len = 0;
    int key_type = 0;
    // A session with no key after the handshake is refused before the known-hosts file is read.
    const char* key = libssh2_session_hostkey(session, &key_len, &key_type);
    if (key == nullptr) return key_refused("Host key verification failed: the server sent no host key");
    const int type_bits = known_host_key_type(key_type);
    if (type_bits == 0)
        return key_refused(
            fmt::format("Host key verification failed: unsupported host key type {}", key_type));

    std::error_code ec;
    // With an error code, exists reports false when the path cannot be examined, so an unreadable
    // folder is also reported as a missing file.
    if (!std::filesystem::exists(s.known_hosts, ec)) {
        return key_refused(
            fmt::format("Host key verification failed: known hosts file {} does not exist", file));
    }
    const std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsDeleter> hosts(libssh2_knownhost_init(session));
    if (!hosts) return key_refused("Host key verification failed: " + session_error(session));
    if (libssh2_knownhost_readfile(hosts.get(), file.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0) {
        return key_refused(fmt::format("Host key verification failed: cannot read known hosts file {}: {}",
                                       file, session_error(session)));
    }
    libssh2_knownhost* entry = nullptr;
    // The host name is matched together with the port, as a plain name with a raw key of the type
    // found above; the matched entry is not used afterwards.
    const int check = libssh2_knownhost_checkp(
        hosts.get(), s.host.c_str(), s.port, key, key_len,
        LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | type_bits, &entry);
    // Only an exact match passes; a failed check or any other result is refused with the session's
    // error text.
    switch (check) {
        case LIBSSH2_KNOWNHOST_CHECK_MATCH:
            return {};
        case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
            return key_refused(
                fmt::format("Host key verification failed: the host key of {} does not match the one in {}",
                            where, file));
        case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
            return key_refused(
                fmt::format("Host key verification failed: no known host key for {} in {}", where, file));
        default:
            return key_refused("Host key verification failed: " + session_error(session));
    }
}

}  // namespace

std::string session_error(LIBSSH2_SESSION* session) {
    char* message = nullptr;
    int len = 0;
    // Passing 0 leaves the text owned by the session, so it is copied at once, with its length,
    // into the result.
    const int code = libssh2_session_last_error(session, &message, &len, 0);
    return fmt::format("[Session({})] {}", code, message != nullptr ? std::string(message, len) : "");
}

std::string describe_failure(int session_code, std::optional<unsigned long> sftp_status,
                             const std::string& raw, const SocketWatch& watch) {
    // An SFTP status is worded first: "no connection" and "connection lost" get the
    // connection-reset prefix, and every other status keeps its raw text.
    if (sftp_status) {
        if (*sftp_status == LIBSSH2_FX_NO_CONNECTION || *sftp_status == LIBSSH2_FX_CONNECTION_LOST)
            return fmt::format("connection reset: the server lost its connection ({})", raw);
        return raw;
    }
    const bool timed_out =
        session_code == LIBSSH2_ERROR_TIMEOUT || session_code == LIBSSH2_ERROR_SOCKET_TIMEOUT;
    // A timeout after a real socket failure is worded by that failure, for example a reset peer,
    // ahead of the raw text; a timeout with no noted errno keeps the raw text alone.
    if (timed_out && watch.last_errno != 0)
        return fmt::format("{} ({})", lost_connection::os_cause(os_text(watch.last_errno)), raw);
    if (!is_lost_connection(session_code)) return raw;
    // A noted errno describes the loss better than the code, so plain_cause is used only when the
    // socket saw no real failure.
    const std::string cause = watch.last_errno != 0 ? lost_connection::os_cause(os_text(watch.last_errno))
                                                    : plain_cause(session_code, watch);
    return fmt::format("{} ({})", cause, raw);
}

std::string sftp_status_error(unsigned long status) {
    static constexpr std::array<const char*, 21> names = {
        "end of file",        "no such file",           "permission denied",   "failure",
        "bad message",        "no connection",          "connection lost",     "operation unsupported",
        "invalid handle",     "no such path",           "file already exists", "file is write protected",
        "no media available", "no space on filesystem", "quota exceeded",      "unknown principal",
        "lock conflict",      "directory not empty",    "not a directory",     "invalid filename",
        "link loop"};
    // Statuses start at 1, so `names[status - 1]`: status 2 gives "[SFTP(2)] no such file", while
    // 0 or anything above 21 gives "unknown error".
    const char* name = status >= 1 && status <= names.size() ? names[status - 1] : "unknown error";
    return fmt::format("[SFTP({})] {}", status, name);
}

std::expected<Connection, ProtocolError> Connection::open(const ConnectionSettings& s) {
    Connection c;
    // The watch lives on the heap, so its address, which the session keeps, stays the same when
    // the Connection is moved out of this function.
    c.watch_ = std::make_unique<SocketWatch>();
    auto sock = platform::connect_tcp(s.host, s.port, s.connect_timeout, s.stop);
    if (!sock) return failed(fmt::format("Failed to connect to {}:{}: ", s.host, s.port), sock.error());
    c.socket_ = std::move(*sock);
    // Declared after the connection, so gone before its socket closes; the descriptor stays
    // open when the connection is handed back.
    const std::stop_callback cut_on_stop(s.stop, [fd = c.socket_.get()] { platform::shutdown_socket(fd); });

    // A text in the result means the library could not be set up; no session exists yet, so
    // nothing needs to be abandoned.
    if (auto init_failed = init_ssh_library()) return failed("Failed to initialise libssh2: " + *init_failed);
    // The watch's address becomes the session's abstract pointer, which watched_recv and
    // watched_send receive through watch_of.
    c.session_.reset(libssh2_session_init_ex(nullptr, nullptr, nullptr, c.watch_.get()));
    if (!c.session_) return failed("Failed to create SSH session: libssh2 could not allocate a session");
    LIBSSH2_SESSION* session = c.session_.get();
    // The wrappers are installed before the handshake, so its socket traffic is watched too.
    set_callback(session, LIBSSH2_CALLBACK_RECV, &watched_recv);
    set_callback(session, LIBSSH2_CALLBACK_SEND, &watched_send);
    // A server that stops answering fails the waiting call instead of holding the
    // worker for ever. libssh2 measures the whole call in whole seconds.
    libssh2_session_set_timeout(session, static_cast<long>(s.stall_timeout.count()));
    // Preferences must be set before the handshake, where the host-key algorithm is agreed.
    prefer_host_key_types(session);

    if (libssh2_session_handshake(session, c.socket_.get()) != 0) {
        c.abandon();
        // No SFTP channel exists yet, so last_error words this failure from the session code and
        // the watch; a dropped connection reads as "connection reset".
        return failed("SSH handshake failed: " + c.last_error());
    }
    // The host key is checked before any credential is sent to the server.
    if (auto checked = check_host_key(session, s); !checked) {
        c.abandon();
        return std::unexpected(checked.error());
    }

    const auto user_len = static_cast<unsigned int>(s.username.size());
    // A key file takes precedence; the password, when present, is then passed as the key's
    // passphrase, and password authentication is not tried.
    if (s.private_key_path) {
        const std::string key = s.private_key_path->string();
        if (libssh2_userauth_publickey_fromfile_ex(session, s.username.c_str(), user_len, nullptr,
                                                   key.c_str(),
                                                   s.password ? s.password->c_str() : nullptr) != 0) {
            c.abandon();
            return failed("Public key authentication failed: " + session_error(session));
        }
    } else if (s.password) {
        if (libssh2_userauth_password_ex(session, s.username.c_str(), user_len, s.password->c_str(),
                                         static_cast<unsigned int>(s.password->size()), nullptr) != 0) {
            c.abandon();
            return failed("Password authentication failed: " + session_error(session));
        }
    } else {
        // With neither a key nor a password, nothing is offered to the server.
        c.abandon();
        return failed("No authentication method provided");
    }
    // The session must also report itself authenticated before the SFTP channel is opened.
    if (libssh2_userauth_authenticated(session) == 0) {
        c.abandon();
        return failed("Authentication failed");
    }

    c.sftp_.reset(libssh2_sftp_init(session));
    if (!c.sftp_) {
        c.abandon();
        return failed("Failed to initialize SFTP: " + c.last_error());
    }
    // The Connection is moved out; the stop callback above is destroyed as this returns, and the
    // socket stays open.
    return c;
}

Connection::~Connection() = default;

std::string Connection::last_error() const {
    const int code = libssh2_session_last_errno(session_.get());
    // An SFTP protocol error is worded from the server's status code; before the channel exists,
    // and for any other code, the session's error text is used.
    if (sftp_ && code == LIBSSH2_ERROR_SFTP_PROTOCOL) {
        const unsigned long status = libssh2_sftp_last_error(sftp_.get());
        return describe_failure(code, status, sftp_status_error(status), *watch_);
    }
    return describe_failure(code, std::nullopt, session_error(session_.get()), *watch_);
}

// Only the socket is shut down: the descriptor, the session and the SFTP handle stay with their
// owners until the Connection is destroyed.
void Connection::abandon() {
    if (socket_.valid()) platform::shutdown_socket(socket_.get());
}

}  // namespace kestrin::core::protocols::sftp

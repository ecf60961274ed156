#include "platform/tcp_socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "platform/os_error.hpp"

namespace kestrin::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Addresses = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

std::string errno_message(int err) {
    return os_error_text(os_error(err));
}

std::expected<Addresses, std::string> resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (gai != 0)
        return std::unexpected(gai == EAI_SYSTEM ? errno_message(errno) : std::string(gai_strerror(gai)));
    return Addresses(found, &::freeaddrinfo);
}

// Waits for a connect in progress on `fd` until `deadline`: 0 once connected, else the errno
// (ETIMEDOUT when the deadline passed).
int await_connect(int fd, Clock::time_point deadline) {
    for (;;) {
        // Rounded up, so that the wait never ends before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return errno;
        if (ready == 0) continue;  // the deadline check above ends the wait
        int so_error = 0;
        socklen_t len = sizeof so_error;
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 ? errno : so_error;
    }
}

// Connects to one address: the socket, or the errno of why not.
std::expected<UniqueFd, int> connect_one(const addrinfo& a, Clock::time_point deadline) {
    UniqueFd sock(::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol));
    if (!sock.valid()) return std::unexpected(errno);
    if (::connect(sock.get(), a.ai_addr, a.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(errno);
        if (const int rc = await_connect(sock.get(), deadline); rc != 0) return std::unexpected(rc);
    }
    return sock;
}

// Blocking mode for a library that wants it, and no delay for its small packets.
void settle(const UniqueFd& sock) {
    const int flags = ::fcntl(sock.get(), F_GETFL);
    ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

std::expected<UniqueFd, std::string> connect_tcp(const std::string& host, std::uint16_t port,
                                                 std::chrono::milliseconds timeout) {
    auto addresses = resolve(host, port);
    if (!addresses) return std::unexpected(std::move(addresses.error()));
    const auto deadline = Clock::now() + timeout;
    int last = ECONNREFUSED;
    for (const addrinfo* a = addresses->get(); a != nullptr; a = a->ai_next) {
        auto sock = connect_one(*a, deadline);
        if (sock) {
            settle(*sock);
            return std::move(*sock);
        }
        last = sock.error();
        // The time-out covers all addresses: none is tried after it passed.
        if (last == ETIMEDOUT) break;
    }
    return std::unexpected(errno_message(last));
}

std::expected<std::size_t, int> socket_receive(int fd, void* buffer, std::size_t length, int flags) {
    const ssize_t n = ::recv(fd, buffer, length, flags);
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
}

std::expected<std::size_t, int> socket_send(int fd, const void* buffer, std::size_t length, int flags) {
    const ssize_t n = ::send(fd, buffer, length, flags | MSG_NOSIGNAL);
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
}

void shutdown_socket(int fd) {
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace kestrin::platform

#include "platform/tcp_socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/stop_wake.hpp"

namespace kestrin::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Addresses = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

std::string errno_message(int err) {
    return os_error_text(os_error(err));
}

// One name lookup run by the C library's own lookup threads (getaddrinfo_a), so that the
// caller can stop waiting for a resolver that does not answer. Shared between the caller
// and the completion notice: whichever lets go last frees it, so a lookup given up on
// finishes on its own and cleans up behind it.
struct Lookup {
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb request{};
    std::mutex mutex;
    std::condition_variable_any finished;
    bool done = false;

    Lookup(std::string h, std::string s) : host(std::move(h)), service(std::move(s)) {
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        request.ar_name = host.c_str();
        request.ar_service = service.c_str();
        request.ar_request = &hints;
    }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    ~Lookup() {
        if (request.ar_result != nullptr) ::freeaddrinfo(request.ar_result);
    }
};

using LookupRef = std::shared_ptr<Lookup>;

// Runs on a thread of the C library once the lookup has ended; it owns the reference it
// was handed.
void lookup_finished(sigval value) {
    const std::unique_ptr<LookupRef> ref(static_cast<LookupRef*>(value.sival_ptr));
    Lookup& lookup = **ref;
    const std::scoped_lock lock(lookup.mutex);
    lookup.done = true;
    lookup.finished.notify_all();
}

std::string lookup_error(int gai) {
    return gai == EAI_SYSTEM ? errno_message(errno) : std::string(gai_strerror(gai));
}

// The addresses of `host`, or the resolver's text. A stop request ends the wait at once
// with ECANCELED's text; the lookup, if the C library already runs it, ends behind it.
std::expected<Addresses, std::string> resolve(const std::string& host, std::uint16_t port,
                                              const std::stop_token& stop) {
    auto lookup = std::make_shared<Lookup>(host, std::to_string(port));
    // A numeric address needs no resolver and never waits: it is read here, without a thread.
    addrinfo numeric = lookup->hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &numeric, &found) == 0)
        return Addresses(found, &::freeaddrinfo);

    auto notice_ref = std::make_unique<LookupRef>(lookup);
    sigevent notice{};
    notice.sigev_notify = SIGEV_THREAD;
    notice.sigev_notify_function = &lookup_finished;
    notice.sigev_value.sival_ptr = notice_ref.get();
    gaicb* requests[] = {&lookup->request};
    if (const int gai = ::getaddrinfo_a(GAI_NOWAIT, requests, 1, &notice); gai != 0)
        return std::unexpected(lookup_error(gai));
    LookupRef* handed = notice_ref.release();  // the notice owns it from here

    // The notice wakes the wait; a look at the request's own status now and then keeps a
    // notice that the C library could not deliver (no thread for it) from holding it for ever.
    constexpr std::chrono::milliseconds kRecheck{100};
    const auto ended = [&] { return lookup->done || ::gai_error(&lookup->request) != EAI_INPROGRESS; };
    std::unique_lock lock(lookup->mutex);
    while (!lookup->finished.wait_for(lock, stop, kRecheck, ended)) {
        if (!stop.stop_requested()) continue;
        lock.unlock();
        // A request still queued is taken back, and then no notice comes for it.
        if (::gai_cancel(&lookup->request) == EAI_CANCELED) delete handed;
        return std::unexpected(errno_message(ECANCELED));
    }
    if (const int gai = ::gai_error(&lookup->request); gai != 0) return std::unexpected(lookup_error(gai));
    return Addresses(std::exchange(lookup->request.ar_result, nullptr), &::freeaddrinfo);
}

// Waits for a connect in progress on `fd` until `deadline` or a stop request: 0 once
// connected, else the errno (ETIMEDOUT when the deadline passed, ECANCELED at a stop).
int await_connect(int fd, Clock::time_point deadline, const StopWake& wake, const std::stop_token& stop) {
    for (;;) {
        if (stop.stop_requested()) return ECANCELED;
        // Rounded up, so that the wait never ends before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        std::array<pollfd, 2> p{{{fd, POLLOUT, 0}, {wake.fd(), POLLIN, 0}}};
        const int ready = ::poll(p.data(), p.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return errno;
        if (p[0].revents == 0) continue;  // the checks above end the wait
        int so_error = 0;
        socklen_t len = sizeof so_error;
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 ? errno : so_error;
    }
}

// Connects to one address: the socket, or the errno of why not.
std::expected<UniqueFd, int> connect_one(const addrinfo& a, Clock::time_point deadline, const StopWake& wake,
                                         const std::stop_token& stop) {
    UniqueFd sock(::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol));
    if (!sock.valid()) return std::unexpected(errno);
    if (::connect(sock.get(), a.ai_addr, a.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(errno);
        if (const int rc = await_connect(sock.get(), deadline, wake, stop); rc != 0)
            return std::unexpected(rc);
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
                                                 std::chrono::milliseconds timeout, std::stop_token stop) {
    if (stop.stop_requested()) return std::unexpected(errno_message(ECANCELED));
    auto addresses = resolve(host, port, stop);
    if (!addresses) return std::unexpected(std::move(addresses.error()));
    const StopWake wake(stop);
    if (wake.error() != 0) return std::unexpected(errno_message(wake.error()));
    const auto deadline = Clock::now() + timeout;
    int last = ECONNREFUSED;
    for (const addrinfo* a = addresses->get(); a != nullptr; a = a->ai_next) {
        auto sock = connect_one(*a, deadline, wake, stop);
        if (sock) {
            settle(*sock);
            return std::move(*sock);
        }
        last = sock.error();
        // The time-out covers all addresses: none is tried after it passed, nor after a stop.
        if (last == ETIMEDOUT || last == ECANCELED) break;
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

void close_after_peer(int fd, std::chrono::milliseconds bound, const std::stop_token& stop) {
    const UniqueFd owned(fd);
    if (::shutdown(fd, SHUT_WR) != 0) return;
    const StopWake wake(stop);
    const auto deadline = Clock::now() + bound;
    std::array<char, 4096> drop{};
    while (!stop.stop_requested()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return;
        std::array<pollfd, 2> p{{{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}}};
        const int ready = ::poll(p.data(), p.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || p[1].revents != 0) return;
        if (p[0].revents == 0) continue;
        const ssize_t n = ::recv(fd, drop.data(), drop.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
    }
}

}  // namespace kestrin::platform

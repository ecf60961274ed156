// TCP connects against real loopback listeners.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>

#include "platform/tcp_socket.hpp"

namespace {

namespace platform = kestrin::platform;
using namespace std::chrono_literals;

// A listening socket on a free loopback port.
struct Listener {
    // The socket is made when the member is initialised, before the constructor body binds it.
    platform::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;

    // Port 0 in the bind address lets the kernel pick a free port. getsockname then writes the
    // chosen one back into addr, which is reused for that.
    Listener() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd.get(), 4) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            // The test is marked failed, but construction goes on, so port may be left at 0.
            ADD_FAILURE() << "no loopback listener";
        }
        port = ntohs(addr.sin_port);
    }
};

// connect_tcp must return a socket in blocking mode, marked close-on-exec, with TCP_NODELAY set.
// Bytes are then sent each way through the platform send and receive wrappers.
TEST(TcpConnect, GivesABlockingSocketWithoutDelayThatCarriesBytesBothWays) {
    Listener listener;
    auto sock = platform::connect_tcp("127.0.0.1", listener.port, 60s, {});
    ASSERT_TRUE(sock) << sock.error();
    const platform::UniqueFd peer(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer.valid());

    EXPECT_EQ(::fcntl(sock->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(sock->get(), F_GETFD) & FD_CLOEXEC, 0);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(sock->get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);

    const std::string hello = "SSH-2.0-test\r\n";
    const auto sent = platform::socket_send(sock->get(), hello.data(), hello.size(), 0);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, hello.size());
    char got[64] = {};
    // MSG_WAITALL holds recv until all bytes of hello have arrived, so a delivery split in pieces
    // cannot show up as a short read.
    ASSERT_EQ(::recv(peer.get(), got, hello.size(), MSG_WAITALL), static_cast<ssize_t>(hello.size()));
    EXPECT_EQ(std::string(got, hello.size()), hello);

    ASSERT_EQ(::send(peer.get(), "ok", 2, 0), 2);
    char back[2] = {};
    // The result is a count of bytes, which with MSG_WAITALL is the full 2 unless the peer closes
    // first.
    const auto received = platform::socket_receive(sock->get(), back, sizeof back, MSG_WAITALL);
    ASSERT_TRUE(received);
    EXPECT_EQ(std::string(back, *received), "ok");
}

TEST(TcpConnect, AClosedPortIsRefusedInTheSystemsWords) {
    // The port was bound by a listener that is then destroyed, so nothing listens there and the
    // loopback connect is refused.
    std::uint16_t port = 0;
    {
        Listener gone;  // its port is free again once it is closed
        port = gone.port;
    }
    const auto sock = platform::connect_tcp("127.0.0.1", port, 60s, {});
    ASSERT_FALSE(sock);
    // The error is the system's text, followed by the errno number in brackets.
    EXPECT_EQ(sock.error(), "Connection refused (os error 111)");
}

TEST(TcpConnect, ShuttingDownWakesAReceiveBlockedOnTheSocket) {
    Listener listener;
    auto sock = platform::connect_tcp("127.0.0.1", listener.port, 60s, {});
    ASSERT_TRUE(sock) << sock.error();
    const platform::UniqueFd peer(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const int fd = sock->get();
    // fd is copied into the lambda. The receive blocks on that thread because the peer never sends
    // anything.
    auto blocked = std::async(std::launch::async, [fd] {
        char byte = 0;
        return platform::socket_receive(fd, &byte, 1, 0);
    });
    // Shutting the socket down from this thread wakes the blocked receive, which reports 0 bytes,
    // the end-of-stream result.
    platform::shutdown_socket(fd);
    const auto received = blocked.get();
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, 0u);
    // Sending on it now fails with an errno instead of killing the process with SIGPIPE.
    const auto sent = platform::socket_send(fd, "x", 1, 0);
    ASSERT_FALSE(sent);
    // Unlike connect_tcp, socket_send reports its failure as the raw errno value, not as text.
    EXPECT_EQ(sent.error(), EPIPE);
}

}  // namespace

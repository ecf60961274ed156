#pragma once
// TCP client sockets: a connect bounded by a time-out, and the plain send and receive
// calls a protocol library makes on the socket it was handed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>

#include "platform/unique_fd.hpp"

namespace kestrin::platform {

// Connects to the first address of `host` (a name or a numeric address) that accepts
// within `timeout`, counted from the start for all addresses together (after the name
// lookup, which the resolver bounds). The socket comes back in blocking mode,
// close-on-exec, with Nagle's delay off. The error is the operating system's text
// ("Connection refused (os error 111)") or the resolver's. A stop request ends the
// lookup or the connect at once, with ECANCELED's text ("Operation canceled (os error 125)").
[[nodiscard]] std::expected<UniqueFd, std::string> connect_tcp(const std::string& host, std::uint16_t port,
                                                               std::chrono::milliseconds timeout,
                                                               std::stop_token stop);

// One receive: the bytes received (0 once the peer has closed) or the errno.
[[nodiscard]] std::expected<std::size_t, int> socket_receive(int fd, void* buffer, std::size_t length,
                                                             int flags);

// One send, never raising SIGPIPE: the bytes sent or the errno.
[[nodiscard]] std::expected<std::size_t, int> socket_send(int fd, const void* buffer, std::size_t length,
                                                          int flags);

// Shuts both directions of the connection, so that whoever blocks on it returns.
void shutdown_socket(int fd);

// Closes a connection whose last bytes may still be on their way: the sending direction is
// shut first, then whatever the peer sends is read and dropped until it closes its end, an
// error, `bound` or a stop request, and only then is `fd` closed. A close with bytes unread
// (or bytes arriving after it) makes the kernel reset the connection instead and throw away
// what it had not sent yet.
void close_after_peer(int fd, std::chrono::milliseconds bound, const std::stop_token& stop);

}  // namespace kestrin::platform

/*
 * Reports the machine's identity: the host name read through gethostname into a fixed buffer, and
 * a fixed OS name.
 */
#include "platform/host.hpp"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "platform/utf8.hpp"

namespace kestrin::platform {

std::string host_name() {
#ifdef HOST_NAME_MAX
    std::array<char, HOST_NAME_MAX + 1> buf{};
#else
    std::array<char, 256> buf{};
#endif
    if (::gethostname(buf.data(), buf.size()) != 0) return {};
    // gethostname may leave a cut-off name unterminated; forcing the last byte keeps strlen inside
    // the buffer.
    buf.back() = '\0';  // a truncated name need not be terminated
    return to_utf8_lossy(std::string_view(buf.data(), std::strlen(buf.data())));
}

std::string_view os_name() noexcept {
    return "linux";
}

}  // namespace kestrin::platform

/*
 * Turns errno values into system-category error codes and their text; os_error_text adds the
 * number only for system and generic codes.
 */
#include "platform/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace kestrin::platform {

std::error_code os_error(int err) {
    return {err, std::system_category()};
}

std::error_code last_os_error() {
    // Call straight after the failed call, since any call in between may overwrite errno.
    return os_error(errno);
}

std::string errno_text(int err) {
    return os_error(err).message();
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
}

}  // namespace kestrin::platform

#include "platform/environment.hpp"

#include <cstdlib>

namespace kestrin::platform {

std::optional<std::string> env_var(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void set_env_unless_set(std::string_view name, std::string_view value) {
    static_cast<void>(::setenv(std::string(name).c_str(), std::string(value).c_str(), 0));
}

}  // namespace kestrin::platform

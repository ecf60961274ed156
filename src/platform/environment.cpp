#include "platform/environment.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/os_error.hpp"

namespace kestrin::platform {
namespace {

// The program's own variables. Written before the program has threads of its own, and read by
// the threads that start children; the lock keeps a late reader sound all the same.
struct OwnVariables {
    std::mutex mutex;
    std::vector<std::string> names;
};

OwnVariables& own_variables() {
    static OwnVariables own;
    return own;
}

void add_own(std::string_view name) {
    OwnVariables& own = own_variables();
    const std::lock_guard lock(own.mutex);
    if (std::find(own.names.begin(), own.names.end(), name) == own.names.end()) own.names.emplace_back(name);
}

// The threads of this process, as the system lists them.
std::expected<std::size_t, std::string> thread_count() {
    const std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), &::closedir);
    if (!tasks) return std::unexpected("/proc/self/task: " + errno_text(errno));
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(tasks.get()))
        if (entry->d_name[0] != '.') ++count;
    return count;
}

}  // namespace

std::optional<std::string> env_var(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::expected<bool, std::string> set_own_env_unless_set(std::string_view name, std::string_view value) {
    if (env_var(name)) return false;
    const auto threads = thread_count();
    if (!threads) return std::unexpected(threads.error());
    if (*threads > 1) return std::unexpected(std::to_string(*threads) + " threads were running already");
    if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 0) != 0)
        return std::unexpected(errno_text(errno));
    add_own(name);
    return true;
}

void adopt_own_env(const std::vector<std::string>& names) {
    for (const auto& name : names) add_own(name);
}

bool is_own_env(std::string_view name) {
    OwnVariables& own = own_variables();
    const std::lock_guard lock(own.mutex);
    return std::find(own.names.begin(), own.names.end(), name) != own.names.end();
}

std::vector<std::string> own_env_names() {
    OwnVariables& own = own_variables();
    const std::lock_guard lock(own.mutex);
    return own.names;
}

}  // namespace kestrin::platform

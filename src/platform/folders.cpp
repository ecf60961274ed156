#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kestrin::platform {

namespace {

// A variable's value when it is an absolute path; relative or empty values
// are ignored, as the XDG rules ask.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    std::filesystem::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> passwd_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr) {
        return std::nullopt;
    }
    std::filesystem::path p(result->pw_dir);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> under_profile(const char* env, const char* fallback) {
    if (auto p = absolute_env(env)) return p;
    if (auto home = profile_dir()) return *home / fallback;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> profile_dir() {
    if (auto p = absolute_env("HOME")) return p;
    return passwd_home();
}

std::optional<std::filesystem::path> local_data_dir() {
    return under_profile("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> app_local_data_dir() {
    if (auto p = local_data_dir()) return *p / kAppIdentifier;
    return std::nullopt;
}

std::optional<std::filesystem::path> roaming_data_dir() {
    return under_profile("XDG_CONFIG_HOME", ".config");
}

}  // namespace kestrin::platform

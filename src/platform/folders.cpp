/*
 * Works out the user's folders from the environment and the passwd entry, each time it is asked,
 * and creates nothing. profile_dir takes an absolute $HOME, else an absolute passwd home folder.
 * The XDG data and config folders take their variable when it is absolute, else a fixed subfolder
 * of that profile folder. home_dir_as_set instead takes values as they stand. With no profile
 * folder and no usable XDG variable, the data folders are absent too.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/environment.hpp"

namespace kestrin::platform {

namespace {

// A variable's value when it is an absolute path; relative or empty values
// are ignored, as the XDG rules ask.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const auto v = env_var(name);
    if (!v || v->empty()) return std::nullopt;
    std::filesystem::path p(*v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

// The home folder of the user's passwd entry, as it is written there.
std::optional<std::filesystem::path> passwd_entry_home() {
    // sysconf gives -1 when the system sets no limit; the buffer is then 16384 bytes.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // A null result with a zero return means the user id has no passwd entry.
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr) {
        return std::nullopt;
    }
    return std::filesystem::path(result->pw_dir);
}

std::optional<std::filesystem::path> passwd_home() {
    auto p = passwd_entry_home();
    if (!p || !p->is_absolute()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> under_profile(const char* env, const char* fallback) {
    if (auto p = absolute_env(env)) return p;
    // With HOME=/home/u and XDG_DATA_HOME unset or "data", this gives /home/u/.local/share.
    if (auto home = profile_dir()) return *home / fallback;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> profile_dir() {
    if (auto p = absolute_env("HOME")) return p;
    return passwd_home();
}

std::filesystem::path home_dir_as_set() {
    // Unlike profile_dir, HOME=work is returned as "work" rather than passed over for the passwd
    // home folder.
    if (auto home = env_var("HOME"); home && !home->empty()) return *home;
    return passwd_entry_home().value_or(std::filesystem::path());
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

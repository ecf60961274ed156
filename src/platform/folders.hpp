#pragma once
// The user's folders as the agent names them: the profile folder, the local
// application-data folder (with the application's own folder in it) and the
// roaming application-data folder. Nothing is created here.
#include <climits>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrin::platform {

// The application's identifier; names its folder in the local data folder.
inline constexpr std::string_view kAppIdentifier = "com.kestrin.agent";

// The longest path the system accepts, in bytes (its terminating NUL not counted).
inline constexpr std::size_t kMaxPathBytes = PATH_MAX - 1;

// $HOME, else the home folder of the user's passwd entry; absent when neither
// names an absolute folder.
[[nodiscard]] std::optional<std::filesystem::path> profile_dir();

// $HOME when it is set and not empty, else the home folder of the user's passwd entry, each
// taken as it stands (a relative one too); empty when neither is there.
[[nodiscard]] std::filesystem::path home_dir_as_set();

// $XDG_DATA_HOME when it is an absolute path, else <profile>/.local/share.
[[nodiscard]] std::optional<std::filesystem::path> local_data_dir();

// <local data folder>/com.kestrin.agent.
[[nodiscard]] std::optional<std::filesystem::path> app_local_data_dir();

// $XDG_CONFIG_HOME when it is an absolute path, else <profile>/.config.
[[nodiscard]] std::optional<std::filesystem::path> roaming_data_dir();

}  // namespace kestrin::platform

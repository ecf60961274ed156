#pragma once
// Where agent.db lives: the one rule of each program for its data folder, and the file's name in
// it. Nothing is created here.
#include <filesystem>
#include <optional>

namespace kestrin::db {

// agent.db in `folder`.
[[nodiscard]] std::filesystem::path db_file_in(const std::filesystem::path& folder);

// The desktop program's data folder: the application's own folder in the local application-data
// folder; none when the platform names no such folder.
[[nodiscard]] std::optional<std::filesystem::path> desktop_data_dir();

// The console agent's data folder: the one it was given, else ".kestrin-agent" in the user's
// profile folder, or in the current folder when there is none.
[[nodiscard]] std::filesystem::path headless_data_dir(const std::optional<std::filesystem::path>& given);

}  // namespace kestrin::db

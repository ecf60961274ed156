#include "db/data_folder.hpp"

#include <fmt/format.h>

#include <utility>

#include "db/connection.hpp"
#include "platform/folders.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace kestrin::db {
namespace {

std::string refusal_text(const std::filesystem::path& folder, const platform::FolderLockError& error) {
    const std::string shown = platform::to_utf8_lossy(folder.native());
    switch (error.kind) {
        case platform::FolderLockError::Kind::in_use:
            if (error.holder)
                return fmt::format("Data folder {} is in use by another agent (pid {}, {})", shown,
                                   error.holder->pid, error.holder->program);
            return fmt::format("Data folder {} is in use by another agent", shown);
        case platform::FolderLockError::Kind::not_regular:
            return fmt::format("Failed to lock data folder {}: {} is not a regular file", shown,
                               platform::FolderLock::kFileName);
        case platform::FolderLockError::Kind::failed:
            break;
    }
    return fmt::format("Failed to lock data folder {}: {}", shown, platform::os_error_text(error.error));
}

}  // namespace

std::filesystem::path db_file_in(const std::filesystem::path& folder) {
    return folder / "agent.db";
}

std::optional<std::filesystem::path> desktop_data_dir() {
    return platform::app_local_data_dir();
}

std::filesystem::path headless_data_dir(const std::optional<std::filesystem::path>& given) {
    if (given) return *given;
    return platform::profile_dir().value_or(std::filesystem::path(".")) / ".kestrin-agent";
}

std::expected<platform::FolderLock, DataFolderRefusal> hold_data_folder(
    const std::filesystem::path& db_path) {
    auto abs = prepare_database_folder(db_path);
    if (!abs) return std::unexpected(DataFolderRefusal{false, std::move(abs.error()), std::nullopt});
    const std::filesystem::path folder = abs->parent_path();
    auto lock = platform::FolderLock::take(folder);
    if (!lock) {
        const bool in_use = lock.error().kind == platform::FolderLockError::Kind::in_use;
        return std::unexpected(
            DataFolderRefusal{in_use, refusal_text(folder, lock.error()), lock.error().holder});
    }
    return std::move(*lock);
}

}  // namespace kestrin::db

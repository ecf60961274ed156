#include "db/data_folder.hpp"

#include "platform/folders.hpp"

namespace kestrin::db {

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

}  // namespace kestrin::db

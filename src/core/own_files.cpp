/*
 * Keeps the folders of the agent's fixed files and decides whether a destination write would land
 * on one of them or on a run's source. OwnFiles holds the registered data folders and config files
 * under one mutex. fixed_name_in judges a folder and name before a file exists, fixed_file_of
 * compares an opened file's identity with the files there now, and is_own_folder answers for a
 * folder alone. WriteGuard borrows an OwnFiles and keeps its run's source identities. Its refusal
 * uses the name check before the destination is open and the identity check after. Folders are
 * looked up by identity at every call.
 */
#include "core/own_files.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/utf8.hpp"

namespace kestrin::core {
namespace fs = std::filesystem;

namespace {

// Adds the entries of `folder` whose name starts with `prefix` (every entry for an
// empty prefix).
void add_existing(std::vector<fs::path>& out, const fs::path& folder, std::string_view prefix) {
    std::error_code ec;
    // With the error_code form, a missing or unreadable folder adds nothing, and an error midway
    // stops the listing with what was added so far.
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // E.g. prefix "config.toml." takes "config.toml.bak" but not "config.toml" itself.
        if (it->path().filename().native().starts_with(prefix)) out.push_back(it->path());
    }
}

// The fixed names of the agent's files in its data folder.
constexpr std::string_view kDataFolderNames[] = {"agent.db", "agent.db-journal", "agent.db-wal",
                                                 "agent.db-shm", "agent.lock"};

// Whether `folder` is the folder `status` describes, by identity.
bool is_folder(const fs::path& folder, const platform::FileStatus& status) {
    // A folder that is missing or cannot be looked up never matches.
    const auto here = platform::file_status(folder);
    return here && here->same_file(status);
}

}  // namespace

// Folders are only appended, never removed, so data_folder keeps returning the first one added.
void OwnFiles::add_data_folder(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    data_folders_.push_back(folder);
}

std::optional<fs::path> OwnFiles::data_folder() const {
    std::lock_guard lock(mutex_);
    if (data_folders_.empty()) return std::nullopt;
    return data_folders_.front();
}

void OwnFiles::add_config_file(const fs::path& path) {
    std::lock_guard lock(mutex_);
    config_files_.push_back(path);
}

// A data folder matches only its five fixed names, and its icons folder matches any name but "."
// and "..". Data folders are tried before config files, and the first match returns.
std::optional<fs::path> OwnFiles::fixed_name_in(const platform::FileStatus& folder,
                                                std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const auto& data : data_folders_) {
        if (is_folder(data, folder)) {
            for (const auto fixed : kDataFolderNames)
                if (name == fixed) return data / name;
        } else if (is_folder(data / "icons", folder) && name != "." && name != "..") {
            return data / "icons" / name;
        }
    }
    for (const auto& config : config_files_) {
        const std::string own = config.filename().native();
        // The cheap name test runs before the folder lookup. For config.toml, "config.toml" and
        // "config.toml.1" match (the character after the own name is '.'), while "config.tomlx"
        // does not.
        if ((name == own || (name.starts_with(own) && name.size() > own.size() && name[own.size()] == '.')) &&
            is_folder(config.parent_path(), folder))
            return config.parent_path() / name;
    }
    return std::nullopt;
}

std::optional<fs::path> OwnFiles::fixed_file_of(const platform::FileStatus& file,
                                                const platform::FileStatus& folder) const {
    std::vector<fs::path> candidates;
    {
        // Candidates are gathered under the lock and looked up after it, so file system calls
        // never hold mutex_.
        std::lock_guard lock(mutex_);
        // Its only name is the one in `folder`: outside the agent's folders it is none of
        // the agent's files.
        if (file.links <= 1 && !is_own_folder_locked(folder)) return std::nullopt;
        for (const auto& data : data_folders_) {
            // The fixed names are added whether they exist or not; missing ones fail the status
            // lookup below.
            for (const auto name : kDataFolderNames) candidates.push_back(data / name);
            add_existing(candidates, data / "icons", "");
        }
        for (const auto& config : config_files_) {
            candidates.push_back(config);
            // Siblings named "<config file name>." onward, the same rule fixed_name_in applies to
            // names.
            add_existing(candidates, config.parent_path(), config.filename().native() + ".");
        }
    }
    for (const auto& candidate : candidates) {
        const auto status = platform::file_status(candidate);
        if (status && status->same_file(file)) return candidate;
    }
    return std::nullopt;
}

bool OwnFiles::is_own_folder(const platform::FileStatus& folder) const {
    std::lock_guard lock(mutex_);
    return is_own_folder_locked(folder);
}

// The caller must already hold mutex_.
bool OwnFiles::is_own_folder_locked(const platform::FileStatus& folder) const {
    for (const auto& data : data_folders_)
        if (is_folder(data, folder) || is_folder(data / "icons", folder)) return true;
    for (const auto& config : config_files_)
        if (is_folder(config.parent_path(), folder)) return true;
    return false;
}

std::string source_itself_text(std::string_view destination) {
    return std::string(destination) + " is the source file itself";
}

void WriteGuard::add_source(const platform::FileStatus& source) {
    sources_.emplace_back(source.device, source.inode);
}

bool WriteGuard::own_folder(const platform::FileStatus& folder) const {
    return own_files_ && own_files_->is_own_folder(folder);
}

std::optional<std::string> WriteGuard::refusal(const platform::DestinationAt& at,
                                               std::string_view destination,
                                               std::optional<bool> own_folder) const {
    const auto own_text = [&](const fs::path& own) {
        return std::string(destination) + " is the agent's own file " + platform::to_utf8_lossy(own.native());
    };
    // Outside the agent's folders no name is one of its fixed files.
    const bool outside = own_folder.has_value() && !*own_folder;
    // Before the open, only the name rule applies. It is skipped without an OwnFiles, or when the
    // caller already knows the folder is not one of the agent's.
    if (at.opened == nullptr) {
        if (!own_files_ || outside) return std::nullopt;
        if (auto own = own_files_->fixed_name_in(at.folder, at.name)) return own_text(*own);
        return std::nullopt;
    }
    const auto id = std::make_pair(at.opened->device, at.opened->inode);
    // The source check comes first and applies even with no OwnFiles and outside the agent's
    // folders.
    if (std::find(sources_.begin(), sources_.end(), id) != sources_.end())
        return source_itself_text(destination);
    // The same shortcut as fixed_file_of's, taken from the caller's own_folder answer so that no
    // folder lookup is needed.
    if (!own_files_ || (outside && at.opened->links <= 1)) return std::nullopt;
    if (auto own = own_files_->fixed_file_of(*at.opened, at.folder)) return own_text(*own);
    return std::nullopt;
}

}  // namespace kestrin::core

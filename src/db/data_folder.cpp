/*
 * Finds agent.db's data folder, takes the one-agent lock on it, and checks that the folder's path
 * still leads to the locked folder, so that connections go through the lock's descriptor only
 * while it does. hold_data_folder creates the folder and turns a lock failure into a
 * DataFolderRefusal whose text names the folder. DataFolder keeps path, lock, log target, loss
 * callback and loss text under one mutex: still_held records the first loss, road builds the path
 * through the descriptor, and open_by gives the three opening kinds the same refusal checks.
 * AgentDb chooses between a held DataFolder and a plain file.
 */
#include "db/data_folder.hpp"

#include <fmt/format.h>

#include <utility>

#include "db/connection.hpp"
#include "db/startup_check.hpp"
#include "platform/file_status.hpp"
#include "platform/folder_handle.hpp"
#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace kestrin::db {
namespace {

constexpr std::string_view kDbFileName = "agent.db";

// Each lock failure kind gets its own text; failed, and any kind the switch does not name, falls
// out of it to the text with the system's error, and in_use adds pid and program only when the
// lock names a holder.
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

// What became of the held folder, or nothing while its path still leads to it.
std::optional<std::string> what_happened(const std::filesystem::path& folder,
                                         const platform::FileStatus& identity) {
    const std::string shown = platform::to_utf8_lossy(folder.native());
    const auto now = platform::file_status(folder);
    // The same identity as the one recorded by the lock means the path still leads to the held
    // folder, so there is nothing to report.
    if (now && now->same_file(identity)) return std::nullopt;
    if (now)
        return fmt::format(
            "Data folder {} is no longer the folder this agent holds: it was moved or replaced while the "
            "agent ran; the agent stops rather than work on another folder",
            shown);
    // Only a missing path counts as gone; any other failure to read its status, such as a
    // permission error, is still treated as a loss, with the system's text.
    if (now.error() == std::errc::no_such_file_or_directory)
        return fmt::format(
            "Data folder {} is gone: it was moved or deleted while the agent ran; the agent stops rather "
            "than work on another folder",
            shown);
    return fmt::format(
        "Data folder {} cannot be checked ({}); the agent stops rather than work on another folder", shown,
        platform::os_error_text(now.error()));
}

}  // namespace

std::filesystem::path db_file_in(const std::filesystem::path& folder) {
    return folder / kDbFileName;
}

std::optional<std::filesystem::path> desktop_data_dir() {
    return platform::app_local_data_dir();
}

std::filesystem::path headless_data_dir(const std::optional<std::filesystem::path>& given) {
    if (given) return *given;
    // With no profile folder the result is the relative .kestrin-agent in the current folder;
    // nothing here makes it absolute.
    return platform::profile_dir().value_or(std::filesystem::path(".")) / ".kestrin-agent";
}

std::expected<platform::FolderLock, DataFolderRefusal> hold_data_folder(
    const std::filesystem::path& db_path) {
    // The folder is made absolute and created (0700) before the lock is taken, since the lock
    // lives in that folder; that step's error text is passed on as it stands, with in_use false
    // and no holder.
    auto abs = prepare_database_folder(db_path);
    if (!abs) return std::unexpected(DataFolderRefusal{false, std::move(abs.error()), std::nullopt});
    const std::filesystem::path folder = abs->parent_path();
    auto lock = platform::FolderLock::take(folder);
    if (!lock) {
        // Only in_use marks the refusal as another agent's; not_regular and failed are a folder
        // that could not be locked.
        const bool in_use = lock.error().kind == platform::FolderLockError::Kind::in_use;
        return std::unexpected(
            DataFolderRefusal{in_use, refusal_text(folder, lock.error()), lock.error().holder});
    }
    return std::move(*lock);
}

void DataFolder::hold(const std::filesystem::path& folder, platform::FolderLock lock,
                      std::string_view log_target, Lost on_lost) {
    std::lock_guard guard(mutex_);
    folder_ = std::filesystem::absolute(folder);
    lock_.emplace(std::move(lock));
    log_target_ = std::string(log_target);
    on_lost_ = std::move(on_lost);
    lost_.reset();
}

bool DataFolder::held() const {
    std::lock_guard guard(mutex_);
    return lock_.has_value();
}

std::optional<std::filesystem::path> DataFolder::path() const {
    std::lock_guard guard(mutex_);
    return folder_;
}

std::optional<std::filesystem::path> DataFolder::db_path() const {
    auto folder = path();
    if (!folder) return std::nullopt;
    return db_file_in(*folder);
}

bool DataFolder::still_held() {
    Lost on_lost;
    std::string text;
    {
        std::lock_guard guard(mutex_);
        // Once lost, always lost: no further file system check, and no second log line or
        // callback.
        if (lost_) return false;
        if (!lock_) return true;
        auto happened = what_happened(*folder_, lock_->identity());
        if (!happened) return true;
        lost_ = *happened;
        text = std::move(*happened);
        // The callback is moved out so that it is called after the mutex is released and at most
        // once.
        on_lost = std::move(on_lost_);
        log::get(log_target_)->error("{}", text);
    }
    // Outside the lock: the owner's end may ask again from another part.
    if (on_lost) on_lost(text);
    return false;
}

std::optional<std::string> DataFolder::lost() const {
    std::lock_guard guard(mutex_);
    return lost_;
}

std::expected<DataFolder::Road, std::string> DataFolder::road() {
    // Asked before taking the mutex, since still_held locks it itself and std::mutex is not
    // recursive; the folder can still go between this check and the opening, which open_by checks
    // again after a failure.
    if (!still_held()) return std::unexpected(std::string(kFolderNotHeldText));
    std::lock_guard guard(mutex_);
    if (!lock_) return std::unexpected(std::string(kNoFolderHeldText));
    // through reaches agent.db by the lock's descriptor; shown is the name-based path, used only
    // in log lines.
    return Road{platform::path_through_folder(lock_->folder(), kDbFileName), db_file_in(*folder_)};
}

std::expected<Connection, std::string> DataFolder::open_by(std::string_view prefix, const Open& open) {
    auto road = this->road();
    if (!road) return std::unexpected(std::string(prefix) + road.error());
    auto conn = open(*road);
    // Only a failed opening is checked again: if the folder went meanwhile, SQLite's own error,
    // such as a file it could not open, is replaced by the prefix and kFolderNotHeldText.
    if (!conn && !still_held()) return std::unexpected(std::string(prefix) + std::string(kFolderNotHeldText));
    return conn;
}

std::expected<Connection, std::string> DataFolder::open() {
    return open_by("Failed to open database connection: ",
                   [](const Road& road) { return open_connection_through_folder(road.through, road.shown); });
}

std::expected<Connection, std::string> DataFolder::open_plain() {
    return open_by("", [](const Road& road) { return open_plain_connection_through_folder(road.through); });
}

std::expected<Connection, std::string> DataFolder::open_checked() {
    return open_by("Failed to open database connection: ", [](const Road& road) {
        return open_checked_connection_through_folder(road.through, road.shown);
    });
}

void DataFolder::mark_ending() {
    std::lock_guard guard(mutex_);
    if (lock_) lock_->mark_ending();
}

void DataFolder::clear_record() {
    std::lock_guard guard(mutex_);
    if (lock_) lock_->clear_record();
}

std::filesystem::path AgentDb::path() const {
    // Before hold() a held folder has no path yet, and the result is an empty path.
    return folder_ ? folder_->db_path().value_or(std::filesystem::path()) : file_;
}

std::expected<Connection, std::string> AgentDb::open() const {
    return folder_ ? folder_->open() : open_connection(file_);
}

std::expected<Connection, std::string> AgentDb::open_plain() const {
    return folder_ ? folder_->open_plain() : open_plain_connection(file_);
}

}  // namespace kestrin::db

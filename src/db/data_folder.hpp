#pragma once
// The data folder of agent.db: where it is (the one rule of each program, and the file's name in
// it; nothing is created by these) and who holds it. The hold is taken before anything else
// touches the folder (no migration, no scheduler, no registration before it) and lasts as long
// as the lock it returns; a second agent on the folder is turned away with a text that names
// the holder when it can.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db/handles.hpp"
#include "platform/folder_lock.hpp"

namespace kestrin::db {

// agent.db in `folder`.
[[nodiscard]] std::filesystem::path db_file_in(const std::filesystem::path& folder);

// The desktop program's data folder: the application's own folder in the local application-data
// folder; none when the platform names no such folder.
[[nodiscard]] std::optional<std::filesystem::path> desktop_data_dir();

// The console agent's data folder: the one it was given, else ".kestrin-agent" in the user's
// profile folder, or in the current folder when there is none.
[[nodiscard]] std::filesystem::path headless_data_dir(const std::optional<std::filesystem::path>& given);

struct DataFolderRefusal {
    // Another agent holds the folder; otherwise it could not be made or locked.
    bool in_use = false;
    // "Data folder {} is in use by another agent (pid {}, {})" (without the parenthesis when the
    // holder is not known), "Failed to lock data folder {}: {}", or the folder's creation error
    // of prepare_database_folder.
    std::string text;
    // in_use: the holder, when its record names one that still runs (it may say it is ending).
    std::optional<platform::LockHolder> holder;
};

// Creates the folder of the agent.db at `db_path` when missing (0700) and takes its lock.
[[nodiscard]] std::expected<platform::FolderLock, DataFolderRefusal> hold_data_folder(
    const std::filesystem::path& db_path);

// Why an opening through a DataFolder was refused: the folder is no longer the one held.
inline constexpr std::string_view kFolderNotHeldText =
    "the data folder is no longer the one this agent holds";
// Why an opening through a DataFolder that holds nothing was refused.
inline constexpr std::string_view kNoFolderHeldText = "no data folder is held";

// The data folder the agent holds, and the one road to its agent.db. The one-agent lock holds the
// folder itself (its descriptor), and every connection is opened through that descriptor, so that
// agent.db and its journals are the held folder's wherever its name now leads. Before each
// opening it asks whether the folder's path still leads to the held folder (one device and
// inode): the first time it does not (moved away, removed, replaced), one ERROR line names the
// folder and what happened, the owner is told, and that opening and every later one is refused
// without making anything, so that the agent ends through its normal, bounded shutdown rather
// than work on.
class DataFolder {
  public:
    // Called once, with the ERROR line's text, when the folder is found lost: the owner ends
    // the agent. Called on the thread of the opening that found it; it must not wait for the
    // agent's end.
    using Lost = std::function<void(const std::string& text)>;

    DataFolder() = default;
    DataFolder(const DataFolder&) = delete;
    DataFolder& operator=(const DataFolder&) = delete;

    // From now on the folder named `folder` (made absolute), which `lock` holds, is the agent's.
    // The ERROR line goes to `log_target`.
    void hold(const std::filesystem::path& folder, platform::FolderLock lock, std::string_view log_target,
              Lost on_lost);
    [[nodiscard]] bool held() const;
    // The folder's absolute path, and agent.db's in it, as held; none before hold().
    [[nodiscard]] std::optional<std::filesystem::path> path() const;
    [[nodiscard]] std::optional<std::filesystem::path> db_path() const;

    // True while the folder's path leads to the folder held (or nothing is held). False from the
    // first check that finds otherwise on; that first one logs and calls the owner's Lost.
    [[nodiscard]] bool still_held();
    // The ERROR line's text once the folder was found lost.
    [[nodiscard]] std::optional<std::string> lost() const;

    // agent.db in the held folder, opened as open_connection, open_plain_connection and
    // open_checked_connection open a file (the start-up's check included), through the folder's
    // descriptor. Refused, with nothing made, once the folder is lost (found before the opening,
    // or once an opening failed because the folder went meanwhile): "Failed to open database
    // connection: " with kFolderNotHeldText (kFolderNotHeldText alone for open_plain), or
    // kNoFolderHeldText before hold().
    [[nodiscard]] std::expected<Connection, std::string> open();
    [[nodiscard]] std::expected<Connection, std::string> open_plain();
    [[nodiscard]] std::expected<Connection, std::string> open_checked();

    // The lock's record, for the way out (see platform::FolderLock).
    void mark_ending();
    void clear_record();

  private:
    // The path through the descriptor to agent.db, and its name for lines; the refusal when the
    // folder is not (or no longer) held.
    struct Road {
        std::filesystem::path through;
        std::filesystem::path shown;
    };
    [[nodiscard]] std::expected<Road, std::string> road();
    // `open` on the road, refused with `prefix` and the refusal when the folder is lost before the
    // opening or found lost once it failed (it went while the file was opened).
    using Open = std::function<std::expected<Connection, std::string>(const Road&)>;
    [[nodiscard]] std::expected<Connection, std::string> open_by(std::string_view prefix, const Open& open);

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> folder_;
    std::optional<platform::FolderLock> lock_;
    std::string log_target_;
    Lost on_lost_;
    std::optional<std::string> lost_;
};

// agent.db as a part of the agent opens it: through the data folder the agent holds, or by its
// path for a plain file that no agent holds (a test's, a benchmark's).
class AgentDb {
  public:
    // Either road converts, so that a part takes the held folder and its tests a plain file.
    AgentDb(DataFolder& folder) : folder_(&folder) {}
    AgentDb(std::filesystem::path file) : file_(std::move(file)) {}
    [[nodiscard]] std::expected<Connection, std::string> open() const;
    [[nodiscard]] std::expected<Connection, std::string> open_plain() const;
    // Whether the held folder was found lost: an opening refused for that has said so itself.
    [[nodiscard]] bool lost() const { return folder_ != nullptr && folder_->lost().has_value(); }
    // agent.db's name: in the held folder as it was named when taken, or the plain file's.
    [[nodiscard]] std::filesystem::path path() const;
    // DataFolder::still_held of the folder held; a plain file is always held.
    [[nodiscard]] bool still_held() const { return folder_ == nullptr || folder_->still_held(); }

  private:
    DataFolder* folder_ = nullptr;  // borrowed: the session's, which outlives its parts
    std::filesystem::path file_;
};

}  // namespace kestrin::db

#pragma once
// The agent's own files: what it writes (see OwnWrites, the one register of them) and its
// fixed files: agent.db and its journals, agent.lock and the icon files in the data folder,
// config.toml and the copies kept beside it. No job writes over them; they are told by the
// folder they are in and their name before anything is created, and by identity (device and
// inode) once a file is open.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/own_writes.hpp"
#include "platform/file_status.hpp"
#include "platform/regular_file.hpp"

namespace kestrin::core {

class OwnFiles {
  public:
    // A claim of a file the agent is about to write (an archive beside a source).
    using Claim = OwnWrites::Hold;

    // Claims `path` and its temporary names until the claim is released, and, when the file
    // is gone by then, until the watcher has seen it removed.
    [[nodiscard]] Claim claim(const std::filesystem::path& path) { return writes_.hold(path); }
    // Whether `path` is a file the agent writes or has written and not yet seen go.
    [[nodiscard]] bool is_own(const std::filesystem::path& path) { return writes_.is_own(path); }
    // The watcher saw `path` removed.
    void seen_removed(const std::filesystem::path& path) { writes_.seen_removed(path); }
    // What the agent's transfers write (their destinations, the files they unpack).
    [[nodiscard]] OwnWrites& writes() { return writes_; }

    // The data folder's fixed files become the agent's own: agent.db, its -journal, -wal
    // and -shm files, agent.lock and the files of its icons folder.
    void add_data_folder(const std::filesystem::path& folder);
    // The first data folder added, if any: where a run keeps what it cannot write
    // beside its source.
    [[nodiscard]] std::optional<std::filesystem::path> data_folder() const;
    // config.toml at `path` and the copies of it kept beside it become the agent's own.
    void add_config_file(const std::filesystem::path& path);
    // The fixed file of the agent's that `name` in `folder` names, told by the folder's
    // identity and the name alone: what a write there would create or replace. Folders
    // that do not exist yet are none of them.
    [[nodiscard]] std::optional<std::filesystem::path> fixed_name_in(const platform::FileStatus& folder,
                                                                     std::string_view name) const;
    // The fixed file of the agent's that `file`, found in `folder`, is, by device and inode,
    // as the names stand now (a journal comes and goes, config.toml is replaced whole). A
    // file with one name outside the agent's folders is none of them, so most files are
    // told without looking at the agent's files at all.
    [[nodiscard]] std::optional<std::filesystem::path> fixed_file_of(
        const platform::FileStatus& file, const platform::FileStatus& folder) const;
    // Whether `folder` is, by identity, one of the folders the agent's fixed files are in (a
    // data folder, its icons folder, the folder of a config file), as the names stand now.
    [[nodiscard]] bool is_own_folder(const platform::FileStatus& folder) const;

  private:
    [[nodiscard]] bool is_own_folder_locked(const platform::FileStatus& folder) const;

    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> data_folders_;
    std::vector<std::filesystem::path> config_files_;
    OwnWrites writes_;
};

// What one run's writing must never land on: the files it reads and the agent's own
// files. Checked on the file a destination open reached, before a byte is written.
class WriteGuard {
  public:
    WriteGuard() = default;
    // `own_files` is borrowed: its owner outlives the guard (none: the guard knows only sources).
    explicit WriteGuard(const OwnFiles* own_files) : own_files_(own_files) {}

    // A file the run reads: writing over it is refused.
    void add_source(const platform::FileStatus& source);
    // Why `destination`, landing where `at` says, must not be written: "{destination} is
    // the source file itself" or "{destination} is the agent's own file {file}". Before the
    // open (no file in `at` yet) the agent's own names are told by folder and name; once
    // open, the file by identity. Empty: it may.
    // `own_folder`, when given, is what own_folder(at.folder) said: a writer of many files
    // into one folder looks at the folder once, not for every file.
    [[nodiscard]] std::optional<std::string> refusal(const platform::DestinationAt& at,
                                                     std::string_view destination,
                                                     std::optional<bool> own_folder = std::nullopt) const;
    // Whether `folder` is one of the folders the agent's fixed files are in (see
    // OwnFiles::is_own_folder). Outside them only a file with more than one name can be one.
    [[nodiscard]] bool own_folder(const platform::FileStatus& folder) const;

  private:
    const OwnFiles* own_files_ = nullptr;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sources_;
};

// The refusal of writing over a file being read, as every road words it.
[[nodiscard]] std::string source_itself_text(std::string_view destination);

}  // namespace kestrin::core

#pragma once
// Files the agent itself writes beside a job's source: a packed archive and the
// temporary file it is written through (the archive's name, a dot and six
// characters). The folder watcher skips them, so packing a file in a watched
// folder never fires a trigger of its own.
//
// A claim lasts while its owner holds it and, after that, until the watcher has
// seen the file removed once for every claim (the events of each writing come
// before its removal), or at most `kKeptAfterRelease` for a file that no watcher
// sees go.
//
// It also knows the agent's fixed files: agent.db and its journals, agent.lock and the
// icon files in the data folder, config.toml and the copies kept beside it. No job
// writes over them; they are told by identity (device and inode), never by name.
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

namespace kestrin::core {

class OwnFiles {
  public:
    static constexpr std::chrono::seconds kKeptAfterRelease{60};

    class Claim {
      public:
        Claim() = default;
        Claim(Claim&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), path_(std::move(other.path_)) {}
        Claim& operator=(Claim&& other) noexcept;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() { release(); }
        void release();

      private:
        friend class OwnFiles;
        Claim(OwnFiles* owner, std::filesystem::path path) : owner_(owner), path_(std::move(path)) {}
        OwnFiles* owner_ = nullptr;
        std::filesystem::path path_;
    };

    // Claims `path` and its temporary names until the claim is released.
    [[nodiscard]] Claim claim(const std::filesystem::path& path);
    // Whether `path` is a file the agent writes or has written and not yet seen go.
    [[nodiscard]] bool is_own(const std::filesystem::path& path);
    // The watcher saw `path` removed: the writing of one claim is over.
    void seen_removed(const std::filesystem::path& path);
    // What the agent's transfers write (their destinations, the files they unpack), which
    // is_own() counts as well.
    [[nodiscard]] OwnWrites& writes() { return writes_; }

    // The data folder's fixed files become the agent's own: agent.db, its -journal, -wal
    // and -shm files, agent.lock and the files of its icons folder.
    void add_data_folder(const std::filesystem::path& folder);
    // The first data folder added, if any: where a run keeps what it cannot write
    // beside its source.
    [[nodiscard]] std::optional<std::filesystem::path> data_folder() const;
    // config.toml at `path` and the copies of it kept beside it become the agent's own.
    void add_config_file(const std::filesystem::path& path);
    // The fixed file of the agent's that `file` is, by device and inode, as the names
    // stand now (a journal comes and goes, config.toml is replaced whole).
    [[nodiscard]] std::optional<std::filesystem::path> fixed_file_of(const platform::FileStatus& file) const;

  private:
    struct Entry {
        int holders = 0;
        int unseen_removals = 0;  // claims whose file the watcher has not yet seen go
        std::chrono::steady_clock::time_point released_at;
    };
    void release(const std::filesystem::path& path);
    void prune_locked(std::chrono::steady_clock::time_point now);

    mutable std::mutex mutex_;
    std::map<std::filesystem::path, Entry> entries_;
    std::vector<std::filesystem::path> data_folders_;
    std::vector<std::filesystem::path> config_files_;
    OwnWrites writes_;
};

// What one run's writing must never land on: the files it reads and the agent's own
// files. Checked on the file a destination open reached, before a byte is written.
class WriteGuard {
  public:
    WriteGuard() = default;
    explicit WriteGuard(std::shared_ptr<const OwnFiles> own_files) : own_files_(std::move(own_files)) {}

    // A file the run reads: writing over it is refused.
    void add_source(const platform::FileStatus& source);
    // Why `destination`, opened as `opened`, must not be written: "{destination} is the
    // source file itself" or "{destination} is the agent's own file {file}". Empty: it may.
    [[nodiscard]] std::optional<std::string> refusal(const platform::FileStatus& opened,
                                                     std::string_view destination) const;

  private:
    std::shared_ptr<const OwnFiles> own_files_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sources_;
};

// The refusal of writing over a file being read, as every road words it.
[[nodiscard]] std::string source_itself_text(std::string_view destination);

}  // namespace kestrin::core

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
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "core/own_writes.hpp"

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

  private:
    struct Entry {
        int holders = 0;
        int unseen_removals = 0;  // claims whose file the watcher has not yet seen go
        std::chrono::steady_clock::time_point released_at;
    };
    void release(const std::filesystem::path& path);
    void prune_locked(std::chrono::steady_clock::time_point now);

    std::mutex mutex_;
    std::map<std::filesystem::path, Entry> entries_;
    OwnWrites writes_;
};

}  // namespace kestrin::core

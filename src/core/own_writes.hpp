#pragma once
// The one register of what the agent itself writes: the archive a packing writes beside its
// source, the destination of a copy and the files it unpacks. The folder watcher skips them,
// so packing a file in a watched folder never fires a trigger of its own, and a trigger whose
// transfer delivers into a watched folder never fires again on what it delivered.
//
// A hold covers its path, the temporary names it is written through (the name, a dot and six
// characters), and everything below it when it is a folder, while it is held. When it is
// released, each file that lies there is remembered compactly by identity (device, inode,
// size and time of the last write) under a hash of its path, so that the watcher, which may
// come to the writing's events later, still knows it for the agent's own; a file changed since
// (by someone else) is not, and a file seen removed is forgotten. What is remembered goes after
// `kKept`. A held path that is gone when released (an archive removed at the end of its run)
// stays the agent's until the watcher has seen it removed once for every hold (the events of
// each writing come before its removal), or at most `kKeptGone`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace kestrin::core {

class OwnWrites {
  public:
    static constexpr std::chrono::hours kKept{1};
    static constexpr std::chrono::seconds kKeptGone{60};
    // At most this many files below a held folder are remembered when it is released.
    static constexpr std::size_t kMostRemembered = 100000;

    class Hold {
      public:
        Hold() = default;
        Hold(Hold&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), path_(std::move(other.path_)) {}
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }
        void release();

      private:
        friend class OwnWrites;
        Hold(OwnWrites* owner, std::filesystem::path path) : owner_(owner), path_(std::move(path)) {}
        OwnWrites* owner_ = nullptr;
        std::filesystem::path path_;
    };

    // Holds `path` (made absolute, links of the part that exists resolved) for a writing.
    [[nodiscard]] Hold hold(const std::filesystem::path& path);
    // Whether `path` (absolute and canonical, as the watcher reports it) is what a writing
    // holds, or what one left and nobody changed since.
    [[nodiscard]] bool is_own(const std::filesystem::path& path);
    // The watcher saw `path` removed.
    void seen_removed(const std::filesystem::path& path);
    // How many files are remembered by identity now (for the memory it takes).
    [[nodiscard]] std::size_t remembered();

  private:
    struct Held {
        int holders = 0;
        int unseen_removals = 0;  // holds whose removal the watcher has not yet seen
        std::chrono::steady_clock::time_point released_at;
    };
    struct Stamp {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modified_ns = 0;
        std::chrono::steady_clock::time_point kept_until;
        [[nodiscard]] bool same(const Stamp& other) const {
            return device == other.device && inode == other.inode && size == other.size &&
                   modified_ns == other.modified_ns;
        }
    };
    void release(const std::filesystem::path& path);
    void remember(const std::filesystem::path& path, std::chrono::steady_clock::time_point until);
    bool is_held_locked(const std::filesystem::path& path) const;
    void prune_locked(std::chrono::steady_clock::time_point now);

    std::mutex mutex_;
    std::map<std::filesystem::path, Held> held_;
    // The held paths released while gone, oldest first, with the time of that release.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::filesystem::path>> released_;
    // Keyed by the hash of the path: the identity check makes a collision harmless.
    std::unordered_map<std::uint64_t, Stamp> written_;
    // The remembered keys in the order they go.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> expiry_;
};

// The name a temporary file written beside `path` and renamed into place carries: the name,
// a dot and six characters. Whether `name` is one: the name it is the temporary file of.
[[nodiscard]] std::optional<std::filesystem::path> held_name_of_temporary(const std::filesystem::path& path);

}  // namespace kestrin::core

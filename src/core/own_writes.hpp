#pragma once
// What the agent's own transfers write: the destination of a copy and the files it unpacks.
// The folder watcher skips them, so a trigger whose transfer delivers into a watched folder
// never fires again on what it delivered.
//
// A hold covers its path (and the file's temporary names: the name, a dot and six
// characters), and everything below it when it is a folder, while it is held. When it is
// released, what lies there is remembered by identity (device, inode, size and time of the
// last write), so that the watcher, which may come to the writing's events later, still knows
// them for the agent's own; a file changed since (by someone else) is not, and a file seen
// removed is forgotten. What is remembered goes after `kKept`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

namespace kestrin::core {

class OwnWrites {
  public:
    static constexpr std::chrono::hours kKept{1};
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

  private:
    struct Stamp {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modified_ns = 0;
        std::chrono::steady_clock::time_point kept_until;
        friend bool operator==(const Stamp& a, const Stamp& b) {
            return a.device == b.device && a.inode == b.inode && a.size == b.size &&
                   a.modified_ns == b.modified_ns;
        }
    };
    void release(const std::filesystem::path& path);
    void remember(const std::filesystem::path& path, std::chrono::steady_clock::time_point until);
    bool is_held_locked(const std::filesystem::path& path) const;
    void prune_locked(std::chrono::steady_clock::time_point now);

    std::mutex mutex_;
    std::map<std::filesystem::path, int> held_;
    std::map<std::filesystem::path, Stamp> written_;
    // The remembered paths in the order they go.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::filesystem::path>> expiry_;
};

}  // namespace kestrin::core

#pragma once
// The files a trigger waits for to be left alone, kept in the order they fall due: each
// change starts a file's window afresh, and the earliest due file is found without looking
// at the others, however many wait.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "triggers/trigger.hpp"

namespace kestrin::triggers {

// What tells a file's data changed: its length, the time of its last write, and which file
// the name leads to.
struct SettleStamp {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const SettleStamp&, const SettleStamp&) = default;
};

// The stamp of what `path` names now; nothing when nothing is there.
[[nodiscard]] std::optional<SettleStamp> settle_stamp_of(const std::filesystem::path& path);

// A trigger's window as a duration: a stored window is any 64-bit count, and beyond a month
// it would only overflow the clock's sums.
[[nodiscard]] std::chrono::milliseconds settle_window(const Trigger& trigger);

struct SettlingFile {
    Trigger trigger;                   // the choice made at the latest change
    std::optional<SettleStamp> stamp;  // as seen at the latest change
    std::chrono::steady_clock::time_point last_change;

    [[nodiscard]] std::chrono::steady_clock::time_point due() const {
        return last_change + settle_window(trigger);
    }
};

class SettlingFiles {
  public:
    // Starts the file's window afresh (replacing what was kept for it); true when the file was
    // not waiting before.
    bool note(const std::filesystem::path& path, SettlingFile file);
    // When the earliest waiting file falls due; nothing when none waits.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> next_due() const;
    // Takes out the earliest waiting file if it is due by `now`.
    [[nodiscard]] std::optional<std::pair<std::filesystem::path, SettlingFile>> take_due(
        std::chrono::steady_clock::time_point now);

    [[nodiscard]] std::size_t size() const { return files_.size(); }
    [[nodiscard]] bool empty() const { return files_.empty(); }
    // The waiting files' paths, earliest due first.
    [[nodiscard]] std::vector<std::filesystem::path> paths() const;

  private:
    using DueOrder = std::multimap<std::chrono::steady_clock::time_point, std::filesystem::path>;
    struct Entry {
        SettlingFile file;
        DueOrder::iterator due;
    };
    struct PathHash {
        std::size_t operator()(const std::filesystem::path& p) const {
            return std::filesystem::hash_value(p);
        }
    };
    std::unordered_map<std::filesystem::path, Entry, PathHash> files_;
    DueOrder due_;
};

}  // namespace kestrin::triggers

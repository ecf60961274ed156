/*
 * Tracks files waiting to settle in two structures kept in step: a hash map from path to its
 * latest SettlingFile, and a multimap from due time to path. Each map entry stores the iterator to
 * its own multimap node, so a repeated note drops the old due slot directly, and take_due removes
 * the file from both.
 */
#include "triggers/settling.hpp"

#include <algorithm>

#include "platform/file_status.hpp"

namespace kestrin::triggers {
namespace fs = std::filesystem;

std::optional<SettleStamp> settle_stamp_of(const fs::path& path) {
    const auto status = platform::file_status(path);
    if (!status) return std::nullopt;
    return SettleStamp{status->size, status->modified_ns, status->device, status->inode};
}

std::chrono::milliseconds settle_window(const Trigger& trigger) {
    // 31 days is 2,678,400,000 ms; any longer stored window is clamped to it.
    constexpr std::uint64_t kLongest = std::chrono::milliseconds(std::chrono::days(31)).count();
    return std::chrono::milliseconds(std::min(trigger.debounce_ms, kLongest));
}

bool SettlingFiles::note(const fs::path& path, SettlingFile file) {
    const auto due = file.due();
    auto it = files_.find(path);
    const bool fresh = it == files_.end();
    if (fresh) {
        it = files_.emplace(path, Entry{std::move(file), {}}).first;
    } else {
        // Drops the old due slot before the new one is added, so each waiting path has exactly one
        // node in the due order.
        due_.erase(it->second.due);
        it->second.file = std::move(file);
    }
    // Equal due times are allowed; the stored iterator tells this path's node apart from others
    // due at the same moment.
    it->second.due = due_.emplace(due, path);
    return fresh;
}

std::optional<std::chrono::steady_clock::time_point> SettlingFiles::next_due() const {
    if (due_.empty()) return std::nullopt;
    return due_.begin()->first;
}

std::optional<std::pair<fs::path, SettlingFile>> SettlingFiles::take_due(
    std::chrono::steady_clock::time_point now) {
    if (due_.empty() || due_.begin()->first > now) return std::nullopt;
    fs::path path = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    auto it = files_.find(path);
    SettlingFile file = std::move(it->second.file);
    files_.erase(it);
    return std::pair{std::move(path), std::move(file)};
}

std::vector<fs::path> SettlingFiles::paths() const {
    std::vector<fs::path> out;
    out.reserve(due_.size());
    for (const auto& [due, path] : due_) out.push_back(path);
    return out;
}

}  // namespace kestrin::triggers

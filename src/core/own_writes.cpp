#include "core/own_writes.hpp"

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_status.hpp"

namespace kestrin::core {
namespace fs = std::filesystem;

namespace {

// The name the watcher reports for `path`: absolute, with the links of the part that exists
// resolved (the watcher's folders are canonical).
fs::path reported_form(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return path.lexically_normal();
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : canonical;
}

std::uint64_t key_of(const fs::path& path) {
    return std::hash<std::string>{}(path.native());
}

}  // namespace

std::optional<fs::path> held_name_of_temporary(const fs::path& path) {
    const std::string name = path.filename().native();
    constexpr std::size_t kSuffix = 7;  // ".XXXXXX"
    if (name.size() <= kSuffix || name[name.size() - kSuffix] != '.') return std::nullopt;
    return path.parent_path() / name.substr(0, name.size() - kSuffix);
}

OwnWrites::Hold& OwnWrites::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

void OwnWrites::Hold::release() {
    if (owner_ == nullptr) return;
    std::exchange(owner_, nullptr)->release(path_);
}

OwnWrites::Hold OwnWrites::hold(const fs::path& path) {
    fs::path held = reported_form(path);
    std::lock_guard lock(mutex_);
    prune_locked(std::chrono::steady_clock::now());
    Held& entry = held_[held];
    ++entry.holders;
    ++entry.unseen_removals;
    return Hold(this, std::move(held));
}

void OwnWrites::release(const fs::path& path) {
    const auto now = std::chrono::steady_clock::now();
    // Remembered before the hold ends, so that no moment finds the writing neither held nor
    // remembered.
    remember(path, now + kKept);
    const bool gone = !platform::link_status(path);
    std::lock_guard lock(mutex_);
    const auto it = held_.find(path);
    if (it == held_.end() || --it->second.holders > 0) return;
    // A path still there is remembered by what lies there; one already gone waits for the
    // watcher to see it go.
    if (!gone || it->second.unseen_removals == 0) {
        held_.erase(it);
        return;
    }
    it->second.released_at = now;
    released_.emplace_back(now, path);
}

void OwnWrites::remember(const fs::path& path, std::chrono::steady_clock::time_point until) {
    std::vector<std::pair<std::uint64_t, Stamp>> found;
    const auto note = [&](const fs::path& file) {
        const auto status = platform::link_status(file);
        if (!status || !status->is_regular()) return;
        found.emplace_back(key_of(file),
                           Stamp{status->device, status->inode, status->size, status->modified_ns, until});
    };
    const auto top = platform::link_status(path);
    if (top && top->is_directory()) {
        std::error_code ec;
        fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator() && found.size() < kMostRemembered;
             it.increment(ec)) {
            note(it->path());
        }
    } else {
        note(path);
    }
    std::lock_guard lock(mutex_);
    prune_locked(std::chrono::steady_clock::now());
    for (const auto& [key, stamp] : found) {
        written_.insert_or_assign(key, stamp);
        expiry_.emplace_back(until, key);
    }
}

bool OwnWrites::is_held_locked(const fs::path& path) const {
    if (held_.empty()) return false;
    const auto temporary = held_name_of_temporary(path);
    for (const auto* name : {&path, temporary ? &*temporary : nullptr}) {
        if (name != nullptr && held_.contains(*name)) return true;
    }
    // A folder above it, while it is held.
    for (fs::path at = path.parent_path(); !at.empty(); at = at.parent_path()) {
        if (const auto it = held_.find(at); it != held_.end() && it->second.holders > 0) return true;
        if (at == at.parent_path()) break;
    }
    return false;
}

bool OwnWrites::is_own(const fs::path& path) {
    const std::uint64_t key = key_of(path);
    {
        std::lock_guard lock(mutex_);
        prune_locked(std::chrono::steady_clock::now());
        if (is_held_locked(path)) return true;
        if (!written_.contains(key)) return false;
    }
    const auto status = platform::link_status(path);
    std::lock_guard lock(mutex_);
    const auto it = written_.find(key);
    if (it == written_.end()) return false;
    if (status &&
        it->second.same(Stamp{status->device, status->inode, status->size, status->modified_ns, {}}))
        return true;
    // Changed since the agent wrote it: someone else's change, and no longer the agent's.
    written_.erase(it);
    return false;
}

void OwnWrites::seen_removed(const fs::path& path) {
    const bool there = static_cast<bool>(platform::link_status(path));
    std::lock_guard lock(mutex_);
    if (const auto it = held_.find(path); it != held_.end()) {
        if (it->second.unseen_removals > 0) --it->second.unseen_removals;
        if (it->second.holders == 0 && it->second.unseen_removals == 0) held_.erase(it);
    }
    // A removal the watcher comes to late (the agent replacing what was there before its own
    // writing) says nothing of the file that stands there now.
    if (!there) written_.erase(key_of(path));
}

std::size_t OwnWrites::remembered() {
    std::lock_guard lock(mutex_);
    return written_.size();
}

void OwnWrites::prune_locked(std::chrono::steady_clock::time_point now) {
    while (!expiry_.empty() && expiry_.front().first <= now) {
        const auto it = written_.find(expiry_.front().second);
        // A path written again later is kept until its own later time.
        if (it != written_.end() && it->second.kept_until <= now) written_.erase(it);
        expiry_.pop_front();
    }
    // In the order of their release, so that a flood of runs costs each prune only what goes.
    while (!released_.empty() && now - released_.front().first >= kKeptGone) {
        const auto it = held_.find(released_.front().second);
        // Held again since, or released again later: that later release decides.
        if (it != held_.end() && it->second.holders == 0 && it->second.released_at == released_.front().first)
            held_.erase(it);
        released_.pop_front();
    }
}

}  // namespace kestrin::core

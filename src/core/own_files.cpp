#include "core/own_files.hpp"

#include <utility>

namespace kestrin::core {
namespace fs = std::filesystem;

namespace {

// The claimed name itself, or the temporary name the archive writer gives the
// file it writes first and renames into place: the name, a dot and six characters.
fs::path claimed_name_of(const fs::path& path) {
    const std::string name = path.filename().native();
    constexpr std::size_t kSuffix = 7;  // ".XXXXXX"
    if (name.size() > kSuffix && name[name.size() - kSuffix] == '.') {
        return path.parent_path() / name.substr(0, name.size() - kSuffix);
    }
    return path;
}

}  // namespace

OwnFiles::Claim& OwnFiles::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

void OwnFiles::Claim::release() {
    if (owner_ == nullptr) return;
    std::exchange(owner_, nullptr)->release(path_);
}

OwnFiles::Claim OwnFiles::claim(const fs::path& path) {
    std::lock_guard lock(mutex_);
    prune_locked(std::chrono::steady_clock::now());
    Entry& entry = entries_[path];
    ++entry.holders;
    ++entry.unseen_removals;
    return Claim(this, path);
}

bool OwnFiles::is_own(const fs::path& path) {
    {
        std::lock_guard lock(mutex_);
        prune_locked(std::chrono::steady_clock::now());
        if (entries_.contains(path) || entries_.contains(claimed_name_of(path))) return true;
    }
    return writes_.is_own(path);
}

void OwnFiles::seen_removed(const fs::path& path) {
    writes_.seen_removed(path);
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(path);
    if (it == entries_.end()) return;
    if (it->second.unseen_removals > 0) --it->second.unseen_removals;
    if (it->second.holders == 0 && it->second.unseen_removals == 0) entries_.erase(it);
}

void OwnFiles::release(const fs::path& path) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(path);
    if (it == entries_.end() || --it->second.holders > 0) return;
    if (it->second.unseen_removals == 0) {
        entries_.erase(it);
        return;
    }
    it->second.released_at = std::chrono::steady_clock::now();
}

void OwnFiles::prune_locked(std::chrono::steady_clock::time_point now) {
    std::erase_if(entries_, [&](const auto& e) {
        return e.second.holders == 0 && now - e.second.released_at >= kKeptAfterRelease;
    });
}

}  // namespace kestrin::core

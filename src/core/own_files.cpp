#include "core/own_files.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/utf8.hpp"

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

// Adds the entries of `folder` whose name starts with `prefix` (every entry for an
// empty prefix).
void add_existing(std::vector<fs::path>& out, const fs::path& folder, std::string_view prefix) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename().native().starts_with(prefix)) out.push_back(it->path());
    }
}

}  // namespace

void OwnFiles::add_data_folder(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    data_folders_.push_back(folder);
}

std::optional<fs::path> OwnFiles::data_folder() const {
    std::lock_guard lock(mutex_);
    if (data_folders_.empty()) return std::nullopt;
    return data_folders_.front();
}

void OwnFiles::add_config_file(const fs::path& path) {
    std::lock_guard lock(mutex_);
    config_files_.push_back(path);
}

std::optional<fs::path> OwnFiles::fixed_file_of(const platform::FileStatus& file) const {
    std::vector<fs::path> candidates;
    {
        std::lock_guard lock(mutex_);
        for (const auto& folder : data_folders_) {
            for (const char* name :
                 {"agent.db", "agent.db-journal", "agent.db-wal", "agent.db-shm", "agent.lock"})
                candidates.push_back(folder / name);
            add_existing(candidates, folder / "icons", "");
        }
        for (const auto& config : config_files_) {
            candidates.push_back(config);
            add_existing(candidates, config.parent_path(), config.filename().native() + ".");
        }
    }
    for (const auto& candidate : candidates) {
        const auto status = platform::file_status(candidate);
        if (status && status->same_file(file)) return candidate;
    }
    return std::nullopt;
}

std::string source_itself_text(std::string_view destination) {
    return std::string(destination) + " is the source file itself";
}

void WriteGuard::add_source(const platform::FileStatus& source) {
    sources_.emplace_back(source.device, source.inode);
}

std::optional<std::string> WriteGuard::refusal(const platform::FileStatus& opened,
                                               std::string_view destination) const {
    const auto id = std::make_pair(opened.device, opened.inode);
    if (std::find(sources_.begin(), sources_.end(), id) != sources_.end())
        return source_itself_text(destination);
    if (!own_files_) return std::nullopt;
    if (auto own = own_files_->fixed_file_of(opened)) {
        return std::string(destination) + " is the agent's own file " +
               platform::to_utf8_lossy(own->native());
    }
    return std::nullopt;
}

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

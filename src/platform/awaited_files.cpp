/*
 * Tracks files that appeared while still open for writing until no process writes them. add gives
 * each file its own IN_CLOSE_WRITE watch; closed handles that watch's event and ignored handles
 * the kernel ending it. A file that gets no watch goes into checks_, a time-ordered multimap that
 * check_due drains, looking again at a doubling interval. files_ holds every awaited file, and
 * by_wd_ maps each watch to its paths, which are several when hard links share an inode, because
 * inotify gives one watch per inode.
 */
#include "platform/awaited_files.hpp"

#include <sys/inotify.h>

#include <algorithm>

#include "platform/file_writers.hpp"

namespace kestrin::platform {
namespace fs = std::filesystem;

namespace {

// Only a writer's close matters; IN_DONT_FOLLOW watches a symbolic link itself rather than its
// target.
constexpr std::uint32_t kFileMask = IN_CLOSE_WRITE | IN_DONT_FOLLOW;

}  // namespace

AwaitedFiles::~AwaitedFiles() {
    for (const auto& [wd, paths] : by_wd_) ::inotify_rm_watch(inotify_fd_, wd);
}

void AwaitedFiles::add(const fs::path& path, ino_t ino, Clock::time_point now) {
    // Forgetting first drops any earlier watch or scheduled look for the same path, so no path is
    // held twice.
    forget(path);
    File file{ino, ::inotify_add_watch(inotify_fd_, path.c_str(), kFileMask), now, kFirstCheck};
    if (file.wd >= 0) {
        by_wd_[file.wd].insert(path);
        files_.emplace(path, file);
        return;
    }
    // Without a watch, the first look is 100 ms away. next must equal the checks_ key, because
    // forget finds the entry by that time.
    file.next = now + kFirstCheck;
    schedule(path, files_.emplace(path, file).first->second);
}

void AwaitedFiles::schedule(const fs::path& path, File& file) {
    checks_.emplace(file.next, path);
}

void AwaitedFiles::forget(const fs::path& path) {
    const auto it = files_.find(path);
    if (it == files_.end()) return;
    if (it->second.wd >= 0) {
        drop_watch(path, it->second.wd);
    } else {
        auto [from, to] = checks_.equal_range(it->second.next);
        for (auto c = from; c != to; ++c) {
            if (c->second == path) {
                checks_.erase(c);
                break;
            }
        }
    }
    files_.erase(it);
}

void AwaitedFiles::drop_watch(const fs::path& path, int wd) {
    const auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;
    it->second.erase(path);
    if (!it->second.empty()) return;
    by_wd_.erase(it);
    // Its IN_IGNORED comes later and finds no owner.
    ::inotify_rm_watch(inotify_fd_, wd);
}

// The identity and the writers are told by one descriptor: a file that took the name meanwhile
// is never judged in place of the one waited for.
AwaitedFiles::State AwaitedFiles::state_of(const fs::path& path, ino_t ino) {
    const auto look = look_at_file(path);
    if (!look || look->ino != ino) return State::gone;
    return look->writers == Writers::none ? State::done : State::writing;
}

std::vector<fs::path> AwaitedFiles::closed(int wd) {
    std::vector<fs::path> done;
    const auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return done;
    // The paths are copied because forget removes each one from this set and may erase the set. A
    // file still being written keeps its watch; a file that is gone is dropped without being
    // reported.
    const std::vector<fs::path> paths(it->second.begin(), it->second.end());
    for (const auto& path : paths) {
        const auto file = files_.find(path);
        if (file == files_.end()) continue;
        const State state = state_of(path, file->second.ino);
        if (state == State::writing) continue;
        if (state == State::done) done.push_back(path);
        forget(path);
    }
    return done;
}

void AwaitedFiles::ignored(int wd) {
    const auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;
    // The kernel has already removed the watch, so only the records go; watched files have no
    // checks_ entries to clear.
    for (const auto& path : it->second) files_.erase(path);
    by_wd_.erase(it);
}

std::vector<fs::path> AwaitedFiles::check_due(Clock::time_point now) {
    std::vector<fs::path> done;
    while (!checks_.empty() && checks_.begin()->first <= now) {
        const fs::path path = std::move(checks_.begin()->second);
        checks_.erase(checks_.begin());
        const auto it = files_.find(path);
        if (it == files_.end()) continue;
        File& file = it->second;
        const State state = state_of(path, file.ino);
        if (state != State::writing) {
            if (state == State::done) done.push_back(path);
            files_.erase(it);
            continue;
        }
        // The longer a file stays open, the less often it is looked at.
        file.interval = std::min<Clock::duration>(file.interval * 2, kLongestCheck);
        file.next = now + file.interval;
        schedule(path, file);
    }
    return done;
}

std::optional<AwaitedFiles::Clock::time_point> AwaitedFiles::next_check() const {
    if (checks_.empty()) return std::nullopt;
    return checks_.begin()->first;
}

std::size_t AwaitedFiles::watched() const {
    std::size_t n = 0;
    for (const auto& [wd, paths] : by_wd_) n += paths.size();
    return n;
}

}  // namespace kestrin::platform

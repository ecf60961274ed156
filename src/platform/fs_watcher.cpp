#include "platform/fs_watcher.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/awaited_files.hpp"
#include "platform/file_writers.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/os_error.hpp"
#include "platform/stoppable_thread.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace kestrin::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = log::target::kFsWatcher;
constexpr std::uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                     IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// A rename is two events; the second one normally follows at once. Waiting this
// long for it before reporting a move out of the watched folders is harmless.
constexpr std::chrono::milliseconds kRenamePairWait{5};
// How long a file reported from a scan is remembered, so that its close event,
// when it was already queued before the scan saw the file, is not reported again.
constexpr std::chrono::seconds kScanMemory{5};

// True when `path` lies at or below `base`, compared component by component.
bool is_within(const fs::path& path, const fs::path& base) {
    auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    return b == base.end();
}

struct FileStamp {
    off_t size = 0;
    timespec mtime{};
    std::chrono::steady_clock::time_point seen;
};

std::optional<FileStamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileStamp{st.st_size, st.st_mtim, std::chrono::steady_clock::now()};
}

bool same_data(const FileStamp& a, const FileStamp& b) {
    return a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

}  // namespace

class FsWatcher::Impl {
  public:
    Impl(UniqueFd inotify, UniqueFd wake, Handler handler)
        : inotify_(std::move(inotify)), wake_(std::move(wake)), handler_(std::move(handler)) {}

    void start() {
        reader_ = StoppableThread([this](std::stop_token stop) {
            // The reader waits in poll(), which its stop reaches through the wake descriptor.
            const std::stop_callback wake(stop, [this] { wake_reader(); });
            reader_main();
        });
    }

    // Asks the reader to stop and joins it.
    void stop() { reader_.join(); }

    std::expected<void, std::string> watch(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        bool fresh = true;
        const int wd = add_watch(folder, fresh);
        if (wd < 0) {
            return std::unexpected(
                fmt::format("Failed to watch folder {}: {}", display_path(folder), errno_text(errno)));
        }
        if (!fresh) return {};
        record(wd, folder);
        add_subfolders(folder, nullptr);
        return {};
    }

    bool is_watched(const fs::path& folder) const {
        std::lock_guard lock(mutex_);
        return by_path_.contains(folder);
    }

    std::size_t watch_count() const {
        std::lock_guard lock(mutex_);
        return by_wd_.size();
    }

  private:
    struct PendingMove {
        std::uint32_t cookie = 0;
        fs::path path;
        bool folder = false;
    };

    // Caller holds mutex_. Watches `folder` and returns its watch (-1 with errno set on
    // failure); `fresh` is false when the folder is registered with that very watch already
    // (inotify hands back the watch an inode has). A registration under another watch is
    // left from an earlier folder of that name, removed or moved away while something still
    // held it open (its IN_IGNORED comes only when the last holder lets go); it is dropped,
    // so that the folder there now is watched.
    int add_watch(const fs::path& folder, bool& fresh) {
        fresh = true;
        const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kWatchMask);
        if (wd < 0) return wd;
        const auto it = by_path_.find(folder);
        if (it == by_path_.end()) return wd;
        if (it->second == wd) {
            fresh = false;
            return wd;
        }
        forget_subtree(folder);
        // The dropped watches may have included this one.
        return ::inotify_add_watch(inotify_.get(), folder.c_str(), kWatchMask);
    }

    // Caller holds mutex_. A folder reached under two paths keeps the first.
    void record(int wd, const fs::path& path) {
        if (by_wd_.contains(wd)) return;
        by_wd_.emplace(wd, path);
        by_path_.emplace(path, wd);
    }

    // Caller holds mutex_. Registers the folders below `root` (not following
    // links); a folder already registered keeps its subtree. With `files`,
    // collects the regular files met on the way.
    void add_subfolders(const fs::path& root, std::vector<fs::path>* files) {
        std::vector<fs::path> stack{root};
        while (!stack.empty()) {
            const fs::path dir = std::move(stack.back());
            stack.pop_back();
            std::error_code ec;
            fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                const auto status = it->symlink_status(ec);
                if (ec) {
                    ec.clear();
                    continue;
                }
                const fs::path& child = it->path();
                if (fs::is_directory(status)) {
                    if (by_path_.contains(child)) continue;
                    const int wd = ::inotify_add_watch(inotify_.get(), child.c_str(), kWatchMask);
                    if (wd < 0) {
                        const int err = errno;
                        if (err != ENOENT && err != ENOTDIR) {
                            log::get(kTarget)->warn("Failed to watch folder {}: {}", display_path(child),
                                                    errno_text(err));
                        }
                        continue;
                    }
                    record(wd, child);
                    stack.push_back(child);
                } else if (files && fs::is_regular_file(status)) {
                    files->push_back(child);
                }
            }
        }
    }

    // Caller holds mutex_. Drops the registrations of `base` and below.
    void forget_subtree(const fs::path& base) {
        for (auto it = by_path_.lower_bound(base); it != by_path_.end();) {
            if (!is_within(it->first, base)) break;
            ::inotify_rm_watch(inotify_.get(), it->second);
            by_wd_.erase(it->second);
            it = by_path_.erase(it);
        }
    }

    // Caller holds mutex_. A folder moved inside the watched tree keeps its
    // watches; only the paths they report change.
    void move_subtree(const fs::path& from, const fs::path& to) {
        std::vector<std::pair<fs::path, int>> moved;
        for (auto it = by_path_.lower_bound(from); it != by_path_.end();) {
            if (!is_within(it->first, from)) break;
            moved.emplace_back(it->first, it->second);
            it = by_path_.erase(it);
        }
        for (auto& [old_path, wd] : moved) {
            fs::path rel = old_path.lexically_relative(from);
            fs::path now = rel == "." ? to : to / rel;
            by_wd_[wd] = now;
            by_path_[now] = wd;
        }
    }

    void wake_reader() {
        const std::uint64_t one = 1;
        // An eventfd write of 1 cannot fail short of an overflow that never comes.
        static_cast<void>(::write(wake_.get(), &one, sizeof one));
    }

    std::optional<fs::path> path_of(int wd) const {
        std::lock_guard lock(mutex_);
        auto it = by_wd_.find(wd);
        if (it == by_wd_.end()) return std::nullopt;
        return it->second;
    }

    void emit(FsNotification n) {
        try {
            handler_(std::move(n));
        } catch (const std::exception& e) {
            log::get(kTarget)->error("File watcher handler failed: {}", e.what());
        } catch (...) {
            log::get(kTarget)->error("File watcher handler failed");
        }
    }

    void emit_event(FsEventKind kind, bool folder, std::vector<fs::path> paths,
                    RenameMode rename = RenameMode::both) {
        FsEvent ev;
        ev.kind = kind;
        ev.folder = folder;
        ev.rename = rename;
        ev.paths = std::move(paths);
        emit(std::move(ev));
    }

    // A folder appeared (created or moved in): watch it and everything below, and
    // report the files already complete in it, which had no event of their own.
    // Files still open for writing are reported by their close.
    void adopt_folder(const fs::path& folder) {
        std::vector<fs::path> files;
        {
            std::lock_guard lock(mutex_);
            bool fresh = true;
            const int wd = add_watch(folder, fresh);
            if (wd < 0) {
                const int err = errno;
                if (err != ENOENT && err != ENOTDIR) {
                    log::get(kTarget)->warn("Failed to watch folder {}: {}", display_path(folder),
                                            errno_text(err));
                }
                return;
            }
            // Already registered with the folder above it, whose scan covered it.
            if (!fresh) return;
            record(wd, folder);
            add_subfolders(folder, &files);
        }
        for (auto& file : files) report_found(file, true);
    }

    // A file found by a scan is complete unless someone has it open for writing
    // (then its close reports it). An empty file may also be one whose writer is
    // between creating and opening it; it is looked at again a moment later.
    void report_found(const fs::path& file, bool may_defer) {
        if (has_writer(file)) return;
        auto stamp = stamp_of(file);
        if (!stamp) return;
        if (stamp->size == 0 && may_defer) {
            deferred_[file] = stamp->seen + kRenamePairWait;
            return;
        }
        scanned_[file] = *stamp;
        emit_event(FsEventKind::created, false, {file});
    }

    void report_deferred(bool all) {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = deferred_.begin(); it != deferred_.end();) {
            if (!all && it->second > now) {
                ++it;
                continue;
            }
            const fs::path file = it->first;
            it = deferred_.erase(it);
            report_found(file, false);
        }
    }

    // A close that the scan of a new folder already covered: same size and
    // modification time as when the scan reported the file.
    bool already_reported(const fs::path& file) {
        auto it = scanned_.find(file);
        if (it == scanned_.end()) return false;
        const FileStamp seen = it->second;
        scanned_.erase(it);
        auto now = stamp_of(file);
        return now && same_data(seen, *now);
    }

    void prune_scanned() {
        const auto cutoff = std::chrono::steady_clock::now() - kScanMemory;
        std::erase_if(scanned_, [&](const auto& e) { return e.second.seen < cutoff; });
    }

    // A file's creation normally comes before its bytes, and its writer's close
    // reports it. A file that appears by link() or linkat() (as after writing an
    // unnamed temporary file) is complete at once, or once the unnamed file's writer
    // lets go, and no close under its name ever comes: it is reported as created
    // once nobody writes it, unless a close of it follows at once.
    void file_created(const fs::path& path) {
        const auto look = look_at_file(path);
        if (!look || !look->regular) return;
        if (look->writers == Writers::none || (look->writers == Writers::unknown && look->links > 1)) {
            // Any close already queued for it comes before this wait ends and cancels it.
            deferred_[path] = std::chrono::steady_clock::now() + kRenamePairWait;
            return;
        }
        awaited_.add(path, look->ino, std::chrono::steady_clock::now());
    }

    // Files created while open for writing whose writer has let go without a close under
    // their name (the kernel reports no event of an unnamed file) go on to the short wait of a
    // new complete file.
    void awaited_done(const std::vector<fs::path>& files) {
        const auto due = std::chrono::steady_clock::now() + kRenamePairWait;
        for (const auto& file : files) deferred_[file] = due;
    }

    // A close or the end of the watch of one of the files created while open for writing.
    void handle_awaited(const inotify_event& ev) {
        if (ev.mask & IN_IGNORED) {
            awaited_.ignored(ev.wd);
        } else if (ev.mask & IN_CLOSE_WRITE) {
            awaited_done(awaited_.closed(ev.wd));
        }
    }

    void forget_arrival(const fs::path& path) { awaited_.forget(path); }

    // How long the reader may wait for the next event: a rename's second half and new
    // complete files are waited for briefly; files created while open for writing have
    // watches of their own, and only those without one are looked at again.
    int poll_timeout() const {
        if (pending_ || !deferred_.empty()) return static_cast<int>(kRenamePairWait.count());
        const auto next = awaited_.next_check();
        if (!next) return -1;
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
        return static_cast<int>(
            std::clamp<std::int64_t>(wait.count(), 0, AwaitedFiles::kLongestCheck.count()));
    }

    void flush_pending_move() {
        if (!pending_) return;
        PendingMove move = std::move(*pending_);
        pending_.reset();
        if (move.folder) {
            std::lock_guard lock(mutex_);
            forget_subtree(move.path);
        }
        emit_event(FsEventKind::name_changed, move.folder, {move.path}, RenameMode::from);
    }

    void handle(const inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            report_overflow();
            return;
        }
        // A file's own watch: never half of a rename.
        if (awaited_.owns(ev.wd)) {
            handle_awaited(ev);
            return;
        }
        // A pending move whose other half is not this event was a move out of the watched folders.
        if (pending_ && !((ev.mask & IN_MOVED_TO) && ev.cookie == pending_->cookie)) flush_pending_move();

        if (ev.mask & IN_IGNORED) {
            forget_ignored_watch(ev.wd);
            return;
        }
        auto dir = path_of(ev.wd);
        if (!dir) return;
        if (ev.mask & IN_MOVE_SELF) {
            forget_moved_top_folder(*dir);
            return;
        }
        if (ev.len == 0) return;
        handle_entry(ev, *dir / ev.name);
    }

    void report_overflow() {
        flush_pending_move();
        log::get(kTarget)->warn("File system event queue overflowed; some changes were not reported");
        emit(std::unexpected(std::string("File system event queue overflowed")));
    }

    // The kernel ended the watch; a path registered again under another watch keeps that one.
    void forget_ignored_watch(int wd) {
        std::lock_guard lock(mutex_);
        auto it = by_wd_.find(wd);
        if (it == by_wd_.end()) return;
        auto pit = by_path_.find(it->second);
        if (pit != by_path_.end() && pit->second == wd) by_path_.erase(pit);
        by_wd_.erase(it);
    }

    // A registered top folder moved away: its events would carry stale
    // paths. Moves of folders below it are handled by their parent's events.
    void forget_moved_top_folder(const fs::path& dir) {
        std::lock_guard lock(mutex_);
        if (!by_path_.contains(dir.parent_path())) forget_subtree(dir);
    }

    // An event about the entry `path` of a watched folder.
    void handle_entry(const inotify_event& ev, const fs::path& path) {
        const bool is_dir = (ev.mask & IN_ISDIR) != 0;
        if (ev.mask & IN_CREATE) {
            if (is_dir) {
                emit_event(FsEventKind::created, true, {path});
                adopt_folder(path);
            } else {
                file_created(path);
            }
        } else if (ev.mask & IN_CLOSE_WRITE) {
            deferred_.erase(path);
            forget_arrival(path);
            if (!already_reported(path)) emit_event(FsEventKind::data_changed, false, {path});
        } else if (ev.mask & IN_DELETE) {
            forget_arrival(path);
            emit_event(FsEventKind::removed, is_dir, {path});
        } else if (ev.mask & IN_MOVED_FROM) {
            deferred_.erase(path);
            forget_arrival(path);
            pending_ = PendingMove{ev.cookie, path, is_dir};
        } else if (ev.mask & IN_MOVED_TO) {
            moved_in(path, is_dir);
        }
    }

    // The second half of a rename inside the watched folders, or an entry moved in from outside.
    void moved_in(const fs::path& path, bool is_dir) {
        if (!pending_) {
            emit_event(FsEventKind::name_changed, is_dir, {path}, RenameMode::to);
            if (is_dir) adopt_folder(path);
            return;
        }
        PendingMove from = std::move(*pending_);
        pending_.reset();
        if (is_dir) {
            std::lock_guard lock(mutex_);
            move_subtree(from.path, path);
        }
        scanned_.erase(from.path);
        emit_event(FsEventKind::name_changed, is_dir, {from.path, path}, RenameMode::both);
    }

    void reader_main() {
        // Large enough for many events; aligned for inotify_event.
        alignas(inotify_event) std::array<char, 64 * 1024> buf;
        std::array<pollfd, 2> fds{pollfd{inotify_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
        while (true) {
            const int r = ::poll(fds.data(), fds.size(), poll_timeout());
            if (r < 0) {
                if (errno == EINTR) continue;
                log::get(kTarget)->error("File watcher stopped: {}", errno_text(errno));
                break;
            }
            if (fds[1].revents) break;
            if (r == 0) {
                flush_pending_move();
                report_deferred(true);
                awaited_done(awaited_.check_due(std::chrono::steady_clock::now()));
                continue;
            }
            const ssize_t n = ::read(inotify_.get(), buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                log::get(kTarget)->error("File watcher stopped: {}", errno_text(errno));
                break;
            }
            prune_scanned();
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
                handle(*ev);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
            report_deferred(false);
            awaited_done(awaited_.check_due(std::chrono::steady_clock::now()));
        }
    }

    UniqueFd inotify_;
    UniqueFd wake_;
    Handler handler_;
    mutable std::mutex mutex_;
    std::unordered_map<int, fs::path> by_wd_;
    std::map<fs::path, int> by_path_;
    // Reader thread only.
    std::optional<PendingMove> pending_;
    std::map<fs::path, FileStamp> scanned_;
    std::map<fs::path, std::chrono::steady_clock::time_point> deferred_;
    // Files created while open for writing, until their writers let go.
    AwaitedFiles awaited_{inotify_.get()};
    StoppableThread reader_;  // its stop writes to wake_, which its poll watches
};

std::expected<std::unique_ptr<FsWatcher>, std::string> FsWatcher::create(Handler handler) {
    UniqueFd ino(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (ino.get() < 0) return std::unexpected("Failed to create file watcher: " + errno_text(errno));
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake.get() < 0) return std::unexpected("Failed to create file watcher: " + errno_text(errno));
    auto impl = std::make_unique<Impl>(std::move(ino), std::move(wake), std::move(handler));
    try {
        impl->start();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("Failed to create file watcher: ") + e.what());
    }
    return std::unique_ptr<FsWatcher>(new FsWatcher(std::move(impl)));
}

FsWatcher::FsWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FsWatcher::~FsWatcher() {
    if (impl_) impl_->stop();
}

std::expected<void, std::string> FsWatcher::watch(const fs::path& folder) {
    return impl_->watch(folder);
}

bool FsWatcher::is_watched(const fs::path& folder) const {
    return impl_->is_watched(folder);
}

std::size_t FsWatcher::watch_count() const {
    return impl_->watch_count();
}

}  // namespace kestrin::platform

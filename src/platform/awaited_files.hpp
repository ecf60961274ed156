#pragma once
// The files that appeared while some process held them open for writing, until their writers
// let go. A file written the usual way is reported by its writer's close under its name; one
// linked from an unnamed temporary file (O_TMPFILE, then linkat) gets no close event under its
// name, so each such file gets an inotify watch of its own, whose close event tells that a
// writer let go, however long the files stay open. A file that cannot have a watch of its own
// (the user's watches are used up) is looked at again, less often the longer it stays open.
// Used by the folder watcher's reader thread only.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace kestrin::platform {

class AwaitedFiles {
  public:
    using Clock = std::chrono::steady_clock;
    // The first look again at a file without a watch of its own, and the longest wait between
    // two looks.
    static constexpr std::chrono::milliseconds kFirstCheck{100};
    static constexpr std::chrono::milliseconds kLongestCheck{10000};

    explicit AwaitedFiles(int inotify_fd) : inotify_fd_(inotify_fd) {}
    ~AwaitedFiles();
    AwaitedFiles(const AwaitedFiles&) = delete;
    AwaitedFiles& operator=(const AwaitedFiles&) = delete;

    // Waits for the writers of the file at `path` (inode `ino`) to let go.
    void add(const std::filesystem::path& path, ino_t ino, Clock::time_point now);
    // Waits no longer: its close came under its name, or it was removed or renamed.
    void forget(const std::filesystem::path& path);

    // Whether `wd` is the watch of one of the files.
    [[nodiscard]] bool owns(int wd) const { return by_wd_.contains(wd); }
    // A writer of the file(s) with watch `wd` closed it: the files nobody writes any more,
    // which are then no longer waited for.
    [[nodiscard]] std::vector<std::filesystem::path> closed(int wd);
    // The kernel ended watch `wd` (its file is gone): its files are no longer waited for.
    void ignored(int wd);

    // The files without a watch of their own that are due by `now` and that nobody writes any
    // more; the others are looked at again later.
    [[nodiscard]] std::vector<std::filesystem::path> check_due(Clock::time_point now);
    // When the next such look is due.
    [[nodiscard]] std::optional<Clock::time_point> next_check() const;

    [[nodiscard]] std::size_t size() const { return files_.size(); }
    // Files that have a watch of their own (tests and diagnostics).
    [[nodiscard]] std::size_t watched() const;

  private:
    struct File {
        ino_t ino = 0;
        int wd = -1;  // -1: looked at again at `next`
        Clock::time_point next;
        Clock::duration interval{};
    };
    enum class State { writing, done, gone };
    static State state_of(const std::filesystem::path& path, ino_t ino);
    void drop_watch(const std::filesystem::path& path, int wd);
    void schedule(const std::filesystem::path& path, File& file);

    int inotify_fd_;
    std::map<std::filesystem::path, File> files_;
    std::unordered_map<int, std::set<std::filesystem::path>> by_wd_;
    std::multimap<Clock::time_point, std::filesystem::path> checks_;
};

}  // namespace kestrin::platform

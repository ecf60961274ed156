// Time from a writer's close() to the firing row being stored, for files written
// into a folder watched by one trigger, and the CPU time the watcher spends.
//
// Three runs of 1,000 files each. With a window of 0 (every close fires at once):
// "paced" writes the next file once the previous one has fired (the latency of one
// firing), "burst" writes all of them as fast as it can (the latency then includes
// the wait behind the files before it). "settle" is a burst into a folder whose
// trigger waits for each file to be left alone for 200 ms: its figures are the time
// past that window. The firing callback runs right after the row is committed, so
// its time stamp is the moment the row is stored.
//
// Then floods of 10,000 files written at once, into folders whose trigger fires at every
// close or waits 2 s for each file, in the order 0, 2 s, 2 s, 0 (twice) so that a drift of the
// machine's load weighs on both alike: the watcher's CPU time with the window should stay
// within 1.1 times that without, as the waiting files are kept in the order they fall due.
//
// Last, 10,000 files created and held open in a watched folder for 5 s: the watcher's CPU
// time while they stay open, as a share of one core (target under 1%), then their firings
// once they are all closed.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/own_files.hpp"
#include "db/connection.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "triggers/watcher.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 1000;
constexpr int kFloodFiles = 10000;
constexpr std::chrono::milliseconds kFloodWindow{2000};
constexpr int kHeldFiles = 10000;
constexpr std::chrono::seconds kHeldFor{5};

double cpu_seconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Stored {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, Clock::time_point> at;  // file path -> time its row was stored
};

struct Result {
    double median_ms, p99_ms, max_ms, watcher_cpu_ms, watcher_user_ms;
};

// The user-mode CPU time of the process less that of the calling thread, in seconds: the
// watcher's own work, without the kernel's share (its file-system and journal work, which
// swings with the machine's other I/O).
double user_seconds_of_others() {
    rusage self{}, thread{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_THREAD, &thread);
    const auto secs = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return secs(self.ru_utime) - secs(thread.ru_utime);
}

enum class Run { paced, burst, settle, flood0, flood2 };

constexpr std::chrono::milliseconds kSettleWindow{200};

const char* run_name(Run kind) {
    switch (kind) {
        case Run::paced:
            return "paced";
        case Run::burst:
            return "burst";
        case Run::settle:
            return "settle";
        case Run::flood0:
            return "flood0";
        case Run::flood2:
            return "flood2";
    }
    return "?";
}

int files_of(Run kind) {
    return kind == Run::flood0 || kind == Run::flood2 ? kFloodFiles : kFiles;
}

std::chrono::milliseconds window_of(Run kind) {
    if (kind == Run::settle) return kSettleWindow;
    if (kind == Run::flood2) return kFloodWindow;
    return std::chrono::milliseconds(0);
}

Result run(Stored& stored, const fs::path& dir, Run kind) {
    const bool paced = kind == Run::paced;
    const int files = files_of(kind);
    std::vector<std::pair<std::string, Clock::time_point>> closed;
    closed.reserve(files);
    const double cpu_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const double user_before = user_seconds_of_others();
    const std::string payload(4096, 'x');
    for (int i = 0; i < files; ++i) {
        const fs::path file = dir / (std::string(run_name(kind)) + "-" + std::to_string(i) + ".csv");
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) {
            std::perror("write");
            std::exit(1);
        }
        const auto before_close = Clock::now();
        ::close(fd);
        closed.emplace_back(file.string(), before_close + window_of(kind));
        if (paced) {
            std::unique_lock lock(stored.mutex);
            stored.cv.wait_for(lock, std::chrono::seconds(10),
                               [&] { return stored.at.contains(file.string()); });
        }
    }
    {
        std::unique_lock lock(stored.mutex);
        stored.cv.wait_for(lock, std::chrono::seconds(300), [&] {
            return std::all_of(closed.begin(), closed.end(),
                               [&](auto& c) { return stored.at.contains(c.first); });
        });
    }
    const double cpu_after = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const double user_after = user_seconds_of_others();

    std::vector<double> ms;
    std::lock_guard lock(stored.mutex);
    for (auto& [path, t0] : closed) {
        auto it = stored.at.find(path);
        if (it == stored.at.end()) {
            std::fprintf(stderr, "no firing stored for %s\n", path.c_str());
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(it->second - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[(ms.size() * 99) / 100], ms.back(), (cpu_after - cpu_before) * 1000.0,
            (user_after - user_before) * 1000.0};
}

// The watcher's CPU time while `kHeldFiles` files stay open for writing, as a share of one
// core; then the files are closed and their firings waited for.
double held_open_share(Stored& stored, const fs::path& dir) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, kHeldFiles + 1024));
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<std::pair<int, std::string>> held;
    for (int i = 0; i < kHeldFiles; ++i) {
        const fs::path file = dir / ("held-" + std::to_string(i) + ".csv");
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, "x", 1) != 1) {
            std::perror("open held file");
            std::exit(1);
        }
        held.emplace_back(fd, file.string());
    }
    // The creations are taken in first; then only the holding counts.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    std::this_thread::sleep_for(kHeldFor);
    const double cpu_after = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto& [fd, path] : held) ::close(fd);
    std::unique_lock lock(stored.mutex);
    const bool all = stored.cv.wait_for(lock, std::chrono::seconds(300), [&] {
        return std::all_of(held.begin(), held.end(), [&](auto& h) { return stored.at.contains(h.second); });
    });
    if (!all) {
        std::fprintf(stderr, "not every held file fired once closed\n");
        std::exit(1);
    }
    return (cpu_after - cpu_before) / std::chrono::duration<double>(kHeldFor).count() * 100.0;
}

}  // namespace

int main() {
    kestrin::log::set_stdout_enabled(false);
    const fs::path root = fs::canonical(fs::temp_directory_path()) /
                          ("kestrin-bench-" + kestrin::platform::Uuid::new_v4().short_string());
    const fs::path dir = root / "in";
    fs::create_directories(dir);

    auto conn = kestrin::db::open_connection(root / "agent.db");
    if (!conn) {
        std::fprintf(stderr, "%s\n", conn.error().c_str());
        return 1;
    }
    kestrin::core::OwnFiles own_files;  // before the watcher, which borrows it
    auto watcher = kestrin::triggers::TriggerWatcher::create(std::move(*conn), "bench-agent", own_files);
    if (!watcher) {
        std::fprintf(stderr, "%s\n", watcher.error().c_str());
        return 1;
    }

    Stored stored;
    (*watcher)->set_firing_callback([&stored](std::string_view, std::string_view, std::string_view path,
                                              std::uint64_t, std::string_view,
                                              std::string_view) -> std::expected<void, std::string> {
        const auto now = Clock::now();
        {
            std::lock_guard lock(stored.mutex);
            stored.at.emplace(std::string(path), now);
        }
        stored.cv.notify_all();
        return {};
    });

    kestrin::triggers::Trigger t;
    t.id = kestrin::platform::Uuid::new_v4().to_string();
    t.name = "bench";
    t.watch_dir = dir.string();
    t.glob_pattern = "*.csv";
    t.exclude_patterns = {"*.tmp", "!*.csv"};
    t.destination_template = "/out/{{date(%Y%m%d)}}/{{basename}}-{{seq}}.{{extension}}";
    t.debounce_ms = 0;
    t.created_at = t.updated_at = kestrin::platform::now_rfc3339();
    t.server_trigger_id = "bench-server-id";  // so that the firing callback marks the stored row
    auto settling = t;
    settling.id = kestrin::platform::Uuid::new_v4().to_string();
    settling.name = "bench-settle";
    settling.watch_dir = (dir / "settle").string();
    settling.debounce_ms = static_cast<std::uint64_t>(kSettleWindow.count());
    fs::create_directories(dir / "settle");
    std::vector<kestrin::triggers::Trigger> triggers{t, settling};
    auto held = t;
    held.id = kestrin::platform::Uuid::new_v4().to_string();
    held.name = "bench-held";
    held.watch_dir = (dir / "held").string();
    fs::create_directories(held.watch_dir);
    triggers.push_back(held);
    const std::pair<Run, const char*> floods[] = {{Run::flood0, "flood0-a"}, {Run::flood2, "flood2-a"},
                                                  {Run::flood2, "flood2-b"}, {Run::flood0, "flood0-b"},
                                                  {Run::flood0, "flood0-c"}, {Run::flood2, "flood2-c"},
                                                  {Run::flood2, "flood2-d"}, {Run::flood0, "flood0-d"}};
    for (const auto& [kind, name] : floods) {
        auto flood = t;
        flood.id = kestrin::platform::Uuid::new_v4().to_string();
        flood.name = std::string("bench-") + name;
        flood.watch_dir = (dir / name).string();
        flood.debounce_ms = static_cast<std::uint64_t>(window_of(kind).count());
        fs::create_directories(flood.watch_dir);
        triggers.push_back(std::move(flood));
    }
    if (auto added = (*watcher)->add_triggers(std::move(triggers)); !added) {
        std::fprintf(stderr, "%s\n", added.error().c_str());
        return 1;
    }

    std::printf("trigger_latency: %d files of 4 KiB, one trigger; close() to firing row stored\n", kFiles);
    std::printf("  target: median < 5 ms, p99 < 50 ms (settle: past its %lld ms window)\n",
                static_cast<long long>(kSettleWindow.count()));
    const auto report = [](const char* name, const Result& r, int files) {
        std::printf(
            "  %-8s median %.3f ms  p99 %.3f ms  max %.3f ms  watcher CPU %.1f ms (%.1f us per file, user "
            "%.1f us)\n",
            name, r.median_ms, r.p99_ms, r.max_ms, r.watcher_cpu_ms, r.watcher_cpu_ms * 1000.0 / files,
            r.watcher_user_ms * 1000.0 / files);
    };
    for (const Run kind : {Run::paced, Run::burst, Run::settle}) {
        const fs::path folder = kind == Run::settle ? dir / "settle" : dir;
        report(run_name(kind), run(stored, folder, kind), files_of(kind));
    }
    std::printf("trigger_latency: floods of %d files, window 0 and %lld ms, in this same run\n", kFloodFiles,
                static_cast<long long>(kFloodWindow.count()));
    double flood_cpu[2] = {0, 0}, flood_user[2] = {0, 0};
    for (const auto& [kind, name] : floods) {
        const Result r = run(stored, dir / name, kind);
        flood_cpu[kind == Run::flood2 ? 1 : 0] += r.watcher_cpu_ms;
        flood_user[kind == Run::flood2 ? 1 : 0] += r.watcher_user_ms;
        report(name, r, files_of(kind));
    }
    const double ratio = flood_cpu[0] > 0 ? flood_cpu[1] / flood_cpu[0] : 0;
    std::printf("  flood user-mode CPU with a %lld ms window / with a window of 0: %.3f\n",
                static_cast<long long>(kFloodWindow.count()),
                flood_user[0] > 0 ? flood_user[1] / flood_user[0] : 0);
    std::printf("  flood CPU with a %lld ms window / with a window of 0: %.3f (target <= 1.1): %s\n",
                static_cast<long long>(kFloodWindow.count()), ratio, ratio <= 1.1 ? "ok" : "OVER");
    const double share = held_open_share(stored, dir / "held");
    std::printf(
        "trigger_latency: %d files held open for %lld s: watcher CPU %.3f%% of a core (target < 1%%): %s\n",
        kHeldFiles, static_cast<long long>(kHeldFor.count()), share, share < 1.0 ? "ok" : "OVER");
    watcher->reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}

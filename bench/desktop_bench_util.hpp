#pragma once
// What the desktop benchmarks share: a private X server and session bus, a sandbox of HOME and
// XDG folders, the environment the desktop program runs in there, the program started with its
// standard output read line by line, and the memory of a process with its descendants (WebKit
// runs the page in processes of its own).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "fixtures/server_process.hpp"
#include "fixtures/session_bus.hpp"
#include "fixtures/xvfb_display.hpp"

namespace kestrin::bench {

namespace fs = std::filesystem;

// The built desktop program next to this benchmark's folder.
inline fs::path desktop_program() {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    return self.parent_path().parent_path() / "kestrin_agent";
}

// A temp folder with HOME and the XDG folders, removed at the end.
class DesktopSandbox {
  public:
    DesktopSandbox() {
        char tmpl[] = "/tmp/kestrin-bench-desktop-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        for (const char* d : {"data", "config", "cache", "runtime"}) fs::create_directories(root_ / d);
        fs::permissions(root_ / "runtime", fs::perms::owner_all);
    }
    ~DesktopSandbox() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    DesktopSandbox(const DesktopSandbox&) = delete;
    DesktopSandbox& operator=(const DesktopSandbox&) = delete;
    [[nodiscard]] const fs::path& root() const { return root_; }

  private:
    fs::path root_;
};

// The desktop program's config.toml: the dashboard's URL, and its API key when the agent counts
// as registered already (then the start-up makes no registration).
inline void write_config_toml(const DesktopSandbox& sandbox, const std::string& url,
                              const std::string& api_key) {
    const fs::path dir = sandbox.root() / "config" / "kestrin-agent";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    std::ofstream out(dir / "config.toml");
    out << "dashboard_url = \"" << url << "\"\n";
    if (!api_key.empty()) out << "api_key = \"" << api_key << "\"\n";
    out.close();
    fs::permissions(dir / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
}

// The variables the program gets in place of the caller's HOME, XDG_*, DISPLAY and bus. Nothing
// answers on `unused_url`, so the update check and the self-registration end at once.
inline std::vector<std::pair<std::string, std::string>> desktop_env(const DesktopSandbox& sandbox,
                                                                    const testing::XvfbDisplay& display,
                                                                    const testing::SessionBus& bus,
                                                                    const std::string& unused_url) {
    std::vector<std::pair<std::string, std::string>> env{
        {"HOME", sandbox.root().string()},
        {"XDG_DATA_HOME", (sandbox.root() / "data").string()},
        {"XDG_CONFIG_HOME", (sandbox.root() / "config").string()},
        {"XDG_CACHE_HOME", (sandbox.root() / "cache").string()},
        {"XDG_RUNTIME_DIR", (sandbox.root() / "runtime").string()},
        {"DISPLAY", display.name()},
        {"GDK_BACKEND", "x11"},
        {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
        // No accessibility bus here: without this GTK would start one through the session bus.
        {"NO_AT_BRIDGE", "1"},
        {"KESTRIN_UPDATE_API_URL", unused_url},
        {"NO_COLOR", "1"},
    };
    // WebKit's sandbox cannot start as root (this machine and CI run as root).
    if (::geteuid() == 0) env.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    return env;
}

// A URL on loopback where nothing listens.
inline std::string unused_loopback_url() {
    return "http://127.0.0.1:" + std::to_string(testing::free_loopback_port());
}

// The caller's environment with `overrides` in place of the variables of the same name.
inline std::vector<std::string> merged_env(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> env = environment_strings();
    for (const auto& [name, value] : overrides) {
        std::erase_if(env, [&](const std::string& v) { return v.starts_with(name + "="); });
        env.push_back(name + "=" + value);
    }
    std::erase_if(
        env, [](const std::string& v) { return v.starts_with("XDG_SESSION") || v.starts_with("WAYLAND_"); });
    return env;
}

// A started program whose standard output is read line by line; killed with its process group
// when it goes away.
class StartedProgram {
  public:
    StartedProgram(const std::vector<std::string>& argv,
                   const std::vector<std::pair<std::string, std::string>>& env) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = argv;
        std::vector<std::string> env_strings = merged_env(env);
        const auto c_args = c_strings(args);
        const auto c_env = c_strings(env_strings);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        started_ = Clock::now();
        started_wall_ = std::chrono::system_clock::now();
        if (posix_spawnp(&pid_, c_args[0], &actions, &attr, c_args.data(), c_env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~StartedProgram() {
        stop();
        if (out_ >= 0) ::close(out_);
    }
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] Clock::time_point started() const { return started_; }
    [[nodiscard]] std::chrono::system_clock::time_point started_wall() const { return started_wall_; }

    // Reads output until a line contains `text`; the moment it was read, or nullopt at the
    // deadline or the end of the output.
    std::optional<Clock::time_point> wait_for_line(const std::string& text,
                                                   std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
                const std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                lines_.push_back(line);
                if (line.find(text) != std::string::npos) return Clock::now();
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || out_ < 0) return std::nullopt;
            pollfd pfd{out_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof(chunk));
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }

    // Ends the program and every process of its group (the WebKit processes among them).
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        testing::reap_within(pid_, std::chrono::seconds(5), -pid_);
        // Children of the program (WebKit's processes) that outlive it go with its group.
        ::kill(-pid_, SIGKILL);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    Clock::time_point started_{};
    std::chrono::system_clock::time_point started_wall_{};
    std::string buffer_;
    std::vector<std::string> lines_;
};

// The UTC time at the start of a log line ("2026-01-31T08:15:02.123456Z ..."), if it has one.
inline std::optional<std::chrono::system_clock::time_point> log_line_time(const std::string& line) {
    std::tm tm{};
    long micros = 0;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ldZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7) {
        return std::nullopt;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
}

// Seconds from the program's exec to the first of its log lines that contains `text`.
inline std::optional<double> seconds_to_line(const StartedProgram& program, const std::string& text) {
    for (const auto& line : program.lines()) {
        if (line.find(text) == std::string::npos) continue;
        if (auto at = log_line_time(line))
            return std::chrono::duration<double>(*at - program.started_wall()).count();
    }
    return std::nullopt;
}

// Resident and proportional set sizes (KiB) of a process and all its descendants.
struct TreeMemory {
    long rss_kib = 0;
    long pss_kib = 0;
    long anon_kib = 0;                        // resident memory not backed by files (heaps, stacks, buffers)
    std::map<std::string, long> rss_by_name;  // per command name, summed
    std::map<std::string, long> pss_by_name;  // per command name, summed
    int processes = 0;
};

inline long status_field_kib(const fs::path& file, const std::string& field) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
    return 0;
}

// `skip`: names of descendants left out, with their own descendants (the benchmark's X server
// and bus when the root is the benchmark itself).
inline TreeMemory tree_memory(pid_t root, const std::vector<std::string>& skip = {}) {
    // Parent of every process, then the descendants of `root`.
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    for (const pid_t pid : testing::process_ids()) {
        const std::string stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[pid] = ppid;
        name[pid] = stat.substr(open + 1, close - open - 1);
    }
    TreeMemory out;
    for (const auto& [pid, _] : parent) {
        pid_t p = pid;
        bool skipped = false;
        while (p > 1 && p != root) {
            skipped = skipped || std::find(skip.begin(), skip.end(), name[p]) != skip.end();
            p = parent.count(p) ? parent[p] : 0;
        }
        if (p != root || skipped) continue;
        const fs::path dir = fs::path("/proc") / std::to_string(pid);
        const long rss = status_field_kib(dir / "status", "VmRSS:");
        out.rss_kib += rss;
        const long pss = status_field_kib(dir / "smaps_rollup", "Pss:");
        out.pss_kib += pss;
        out.pss_by_name[name[pid]] += pss;
        out.anon_kib += status_field_kib(dir / "status", "RssAnon:");
        out.rss_by_name[name[pid]] += rss;
        ++out.processes;
    }
    return out;
}

inline double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

}  // namespace kestrin::bench

#pragma once
// Small pieces the benchmark programs share: size arguments, incompressible source
// files, timing, medians, CPU time from rusage, argument/environment vectors for spawn, and a
// timed run of another program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace kestrin::bench {

using Clock = std::chrono::steady_clock;

// "512", "64K", "256M", "1.5G": binary units.
inline std::uint64_t parse_size(const std::string& text) {
    char* end = nullptr;
    const double n = std::strtod(text.c_str(), &end);
    std::uint64_t mult = 1;
    switch (end != nullptr && *end != '\0' ? *end : ' ') {
        case 'k':
        case 'K':
            mult = 1ULL << 10;
            break;
        case 'm':
        case 'M':
            mult = 1ULL << 20;
            break;
        case 'g':
        case 'G':
            mult = 1ULL << 30;
            break;
        default:
            break;
    }
    return static_cast<std::uint64_t>(n * static_cast<double>(mult));
}

// Incompressible content (xorshift, different in every block), written through one
// 1 MiB buffer; exits the program when the file cannot be written.
inline void write_source(const std::filesystem::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror("open source");
        std::exit(1);
    }
    std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (std::uint64_t left = size; left > 0;) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20));
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
            std::perror("write source");
            std::exit(1);
        }
        left -= n;
    }
    ::close(fd);
}

inline double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The middle value, or the mean of the two middle ones; 0 for no values.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// User plus system CPU time of a waited-for process.
inline double cpu_seconds(const rusage& usage) {
    const auto secs = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// This process's environment as strings, to be added to before a spawn.
inline std::vector<std::string> environment_strings() {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

// A null-terminated char* vector over `strings`, which must outlive it.
inline std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

struct TimedRun {
    bool ok = false;
    double seconds = 0;
    long max_rss_kib = 0;
    double cpu_seconds = 0;  // user + system of the process and the children it waited for
    std::string output;      // standard error, for the failure report
};

// Runs a program with stdout to /dev/null and stderr captured; times it from spawn to exit
// and takes its CPU time and peak RSS from wait4.
inline TimedRun run_timed(std::vector<std::string> argv, const std::vector<std::string>& extra_env = {}) {
    const std::vector<char*> args = c_strings(argv);
    std::vector<std::string> env_store = environment_strings();
    env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
    const std::vector<char*> env = c_strings(env_store);
    TimedRun run;
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        run.output = "pipe failed";
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = 0;
    const auto t0 = Clock::now();
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(err_pipe[0]);
        run.output = "cannot start " + argv[0];
        return run;
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        run.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(err_pipe[0]);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.seconds = seconds_since(t0);
    run.max_rss_kib = usage.ru_maxrss;
    run.cpu_seconds = cpu_seconds(usage);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

}  // namespace kestrin::bench

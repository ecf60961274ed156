// The console agent idle against a (fake) dashboard: registered, heartbeat and configuration
// poll running, no jobs. Runs the built kestrin_agent_headless for 60 s (KESTRIN_BENCH_IDLE_SECS
// to change it), stops it with SIGINT and prints the CPU time it used and its peak RSS.
// Targets: under 0.1 s of CPU per idle minute, under 20 MiB RSS.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "fixtures/fake_dashboard.hpp"

namespace fs = std::filesystem;

int main() {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path agent = self.parent_path().parent_path() / "kestrin_agent_headless";
    if (!fs::exists(agent)) {
        std::fprintf(stderr, "%s is missing: build the program first\n", agent.c_str());
        return 1;
    }
    long secs = 60;
    // A value that strtol cannot read gives 0, which the clamp turns into 1 s, so the agent always
    // runs at least one second.
    if (const char* s = std::getenv("KESTRIN_BENCH_IDLE_SECS"))
        secs = std::max(1L, std::strtol(s, nullptr, 10));

    kestrin::testing::FakeDashboard dash;
    char dir_template[] = "/tmp/kestrin-bench-idle-XXXXXX";
    // The folder becomes the agent's HOME, config home and data folder below, so everything the
    // agent writes lands here and is removed at the end.
    const fs::path dir = ::mkdtemp(dir_template);

    std::vector<std::string> env_store = kestrin::bench::environment_strings();
    // Inherited HOME, XDG_ and KESTRIN_ entries go first, so the environment holds only the values
    // pushed below and none of them appears twice.
    std::erase_if(env_store, [](const std::string& v) {
        return v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("KESTRIN_");
    });
    env_store.push_back("HOME=" + dir.string());
    env_store.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
    env_store.push_back("KESTRIN_UPDATE_API_URL=" + dash.url());
    const std::vector<char*> envp = kestrin::bench::c_strings(env_store);

    std::vector<std::string> args = {agent.string(), "--headless",     "-d",         dash.url(),
                                     "-k",           "bench-customer", "--data-dir", (dir / "data").string()};
    const std::vector<char*> argv = kestrin::bench::c_strings(args);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout goes to agent.log; stderr is still the bench's own.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / "agent.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, agent.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::perror("posix_spawn");
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);

    // The agent runs idle for the whole span; the CPU figure is scaled to a minute afterwards.
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    ::kill(pid, SIGINT);
    int status = 0;
    rusage usage{};
    // wait4 both reaps the agent and fills in its resource usage, which is where the CPU time and
    // peak RSS come from.
    if (::wait4(pid, &status, 0, &usage) != pid) {
        std::perror("wait4");
        return 1;
    }
    const double cpu = kestrin::bench::cpu_seconds(usage);
    const double rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    // With 0.05 s of CPU over 30 s, this gives 0.05 * 60 / 30 = 0.1 s per minute.
    const double cpu_per_minute = cpu * 60.0 / static_cast<double>(secs);
    std::size_t requests = dash.request_count();

    std::printf("headless agent idle for %ld s (%zu dashboard requests), exit code %d\n", secs, requests,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    std::printf("  CPU: %.3f s (%.3f s per idle minute; target < 0.100) %s\n", cpu, cpu_per_minute,
                cpu_per_minute < 0.1 ? "ok" : "OVER");
    std::printf("  peak RSS: %.1f MiB (target < 20) %s\n", rss_mib, rss_mib < 20.0 ? "ok" : "OVER");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

// Start-up of the desktop program: from exec to the page's first paint (the page reports it
// through the bridge and the program logs "Page painted"), on a private X server and session bus
// with a fresh HOME each run; median of five. Two cases: an agent already registered (config.toml
// holds its API key, the everyday start) and a first start, whose self-registration against the
// fake dashboard on loopback holds the window until it has ended. Target: under 0.8 s.
#include <cstdio>
#include <vector>

#include "desktop_bench_util.hpp"
#include "fixtures/fake_dashboard.hpp"

namespace kb = kestrin::bench;

namespace {

struct Case {
    const char* name;
    bool registered;
};

struct Runs {
    std::vector<double> painted;      // exec to first paint
    std::vector<double> setup_start;  // exec to the set-up's first step (agent.db opened)
    std::vector<double> setup_end;    // exec to the set-up's last logged step
};

// One entry per run in each list; empty when a run did not paint.
Runs time_runs(const Case& c, const kestrin::testing::XvfbDisplay& display,
               const kestrin::testing::SessionBus& bus, const std::string& dashboard_url) {
    constexpr int runs = 5;
    Runs out;
    for (int i = 0; i < runs; ++i) {
        kb::DesktopSandbox sandbox;
        kb::write_config_toml(sandbox, dashboard_url, c.registered ? "bench-api-key" : "");
        kb::StartedProgram agent({kb::desktop_program().string()},
                                 kb::desktop_env(sandbox, display, bus, kb::unused_loopback_url()));
        const auto painted = agent.wait_for_line("Page painted", std::chrono::seconds(30));
        if (!painted) {
            std::fprintf(stderr, "%s, run %d: no first paint within 30 s; the program wrote:\n", c.name,
                         i + 1);
            for (const auto& line : agent.lines()) std::fprintf(stderr, "  %s\n", line.c_str());
            return {};
        }
        out.painted.push_back(std::chrono::duration<double>(*painted - agent.started()).count());
        out.setup_start.push_back(kb::seconds_to_line(agent, "Opening database connection").value_or(-1));
        out.setup_end.push_back(kb::seconds_to_line(agent, "Cron scheduler started").value_or(-1));
    }
    return out;
}

}  // namespace

int main() {
    const auto program = kb::desktop_program();
    if (!kb::fs::exists(program)) {
        std::fprintf(stderr, "%s is missing: build the program first\n", program.c_str());
        return 1;
    }
    auto display = kestrin::testing::XvfbDisplay::start();
    auto bus = kestrin::testing::SessionBus::start();
    if (!display || !bus) {
        std::fprintf(stderr, "no X server or session bus\n");
        return 1;
    }
    kestrin::testing::FakeDashboard dashboard;
    std::printf("desktop start-up, exec to first paint, median of 5 (target < 0.800 s):\n");
    for (const Case& c : {Case{"registered agent", true}, Case{"first start, registering", false}}) {
        const auto runs = time_runs(c, *display, *bus, dashboard.url());
        if (runs.painted.empty()) return 1;
        const double med = kb::median(runs.painted);
        std::printf("  %-26s %.3f s (runs:", c.name, med);
        for (double s : runs.painted) std::printf(" %.3f", s);
        std::printf(") %s\n", med < 0.8 ? "ok" : "OVER");
        std::printf("  %-26s set-up from %.3f s to %.3f s after exec (medians)\n", "",
                    kb::median(runs.setup_start), kb::median(runs.setup_end));
    }
    return 0;
}

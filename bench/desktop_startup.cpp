// Start-up of the desktop program beside WebKitGTK's sample browser, MiniBrowser, in the same run:
// from exec to the first animation frame of the page (the program's page reports it through the
// bridge and the program logs "Page painted"; MiniBrowser's sample page asks its loopback server
// for /painted), on a private X server and session bus with a fresh HOME each run; five rounds,
// each starting all three one after another so that a busy machine weighs on them alike, and the
// medians compared. Two cases of the program: an agent already registered (config.toml holds its
// API key, the everyday start) and a first start, which registers against the fake dashboard on
// loopback. Target: the program starts no slower than MiniBrowser (ratio at most 1.0).
#include <cstdio>
#include <optional>
#include <vector>

#include "desktop_bench_util.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "minibrowser.hpp"

namespace kb = kestrin::bench;

namespace {

constexpr int kRounds = 5;
constexpr auto kPaintTimeout = std::chrono::seconds(30);

struct Case {
    const char* name;
    bool registered;
};

struct Runs {
    std::vector<double> painted;      // exec to first paint
    std::vector<double> setup_start;  // exec to the set-up's first step (agent.db opened)
    std::vector<double> setup_end;    // exec to the set-up's last logged step
};

struct Machine {
    const kestrin::testing::XvfbDisplay& display;
    const kestrin::testing::SessionBus& bus;
};

// One run of the program; false when it did not paint (its output is printed then).
bool time_program(const Case& c, const Machine& m, const std::string& dashboard_url, Runs& out) {
    kb::DesktopSandbox sandbox;
    kb::write_config_toml(sandbox, dashboard_url, c.registered ? "bench-api-key" : "");
    kb::StartedProgram agent({kb::desktop_program().string()},
                             kb::desktop_env(sandbox, m.display, m.bus, kb::unused_loopback_url()));
    const auto painted = agent.wait_for_line("Page painted", kPaintTimeout);
    if (!painted) {
        std::fprintf(stderr, "%s: no first paint within 30 s; the program wrote:\n", c.name);
        for (const auto& line : agent.lines()) std::fprintf(stderr, "  %s\n", line.c_str());
        return false;
    }
    out.painted.push_back(std::chrono::duration<double>(*painted - agent.started()).count());
    out.setup_start.push_back(kb::seconds_to_line(agent, "Opening database connection").value_or(-1));
    out.setup_end.push_back(kb::seconds_to_line(agent, "Cron scheduler started").value_or(-1));
    return true;
}

// One run of MiniBrowser on the sample page: seconds from exec to its first frame.
std::optional<double> time_minibrowser(const kb::fs::path& minibrowser, const Machine& m,
                                       kb::SamplePageServer& page) {
    page.forget();
    kb::DesktopSandbox sandbox;
    kb::StartedProgram browser({minibrowser.string(), page.url()},
                               kb::desktop_env(sandbox, m.display, m.bus, kb::unused_loopback_url()));
    const auto painted = page.wait_for_paint(kPaintTimeout);
    if (!painted) {
        std::fprintf(stderr, "MiniBrowser: no first frame within 30 s\n");
        return std::nullopt;
    }
    return std::chrono::duration<double>(*painted - browser.started()).count();
}

void print_runs(const char* name, const std::vector<double>& runs) {
    std::printf("  %-26s %.3f s (runs:", name, kb::median(runs));
    for (double s : runs) std::printf(" %.3f", s);
    std::printf(")\n");
}

}  // namespace

int main() {
    const auto program = kb::desktop_program();
    const auto minibrowser = kb::minibrowser_program();
    if (!kb::fs::exists(program)) {
        std::fprintf(stderr, "%s is missing: build the program first\n", program.c_str());
        return 1;
    }
    if (!minibrowser) {
        std::fprintf(stderr, "MiniBrowser is missing: install libwebkit2gtk-4.1-0\n");
        return 1;
    }
    auto display = kestrin::testing::XvfbDisplay::start();
    auto bus = kestrin::testing::SessionBus::start();
    if (!display || !bus) {
        std::fprintf(stderr, "no X server or session bus\n");
        return 1;
    }
    const Machine machine{*display, *bus};
    kestrin::testing::FakeDashboard dashboard;
    kb::SamplePageServer page;
    const Case cases[] = {{"registered agent", true}, {"first start, registering", false}};
    Runs runs[2];
    std::vector<double> reference;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < 2; ++i)
            if (!time_program(cases[i], machine, dashboard.url(), runs[i])) return 1;
        const auto mini = time_minibrowser(*minibrowser, machine, page);
        if (!mini) return 1;
        reference.push_back(*mini);
    }
    const double mini = kb::median(reference);
    std::printf("desktop start-up, exec to first animation frame, median of %d (target: ratio <= 1.00):\n",
                kRounds);
    print_runs("MiniBrowser, sample page", reference);
    for (int i = 0; i < 2; ++i) {
        const double med = kb::median(runs[i].painted);
        print_runs(cases[i].name, runs[i].painted);
        std::printf("  %-26s ratio to MiniBrowser %.2f %s\n", "", med / mini, med <= mini ? "ok" : "OVER");
        std::printf("  %-26s set-up from %.3f s to %.3f s after exec (medians)\n", "",
                    kb::median(runs[i].setup_start), kb::median(runs[i].setup_end));
    }
    return 0;
}

// Memory of the desktop program idle on the Transfers view beside WebKitGTK's sample browser,
// MiniBrowser, idle on a small page from a loopback server, in the same run: the resident set of
// each program plus its WebKit processes (web content, network), summed, and their proportional
// set (shared pages split among the processes sharing them, so it does not count the shared
// libraries twice). WebKitWebDriver starts the program and clicks "Transfers"; MiniBrowser is
// started beside it on its page and waited for until its first frame, and its window is then
// resized until its page's viewport is the program's (WebKit's compositing buffers grow with the
// area, and MiniBrowser's own window is smaller, with a toolbar above the page). Both then idle for 10 s
// (KESTRIN_BENCH_IDLE_SECS), sampled together once a second, and the last sample is printed; three
// rounds (KESTRIN_BENCH_ROUNDS). Side by side, the libraries they share are split between them
// alike, and whatever else the machine runs at the time weighs on both the same. Target: the program's
// proportional set at most 1.2 times MiniBrowser's. WEBKIT_DISABLE_COMPOSITING_MODE=1 in the environment
// shows the cost of WebKit's (software, under Xvfb) compositing.
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/curl_library.hpp"
#include "desktop/main_window.hpp"
#include "desktop_bench_util.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/server_process.hpp"
#include "fixtures/webdriver_client.hpp"
#include "minibrowser.hpp"
// Last: Xlib's macros would clash with the headers above.
#include "x_window.hpp"

namespace kb = kestrin::bench;
using namespace std::chrono_literals;

namespace {

// The program the driver started: its child named after the program.
pid_t find_program(pid_t driver) {
    for (const auto pid : kestrin::testing::process_ids()) {
        const std::string stat = kestrin::testing::read_text("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(kestrin_agent)") == std::string::npos) continue;
        if (std::atoi(stat.c_str() + close + 4) == driver) return pid;
    }
    return -1;
}

// The element matching `xpath`, looked for until it is shown or `timeout` passes.
std::expected<std::string, std::string> find_when_shown(kestrin::testing::WebDriverClient& client,
                                                        const std::string& xpath,
                                                        std::chrono::milliseconds timeout) {
    std::expected<std::string, std::string> element = std::unexpected(std::string("not looked for"));
    kestrin::testing::wait_until(
        [&] {
            element = client.find_xpath(xpath);
            return element.has_value();
        },
        timeout);
    return element;
}

void print_memory(const char* what, const kb::TreeMemory& m) {
    std::printf("  %s: RSS %.1f MiB (not file-backed: %.1f MiB), PSS %.1f MiB in %d processes (", what,
                kb::mib(m.rss_kib), kb::mib(m.anon_kib), kb::mib(m.pss_kib), m.processes);
    const char* sep = "";
    for (const auto& [name, rss] : m.rss_by_name) {
        std::printf("%s%s %.1f", sep, name.c_str(), kb::mib(rss));
        sep = ", ";
    }
    std::printf("; PSS of each:");
    for (const auto& [name, pss] : m.pss_by_name) std::printf(" %s %.1f", name.c_str(), kb::mib(pss));
    std::printf(")\n");
}

struct Idle {
    kb::TreeMemory last, peak;
};

struct SideBySide {
    Idle program, minibrowser;
};

// Samples both process trees in the same seconds, once a second for `secs` seconds.
SideBySide sample_side_by_side(pid_t program, pid_t minibrowser, long secs) {
    SideBySide out;
    const auto sample = [](Idle& idle, pid_t root) {
        idle.last = kb::tree_memory(root);
        if (idle.last.rss_kib > idle.peak.rss_kib) idle.peak = idle.last;
    };
    for (long s = 0; s < secs; ++s) {
        std::this_thread::sleep_for(1s);
        sample(out.program, program);
        sample(out.minibrowser, minibrowser);
    }
    return out;
}

struct Machine {
    const kestrin::testing::XvfbDisplay& display;
    const kestrin::testing::SessionBus& bus;
};

// MiniBrowser's window resized so that its page's viewport is `target`: its toolbar stays on top
// of the page, so the window grows by the difference the page reports. An error text when its
// page did not come to that size.
std::expected<void, std::string> resize_viewport(const Machine& m, pid_t browser, kb::SamplePageServer& page,
                                                 kb::Viewport target) {
    const kb::XConnection x(m.display.name());
    std::optional<Window> window;
    if (!x.connected() || !kestrin::testing::wait_until(
                              [&] {
                                  window = x.window_of(browser);
                                  return window.has_value();
                              },
                              30s)) {
        return std::unexpected(std::string("MiniBrowser: its window was not found"));
    }
    const auto size = x.size(*window);
    if (!size) return std::unexpected(std::string("MiniBrowser: its window's size is unknown"));
    const kb::Viewport now = page.viewport();
    x.resize(*window, {size->width + target.width - now.width, size->height + target.height - now.height});
    if (!page.wait_for_viewport(target, 30s))
        return std::unexpected("MiniBrowser: its page did not come to " + target.text());
    return {};
}

// MiniBrowser started on the sample page beside the program (`agent`), which sits on its
// Transfers view with a viewport of `ours`; MiniBrowser's is made the same unless
// KESTRIN_BENCH_MINIBROWSER_OWN_SIZE is set. Then both are sampled together.
std::expected<SideBySide, std::string> beside_minibrowser(const kb::fs::path& minibrowser, const Machine& m,
                                                          pid_t agent, kb::Viewport ours, long secs) {
    kb::SamplePageServer page;
    kb::DesktopSandbox sandbox;
    kb::StartedProgram browser({minibrowser.string(), page.url()},
                               kb::desktop_env(sandbox, m.display, m.bus, kb::unused_loopback_url()));
    if (!page.wait_for_paint(30s))
        return std::unexpected(std::string("MiniBrowser: no first frame within 30 s"));
    const kb::Viewport own = page.viewport();
    if (!std::getenv("KESTRIN_BENCH_MINIBROWSER_OWN_SIZE")) {
        if (auto resized = resize_viewport(m, browser.pid(), page, ours); !resized)
            return std::unexpected(resized.error());
    }
    std::printf("  viewports: the program's %s (window %dx%d), MiniBrowser's %s (its own %s)\n",
                ours.text().c_str(), kestrin::desktop::kWindowWidth, kestrin::desktop::kWindowHeight,
                page.viewport().text().c_str(), own.text().c_str());
    return sample_side_by_side(agent, browser.pid(), secs);
}

// The viewport of the program's page, as its script sees it.
std::expected<kb::Viewport, std::string> program_viewport(kestrin::testing::WebDriverClient& client) {
    const auto size = client.execute("return [innerWidth, innerHeight];");
    if (!size || !size->is_array() || size->size() != 2)
        return std::unexpected("the program's viewport is unknown: " + (size ? size->dump() : size.error()));
    return kb::Viewport{(*size)[0].get<int>(), (*size)[1].get<int>()};
}

// The program started by WebKitWebDriver and brought to the Transfers view, then measured beside
// MiniBrowser; an error text when it did not get there.
std::expected<SideBySide, std::string> measure_round(const kb::fs::path& program,
                                                     const kb::fs::path& minibrowser, const Machine& m,
                                                     long secs) {
    kb::DesktopSandbox sandbox;
    // A registered agent: the start-up makes no registration.
    kb::write_config_toml(sandbox, kb::unused_loopback_url(), "bench-api-key");
    const auto port = kestrin::testing::free_loopback_port();
    kb::StartedProgram driver({"WebKitWebDriver", "--port=" + std::to_string(port), "--host=127.0.0.1"},
                              kb::desktop_env(sandbox, m.display, m.bus, kb::unused_loopback_url()));
    kestrin::testing::WebDriverClient client(port);
    if (!kestrin::testing::wait_until([&] { return client.ready(); }, 10s))
        return std::unexpected(std::string("no WebDriver session: the driver did not answer"));
    if (auto session = client.create_session(program.string(), 120s); !session)
        return std::unexpected("no WebDriver session: " + session.error());
    const auto transfers = find_when_shown(client, "//nav//button[normalize-space()='Transfers']", 30s);
    if (!transfers || !client.click(*transfers) ||
        !find_when_shown(client, "//*[normalize-space()='Transfer History']", 30s)) {
        return std::unexpected(std::string("the Transfers view did not open"));
    }
    const pid_t agent = find_program(driver.pid());
    if (agent <= 0) return std::unexpected(std::string("the program's process was not found"));
    const auto viewport = program_viewport(client);
    if (!viewport) return std::unexpected(viewport.error());
    auto both = beside_minibrowser(minibrowser, m, agent, *viewport, secs);
    client.delete_session();
    return both;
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
    long idle_secs = 10;
    if (const char* s = std::getenv("KESTRIN_BENCH_IDLE_SECS"))
        idle_secs = std::max(1L, std::strtol(s, nullptr, 10));
    auto display = kestrin::testing::XvfbDisplay::start();
    auto bus = kestrin::testing::SessionBus::start();
    if (!display || !bus) {
        std::fprintf(stderr, "no X server or session bus\n");
        return 1;
    }
    long rounds = 3;
    if (const char* s = std::getenv("KESTRIN_BENCH_ROUNDS"))
        rounds = std::max(1L, std::strtol(s, nullptr, 10));
    static_cast<void>(kestrin::core::init_curl_library());
    const Machine machine{*display, *bus};
    std::printf(
        "desktop program idle on the Transfers view, MiniBrowser idle on a small page, %ld s each, "
        "%ld rounds:\n",
        idle_secs, rounds);
    std::vector<double> pss_ratios, rss_ratios;
    for (long round = 1; round <= rounds; ++round) {
        const auto both = measure_round(program, *minibrowser, machine, idle_secs);
        if (!both) {
            std::fprintf(stderr, "%s\n", both.error().c_str());
            return 1;
        }
        const Idle* ours = &both->program;
        const Idle* mini = &both->minibrowser;
        std::printf(" round %ld:\n", round);
        print_memory("program, last", ours->last);
        print_memory("program, peak", ours->peak);
        print_memory("MiniBrowser, last", mini->last);
        print_memory("MiniBrowser, peak", mini->peak);
        pss_ratios.push_back(static_cast<double>(ours->last.pss_kib) /
                             static_cast<double>(mini->last.pss_kib));
        rss_ratios.push_back(static_cast<double>(ours->last.rss_kib) /
                             static_cast<double>(mini->last.rss_kib));
        std::printf("  ratios to MiniBrowser: PSS %.2f, RSS %.2f\n", pss_ratios.back(), rss_ratios.back());
    }
    // What else runs on the machine still moves the proportional sets from round to round: the
    // median of the rounds' ratios is the figure.
    const double ratio = kb::median(pss_ratios);
    std::printf("  proportional set, program to MiniBrowser: median ratio %.2f (target <= 1.20) %s\n", ratio,
                ratio <= 1.2 ? "ok" : "OVER");
    std::printf("  resident set, program to MiniBrowser: median ratio %.2f\n", kb::median(rss_ratios));
    return 0;
}

// Memory of the desktop program idle on the Transfers view: the resident set of the program plus
// its WebKit processes (web content, network), summed, and their proportional set (shared pages
// split among the processes sharing them, so it does not count the shared libraries twice).
// WebKitWebDriver starts the program and clicks "Transfers"; then the program idles for 10 s
// (KESTRIN_BENCH_IDLE_SECS) and the last of one sample a second is printed. Target: under
// 150 MiB. The resident sets count the shared libraries once per process; the proportional set
// is the fairer total. WEBKIT_DISABLE_COMPOSITING_MODE=1 in the environment shows the cost of
// WebKit's (software, under Xvfb) compositing.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <thread>

#include "desktop_bench_util.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/server_process.hpp"
#include "fixtures/webdriver_client.hpp"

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
    std::printf(")\n");
}

}  // namespace

int main() {
    const auto program = kb::desktop_program();
    if (!kb::fs::exists(program)) {
        std::fprintf(stderr, "%s is missing: build the program first\n", program.c_str());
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
    curl_global_init(CURL_GLOBAL_DEFAULT);
    kb::DesktopSandbox sandbox;
    // A registered agent: the start-up makes no registration.
    kb::write_config_toml(sandbox, kb::unused_loopback_url(), "bench-api-key");
    const auto port = kestrin::testing::free_loopback_port();
    kb::StartedProgram driver({"WebKitWebDriver", "--port=" + std::to_string(port), "--host=127.0.0.1"},
                              kb::desktop_env(sandbox, *display, *bus, kb::unused_loopback_url()));
    kestrin::testing::WebDriverClient client(port);
    if (!kestrin::testing::wait_until([&] { return client.ready(); }, 10s)) {
        std::fprintf(stderr, "no WebDriver session: the driver did not answer\n");
        return 1;
    }
    if (auto session = client.create_session(program.string(), 120s); !session) {
        std::fprintf(stderr, "no WebDriver session: %s\n", session.error().c_str());
        return 1;
    }
    const auto transfers = find_when_shown(client, "//nav//button[normalize-space()='Transfers']", 30s);
    if (!transfers || !client.click(*transfers) ||
        !find_when_shown(client, "//*[normalize-space()='Transfer History']", 30s)) {
        std::fprintf(stderr, "the Transfers view did not open\n");
        return 1;
    }
    const pid_t agent = find_program(driver.pid());
    if (agent <= 0) {
        std::fprintf(stderr, "the program's process was not found\n");
        return 1;
    }
    kb::TreeMemory last, peak;
    for (long s = 0; s < idle_secs; ++s) {
        std::this_thread::sleep_for(1s);
        last = kb::tree_memory(agent);
        if (last.rss_kib > peak.rss_kib) peak = last;
    }
    std::printf("desktop program idle on the Transfers view for %ld s:\n", idle_secs);
    print_memory("last", last);
    print_memory("peak", peak);
    std::printf("  resident set, program plus WebKit processes: %.1f MiB (target < 150) %s\n",
                kb::mib(last.rss_kib), kb::mib(last.rss_kib) < 150.0 ? "ok" : "OVER");
    client.delete_session();
    return 0;
}

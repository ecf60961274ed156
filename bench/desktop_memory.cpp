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
//
// Then the same program over long lists, one program per size: 200 transfers and 50 jobs beside
// 20,000 and 5,000 and 100,000 and 25,000 (KESTRIN_BENCH_LIST_SIZES, "200/50,20000/5000,..."),
// stored in agent.db before the start. For each, once the page has shown its first frame: the
// time from the click on "Transfers" to the frame that draws its first row (a long list's newest rows
// come ahead of it), and to the frame that has the whole list (its "Refresh" button back); the proportional
// set of the program and its WebKit processes idle on that view (10 s, sampled once a second; the last sample
// and the peak); the answer time of a get_setting (what Settings asks) started at each of eight
// Transfers/Home switches 0.3 s apart, and of one started right after them; and of a get_setting started
// beside sixteen list_transfers at once. Targets at 20,000 / 5,000: first rows at most 300 ms, get_setting at
// most 50 ms, proportional set at most 500 MiB; at 100,000: first rows at most 1 s, proportional
// set at most 800 MiB. Each program gets a new, empty cache folder: under Xvfb WebKit paints with GL
// on Mesa's software rasteriser, which compiles the shaders of each new kind of drawing the first
// time and keeps them in that folder, so the first rows count that compilation (a wait for the frame
// while the page's thread is free). MESA_SHADER_CACHE_DIR set to a kept folder shows later starts
// of a program whose cache is kept, as a user's is; WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 paints without GL.
#include <sys/stat.h>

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
#include "desktop_lists.hpp"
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

// The page's side of the list figures, each run in the program's page through WebDriver.
constexpr const char* kNavClick =
    "const nav = (name) => [...document.querySelectorAll('nav button')]"
    ".find((b) => b.textContent.trim() === name).click();"
    "const setting = async () => { const t = performance.now();"
    "  await window.kestrin.invoke('get_setting', { key: 'default_protocol' });"
    "  return performance.now() - t; };"
    "const firstRow = () => new Promise((ok) => { const look = () =>"
    "  document.querySelector('ul[aria-label=\"Transfers\"] > li') ? ok() : requestAnimationFrame(look);"
    "  look(); });";

// Each long measure is started by one script and its figure read by another, which is asked again
// while the driver's script time-out passes first (a large list on a busy machine).
// A long list's newest rows are drawn ahead of it: the whole list is in once "Refresh" is back.
constexpr const char* kFirstRows =
    "window.__figure = (async () => { const t = performance.now(); nav('Transfers'); await firstRow();"
    "  const first = performance.now() - t;"
    "  window.__whole = new Promise((ok) => { const look = () => [...document.querySelectorAll('button')]"
    "    .some((b) => b.textContent.trim() === 'Refresh') ? ok(performance.now() - t) : "
    "requestAnimationFrame(look);"
    "    look(); });"
    "  return first; })(); done(null);";

constexpr const char* kWholeList = "window.__whole.then(done);";

// With KESTRIN_BENCH_TRACE_FIRST set, the first opening is traced before it is measured (the
// measure then counts a view already open): times from the click, in ms, of the list's answer
// drawn into the page, the frames, and the spans the page's thread was busy for more than 15 ms
// (a message sent to itself over and over comes back late). A wait for the frame while the thread
// is free is WebKit's painting, not the page's.
constexpr const char* kTraceFirst =
    "window.__figure = (async () => { const m = {}; const t = performance.now();"
    "  const at = (k) => { if (m[k] === undefined) m[k] = Math.round(performance.now() - t); };"
    "  const seen = new MutationObserver(() => {"
    "    if (document.querySelector('ul[aria-label=\"Transfers\"] > li')) at('first_row_in_page'); });"
    "  seen.observe(document.body, { childList: true, subtree: true });"
    "  const frames = []; const frame = () => { frames.push(Math.round(performance.now() - t));"
    "    if (frames.length < 40) requestAnimationFrame(frame); };"
    "  requestAnimationFrame(frame);"
    "  const busy = []; let last = t; let ticking = true; const tick = new MessageChannel();"
    "  tick.port1.onmessage = () => { const now = performance.now();"
    "    if (now - last > 15) busy.push(Math.round(last - t) + '..' + Math.round(now - t));"
    "    last = now; if (ticking) tick.port2.postMessage(0); };"
    "  tick.port2.postMessage(0);"
    "  nav('Transfers'); await firstRow(); at('first_row_frame'); seen.disconnect(); ticking = false;"
    "  m.frames = frames.join(' '); m.busy = busy.join(' '); return m; })(); done(null);";

constexpr const char* kRawList =
    "window.__figure = (async () => { nav('Home'); const t = performance.now();"
    "  await window.kestrin.invoke('list_transfers', {}); return performance.now() - t; })(); done(null);";

constexpr const char* kFigure = "window.__figure.then(done);";

constexpr const char* kSwitches =
    "(async () => { nav('Home'); const during = [];"
    "  for (let i = 0; i < 8; ++i) { nav(i % 2 === 0 ? 'Transfers' : 'Home'); during.push(setting());"
    "    await new Promise((ok) => setTimeout(ok, 300)); }"
    "  const after = await setting(); const all = await Promise.all(during);"
    "  done({ during: Math.max(...all), after }); })();";

constexpr const char* kSixteenSetting =
    "(async () => { nav('Home'); window.__sixteen_started = performance.now(); const lists = [];"
    "  for (let i = 0; i < 16; ++i) lists.push(window.kestrin.invoke('list_transfers', {}).then(() => null));"
    "  window.__sixteen = Promise.all(lists).then(() => performance.now() - window.__sixteen_started);"
    "  done({ beside: await setting() }); })();";

constexpr const char* kSixteenAnswered = "window.__sixteen.then(done);";

struct ListFigures {
    double first_rows_ms = 0, whole_list_ms = 0, again_ms = 0, raw_list_ms = 0;
    double setting_during_ms = 0, setting_after_ms = 0;
    double setting_beside_16_ms = 0, sixteen_ms = 0;
    Idle idle;
};

std::expected<nlohmann::json, std::string> in_page(kestrin::testing::WebDriverClient& client,
                                                   const char* what) {
    return client.execute_async(std::string("const done = arguments[arguments.length - 1];") + kNavClick +
                                what);
}

// A figure started by `start` and read once it is known, within ten of the driver's time-outs.
std::expected<double, std::string> figure_in_page(kestrin::testing::WebDriverClient& client,
                                                  const char* start) {
    if (auto started = in_page(client, start); !started) return std::unexpected(started.error());
    std::expected<nlohmann::json, std::string> figure = std::unexpected(std::string("not asked"));
    for (int i = 0; i < 10 && !figure; ++i) figure = in_page(client, kFigure);
    if (!figure) return std::unexpected(figure.error());
    return figure->get<double>();
}

// Samples the program's tree once a second for `secs` seconds.
Idle sample_alone(pid_t program, long secs) {
    Idle idle;
    for (long s = 0; s < secs; ++s) {
        std::this_thread::sleep_for(1s);
        idle.last = kb::tree_memory(program);
        if (idle.last.pss_kib > idle.peak.pss_kib) idle.peak = idle.last;
    }
    return idle;
}

// One program over lists of `sizes`, measured as the top of this file says.
std::expected<ListFigures, std::string> measure_lists(const kb::fs::path& program, const Machine& m,
                                                      kb::ListSizes sizes, long secs) {
    kb::DesktopSandbox sandbox;
    kb::write_config_toml(sandbox, kb::unused_loopback_url(), "bench-api-key");
    const kb::fs::path folder = sandbox.root() / "data" / "com.kestrin.agent";
    kb::fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    if (auto filled = kb::fill_lists(folder / "agent.db", sizes); !filled)
        return std::unexpected("filling agent.db: " + filled.error());
    const auto port = kestrin::testing::free_loopback_port();
    kb::StartedProgram driver({"WebKitWebDriver", "--port=" + std::to_string(port), "--host=127.0.0.1"},
                              kb::desktop_env(sandbox, m.display, m.bus, kb::unused_loopback_url()));
    kestrin::testing::WebDriverClient client(port);
    if (!kestrin::testing::wait_until([&] { return client.ready(); }, 10s))
        return std::unexpected(std::string("no WebDriver session: the driver did not answer"));
    if (auto session = client.create_session(program.string(), 120s); !session)
        return std::unexpected("no WebDriver session: " + session.error());
    if (!find_when_shown(client, "//nav//button[normalize-space()='Transfers']", 30s))
        return std::unexpected(std::string("the page did not open"));
    const pid_t agent = find_program(driver.pid());
    if (agent <= 0) return std::unexpected(std::string("the program's process was not found"));
    // A user switches views once the window shows the page: the figures start after the page's
    // first frame (on a busy machine WebKit's first frame comes seconds after the page's
    // elements exist, and a switch timed from before it counts that wait as the list's).
    if (!driver.wait_for_line("Page painted", 60s))
        return std::unexpected(std::string("the page never painted"));
    if (auto framed =
            in_page(client, "requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
        !framed)
        return std::unexpected("the page's frames: " + framed.error());
    ListFigures out;
    if (std::getenv("KESTRIN_BENCH_TRACE_FIRST")) {
        static_cast<void>(in_page(client, kTraceFirst));
        std::expected<nlohmann::json, std::string> traced = std::unexpected(std::string("not asked"));
        for (int i = 0; i < 10 && !traced; ++i) traced = in_page(client, kFigure);
        std::printf("  first opening traced: %s\n", traced ? traced->dump().c_str() : traced.error().c_str());
    }
    const auto first = figure_in_page(client, kFirstRows);
    if (!first) return std::unexpected("first rows: " + first.error());
    out.first_rows_ms = *first;
    std::expected<nlohmann::json, std::string> whole = std::unexpected(std::string("not asked"));
    for (int i = 0; i < 10 && !whole; ++i) whole = in_page(client, kWholeList);
    if (!whole) return std::unexpected("whole list: " + whole.error());
    out.whole_list_ms = whole->get<double>();
    out.idle = sample_alone(agent, secs);
    const auto raw = figure_in_page(client, kRawList);
    if (!raw) return std::unexpected("list_transfers alone: " + raw.error());
    out.raw_list_ms = *raw;
    const auto again = figure_in_page(client, kFirstRows);
    if (!again) return std::unexpected("first rows again: " + again.error());
    out.again_ms = *again;
    const auto switches = in_page(client, kSwitches);
    if (!switches) return std::unexpected("switches: " + switches.error());
    out.setting_during_ms = (*switches)["during"].get<double>();
    out.setting_after_ms = (*switches)["after"].get<double>();
    // Sixteen large answers can take longer than ten of the driver's script time-outs: then only
    // the get_setting beside them is known (sixteen_ms stays negative).
    const auto sixteen = in_page(client, kSixteenSetting);
    if (!sixteen) return std::unexpected("sixteen lists: " + sixteen.error());
    out.setting_beside_16_ms = (*sixteen)["beside"].get<double>();
    std::expected<nlohmann::json, std::string> answered = std::unexpected(std::string("not asked"));
    for (int i = 0; i < 10 && !answered; ++i) answered = in_page(client, kSixteenAnswered);
    out.sixteen_ms = answered ? answered->get<double>() : -1;
    client.delete_session();
    // The program's log, for a look at where the time went.
    if (const char* log = std::getenv("KESTRIN_BENCH_PROGRAM_LOG")) {
        static_cast<void>(driver.wait_for_line("\x01", 2s));
        std::FILE* f = std::fopen((std::string(log) + "-" + std::to_string(sizes.transfers)).c_str(), "w");
        for (const auto& line : driver.lines()) std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
    return out;
}

std::vector<kb::ListSizes> list_sizes() {
    std::vector<kb::ListSizes> sizes = {{200, 50}, {20000, 5000}, {100000, 25000}};
    if (const char* s = std::getenv("KESTRIN_BENCH_LIST_SIZES")) {
        sizes.clear();
        for (std::string_view rest = s; !rest.empty();) {
            const auto comma = rest.find(',');
            const std::string one(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            kb::ListSizes size;
            if (std::sscanf(one.c_str(), "%d/%d", &size.transfers, &size.jobs) == 2) sizes.push_back(size);
        }
    }
    return sizes;
}

// Prints one size's figures beside their targets.
void print_lists(kb::ListSizes size, const ListFigures& f) {
    const bool middle = size.transfers == 20000, large = size.transfers == 100000;
    const auto mark = [](bool ok) { return ok ? "ok" : "OVER"; };
    std::printf(" %d transfers, %d jobs:\n", size.transfers, size.jobs);
    std::printf("  Transfers' first rows: %.0f ms", f.first_rows_ms);
    if (middle || large)
        std::printf(" (target <= %d) %s", large ? 1000 : 300, mark(f.first_rows_ms <= (large ? 1000 : 300)));
    std::printf("; the whole list: %.0f ms", f.whole_list_ms);
    std::printf("; opened again: %.0f ms; list_transfers alone, page to page: %.0f ms", f.again_ms,
                f.raw_list_ms);
    std::printf("\n  get_setting during eight switches: at most %.0f ms; right after them: %.0f ms",
                f.setting_during_ms, f.setting_after_ms);
    if (middle)
        std::printf(" (target <= 50) %s", mark(std::max(f.setting_during_ms, f.setting_after_ms) <= 50));
    std::printf("\n  get_setting beside sixteen list_transfers: %.0f ms (the sixteen answered ",
                f.setting_beside_16_ms);
    if (f.sixteen_ms < 0) {
        std::printf("in more than ten of the driver's script time-outs)\n");
    } else {
        std::printf("in %.0f ms)\n", f.sixteen_ms);
    }
    const double pss = kb::mib(f.idle.last.pss_kib);
    std::printf("  idle on Transfers: PSS %.1f MiB (peak %.1f MiB), RSS %.1f MiB", pss,
                kb::mib(f.idle.peak.pss_kib), kb::mib(f.idle.last.rss_kib));
    if (middle || large)
        std::printf(" (target <= %d MiB) %s", large ? 800 : 500, mark(pss <= (large ? 800 : 500)));
    std::printf("\n");
    print_memory("of each", f.idle.last);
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
        rounds = std::max(0L, std::strtol(s, nullptr, 10));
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
    if (!pss_ratios.empty()) {
        const double ratio = kb::median(pss_ratios);
        std::printf("  proportional set, program to MiniBrowser: median ratio %.2f (target <= 1.20) %s\n",
                    ratio, ratio <= 1.2 ? "ok" : "OVER");
        std::printf("  resident set, program to MiniBrowser: median ratio %.2f\n", kb::median(rss_ratios));
    }

    std::printf("desktop program over long lists (one program each, idle %ld s on Transfers):\n", idle_secs);
    for (const auto size : list_sizes()) {
        const auto figures = measure_lists(program, machine, size, idle_secs);
        if (!figures) {
            std::fprintf(stderr, "%d transfers: %s\n", size.transfers, figures.error().c_str());
            return 1;
        }
        print_lists(size, *figures);
    }
    return 0;
}

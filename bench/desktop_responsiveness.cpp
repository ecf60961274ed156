// Responsiveness of the desktop program's main loop while a large local job runs: the program's
// own shell (window, page, bridge, event pump, tray, set-up steps) runs in this process with a
// 10 ms timer added to its main loop. Once the page has painted, the page is switched to the
// Transfers view (which listens to transfer:progress) and calls run_job_now through
// window.kestrin.invoke for a 1 GiB local job (KESTRIN_BENCH_JOB_SIZE). While the job runs, each
// tick's lateness is recorded and the resident set of the process and its WebKit processes is
// sampled every 100 ms. Targets: p99 lateness under 50 ms, memory flat.
#include <gtk/gtk.h>
#include <spdlog/sinks/base_sink.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/curl_library.hpp"
#include "core/protocols/sftp_handler.hpp"
#include "desktop/desktop_app.hpp"
#include "desktop_bench_util.hpp"
#include "platform/log.hpp"
#include "ui/job_commands.hpp"

extern "C" void kestrin_register_resource(void);

namespace kb = kestrin::bench;
using namespace std::chrono_literals;

namespace {

// Notes the page's first paint from the program's own log line.
class PaintSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Set by the logging side and read by on_tick on the GTK main loop without taking the sink's
    // mutex, hence atomic; once true it is never reset.
    std::atomic<bool> painted{false};

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Only a payload exactly equal to "Page painted" counts; a longer message that merely
        // contains it leaves the flag alone.
        if (std::string_view(msg.payload.data(), msg.payload.size()) == "Page painted") painted = true;
    }
    void flush_() override {}
};

// The phase only moves forward: on_tick takes it from waiting_for_paint to opening_transfers and
// on to running_job, and on_job_answered sets done.
enum class Phase { waiting_for_paint, opening_transfers, running_job, done };

// Shared by on_tick, on_job_answered and the sampler thread in main; it lives on main's stack and
// is handed out as a raw pointer, so it must outlive the main loop.
struct Probe {
    std::shared_ptr<kestrin::desktop::DesktopApp> app;
    std::shared_ptr<PaintSink> sink;
    std::string job_id;
    Phase phase = Phase::waiting_for_paint;
    // A default time point means no tick has happened yet, so the first tick records no interval.
    kb::Clock::time_point last_tick{};
    kb::Clock::time_point phase_start{};
    kb::Clock::time_point job_start{};
    double job_seconds = 0;
    std::vector<double> lateness_ms;
    // Atomic because the sampler thread polls it to decide whether to take a memory sample.
    std::atomic<bool> measuring{false};
    std::string job_result;
};

// Depth-first search that returns the first WebKitWebView found; the child list is freed but the
// widgets in it are only borrowed.
WebKitWebView* find_web_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l != nullptr && found == nullptr; l = l->next)
        found = find_web_view(GTK_WIDGET(l->data));
    g_list_free(children);
    return found;
}

// Searches every toplevel window; returns null while no window holds a web view yet.
WebKitWebView* main_web_view() {
    WebKitWebView* view = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr && view == nullptr; l = l->next)
        view = find_web_view(GTK_WIDGET(l->data));
    g_list_free(tops);
    return view;
}

constexpr const char* open_transfers =
    "[...document.querySelectorAll('nav button')].find(b => b.textContent.trim() === 'Transfers').click();";

// Runs on the main loop when the bridge promise settles; measuring is cleared first so that
// neither ticks nor memory samples taken after the answer are counted.
void on_job_answered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    probe->measuring = false;
    probe->job_seconds = kb::seconds_since(probe->job_start);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // A non-null value means the promise resolved, and it is kept as compact JSON; otherwise the
    // error message is kept with a "rejected: " prefix, or "?" when there is no GError.
    if (value != nullptr) {
        char* text = jsc_value_to_json(value, 0);
        probe->job_result = text != nullptr ? text : "";
        g_free(text);
        g_object_unref(value);
    } else {
        probe->job_result = std::string("rejected: ") + (error != nullptr ? error->message : "?");
        g_clear_error(&error);
    }
    probe->phase = Phase::done;
    // Makes probe->app->run() in main return, which ends the benchmark.
    probe->app->request_exit(0);
}

void start_job(Probe& probe, WebKitWebView* view) {
    // The body awaits the bridge call, so on_job_answered fires only once run_job_now has
    // answered, not when the call is sent.
    const std::string body =
        "return await window.kestrin.invoke('run_job_now', { id: '" + probe.job_id + "' });";
    // The start time is taken before measuring is set, so job_seconds covers the whole span in
    // which lateness is recorded.
    probe.job_start = kb::Clock::now();
    probe.measuring = true;
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_job_answered, &probe);
}

// Fires every 10 ms on the main loop; lateness is the gap since the previous tick minus 10, so
// ticks 23 ms apart give 13 ms and a slightly early tick gives a negative value.
gboolean on_tick(gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    const auto now = kb::Clock::now();
    if (probe->measuring && probe->last_tick != kb::Clock::time_point{}) {
        probe->lateness_ms.push_back(
            std::chrono::duration<double, std::milli>(now - probe->last_tick).count() - 10.0);
    }
    // Updated on every tick, measured or not, so the first measured gap runs from the last tick
    // before start_job.
    probe->last_tick = now;
    switch (probe->phase) {
        case Phase::waiting_for_paint:
            // Both the paint and a findable web view are needed; if either is missing, the tick
            // just retries 10 ms later.
            if (probe->sink->painted) {
                if (WebKitWebView* view = main_web_view()) {
                    // No callback is given, so neither the result of the click script nor any
                    // error from it is collected.
                    webkit_web_view_evaluate_javascript(view, open_transfers, -1, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr);
                    probe->phase = Phase::opening_transfers;
                    probe->phase_start = now;
                }
            }
            break;
        case Phase::opening_transfers:
            // The view loads its list and subscribes to progress; then the job starts.
            if (now - probe->phase_start > 1s) {
                probe->phase = Phase::running_job;
                start_job(*probe, main_web_view());
            }
            break;
        case Phase::running_job:
        case Phase::done:
            break;
    }
    // The timer keeps firing even after done and stops only when the main loop ends.
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    // 1 GiB by default; KESTRIN_BENCH_JOB_SIZE replaces it with whatever kb::parse_size makes of
    // it.
    std::uint64_t size = 1ULL << 30;
    if (const char* s = std::getenv("KESTRIN_BENCH_JOB_SIZE")) size = kb::parse_size(s);
    auto display = kestrin::testing::XvfbDisplay::start();
    auto bus = kestrin::testing::SessionBus::start();
    if (!display || !bus) {
        std::fprintf(stderr, "no X server or session bus\n");
        return 1;
    }
    kb::DesktopSandbox sandbox;
    // A registered agent: the start-up makes no registration.
    kb::write_config_toml(sandbox, kb::unused_loopback_url(), "bench-api-key");
    // Overwrites any inherited values; this happens before GTK and the app start, so both read the
    // sandbox's environment.
    for (const auto& [name, value] : kb::desktop_env(sandbox, *display, *bus, kb::unused_loopback_url())) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    const kb::fs::path source = sandbox.root() / "source.bin";
    const kb::fs::path target = sandbox.root() / "copy.bin";
    kb::write_source(source, size);

    kestrin::log::init();
    kestrin::log::set_stdout_enabled(false);
    auto sink = std::make_shared<PaintSink>();
    // Added before the app exists so the "Page painted" line cannot be logged before the sink is
    // listening.
    kestrin::log::add_sink(sink);
    static_cast<void>(kestrin::core::init_curl_library());
    kestrin::core::protocols::init_ssh_library();
    kestrin_register_resource();
    // Fails when the Xvfb display cannot be opened, and the benchmark ends with code 1.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "GTK could not open %s\n", display->name().c_str());
        return 1;
    }
    auto state = std::make_shared<kestrin::ui::AppState>();
    Probe probe;
    probe.app = std::make_shared<kestrin::desktop::DesktopApp>(kestrin::desktop::DesktopOptions{}, state);
    probe.sink = sink;
    // A schedule that does not come round while the benchmark runs.
    auto id = kestrin::ui::create_job(*state, *probe.app,
                                      {"bench", "0 0 0 1 1 *", source.string(), target.string(), "local"});
    if (!id) {
        std::fprintf(stderr, "create_job: %s\n", id.error().c_str());
        return 1;
    }
    probe.job_id = *id;

    // The sampler thread alone writes these; main reads them only after sampler.join(), which
    // orders the writes before the reads.
    std::vector<double> rss_mib, pss_mib;
    kb::TreeMemory first_sample, last_sample;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            if (probe.measuring) {
                // Samples the memory of this process and its children, leaving out the Xvfb and
                // dbus-daemon processes.
                const auto m = kb::tree_memory(::getpid(), {"Xvfb", "dbus-daemon"});
                rss_mib.push_back(kb::mib(m.rss_kib));
                pss_mib.push_back(kb::mib(m.pss_kib));
                if (rss_mib.size() == 1) first_sample = m;
                last_sample = m;
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    // Added before run() so the timer is on the loop the app runs; the 10 here matches the 10.0
    // that on_tick subtracts.
    g_timeout_add(10, on_tick, &probe);
    // Blocks until on_job_answered calls request_exit.
    const int code = probe.app->run().code;
    sampling = false;
    sampler.join();

    const double p50 = kb::percentile(probe.lateness_ms, 50), p99 = kb::percentile(probe.lateness_ms, 99);
    // With no ticks recorded, the worst lateness is reported as 0.
    const double worst =
        probe.lateness_ms.empty() ? 0 : *std::max_element(probe.lateness_ms.begin(), probe.lateness_ms.end());
    std::printf("desktop main loop while run_job_now copies %.2f GiB locally (%.2f s, %zu ticks, exit %d):\n",
                static_cast<double>(size) / (1ULL << 30), probe.job_seconds, probe.lateness_ms.size(), code);
    std::printf("  job answer: %s\n", probe.job_result.c_str());
    std::printf("  10 ms timer lateness: p50 %.1f ms, p99 %.1f ms, max %.1f ms (target p99 < 50) %s\n", p50,
                p99, worst, p99 < 50.0 ? "ok" : "OVER");
    if (!rss_mib.empty()) {
        const double first = rss_mib.front(), last = rss_mib.back();
        const double high = *std::max_element(rss_mib.begin(), rss_mib.end());
        std::printf(
            "  RSS of the process and its WebKit processes: start %.1f MiB, peak %.1f MiB, end %.1f MiB (%zu "
            "samples)\n",
            first, high, last, rss_mib.size());
        std::printf("  RSS over the job, in tenths:");
        // Picks eleven evenly spaced samples by integer index (n-1)*i/10; with 51 samples these
        // are 0, 5, …, 50, and with a single sample all eleven are that sample.
        for (int i = 0; i <= 10; ++i) std::printf(" %.0f", rss_mib[(rss_mib.size() - 1) * i / 10]);
        std::printf(" MiB\n");
        std::printf("  PSS of the same: start %.1f MiB, peak %.1f MiB, end %.1f MiB\n", pss_mib.front(),
                    *std::max_element(pss_mib.begin(), pss_mib.end()), pss_mib.back());
    }
    for (const auto& [name, rss] : first_sample.rss_by_name) {
        std::printf("    %-16s RSS %.1f MiB at the start, %.1f MiB at the end\n", name.c_str(), kb::mib(rss),
                    kb::mib(last_sample.rss_by_name[name]));
    }
    kestrin::log::remove_sink(sink);
    // The shell's background tasks are not joined; the process ends here as the program does.
    std::fflush(nullptr);
    // _Exit skips destructors and atexit handlers and does not flush stdio, hence the fflush
    // above; the exit status is 0 whatever run() returned.
    std::_Exit(0);
}

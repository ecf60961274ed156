#include "desktop/desktop_app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "db/data_folder.hpp"
#include "desktop/callback_guard.hpp"
#include "desktop/facilities.hpp"
#include "desktop/fatal.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/main_window.hpp"
#include "desktop/tray.hpp"
#include "desktop/tray_icon_files.hpp"
#include "kestrin/build_settings.hpp"
#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/signals.hpp"
#include "ui/dashboard_settings.hpp"

namespace kestrin::desktop {
namespace {

constexpr std::string_view kLogTarget = log::target::kDesktop;

void on_activate(GApplication*, gpointer self) {
    guard_callback("Starting the window", [self] { static_cast<DesktopApp*>(self)->activate(); });
}

// A stop signal handed from the listener's thread to the main loop; the application may be gone
// by the time the loop gets to it.
struct StopSignalCall {
    std::weak_ptr<DesktopApp> app;
    platform::ShutdownSignal signal;
};

gboolean on_stop_signal_call(gpointer data) {
    const auto* call = static_cast<const StopSignalCall*>(data);
    if (auto app = call->app.lock())
        guard_callback("Handling a stop signal", [&] { app->on_stop_signal(call->signal); });
    return G_SOURCE_REMOVE;
}

}  // namespace

DesktopApp::DesktopApp(DesktopOptions options, std::shared_ptr<ui::AppState> state)
    : options_(options), state_(std::move(state)) {}

DesktopApp::~DesktopApp() {
    agent_.reset();
    drop_tray();
    pump_.reset();
    if (app_) g_object_unref(app_);
}

DesktopApp::Outcome DesktopApp::run() {
    // Unique on the session bus: a second launch hands its activation to the first and ends, so
    // the first window comes to the front and no second agent starts. Without a bus GLib runs
    // the program on its own, and the data folder's lock decides. A launch for WebDriver stays
    // an instance of its own, whose window the driver controls. No argv: GApplication would try
    // to read our own options.
    const GApplicationFlags flags =
        options_.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    app_ = gtk_application_new(std::string(platform::kAppIdentifier).c_str(), flags);
    g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
    // The stop signals end the program as Quit does. The listener takes them on its own thread
    // until the end, so that a signal during the stopping is taken too, and hands the first to
    // the main loop; one that came since main began is taken now. GLib's own signal sources are
    // not used: removing them restores the default action, and a late signal would kill.
    auto listener = platform::ShutdownListener::start();
    std::optional<std::stop_callback<std::function<void()>>> quit_on_signal;
    if (listener) {
        platform::ShutdownListener& l = **listener;
        // A later one says what the stop still waits for.
        state_->session->report_later_signals(l);
        quit_on_signal.emplace(l.token(), std::function<void()>([this, &l] {
                                   g_idle_add_full(
                                       G_PRIORITY_DEFAULT, on_stop_signal_call,
                                       new StopSignalCall{weak_from_this(), l.signal()},
                                       [](gpointer d) { delete static_cast<StopSignalCall*>(d); });
                               }));
    } else {
        log::get(kLogTarget)->error("Failed to take the stop signals: {}", listener.error());
    }
    // Registering first tells a second launch from the first; the run then hands the second's
    // activation over. A failed registration is left to the run, which reports it.
    if (g_application_register(G_APPLICATION(app_), nullptr, nullptr) &&
        g_application_get_is_remote(G_APPLICATION(app_)))
        log::get(kLogTarget)->info("Kestrin Agent is already running: showing its window");
    const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    // The page gets nothing more: a sender waiting for the main loop is let go.
    if (pump_) pump_->close();
    Outcome outcome{exit_code_ != 0 ? exit_code_ : status, true};
    // The agent's session is closed within its bound: its threads, the commands still running
    // among them, are stopped through their token and waited for, so none of them holds this
    // application, writes agent.db or logs once main has returned; one that does not end in
    // time is named, and the program ends without it.
    if (agent_) outcome.all_stopped = agent_->stop().all_stopped();
    state_->session->stop_reporting_later_signals();
    // The agent goes once its threads have: one still running may still use it, and the program
    // then ends without either.
    const bool ran = agent_ != nullptr;
    if (outcome.all_stopped) agent_.reset();
    // The closing line of a launch that ran the agent (not of one that handed its activation to
    // the first or found the folder held).
    if (ran) log::get(kLogTarget)->info("Kestrin Agent stopped");
    return outcome;
}

void DesktopApp::on_stop_signal(platform::ShutdownSignal signal) {
    log::get(kLogTarget)->info("Received {}, quitting", platform::shutdown_signal_name(signal));
    request_exit(0);
}

void DesktopApp::activate() {
    if (activated_) {
        log::get(kLogTarget)->info("Another launch asked for the window");
        show_main_window();
        return;
    }
    activated_ = true;
    if (!hold_data_folder()) return;
    WebShellOptions web{};
    web.automation = options_.automation;
#ifndef NDEBUG
    web.developer_extras = true;
    web.console_to_stdout = true;
#endif
    shell_ = std::make_unique<WebShell>(web, bridge_handlers());
    WebKitWebView* view = shell_->create_main_view();
    window_ = create_main_window(app_, view);
    pump_ = std::make_unique<EventPump>(view);
    present_main_window(window_);
    shell_->load_start_page();
    start_agent();
}

bool DesktopApp::hold_data_folder() {
    // A folder the platform cannot name is left to the start-up, which ends with its own error.
    const auto dir = db::desktop_data_dir();
    if (!dir) return true;
    auto held = db::hold_data_folder(db::db_file_in(*dir));
    if (held) {
        data_folder_.emplace(std::move(*held));
        return true;
    }
    if (!held.error().in_use) fatal_error(held.error().text);
    log::get(kLogTarget)->error("{}", held.error().text);
    request_exit(1);
    return false;
}

void DesktopApp::start_agent() {
    ui::DesktopAgentOptions options;
    options.setup_tray = [this](std::stop_token stop) {
        return run_on_main_thread([this] { return show_tray_from_icon_files(*this, local_data_dir()); },
                                  stop);
    };
    options.fail = [](const std::string& text) { fatal_error(text); };
    options.update_url = build::kDesktopUpdateApiUrl;
    agent_ = std::make_unique<ui::DesktopAgent>(state_, *this, std::move(options));
}

BridgeHandlers DesktopApp::bridge_handlers() {
    BridgeHandlers h;
    h.invoke = [this](std::string_view command, std::string args, Answer answer) {
        return ui::invoke_handler(command, std::move(args), state_, shared_from_this(), std::move(answer));
    };
    h.open_url = [](std::string_view url, Answer answer) {
        const auto r = open_url(url);
        answer(r.has_value(), r ? "null" : r.error());
    };
    h.notify = [this](std::string_view title, std::string_view body, Answer answer) {
        const auto r = send_notification(G_APPLICATION(app_), title, body);
        answer(r.has_value(), r ? "null" : r.error());
    };
    h.first_paint = [] { log::get(kLogTarget)->info("Page painted"); };
    return h;
}

std::optional<std::filesystem::path> DesktopApp::local_data_dir() const {
    return db::desktop_data_dir();
}

std::optional<std::filesystem::path> DesktopApp::roaming_config_dir() const {
    return platform::roaming_data_dir();
}

std::string DesktopApp::default_dashboard_url() const {
    return std::string(ui::builtin_dashboard_url());
}

void DesktopApp::emit(std::string_view event, std::string payload_json) {
    if (pump_) pump_->emit(event, std::move(payload_json));
}

void DesktopApp::emit_transfer_progress(std::string_view transfer_id, std::string payload_json) {
    if (pump_) pump_->emit_transfer_progress(transfer_id, std::move(payload_json));
}

void DesktopApp::show_main_window() {
    if (window_) present_main_window(window_);
}

void DesktopApp::request_exit(int code) {
    exit_code_ = code;
    if (app_) g_application_quit(G_APPLICATION(app_));
}

}  // namespace kestrin::desktop

#include "desktop/desktop_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>

#include "desktop/callback_guard.hpp"
#include "desktop/facilities.hpp"
#include "desktop/fatal.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/main_window.hpp"
#include "desktop/tray_step.hpp"
#include "kestrin/build_settings.hpp"
#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "ui/dashboard_settings.hpp"

namespace kestrin::desktop {
namespace {

constexpr std::string_view kLogTarget = "kestrin_agent::desktop";

void on_activate(GApplication*, gpointer self) {
    guard_callback("Starting the window", [self] { static_cast<DesktopApp*>(self)->activate(); });
}

struct StopSignal {
    int number;
    const char* name;
};
constexpr StopSignal kStopSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

const char* signal_name(int number) {
    for (const auto& s : kStopSignals)
        if (s.number == number) return s.name;
    return "a signal";
}

template <int Number>
gboolean on_signal(gpointer self) {
    guard_callback("Handling a stop signal",
                   [self] { static_cast<DesktopApp*>(self)->on_stop_signal(Number); });
    return G_SOURCE_CONTINUE;  // a second one changes nothing, and must not kill the program
}

}  // namespace

DesktopApp::DesktopApp(DesktopOptions options, std::shared_ptr<ui::AppState> state)
    : options_(options), state_(std::move(state)) {}

DesktopApp::~DesktopApp() {
    agent_.reset();
    pump_.reset();
    for (const unsigned id : signal_sources_) g_source_remove(id);
    if (app_) g_object_unref(app_);
}

DesktopApp::Outcome DesktopApp::run() {
    // Not unique: there may be no session bus (and a second start is a second agent). No argv:
    // GApplication would try to read our own options.
    app_ = gtk_application_new(std::string(platform::kAppIdentifier).c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
    // The stop signals end the program as Quit does; the sources stay until the end, so that a
    // signal during the stopping is taken too.
    signal_sources_ = {g_unix_signal_add(SIGINT, on_signal<SIGINT>, this),
                       g_unix_signal_add(SIGTERM, on_signal<SIGTERM>, this),
                       g_unix_signal_add(SIGHUP, on_signal<SIGHUP>, this)};
    const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    // The page gets nothing more: a sender waiting for the main loop is let go.
    if (pump_) pump_->close();
    Outcome outcome{exit_code_ != 0 ? exit_code_ : status, true};
    if (agent_) outcome.all_stopped = agent_->stop();
    // The agent holds this application as its handle: let it go.
    agent_.reset();
    return outcome;
}

void DesktopApp::on_stop_signal(int signal_number) {
    log::get(kLogTarget)->info("Received {}, quitting", signal_name(signal_number));
    request_exit(0);
}

void DesktopApp::activate() {
    if (activated_) {
        show_main_window();
        return;
    }
    activated_ = true;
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

void DesktopApp::start_agent() {
    ui::DesktopAgentOptions options;
    options.setup_tray = [this](std::stop_token stop) {
        return run_on_main_thread([this] { return set_up_tray_with_icons(*this); }, stop);
    };
    options.fail = [](const std::string& text) { fatal_error(text); };
    options.update_url = build::kDesktopUpdateApiUrl;
    agent_ = std::make_unique<ui::DesktopAgent>(state_, shared_from_this(), std::move(options));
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

std::filesystem::path DesktopApp::local_data_dir() const {
    return platform::app_local_data_dir().value_or(std::filesystem::path());
}

std::filesystem::path DesktopApp::roaming_config_dir() const {
    return platform::roaming_data_dir().value_or(std::filesystem::path());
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

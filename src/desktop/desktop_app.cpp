#include "desktop/desktop_app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>

#include "db/data_folder.hpp"
#include "desktop/bus_name.hpp"
#include "desktop/callback_guard.hpp"
#include "desktop/facilities.hpp"
#include "desktop/fatal.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/main_window.hpp"
#include "desktop/tray.hpp"
#include "desktop/tray_icon_files.hpp"
#include "headless/shutdown_timeout.hpp"
#include "kestrin/build_settings.hpp"
#include "platform/folders.hpp"
#include "platform/graphics.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/signals.hpp"
#include "platform/utf8.hpp"
#include "ui/dashboard_settings.hpp"

namespace kestrin::desktop {
namespace {

constexpr std::string_view kLogTarget = log::target::kDesktop;

void on_activate(GApplication*, gpointer self) {
    guard_callback("Starting the window", [self] { static_cast<DesktopApp*>(self)->activate(); });
}

// How often a launch tries the data folder again while the agent that holds it ends, and how
// much longer than that agent's own bounded shutdown it waits.
constexpr guint kFolderRetryMs = 100;
constexpr std::chrono::seconds kFolderWaitMargin{10};

gboolean on_folder_retry(gpointer self) {
    bool again = false;
    guard_callback("Waiting for the data folder",
                   [&] { again = static_cast<DesktopApp*>(self)->retry_data_folder(); });
    return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void on_window_destroyed(GtkWidget*, gpointer self) {
    static_cast<DesktopApp*>(self)->forget_window();
}

}  // namespace

DesktopApp::DesktopApp(DesktopOptions options, std::shared_ptr<ui::AppState> state)
    : options_(options), state_(std::move(state)) {}

DesktopApp::~DesktopApp() {
    agent_.reset();
    tray_.reset();
    pump_.reset();
    stop_waiting_for_folder();
    if (window_) g_signal_handlers_disconnect_by_data(window_, this);
    app_.reset();
}

DesktopApp::Outcome DesktopApp::run() {
    // Unique on the session bus: a second launch hands its activation to the first and ends, so
    // the first window comes to the front and no second agent starts. Without a bus GLib runs
    // the program on its own, and the data folder's lock decides. A launch for WebDriver stays
    // an instance of its own, whose window the driver controls. No argv: GApplication would try
    // to read our own options.
    const std::string id(platform::kAppIdentifier);
    if (!options_.automation) {
        // A holder of the name that cannot take the launch over ends it here, after one bounded
        // wait, with a text that says what is in the way.
        if (auto refusal = bus_name_refusal(id)) {
            log::get(kLogTarget)->error("{}", *refusal);
            return Outcome{1, true};
        }
    }
    const GApplicationFlags flags =
        options_.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    app_.reset(gtk_application_new(id.c_str(), flags));
    GApplication* app = G_APPLICATION(app_.get());
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), this);
    // The stop signals end the program as Quit does. The listener takes them on its own thread
    // until the end, so that a signal during the stopping is taken too, and hands the first to
    // the main loop; one that came since main began is taken now. GLib's own signal sources are
    // not used: removing them restores the default action, and a late signal would kill.
    auto listener = platform::ShutdownListener::start();
    std::optional<std::stop_callback<std::function<void()>>> quit_on_signal;
    if (listener) {
        // The session holds it: a later one says what the stop still waits for.
        platform::ShutdownListener& l = state_->session->take_listener(std::move(*listener));
        // Handed from the listener's thread to the main loop; the application may be gone by the
        // time the loop gets to it.
        quit_on_signal.emplace(l.token(), std::function<void()>([this, &l] {
                                   post_to_main(
                                       "Handling a stop signal",
                                       [app = weak_from_this(), signal = l.signal()] {
                                           if (auto self = app.lock()) self->on_stop_signal(signal);
                                       },
                                       G_PRIORITY_DEFAULT);
                               }));
    } else {
        log::get(kLogTarget)->error("Failed to take the stop signals: {}", listener.error());
    }
    // Registering first tells a second launch from the first; the run then hands the second's
    // activation over. A failed registration is left to the run, which reports it.
    if (g_application_register(app, nullptr, nullptr) && g_application_get_is_remote(app))
        log::get(kLogTarget)->info("Kestrin Agent is already running: showing its window");
    const int status = g_application_run(app, 0, nullptr);
    leave_screen();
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
    // The process then ends without the destructors: the folder's record is emptied first, so
    // that it never says `ending` for a process that is gone.
    if (!outcome.all_stopped) state_->data_folder.clear_record();
    // The closing line of a launch that ran the agent (not of one that handed its activation to
    // the first or found the folder held).
    if (ran) log::get(kLogTarget)->info("Kestrin Agent stopped");
    return outcome;
}

void DesktopApp::leave_screen() {
    stop_waiting_for_folder();
    // The window goes now; without a running main loop it would stay on screen, frozen, for
    // the whole shutdown.
    if (window_) gtk_widget_hide(window_);
    tray_.reset();
    // The record says first that this agent is ending, so that a launch that finds the name
    // free and the folder still held waits for it.
    state_->data_folder.mark_ending();
    release_bus_name(G_APPLICATION(app_.get()));
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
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
    if (hold_data_folder() == FolderHold::held) open_window();
}

void DesktopApp::open_window() {
    WebShellOptions web{};
    web.automation = options_.automation;
#ifndef NDEBUG
    web.developer_extras = true;
    web.console_to_stdout = true;
#endif
    if (options_.cpu_painting)
        log::get(kLogTarget)
            ->info("GL here is software rendering: WebKit paints the page on the CPU ({}=1)",
                   platform::kCpuPaintingVariable);
    shell_ = std::make_unique<WebShell>(web, bridge_handlers());
    WebKitWebView* view = shell_->create_main_view();
    window_ = create_main_window(app_.get(), view);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroyed), this);
    pump_ = std::make_unique<EventPump>(view);
    present_main_window(window_);
    shell_->load_start_page();
    start_agent();
}

DesktopApp::FolderHold DesktopApp::hold_data_folder() {
    // A folder the platform cannot name is left to the start-up, which ends with its own error.
    const auto dir = db::desktop_data_dir();
    if (!dir) return FolderHold::held;
    auto held = db::hold_data_folder(db::db_file_in(*dir));
    if (held) {
        keep_data_folder(*dir, std::move(*held));
        return FolderHold::held;
    }
    if (!held.error().in_use) fatal_error(held.error().text);
    const auto& holder = held.error().holder;
    if (!holder || !holder->ending) {
        refuse_data_folder(held.error().text);
        return FolderHold::refused;
    }
    // An agent that is ending lets the folder go within its bounded shutdown: wait for it, on
    // the main loop so that a stop signal still ends this program at once. No window holds
    // the application meanwhile.
    log::get(kLogTarget)
        ->info("Waiting for data folder {}: the agent that holds it (pid {}) is ending",
               platform::to_utf8_lossy(dir->native()), holder->pid);
    folder_waited_for_ = holder->pid;
    const auto their_shutdown = std::min<std::chrono::milliseconds>(
        headless::shutdown_wait(headless::shutdown_timeout_from_env()), std::chrono::hours(24 * 365));
    folder_wait_until_ = std::chrono::steady_clock::now() + their_shutdown + kFolderWaitMargin;
    g_application_hold(G_APPLICATION(app_.get()));
    folder_wait_ = g_timeout_add(kFolderRetryMs, on_folder_retry, this);
    return FolderHold::waiting;
}

bool DesktopApp::retry_data_folder() {
    const auto dir = db::desktop_data_dir();
    auto held = db::hold_data_folder(db::db_file_in(*dir));
    if (held) {
        keep_data_folder(*dir, std::move(*held));
        log::get(kLogTarget)
            ->info("Data folder {} is free: starting", platform::to_utf8_lossy(dir->native()));
        // The window holds the application before the wait lets it go.
        open_window();
        stop_waiting_for_folder();
        return false;
    }
    if (!held.error().in_use) fatal_error(held.error().text);
    // An emptied record is its holder letting go at this moment.
    const auto& holder = held.error().holder;
    const bool ending = !holder || holder->ending;
    if (!ending || std::chrono::steady_clock::now() >= folder_wait_until_) {
        stop_waiting_for_folder();
        refuse_data_folder(held.error().text);
        return false;
    }
    if (holder && holder->pid != folder_waited_for_) {
        folder_waited_for_ = holder->pid;
        log::get(kLogTarget)
            ->info("Waiting for data folder {}: the agent that holds it (pid {}) is ending",
                   platform::to_utf8_lossy(dir->native()), holder->pid);
    }
    return true;
}

void DesktopApp::keep_data_folder(const std::filesystem::path& dir, platform::FolderLock lock) {
    // The agent's session holds it until everything that works on it has gone. The commands and
    // the cron passes work on this folder only, through it: once its path leads elsewhere, which
    // one of their threads finds, the program ends the normal way, on the main loop, with the
    // code of its other fatal errors.
    auto end_for_lost_folder = [weak = weak_from_this()](const std::string&) {
        post_to_main(
            "Ending for a lost data folder",
            [weak] {
                if (auto app = weak.lock()) app->request_exit(kFatalExitCode);
            },
            G_PRIORITY_DEFAULT);
    };
    state_->data_folder.hold(dir, std::move(lock), log::target::kAgent, std::move(end_for_lost_folder));
}

void DesktopApp::stop_waiting_for_folder() {
    if (folder_wait_ == 0) return;
    g_source_remove(folder_wait_);
    folder_wait_ = 0;
    g_application_release(G_APPLICATION(app_.get()));
}

void DesktopApp::refuse_data_folder(const std::string& text) {
    log::get(kLogTarget)->error("{}", text);
    request_exit(1);
}

void DesktopApp::start_agent() {
    ui::DesktopAgentOptions options;
    options.setup_tray = [this](std::stop_token stop) {
        return run_on_main_thread(
            [this]() -> std::expected<void, std::string> {
                // The new icon takes the bus path of the old one, which must have gone first.
                tray_.reset();
                auto tray = show_tray_from_icon_files(*this, local_data_dir());
                if (!tray) return std::unexpected(std::move(tray.error()));
                tray_.emplace(std::move(*tray));
                return {};
            },
            stop);
    };
    // A fatal error ends the process at once: the folder's record is emptied first.
    options.fail = [this](const std::string& text) {
        state_->data_folder.clear_record();
        fatal_error(text);
    };
    options.update_url = build::kDesktopUpdateApiUrl;
    agent_ = std::make_unique<ui::DesktopAgent>(state_, *this, std::move(options));
}

BridgeHandlers DesktopApp::bridge_handlers() {
    BridgeHandlers h;
    h.invoke = [this](std::string_view command, std::string args, Answer answer, AnswerHead head) {
        return ui::invoke_handler(command, std::move(args), state_, shared_from_this(), std::move(answer),
                                  std::move(head));
    };
    h.open_url = [](std::string_view url, Answer answer) {
        const auto r = open_url(url);
        answer(r.has_value(), r ? "null" : r.error());
    };
    h.notify = [this](std::string_view title, std::string_view body, Answer answer) {
        const auto r = send_notification(G_APPLICATION(app_.get()), title, body);
        answer(r.has_value(), r ? "null" : r.error());
    };
    h.first_paint = [] { log::get(kLogTarget)->info("Page painted"); };
    return h;
}

std::optional<std::filesystem::path> DesktopApp::local_data_dir() const {
    // The folder held, as it was named when it was taken; before that, as the platform names it.
    if (auto held = state_->data_folder.path()) return held;
    return db::desktop_data_dir();
}

db::DataFolder* DesktopApp::data_folder() const {
    return state_->data_folder.held() ? &state_->data_folder : nullptr;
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
    if (app_) g_application_quit(G_APPLICATION(app_.get()));
}

}  // namespace kestrin::desktop

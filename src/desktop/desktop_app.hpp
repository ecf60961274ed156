#pragma once
// The running desktop program: the GTK application with window `main`, the web shell and its
// bridge, the event pump and the tray, around the window-free agent that it starts once the
// window shows and stops on every way out (Quit, the window closed, SIGINT, SIGTERM, SIGHUP).
// It is the application handle the commands receive and the host the tray's handlers act on.
// On the way out the window, the tray and the bus name go at once and the agent's shutdown runs
// behind them; a launch meanwhile starts a program of its own, which waits for the data folder
// until this one has let it go.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/event_pump.hpp"
#include "desktop/gobject_ref.hpp"
#include "desktop/tray.hpp"
#include "desktop/web_shell.hpp"
#include "platform/folder_lock.hpp"
#include "platform/signals.hpp"
#include "ui/desktop_agent.hpp"
#include "ui/ipc.hpp"
#include "ui/tray_model.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;

namespace kestrin::desktop {

struct DesktopOptions {
    bool automation = false;    // --automation: a WebDriver drives the window
    bool cpu_painting = false;  // the program asked WebKit to paint on the CPU (said as the window opens)
};

class DesktopApp final : public ui::AppHandle,
                         public ui::TrayHost,
                         public std::enable_shared_from_this<DesktopApp> {
  public:
    DesktopApp(DesktopOptions options, std::shared_ptr<ui::AppState> state);
    ~DesktopApp() override;

    // Runs the GTK application until it ends, then stops the agent; returns the exit code and
    // whether everything stopped within the shutdown time-out and its grace. GTK must be
    // initialised.
    struct Outcome {
        int code = 0;
        bool all_stopped = true;
    };
    [[nodiscard]] Outcome run();

    // ui::AppHandle
    [[nodiscard]] std::optional<std::filesystem::path> local_data_dir() const override;
    [[nodiscard]] db::DataFolder* data_folder() const override;
    [[nodiscard]] std::optional<std::filesystem::path> roaming_config_dir() const override;
    [[nodiscard]] std::string default_dashboard_url() const override;
    void emit(std::string_view event, std::string payload_json) override;
    void emit_transfer_progress(std::string_view transfer_id, std::string payload_json) override;

    // ui::TrayHost
    void show_main_window() override;
    void request_exit(int code) override;

    // GTK's activate: window, page, then the agent's start. Internal.
    void activate();
    // A stop signal: ends the program as Quit does. Internal.
    void on_stop_signal(platform::ShutdownSignal signal);
    // One more try at the data folder while its holder ends; false once the wait is over.
    // Internal.
    [[nodiscard]] bool retry_data_folder();
    // The window was destroyed (closed by its window manager). Internal.
    void forget_window() { window_ = nullptr; }

  private:
    enum class FolderHold { held, waiting, refused };
    [[nodiscard]] BridgeHandlers bridge_handlers();
    // Takes agent.db's folder before the page or the agent can touch it. When an agent that is
    // ending holds it, waits for it on the main loop (the window opens once the folder is ours);
    // when another agent holds it, the program ends.
    [[nodiscard]] FolderHold hold_data_folder();
    void refuse_data_folder(const std::string& text);
    // Holds the folder `dir` through `lock`, and has the agent's passes check that it stays so.
    void keep_data_folder(const std::filesystem::path& dir, platform::FolderLock lock);
    void stop_waiting_for_folder();
    void open_window();
    void start_agent();
    // The first steps of the way out, before the agent's shutdown: window and tray gone, the
    // bus name given up, the folder's record marked as ending.
    void leave_screen();

    DesktopOptions options_;
    // The agent's state, whose session holds the data folder until everything that works on it
    // has gone.
    std::shared_ptr<ui::AppState> state_;
    GObjectRef<GtkApplication> app_;
    std::unique_ptr<WebShell> shell_;
    GtkWidget* window_ = nullptr;  // GTK's own toplevel; cleared when it is destroyed
    std::optional<Tray> tray_;     // goes with the window; its menu points at this application
    std::unique_ptr<EventPump> pump_;
    std::unique_ptr<ui::DesktopAgent> agent_;
    unsigned folder_wait_ = 0;  // the retry's source while the folder is waited for
    std::chrono::steady_clock::time_point folder_wait_until_{};
    pid_t folder_waited_for_ = 0;
    int exit_code_ = 0;
    bool activated_ = false;
};

}  // namespace kestrin::desktop

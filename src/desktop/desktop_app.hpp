#pragma once
// The running desktop program: the GTK application with window `main`, the web shell and its
// bridge, the event pump and the tray, around the window-free agent that it starts once the
// window shows and stops on every way out (Quit, the window closed, SIGINT, SIGTERM, SIGHUP).
// It is the application handle the commands receive and the host the tray's handlers act on.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/event_pump.hpp"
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
    bool automation = false;  // --automation: a WebDriver drives the window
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

  private:
    [[nodiscard]] BridgeHandlers bridge_handlers();
    // Takes agent.db's folder before the page or the agent can touch it; false (and the program
    // ends) when another agent holds it.
    [[nodiscard]] bool hold_data_folder();
    void start_agent();

    // First in, last out: the folder is held until everything else has gone.
    std::optional<platform::FolderLock> data_folder_;
    DesktopOptions options_;
    std::shared_ptr<ui::AppState> state_;
    GtkApplication* app_ = nullptr;
    std::unique_ptr<WebShell> shell_;
    GtkWidget* window_ = nullptr;
    std::unique_ptr<EventPump> pump_;
    std::unique_ptr<ui::DesktopAgent> agent_;
    int exit_code_ = 0;
    bool activated_ = false;
};

}  // namespace kestrin::desktop

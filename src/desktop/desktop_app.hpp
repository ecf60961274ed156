#pragma once
// The running desktop program: the GTK application with window `main`, the web shell and its
// bridge, the event pump, the tray, and the set-up steps that start the background work. It is
// the application handle the commands receive and the host the tray's handlers act on.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/event_pump.hpp"
#include "desktop/web_shell.hpp"
#include "jobs/cron_scheduler.hpp"
#include "ui/ipc.hpp"
#include "ui/progress_emitter.hpp"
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

    // Runs the GTK application until it ends; returns the exit code. GTK must be initialised.
    [[nodiscard]] int run();

    // ui::AppHandle
    [[nodiscard]] std::filesystem::path local_data_dir() const override;
    [[nodiscard]] std::filesystem::path roaming_config_dir() const override;
    [[nodiscard]] std::string default_dashboard_url() const override;
    void emit(std::string_view event, std::string payload_json) override;
    void emit_transfer_progress(std::string_view transfer_id, std::string payload_json) override;

    // ui::TrayHost
    void show_main_window() override;
    void request_exit(int code) override;

    // GTK's activate: window, page, then the set-up steps. Internal.
    void activate();

  private:
    [[nodiscard]] std::expected<void, std::string> setup_app();
    [[nodiscard]] BridgeHandlers bridge_handlers();
    void spawn_update_check();

    DesktopOptions options_;
    std::shared_ptr<ui::AppState> state_;
    GtkApplication* app_ = nullptr;
    std::unique_ptr<WebShell> shell_;
    GtkWidget* window_ = nullptr;
    std::unique_ptr<EventPump> pump_;
    std::optional<ui::ProgressEmitter> emitter_;
    std::optional<jobs::CronSchedulerHandle> cron_;
    int exit_code_ = 0;
    bool activated_ = false;
};

}  // namespace kestrin::desktop

// The tray's GTK menu and indicator on a private X server, with no tray host on the bus.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tray.hpp"
#include "desktop/tray_menu.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/xvfb_display.hpp"

namespace {

using kestrin::testing::LogCapture;
using kestrin::testing::XvfbDisplay;

constexpr const char* tray_target = "kestrin_agent::ui::tray";

class RecordingHost : public kestrin::ui::TrayHost {
  public:
    void show_main_window() override { calls.emplace_back("show"); }
    void request_exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
    void emit(std::string_view event, std::string payload_json) override {
        calls.push_back("emit " + std::string(event) + " " + payload_json);
    }
    std::vector<std::string> calls;
};

// GTK can be initialised once per process, so one X server serves every test here.
class GtkOnXvfb : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static std::optional<XvfbDisplay> display;
        if (!display) {
            auto started = XvfbDisplay::start();
            ASSERT_TRUE(started.has_value()) << started.error();
            display.emplace(std::move(*started));
            ::setenv("DISPLAY", display->name().c_str(), 1);
            // No session bus, hence no tray host; and GLib must not start a bus of its own
            // through dbus-launch, which would outlive the test.
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrin-test-bus", 1);
            // The accessibility bridge needs that bus too, and leaks when it is missing.
            ::setenv("NO_AT_BRIDGE", "1", 1);
            ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK could not open " << display->name();
        }
    }
    kestrin::testing::Sandbox sandbox;
};

std::vector<GtkWidget*> children_of(GtkWidget* shell) {
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* l = list; l != nullptr; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(list);
    return out;
}

// One line per widget, as the user sees the menu, submenu items indented.
void describe(GtkWidget* shell, const std::string& indent, std::vector<std::string>& out,
              std::vector<GtkWidget*>& items) {
    for (GtkWidget* w : children_of(shell)) {
        if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
            out.push_back(indent + "---");
            continue;
        }
        const std::string label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
        const bool sensitive = gtk_widget_get_sensitive(w);
        const bool visible = gtk_widget_get_visible(w);
        out.push_back(indent + kestrin::desktop::tray_item_id(w) + " \"" + label + "\" " +
                      (sensitive ? "enabled" : "disabled") + (visible ? "" : " hidden"));
        items.push_back(w);
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)); sub != nullptr) {
            describe(sub, indent + "  ", out, items);
        }
    }
}

TEST_F(GtkOnXvfb, MenuShowsTheEntriesInOrderWithTheirStates) {
    RecordingHost host;
    auto menu = kestrin::desktop::build_tray_menu(host);
    ASSERT_TRUE(menu.has_value()) << menu.error();
    std::vector<std::string> lines;
    std::vector<GtkWidget*> items;
    describe(menu->get(), "", lines, items);
    const std::vector<std::string> expected{
        "show \"Show Window\" enabled",
        "---",
        "update \"Updates\" enabled",
        "  update:check \"Check for Updates\" enabled",
        "  update:download \"Download Update\" disabled",
        "  update:apply \"Apply Update\" disabled",
        "---",
        "quit \"Quit\" enabled",
    };
    EXPECT_EQ(lines, expected);
    for (GtkWidget* item : items) {
        EXPECT_EQ(gtk_menu_item_get_use_underline(GTK_MENU_ITEM(item)), FALSE);
        EXPECT_EQ(gtk_menu_item_get_accel_path(GTK_MENU_ITEM(item)), nullptr);
    }
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(GtkOnXvfb, ChoosingAnItemReachesTheHandlerWithItsId) {
    struct Case {
        std::string id;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases{
        {"show", {"show"}},
        {"update:check", {"emit update:check_requested null"}},
        {"quit", {"exit 0"}},
    };
    RecordingHost host;
    auto menu = kestrin::desktop::build_tray_menu(host);
    ASSERT_TRUE(menu.has_value()) << menu.error();
    std::vector<std::string> lines;
    std::vector<GtkWidget*> items;
    describe(menu->get(), "", lines, items);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        host.calls.clear();
        for (GtkWidget* item : items) {
            if (kestrin::desktop::tray_item_id(item) == c.id) gtk_menu_item_activate(GTK_MENU_ITEM(item));
        }
        EXPECT_EQ(host.calls, c.calls);
    }
}

TEST_F(GtkOnXvfb, SetupWithoutATrayHostSucceedsAndLogsOnce) {
    RecordingHost host;
    LogCapture capture;
    auto done = kestrin::desktop::setup_tray(host, std::filesystem::path(KESTRIN_SOURCE_DIR) / "icons");
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(capture.messages(tray_target), std::vector<std::string>{"System tray initialized"});
    // The loop may run a while with the indicator in place: nothing reaches the host on its own.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(GtkOnXvfb, AMissingOrBrokenIconFailsTheIcon) {
    const std::filesystem::path empty = sandbox.path("no-icons");
    const std::filesystem::path broken = sandbox.path("broken-icons");
    std::filesystem::create_directories(empty);
    std::filesystem::create_directories(broken);
    std::ofstream(broken / "128x128.png") << "not a picture";
    for (const auto& dir : {empty, broken}) {
        SCOPED_TRACE(dir.string());
        RecordingHost host;
        LogCapture capture;
        auto done = kestrin::desktop::setup_tray(host, dir);
        ASSERT_FALSE(done.has_value());
        EXPECT_TRUE(done.error().starts_with("Failed to create tray icon: ")) << done.error();
        EXPECT_GT(done.error().size(), std::string("Failed to create tray icon: ").size());
        EXPECT_TRUE(capture.messages(tray_target).empty());
    }
}

}  // namespace

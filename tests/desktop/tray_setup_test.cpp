// The tray's GTK menu and indicator on a private X server, with no tray host on the bus.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/fake_tray_host.hpp"
#include "desktop/tray.hpp"
#include "desktop/tray_menu.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/recording_tray_host.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/session_bus.hpp"
#include "fixtures/xvfb_display.hpp"

namespace {

using kestrin::testing::FakeTrayHost;
using kestrin::testing::LogCapture;
using kestrin::testing::RecordingTrayHost;
using kestrin::testing::SessionBus;
using kestrin::testing::XvfbDisplay;

constexpr const char* tray_target = "kestrin_agent::ui::tray";

// GTK can be initialised once per process, so one X server and one private session bus (with
// no tray host on it unless a test adds one) serve every test here.
class GtkOnXvfb : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!display()) {
            auto bus = SessionBus::start();
            ASSERT_TRUE(bus.has_value()) << bus.error();
            session_bus().emplace(std::move(*bus));
            ::setenv("DBUS_SESSION_BUS_ADDRESS", session_bus()->address().c_str(), 1);
            // The accessibility bridge is no part of what is tested here.
            ::setenv("NO_AT_BRIDGE", "1", 1);
            auto started = XvfbDisplay::start();
            ASSERT_TRUE(started.has_value()) << started.error();
            display().emplace(std::move(*started));
            ::setenv("DISPLAY", display()->name().c_str(), 1);
            ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK could not open " << display()->name();
            // The process's session-bus connection, made once here and shared by everything that
            // asks for it later (the indicator, its menu).
            GError* error = nullptr;
            session_connection() = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            ASSERT_NE(session_connection(), nullptr)
                << (error != nullptr ? error->message : "no session bus");
        }
    }
    static std::optional<XvfbDisplay>& display() {
        static std::optional<XvfbDisplay> d;
        return d;
    }
    static GDBusConnection*& session_connection() {
        static GDBusConnection* connection = nullptr;
        return connection;
    }
    static std::optional<SessionBus>& session_bus() {
        static std::optional<SessionBus> b;
        return b;
    }
    static std::filesystem::path icon_dir() { return std::filesystem::path(KESTRIN_SOURCE_DIR) / "icons"; }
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
    RecordingTrayHost host;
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
    RecordingTrayHost host;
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

TEST_F(GtkOnXvfb, AMissingOrBrokenIconFailsTheIcon) {
    const std::filesystem::path empty = sandbox.path("no-icons");
    const std::filesystem::path broken = sandbox.path("broken-icons");
    std::filesystem::create_directories(empty);
    std::filesystem::create_directories(broken);
    std::ofstream(broken / "128x128.png") << "not a picture";
    for (const auto& dir : {empty, broken}) {
        SCOPED_TRACE(dir.string());
        RecordingTrayHost host;
        LogCapture capture;
        auto done = kestrin::desktop::setup_tray(host, dir);
        ASSERT_FALSE(done.has_value());
        EXPECT_TRUE(done.error().starts_with("Failed to create tray icon: ")) << done.error();
        EXPECT_GT(done.error().size(), std::string("Failed to create tray icon: ").size());
        EXPECT_TRUE(capture.messages(tray_target).empty());
    }
}

// GLib frees an indicator only once its bus traffic has settled, so a second icon in the same
// process could find the first one's bus path still taken. The program sets its tray up once;
// each test that does so here runs in a process of its own (gtest re-runs the binary).
class TraySetupTest : public GtkOnXvfb {
  protected:
    TraySetupTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

enum SetupOutcome { setup_ok = 0, setup_failed = 3, setup_not_logged = 4, host_called = 5 };

// Sets the tray up with no tray host on the bus, lets the loop run, and ends the process with
// the outcome as its exit code.
[[noreturn]] void set_up_without_a_tray_host(const std::filesystem::path& icons) {
    RecordingTrayHost host;
    LogCapture capture;
    const auto tray = kestrin::desktop::setup_tray(host, icons);
    if (!tray.has_value()) std::_Exit(setup_failed);
    if (capture.messages(tray_target) != std::vector<std::string>{"System tray initialized"}) {
        std::_Exit(setup_not_logged);
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::exit(host.calls.empty() ? setup_ok : host_called);
}

TEST_F(TraySetupTest, WithoutATrayHostSetupSucceedsAndTheProgramRunsOn) {
    EXPECT_EXIT(set_up_without_a_tray_host(icon_dir()), ::testing::ExitedWithCode(setup_ok), "");
}

void check_shown_by_a_tray_host(const std::filesystem::path& icons, const std::string& bus_address);

TEST_F(TraySetupTest, ATrayHostShowsTitleIconAndMenuAndItsClicksReachTheHandler) {
    EXPECT_EXIT(
        {
            check_shown_by_a_tray_host(icon_dir(), session_bus()->address());
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

void check_shown_by_a_tray_host(const std::filesystem::path& icons, const std::string& bus_address) {
    using namespace std::chrono_literals;
    FakeTrayHost tray(bus_address);
    ASSERT_TRUE(FakeTrayHost::pump_until([&] { return tray.ready(); }, 60s));
    RecordingTrayHost host;
    const auto shown = kestrin::desktop::setup_tray(host, icons);
    ASSERT_TRUE(shown.has_value());
    ASSERT_TRUE(FakeTrayHost::pump_until([&] { return !tray.items().empty(); }, 60s));
    const auto item = tray.items().back();

    struct Property {
        const char* name;
        std::string value;
    };
    const std::vector<Property> properties{
        {"Title", "Kestrin Agent"},        {"Id", "com.kestrin.agent"}, {"IconName", "128x128"},
        {"IconThemePath", icons.string()}, {"Status", "Active"},        {"Category", "ApplicationStatus"},
    };
    for (const auto& p : properties) {
        EXPECT_EQ(tray.string_property(item, p.name).value_or("(absent)"), p.value) << p.name;
    }

    const auto menu = tray.menu_path(item);
    ASSERT_TRUE(menu.has_value());
    std::vector<std::string> lines;
    std::map<std::string, int> ids;
    for (const auto& entry : tray.menu_layout(item, *menu)) {
        lines.push_back(entry.line);
        const auto open = entry.line.find('"');
        if (open != std::string::npos) {
            ids[entry.line.substr(open + 1, entry.line.find('"', open + 1) - open - 1)] = entry.id;
        }
    }
    const std::vector<std::string> expected{
        "\"Show Window\" enabled",
        "---",
        "\"Updates\" submenu enabled",
        "  \"Check for Updates\" enabled",
        "  \"Download Update\" disabled",
        "  \"Apply Update\" disabled",
        "---",
        "\"Quit\" enabled",
    };
    ASSERT_EQ(lines, expected);

    // Each click is followed by one that acts, so that a click that does nothing is seen to.
    struct Click {
        std::string label;
        std::vector<std::string> calls;
    };
    const std::vector<Click> clicks{
        {"Show Window", {"show"}}, {"Check for Updates", {"emit update:check_requested null"}},
        {"Download Update", {}},   {"Apply Update", {}},
        {"Updates", {}},           {"Quit", {"exit 0"}},
    };
    for (const auto& click : clicks) {
        SCOPED_TRACE(click.label);
        host.calls.clear();
        tray.click_menu_entry(item, *menu, ids.at(click.label));
        tray.click_menu_entry(item, *menu, ids.at("Show Window"));
        ASSERT_TRUE(FakeTrayHost::pump_until(
            [&] { return !host.calls.empty() && host.calls.back() == "show"; }, 60s));
        auto expected_calls = click.calls;
        expected_calls.emplace_back("show");
        EXPECT_EQ(host.calls, expected_calls);
    }

    // The item has no Activate method: a host cannot report a left click on the icon, it can
    // only open the menu. A middle click (SecondaryActivate) reaches nothing either.
    host.calls.clear();
    EXPECT_FALSE(tray.call_item(item, "Activate", g_variant_new("(ii)", 0, 0)).empty());
    EXPECT_TRUE(tray.call_item(item, "SecondaryActivate", g_variant_new("(ii)", 0, 0)).empty());
    tray.click_menu_entry(item, *menu, ids.at("Show Window"));
    ASSERT_TRUE(FakeTrayHost::pump_until([&] { return !host.calls.empty(); }, 60s));
    EXPECT_EQ(host.calls, std::vector<std::string>{"show"});
}

}  // namespace

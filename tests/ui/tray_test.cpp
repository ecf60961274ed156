// The tray menu as the shell builds it, and what its choices and the icon's clicks do.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fixtures/log_capture.hpp"
#include "fixtures/recording_tray_host.hpp"
#include "ui/tray_model.hpp"

namespace {

using kestrin::testing::LogCapture;
using kestrin::testing::RecordingTrayHost;
using kestrin::ui::TrayEntry;
using kestrin::ui::TrayEntryKind;
using kestrin::ui::TrayIconEvent;

constexpr const char* tray_target = "kestrin_agent::ui::tray";

// One line per entry, the submenu's items indented, so that the whole menu compares at once.
void flatten(std::span<const TrayEntry> entries, const std::string& indent, std::vector<std::string>& out) {
    for (const auto& entry : entries) {
        switch (entry.kind) {
            case TrayEntryKind::separator:
                out.push_back(indent + "---");
                EXPECT_TRUE(entry.id.empty());
                EXPECT_TRUE(entry.children.empty());
                break;
            case TrayEntryKind::item:
            case TrayEntryKind::submenu:
                out.push_back(indent + (entry.kind == TrayEntryKind::submenu ? "menu " : "item ") +
                              std::string(entry.id) + " \"" + std::string(entry.label) + "\" " +
                              (entry.enabled ? "enabled" : "disabled"));
                if (entry.kind == TrayEntryKind::item) {
                    EXPECT_TRUE(entry.children.empty());
                }
                flatten(entry.children, indent + "  ", out);
                break;
        }
    }
}

TEST(TrayMenuTest, EntriesTopToBottomWithLabelsAndStates) {
    std::vector<std::string> lines;
    flatten(kestrin::ui::tray_menu(), "", lines);
    const std::vector<std::string> expected{
        "item show \"Show Window\" enabled",
        "---",
        "menu update \"Updates\" enabled",
        "  item update:check \"Check for Updates\" enabled",
        "  item update:download \"Download Update\" disabled",
        "  item update:apply \"Apply Update\" disabled",
        "---",
        "item quit \"Quit\" enabled",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(kestrin::ui::tray_title, "Kestrin Agent");
}

TEST(TrayMenuTest, LabelsCarryNoMnemonicOrAccelerator) {
    std::vector<std::string> lines;
    flatten(kestrin::ui::tray_menu(), "", lines);
    for (const auto& line : lines) EXPECT_EQ(line.find('_'), std::string::npos) << line;
}

struct MenuCase {
    std::string id;
    std::vector<std::string> calls;
    std::vector<std::string> info_lines;
};

TEST(TrayMenuEventTest, EachIdDoesExactlyItsAction) {
    const std::vector<MenuCase> cases{
        {"show", {"show"}, {}},
        {"quit", {"exit 0"}, {}},
        {"update:check", {"emit update:check_requested null"}, {"User requested to check for updates"}},
        {"update:download", {"emit update:download_requested null"}, {"User requested to download update"}},
        {"update:apply", {"emit update:apply_requested null"}, {"User requested to apply update"}},
        // The submenu itself is not a choice, and nothing else is either.
        {"update", {}, {}},
        {"", {}, {}},
        {"Show", {}, {}},
        {"update:check ", {}, {}},
        {"update:", {}, {}},
        {"hide", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("id \"" + c.id + "\"");
        LogCapture capture;
        RecordingTrayHost host;
        kestrin::ui::handle_tray_menu_event(host, c.id);
        EXPECT_EQ(host.calls, c.calls);
        EXPECT_EQ(capture.messages(tray_target, "INFO"), c.info_lines);
        EXPECT_EQ(capture.messages(tray_target).size(), c.info_lines.size());
    }
}

TEST(TrayMenuEventTest, RepeatedChoicesActEveryTime) {
    RecordingTrayHost host;
    LogCapture capture;
    for (int i = 0; i < 3; ++i) kestrin::ui::handle_tray_menu_event(host, "update:check");
    kestrin::ui::handle_tray_menu_event(host, "show");
    kestrin::ui::handle_tray_menu_event(host, "show");
    const std::vector<std::string> expected{"emit update:check_requested null",
                                            "emit update:check_requested null",
                                            "emit update:check_requested null", "show", "show"};
    EXPECT_EQ(host.calls, expected);
    EXPECT_EQ(capture.count("User requested to check for updates"), 3u);
}

TEST(TrayIconEventTest, OnlyAReleasedLeftClickShowsTheWindow) {
    using Kind = TrayIconEvent::Kind;
    using Button = TrayIconEvent::Button;
    using State = TrayIconEvent::ButtonState;
    struct IconCase {
        const char* name;
        TrayIconEvent event;
        bool shows;
    };
    const std::vector<IconCase> cases{
        {"left click released", {Kind::click, Button::left, State::up}, true},
        {"left button pressed", {Kind::click, Button::left, State::down}, false},
        {"right click released", {Kind::click, Button::right, State::up}, false},
        {"right button pressed", {Kind::click, Button::right, State::down}, false},
        {"middle click released", {Kind::click, Button::middle, State::up}, false},
        {"left double click", {Kind::double_click, Button::left, State::up}, false},
        {"pointer enters", {Kind::enter, Button::left, State::up}, false},
        {"pointer moves", {Kind::move, Button::left, State::up}, false},
        {"pointer leaves", {Kind::leave, Button::left, State::up}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        RecordingTrayHost host;
        kestrin::ui::handle_tray_icon_event(host, c.event);
        EXPECT_EQ(host.calls, c.shows ? std::vector<std::string>{"show"} : std::vector<std::string>{});
        EXPECT_TRUE(capture.messages(tray_target).empty());
    }
}

}  // namespace

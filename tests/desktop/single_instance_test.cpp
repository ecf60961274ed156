// One desktop agent per user: on a session bus a second launch presents the first window and
// ends with code 0, starting nothing; without a bus the data folder's lock turns it away, whatever
// was done to agent.lock; a launch for WebDriver (--automation) is always an instance of its own.
// A holder of the bus name that cannot take a launch over ends it after one bounded wait with a
// text that says what is in the way; and a program that is quitting takes its window away at
// once, while a launch meanwhile waits for the data folder and then shows a window of its own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "desktop/desktop_session.hpp"
#include "desktop/x_windows.hpp"
#include "fixtures/log_lines.hpp"
#include "fixtures/paced_job.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/session_bus.hpp"
#include "fixtures/xvfb_display.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using kestrin::platform::ChildProcess;
using kestrin::platform::ProcessCommand;
using kestrin::platform::ProcessOutput;
using kestrin::testing::SandboxTest;
using kestrin::testing::SessionBus;
using kestrin::testing::wait_until;
using kestrin::testing::XvfbDisplay;
using kestrin::testing::XWindows;
using namespace std::chrono_literals;

using Env = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kCronLine = "kestrin_agent: Cron scheduler started";

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A started program and its standard output as far as it has been read.
class Launch {
  public:
    explicit Launch(const Env& env) {
        auto child = ChildProcess::start(ProcessCommand{kestrin::testing::desktop_binary(), {}, env});
        if (!child) throw std::runtime_error(child.error());
        child_ = std::make_unique<ChildProcess>(std::move(*child));
        output_ = std::async(std::launch::async, [c = child_.get(), live = live_] {
            return c->wait({}, [&live](std::string_view piece) {
                std::lock_guard lock(live->mutex);
                live->bytes.append(piece);
            });
        });
    }
    [[nodiscard]] pid_t pid() const { return child_->pid(); }
    bool signal(int number) const { return child_->signal(number); }
    [[nodiscard]] bool running() const { return output_.wait_for(0s) != std::future_status::ready; }
    [[nodiscard]] bool wrote(const std::string& part) const {
        std::lock_guard lock(live_->mutex);
        return live_->bytes.find(part) != std::string::npos;
    }
    // The whole output once the program has ended, within a bound only a fault reaches (it is
    // killed then).
    [[nodiscard]] ProcessOutput finish(std::chrono::seconds limit = 60s) {
        if (output_.wait_for(limit) != std::future_status::ready) {
            static_cast<void>(child_->signal(SIGKILL));
            ADD_FAILURE() << "the program did not end";
        }
        auto out = output_.get();
        if (!out) throw std::runtime_error(out.error());
        return *out;
    }

  private:
    struct Live {
        std::mutex mutex;
        std::string bytes;
    };
    std::unique_ptr<ChildProcess> child_;
    std::shared_ptr<Live> live_ = std::make_shared<Live>();
    std::future<std::expected<ProcessOutput, std::string>> output_;
};

class SingleInstanceTest : public SandboxTest {
  protected:
    void SetUp() override {
        auto started = XvfbDisplay::start();
        ASSERT_TRUE(started.has_value()) << started.error();
        x.emplace(std::move(*started));
        // An empty key: no registration, so the start-up runs through at once.
        sandbox.write_file("home/.config/kestrin-agent/config.toml", "api_key = \"\"\n");
    }
    Env env(const std::string& bus_address) const {
        return {{"DISPLAY", x->name()},
                {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
                {"NO_AT_BRIDGE", "1"},
                {"NO_COLOR", "1"},
                {"KESTRIN_SHUTDOWN_TIMEOUT_SECS", "0"},
                {"KESTRIN_UPDATE_API_URL", "http://127.0.0.1:9"}};
    }
    // The first program, its start-up done and its window shown.
    std::unique_ptr<Launch> start_first(const Env& with) {
        auto first = std::make_unique<Launch>(with);
        EXPECT_TRUE(wait_until([&] { return first->wrote(kCronLine) || !first->running(); }));
        return first;
    }
    fs::path data_folder() const { return sandbox.path("home/.local/share/com.kestrin.agent"); }
    std::optional<XvfbDisplay> x;
};

TEST_F(SingleInstanceTest, OnASessionBusASecondLaunchPresentsTheFirstWindowAndEndsWithCode0) {
    auto bus = SessionBus::start();
    ASSERT_TRUE(bus.has_value()) << bus.error();
    auto windows = XWindows::open(x->name());
    ASSERT_TRUE(windows.has_value()) << windows.error();
    auto first = start_first(env(bus->address()));
    ASSERT_TRUE(first->running());
    std::optional<XWindows::Id> main;
    ASSERT_TRUE(wait_until([&] { return (main = windows->find_main()).has_value(); }));
    windows->focus_elsewhere();
    ASSERT_FALSE(windows->has_focus(*main));

    Launch second(env(bus->address()));
    const auto again = second.finish();
    EXPECT_EQ(again.exit_code, 0) << again.stdout_bytes << again.stderr_bytes;
    EXPECT_EQ(again.stdout_bytes.find(kCronLine), std::string::npos) << again.stdout_bytes;
    EXPECT_EQ(again.stdout_bytes.find("Opening database connection"), std::string::npos)
        << again.stdout_bytes;
    EXPECT_EQ(kestrin::testing::log_messages(again.stdout_bytes, "kestrin_agent::desktop"),
              std::vector<std::string>{"Kestrin Agent is already running: showing its window"});
    // The first window comes to the front: it has the keyboard focus.
    EXPECT_TRUE(wait_until([&] { return windows->has_focus(*main); }));
    EXPECT_TRUE(first->running());

    ASSERT_TRUE(first->signal(SIGTERM));
    const auto out = first->finish();
    EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
    EXPECT_EQ(occurrences(out.stdout_bytes, kCronLine), 1u) << out.stdout_bytes;
    EXPECT_EQ(occurrences(out.stdout_bytes, "kestrin_agent::desktop: Another launch asked for the window"),
              1u);
}

TEST_F(SingleInstanceTest, WithoutASessionBusTheDataFolderTurnsASecondLaunchAway) {
    // An address where no bus listens: GLib finds none, as on a machine without a session.
    const std::string no_bus = "unix:path=" + sandbox.path("no-bus").string();
    auto first = start_first(env(no_bus));
    ASSERT_TRUE(first->running()) << "without a session bus the program still starts";

    Launch second(env(no_bus));
    const auto refused = second.finish();
    const std::string text = "Data folder " + data_folder().string() + " is in use by another agent (pid " +
                             std::to_string(first->pid()) + ", kestrin_agent)";
    EXPECT_EQ(refused.exit_code, 1) << refused.stderr_bytes;
    EXPECT_EQ(kestrin::testing::log_messages(refused.stdout_bytes, "kestrin_agent::desktop"),
              std::vector<std::string>{text})
        << refused.stdout_bytes;
    EXPECT_EQ(occurrences(refused.stdout_bytes, " ERROR "), 1u) << refused.stdout_bytes;
    EXPECT_EQ(refused.stdout_bytes.find(kCronLine), std::string::npos) << refused.stdout_bytes;
    EXPECT_TRUE(first->running());

    ASSERT_TRUE(first->signal(SIGTERM));
    const auto out = first->finish();
    EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
    EXPECT_EQ(occurrences(out.stdout_bytes, kCronLine), 1u) << out.stdout_bytes;
}

TEST_F(SingleInstanceTest, WithoutASessionBusNothingDoneToTheLockRecordLetsASecondLaunchIn) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const fs::path aside = sandbox.path("aside.lock");
    const std::vector<Case> cases = {
        {"deleted", [](const fs::path& p) { fs::remove(p); }},
        {"renamed", [&](const fs::path& p) { fs::rename(p, aside); }},
        {"replaced",
         [&](const fs::path& p) {
             sandbox.write_file("aside.lock", "");
             fs::rename(aside, p);
         }},
    };
    const std::string no_bus = "unix:path=" + sandbox.path("no-bus").string();
    auto first = start_first(env(no_bus));
    ASSERT_TRUE(first->running());
    // The record names nobody now: the refusal says so without a holder.
    const std::string text = "Data folder " + data_folder().string() + " is in use by another agent";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(aside);
        if (!fs::exists(data_folder() / "agent.lock"))
            sandbox.write_file("home/.local/share/com.kestrin.agent/agent.lock", "");
        c.change(data_folder() / "agent.lock");
        Launch second(env(no_bus));
        const auto refused = second.finish();
        EXPECT_EQ(refused.exit_code, 1) << refused.stderr_bytes;
        EXPECT_EQ(kestrin::testing::log_messages(refused.stdout_bytes, "kestrin_agent::desktop"),
                  std::vector<std::string>{text})
            << refused.stdout_bytes;
        EXPECT_EQ(refused.stdout_bytes.find(kCronLine), std::string::npos) << refused.stdout_bytes;
        EXPECT_TRUE(first->running());
    }
    ASSERT_TRUE(first->signal(SIGTERM));
    EXPECT_EQ(first->finish().exit_code, 0);
}

// Another holder of the application's name on the bus, owned from this test's own connection:
// one that answers as some other program does (no such interface), or one that never answers
// (its object's calls go to a main context that nobody runs, as a hung program's would).
class FakeBusOwner {
  public:
    FakeBusOwner(const std::string& address, bool answers) : context_(g_main_context_new()) {
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus_) throw std::runtime_error(error->message);
        if (!answers) {
            node_ = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.gtk.Actions'><method name='DescribeAll'>"
                "<arg type='a{s(bgav)}' direction='out'/></method></interface></node>",
                nullptr);
            // A call is queued on the context and never run.
            static const GDBusInterfaceVTable never_answered{
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                   GDBusMethodInvocation*, gpointer) {},
                nullptr,
                nullptr,
                {}};
            g_main_context_push_thread_default(context_);
            registration_ = g_dbus_connection_register_object(
                bus_, "/com/kestrin/agent", node_->interfaces[0], &never_answered, nullptr, nullptr, nullptr);
            g_main_context_pop_thread_default(context_);
        }
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "com.kestrin.agent", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) throw std::runtime_error(error->message);
        g_variant_unref(reply);
    }
    ~FakeBusOwner() {
        if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
        if (node_) g_dbus_node_info_unref(node_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        g_main_context_unref(context_);
    }
    FakeBusOwner(const FakeBusOwner&) = delete;
    FakeBusOwner& operator=(const FakeBusOwner&) = delete;

  private:
    GMainContext* context_;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint registration_ = 0;
};

TEST_F(SingleInstanceTest, AHolderOfTheBusNameThatCannotTakeTheLaunchEndsItWithOneBoundedWait) {
    struct Case {
        const char* name;
        bool answers;
        std::string text;
    };
    const std::string holder =
        "pid " + std::to_string(::getpid()) + ", " + std::string(program_invocation_short_name).substr(0, 15);
    const std::vector<Case> cases = {
        {"another program", true,
         "The session bus name com.kestrin.agent is held by another program (" + holder +
             ") that is not Kestrin Agent: end that program, then start Kestrin Agent again"},
        {"a program that hangs", false,
         "The session bus name com.kestrin.agent is held by a program that did not answer within 5 s (" +
             holder + "): it may hang. End it (kill " + std::to_string(::getpid()) +
             ") or wait until it has ended, then start Kestrin Agent again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bus = SessionBus::start();
        ASSERT_TRUE(bus.has_value()) << bus.error();
        FakeBusOwner owner(bus->address(), c.answers);
        Launch launch(env(bus->address()));
        const auto out = launch.finish();
        EXPECT_EQ(out.exit_code, 1) << out.stderr_bytes;
        EXPECT_EQ(kestrin::testing::log_messages(out.stdout_bytes, "kestrin_agent::desktop"),
                  std::vector<std::string>{c.text})
            << out.stdout_bytes;
        EXPECT_EQ(occurrences(out.stdout_bytes, " ERROR "), 1u) << out.stdout_bytes;
        EXPECT_EQ(out.stdout_bytes.find("Opening database connection"), std::string::npos)
            << out.stdout_bytes;
    }
}

TEST_F(SingleInstanceTest, AQuitTakesTheWindowAtOnceAndALaunchMeanwhileWaitsForTheFolder) {
    auto bus = SessionBus::start();
    ASSERT_TRUE(bus.has_value()) << bus.error();
    auto windows = XWindows::open(x->name());
    ASSERT_TRUE(windows.has_value()) << windows.error();
    // A job that the scheduler runs at its first pass and that outlasts the shutdown time-out
    // (40 MB at 1 MB/s): the first program's shutdown takes the whole time-out.
    fs::create_directories(data_folder());
    const fs::path src = kestrin::testing::write_random_file(sandbox.path("big.jpg"), 40'000'000);
    const fs::path dst = sandbox.path("copy.jpg");
    {
        auto conn = kestrin::db::get_connection(data_folder());
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(kestrin::testing::store_paced_copy_job(conn->get(), "slow-1", src, dst));
    }
    Env with = env(bus->address());
    for (auto& [name, value] : with)
        if (name == "KESTRIN_SHUTDOWN_TIMEOUT_SECS") value = "8";
    auto first = start_first(with);
    ASSERT_TRUE(first->running());
    ASSERT_TRUE(wait_until([&] { return windows->shows_main(); }));
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        return fs::file_size(dst, ec) > 0 && !ec;
    }));

    ASSERT_TRUE(first->signal(SIGTERM));
    // The window goes while the shutdown still waits for the copy.
    EXPECT_TRUE(wait_until([&] { return !windows->shows_main(); }));
    EXPECT_TRUE(first->running()) << "the first program ended before its window went";

    Launch second(with);
    const std::string waiting = "kestrin_agent::desktop: Waiting for data folder " + data_folder().string() +
                                ": the agent that holds it (pid " + std::to_string(first->pid()) +
                                ") is ending";
    EXPECT_TRUE(wait_until([&] { return second.wrote(waiting) || !second.running(); }));
    EXPECT_TRUE(first->running()) << "the first program ended before the second one waited for it";
    const auto ended = first->finish();
    EXPECT_EQ(ended.exit_code, 0) << ended.stderr_bytes;

    // Then the second one starts and shows its window.
    EXPECT_TRUE(wait_until([&] { return second.wrote(kCronLine) || !second.running(); }));
    EXPECT_TRUE(wait_until([&] { return windows->shows_main(); }));
    ASSERT_TRUE(second.running());
    ASSERT_TRUE(second.signal(SIGTERM));
    const auto out = second.finish();
    EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
    // It waited once, and was never turned away (its own run of the job is stopped as the first's was).
    EXPECT_EQ(occurrences(out.stdout_bytes, " ERROR kestrin_agent::desktop"), 0u) << out.stdout_bytes;
    EXPECT_EQ(occurrences(out.stdout_bytes, "Waiting for data folder"), 1u) << out.stdout_bytes;
    EXPECT_EQ(occurrences(out.stdout_bytes, "kestrin_agent::desktop: Data folder " + data_folder().string() +
                                                " is free: starting"),
              1u)
        << out.stdout_bytes;
}

TEST_F(SingleInstanceTest, ALaunchForWebDriverIsAnInstanceOfItsOwn) {
    auto bus = SessionBus::start();
    ASSERT_TRUE(bus.has_value()) << bus.error();
    // A user's program on the same bus, with folders of its own.
    Env user = env(bus->address());
    const fs::path other = sandbox.path("other-home");
    user.insert(user.end(), {{"HOME", other.string()},
                             {"XDG_DATA_HOME", (other / ".local/share").string()},
                             {"XDG_CONFIG_HOME", (other / ".config").string()}});
    sandbox.write_file("other-home/.config/kestrin-agent/config.toml", "api_key = \"\"\n");
    auto first = start_first(user);
    ASSERT_TRUE(first->running());

    const kestrin::testing::ScopedEnv on_bus("DBUS_SESSION_BUS_ADDRESS", bus->address());
    auto session = kestrin::testing::DesktopSession::start(
        {x->name(), sandbox.path("driven.log"), "http://127.0.0.1:9"});
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_TRUE((*session)->wait_for_log("kestrin_agent", "Cron scheduler started"));
    const auto answer = (*session)->invoke("list_jobs", nlohmann::json::object());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->contains("ok")) << answer->dump();
    EXPECT_TRUE(first->running());

    ASSERT_TRUE(first->signal(SIGTERM));
    EXPECT_EQ(first->finish().exit_code, 0);
}

}  // namespace

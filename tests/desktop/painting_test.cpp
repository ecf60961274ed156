// How the page is painted: on the CPU where GL would be Mesa's software rasteriser, with GL
// where a GPU render device is there, and as the user set it whenever they did.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "desktop/desktop_session.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/server_process.hpp"
#include "fixtures/xvfb_display.hpp"
#include "platform/graphics.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kestrin::desktop {
namespace {

TEST(Painting, GlIsSoftwareWithoutARenderDeviceOrWhenMesaIsToldSo) {
    struct Case {
        bool render_node;
        std::optional<std::string> libgl_always_software;
        bool software;
    };
    const Case cases[] = {
        {false, std::nullopt, true}, {true, std::nullopt, false}, {true, "1", true},
        {true, "true", true},        {true, "0", false},          {true, "", false},
        {true, "false", false},      {false, "0", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::gl_is_software(c.render_node, c.libgl_always_software), c.software)
            << c.render_node << " " << c.libgl_always_software.value_or("(unset)");
}

TEST(Painting, ARenderDeviceIsARenderNodeInTheFolder) {
    testing::Sandbox sandbox;
    const fs::path dri = sandbox.path("dri");
    EXPECT_FALSE(platform::has_gpu_render_node(dri)) << "no folder";
    fs::create_directories(dri / "by-path");
    std::ofstream(dri / "card0").put('x');
    EXPECT_FALSE(platform::has_gpu_render_node(dri)) << "a display card alone renders nothing here";
    std::ofstream(dri / "renderD128").put('x');
    EXPECT_TRUE(platform::has_gpu_render_node(dri));
}

// The processes below `root`, by their command name.
std::set<pid_t> descendants_named(pid_t root, const std::string& name) {
    std::set<pid_t> below{root}, named;
    for (bool grew = true; grew;) {
        grew = false;
        for (const pid_t pid : testing::process_ids()) {
            const std::string stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos || below.contains(pid)) continue;
            const pid_t parent = std::stoi(stat.substr(close + 4));
            if (!below.contains(parent)) continue;
            below.insert(pid);
            grew = true;
            if (stat.find("(" + name + ")") != std::string::npos) named.insert(pid);
        }
    }
    return named;
}

std::string environment_of(pid_t pid) {
    std::string env = testing::read_text("/proc/" + std::to_string(pid) + "/environ");
    for (char& c : env)
        if (c == '\0') c = '\n';
    return env;
}

class PaintingWindowTest : public testing::SandboxTest {};

class PaintingChoiceTest : public testing::SandboxTest {};

// The choice is a change of the program's environment, which WebKit's processes inherit: it is
// made while the process runs no thread but its first one, before the program's module (whose
// libraries start threads as they load) is loaded, so that no thread reads the environment while
// it changes. A setenv preloaded into the program notes that moment.
TEST_F(PaintingChoiceTest, IsMadeBeforeAnyThreadAndBeforeTheProgramIsLoaded) {
    if (std::getenv(platform::kCpuPaintingVariable) != nullptr)
        GTEST_SKIP() << "the test's caller chose the painting";
    const fs::path noted = sandbox.path("setenv.log");
    // The sanitizers' runtime takes a library preloaded ahead of it, told so.
    std::string asan = "verify_asan_link_order=0";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
    // Software GL whatever the machine has; no display, so the program ends at once after its choice.
    const auto out =
        platform::run_process(platform::ProcessCommand{testing::desktop_binary(),
                                                       {},
                                                       {{"DISPLAY", ""},
                                                        {"WAYLAND_DISPLAY", ""},
                                                        {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                                        {"LD_PRELOAD", KESTRIN_SETENV_PROBE},
                                                        {"KESTRIN_TEST_SETENV_LOG", noted.string()},
                                                        {"ASAN_OPTIONS", asan},
                                                        {"KESTRIN_UPDATE_API_URL", "http://127.0.0.1:9"}}});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->exit_code, 101) << out->stderr_bytes;
    EXPECT_EQ(testing::read_text(noted), "threads=1 module=0\n") << out->stderr_bytes;
}

// The web process of the real window paints as the machine calls for.
TEST_F(PaintingWindowTest, TheWebProcessPaintsOnTheCpuWhereGlWouldBeSoftware) {
    if (std::getenv(platform::kCpuPaintingVariable) != nullptr)
        GTEST_SKIP() << "the test's caller chose the painting";
    const bool software =
        platform::gl_is_software(platform::has_gpu_render_node(),
                                 std::getenv("LIBGL_ALWAYS_SOFTWARE")
                                     ? std::optional<std::string>(std::getenv("LIBGL_ALWAYS_SOFTWARE"))
                                     : std::nullopt);
    auto x = testing::XvfbDisplay::start();
    ASSERT_TRUE(x.has_value()) << x.error();
    testing::FakeDashboard dash;
    auto started = testing::DesktopSession::start({x->name(), sandbox.path("program.log"), dash.url()});
    ASSERT_TRUE(started.has_value()) << started.error();
    auto& s = **started;
    ASSERT_TRUE(s.wait_for_script("return !!document.querySelector('nav button');"));
    std::set<pid_t> web;
    ASSERT_TRUE(testing::wait_until([&] {
        return !(web = descendants_named(s.pid(), "WebKitWebProces")).empty();
    })) << "no web process below the driver";
    const std::string wanted = std::string(platform::kCpuPaintingVariable) + "=1\n";
    for (const pid_t pid : web)
        EXPECT_EQ(environment_of(pid).find(wanted) != std::string::npos, software) << pid;
    if (software) {
        EXPECT_TRUE(s.wait_for_log("kestrin_agent::desktop",
                                   "GL here is software rendering: WebKit paints the page on the CPU "
                                   "(WEBKIT_SKIA_ENABLE_CPU_RENDERING=1)"))
            << s.log();
    }
}

}  // namespace
}  // namespace kestrin::desktop

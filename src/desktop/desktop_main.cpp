#include "desktop/desktop_main.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "desktop/app_scheme.hpp"
#include "desktop/desktop_app.hpp"
#include "desktop/fatal.hpp"
#include "headless/options.hpp"
#include "headless/program_setup.hpp"
#include "headless/run.hpp"
#include "headless/standalone.hpp"
#include "platform/environment.hpp"
#include "platform/graphics.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/sized_stack.hpp"
#include "platform/stoppable_thread.hpp"

// The embedded page and icons (generated from web/dist and icons/ at build time).
extern "C" void kestrin_register_resource(void);

namespace kestrin::desktop {
namespace {

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

// The application context: what the program was built with. Here that is the embedded page;
// without its start page there is nothing to show.
struct ContextJob {
    bool ok = false;
    std::string error;
};

void build_context(ContextJob& job) {
    kestrin_register_resource();
    const auto start = resolve_asset("/");
    if (start && g_resources_get_info(start->resource_path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr,
                                      nullptr, nullptr)) {
        job.ok = true;
    } else {
        job.error = "the embedded page has no start page";
    }
}

// Built on a thread of its own with an 8 MiB stack, as the context always has been.
void build_context_on_thread() {
    ContextJob job;
    if (!platform::run_with_stack(kContextStack, "context-build", [&job] { build_context(job); }))
        fatal_error("unable to create thread with 8MiB stack");
    if (!job.ok) fatal_error("The generated application context failed during its creation: " + job.error);
}

bool has_argument(int argc, char** argv, std::string_view wanted) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] && wanted == argv[i]) return true;
    return false;
}

int run_desktop_branch(int argc, char** argv) {
    // The small main chose the painting before anything started a thread.
    const bool cpu_painting = platform::is_own_env(platform::kCpuPaintingVariable);
    auto state = std::make_shared<ui::AppState>();
    build_context_on_thread();
    if (!gtk_init_check(nullptr, nullptr)) {
        const auto display = platform::env_var("DISPLAY");
        fatal_error(std::string("Failed to run the application: cannot open display") +
                    (display && !display->empty() ? " " + *display : std::string()));
    }
    DesktopOptions options;
    options.automation = has_argument(argc, argv, "--automation");
    options.cpu_painting = cpu_painting;
    auto app = std::make_shared<DesktopApp>(options, std::move(state));
    const DesktopApp::Outcome outcome = app->run();
    // A thread still running past the shutdown's bound (named in an ERROR line) cannot be
    // joined and must not see the application go: the program ends without it.
    if (!outcome.all_stopped) platform::end_process_with_threads_running(outcome.code);
    // Every thread that could hold the application has been joined: it goes here, on the main
    // thread, and main returns.
    app.reset();
    std::fflush(nullptr);
    return outcome.code;
}

}  // namespace

int desktop_main(int argc, char** argv, const std::vector<std::string>& start_warnings) {
    // Before any thread of ours exists: the handlers main installed keep a stop signal for the one
    // place that takes it (the headless run's listener, or the desktop application's), and every
    // later thread of ours inherits the mask.
    headless::begin_program();
    for (const auto& warning : start_warnings) log::get(log::target::kDesktop)->warn("{}", warning);
    std::optional<headless::HeadlessConfig> config = headless::parse_headless_args(argc, argv);
    if (config) {
        // The console program's locale, for libcurl's host names.
        headless::use_user_character_classes();
        headless::init_transfer_libraries();
        return headless::run_as_program([&] { return headless::run_headless(*config); });
    }
    headless::init_transfer_libraries();
    return run_desktop_branch(argc, argv);
}

}  // namespace kestrin::desktop

// kestrin_agent: the desktop program. With --headless or --daemon it runs the headless agent.
// The program (with GTK, WebKit and the well over a hundred libraries under them) is a module
// that this main loads: the system takes a good part of a second to load and relocate those
// libraries on a busy machine, and before main a stop signal would end the process at once with
// nothing logged. Here the stop signals are held from the first moments on, so one that comes
// while the module loads waits for its handlers and starts the graceful stop.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/environment.hpp"
#include "platform/graphics.hpp"
#include "platform/program_module.hpp"

#ifdef __SANITIZE_ADDRESS__
// The program ends by returning, so the leak check covers it; the system libraries under GTK and
// WebKit keep caches for the life of the process that they never free, and are not ours to check.
// libdbus-1 keeps about a kilobyte of its own when no session bus can be reached (as under
// WebKitWebDriver, which drops the bus address).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libharfbuzz.so\n"
           "leak:libcairo.so\n"
           "leak:libdbusmenu-glib.so\n"
           "leak:libdbusmenu-gtk3.so\n"
           "leak:libayatana-appindicator3.so\n"
           "leak:libatk-1.0.so\n"
           "leak:libatk-bridge-2.0.so\n"
           "leak:libX11.so\n"
           "leak:libdbus-1.so\n";
}
#endif

namespace {

// --headless and --daemon run the console agent, which paints nothing: its environment is left
// as it came.
bool runs_headless(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] ? argv[i] : "";
        if (arg == "--headless" || arg == "--daemon") return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto held = kestrin::platform::hold_stop_signals(); !held)
        std::fprintf(stderr, "Failed to hold the stop signals: %s\n", held.error().c_str());
    // While this is the process's only thread: the module's libraries start threads of their own as
    // they load, and the painting choice is a change of the environment (WebKit's processes inherit
    // it), which a running thread could be reading meanwhile.
    kestrin::platform::ProgramStart start;
    if (!runs_headless(argc, argv))
        if (const auto painting = kestrin::platform::choose_cpu_painting(); !painting)
            start.warnings.push_back(std::string("WebKit paints the page with GL: ") +
                                     kestrin::platform::kCpuPaintingVariable + " could not be set (" +
                                     painting.error() + ")");
    start.own_variables = kestrin::platform::own_env_names();
    const auto code = kestrin::platform::run_program_module("kestrin_agent_desktop.so", "kestrin_agent_main",
                                                            argc, argv, start);
    if (code) return *code;
    // As the desktop program's other fatal errors: one line on standard error, exit code 101.
    std::fprintf(stderr, "%s\n", code.error().c_str());
    return 101;
}

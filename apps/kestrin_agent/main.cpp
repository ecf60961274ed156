// kestrin_agent: the desktop program. With --headless or --daemon it runs the headless agent.
#include "desktop/desktop_main.hpp"
#include "platform/signals.hpp"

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

int main(int argc, char** argv) {
    // First of all: WebKit's JavaScript engine has started a thread before main, with no signal
    // blocked; from here to the process's end a stop signal on any thread starts the graceful
    // stop (or is kept until the program can take it), never the default death.
    kestrin::platform::install_stop_signal_handlers();
    return kestrin::desktop::desktop_main(argc, argv);
}

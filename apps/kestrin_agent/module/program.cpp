// The desktop program itself, loaded by the small main of kestrin_agent. With --headless or
// --daemon it runs the headless agent.
#include "desktop/desktop_main.hpp"
#include "platform/environment.hpp"
#include "platform/program_module.hpp"
#include "platform/signals.hpp"

// The program's main, run by the small main of kestrin_agent once this module has loaded.
extern "C" __attribute__((visibility("default"))) int kestrin_agent_main(
    int argc, char** argv, const kestrin::platform::ProgramStart& start) {
    // First of all: the stop signals have been held pending since the small main began, and
    // WebKit's JavaScript engine has started a thread while the module loaded; from here to the
    // process's end a stop signal on any thread starts the graceful stop (or is kept until the
    // program can take it), never the default death.
    kestrin::platform::install_stop_signal_handlers();
    // The variables the small main set for the program itself stay out of the program's children.
    kestrin::platform::adopt_own_env(start.own_variables);
    return kestrin::desktop::desktop_main(argc, argv, start.warnings);
}

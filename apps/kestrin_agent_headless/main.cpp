// kestrin_agent_headless: the console program that runs only the headless agent. Settings come
// from the command line after --headless/--daemon (the defaults otherwise), then
// KESTRIN_DASHBOARD_URL, KESTRIN_AGENT_NAME and KESTRIN_DATA_DIR.
#include "headless/program_setup.hpp"
#include "headless/standalone.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
    // First of all: from here to the process's end a stop signal starts the graceful shutdown
    // (or is kept until the run can take it), never the default death.
    kestrin::platform::install_stop_signal_handlers();
    // Before any thread of ours exists, so that every one inherits the mask.
    kestrin::headless::begin_program();
    kestrin::headless::use_user_character_classes();
    kestrin::headless::init_transfer_libraries();

    return kestrin::headless::run_as_program(
        [&] { return kestrin::headless::run_headless_standalone(argc, argv); });
}

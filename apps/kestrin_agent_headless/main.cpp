// kestrin_agent_headless: the console program that runs only the headless agent. Settings come
// from the command line after --headless/--daemon (the defaults otherwise), then
// KESTRIN_DASHBOARD_URL, KESTRIN_AGENT_NAME and KESTRIN_DATA_DIR.
#include "headless/program_setup.hpp"
#include "headless/standalone.hpp"

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the mask and only the headless
    // run's listener takes SIGINT, SIGTERM and SIGHUP.
    kestrin::headless::begin_program();
    kestrin::headless::use_user_character_classes();
    kestrin::headless::init_transfer_libraries();

    return kestrin::headless::run_as_program(
        [&] { return kestrin::headless::run_headless_standalone(argc, argv); });
}

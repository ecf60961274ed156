// kestrin_agent_headless: the console program that runs only the headless agent. Settings come
// from the command line after --headless/--daemon (the defaults otherwise), then
// KESTRIN_DASHBOARD_URL, KESTRIN_AGENT_NAME and KESTRIN_DATA_DIR.
#include <clocale>

#include "core/curl_library.hpp"
#include "core/protocols/sftp_handler.hpp"
#include "headless/standalone.hpp"
#include "platform/log.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the mask and only the
    // headless run's listener takes SIGINT, SIGTERM and SIGHUP (and SIGPIPE never ends the
    // agent). A failure shows later, where the run sets up that listener.
    static_cast<void>(kestrin::platform::block_shutdown_signals());
    // Character classes from the user's locale only: libcurl turns internationalised host names
    // into their ASCII form through it. Numbers and messages keep the C locale.
    std::setlocale(LC_CTYPE, "");
    kestrin::log::init();
    static_cast<void>(kestrin::core::init_curl_library());
    kestrin::core::protocols::init_ssh_library();

    return kestrin::headless::run_as_program(
        [&] { return kestrin::headless::run_headless_standalone(argc, argv); });
}

// kestrin_agent_headless: the console program that runs only the headless agent. Settings come
// from the command line after --headless/--daemon (the defaults otherwise), then
// KESTRIN_DASHBOARD_URL, KESTRIN_AGENT_NAME and KESTRIN_DATA_DIR.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/protocols/sftp_handler.hpp"
#include "dashboard/transport.hpp"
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
    kestrin::dashboard::global_init();
    kestrin::core::protocols::init_ssh_library();

    std::expected<void, std::string> result;
    try {
        result = kestrin::headless::run_headless_standalone(argc, argv);
    } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
    }
    if (!result) {
        std::fprintf(stderr, "Headless mode error: %s\n", result.error().c_str());
        std::fflush(nullptr);
        std::_Exit(1);
    }
    // At once, like the error above: a task left running after the shutdown (a copy that
    // cannot be interrupted) must neither delay the exit nor meet the static destructors.
    // Every file of ours is complete by now: agent.db through SQLite's transactions, the
    // credentials through a rename.
    std::fflush(nullptr);
    std::_Exit(0);
}

// kestrin_agent_headless: the console program that runs only the headless agent. Settings come
// from the command line after --headless/--daemon (the defaults otherwise), then
// KESTRIN_DASHBOARD_URL, KESTRIN_AGENT_NAME and KESTRIN_DATA_DIR.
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
    // headless run's wait takes SIGINT and SIGTERM. A failure shows later, where the run
    // sets up that wait.
    static_cast<void>(kestrin::platform::block_shutdown_signals());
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
    std::fflush(nullptr);
    return 0;
}

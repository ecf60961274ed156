/*
 * Does the process-wide set-up that must come before any thread starts: signal blocking and then
 * logging, the user's character classes, and the initialisation of libcurl and libssh2. Each
 * failure is only logged.
 */
#include "headless/program_setup.hpp"

#include <clocale>

#include "core/curl_library.hpp"
#include "core/protocols/sftp_handler.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/signals.hpp"

namespace kestrin::headless {

void begin_program() {
    // Blocking starts no thread, so its failure can wait for the log to be there.
    const auto blocked = platform::block_shutdown_signals();
    log::init();
    if (!blocked)
        log::get(log::target::kHeadless)->error("Failed to block the stop signals: {}", blocked.error());
}

void use_user_character_classes() {
    std::setlocale(LC_CTYPE, "");
}

void init_transfer_libraries() {
    // Both libraries are tried even when the first fails; a failure returns its text, while
    // success returns nothing.
    if (auto failed = core::init_curl_library())
        log::get(log::target::kHeadless)->error("Failed to initialise libcurl: {}", *failed);
    if (auto failed = core::protocols::init_ssh_library())
        log::get(log::target::kHeadless)->error("Failed to initialise libssh2: {}", *failed);
}

}  // namespace kestrin::headless

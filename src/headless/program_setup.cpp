#include "headless/program_setup.hpp"

#include <clocale>

#include "core/curl_library.hpp"
#include "core/protocols/sftp_handler.hpp"
#include "platform/log.hpp"
#include "platform/signals.hpp"

namespace kestrin::headless {

void begin_program() {
    static_cast<void>(platform::block_shutdown_signals());
    log::init();
}

void use_user_character_classes() {
    std::setlocale(LC_CTYPE, "");
}

void init_transfer_libraries() {
    static_cast<void>(core::init_curl_library());
    core::protocols::init_ssh_library();
}

}  // namespace kestrin::headless

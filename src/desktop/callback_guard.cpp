#include "desktop/callback_guard.hpp"

#include "platform/log.hpp"
#include "platform/log_targets.hpp"

namespace kestrin::desktop {

void log_callback_failure(std::string_view what, std::string_view why) noexcept {
    try {
        log::get(log::target::kDesktop)->error("{} failed: {}", what, why);
    } catch (...) {
        // Nothing is left to tell it with.
    }
}

}  // namespace kestrin::desktop

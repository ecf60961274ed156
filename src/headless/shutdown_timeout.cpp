/*
 * Turns the text of KESTRIN_SHUTDOWN_TIMEOUT_SECS into seconds, falling back to the default for
 * anything that is not a plain unsigned decimal, and turns seconds into a wait bounded so that it
 * can be added to a steady_clock time.
 */
#include "headless/shutdown_timeout.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "platform/environment.hpp"

namespace kestrin::headless {

std::uint64_t parse_shutdown_timeout(std::optional<std::string_view> value) {
    if (!value) return kDefaultShutdownTimeoutSecs;
    std::string_view text = *value;
    // One leading '+' is allowed: "+30" gives 30, while "++30" fails the digit check.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return kDefaultShutdownTimeoutSecs;
    for (const char c : text) {
        // A sign, a space or a suffix gives the default: "-5", " 5" and "30s" all do.
        if (c < '0' || c > '9') return kDefaultShutdownTimeoutSecs;
    }
    std::uint64_t secs = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
    // Too many digits overflow std::uint64_t and give the default, not the largest value.
    if (ec != std::errc() || end != text.data() + text.size()) return kDefaultShutdownTimeoutSecs;
    return secs;
}

std::uint64_t shutdown_timeout_from_env() {
    const auto env = platform::env_var("KESTRIN_SHUTDOWN_TIMEOUT_SECS");
    return parse_shutdown_timeout(env ? std::optional<std::string_view>(*env) : std::nullopt);
}

std::chrono::milliseconds shutdown_wait(std::uint64_t secs) {
    // Half the steady clock's range, so that "start + wait" can never overflow.
    constexpr auto max_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max()).count() /
        2);
    const std::uint64_t clamped = secs > max_secs ? max_secs : secs;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(clamped));
}

}  // namespace kestrin::headless

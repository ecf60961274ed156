#pragma once
// GLib and WebKit call the shell from C: an exception that left one of their callbacks would end
// the program. Every callback body runs under this guard, which logs what escaped it.
#include <exception>
#include <string_view>

namespace kestrin::desktop {

// ERROR "{what} failed: {why}" on the desktop target; never throws.
void log_callback_failure(std::string_view what, std::string_view why) noexcept;

template <class Body>
void guard_callback(std::string_view what, Body&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        log_callback_failure(what, e.what());
    } catch (...) {
        log_callback_failure(what, "unknown error");
    }
}

}  // namespace kestrin::desktop

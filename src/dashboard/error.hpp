#pragma once
// A failed dashboard request: what kind of failure it was, for the caller to decide on, and
// its exact text, for the caller to show.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrin::dashboard {

enum class DashboardErrorKind : std::uint8_t {
    not_registered,  // the gate is closed: nothing was sent
    send_failed,     // the request did not get an answer
    http_status,     // answered with a status outside 2xx
    unreadable,      // the answer could not be read or lacked what was asked for
    refused,         // the dashboard answered that it did not do it
    not_found,       // ... because it does not know what the request named
};

struct DashboardError {
    DashboardErrorKind kind = DashboardErrorKind::send_failed;
    std::string message;

    friend bool operator==(const DashboardError&, const DashboardError&) = default;
};

// Whether a refusal's text says the dashboard does not know what the request named. Its
// answer carries no code or status of its own for that, so only its text tells.
[[nodiscard]] inline bool names_unknown_item(std::string_view refusal) {
    return refusal.find("not found") != std::string_view::npos;
}

}  // namespace kestrin::dashboard

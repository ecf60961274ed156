#pragma once
// Settings of the dashboard client: what the dashboard connection is (DashboardConfig, a plain
// value every task copies) and how the transport behaves (ClientOptions: time-out, extra CA
// file, the sleeper of the retry waits, a host-name override for tests).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/sleeper.hpp"

namespace kestrin::dashboard {

struct DashboardConfig {
    // Base URL; request paths are appended as they stand (no slash trimmed or added).
    std::string url;
    // Before registration the customer key (sent as `customerIdentifier`), after it the agent
    // key (sent in `X-API-Key`).
    std::optional<std::string> api_key;
    std::uint64_t heartbeat_interval_secs = 60;
    std::uint64_t poll_interval_secs = 30;
    bool enabled = true;
    // Carried and copied only: the client uses no client certificate and no pinning.
    bool use_mtls = false;
    bool enable_pinning = true;

    // True when an API key is present and not empty.
    [[nodiscard]] bool is_registered() const { return api_key.has_value() && !api_key->empty(); }
};

inline constexpr std::chrono::milliseconds kDefaultRequestTimeout = std::chrono::seconds(30);

struct ClientOptions {
    // Bounds each whole request, from connecting to the end of the response body.
    std::chrono::milliseconds request_timeout = kDefaultRequestTimeout;
    // Extra trusted CA certificates (PEM), used beside the system store.
    std::optional<std::filesystem::path> ca_file;
    // Waits between send attempts; default: the real interruptible wait.
    platform::Sleeper sleeper;
    // Host name sent at registration; empty: the machine's.
    std::optional<std::string> host_name;
};

}  // namespace kestrin::dashboard

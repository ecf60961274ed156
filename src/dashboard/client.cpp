/*
 * Builds the dashboard client and sends its requests. create builds the transport from the
 * options' time-out and CA file and prefixes any failure. The private constructor then takes the
 * configuration, options and transport by move. send wraps one request in a lambda that with_retry
 * may call several times, sharing the options' sleeper and the caller's stop token.
 */
#include "dashboard/client.hpp"

#include <fmt/format.h>

#include "dashboard/retry.hpp"
#include "kestrin/build_settings.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"

namespace kestrin::dashboard {

DashboardClient::DashboardClient(DashboardConfig config, ClientOptions options, HttpTransport http)
    : config_(std::move(config)), options_(std::move(options)), http_(std::move(http)) {}

std::expected<DashboardClient, std::string> DashboardClient::create(DashboardConfig config,
                                                                    ClientOptions options) {
    kestrin::log::get(kestrin::log::target::kDashboardClient)->info("Creating HTTP client without mTLS");
    auto http = HttpTransport::create(TransportSettings{options.request_timeout, options.ca_file});
    if (!http) return std::unexpected(fmt::format("Failed to build HTTP client: {}", http.error()));
    return DashboardClient(std::move(config), std::move(options), std::move(*http));
}

// Rvalue-qualified: it moves the whole client out, so it is called on the result of create or
// through std::move, and the source is left moved-from.
DashboardClient DashboardClient::with_agent_id(std::string agent_id) && {
    agent_id_ = std::move(agent_id);
    return std::move(*this);
}

void DashboardClient::update_config(DashboardConfig config) {
    // Only an absent key drops the identifier. An empty key keeps it, though gate_open then stays
    // closed because is_registered is false.
    if (!config.api_key) agent_id_.reset();
    config_ = std::move(config);
}

std::expected<HttpResponse, SendFailure> DashboardClient::send(HttpMethod method, const std::string& url,
                                                               std::optional<std::string> body,
                                                               bool authenticated, bool read_body,
                                                               std::stop_token stop) const {
    // A fresh request for every attempt.
    const auto step = [&]() -> std::expected<HttpResponse, SendFailure> {
        HttpRequest request;
        request.method = method;
        request.url = url;
        // An absent key still sends the header, with an empty value.
        if (authenticated) request.headers.emplace_back("X-API-Key", config_.api_key.value_or(""));
        // Copied, not moved, so the captured body is still whole for a later attempt.
        request.body = body;
        request.read_body = read_body;
        return http_.send(request, stop);
    };
    // with_retry decides the number of attempts and the waits between them; the same stop token
    // reaches both the waits and each send.
    return with_retry(step, options_.sleeper, stop);
}

// The build's version constant, handed out as a view of static storage.
std::string_view agent_version() {
    return build::kVersion;
}

}  // namespace kestrin::dashboard

// Registration, heartbeat and the two configuration polls.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "dashboard/api_response.hpp"
#include "dashboard/client.hpp"
#include "dashboard/json_text.hpp"
#include "dashboard/payloads.hpp"
#include "platform/host.hpp"
#include "platform/http_status.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/utf8.hpp"

namespace kestrin::dashboard {
namespace {

// Every message in this file goes to the dashboard client log target.
auto registration_log() {
    return kestrin::log::get(kestrin::log::target::kDashboardClient);
}

// Far above any real key or identifier.
constexpr std::size_t kMaxCredentialBytes = 4096;

// Why a returned key or identifier could never be used, if it could not: the key travels in a
// header line and the identifier inside request paths, and both are stored in config.toml. An
// agent that stored such a value would stay registered but every later request would fail.
std::optional<std::string_view> unusable_credential(std::string_view value, bool goes_into_paths) {
    // Checks run in order: empty first, then the length, then each byte from the start. Only the
    // first fault found is reported.
    if (value.empty()) return "it is empty";
    if (value.size() > kMaxCredentialBytes) return "it is too long";
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // Catches space, tab, newline and every other byte up to 0x20, plus DEL. Bytes of 0x80 and
        // above pass, so UTF-8 text is accepted.
        if (u <= 0x20 || u == 0x7f) return "it holds a blank or a control character";
        // Only the identifier is checked for these characters. The key may hold them.
        if (goes_into_paths && (c == '/' || c == '?' || c == '#' || c == '\\'))
            return "it holds a character that changes a URL";
    }
    return std::nullopt;
}

}  // namespace

std::expected<AgentCredentials, std::string> DashboardClient::register_agent(std::stop_token stop) {
    // Depends only on config_.enabled. Unlike the other requests here, it does not check
    // gate_open().
    if (!config_.enabled) return std::unexpected(std::string("Dashboard connection is not enabled"));
    const std::string url = fmt::format("{}/api/agents/register", config_.url);

    // A name set in the options takes precedence over the machine's own host name.
    const std::string host =
        options_.host_name ? platform::to_utf8_lossy(*options_.host_name) : platform::host_name();
    std::string dashed = host;
    // Example: host "node.local" gives the agent name "kestrin-agent-node-local". The unchanged
    // host is sent as hostname.
    std::replace(dashed.begin(), dashed.end(), '.', '-');
    const std::string agent_name = fmt::format("kestrin-agent-{}", dashed);

    nlohmann::json body = nlohmann::json::object();
    // Without a configured key, an empty string is sent in its place.
    body["customerIdentifier"] = config_.api_key.value_or("");
    body["hostname"] = host;
    body["name"] = agent_name;
    body["os"] = platform::os_name();
    body["version"] = agent_version();

    registration_log()->info("Registering agent with dashboard at {}", loggable_url(url));
    auto sent = send(HttpMethod::Post, url, dump_compact(body), false, true, stop);
    if (!sent)
        return std::unexpected(fmt::format("Registration failed after retries: {}", sent.error().message));
    if (!platform::is_success_status(sent->status)) {
        // A body that cannot be read counts as empty.
        const std::string text = sent->body_error ? std::string() : platform::to_utf8_lossy(sent->body);
        return std::unexpected(
            fmt::format("Registration failed: {} - {}", platform::http_status_text(sent->status), text));
    }
    auto answer = ApiResponse::from_response(*sent);
    // Errors from reading the answer are passed on unchanged, with no prefix.
    if (!answer) return std::unexpected(answer.error());
    if (!answer->success()) return std::unexpected(fmt::format("Registration failed: {}", answer->error()));

    const auto& key = answer->data("apiKey");
    // An apiKey that is absent or not a string gets this same message.
    if (!key.is_string()) return std::unexpected(std::string("Missing apiKey in response"));
    const auto& id = answer->data("agent.id");
    if (!id.is_string()) return std::unexpected(std::string("Missing agent.id in response"));
    AgentCredentials credentials{id.get<std::string>(), key.get<std::string>()};
    // The key is checked before the identifier, so a response where both are unusable names only
    // the key.
    if (const auto why = unusable_credential(credentials.api_key, false))
        return std::unexpected(fmt::format("Registration failed: unusable apiKey in response: {}", *why));
    if (const auto why = unusable_credential(credentials.agent_id, true))
        return std::unexpected(fmt::format("Registration failed: unusable agent.id in response: {}", *why));
    registration_log()->info("Agent registered successfully: agent_id={}, name={}", credentials.agent_id,
                             agent_name);
    // Stored only after every check passed. A failed registration leaves any earlier identifier in
    // place, and poll_config depends on this member.
    agent_id_ = credentials.agent_id;
    return credentials;
}

std::expected<void, std::string> DashboardClient::heartbeat(const HeartbeatRequest& request,
                                                            std::stop_token stop) {
    // With the gate closed, nothing is sent and success is reported.
    if (!gate_open()) return {};
    const std::string url = fmt::format("{}/api/agents/heartbeat", config_.url);
    registration_log()->debug("Sending heartbeat to {}", loggable_url(url));

    nlohmann::json body = nlohmann::json::object();
    // An absent address is sent as JSON null, not left out of the body.
    body["ipAddress"] = request.ip_address ? nlohmann::json(*request.ip_address) : nlohmann::json(nullptr);
    body["status"] = request.status;

    auto sent = send(HttpMethod::Post, url, dump_compact(body), true, false, stop);
    if (!sent)
        return std::unexpected(fmt::format("Heartbeat failed after retries: {}", sent.error().message));
    if (platform::is_success_status(sent->status)) {
        registration_log()->debug("Heartbeat sent successfully");
        return {};
    }
    // An expired or wrong key gets its own message, so callers can tell it apart from other
    // rejected statuses.
    if (sent->status == 401) {
        registration_log()->warn("Heartbeat unauthorized - may need to re-register");
        return std::unexpected(std::string("Unauthorized - invalid API key"));
    }
    const std::string status = platform::http_status_text(sent->status);
    registration_log()->warn("Heartbeat failed: {}", status);
    return std::unexpected(fmt::format("Heartbeat failed: {}", status));
}

std::expected<std::vector<JobConfig>, std::string> DashboardClient::poll_config(std::stop_token stop) {
    // A closed gate gives an empty job list as success. That check comes before the registration
    // check, so even an unregistered agent gets success here.
    if (!gate_open()) return std::vector<JobConfig>{};
    if (!agent_id_) return std::unexpected(std::string("Agent not registered"));
    const std::string url = fmt::format("{}/api/jobs/agent/{}", config_.url, *agent_id_);
    registration_log()->debug("Polling for config updates from {}", loggable_url(url));

    auto sent = send(HttpMethod::Get, url, std::nullopt, true, true, stop);
    if (!sent)
        return std::unexpected(fmt::format("Config poll failed after retries: {}", sent.error().message));
    // Checked before the general status test so that 401 gets the unauthorized message instead of
    // the status text.
    if (sent->status == 401) return std::unexpected(std::string("Unauthorized - invalid API key"));
    if (!platform::is_success_status(sent->status))
        return std::unexpected(
            fmt::format("Config poll failed: {}", platform::http_status_text(sent->status)));
    auto answer = ApiResponse::from_response(*sent);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->success()) return std::unexpected(fmt::format("Config poll failed: {}", answer->error()));
    // Jobs that do not read are dropped, as in collect_job_configs. A missing or non-array jobs
    // value gives an empty list.
    return collect_job_configs(answer->data("jobs"));
}

std::expected<std::vector<TriggerConfig>, std::string> DashboardClient::poll_triggers(
    std::string_view agent_id, std::stop_token stop) {
    if (!gate_open()) return std::vector<TriggerConfig>{};
    // Uses the identifier passed in, not agent_id_, so it does not require a registration by this
    // client object.
    const std::string url = fmt::format("{}/api/triggers/agent/{}", config_.url, agent_id);
    registration_log()->debug("Fetching triggers from dashboard: {}", loggable_url(url));

    auto sent = send(HttpMethod::Get, url, std::nullopt, true, true, stop);
    if (!sent) return std::unexpected(fmt::format("Failed to poll triggers: {}", sent.error().message));
    // Here a 401 or any other non-2xx status is only logged and returns an empty list as success.
    // poll_config reports these as errors.
    if (sent->status == 401) {
        registration_log()->warn("Unauthorized to poll triggers - invalid API key");
        return std::vector<TriggerConfig>{};
    }
    if (!platform::is_success_status(sent->status)) {
        registration_log()->warn("Failed to poll triggers: {}", platform::http_status_text(sent->status));
        return std::vector<TriggerConfig>{};
    }
    auto answer = ApiResponse::from_response(*sent);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->success())
        return std::unexpected(fmt::format("Failed to poll triggers: {}", answer->error()));
    const auto& list = answer->data("triggers");
    // A missing or non-array triggers value becomes an empty list. A single unreadable element
    // fails the whole poll.
    auto triggers = parse_trigger_configs(list.is_array() ? list.get<nlohmann::json::array_t>()
                                                          : nlohmann::json::array_t{});
    if (!triggers) return std::unexpected(fmt::format("Failed to parse triggers: {}", triggers.error()));
    return std::move(*triggers);
}

std::expected<AgentCredentials, std::string> create_client_and_register(DashboardConfig config,
                                                                        ClientOptions options,
                                                                        std::stop_token stop) {
    // The client lives only for this call. Only the returned credentials outlast it, including the
    // agent id the client stores.
    auto client = DashboardClient::create(std::move(config), std::move(options));
    if (!client) return std::unexpected(client.error());
    return client->register_agent(stop);
}

}  // namespace kestrin::dashboard

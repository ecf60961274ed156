#pragma once
// The agent's line to the dashboard. A client is short-lived: built for one registration or
// one pass of a task, used by one thread, then dropped. Every operation is a blocking call that
// a std::stop_token can interrupt (an interrupted operation fails; its text does not matter).
//
// Every operation but registration first checks the gate (configuration enabled and holding a
// non-empty key); when it is closed nothing is sent. Failed sends are retried by with_retry
// (three sends, 1 s and 2 s apart); an HTTP status is never retried. Log target:
// kestrin_agent::dashboard::client. No key, password or body is ever logged.
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/config.hpp"
#include "dashboard/error.hpp"
#include "dashboard/reports.hpp"
#include "dashboard/transport.hpp"

namespace kestrin::dashboard {

// The jobs and triggers the dashboard assigns (dashboard/payloads.hpp). They hold JSON values,
// so the whole JSON library comes with them; this header only names them, and a source that
// reads them includes that header.
struct JobConfig;
struct TriggerConfig;

struct AgentCredentials {
    std::string agent_id{};
    std::string api_key{};
};

struct HeartbeatRequest {
    std::string status{};
    std::optional<std::string> ip_address{};
};

class DashboardClient {
  public:
    // Logs INFO "Creating HTTP client without mTLS"; fails only with
    // "Failed to build HTTP client: {}".
    [[nodiscard]] static std::expected<DashboardClient, std::string> create(DashboardConfig config,
                                                                            ClientOptions options = {});

    // The client with `agent_id` set (a previous identifier is discarded).
    [[nodiscard]] DashboardClient with_agent_id(std::string agent_id) &&;
    // Replaces the configuration; an absent key clears the agent identifier, an empty one
    // keeps it.
    void update_config(DashboardConfig config);

    [[nodiscard]] const DashboardConfig& config() const { return config_; }
    [[nodiscard]] const std::optional<std::string>& agent_id() const { return agent_id_; }
    [[nodiscard]] const ClientOptions& options() const { return options_; }

    // POST /api/agents/register (no X-API-Key). Checks `enabled` only. On success also sets
    // the client's agent identifier.
    [[nodiscard]] std::expected<AgentCredentials, std::string> register_agent(std::stop_token stop = {});
    // POST /api/agents/heartbeat. Gate closed: success without sending.
    [[nodiscard]] std::expected<void, std::string> heartbeat(const HeartbeatRequest& request,
                                                             std::stop_token stop = {});
    // GET /api/jobs/agent/{agent_id()}: the jobs that read; unreadable ones are dropped.
    // Gate closed: empty list.
    [[nodiscard]] std::expected<std::vector<JobConfig>, std::string> poll_config(std::stop_token stop = {});
    // GET /api/triggers/agent/{agent_id}: all triggers or an error. Gate closed, 401 or
    // another failed status: empty list.
    [[nodiscard]] std::expected<std::vector<TriggerConfig>, std::string> poll_triggers(
        std::string_view agent_id, std::stop_token stop = {});

    // POST /api/jobs/{job_id}/runs: the new run's identifier. Gate closed: "Dashboard not
    // registered". A refusal that says the job is unknown is of kind not_found.
    [[nodiscard]] std::expected<std::string, DashboardError> create_job_run(std::string_view job_id,
                                                                            std::stop_token stop = {});
    // POST /api/transfers: the new transfer's identifier. Gate closed: "Dashboard not
    // registered".
    [[nodiscard]] std::expected<std::string, DashboardError> create_transfer(
        const CreateTransferReport& report, std::stop_token stop = {});
    // PATCH /api/jobs/{job_id}/runs/{run_id}. Gate closed: success without sending.
    [[nodiscard]] std::expected<void, std::string> update_job_run(std::string_view job_id,
                                                                  std::string_view run_id,
                                                                  const JobRunUpdate& update,
                                                                  std::stop_token stop = {});
    // PATCH /api/transfers/{transfer_id}. Gate closed: success without sending.
    [[nodiscard]] std::expected<void, std::string> update_transfer(std::string_view transfer_id,
                                                                   const TransferUpdate& update,
                                                                   std::stop_token stop = {});
    // POST /api/triggers/{trigger_id}/firings. Gate closed: success without sending.
    [[nodiscard]] std::expected<void, std::string> report_trigger_firing(std::string_view trigger_id,
                                                                         const TriggerFiringReport& report,
                                                                         std::stop_token stop = {});

  private:
    DashboardClient(DashboardConfig config, ClientOptions options, HttpTransport http);

    [[nodiscard]] bool gate_open() const { return config_.enabled && config_.is_registered(); }
    // Sends through with_retry; `authenticated` adds X-API-Key.
    [[nodiscard]] std::expected<HttpResponse, SendFailure> send(HttpMethod method, const std::string& url,
                                                                std::optional<std::string> body,
                                                                bool authenticated, bool read_body,
                                                                std::stop_token stop) const;

    DashboardConfig config_;
    std::optional<std::string> agent_id_{};
    ClientOptions options_;
    HttpTransport http_;
};

// Builds a client and registers with it, blocking until the dashboard has answered: the
// credentials or the first error unchanged.
[[nodiscard]] std::expected<AgentCredentials, std::string> create_client_and_register(
    DashboardConfig config, ClientOptions options = {}, std::stop_token stop = {});

// The version the agent reports at registration.
[[nodiscard]] std::string_view agent_version();

}  // namespace kestrin::dashboard

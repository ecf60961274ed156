// Reports of the dashboard's job runs, transfers and trigger firings.
#include <fmt/format.h>

#include "dashboard/api_response.hpp"
#include "dashboard/client.hpp"
#include "dashboard/json_text.hpp"
#include "platform/http_status.hpp"
#include "platform/log.hpp"

namespace kestrin::dashboard {
namespace {

constexpr std::string_view kNotRegistered = "Dashboard not registered";

auto logger() {
    return kestrin::log::get("kestrin_agent::dashboard::client");
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// The identifier a create request returns at `path` inside `data`, with `phrase` as the
// template of its failures.
std::expected<std::string, std::string> created_id(const std::expected<HttpResponse, SendFailure>& sent,
                                                   std::string_view phrase, std::string_view path,
                                                   std::string_view missing) {
    if (!sent) return std::unexpected(fmt::format(fmt::runtime(phrase), sent.error().message));
    if (!is_success(sent->status))
        return std::unexpected(fmt::format(fmt::runtime(phrase), platform::http_status_text(sent->status)));
    auto answer = ApiResponse::from_response(*sent);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->success()) return std::unexpected(fmt::format(fmt::runtime(phrase), answer->error()));
    const auto& id = answer->data(path);
    if (!id.is_string()) return std::unexpected(std::string(missing));
    return id.get<std::string>();
}

}  // namespace

std::expected<std::string, std::string> DashboardClient::create_job_run(std::string_view job_id,
                                                                        std::stop_token stop) {
    if (!gate_open()) return std::unexpected(std::string(kNotRegistered));
    const std::string url = fmt::format("{}/api/jobs/{}/runs", config_.url, job_id);
    logger()->debug("Creating job run for job: {}", job_id);
    const auto sent = send(HttpMethod::Post, url, std::nullopt, true, true, stop);
    auto id = created_id(sent, "Failed to create job run: {}", "run.id", "Missing run.id in response");
    if (id) logger()->debug("Job run created: {}", *id);
    return id;
}

std::expected<std::string, std::string> DashboardClient::create_transfer(const CreateTransferReport& report,
                                                                         std::stop_token stop) {
    if (!gate_open()) return std::unexpected(std::string(kNotRegistered));
    const std::string url = fmt::format("{}/api/transfers", config_.url);
    logger()->debug("Creating transfer: {} -> {}", report.source, report.destination);
    const auto sent = send(HttpMethod::Post, url, dump_compact(to_json(report)), true, true, stop);
    auto id =
        created_id(sent, "Failed to create transfer: {}", "transfer.id", "Missing transfer.id in response");
    if (id) logger()->debug("Transfer created: {}", *id);
    return id;
}

std::expected<void, std::string> DashboardClient::update_job_run(std::string_view job_id,
                                                                 std::string_view run_id,
                                                                 const JobRunUpdate& update,
                                                                 std::stop_token stop) {
    if (!gate_open()) return {};
    const std::string url = fmt::format("{}/api/jobs/{}/runs/{}", config_.url, job_id, run_id);
    logger()->debug("Updating job run {}: {}", run_id, update.status);
    const auto sent = send(HttpMethod::Patch, url, dump_compact(to_json(update)), true, false, stop);
    if (!sent) return std::unexpected(fmt::format("Failed to update job run: {}", sent.error().message));
    if (is_success(sent->status)) {
        logger()->debug("Job run updated: {}", run_id);
        return {};
    }
    const std::string status = platform::http_status_text(sent->status);
    logger()->warn("Failed to update job run {}: {}", run_id, status);
    return std::unexpected(fmt::format("Failed to update job run: {}", status));
}

std::expected<void, std::string> DashboardClient::update_transfer(std::string_view transfer_id,
                                                                  const TransferUpdate& update,
                                                                  std::stop_token stop) {
    if (!gate_open()) return {};
    const std::string url = fmt::format("{}/api/transfers/{}", config_.url, transfer_id);
    logger()->debug("Updating transfer {}: {}", transfer_id, debug_quoted(update.status));
    const auto sent = send(HttpMethod::Patch, url, dump_compact(to_json(update)), true, false, stop);
    if (!sent) return std::unexpected(fmt::format("Failed to update transfer: {}", sent.error().message));
    if (is_success(sent->status)) {
        logger()->debug("Transfer updated: {}", transfer_id);
        return {};
    }
    const std::string status = platform::http_status_text(sent->status);
    logger()->warn("Failed to update transfer {}: {}", transfer_id, status);
    return std::unexpected(fmt::format("Failed to update transfer: {}", status));
}

std::expected<void, std::string> DashboardClient::report_trigger_firing(std::string_view trigger_id,
                                                                        const TriggerFiringReport& report,
                                                                        std::stop_token stop) {
    if (!gate_open()) return {};
    const std::string url = fmt::format("{}/api/triggers/{}/firings", config_.url, trigger_id);
    logger()->debug("Reporting trigger firing to dashboard: {}", loggable_url(url));
    const auto sent = send(HttpMethod::Post, url, dump_compact(to_json(report)), true, false, stop);
    if (!sent)
        return std::unexpected(fmt::format("Failed to report trigger firing: {}", sent.error().message));
    if (is_success(sent->status)) return {};
    if (sent->status == 401) {
        logger()->warn("Unauthorized to report trigger firing - invalid API key");
        return std::unexpected(std::string("Unauthorized"));
    }
    const std::string text =
        fmt::format("Failed to report trigger firing: {}", platform::http_status_text(sent->status));
    logger()->warn("{}", text);
    return std::unexpected(text);
}

}  // namespace kestrin::dashboard

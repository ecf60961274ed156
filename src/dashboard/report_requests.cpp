// Reports of the dashboard's job runs, transfers and trigger firings.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "dashboard/api_response.hpp"
#include "dashboard/client.hpp"
#include "dashboard/json_text.hpp"
#include "platform/http_status.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"

namespace kestrin::dashboard {
namespace {

// The fixed message of every not_registered error from the create calls.
constexpr std::string_view kNotRegistered = "Dashboard not registered";

// Fetches the dashboard client logger each time; no logger is kept in this file.
auto reports_log() {
    return kestrin::log::get(kestrin::log::target::kDashboardClient);
}

DashboardError failure(DashboardErrorKind kind, std::string message) {
    return DashboardError{kind, std::move(message)};
}

// Used only by the create calls; the update and report calls treat a closed gate as success.
DashboardError not_registered() {
    return failure(DashboardErrorKind::not_registered, std::string(kNotRegistered));
}

// The identifier a create request returns at `path` inside `data`, with `phrase` as the
// template of its failures.
std::expected<std::string, DashboardError> created_id(const std::expected<HttpResponse, SendFailure>& sent,
                                                      std::string_view phrase, std::string_view path,
                                                      std::string_view missing) {
    using enum DashboardErrorKind;
    // `phrase` is a runtime format string with one slot for the cause, e.g. "Failed to create
    // transfer: {}" with cause "timeout" gives "Failed to create transfer: timeout".
    const auto worded = [phrase](std::string_view cause) { return fmt::format(fmt::runtime(phrase), cause); };
    // Checks run in this order: no HTTP answer is send_failed, a non-success status is
    // http_status, a body that cannot be parsed is unreadable, and a refusal in the body is
    // not_found or refused.
    if (!sent) return std::unexpected(failure(send_failed, worded(sent.error().message)));
    if (!platform::is_success_status(sent->status))
        return std::unexpected(failure(http_status, worded(platform::http_status_text(sent->status))));
    // Even a 2xx answer must parse as an ApiResponse; the parser's own message becomes the
    // unreadable error, without the phrase.
    auto answer = ApiResponse::from_response(*sent);
    if (!answer) return std::unexpected(failure(unreadable, std::move(answer.error())));
    if (!answer->success()) {
        const std::string refusal = answer->error();
        // The refusal text alone decides the kind: text that names_unknown_item recognises gives
        // not_found, and any other text gives refused.
        return std::unexpected(failure(names_unknown_item(refusal) ? not_found : refused, worded(refusal)));
    }
    // The id must be a JSON string at `path`; a number, null or missing value gives unreadable
    // with the fixed `missing` text.
    const auto& id = answer->data(path);
    if (!id.is_string()) return std::unexpected(failure(unreadable, std::string(missing)));
    return id.get<std::string>();
}

}  // namespace

std::expected<std::string, DashboardError> DashboardClient::create_job_run(std::string_view job_id,
                                                                           std::stop_token stop) {
    // With the gate closed nothing is sent and the caller gets not_registered.
    if (!gate_open()) return std::unexpected(not_registered());
    // e.g. job "j1" gives "<base>/api/jobs/j1/runs"; job_id is inserted as given, without
    // encoding.
    const std::string url = fmt::format("{}/api/jobs/{}/runs", config_.url, job_id);
    reports_log()->debug("Creating job run for job: {}", job_id);
    // The run is created with no request body; the new run's id must come back in the answer.
    const auto sent = send(HttpMethod::Post, url, std::nullopt, true, true, stop);
    auto id = created_id(sent, "Failed to create job run: {}", "run.id", "Missing run.id in response");
    // Success is logged here; failures go back to the caller unlogged.
    if (id) reports_log()->debug("Job run created: {}", *id);
    return id;
}

std::expected<std::string, DashboardError> DashboardClient::create_transfer(
    const CreateTransferReport& report, std::stop_token stop) {
    if (!gate_open()) return std::unexpected(not_registered());
    const std::string url = fmt::format("{}/api/transfers", config_.url);
    reports_log()->debug("Creating transfer: {} -> {}", report.source, report.destination);
    // The report is serialised into a compact JSON body.
    const auto sent = send(HttpMethod::Post, url, dump_compact(to_json(report)), true, true, stop);
    auto id =
        created_id(sent, "Failed to create transfer: {}", "transfer.id", "Missing transfer.id in response");
    if (id) reports_log()->debug("Transfer created: {}", *id);
    return id;
}

std::expected<void, std::string> DashboardClient::update_job_run(std::string_view job_id,
                                                                 std::string_view run_id,
                                                                 const JobRunUpdate& update,
                                                                 std::stop_token stop) {
    // Unlike the create calls, a closed gate counts as success here, so callers see no error when
    // the dashboard is not registered.
    if (!gate_open()) return {};
    const std::string url = fmt::format("{}/api/jobs/{}/runs/{}", config_.url, job_id, run_id);
    reports_log()->debug("Updating job run {}: {}", run_id, update.status);
    const auto sent = send(HttpMethod::Patch, url, dump_compact(to_json(update)), true, false, stop);
    // Errors here are plain strings, not DashboardError; a failed send is not logged here, while a
    // non-success status is warned below.
    if (!sent) return std::unexpected(fmt::format("Failed to update job run: {}", sent.error().message));
    if (platform::is_success_status(sent->status)) {
        reports_log()->debug("Job run updated: {}", run_id);
        return {};
    }
    // The body of a rejected update is never inspected; only the status text reaches the log and
    // the caller.
    const std::string status = platform::http_status_text(sent->status);
    reports_log()->warn("Failed to update job run {}: {}", run_id, status);
    return std::unexpected(fmt::format("Failed to update job run: {}", status));
}

std::expected<void, std::string> DashboardClient::update_transfer(std::string_view transfer_id,
                                                                  const TransferUpdate& update,
                                                                  std::stop_token stop) {
    if (!gate_open()) return {};
    const std::string url = fmt::format("{}/api/transfers/{}", config_.url, transfer_id);
    reports_log()->debug("Updating transfer {}: {}", transfer_id, debug_quoted(update.status));
    // Same shape as update_job_run: PATCH with a JSON body, and success means any success status.
    const auto sent = send(HttpMethod::Patch, url, dump_compact(to_json(update)), true, false, stop);
    if (!sent) return std::unexpected(fmt::format("Failed to update transfer: {}", sent.error().message));
    if (platform::is_success_status(sent->status)) {
        reports_log()->debug("Transfer updated: {}", transfer_id);
        return {};
    }
    const std::string status = platform::http_status_text(sent->status);
    reports_log()->warn("Failed to update transfer {}: {}", transfer_id, status);
    return std::unexpected(fmt::format("Failed to update transfer: {}", status));
}

std::expected<void, std::string> DashboardClient::report_trigger_firing(std::string_view trigger_id,
                                                                        const TriggerFiringReport& report,
                                                                        std::stop_token stop) {
    if (!gate_open()) return {};
    const std::string url = fmt::format("{}/api/triggers/{}/firings", config_.url, trigger_id);
    // The URL goes through loggable_url, so credentials before an '@' in the authority do not
    // reach the log.
    reports_log()->debug("Reporting trigger firing to dashboard: {}", loggable_url(url));
    const auto sent = send(HttpMethod::Post, url, dump_compact(to_json(report)), true, false, stop);
    if (!sent)
        return std::unexpected(fmt::format("Failed to report trigger firing: {}", sent.error().message));
    // A success returns without a log line, unlike the update calls.
    if (platform::is_success_status(sent->status)) return {};
    // A 401 gets a bare "Unauthorized" result, so callers can tell a bad API key apart from other
    // statuses.
    if (sent->status == 401) {
        reports_log()->warn("Unauthorized to report trigger firing - invalid API key");
        return std::unexpected(std::string("Unauthorized"));
    }
    const std::string text =
        fmt::format("Failed to report trigger firing: {}", platform::http_status_text(sent->status));
    reports_log()->warn("{}", text);
    return std::unexpected(text);
}

}  // namespace kestrin::dashboard

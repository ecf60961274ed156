/*
 * Checks the write side of DashboardClient against FakeDashboard: creating job runs and transfers,
 * patching their progress, and reporting trigger firings. Each test builds clients through the
 * fixture, scripts replies where it needs failures, then inspects dash.requests() for method,
 * target, headers and exact JSON body, and LogCapture for DEBUG and WARN lines. Create calls fail
 * with a DashboardError carrying a message and a kind, while the update and firing calls checked
 * here return plain string errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "dashboard/client.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_capture.hpp"
#include "support.hpp"

namespace kestrin::dashboard::test {
namespace {

using kestrin::testing::FakeDashboard;
using kestrin::testing::LogCapture;
using kestrin::testing::Reply;
using nlohmann::json;

class Reports : public ::testing::Test {
  protected:
    FakeDashboard dash;
    RecordingSleeper sleeper;
    // Every client uses the registered config, so the gate is open and kKey is sent as the API
    // key.
    DashboardClient client() { return make_client(registered_config(dash), quick_options(sleeper)); }
};

TEST_F(Reports, CreateJobRunPostsWithoutABody) {
    LogCapture logs({kTarget});
    auto c = client();
    // The fake's default reply supplies run-1 as the new run's id.
    EXPECT_EQ(c.create_job_run("job-7"), (std::expected<std::string, DashboardError>("run-1")));
    const auto req = dash.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/jobs/job-7/runs");
    EXPECT_EQ(req.header("X-API-Key"), kKey);
    // A POST without a body sends no Content-Type.
    EXPECT_FALSE(req.has_header("Content-Type"));
    EXPECT_EQ(req.body, "");
    EXPECT_EQ(logs.messages(kTarget, "DEBUG"),
              (std::vector<std::string>{"Creating job run for job: job-7", "Job run created: run-1"}));
}

TEST_F(Reports, CreateTransferSendsAbsentCountsAsNull) {
    LogCapture logs({kTarget});
    auto c = client();
    // Absent byte counts are sent as null, not omitted.
    EXPECT_EQ(c.create_transfer({"/src/a.bin", "/dst/a.bin", "local", "queued", std::nullopt, std::nullopt}),
              (std::expected<std::string, DashboardError>("transfer-1")));
    // The largest 64-bit unsigned value must pass through without loss or sign change.
    EXPECT_TRUE(c.create_transfer({"/s", "/d", "sftp", "queued", 18446744073709551615ull, 0}));
    const auto reqs = dash.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/transfers");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // Keys appear in sorted order, independent of field order in the argument.
    EXPECT_EQ(reqs[0].body, R"({"bytesTotal":null,"bytesTransferred":null,"destination":"/dst/a.bin",)"
                            R"("protocol":"local","source":"/src/a.bin","status":"queued"})");
    EXPECT_EQ(reqs[1].body, R"({"bytesTotal":18446744073709551615,"bytesTransferred":0,"destination":"/d",)"
                            R"("protocol":"sftp","source":"/s","status":"queued"})");
    EXPECT_EQ(logs.messages(kTarget, "DEBUG").at(0), "Creating transfer: /src/a.bin -> /dst/a.bin");
    EXPECT_EQ(logs.messages(kTarget, "DEBUG").at(1), "Transfer created: transfer-1");
}

TEST_F(Reports, CreateFailuresHaveTheirTexts) {
    struct Case {
        Reply reply;
        std::string run_error;
        std::string transfer_error;
    } cases[] = {
        {Reply::text(404, "nope"), "Failed to create job run: 404 Not Found",
         "Failed to create transfer: 404 Not Found"},
        {Reply::json(401, {}), "Failed to create job run: 401 Unauthorized",
         "Failed to create transfer: 401 Unauthorized"},
        {Reply::json(200, {{"success", false}}), "Failed to create job run: Unknown error",
         "Failed to create transfer: Unknown error"},
        {Reply::json(200, {{"success", false}, {"error", "Job not found"}}),
         "Failed to create job run: Job not found", "Failed to create transfer: Job not found"},
        {Reply::envelope(json::object()), "Missing run.id in response", "Missing transfer.id in response"},
        {Reply::envelope({{"run", {{"id", 5}}}, {"transfer", {{"id", 5}}}}), "Missing run.id in response",
         "Missing transfer.id in response"},
    };
    // Each reply is scripted for both create paths. Statuses report code and reason but, unlike
    // registration, not the body. A success envelope without a string id fails as missing.
    for (auto& c : cases) {
        dash.clear_requests();
        dash.script("POST", "/api/jobs/j/runs", {c.reply});
        dash.script("POST", "/api/transfers", {c.reply});
        auto cl = client();
        EXPECT_EQ(cl.create_job_run("j").error().message, c.run_error);
        EXPECT_EQ(cl.create_transfer({"/s", "/d", "local", "queued", {}, 0}).error().message,
                  c.transfer_error);
        // Each call sends exactly one request, so two per case means neither retried.
        EXPECT_EQ(dash.request_count(), 2u);
    }
    // Truncated JSON on a 2xx reports the parser's text.
    dash.script("POST", "/api/transfers", {Reply::text(200, "{")});
    const auto r = client().create_transfer({"/s", "/d", "local", "queued", {}, 0});
    EXPECT_TRUE(r.error().message.starts_with("Failed to parse response: [json.exception.parse_error.101]"))
        << r.error().message;
}

// The kind lets a caller tell a job the dashboard does not know from any other failure.
TEST_F(Reports, CreateFailuresHaveTheirKinds) {
    using enum DashboardErrorKind;
    struct Case {
        Reply reply;
        DashboardErrorKind kind;
    } cases[] = {
        {Reply::text(404, "job not found"), http_status},
        {Reply::json(200, {{"success", false}}), refused},
        {Reply::json(200, {{"success", false}, {"error", "Job not found"}}), not_found},
        {Reply::json(200, {{"success", false}, {"error", "job not found"}}), not_found},
        {Reply::json(200, {{"success", false}, {"error", "Not Found"}}), refused},
        {Reply::text(200, "{"), unreadable},
        {Reply::envelope(json::object()), unreadable},
    };
    // A 404 status is http_status, not not_found. Only a success false whose error reads Job not
    // found or job not found gives not_found, so Not Found alone stays refused. Bad JSON and
    // missing ids are unreadable.
    for (auto& c : cases) {
        dash.script("POST", "/api/jobs/j/runs", {c.reply});
        dash.script("POST", "/api/transfers", {c.reply});
        auto cl = client();
        const auto run = cl.create_job_run("j");
        const auto transfer = cl.create_transfer({"/s", "/d", "local", "queued", {}, 0});
        ASSERT_FALSE(run);
        ASSERT_FALSE(transfer);
        EXPECT_EQ(run.error().kind, c.kind) << run.error().message;
        EXPECT_EQ(transfer.error().kind, c.kind) << transfer.error().message;
    }
}

TEST_F(Reports, UpdateJobRunWritesOnlyWhatIsSet) {
    LogCapture logs({kTarget});
    auto c = client();
    // An unset error message or byte count is left out of the PATCH body, whereas create_transfer
    // sends null for its absent counts.
    EXPECT_TRUE(c.update_job_run("j1", "r1", {"completed", std::nullopt, 4096}));
    EXPECT_TRUE(
        c.update_job_run("j1", "r1", {"failed", "Checksum mismatch: expected a, got b", std::nullopt}));
    EXPECT_TRUE(c.update_job_run("j1", "r1", {"failed", "x", 1}));
    EXPECT_TRUE(c.update_job_run("j1", "r1", {"completed", std::nullopt, std::nullopt}));
    const auto reqs = dash.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].method, "PATCH");
    EXPECT_EQ(reqs[0].target, "/api/jobs/j1/runs/r1");
    EXPECT_EQ(reqs[0].header("X-API-Key"), kKey);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, R"({"bytesTransferred":4096,"status":"completed"})");
    EXPECT_EQ(reqs[1].body, R"({"errorMessage":"Checksum mismatch: expected a, got b","status":"failed"})");
    EXPECT_EQ(reqs[2].body, R"({"bytesTransferred":1,"errorMessage":"x","status":"failed"})");
    // With both optional fields unset, only the status remains.
    EXPECT_EQ(reqs[3].body, R"({"status":"completed"})");
    const auto debug = logs.messages(kTarget, "DEBUG");
    EXPECT_EQ(debug.at(0), "Updating job run r1: completed");
    EXPECT_EQ(debug.at(1), "Job run updated: r1");
}

TEST_F(Reports, UpdateTransferKeysInByteOrder) {
    LogCapture logs({kTarget});
    auto c = client();
    // Only status is set; every other field is left at its default and omitted from the body.
    EXPECT_TRUE(c.update_transfer("t-1", {.status = "running"}));

    TransferUpdate full;
    full.status = "completed";
    full.bytes_transferred = 10;
    full.bytes_total = 20;
    full.error_message = "none";
    full.throughput_mbps = 1.5;
    full.latency_ms = 7;
    // NaN and infinity have no JSON form, so both are sent as null, as the expected body shows.
    full.packet_loss_percent = std::numeric_limits<double>::quiet_NaN();
    full.cpu_usage_percent = std::numeric_limits<double>::infinity();
    full.memory_usage_mb = 64;
    // The list keeps its given order, b before a; only object keys are sorted.
    full.optimizations_applied = std::vector<std::string>{"b", "a"};
    full.optimization_rationale = "why";
    // The first entry has no rule, so that key is omitted from its object instead of being sent as
    // null.
    full.manual_overrides =
        std::vector<OptimizationEntry>{{"throttle", "busy", "2025-01-01T00:00:00+00:00", {}},
                                       {"boost", "idle", "2025-01-02T00:00:00+00:00", "r7"}};
    EXPECT_TRUE(c.update_transfer("t-1", full));

    const auto reqs = dash.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "PATCH");
    EXPECT_EQ(reqs[0].target, "/api/transfers/t-1");
    EXPECT_EQ(reqs[0].body, R"({"status":"running"})");
    EXPECT_EQ(
        reqs[1].body,
        R"({"bytesTotal":20,"bytesTransferred":10,"cpuUsagePercent":null,"errorMessage":"none","latencyMs":7,)"
        R"("manualOverrides":[{"action":"throttle","reason":"busy","timestamp":"2025-01-01T00:00:00+00:00"},)"
        R"({"action":"boost","reason":"idle","rule":"r7","timestamp":"2025-01-02T00:00:00+00:00"}],)"
        R"("memoryUsageMb":64,"optimizationRationale":"why","optimizationsApplied":["b","a"],)"
        R"("packetLossPercent":null,"status":"completed","throughputMbps":1.5})");
    const auto debug = logs.messages(kTarget, "DEBUG");
    // The status is logged in its quoted JSON form, unlike the job run log line.
    EXPECT_EQ(debug.at(0), "Updating transfer t-1: \"running\"");
    EXPECT_EQ(debug.at(1), "Transfer updated: t-1");
}

TEST_F(Reports, UpdateFailuresAreSentOnceAndWarned) {
    dash.script("PATCH", "/api/transfers/t-1", {Reply::text(500, "")});
    dash.script("PATCH", "/api/jobs/j/runs/r", {Reply::json(401, {})});
    LogCapture logs;
    auto c = client();
    // Update errors carry only the status, without the body. Each one also logs a WARN that names
    // the id.
    EXPECT_EQ(c.update_transfer("t-1", {.status = "failed"}).error(),
              "Failed to update transfer: 500 Internal Server Error");
    EXPECT_EQ(c.update_job_run("j", "r", {"failed", {}, {}}).error(),
              "Failed to update job run: 401 Unauthorized");
    EXPECT_EQ(logs.messages(kTarget, "WARN"),
              (std::vector<std::string>{"Failed to update transfer t-1: 500 Internal Server Error",
                                        "Failed to update job run r: 401 Unauthorized"}));
    // Each failed update is sent once and not retried.
    EXPECT_EQ(dash.request_count(), 2u);
}

TEST_F(Reports, TriggerFiringKeepsItsFieldOrder) {
    LogCapture logs({kTarget});
    auto c = client();
    // Firing fields follow a fixed field order rather than sorted order, and unset ones are
    // omitted.
    EXPECT_TRUE(c.report_trigger_firing("trig-1", {"/watch/a.csv", {}, {}, {}, "detected", {}}));
    EXPECT_TRUE(
        c.report_trigger_firing("trig-1", {"/watch/b.csv", 1234, "job-1", "run-1", "failed", "boom"}));
    EXPECT_TRUE(
        c.report_trigger_firing("trig-1", {std::string("/watch/\xff\xfe.csv"), 5, {}, {}, "detected", {}}));
    const auto reqs = dash.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/triggers/trig-1/firings");
    EXPECT_EQ(reqs[0].header("X-API-Key"), kKey);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, R"({"matchedFile":"/watch/a.csv","status":"detected"})");
    EXPECT_EQ(reqs[1].body,
              R"({"matchedFile":"/watch/b.csv","fileSize":1234,"jobId":"job-1","jobRunId":"run-1",)"
              R"("status":"failed","errorMessage":"boom"})");
    // Bytes that are not UTF-8 are replaced, not thrown on.
    EXPECT_EQ(
        reqs[2].body,
        "{\"matchedFile\":\"/watch/\xEF\xBF\xBD\xEF\xBF\xBD.csv\",\"fileSize\":5,\"status\":\"detected\"}");
    // Only the first DEBUG line is checked, and it names the full firing URL.
    EXPECT_EQ(logs.messages(kTarget, "DEBUG").at(0),
              "Reporting trigger firing to dashboard: " + dash.url() + "/api/triggers/trig-1/firings");
}

TEST_F(Reports, TriggerFiringFailures) {
    struct Case {
        int status;
        std::string error;
        std::string warn;
    } cases[] = {
        {401, "Unauthorized", "Unauthorized to report trigger firing - invalid API key"},
        {500, "Failed to report trigger firing: 500 Internal Server Error",
         "Failed to report trigger firing: 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        // A 401 yields a bare Unauthorized error with a separate explanatory warning. Other
        // statuses use the same text for both.
        dash.script("POST", "/api/triggers/t/firings", {Reply::text(c.status, "")});
        EXPECT_EQ(client().report_trigger_firing("t", {"/f", 1, {}, {}, "detected", {}}).error(), c.error);
        EXPECT_EQ(logs.messages(kTarget, "WARN"), std::vector<std::string>{c.warn});
    }
}

TEST_F(Reports, GateClosedCreatesFailAndTheRestSucceedWithoutSending) {
    for (auto [key, enabled] :
         {std::pair<std::optional<std::string>, bool>{kKey, false}, {"", true}, {std::nullopt, true}}) {
        DashboardConfig cfg = registered_config(dash);
        cfg.api_key = key;
        cfg.enabled = enabled;
        auto c = make_client(cfg, quick_options(sleeper));
        // All three closed-gate states give the same create error, even the disabled one that has
        // a key.
        EXPECT_EQ(c.create_job_run("j").error().message, "Dashboard not registered");
        EXPECT_EQ(c.create_transfer({"/s", "/d", "local", "queued", {}, {}}).error().message,
                  "Dashboard not registered");
        EXPECT_TRUE(c.update_job_run("j", "r", {"completed", {}, {}}));
        EXPECT_TRUE(c.update_transfer("t", {.status = "completed"}));
        EXPECT_TRUE(c.report_trigger_firing("t", {"/f", {}, {}, {}, "detected", {}}));
    }
    // Across every gate state and every call, nothing reached the server.
    EXPECT_EQ(dash.request_count(), 0u);
}

}  // namespace
}  // namespace kestrin::dashboard::test

// The JSON texts the desktop commands answer with, compared whole.
#include "ui/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "fixtures/sandbox.hpp"
#include "jobs/persistence.hpp"

namespace {

using kestrin::core::JobHooks;
using kestrin::core::TransferRecord;
using kestrin::core::TransferStatus;
using kestrin::jobs::Job;
using kestrin::jobs::JobRun;
using kestrin::jobs::JobRunStatus;
using kestrin::ui::answer_text;
using kestrin::ui::to_json;

Job plain_job() {
    Job job;
    job.id = "5d0c7a7e-3c1a-4f64-9b7e-0a6c2f1d9e11";
    job.name = "backup";
    job.schedule = "0 */5 * * * *";
    job.source = "/data/in";
    job.destination = "/data/out";
    job.protocol = "local";
    job.created_at = "2025-01-31T08:15:02.123+00:00";
    return job;
}

// The job is written to and read back from a real database file in a sandbox, so the encoding is
// checked on what get_job returns rather than on the written value.
TEST(RecordsTest, StoredJobWithoutOptionsEncodesNullsAndAnEmptyCompression) {
    kestrin::testing::Sandbox sandbox;
    auto conn = kestrin::db::open_connection(sandbox.path("agent.db"));
    ASSERT_TRUE(conn.has_value()) << conn.error();
    Job written = plain_job();
    // The expected text shows that these three values do not come back from the stored row:
    // password and compression_level read as null, and compression reads as an empty string rather
    // than null.
    written.password = "secret";
    written.compression = "zip";
    written.compression_level = 4;
    ASSERT_TRUE(kestrin::jobs::persistence::insert_job(conn->get(), written).has_value());
    auto stored = kestrin::jobs::persistence::get_job(conn->get(), written.id);
    ASSERT_TRUE(stored.has_value() && stored->has_value());

    EXPECT_EQ(
        answer_text(to_json(**stored)),
        R"({"id":"5d0c7a7e-3c1a-4f64-9b7e-0a6c2f1d9e11","name":"backup","schedule":"0 */5 * * * *",)"
        R"("source":"/data/in","destination":"/data/out","protocol":"local","enabled":true,)"
        R"("created_at":"2025-01-31T08:15:02.123+00:00","last_run_at":null,"next_run_at":null,)"
        R"("server_job_id":null,"max_retries":3,"retry_backoff_ms":1000,"encryption_enabled":false,)"
        R"("max_bandwidth_mbps":0,"hooks":null,"exclude_patterns":null,"host":null,"port":null,)"
        R"("username":null,"password":null,"private_key_path":null,"compression":"","compression_level":null})");
}

// Every optional is set, so none encodes as null, and the keys must follow the struct's field
// order exactly because the texts are compared whole.
TEST(RecordsTest, JobWithEveryFieldSetEncodesThemInFieldOrder) {
    Job job = plain_job();
    job.enabled = false;
    job.last_run_at = "2025-02-01T00:00:00+00:00";
    job.next_run_at = "2025-02-01T00:05:00+00:00";
    job.server_job_id = "srv-9";
    // Negative retry values and the largest 32-bit unsigned bandwidth, 4294967295, must pass
    // through as written, with no clamping and no sign change.
    job.max_retries = -1;
    job.retry_backoff_ms = -250;
    job.encryption_enabled = true;
    job.max_bandwidth_mbps = 4294967295u;
    // Only pre_transfer is set; the other two hooks still appear as null keys inside the hooks
    // object rather than being left out.
    job.hooks = JobHooks{"echo hi", std::nullopt, std::nullopt};
    job.exclude_patterns = std::vector<std::string>{"*.tmp", "logs/"};
    job.host = "h";
    job.port = 65535;
    job.username = "u";
    job.password = "p";
    job.private_key_path = "/k";
    job.compression = "zip";
    job.compression_level = 9;
    EXPECT_EQ(answer_text(to_json(job)),
              R"({"id":"5d0c7a7e-3c1a-4f64-9b7e-0a6c2f1d9e11","name":"backup","schedule":"0 */5 * * * *",)"
              R"("source":"/data/in","destination":"/data/out","protocol":"local","enabled":false,)"
              R"("created_at":"2025-01-31T08:15:02.123+00:00","last_run_at":"2025-02-01T00:00:00+00:00",)"
              R"("next_run_at":"2025-02-01T00:05:00+00:00","server_job_id":"srv-9","max_retries":-1,)"
              R"("retry_backoff_ms":-250,"encryption_enabled":true,"max_bandwidth_mbps":4294967295,)"
              R"("hooks":{"pre_transfer":"echo hi","post_transfer":null,"on_failure":null},)"
              R"("exclude_patterns":["*.tmp","logs/"],"host":"h","port":65535,"username":"u","password":"p",)"
              R"("private_key_path":"/k","compression":"zip","compression_level":9})");
}

TEST(RecordsTest, JobRunsEncodeTheirStatusAndOptionalTexts) {
    JobRun failed{"r1",
                  "j1",
                  JobRunStatus::failed,
                  "2025-01-01T00:00:00+00:00",
                  "2025-01-01T00:00:03+00:00",
                  "Max retries exceeded"};
    // Unset completion and error texts encode as null, the same as the job's unset optionals.
    JobRun success{"r2",         "j1",        JobRunStatus::success, "2025-01-01T01:00:00+00:00",
                   std::nullopt, std::nullopt};
    EXPECT_EQ(answer_text(to_json(std::vector<JobRun>{failed, success})),
              R"([{"id":"r1","job_id":"j1","status":"failed","started_at":"2025-01-01T00:00:00+00:00",)"
              R"("completed_at":"2025-01-01T00:00:03+00:00","error_message":"Max retries exceeded"},)"
              R"({"id":"r2","job_id":"j1","status":"success","started_at":"2025-01-01T01:00:00+00:00",)"
              R"("completed_at":null,"error_message":null}])");
    // An empty list encodes as [] and not null.
    EXPECT_EQ(answer_text(to_json(std::vector<JobRun>{})), "[]");
}

TEST(RecordsTest, TransferRecordSpellsDeadLetterAsOneWord) {
    TransferRecord record;
    record.id = "0f8e0a56-8f0a-4d8e-9f2a-1b2c3d4e5f60";
    record.source = "/a";
    record.destination = "/b";
    record.protocol = "sftp";
    record.status = TransferStatus::dead_letter;
    record.bytes_transferred = 4096;
    record.created_at = "2025-01-01T00:00:00+00:00";
    record.started_at = "2025-01-01T00:00:01+00:00";
    record.completed_at = "2025-01-01T00:00:09+00:00";
    record.error_message = "Max retries exceeded";
    record.retry_count = 3;
    record.max_bandwidth_mbps = 2;
    record.checkpoint_offset = 4096;
    EXPECT_EQ(
        answer_text(to_json(record)),
        R"({"id":"0f8e0a56-8f0a-4d8e-9f2a-1b2c3d4e5f60","source":"/a","destination":"/b","protocol":"sftp",)"
        R"("status":"deadletter","bytes_total":null,"bytes_transferred":4096,)"
        R"("created_at":"2025-01-01T00:00:00+00:00","started_at":"2025-01-01T00:00:01+00:00",)"
        R"("completed_at":"2025-01-01T00:00:09+00:00","error_message":"Max retries exceeded",)"
        R"("checksum":null,"retry_count":3,"encryption_enabled":false,"max_bandwidth_mbps":2,)"
        R"("chunk_size":10485760,"checkpoint_offset":4096})");

    // The table covers six statuses, and each one is checked through the JSON tree rather than the
    // answer text.
    const std::pair<TransferStatus, const char*> spellings[] = {
        {TransferStatus::queued, "queued"}, {TransferStatus::running, "running"},
        {TransferStatus::paused, "paused"}, {TransferStatus::completed, "completed"},
        {TransferStatus::failed, "failed"}, {TransferStatus::dead_letter, "deadletter"},
    };
    for (const auto& [status, text] : spellings) {
        record.status = status;
        EXPECT_EQ(to_json(record)["status"], text);
    }
}

TEST(RecordsTest, RecordOfANewTransferHasZeroCountsPresentAndNoCheckpoint) {
    const auto record = TransferRecord::from_transfer(kestrin::core::Transfer::create("/a", "/b", "local"));
    const auto json = to_json(record);
    EXPECT_EQ(json["bytes_total"], 0);
    EXPECT_EQ(json["bytes_transferred"], 0);
    EXPECT_EQ(json["chunk_size"], 10485760);
    EXPECT_TRUE(json["checkpoint_offset"].is_null());
    EXPECT_EQ(json["status"], "queued");
}

TEST(RecordsTest, OptionalAnswerIsTheRecordOrNull) {
    // An empty optional answers with the bare text null, not an empty object.
    EXPECT_EQ(answer_text(to_json(std::optional<TransferRecord>{})), "null");
    TransferRecord record;
    record.id = "x";
    EXPECT_EQ(to_json(std::optional<TransferRecord>(record))["id"], "x");
}

TEST(RecordsTest, StatusRecordsKeepTheirKeyOrder) {
    // The values are positional and map in order to total, queued, running, paused, completed,
    // failed and dead_letter.
    kestrin::core::TransferStats stats{7, 1, 2, 1, 2, 1, 0};
    EXPECT_EQ(answer_text(to_json(stats)),
              R"({"total":7,"queued":1,"running":2,"paused":1,"completed":2,"failed":1,"dead_letter":0})");
    EXPECT_EQ(answer_text(to_json(kestrin::ui::DashboardStatus{"http://localhost:3001", true, false, true})),
              R"({"url":"http://localhost:3001","has_api_key":true,"enabled":false,"is_registered":true})");
    EXPECT_EQ(answer_text(to_json(kestrin::ui::TelemetryStatus{false, "https://telemetry.example.test/v1"})),
              R"({"enabled":false,"endpoint":"https://telemetry.example.test/v1"})");
    EXPECT_EQ(answer_text(to_json(kestrin::ui::RegistrationResult{"agent-42", true})),
              R"({"agent_id":"agent-42","success":true})");
}

TEST(RecordsTest, TextsUseTheStandardEscapes) {
    JobRun run{"r\"1\\", "j\n1", JobRunStatus::failed, "t\x01", std::nullopt, "caf\xc3\xa9 / \xff"};
    EXPECT_EQ(answer_text(to_json(run)),
              "{\"id\":\"r\\\"1\\\\\",\"job_id\":\"j\\n1\",\"status\":\"failed\",\"started_at\":\"t\\u0001\","
              "\"completed_at\":null,\"error_message\":\"caf\xc3\xa9 / \xef\xbf\xbd\"}");
}

// The lists write their rows' text straight into the answer; it is the text the JSON tree gives,
// whatever the rows hold.
TEST(RecordsTest, RowsWrittenStraightIntoTheAnswerReadAsTheirJsonTreeDoes) {
    // The texts cover the empty string, the named escapes, and control bytes including an embedded
    // NUL. They also cover valid multibyte UTF-8, invalid, overlong, surrogate and out-of-range
    // sequences, and sequences cut short at the end or before ASCII. The NUL text passes an
    // explicit length, sizeof minus one for the literal's own terminator, so the \0 does not end
    // it. The cut-then-ASCII text is split into two literals so that \x82 does not absorb the hex
    // digit A.
    const std::vector<std::string> texts = {
        "",
        "/plain/path.csv",
        "quote \" backslash \\ slash /",
        "\b\f\n\r\t",
        std::string("nul \0 and \x01 \x1f \x7f", sizeof("nul \0 and \x01 \x1f \x7f") - 1),
        "caf\xc3\xa9 \xe2\x80\xae \xf0\x9f\x8f\xb4 \xf3\xa0\x80\xa0",
        "lone \xff, \xc0\xaf overlong, \xed\xa0\x80 surrogate, \xf4\x90\x80\x80 too high",
        "cut \xe2\x82",
        "cut then ASCII \xe2\x82"
        "A and \xf0\x9f\x98",
        "\xc3",
        "\x80\x80",
    };
    // Each text goes into several string fields of both record types, so the direct writer and the
    // tree must agree on every field kind.
    for (const auto& text : texts) {
        TransferRecord record;
        record.id = text;
        record.source = text;
        record.error_message = text;
        // These values check the numeric paths of the direct writer. They are a negative byte
        // total, an offset of 1099511627776 that needs more than 32 bits, and a bandwidth above
        // the signed 32-bit maximum.
        record.bytes_total = -5;
        record.checkpoint_offset = 1LL << 40;
        record.max_bandwidth_mbps = 4000000000U;
        std::string written;
        kestrin::ui::append_json(written, record);
        // PrintToString shows the offending text in escaped form when the two encodings differ.
        EXPECT_EQ(written, answer_text(to_json(record))) << testing::PrintToString(text);

        Job job = plain_job();
        job.name = text;
        job.exclude_patterns = std::vector<std::string>{text, "*.tmp"};
        // Port and compression level are set so that these optional numbers are written as values
        // rather than null.
        job.port = 2222;
        job.compression_level = 9;
        job.last_run_at = text;
        std::string job_written;
        kestrin::ui::append_json(job_written, job);
        EXPECT_EQ(job_written, answer_text(to_json(job))) << testing::PrintToString(text);
    }
    // Only the pre-transfer hook is set, and it holds quotes, so the direct writer must escape
    // inside the nested hooks object and write null for its other two members.
    Job hooked = plain_job();
    hooked.hooks = JobHooks{};
    hooked.hooks->pre_transfer = "echo \"pre\"";
    std::string written;
    kestrin::ui::append_json(written, hooked);
    EXPECT_EQ(written, answer_text(to_json(hooked)));
}

}  // namespace

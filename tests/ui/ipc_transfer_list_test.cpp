// Listing the transfers table and creating transfers through the dispatch.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "db/sql_rows.hpp"
#include "db/statement.hpp"
#include "fixtures/log_capture.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "ui/ipc_support.hpp"

namespace kestrin::ui::ipc_test {
namespace {

using nlohmann::json;

// Creates transfers through create_transfer and prepares rows in agent.db directly, for the
// listing tests.
class TransferListTest : public IpcTest {
  protected:
    // Extra keys overwrite or add fields of the default request, which is wrapped under "req" as
    // the command takes it. For example {"protocol":"carrier-pigeon"} replaces "local" and keeps
    // source and destination.
    json request(json extra = json::object()) {
        json req = {{"source", "/data/in.csv"}, {"destination", "/data/out.csv"}, {"protocol", "local"}};
        for (auto& [k, v] : extra.items()) req[k] = v;
        return {{"req", req}};
    }
    // A successful answer is a JSON string holding the new id, so parsing removes the quotes. A
    // failed one has already added a failure and yields "".
    std::string create(const json& args) {
        const Answer answer = call("create_transfer", args);
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.ok ? json::parse(answer.text).get<std::string>() : "";
    }
    // Runs one or more statements on one connection of the test's own.
    void run_sql(const std::string& sql) {
        // open_db creates and migrates the database, so the transfers table exists even before any
        // command has run.
        auto conn = open_db();
        char* message = nullptr;
        // Every statement in sql runs in order; on an error SQLite allocates message, and it stays
        // nullptr otherwise.
        const int rc = sqlite3_exec(conn.get(), sql.c_str(), nullptr, nullptr, &message);
        EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in " << sql;
        // sqlite3_free does nothing with nullptr, so the message is freed on both paths.
        sqlite3_free(message);
    }
};

// An empty table answers "[]" and still logs both lines, with a count of 0.
TEST_F(TransferListTest, AnEmptyTableListsAsAnEmptyList) {
    testing::LogCapture logs;
    EXPECT_EQ(call("list_transfers"), ok("[]"));
    EXPECT_EQ(logs.messages(kCommands),
              (std::vector<std::string>{"Listing all transfers", "Retrieved 0 transfers from database"}));
}

TEST_F(TransferListTest, ACreatedTransferIsStoredQueuedAndListed) {
    testing::LogCapture logs;
    const std::string id = create(request());
    // Parsing the id and printing it back gives the same text, so the answer uses the canonical
    // form.
    ASSERT_TRUE(platform::Uuid::parse(id).has_value());
    EXPECT_EQ(platform::Uuid::parse(id)->to_string(), id);
    EXPECT_EQ(logs.messages(kCommands),
              (std::vector<std::string>{"Creating transfer: /data/in.csv -> /data/out.csv",
                                        "Transfer created successfully: " + id}));

    // The queue holds the new transfer as queued, and compress is false when the request leaves it
    // out.
    const auto held = state->queue.get_transfer(*platform::Uuid::parse(id));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->status, core::TransferStatus::queued);
    EXPECT_FALSE(held->compress);

    const Answer listed = call("list_transfers");
    ASSERT_TRUE(listed.ok) << listed.text;
    const json rows = json::parse(listed.text);
    ASSERT_EQ(rows.size(), 1U);
    // The answer's key order is fixed, so the whole text is compared. The defaults are 0 bytes,
    // bandwidth 0, chunk_size 10485760, retry_count 0, and null for the times, error, checksum and
    // offset. created_at comes from the queue's copy, so queue and row carry the same time.
    EXPECT_EQ(
        listed.text,
        R"([{"id":")" + id +
            R"(","source":"/data/in.csv","destination":"/data/out.csv","protocol":"local",)"
            R"("status":"queued","bytes_total":0,"bytes_transferred":0,"created_at":")" +
            held->created_at +
            R"(","started_at":null,"completed_at":null,"error_message":null,"checksum":null,"retry_count":0,)"
            R"("encryption_enabled":false,"max_bandwidth_mbps":0,"chunk_size":10485760,"checkpoint_offset":null}])");
    // sql_rows renders SQL NULL as the text "NULL".
    auto conn = open_db();
    EXPECT_EQ(
        testing::sql_rows(conn.get(), "SELECT status, max_bandwidth_mbps, checkpoint_offset FROM transfers"),
        (std::vector<testing::SqlRow>{{"queued", "0", "NULL"}}));
}

// compression_config is kept only when compress is true and the settings are not null; an absent
// compress counts as false, and its settings are dropped.
TEST_F(TransferListTest, CompressionSettingsFollowTheCompressFlag) {
    const json config = {{"method", "zip"},
                         {"level", 6},
                         {"include_hidden", false},
                         {"follow_symlinks", false},
                         {"max_file_size", 1048576}};
    struct Case {
        const char* name;
        json extra;
        bool compress;
        bool settings;
    };
    const std::vector<Case> cases = {
        {"absent with settings", {{"compression_config", config}}, false, false},
        {"false with settings", {{"compress", false}, {"compression_config", config}}, false, false},
        {"true without settings", {{"compress", true}}, true, false},
        {"true with null settings", {{"compress", true}, {"compression_config", nullptr}}, true, false},
        {"true with settings", {{"compress", true}, {"compression_config", config}}, true, true},
    };
    for (const auto& c : cases) {
        const std::string id = create(request(c.extra));
        const auto held = state->queue.get_transfer(*platform::Uuid::parse(id));
        ASSERT_TRUE(held.has_value()) << c.name;
        EXPECT_EQ(held->compress, c.compress) << c.name;
        EXPECT_EQ(held->compression_config.has_value(), c.settings) << c.name;
    }
    // Settings that cannot be read reject the whole request, named after `req`.
    EXPECT_EQ(
        call("create_transfer", request({{"compress", true}, {"compression_config", {{"level", "Best"}}}})),
        error("invalid args `req` for command `create_transfer`: data did not match any variant of untagged "
              "enum CompressionLevel"));
    // Five cases stored five transfers, so the refused request queued nothing.
    EXPECT_EQ(state->queue.transfer_stats().total, cases.size());
}

TEST_F(TransferListTest, RequestsAreTakenAsGiven) {
    // No protocol check here, and the same request twice makes two transfers.
    const std::string first = create(request({{"protocol", "carrier-pigeon"}}));
    // The unknown key "colour" is accepted as well.
    const std::string second = create(request({{"protocol", "carrier-pigeon"}, {"colour", "red"}}));
    EXPECT_NE(first, second);
    EXPECT_EQ(state->queue.transfer_stats().queued, 2U);
    const json rows = json::parse(call("list_transfers").text);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0]["protocol"], "carrier-pigeon");
}

// The rows go in out of date order: a in January, c in March... b in March, c in February. The
// list sorts them b, c, a by created_at. Each row exercises another reading: a NULL bytes_total, a
// non-zero encryption_enabled of 5 read as true, and a bandwidth of 4294967295, the largest value
// the failure cases leave accepted.
TEST_F(TransferListTest, RowsListNewestFirstWithTheirStatusRead) {
    run_sql(
        "INSERT INTO transfers (id, source, destination, protocol, status, created_at, bytes_total, "
        "retry_count, encryption_enabled, max_bandwidth_mbps, checkpoint_offset, started_at, error_message) "
        "VALUES ('a', '/s', '/d', 'sftp', 'dead_letter', '2025-01-01T00:00:00+00:00', NULL, 2, 5, "
        "4294967295, "
        "512, '2025-01-01T00:00:01+00:00', 'boom'),"
        "('b', '/s', '/d', 'ftp', 'stalled', '2025-03-01T00:00:00+00:00', 7, 0, 0, 0, NULL, NULL, NULL),"
        "('c', '/s', '/d', 'local', 'paused', '2025-02-01T00:00:00+00:00', 9, 0, 0, 3, NULL, NULL, NULL)");
    const Answer answer = call("list_transfers");
    ASSERT_TRUE(answer.ok) << answer.text;
    // ordered_json keeps the answer's key order, so dump() compares the field order as well as the
    // values.
    const auto rows = nlohmann::ordered_json::parse(answer.text);
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0]["id"], "b");
    // The text "stalled" names no status.
    EXPECT_EQ(rows[0]["status"], "queued");  // a text that names no status
    EXPECT_EQ(rows[1]["id"], "c");
    EXPECT_EQ(rows[1]["status"], "paused");
    EXPECT_EQ(rows[1]["max_bandwidth_mbps"], 3);
    // The dead_letter status text is listed as "deadletter".
    EXPECT_EQ(rows[2].dump(),
              R"({"id":"a","source":"/s","destination":"/d","protocol":"sftp","status":"deadletter",)"
              R"("bytes_total":null,"bytes_transferred":null,"created_at":"2025-01-01T00:00:00+00:00",)"
              R"("started_at":"2025-01-01T00:00:01+00:00","completed_at":null,"error_message":"boom",)"
              R"("checksum":null,"retry_count":2,"encryption_enabled":true,"max_bandwidth_mbps":4294967295,)"
              R"("chunk_size":10485760,"checkpoint_offset":512})");
}

// Each case puts one value into the row 'bad', which is newer and so listed first. The whole
// command then fails with "Failed to collect transfers: " instead of skipping the row. Values past
// the integer ranges, texts or reals in integer columns, and blobs in text columns all count as
// unreadable.
TEST_F(TransferListTest, ARowThatCannotBeMappedFailsTheWholeList) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"retry_count", "3000000000"},        {"retry_count", "-2147483649"},
        {"bytes_total", "'a text'"},          {"bytes_transferred", "1.5"},
        {"max_bandwidth_mbps", "4294967296"}, {"max_bandwidth_mbps", "-1"},
        {"checkpoint_offset", "x'00'"},       {"created_at", "x'32'"},
        {"source", "CAST(x'ff' AS TEXT)"},    {"started_at", "x'31'"},
        {"encryption_enabled", "'yes'"},      {"status", "x'71'"},
    };
    for (const auto& [column, value] : cases) {
        // Emptying the table first gives every case the same two rows.
        run_sql(std::string("DELETE FROM transfers; ") +
                "INSERT INTO transfers (id, source, destination, protocol, status, created_at) VALUES "
                "('good', '/s', '/d', 'local', 'queued', '2025-01-01T00:00:00+00:00'), "
                "('bad', '/s', '/d', 'local', 'queued', '2030-01-01T00:00:00+00:00'); "
                "UPDATE transfers SET " +
                column + " = " + value + " WHERE id = 'bad'");
        const Answer answer = call("list_transfers");
        EXPECT_FALSE(answer.ok) << column << " = " << value << ": " << answer.text;
        EXPECT_TRUE(answer.text.starts_with("Failed to collect transfers: ")) << answer.text;
    }
}

// The list is newest first by the time its created_at names, whatever offset it is written
// with, as the page orders it; a sub-millisecond difference and an unreadable time fall back to
// the text, newest first, and unreadable times come last.
TEST_F(TransferListTest, TheListIsNewestFirstByTimeValueWhateverTheOffset) {
    // In UTC, minus-23 is 22:00 and the newest, then z-12 at 12:00:00.5, plus-14 at 11:00 and
    // utc-10 at 10:00. The two sub-ms rows are equal to the millisecond, so the text puts .0009
    // before .0001. The unreadable times come last, ordered by text newest first: "not a time"
    // before "2026-12-31 10:00:00".
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"utc-10", "2026-12-01T10:00:00+00:00"},
        {"minus-23", "2026-11-30T23:00:00-23:00"},  // 2026-12-01T22:00Z: the newest
        {"z-12", "2026-12-01T12:00:00.500Z"},
        {"plus-14", "2026-12-02T01:00:00+14:00"},  // 2026-12-01T11:00Z
        {"sub-ms-a", "2026-12-01T11:30:00.0001+00:00"},
        {"sub-ms-b", "2026-12-01T11:30:00.0009+00:00"},
        {"no-offset", "2026-12-31 10:00:00"},
        {"words", "not a time"},
    };
    std::string sql;
    // The ids and times are spliced into the SQL, and none of them contains a quote.
    for (const auto& [id, at] : rows)
        sql += "INSERT INTO transfers (id, source, destination, protocol, status, created_at) VALUES ('" +
               id + "', '/s', '/d', 'local', 'completed', '" + at + "');";
    run_sql(sql);
    const Answer answer = call("list_transfers");
    ASSERT_TRUE(answer.ok) << answer.text;
    std::vector<std::string> order;
    for (const auto& row : json::parse(answer.text)) order.push_back(row["id"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"minus-23", "z-12", "sub-ms-b", "sub-ms-a", "plus-14",
                                               "utc-10", "words", "no-offset"}));
}

// A long list hands its newest rows on ahead of its answer, once, and the answer is still the
// whole list, or its error when a later row cannot be read; a short list hands nothing on.
TEST_F(TransferListTest, ALongListHandsItsFirstRowsOnBeforeItsWholeAnswer) {
    struct Case {
        const char* what;
        int rows;
        int path_length;
        bool broken_last;  // the oldest row cannot be read
        bool head;
        bool large_rows = false;  // the first rows are bounded by their bytes, not their count
    };
    // The cases vary the count and the size of rows: 150 short rows send no head, and neither does
    // one row fewer than kListHeadRows of 4000-character paths. Rows of 20000 characters make the
    // head stop on bytes. At 270000 characters, even one row is past the bound, so no head is
    // sent.
    const Case cases[] = {
        {"a short list", 150, 10, false, false},
        {"fewer rows than the first rows, however long", static_cast<int>(kListHeadRows) - 1, 4000, false,
         false},
        {"a long list", 1000, 400, false, true},
        {"a long list whose oldest row is broken", 1000, 400, true, true},
        {"a long list of large rows", 120, 20000, false, true, true},
        {"a long list whose first row alone is past the bound", 101, 270000, false, false},
    };
    for (const auto& c : cases) {
        // The recursive CTE makes rows 1 to rows. Each source is path_length '0' characters from
        // hex(zeroblob) plus "-i", and each created_at is one second after the last from
        // 1700000000, so id-<rows> is the newest.
        run_sql(
            "DELETE FROM transfers; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i "
            "< " +
            std::to_string(c.rows) +
            ") INSERT INTO transfers (id, source, destination, protocol, status, created_at) "
            "SELECT 'id-' || i, '/data/' || substr(hex(zeroblob(" +
            std::to_string(c.path_length) + ")), 1, " + std::to_string(c.path_length) +
            ") || '-' || i, '/d', 'local', 'completed', "
            "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i, 'unixepoch') FROM n");
        // id-1 is the oldest row and so the last listed, after any head has gone; its out-of-range
        // retry_count makes mapping fail.
        if (c.broken_last) run_sql("UPDATE transfers SET retry_count = 3000000000 WHERE id = 'id-1'");
        std::mutex mutex;
        std::vector<std::string> order;
        std::string head;
        auto pending = std::make_shared<PendingCall>();
        // The second callback receives the head. Both callbacks may run on another thread, so they
        // record into order under mutex, and the reply callback owns a copy of pending.
        ASSERT_TRUE(invoke_handler(
            "list_transfers", "{}", state, app,
            [&, pending](bool ok, std::string text) {
                {
                    const std::lock_guard lock(mutex);
                    order.emplace_back("answer");
                }
                pending->settle(ok, std::move(text));
            },
            [&](std::string text) {
                const std::lock_guard lock(mutex);
                order.emplace_back("head");
                head = std::move(text);
            }));
        const auto answer = pending->wait();
        ASSERT_TRUE(answer.has_value()) << c.what;
        // Locking after the answer arrived reads order and head as the callbacks left them.
        const std::lock_guard lock(mutex);
        const std::vector<std::string> expected_order =
            c.head ? std::vector<std::string>{"head", "answer"} : std::vector<std::string>{"answer"};
        // The head comes at most once and always before the answer.
        EXPECT_EQ(order, expected_order) << c.what;
        // A broken oldest row still lets the head go out, yet the answer is an error.
        if (c.broken_last) {
            EXPECT_FALSE(answer->ok) << c.what;
            EXPECT_TRUE(answer->text.starts_with("Failed to collect transfers: ")) << answer->text;
            continue;
        }
        ASSERT_TRUE(answer->ok) << c.what << ": " << answer->text;
        const auto rows = nlohmann::ordered_json::parse(answer->text);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.rows)) << c.what;
        if (!c.head) continue;
        const auto first = nlohmann::ordered_json::parse(head);
        // The head's JSON text stays within kListHeadMaxBytes.
        EXPECT_LE(head.size(), kListHeadMaxBytes) << c.what;
        if (c.large_rows) {
            // As many rows as fit: one more would pass the bound.
            ASSERT_GT(first.size(), 0u) << c.what;
            ASSERT_LT(first.size(), kListHeadRows) << c.what;
            // The next row's text, plus 1 for its comma, would carry the head past the bound, so
            // the head holds as many rows as fit.
            EXPECT_GT(head.size() + 1 + rows[first.size()].dump().size(), kListHeadMaxBytes) << c.what;
        } else {
            // Small rows fill the head up to its row count.
            ASSERT_EQ(first.size(), kListHeadRows) << c.what;
        }
        // The head rows equal the first rows of the full answer, in the same order and with the
        // same fields.
        for (std::size_t i = 0; i < first.size(); ++i)
            EXPECT_EQ(first[i], rows[i]) << c.what << ", row " << i;
        EXPECT_EQ(first[0]["id"], "id-" + std::to_string(c.rows)) << "newest first";
    }
}

// The trigger aborts every insert, and its message reaches both the answer ("Failed to save
// transfer: ") and the error log line.
TEST_F(TransferListTest, AFailedInsertStoresAndQueuesNothing) {
    run_sql(
        "CREATE TRIGGER refuse BEFORE INSERT ON transfers BEGIN SELECT RAISE(ABORT, 'inserts are refused'); "
        "END");
    testing::LogCapture logs;
    EXPECT_EQ(call("create_transfer", request()), error("Failed to save transfer: inserts are refused"));
    EXPECT_EQ(logs.messages(kCommands, "ERROR"),
              std::vector<std::string>{"Failed to insert transfer into database: inserts are refused"});
    // Nothing is queued when the insert fails.
    EXPECT_EQ(state->queue.transfer_stats().total, 0U);
}

TEST_F(TransferListTest, ADatabaseThatCannotBeOpenedFailsBothCommands) {
    // The blocking file makes the data folder impossible to create, for both commands.
    app = unopenable_app(sandbox);
    for (const char* command : {"list_transfers", "create_transfer"}) {
        // list_transfers gets the create arguments too; both answers carry the connection error
        // wrapped around the directory error.
        const Answer answer = call(command, request());
        EXPECT_FALSE(answer.ok);
        EXPECT_TRUE(answer.text.starts_with(
            "Failed to get database connection: Failed to create database directory: "))
            << answer.text;
    }
    // No transfer was queued for the create that could not reach the database.
    EXPECT_EQ(state->queue.transfer_stats().total, 0U);
}

}  // namespace
}  // namespace kestrin::ui::ipc_test

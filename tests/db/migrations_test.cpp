// The schema of agent.db: a fresh file, a reopened one, every older layout the
// migration sequence knows of, and files the sequence must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/sql_rows.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"

namespace {

using kestrin::db::open_connection;
using kestrin::testing::LogCapture;
using kestrin::testing::SandboxTest;
using kestrin::testing::sql_column;
using kestrin::testing::sql_exec;
using kestrin::testing::sql_rows;
using kestrin::testing::SqlRow;

// Log target of the migration sequence's own lines. The tests read it apart from
// "kestrin_agent::db", which they expect to carry only the "Opening database connection" line, so
// the step lines are counted here alone.
constexpr const char* kMigrationsTarget = "kestrin_agent::db::migrations";

// Every line of a successful run on a file the sequence creates (step 16 adds nothing).
const std::vector<std::string> kFreshLines = {
    "Running database migrations",
    "Created transfers table",
    "Created jobs table",
    "Created job_runs table",
    "Added retry configuration to jobs table",
    "Added encryption_enabled to transfers table",
    "Added encryption_enabled to jobs table",
    "Added max_bandwidth_mbps to transfers table",
    "Added max_bandwidth_mbps to jobs table",
    "Added checkpoint_offset to transfers table",
    "Created settings table",
    "Created index idx_transfers_status",
    "Created index idx_transfers_created_at",
    "Created index idx_job_runs_job_id",
    "Added SFTP/FTP credential columns to jobs table",
    "Added exclude_patterns column to jobs table",
    "Created triggers table",
    "Created trigger_firings table",
    "Created indexes for trigger_firings table",
    "Database migrations completed successfully",
};

// Returns the expected lines for a file that lacked server_job_id: the same 20 lines with "Added
// server_job_id column to jobs table" put right after the idx_job_runs_job_id line. For
// kFreshLines that line sits at index 13, so the new one lands at index 14, before the credential
// line, giving 21 lines. Only kFreshLines is passed, and it holds the anchor line.
std::vector<std::string> with_server_job_id_line(std::vector<std::string> lines) {
    auto at = std::find(lines.begin(), lines.end(), "Created index idx_job_runs_job_id");
    lines.insert(at + 1, "Added server_job_id column to jobs table");
    return lines;
}

// Names of every object of `type` in sqlite_master, sorted by name so results do not depend on
// creation order. Names starting sqlite_ are left out, so internal objects (such as the indexes
// SQLite makes for PRIMARY KEY columns) never count toward the index totals. `type` is put into
// the SQL text; only the literals "table" and "index" are passed.
std::vector<std::string> names_of(sqlite3* db, const std::string& type) {
    return sql_column(db, "SELECT name FROM sqlite_master WHERE type = '" + type +
                              "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

// Columns in cid order, the physical order of the table. Columns added by ALTER TABLE come last,
// so two files with the same columns can list them differently. The upgrade test therefore
// compares column_shapes, not this.
std::vector<std::string> column_names(sqlite3* db, const std::string& table) {
    return sql_column(db, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// Name, type, NOT NULL, default and key of every column, sorted by name: equal
// for two files whose columns differ only in their physical order.
std::vector<SqlRow> column_shapes(sqlite3* db, const std::string& table) {
    // notnull is quoted because it is a keyword in SQLite. Through sql_rows, a column without a
    // default shows dflt_value as the text "NULL".
    return sql_rows(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table +
                            "') ORDER BY name");
}

// The six tables in name order, matching names_of's ORDER BY. reference_shapes and the upgrade
// loop index this list the same way, so reference[t] belongs to kTables[t].
const std::vector<std::string> kTables = {"job_runs",        "jobs",    "settings", "transfers",
                                          "trigger_firings", "triggers"};

class MigrationsTest : public SandboxTest {};

// The path's two parent folders do not exist yet. The opening must make both of them, and the end
// of the test checks their modes.
TEST_F(MigrationsTest, FreshFileGetsSixTablesFiveIndexesAndPrivateModes) {
    LogCapture logs;
    const auto path = sandbox.path("data/deeper/agent.db");
    auto conn = open_connection(path);
    ASSERT_TRUE(conn.has_value()) << conn.error();

    EXPECT_EQ(names_of(conn->get(), "table"), kTables);
    EXPECT_EQ(
        names_of(conn->get(), "index"),
        (std::vector<std::string>{"idx_job_runs_job_id", "idx_transfers_created_at", "idx_transfers_status",
                                  "idx_trigger_firings_fired_at", "idx_trigger_firings_trigger_id"}));
    // Columns that the migration adds come after retry_count, in the order of the steps:
    // encryption, bandwidth, checkpoint.
    EXPECT_EQ(column_names(conn->get(), "transfers"),
              (std::vector<std::string>{"id", "source", "destination", "protocol", "status", "bytes_total",
                                        "bytes_transferred", "created_at", "started_at", "completed_at",
                                        "error_message", "checksum", "retry_count", "encryption_enabled",
                                        "max_bandwidth_mbps", "checkpoint_offset"}));
    // Twenty-two columns. server_job_id sits among the created columns, before max_retries,
    // because the current CREATE statement already has it. The columns that later steps add follow
    // in step order.
    EXPECT_EQ(column_names(conn->get(), "jobs"), (std::vector<std::string>{"id",
                                                                           "name",
                                                                           "schedule",
                                                                           "source",
                                                                           "destination",
                                                                           "protocol",
                                                                           "enabled",
                                                                           "created_at",
                                                                           "last_run_at",
                                                                           "next_run_at",
                                                                           "encryption_enabled",
                                                                           "server_job_id",
                                                                           "max_retries",
                                                                           "retry_backoff_ms",
                                                                           "hooks",
                                                                           "max_bandwidth_mbps",
                                                                           "host",
                                                                           "port",
                                                                           "username",
                                                                           "private_key_path",
                                                                           "exclude_patterns",
                                                                           "run_claimed_at"}));
    EXPECT_EQ(column_names(conn->get(), "triggers"),
              (std::vector<std::string>{"id", "name", "watch_dir", "glob_pattern", "exclude_patterns",
                                        "destination_template", "debounce_ms", "enabled", "protocol",
                                        "created_at", "updated_at", "server_trigger_id", "host", "port",
                                        "username", "private_key_path"}));
    EXPECT_EQ(column_names(conn->get(), "trigger_firings"),
              (std::vector<std::string>{"id", "trigger_id", "file_path", "destination_path", "transfer_id",
                                        "fired_at", "error_message"}));
    EXPECT_EQ(
        column_names(conn->get(), "job_runs"),
        (std::vector<std::string>{"id", "job_id", "status", "started_at", "completed_at", "error_message"}));
    EXPECT_EQ(column_names(conn->get(), "settings"), (std::vector<std::string>{"key", "value"}));
    // The sequence creates the settings table but puts no keys in it.
    EXPECT_TRUE(sql_rows(conn->get(), "SELECT * FROM settings").empty());

    // The db target carries exactly one line, naming the full path that was opened.
    EXPECT_EQ(logs.messages("kestrin_agent::db"),
              std::vector<std::string>{"Opening database connection at " + path.string()});
    EXPECT_EQ(logs.messages(kMigrationsTarget), kFreshLines);
    // Every captured line on every target is INFO, so a fresh run logs no warning or error.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.level, "INFO") << line.message;

    namespace fs = std::filesystem;
    // Masking with perms::all keeps only the permission bits, so the file must be exactly 0600.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Both folders the opening made must be 0700. The sandbox root above them is not checked.
    for (const auto& dir : {sandbox.path("data"), sandbox.path("data/deeper")}) {
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
    }
}

TEST_F(MigrationsTest, ReopeningChangesNothingAndLogsTheSameLines) {
    const auto path = sandbox.path("agent.db");
    std::vector<SqlRow> schema_before;
    {
        // The first connection lives only in this block, so it is closed before the second
        // opening.
        auto conn = open_connection(path);
        ASSERT_TRUE(conn.has_value()) << conn.error();
        // A row is inserted so that the reopening can be seen to keep data, not just the schema.
        sql_exec(conn->get(),
                 "INSERT INTO jobs (id, name, schedule, source, destination, protocol, created_at) "
                 "VALUES ('j1', 'n', '* * * * *', '/a', '/b', 'local', '2025-01-01T00:00:00+00:00')");
        schema_before = sql_rows(conn->get(), "SELECT type, name, sql FROM sqlite_master ORDER BY name");
    }
    LogCapture logs;
    auto conn = open_connection(path);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    // Whole sqlite_master rows, including each object's SQL text, must match. The second run
    // recreated and altered nothing.
    EXPECT_EQ(sql_rows(conn->get(), "SELECT type, name, sql FROM sqlite_master ORDER BY name"),
              schema_before);
    EXPECT_EQ(sql_column(conn->get(), "SELECT id FROM jobs"), std::vector<std::string>{"j1"});
    // The second run logs the same 20 lines as the first. The steps log their lines even when
    // there is nothing left to do, except the server_job_id step.
    EXPECT_EQ(logs.messages(kMigrationsTarget), kFreshLines);
}

// The original layout: transfers without encryption_enabled, jobs with its
// first ten columns, job_runs as today.
constexpr const char* kOriginalLayout = R"sql(
CREATE TABLE transfers (id TEXT PRIMARY KEY, source TEXT NOT NULL, destination TEXT NOT NULL,
  protocol TEXT NOT NULL, status TEXT NOT NULL, bytes_total INTEGER, bytes_transferred INTEGER,
  created_at TEXT NOT NULL, started_at TEXT, completed_at TEXT, error_message TEXT, checksum TEXT,
  retry_count INTEGER NOT NULL DEFAULT 0);
CREATE TABLE jobs (id TEXT PRIMARY KEY, name TEXT NOT NULL, schedule TEXT NOT NULL, source TEXT NOT NULL,
  destination TEXT NOT NULL, protocol TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL, last_run_at TEXT, next_run_at TEXT);
CREATE TABLE job_runs (id TEXT PRIMARY KEY, job_id TEXT NOT NULL, status TEXT NOT NULL,
  started_at TEXT NOT NULL, completed_at TEXT, error_message TEXT,
  FOREIGN KEY(job_id) REFERENCES jobs(id) ON DELETE CASCADE);
)sql";

// What each later layout added to the one before, in the order it happened.
struct LayoutChange {
    // Label used in SCOPED_TRACE for the layout ending with this change.
    const char* name;
    // One or more statements, run together by sql_exec on top of every earlier change.
    const char* sql;
};
// Applied cumulatively onto kOriginalLayout. server_job_id is the seventh entry, so it is present
// once at least seven changes are applied. That is the `applied >= 7` in the upgrade test.
const LayoutChange kLayoutChanges[] = {
    {"retries",
     "ALTER TABLE jobs ADD COLUMN max_retries INTEGER NOT NULL DEFAULT 3;"
     "ALTER TABLE jobs ADD COLUMN retry_backoff_ms INTEGER NOT NULL DEFAULT 1000;"},
    {"hooks", "ALTER TABLE jobs ADD COLUMN hooks TEXT;"},
    {"encryption",
     "ALTER TABLE transfers ADD COLUMN encryption_enabled INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE jobs ADD COLUMN encryption_enabled INTEGER NOT NULL DEFAULT 0;"},
    {"bandwidth",
     "ALTER TABLE transfers ADD COLUMN max_bandwidth_mbps INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE jobs ADD COLUMN max_bandwidth_mbps INTEGER NOT NULL DEFAULT 0;"},
    {"checkpoint", "ALTER TABLE transfers ADD COLUMN checkpoint_offset INTEGER;"},
    {"settings",
     "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
     "CREATE INDEX idx_transfers_status ON transfers(status);"
     "CREATE INDEX idx_transfers_created_at ON transfers(created_at);"
     "CREATE INDEX idx_job_runs_job_id ON job_runs(job_id);"},
    {"server_job_id", "ALTER TABLE jobs ADD COLUMN server_job_id TEXT;"},
    {"credentials",
     "ALTER TABLE jobs ADD COLUMN host TEXT; ALTER TABLE jobs ADD COLUMN port INTEGER;"
     "ALTER TABLE jobs ADD COLUMN username TEXT; ALTER TABLE jobs ADD COLUMN private_key_path TEXT;"},
    {"exclusions", "ALTER TABLE jobs ADD COLUMN exclude_patterns TEXT;"},
    {"runs in flight", "ALTER TABLE jobs ADD COLUMN run_claimed_at TEXT;"},
};

// The reference shapes, taken from a file the sequence created itself.
std::vector<std::vector<SqlRow>> reference_shapes(const std::filesystem::path& path) {
    // The migrated opening on an unused path makes a fresh file. Its shapes serve as the reference
    // that every upgraded file must match.
    auto conn = open_connection(path);
    EXPECT_TRUE(conn.has_value());
    std::vector<std::vector<SqlRow>> out;
    // One entry per table, in kTables order.
    for (const auto& t : kTables) out.push_back(column_shapes(conn->get(), t));
    return out;
}

TEST_F(MigrationsTest, EveryOlderLayoutIsBroughtUpToDate) {
    const auto reference = reference_shapes(sandbox.path("reference.db"));
    const std::size_t n_changes = std::size(kLayoutChanges);
    // applied runs from 0 (original layout only) through all 10 changes: 11 files in all.
    for (std::size_t applied = 0; applied <= n_changes; ++applied) {
        // Named after the last change applied. For example, applied = 7 gives "server_job_id".
        const std::string label = applied == 0 ? "original" : kLayoutChanges[applied - 1].name;
        SCOPED_TRACE("layout up to " + label);
        // Each layout gets its own file, so no run sees another run's tables.
        const auto path = sandbox.path("old-" + std::to_string(applied) + ".db");
        {
            // The plain opening runs no migrations, so the file holds exactly the old layout built
            // below. The block closes this connection before the migrated opening.
            auto conn = kestrin::db::open_plain_connection(path);
            ASSERT_TRUE(conn.has_value()) << conn.error();
            sql_exec(conn->get(), kOriginalLayout);
            for (std::size_t i = 0; i < applied; ++i) sql_exec(conn->get(), kLayoutChanges[i].sql);
            // One row in each old table, so the upgrade can be seen to keep data. The run refers
            // to old-job, which satisfies job_runs' foreign key.
            sql_exec(
                conn->get(),
                "INSERT INTO jobs (id, name, schedule, source, destination, protocol, created_at) "
                "VALUES ('old-job', 'n', '0 * * * *', '/a', '/b', 'local', '2024-01-01T00:00:00+00:00');"
                "INSERT INTO job_runs (id, job_id, status, started_at) "
                "VALUES ('old-run', 'old-job', 'success', '2024-01-01T00:00:01+00:00');"
                "INSERT INTO transfers (id, source, destination, protocol, status, created_at) "
                "VALUES ('old-transfer', '/a', '/b', 'local', 'completed', '2024-01-01T00:00:00+00:00');");
        }
        LogCapture logs;
        auto conn = open_connection(path);
        ASSERT_TRUE(conn.has_value()) << conn.error();

        EXPECT_EQ(names_of(conn->get(), "table"), kTables);
        // There are five indexes whether or not the "settings" change already made three of them.
        EXPECT_EQ(names_of(conn->get(), "index").size(), 5u);
        for (std::size_t t = 0; t < kTables.size(); ++t) {
            // Shapes are sorted by name, so an upgraded jobs table matches the fresh one even
            // though its added columns sit in a different physical order.
            EXPECT_EQ(column_shapes(conn->get(), kTables[t]), reference[t]) << kTables[t];
        }
        // 22, the same count as the fresh file: the upgrade added no columns beyond it.
        EXPECT_EQ(column_names(conn->get(), "jobs").size(), 22u);

        // For applied 0 to 6 the column is missing, so the step adds it and logs the extra line
        // (21 lines). From 7 on it exists, and the lines equal the fresh run's 20. The other
        // "Added" lines appear in both cases.
        const bool had_server_job_id = applied >= 7;
        EXPECT_EQ(logs.messages(kMigrationsTarget),
                  had_server_job_id ? kFreshLines : with_server_job_id_line(kFreshLines));

        // The old rows are kept; columns added to them hold their defaults.
        EXPECT_EQ(
            sql_rows(
                conn->get(),
                "SELECT max_retries, retry_backoff_ms, encryption_enabled, max_bandwidth_mbps, hooks, "
                "server_job_id, host, port, username, private_key_path, exclude_patterns, run_claimed_at "
                "FROM jobs"),
            (std::vector<SqlRow>{
                {"3", "1000", "0", "0", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}}));
        // The old transfer likewise reads 0, 0 and NULL for the columns added to it.
        EXPECT_EQ(sql_rows(conn->get(),
                           "SELECT encryption_enabled, max_bandwidth_mbps, checkpoint_offset FROM transfers"),
                  (std::vector<SqlRow>{{"0", "0", "NULL"}}));
        // The old run survives, still pointing at old-job.
        EXPECT_EQ(sql_column(conn->get(), "SELECT id FROM job_runs"), std::vector<std::string>{"old-run"});
    }
}

// A file made by the current CREATE statements before the later columns were
// added to it (encryption_enabled and server_job_id are already there).
TEST_F(MigrationsTest, LayoutOfTheCurrentCreateStatementsAloneNeedsNoServerJobIdColumn) {
    const auto path = sandbox.path("agent.db");
    {
        auto conn = kestrin::db::open_plain_connection(path);
        ASSERT_TRUE(conn.has_value()) << conn.error();
        // Built with the plain opening, so only these two tables exist and the migration must add
        // everything else.
        sql_exec(conn->get(), R"sql(
CREATE TABLE transfers (id TEXT PRIMARY KEY, source TEXT NOT NULL, destination TEXT NOT NULL,
  protocol TEXT NOT NULL, status TEXT NOT NULL, bytes_total INTEGER, bytes_transferred INTEGER,
  created_at TEXT NOT NULL, started_at TEXT, completed_at TEXT, error_message TEXT, checksum TEXT,
  retry_count INTEGER NOT NULL DEFAULT 0, encryption_enabled INTEGER NOT NULL DEFAULT 0);
CREATE TABLE jobs (id TEXT PRIMARY KEY, name TEXT NOT NULL, schedule TEXT NOT NULL, source TEXT NOT NULL,
  destination TEXT NOT NULL, protocol TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL, last_run_at TEXT, next_run_at TEXT,
  encryption_enabled INTEGER NOT NULL DEFAULT 0, server_job_id TEXT);
)sql");
    }
    LogCapture logs;
    auto conn = open_connection(path);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    // server_job_id is already in jobs, so no extra line is logged and the lines equal the fresh
    // run's.
    EXPECT_EQ(logs.messages(kMigrationsTarget), kFreshLines);
    EXPECT_EQ(names_of(conn->get(), "table"), kTables);
    EXPECT_EQ(column_names(conn->get(), "jobs").size(), 22u);
}

TEST_F(MigrationsTest, FileThatIsNotADatabaseFailsAtTheFirstStep) {
    // 4096 bytes of 'x' make a file without a valid SQLite header.
    const auto path = sandbox.write_file("agent.db", std::string(4096, 'x'));
    LogCapture logs;
    // SQLite reads the file only when the first statement runs. The connection therefore opens,
    // and the failure comes at the first migration step.
    auto conn = open_connection(path);
    ASSERT_FALSE(conn.has_value());
    // SQLite's message, prefixed with "Failed to run migrations: ".
    EXPECT_EQ(conn.error(), "Failed to run migrations: file is not a database");
    // Only the start line is logged: no step line and no completion line.
    EXPECT_EQ(logs.messages(kMigrationsTarget), std::vector<std::string>{"Running database migrations"});
    // The opening line is still logged, because the connection itself was opened before the
    // failure.
    EXPECT_EQ(logs.messages("kestrin_agent::db"),
              std::vector<std::string>{"Opening database connection at " + path.string()});
}

// An ALTER step may pass over only "duplicate column name"; any other error
// stops the sequence instead of reporting a file with missing columns as migrated.
TEST_F(MigrationsTest, AddColumnErrorOtherThanDuplicateColumnStopsTheSequence) {
    const auto path = sandbox.path("agent.db");
    {
        auto conn = kestrin::db::open_plain_connection(path);
        ASSERT_TRUE(conn.has_value()) << conn.error();
        // A view named jobs takes the place of the table.
        sql_exec(conn->get(), "CREATE VIEW jobs AS SELECT 'x' AS id");
    }
    LogCapture logs;
    auto conn = open_connection(path);
    ASSERT_FALSE(conn.has_value());
    // The failure is SQLite's own message from the first ALTER on jobs, the retry step.
    EXPECT_EQ(conn.error(), "Failed to run migrations: Cannot add a column to a view");
    // The jobs create step still logs its line with the view in place. The sequence stops at the
    // step after job_runs, which logs nothing.
    EXPECT_EQ(logs.messages(kMigrationsTarget),
              (std::vector<std::string>{"Running database migrations", "Created transfers table",
                                        "Created jobs table", "Created job_runs table"}));

    // The steps before the failure stay applied and the next opening starts again from the top.
    auto plain = kestrin::db::open_plain_connection(path);
    ASSERT_TRUE(plain.has_value());
    // transfers and job_runs remain from the failed run. jobs is still the view, so it is not
    // listed as a table.
    EXPECT_EQ(names_of(plain->get(), "table"), (std::vector<std::string>{"job_runs", "transfers"}));
}

}  // namespace

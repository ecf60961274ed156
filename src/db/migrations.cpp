/*
 * Brings agent.db's schema to its current layout with a fixed sequence of statements that can be
 * run again on any earlier layout, and derives from the same statements the columns each table has
 * had in every layout. run_migrations runs the steps before the probe, adds server_job_id only
 * when a query naming it cannot be prepared, then runs the steps after it; CREATE steps end the
 * sequence on any error, and ADD COLUMN steps pass over only a duplicate column. lasting_columns
 * builds the current tables in a database in memory and removes every column some step adds.
 */
#include "db/migrations.hpp"

#include <algorithm>
#include <optional>
#include <sstream>
#include <string_view>

#include "db/handles.hpp"
#include "db/statement.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"

namespace kestrin::db::migrations {
namespace {

enum class OnError {
    // The step's error ends the sequence.
    stop,
    // The column is already there: only SQLite's "duplicate column name" error
    // is passed over; any other error ends the sequence, so that a file is never
    // reported up to date while a column is missing.
    ignore_duplicate_column,
};

// One statement of the sequence; its log line is written after the statement succeeds or its
// duplicate column error is passed over, so an ADD COLUMN step's line appears on every run.
struct Step {
    std::string_view sql;
    OnError on_error;
    std::string_view log_line;  // empty: none
};

// The current layout: encryption_enabled is here and is also added by a later step, so on a new
// file that step meets a duplicate column and passes it over.
constexpr std::string_view kCreateTransfers =
    "CREATE TABLE IF NOT EXISTS transfers ("
    "id TEXT PRIMARY KEY, "
    "source TEXT NOT NULL, "
    "destination TEXT NOT NULL, "
    "protocol TEXT NOT NULL, "
    "status TEXT NOT NULL, "
    "bytes_total INTEGER, "
    "bytes_transferred INTEGER, "
    "created_at TEXT NOT NULL, "
    "started_at TEXT, "
    "completed_at TEXT, "
    "error_message TEXT, "
    "checksum TEXT, "
    "retry_count INTEGER NOT NULL DEFAULT 0, "
    "encryption_enabled INTEGER NOT NULL DEFAULT 0)";

// Already has server_job_id, so on a new file the probe finds it and the separate step is not run.
constexpr std::string_view kCreateJobs =
    "CREATE TABLE IF NOT EXISTS jobs ("
    "id TEXT PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "schedule TEXT NOT NULL, "
    "source TEXT NOT NULL, "
    "destination TEXT NOT NULL, "
    "protocol TEXT NOT NULL, "
    "enabled INTEGER NOT NULL DEFAULT 1, "
    "created_at TEXT NOT NULL, "
    "last_run_at TEXT, "
    "next_run_at TEXT, "
    "encryption_enabled INTEGER NOT NULL DEFAULT 0, "
    "server_job_id TEXT)";

// The cascade to job_runs acts only on a connection with foreign keys on, as open_with_settings
// switches them on.
constexpr std::string_view kCreateJobRuns =
    "CREATE TABLE IF NOT EXISTS job_runs ("
    "id TEXT PRIMARY KEY, "
    "job_id TEXT NOT NULL, "
    "status TEXT NOT NULL, "
    "started_at TEXT NOT NULL, "
    "completed_at TEXT, "
    "error_message TEXT, "
    "FOREIGN KEY(job_id) REFERENCES jobs(id) ON DELETE CASCADE)";

constexpr std::string_view kCreateSettings =
    "CREATE TABLE IF NOT EXISTS settings ("
    "key TEXT PRIMARY KEY, "
    "value TEXT NOT NULL)";

// Created after the probe with its connection columns already in place; no step adds columns to it
// later.
constexpr std::string_view kCreateTriggers =
    "CREATE TABLE IF NOT EXISTS triggers ("
    "id TEXT PRIMARY KEY, "
    "name TEXT NOT NULL UNIQUE, "
    "watch_dir TEXT NOT NULL, "
    "glob_pattern TEXT NOT NULL, "
    "exclude_patterns TEXT NOT NULL, "
    "destination_template TEXT NOT NULL, "
    "debounce_ms INTEGER NOT NULL DEFAULT 1000, "
    "enabled INTEGER NOT NULL DEFAULT 1, "
    "protocol TEXT NOT NULL DEFAULT 'local', "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "server_trigger_id TEXT, "
    "host TEXT, "
    "port INTEGER, "
    "username TEXT, "
    "private_key_path TEXT)";

constexpr std::string_view kCreateTriggerFirings =
    "CREATE TABLE IF NOT EXISTS trigger_firings ("
    "id TEXT PRIMARY KEY, "
    "trigger_id TEXT NOT NULL, "
    "file_path TEXT NOT NULL, "
    "destination_path TEXT NOT NULL, "
    "transfer_id TEXT, "
    "fired_at TEXT NOT NULL, "
    "error_message TEXT, "
    "FOREIGN KEY(trigger_id) REFERENCES triggers(id) ON DELETE CASCADE)";

// The first tables, the retry, hook, encryption, bandwidth and checkpoint columns, the
// settings table and the first indexes; the server_job_id probe follows them.
constexpr Step kStepsBeforeProbe[] = {
    {kCreateTransfers, OnError::stop, "Created transfers table"},
    {kCreateJobs, OnError::stop, "Created jobs table"},
    {kCreateJobRuns, OnError::stop, "Created job_runs table"},
    {"ALTER TABLE jobs ADD COLUMN max_retries INTEGER NOT NULL DEFAULT 3", OnError::ignore_duplicate_column,
     ""},
    {"ALTER TABLE jobs ADD COLUMN retry_backoff_ms INTEGER NOT NULL DEFAULT 1000",
     OnError::ignore_duplicate_column, "Added retry configuration to jobs table"},
    {"ALTER TABLE jobs ADD COLUMN hooks TEXT", OnError::ignore_duplicate_column, ""},
    {"ALTER TABLE transfers ADD COLUMN encryption_enabled INTEGER NOT NULL DEFAULT 0",
     OnError::ignore_duplicate_column, "Added encryption_enabled to transfers table"},
    {"ALTER TABLE jobs ADD COLUMN encryption_enabled INTEGER NOT NULL DEFAULT 0",
     OnError::ignore_duplicate_column, "Added encryption_enabled to jobs table"},
    {"ALTER TABLE transfers ADD COLUMN max_bandwidth_mbps INTEGER NOT NULL DEFAULT 0",
     OnError::ignore_duplicate_column, "Added max_bandwidth_mbps to transfers table"},
    {"ALTER TABLE jobs ADD COLUMN max_bandwidth_mbps INTEGER NOT NULL DEFAULT 0",
     OnError::ignore_duplicate_column, "Added max_bandwidth_mbps to jobs table"},
    {"ALTER TABLE transfers ADD COLUMN checkpoint_offset INTEGER", OnError::ignore_duplicate_column,
     "Added checkpoint_offset to transfers table"},
    {kCreateSettings, OnError::stop, "Created settings table"},
    {"CREATE INDEX IF NOT EXISTS idx_transfers_status ON transfers(status)", OnError::stop,
     "Created index idx_transfers_status"},
    {"CREATE INDEX IF NOT EXISTS idx_transfers_created_at ON transfers(created_at)", OnError::stop,
     "Created index idx_transfers_created_at"},
    {"CREATE INDEX IF NOT EXISTS idx_job_runs_job_id ON job_runs(job_id)", OnError::stop,
     "Created index idx_job_runs_job_id"},
};

// After the probe: the connection and exclusion columns of jobs, then the trigger tables
// and their indexes.
constexpr Step kStepsAfterProbe[] = {
    {"ALTER TABLE jobs ADD COLUMN host TEXT", OnError::ignore_duplicate_column, ""},
    {"ALTER TABLE jobs ADD COLUMN port INTEGER", OnError::ignore_duplicate_column, ""},
    {"ALTER TABLE jobs ADD COLUMN username TEXT", OnError::ignore_duplicate_column, ""},
    {"ALTER TABLE jobs ADD COLUMN private_key_path TEXT", OnError::ignore_duplicate_column,
     "Added SFTP/FTP credential columns to jobs table"},
    {"ALTER TABLE jobs ADD COLUMN exclude_patterns TEXT", OnError::ignore_duplicate_column,
     "Added exclude_patterns column to jobs table"},
    {kCreateTriggers, OnError::stop, "Created triggers table"},
    {kCreateTriggerFirings, OnError::stop, "Created trigger_firings table"},
    {"CREATE INDEX IF NOT EXISTS idx_trigger_firings_trigger_id ON trigger_firings(trigger_id)",
     OnError::stop, ""},
    {"CREATE INDEX IF NOT EXISTS idx_trigger_firings_fired_at ON trigger_firings(fired_at)", OnError::stop,
     "Created indexes for trigger_firings table"},
    // A one-shot job's run in flight: set when the run is claimed, cleared when it has ended, so
    // that a start finds the runs a killed agent never finished.
    {"ALTER TABLE jobs ADD COLUMN run_claimed_at TEXT", OnError::ignore_duplicate_column, ""},
};

// SQLite reports a column that is already there as a plain SQLITE_ERROR, the code of
// every other fault too; only its message tells the cause apart.
bool is_duplicate_column(std::string_view error) {
    // The test rests on the error text beginning with SQLite's own message; a text that began
    // otherwise would make an existing column end the sequence.
    return error.starts_with("duplicate column name");
}

std::expected<void, std::string> run_step(sqlite3* conn, const Step& step, spdlog::logger& log) {
    if (auto done = execute(conn, step.sql); !done) {
        // A stop step returns any error; an ignore step returns all but a duplicate column.
        // Example: ALTER TABLE jobs ADD COLUMN hooks TEXT on a file that has hooks fails with
        // "duplicate column name: hooks" and the sequence goes on.
        if (step.on_error == OnError::stop || !is_duplicate_column(done.error())) return done;
    }
    if (!step.log_line.empty()) log.info("{}", step.log_line);
    return {};
}

// Only preparing, never running: a file whose jobs table lacks the column fails here.
bool has_server_job_id_column(sqlite3* conn) {
    // Preparing resolves the column names, so a jobs table without server_job_id fails here; with
    // LIMIT 0 and the statement never stepped, no row is read.
    return Statement::prepare(conn, "SELECT server_job_id FROM jobs LIMIT 0").has_value();
}

// Run only when the probe fails, and any error it gives ends the migrations.
constexpr std::string_view kServerJobIdStep = "ALTER TABLE jobs ADD COLUMN server_job_id TEXT";

// The same CREATE texts the steps run, so lasting_columns reads the layout a new file gets.
constexpr std::string_view kCreateTables[] = {kCreateTransfers, kCreateJobs,     kCreateJobRuns,
                                              kCreateSettings,  kCreateTriggers, kCreateTriggerFirings};

// The table and column an "ALTER TABLE t ADD COLUMN c ..." step adds; none for other steps.
std::optional<std::pair<std::string, std::string>> added_column(std::string_view sql) {
    // Splits on whitespace and compares the first words exactly, so the keywords must be upper
    // case, as in every step here. Example: ALTER TABLE jobs ADD COLUMN hooks TEXT gives jobs and
    // hooks; a CREATE step fails at the first word and gives none.
    std::istringstream words{std::string(sql)};
    std::string alter, table_word, table, add, column_word, column;
    words >> alter >> table_word >> table >> add >> column_word >> column;
    if (alter != "ALTER" || table_word != "TABLE" || add != "ADD" || column_word != "COLUMN")
        return std::nullopt;
    return std::pair{table, column};
}

std::expected<std::vector<std::string>, std::string> columns_of(sqlite3* conn, const std::string& table) {
    auto stmt = Statement::prepare(conn, "SELECT name FROM pragma_table_info(?1)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind(table); !bound) return std::unexpected(std::move(bound.error()));
    std::vector<std::string> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row.error()));
        // step gives false after the last row; the names come in the table's column order.
        if (!*row) return out;
        auto name = stmt->text(0);
        if (!name) return std::unexpected(std::move(name.error()));
        out.push_back(std::move(*name));
    }
}

}  // namespace

std::expected<TableColumns, std::string> lasting_columns() {
    // The CREATE statements are read by SQLite itself, on a database of its own in memory.
    sqlite3* raw = nullptr;
    // A private database in memory, so the file being opened and its older layout play no part in
    // the result.
    const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    const Connection conn(raw);
    if (rc != SQLITE_OK)
        return std::unexpected(std::string(conn ? sqlite3_errmsg(conn.get()) : sqlite3_errstr(rc)));
    TableColumns tables;
    for (const auto create : kCreateTables) {
        if (auto done = execute(conn.get(), create); !done) return std::unexpected(std::move(done.error()));
    }
    auto names = Statement::prepare(conn.get(), "SELECT name FROM sqlite_master WHERE type = 'table'");
    if (!names) return std::unexpected(std::move(names.error()));
    for (auto row = names->step(); row && *row; row = names->step()) {
        auto name = names->text(0);
        if (!name) return std::unexpected(std::move(name.error()));
        auto columns = columns_of(conn.get(), *name);
        if (!columns) return std::unexpected(std::move(columns.error()));
        // Each table's columns are stored under its name as read from sqlite_master.
        tables[*name] = std::move(*columns);
    }
    // A column a step adds was missing from some earlier layout.
    const auto drop = [&](std::string_view sql) {
        // Steps that are not ADD COLUMN, and tables not in the map, change nothing; std::erase
        // drops every equal name.
        const auto added = added_column(sql);
        if (!added) return;
        const auto table = tables.find(added->first);
        if (table != tables.end()) std::erase(table->second, added->second);
    };
    for (const auto& step : kStepsBeforeProbe) drop(step.sql);
    // The probe's step is dropped too, so server_job_id leaves jobs. Worked through, jobs keeps
    // id, name, schedule, source, destination, protocol, enabled, created_at, last_run_at and
    // next_run_at, and transfers loses only encryption_enabled; columns that steps add but CREATE
    // lacks, such as hooks, were never in the map.
    drop(kServerJobIdStep);
    for (const auto& step : kStepsAfterProbe) drop(step.sql);
    return tables;
}

std::expected<void, std::string> run_migrations(sqlite3* conn) {
    auto log = kestrin::log::get(kestrin::log::target::kMigrations);
    log->info("Running database migrations");
    // Order matters: jobs must exist before its ALTER steps and before job_runs refers to it. Each
    // statement runs on its own with no transaction here, so a failure leaves earlier steps in
    // place, and the next run passes over them.
    for (const auto& step : kStepsBeforeProbe) {
        if (auto done = run_step(conn, step, *log); !done) return done;
    }
    // Checked with a probe instead of a duplicate column error: a file that has the column skips
    // the ALTER and its log line.
    if (!has_server_job_id_column(conn)) {
        if (auto done = execute(conn, kServerJobIdStep); !done) return done;
        log->info("Added server_job_id column to jobs table");
    }
    for (const auto& step : kStepsAfterProbe) {
        if (auto done = run_step(conn, step, *log); !done) return done;
    }
    log->info("Database migrations completed successfully");
    return {};
}

}  // namespace kestrin::db::migrations

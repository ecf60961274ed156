/*
 * Fills the database the desktop benchmarks read from. fill_lists opens the file and starts a
 * transaction. It then inserts the transfer records and the job records and commits. The first
 * step that fails ends the call with that step's error text.
 */
#pragma once
// Long lists for the desktop benchmarks: agent.db filled with `transfers` finished transfers and
// `jobs` stored jobs, written in one transaction through the tables' own stores. The jobs are
// switched off and not due for decades, so that the cron scheduler runs none of them.
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>

#include "core/transfer.hpp"
#include "db/connection.hpp"
#include "db/transfer_store.hpp"
#include "jobs/job.hpp"
#include "jobs/persistence.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace kestrin::bench {

struct ListSizes {
    int transfers = 0;
    int jobs = 0;
};

// A count of zero or less inserts nothing of that kind, since its loop never runs.
inline std::expected<void, std::string> fill_lists(const std::filesystem::path& db_file, ListSizes sizes) {
    auto conn = db::open_connection(db_file);
    if (!conn) return std::unexpected(conn.error());
    sqlite3* handle = conn->get();
    if (sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(std::string(sqlite3_errmsg(handle)));
    const auto now = std::chrono::system_clock::now();
    // Picked by i % 4, so one row in four is failed (i = 1, 5, 9, ...) and the rest are completed.
    // The same rows get an error message below.
    const char* statuses[] = {"completed", "failed", "completed", "completed"};
    for (int i = 0; i < sizes.transfers; ++i) {
        core::TransferRecord r;
        r.id = platform::Uuid::new_v4().to_string();
        r.source = "/data/incoming/reports/2026/file-" + std::to_string(i) + ".csv";
        r.destination = "/mnt/backup/reports/2026/file-" + std::to_string(i) + ".csv";
        // Every third row (i = 0, 3, 6, ...) is sftp and the rest are local.
        r.protocol = i % 3 == 0 ? "sftp" : "local";
        r.status = core::transfer_status_from_text(statuses[i % 4]);
        r.bytes_total = 1048576;
        r.bytes_transferred = 1048576;
        // Each row is one second older than the row before it, so row 0 is the newest.
        r.created_at = platform::to_rfc3339(now - std::chrono::seconds(i));
        r.started_at = r.created_at;
        r.completed_at = r.created_at;
        if (i % 4 == 1) r.error_message = "Connection refused by host-" + std::to_string(i);
        if (auto stored = db::insert_transfer(handle, r); !stored) return std::unexpected(stored.error());
    }
    for (int i = 0; i < sizes.jobs; ++i) {
        jobs::Job job;
        job.id = platform::Uuid::new_v4().to_string();
        job.name = "Nightly report " + std::to_string(i);
        job.schedule = "0 0 2 * * *";
        job.source = "/data/reports/" + std::to_string(i);
        job.destination = "/mnt/backup/reports/" + std::to_string(i);
        job.protocol = "local";
        job.enabled = false;
        job.created_at = platform::to_rfc3339(now - std::chrono::minutes(i));
        job.last_run_at = job.created_at;
        job.next_run_at = "2099-01-01T00:00:00+00:00";
        if (auto stored = jobs::persistence::insert_job(handle, job); !stored)
            return std::unexpected(stored.error());
    }
    // The commit ends the transaction begun above. If it fails, SQLite's message is returned.
    if (sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(std::string(sqlite3_errmsg(handle)));
    return {};
}

}  // namespace kestrin::bench

/*
 * Opens a JobScheduler's connection and passes each job command to the matching persistence
 * function over it, returning the results unchanged.
 */
#include "jobs/scheduler.hpp"

#include "db/connection.hpp"
#include "jobs/persistence.hpp"

namespace kestrin::jobs {

// The database path is resolved first. A failure there or in opening the connection becomes one
// text through db::connection_failure_text. The queue is kept by address, not copied.
std::expected<JobScheduler, std::string> JobScheduler::create(
    const std::optional<std::filesystem::path>& app_local_data_dir, core::TransferQueue& queue) {
    auto path = db::get_db_path(app_local_data_dir);
    if (!path) return std::unexpected(db::connection_failure_text(path.error()));
    auto conn = db::open_connection(*path);
    if (!conn) return std::unexpected(db::connection_failure_text(conn.error()));
    return JobScheduler(queue, std::move(*conn));
}

std::expected<void, std::string> JobScheduler::create_job(const Job& job) const {
    return persistence::insert_job(conn_.get(), job);
}

std::expected<std::vector<Job>, std::string> JobScheduler::list_jobs() const {
    return persistence::list_jobs(conn_.get());
}

std::expected<void, std::string> JobScheduler::delete_job(std::string_view job_id) const {
    return persistence::delete_job(conn_.get(), job_id);
}

std::expected<std::vector<JobRun>, std::string> JobScheduler::get_job_history(std::string_view job_id) const {
    return persistence::get_job_runs(conn_.get(), job_id);
}

}  // namespace kestrin::jobs

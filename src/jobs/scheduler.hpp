#pragma once
// The object through which the desktop program's job commands reach the stored jobs.
// One per command call: it opens its own connection and closes it when dropped.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/queue.hpp"
#include "db/handles.hpp"
#include "jobs/job.hpp"

namespace kestrin::jobs {

class JobScheduler {
  public:
    // Opens agent.db in the application's local data folder (created and migrated when
    // needed). Error: "Failed to get database connection: {}".
    [[nodiscard]] static std::expected<JobScheduler, std::string> create(
        const std::optional<std::filesystem::path>& app_local_data_dir, core::TransferQueue& queue);

    // Over a connection its caller opened (created and migrated).
    [[nodiscard]] static JobScheduler over(db::Connection conn, core::TransferQueue& queue) {
        return JobScheduler(queue, std::move(conn));
    }

    // The data store's results, unchanged.
    [[nodiscard]] std::expected<void, std::string> create_job(const Job& job) const;
    [[nodiscard]] std::expected<std::vector<Job>, std::string> list_jobs() const;
    [[nodiscard]] std::expected<void, std::string> delete_job(std::string_view job_id) const;
    [[nodiscard]] std::expected<std::vector<JobRun>, std::string> get_job_history(
        std::string_view job_id) const;

  private:
    JobScheduler(core::TransferQueue& queue, db::Connection conn) : queue_(&queue), conn_(std::move(conn)) {}

    core::TransferQueue* queue_;  // borrowed: its owner outlives every command's scheduler
    db::Connection conn_;
};

}  // namespace kestrin::jobs

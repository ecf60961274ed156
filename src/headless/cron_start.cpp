#include "headless/cron_start.hpp"

#include <utility>

#include "jobs/cron_scheduler.hpp"

namespace kestrin::headless {

CronStarter default_cron_starter() {
    return [](const std::filesystem::path& db_path, std::shared_ptr<core::TransferQueue> queue,
              std::shared_ptr<core::OwnFiles> own_files) {
        jobs::CronSchedulerOptions options;
        options.own_files = std::move(own_files);
        return jobs::start_cron_scheduler(db_path, std::move(queue), std::move(options));
    };
}

}  // namespace kestrin::headless

#include "headless/cron_start.hpp"

#include <utility>

#include "headless/agent_session.hpp"
#include "jobs/cron_scheduler.hpp"

namespace kestrin::headless {

CronStarter default_cron_starter() {
    return [](const std::filesystem::path& db_path, core::TransferQueue& queue, core::OwnFiles& own_files,
              std::function<bool()> before_pass) {
        jobs::CronSchedulerOptions options;
        options.own_files = &own_files;
        options.before_pass = std::move(before_pass);
        return jobs::start_cron_scheduler(db_path, queue, std::move(options));
    };
}

}  // namespace kestrin::headless

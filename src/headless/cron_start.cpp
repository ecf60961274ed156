/*
 * Supplies the default cron starter: a callable that hands the scheduler the database, the queue
 * and the agent's register of its own files.
 */
#include "headless/cron_start.hpp"

#include <utility>

#include "headless/agent_session.hpp"
#include "jobs/cron_scheduler.hpp"

namespace kestrin::headless {

CronStarter default_cron_starter() {
    return [](db::AgentDb db, core::TransferQueue& queue, core::OwnFiles& own_files) {
        jobs::CronSchedulerOptions options;
        options.own_files = &own_files;
        return jobs::start_cron_scheduler(std::move(db), queue, std::move(options));
    };
}

}  // namespace kestrin::headless

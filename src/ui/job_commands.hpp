#pragma once
// The commands on the stored jobs: list, create, delete, switch on or off, the history of a
// job's runs, and one run started at once through the same executor as the cron scheduler.
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "jobs/job.hpp"
#include "ui/ipc.hpp"

namespace kestrin::ui {

struct NewJob {
    std::string name;
    std::string schedule;
    std::string source;
    std::string destination;
    std::string protocol;
};

[[nodiscard]] std::expected<std::vector<jobs::Job>, std::string> list_jobs(const AppState& state,
                                                                           const AppHandle& app);
// The same list as its answer's JSON text, written straight from the rows (no JSON tree).
[[nodiscard]] std::expected<std::string, std::string> list_jobs_text(const AppState& state,
                                                                     const AppHandle& app);
// The new job's id. The schedule is stored as given; the cron scheduler reads it.
[[nodiscard]] std::expected<std::string, std::string> create_job(const AppState& state, const AppHandle& app,
                                                                 const NewJob& job);
[[nodiscard]] std::expected<void, std::string> delete_job(const AppState& state, const AppHandle& app,
                                                          const std::string& id);
[[nodiscard]] std::expected<void, std::string> toggle_job(const AppState& state, const AppHandle& app,
                                                          const std::string& id, bool enabled);
// Runs the job (enabled or not) with its own hooks and records the run in job_runs; the run's
// id, or the executor's error text when the run failed. Answers only when the run has ended. `stop` is the
// program's end: it reaches the run's copy, hooks and back-off.
[[nodiscard]] std::expected<std::string, std::string> run_job_now(const AppState& state, const AppHandle& app,
                                                                  const std::string& id,
                                                                  std::stop_token stop = {});
[[nodiscard]] std::expected<std::vector<jobs::JobRun>, std::string> get_job_history(const AppState& state,
                                                                                    const AppHandle& app,
                                                                                    const std::string& id);

}  // namespace kestrin::ui

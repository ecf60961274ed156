#pragma once
// The job runs the desktop program has started and not yet stored. A run's row in job_runs is
// written once its copy ends; when the program ends first, the run is stored as failed with
// kEndedDuringRunText instead, and the copy's own end later stores nothing.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/job.hpp"

namespace kestrin::ui {

inline constexpr std::string_view kEndedDuringRunText = "The program ended during this run";

class JobRunsInFlight {
  public:
    // The process's one list.
    [[nodiscard]] static JobRunsInFlight& shared();

    // A run that has started: `run` holds its id, job and start; `data_dir` is the folder of the agent.db it
    // is stored in.
    void begin(const jobs::JobRun& run, std::optional<std::filesystem::path> data_dir);
    // The run's copy has ended: true when the run is still the caller's to store, false when the
    // program's end has stored it already.
    [[nodiscard]] bool finish(const std::string& run_id);

    // Waits until no run is going or `deadline` has come; true when none is.
    [[nodiscard]] bool wait_idle_until(std::chrono::steady_clock::time_point deadline);

    struct Unfinished {
        jobs::JobRun run;
        std::optional<std::filesystem::path> data_dir;
    };
    // Takes every run still going: from now on each belongs to the caller, and finish() of it
    // gives false.
    [[nodiscard]] std::vector<Unfinished> take_all();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Unfinished> runs_;
};

}  // namespace kestrin::ui

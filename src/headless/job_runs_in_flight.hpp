#pragma once
// The job runs the desktop program has started and not yet stored; the agent session holds the
// list. A run's row in job_runs is
// written once its copy ends, and the run counts as going until that row is written; when the
// program's end comes before the copy's, the run is stored as failed with kEndedDuringRunText
// instead, and the copy's own end later stores nothing.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/job.hpp"

namespace kestrin::headless {

inline constexpr std::string_view kEndedDuringRunText = "The program ended during this run";

class JobRunsInFlight {
  public:
    // A run that has started: `run` holds its id, job and start; `data_dir` is the folder of the agent.db it
    // is stored in. False once the program's end has taken the runs (take_all): the run must not
    // start then, since nothing would store it.
    [[nodiscard]] bool begin(const jobs::JobRun& run, std::optional<std::filesystem::path> data_dir);
    // The run's copy has ended: true when the run is still the caller's to store (it then counts
    // as going until stored() of it, and take_all() leaves it alone), false when the program's
    // end has stored it already.
    [[nodiscard]] bool finish(const std::string& run_id);
    // The caller has written (or failed to write) the row of a run it finished.
    void stored(const std::string& run_id);
    // Calls stored() as it goes.
    class Storing {
      public:
        Storing(JobRunsInFlight& runs, std::string run_id) : runs_(runs), run_id_(std::move(run_id)) {}
        ~Storing() { runs_.stored(run_id_); }
        Storing(const Storing&) = delete;
        Storing& operator=(const Storing&) = delete;

      private:
        JobRunsInFlight& runs_;
        std::string run_id_;
    };

    // Waits until no run is going or `deadline` has come; true when none is.
    [[nodiscard]] bool wait_idle_until(std::chrono::steady_clock::time_point deadline);

    struct Unfinished {
        jobs::JobRun run;
        std::optional<std::filesystem::path> data_dir;
    };
    // Takes every run whose copy is still going: from now on each belongs to the caller, and
    // finish() of it gives false. Runs being stored by their own end stay theirs. No run begins
    // afterwards.
    [[nodiscard]] std::vector<Unfinished> take_all();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Unfinished> runs_;  // copies still going
    std::set<std::string> storing_;           // finished, their rows not yet written
    bool taken_ = false;                      // take_all() has been called
};

}  // namespace kestrin::headless

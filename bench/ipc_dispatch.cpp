// Round trips through the command dispatch as the shell makes them: invoke_handler with the
// argument text, the answer through a reply callback. Prints median and p99 of
// get_transfer_stats on an empty queue and over 1,000 transfers (target: under 100 us) and of list_jobs
// over 1,000 stored jobs (target: under 20 ms).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/queue.hpp"
#include "db/connection.hpp"
#include "jobs/persistence.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"
#include "ui/ipc.hpp"

namespace fs = std::filesystem;
using namespace kestrin;
using bench::Clock;

namespace {

constexpr int kJobs = 1'000;
constexpr int kTransfers = 1'000;
// Many stats calls give a steady p99 (5,000 samples put it at index 4,950); list calls are fewer
// because each one is far slower.
constexpr int kStatsRounds = 5'000;
constexpr int kListRounds = 300;

// Local data points at the folder where store_jobs writes agent.db, config goes under it, and
// emitted events are dropped.
class BenchApp : public ui::AppHandle {
  public:
    explicit BenchApp(fs::path dir) : dir_(std::move(dir)) {}
    std::optional<fs::path> local_data_dir() const override { return dir_; }
    std::optional<fs::path> roaming_config_dir() const override { return dir_ / "config"; }
    std::string default_dashboard_url() const override { return "https://dashboard.example.com"; }
    void emit(std::string_view, std::string) override {}

  private:
    fs::path dir_;
};

// The reply callback and round_trip share this through a shared_ptr. ok stays empty until the
// reply arrives, which is what the wait checks.
struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> ok;
    std::size_t length = 0;
};

// One call from invoke_handler to the reply, in microseconds; negative when it failed.
double round_trip(std::string_view command, const std::shared_ptr<ui::AppState>& state,
                  const std::shared_ptr<ui::AppHandle>& app) {
    auto waiter = std::make_shared<Waiter>();
    const auto start = Clock::now();
    // The clock runs from before the dispatch until after the waiting thread wakes, so any
    // hand-off to another thread is part of the figure.
    const bool handled = ui::invoke_handler(command, "{}", state, app, [waiter](bool ok, std::string text) {
        {
            std::lock_guard lock(waiter->mutex);
            waiter->ok = ok;
            waiter->length = text.size();
        }
        waiter->cv.notify_one();
    });
    // An unhandled command never replies, so it must return here rather than wait.
    if (!handled) return -1;
    std::unique_lock lock(waiter->mutex);
    // The predicate covers both a spurious wakeup and a reply that lands before the wait starts.
    waiter->cv.wait(lock, [&] { return waiter->ok.has_value(); });
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return *waiter->ok ? us : -1;
}

bool store_jobs(const fs::path& db_path) {
    auto conn = db::open_connection(db_path);
    if (!conn) return false;
    // All 1,000 inserts run in one transaction instead of one each; the results of BEGIN and
    // COMMIT are not checked.
    sqlite3_exec(conn->get(), "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kJobs; ++i) {
        jobs::Job job;
        job.id = platform::Uuid::new_v4().to_string();
        job.name = "job-" + std::to_string(i);
        job.schedule = "0 */5 * * * *";
        job.source = "/srv/data/in/file-" + std::to_string(i) + ".csv";
        job.destination = "/srv/data/out/file-" + std::to_string(i) + ".csv";
        job.protocol = "local";
        // Every row has the same fixed created_at, so only the count and the short per-row texts
        // differ.
        job.created_at = "2026-01-01T00:00:00.123+00:00";
        job.exclude_patterns = std::vector<std::string>{"*.tmp", "*.part"};
        if (!jobs::persistence::insert_job(conn->get(), job)) return false;
    }
    sqlite3_exec(conn->get(), "COMMIT", nullptr, nullptr, nullptr);
    return true;
}

void report(const char* name, std::vector<double> samples, double target_us) {
    std::sort(samples.begin(), samples.end());
    // For an even count this takes the upper middle: 5,000 samples give index 2,500.
    const double median = samples[samples.size() / 2];
    // 5,000 samples put p99 at index 4,950, and 300 at 297; the min keeps the index in range when
    // the count is small.
    const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    std::printf("%-36s median %10.1f us   p99 %10.1f us   (target < %.0f us; p99 %s)\n", name, median, p99,
                target_us, p99 < target_us ? "met" : "missed");
}

}  // namespace

int main() {
    log::set_stdout_enabled(false);
    char tmpl[] = "/tmp/kestrin-bench-ipc-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const fs::path dir(tmpl);
    if (!store_jobs(dir / "agent.db")) {
        std::fprintf(stderr, "could not store the jobs\n");
        return 1;
    }
    // This state's queue holds 1,000 transfers, while the state created below stays empty, so the
    // two stats series differ only in queue contents.
    auto state = std::make_shared<ui::AppState>();
    for (int i = 0; i < kTransfers; ++i)
        (void)state->queue.add_transfer(core::Transfer::create("/in/" + std::to_string(i), "/out", "local"));
    std::shared_ptr<ui::AppHandle> app = std::make_shared<BenchApp>(dir);

    // The dispatch alone: the same call on an empty queue.
    auto empty = std::make_shared<ui::AppState>();
    // The 50 warm-up calls are discarded so the first measured calls don't pay start-up costs.
    for (int i = 0; i < 50; ++i) (void)round_trip("get_transfer_stats", empty, app);  // threads started
    std::vector<double> bare;
    for (int i = 0; i < kStatsRounds; ++i) bare.push_back(round_trip("get_transfer_stats", empty, app));
    std::vector<double> stats;
    for (int i = 0; i < kStatsRounds; ++i) stats.push_back(round_trip("get_transfer_stats", state, app));
    std::vector<double> lists;
    // list_jobs gets the same app handle, and with it the folder holding the stored jobs.
    for (int i = 0; i < kListRounds; ++i) lists.push_back(round_trip("list_jobs", state, app));

    // A failed call is recorded as a negative time. Any such sample stops the run before
    // reporting, so failures never mix into the percentiles.
    if (std::ranges::any_of(bare, [](double v) { return v < 0; }) ||
        std::ranges::any_of(stats, [](double v) { return v < 0; }) ||
        std::ranges::any_of(lists, [](double v) { return v < 0; })) {
        std::fprintf(stderr, "a call failed\n");
        return 1;
    }
    std::printf("ipc_dispatch: %d stats calls over %d queued transfers, %d list calls over %d jobs\n",
                kStatsRounds, kTransfers, kListRounds, kJobs);
    report("get_transfer_stats, empty queue", bare, 100.0);
    report("get_transfer_stats, 1,000 transfers", stats, 100.0);
    report("list_jobs (1,000 jobs) round trip", lists, 20'000.0);
    fs::remove_all(dir);
    return 0;
}

// One cron-scheduler pass over 10,000 stored jobs of which 1% are due, each a local
// copy of a tiny file. Prints the time of finding the due jobs (target: under 100 ms)
// and the time per job run (executor run plus storing its run times).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/queue.hpp"
#include "db/connection.hpp"
#include "jobs/cron_scheduler.hpp"
#include "jobs/persistence.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"

namespace fs = std::filesystem;
using namespace kestrin;
using bench::Clock;
using bench::ms_since;

namespace {

constexpr int kJobs = 10'000;
constexpr int kDueEvery = 100;  // 1%
constexpr int kFindRounds = 10;

}  // namespace

int main() {
    log::set_stdout_enabled(false);
    char tmpl[] = "/tmp/kestrin-bench-cron-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const fs::path dir(tmpl);
    const fs::path db_path = dir / "agent.db";
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "dst");

    {
        auto conn = db::open_connection(db_path);
        if (!conn) {
            std::fprintf(stderr, "open: %s\n", conn.error().c_str());
            return 1;
        }
        // All 10,000 inserts share one transaction, so SQLite commits once instead of once per
        // insert.
        sqlite3_exec(conn->get(), "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < kJobs; ++i) {
            jobs::Job job;
            job.id = platform::Uuid::new_v4().to_string();
            job.name = "job-" + std::to_string(i);
            // The schedules rotate by i % 3, so the stored jobs mix three cron forms.
            job.schedule = (i % 3 == 0) ? "*/5 * * * *" : (i % 3 == 1 ? "30 2 * * * 2031" : "0 9 * * 1");
            // A .png source is sent as it is (no packing): a plain copy of a tiny file.
            job.source = (dir / "src" / (std::to_string(i) + ".png")).string();
            job.destination = (dir / "dst" / (std::to_string(i) + ".png")).string();
            job.protocol = "local";
            job.created_at = "2026-01-01T00:00:00+00:00";
            // Every job but one in each kDueEvery (i divisible by 100) gets a next run in 2099;
            // the due hundredth keeps the default.
            if (i % kDueEvery != 0) job.next_run_at = "2099-01-01T00:00:00+00:00";
            // Only the due jobs get a source file; the temporary stream closes at the end of the
            // statement, so the file is whole before any pass reads it.
            if (i % kDueEvery == 0) std::ofstream(job.source) << "tiny file " << i << '\n';
            if (auto ok = jobs::persistence::insert_job(conn->get(), job); !ok) {
                std::fprintf(stderr, "insert: %s\n", ok.error().c_str());
                return 1;
            }
        }
        sqlite3_exec(conn->get(), "COMMIT", nullptr, nullptr, nullptr);
    }

    std::vector<double> finds;
    std::size_t due_count = 0;
    // Each round times a full search; due_count keeps the last round's size.
    for (int r = 0; r < kFindRounds; ++r) {
        const auto start = Clock::now();
        auto due = jobs::find_due_jobs(db_path, std::chrono::system_clock::now());
        finds.push_back(ms_since(start));
        if (!due) {
            std::fprintf(stderr, "find: %s\n", due.error().c_str());
            return 1;
        }
        due_count = due->size();
    }
    // Sorted so that finds[size / 2] serves as the median: with 10 rounds it is the sixth value,
    // and front and back are min and max.
    std::sort(finds.begin(), finds.end());

    auto queue = core::TransferQueue::create_shared();
    const auto pass_start = Clock::now();
    // The pass's time also includes its own search for due jobs, which is why the per-job figure
    // below subtracts the median search.
    jobs::run_cron_pass(db_path, *queue, jobs::CronSchedulerOptions{});
    const double pass_ms = ms_since(pass_start);
    const auto stats = queue->transfer_stats();

    std::printf("cron_pass: %d stored jobs, %zu due\n", kJobs, due_count);
    std::printf(
        "  find due jobs: median %.2f ms, min %.2f ms, max %.2f ms over %d rounds (target < 100 ms)\n",
        finds[finds.size() / 2], finds.front(), finds.back(), kFindRounds);
    // For example, a 620 ms pass, a 20 ms median search and 100 due jobs give 6.000 ms per job;
    // zero due jobs divide by 1.
    std::printf("  whole pass: %.2f ms; per job run: %.3f ms (%u completed)\n", pass_ms,
                (pass_ms - finds[finds.size() / 2]) / static_cast<double>(due_count ? due_count : 1),
                stats.completed);

    // The error_code overload keeps a failed removal from throwing.
    std::error_code ec;
    fs::remove_all(dir, ec);
    // Exit 0 needs both the search target met and every due job completed; otherwise 2, while
    // set-up failures return 1.
    return finds[finds.size() / 2] < 100.0 && stats.completed == due_count ? 0 : 2;
}

// What the agent's own files cost a run, each figure from one run beside its peer:
//
// 1. A packed run of one job whose source has 100 files beside it, and of one whose source has
//    50,000 beside it, taken in turns: the ratio of their median times (target at most 1.2; a
//    run looks at no file beside its source).
// 2. A folder of 10,000 small files sent by a local folder job (packed, copied, unpacked) beside
//    `zip -r -6` + `cp` + `unzip` of the same folder (target at most 1.0), and the unpacking
//    alone beside `unzip` of the same archive (target at most 1.05), with the agent's data
//    folder and config file registered as in the agent.
// 3. A flood of 10,000 files into a watched folder: the time from the first write to the last
//    firing (its one-shot job stored), beside the time one cron pass takes to run the 10,000
//    packed runs of those files, one after another (target at most 2x).
// 4. The register of the agent's own writes after 50,000 delivered files: heap bytes per file.
#include "core/own_files.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/compression/zip.hpp"
#include "core/queue.hpp"
#include "db/connection.hpp"
#include "headless/trigger_callbacks.hpp"
#include "jobs/cron_scheduler.hpp"
#include "jobs/executor.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "triggers/watcher.hpp"

namespace fs = std::filesystem;
namespace bench = kestrin::bench;

namespace {

constexpr int kRounds = 7;

std::string text_rows(int rows) {
    std::string s;
    for (int i = 0; i < rows; ++i) s += "row," + std::to_string(i) + ",a text that compresses well enough\n";
    return s;
}

void write_text(const fs::path& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fclose(f);
}

std::shared_ptr<kestrin::core::OwnFiles> agent_files(const fs::path& root) {
    auto own = std::make_shared<kestrin::core::OwnFiles>();
    fs::create_directories(root / "data" / "icons");
    fs::create_directories(root / "cfg");
    for (const char* name : {"data/agent.db", "data/agent.lock", "data/icons/tray.png", "cfg/config.toml"})
        write_text(root / name, "own");
    own->add_data_folder(root / "data");
    own->add_config_file(root / "cfg" / "config.toml");
    return own;
}

kestrin::jobs::Job local_job(const fs::path& source, const fs::path& destination,
                             const std::string& compression) {
    kestrin::jobs::Job job;
    job.id = "bench";
    job.name = "bench";
    job.source = source.string();
    job.destination = destination.string();
    job.protocol = "local";
    job.compression = compression;
    job.max_retries = 0;
    return job;
}

double run_job_seconds(const kestrin::jobs::Job& job, const std::shared_ptr<kestrin::core::OwnFiles>& own) {
    kestrin::core::TransferQueue queue;
    kestrin::jobs::ExecutorOptions options;
    options.own_files = own.get();
    const auto t0 = bench::Clock::now();
    const auto done = kestrin::jobs::execute_job(job, queue, std::nullopt, options);
    const double s = bench::seconds_since(t0);
    if (!done) {
        std::fprintf(stderr, "run failed: %s\n", done.error().c_str());
        std::exit(1);
    }
    return s;
}

void packed_run_against_files_beside(const fs::path& root) {
    const auto own = agent_files(root);
    const std::string content = text_rows(2000);
    std::vector<kestrin::jobs::Job> jobs;
    for (const int beside : {100, 50000}) {
        const fs::path folder = root / ("beside-" + std::to_string(beside));
        fs::create_directories(folder);
        for (int i = 0; i < beside; ++i) write_text(folder / ("other-" + std::to_string(i) + ".txt"), "x");
        write_text(folder / "report.csv", content);
        jobs.push_back(
            local_job(folder / "report.csv", root / ("out-" + std::to_string(beside)) / "report.csv", ""));
    }
    std::vector<double> times[2];
    for (int round = 0; round < kRounds; ++round)
        for (int j = 0; j < 2; ++j)
            times[j].push_back(run_job_seconds(jobs[static_cast<std::size_t>(j)], own));
    const double few = bench::median(times[0]);
    const double many = bench::median(times[1]);
    std::printf("packed run, 100 files beside its source:    %.3f ms (median of %d)\n", few * 1e3, kRounds);
    std::printf("packed run, 50,000 files beside its source: %.3f ms (median of %d)\n", many * 1e3, kRounds);
    std::printf("ratio: %.3f (target <= 1.2)\n", many / few);
}

// "{prefix}{n}{suffix}", built by appending, so that GCC 12 at -O3 reports no -Wrestrict.
std::string numbered(const char* prefix, int n, const char* suffix) {
    std::string name = prefix;
    name += std::to_string(n);
    name += suffix;
    return name;
}

// `zip -r -6` of root/tree, `cp` of the archive and `unzip` of the copy, in one shell: seconds.
double tools_seconds(const fs::path& root, const fs::path& tool) {
    fs::create_directories(tool / "out");
    // Built by appending, so that GCC 12 at -O3 reports no -Wrestrict here.
    std::string script = "cd '";
    script += root.string();
    script += "' && zip -q -r -6 '";
    script += (tool / "tree.zip").string();
    script += "' tree && cp '";
    script += (tool / "tree.zip").string();
    script += "' '";
    script += (tool / "out" / "tree.zip").string();
    script += "' && unzip -q '";
    script += (tool / "out" / "tree.zip").string();
    script += "' -d '";
    script += (tool / "out" / "tree").string();
    script += "'";
    const auto t0 = bench::Clock::now();
    const auto zipped = bench::run_timed({"sh", "-c", script});
    const double s = bench::seconds_since(t0);
    if (!zipped.ok) {
        std::fprintf(stderr, "zip/cp/unzip failed: %s\n", zipped.output.c_str());
        std::exit(1);
    }
    return s;
}

// The packing alone, as a folder job packs (hidden files left out, links not followed): seconds.
double pack_seconds(const fs::path& source, const fs::path& archive) {
    kestrin::core::CompressionConfig config;
    config.method = kestrin::core::CompressionMethod::zip;
    config.include_hidden = false;
    config.follow_symlinks = false;
    const auto t0 = bench::Clock::now();
    const auto packed = kestrin::core::compression::write_zip_archive(config, source, archive);
    const double s = bench::seconds_since(t0);
    if (!packed) {
        std::fprintf(stderr, "packing failed: %s\n", packed.error().message().c_str());
        std::exit(1);
    }
    return s;
}

// The unpacking alone, guarded against the agent's own files as a run's is: seconds.
double unpack_seconds(const fs::path& archive, const fs::path& folder,
                      const std::shared_ptr<kestrin::core::OwnFiles>& own) {
    kestrin::core::compression::ZipControl control;
    control.guard = std::make_shared<kestrin::core::WriteGuard>(own.get());
    const auto t0 = bench::Clock::now();
    const auto extracted = kestrin::core::compression::extract_archive(archive, folder, control);
    const double s = bench::seconds_since(t0);
    if (!extracted) {
        std::fprintf(stderr, "unpacking failed: %s\n", extracted.error().message().c_str());
        std::exit(1);
    }
    return s;
}

void folder_job_against_tools(const fs::path& root) {
    const auto own = agent_files(root);
    const fs::path source = root / "tree";
    const std::string content = text_rows(20);
    for (int d = 0; d < 100; ++d) {
        const fs::path sub = source / numbered("d", d, "");
        fs::create_directories(sub);
        for (int i = 0; i < 100; ++i) write_text(sub / numbered("f", i, ".txt"), content);
    }
    std::vector<double> agent, tools, pack, zip, unpack, unzip;
    for (int round = 0; round < kRounds; ++round) {
        const std::string n = std::to_string(round);
        const fs::path out = root / ("agent-" + n);
        agent.push_back(run_job_seconds(local_job(source, out / "tree.zip", ""), own));
        const fs::path tool = root / ("tools-" + n);
        tools.push_back(tools_seconds(root, tool));

        // Each step alone beside its tool: packing beside zip, unpacking (of the agent's
        // own archive) beside unzip of it.
        pack.push_back(pack_seconds(source, root / ("pack-" + n + ".zip")));
        // As the tools above: run in the source's folder, so that the entries are named alike.
        std::string zip_script = "cd '";
        zip_script += root.string();
        zip_script += "' && zip -q -r -6 '";
        zip_script += (root / ("zip-" + n + ".zip")).string();
        zip_script += "' tree";
        const auto zipped = bench::run_timed({"sh", "-c", zip_script});
        zip.push_back(zipped.seconds);
        unpack.push_back(unpack_seconds(out / "tree.zip", root / ("unpack-" + n), own));
        const auto unzipped = bench::run_timed(
            {"unzip", "-q", (out / "tree.zip").string(), "-d", (root / ("unzip-" + n)).string()});
        unzip.push_back(unzipped.seconds);
        for (const auto& p : {out, tool, root / ("pack-" + n + ".zip"), root / ("zip-" + n + ".zip"),
                              root / ("unpack-" + n), root / ("unzip-" + n)})
            fs::remove_all(p);
    }
    const auto line = [](const char* what, const char* peer, const std::vector<double>& mine,
                         const std::vector<double>& theirs, const char* target) {
        std::printf("%s: %.3f s; %s: %.3f s; ratio %.3f%s (medians of %d)\n", what, bench::median(mine), peer,
                    bench::median(theirs), bench::median(mine) / bench::median(theirs), target, kRounds);
    };
    line("folder job of 10,000 files (pack, copy, unpack)", "zip -r -6 + cp + unzip", agent, tools,
         " (target <= 1.0)");
    line("packing alone", "zip -r -6", pack, zip, "");
    line("unpacking alone", "unzip", unpack, unzip, " (target <= 1.05)");
}

// The agent's road for a flood: each firing stores its one-shot job in agent.db (as the
// headless agent's job callback does), and one cron pass runs the due jobs one after another.
void flood_sent_against_fired(const fs::path& root) {
    constexpr int kFlood = 10000;
    // Firings that stop coming for this long are taken as all there will be: the figures then
    // say how many fired, rather than the benchmark waiting for ever.
    constexpr auto kQuiet = std::chrono::seconds(20);
    const fs::path canonical = fs::weakly_canonical(root);
    const fs::path in = canonical / "in";
    fs::create_directories(in);
    fs::create_directories(canonical / "out");
    const auto own = agent_files(canonical);
    // The database of the watcher, its jobs and the cron pass: the registered agent.db above is
    // only a file to guard.
    const fs::path db_path = canonical / "watcher" / "agent.db";
    auto conn = kestrin::db::open_connection(db_path);
    if (!conn) {
        std::fprintf(stderr, "%s\n", conn.error().c_str());
        std::exit(1);
    }
    auto watcher = kestrin::triggers::TriggerWatcher::create(std::move(*conn), "bench", *own);
    if (!watcher) {
        std::fprintf(stderr, "%s\n", watcher.error().c_str());
        std::exit(1);
    }
    std::mutex mutex;
    std::condition_variable cv;
    int fired = 0;
    auto last_fired = bench::Clock::now();
    (*watcher)->set_job_callback(
        [&](const kestrin::jobs::Job& job) -> std::expected<void, kestrin::triggers::JobStoreFailure> {
            auto stored = kestrin::headless::create_one_shot_job(db_path, job);
            {
                std::lock_guard lock(mutex);
                ++fired;
                last_fired = bench::Clock::now();
            }
            cv.notify_all();
            return stored;
        });
    kestrin::triggers::Trigger t;
    t.id = kestrin::platform::Uuid::new_v4().to_string();
    t.name = "flood";
    t.watch_dir = in.string();
    t.glob_pattern = "*.csv";
    t.destination_template = (canonical / "out" / "{{basename}}.{{extension}}").string();
    t.protocol = "local";
    t.debounce_ms = 0;
    t.server_trigger_id = "bench";
    t.created_at = t.updated_at = kestrin::platform::now_rfc3339();
    if (!(*watcher)->add_triggers({t})) std::exit(1);

    const std::string content = text_rows(100);
    const auto t0 = bench::Clock::now();
    for (int i = 0; i < kFlood; ++i) write_text(in / ("flood-" + std::to_string(i) + ".csv"), content);
    double fire = 0;
    int fired_count = 0;
    {
        std::unique_lock lock(mutex);
        while (fired < kFlood && !cv.wait_for(lock, kQuiet, [&] { return fired >= kFlood; })) {
            if (bench::Clock::now() - last_fired >= kQuiet) break;
        }
        fire = std::chrono::duration<double>(last_fired - t0).count();
        fired_count = fired;
    }

    auto queue = kestrin::core::TransferQueue::create_shared();
    kestrin::jobs::CronSchedulerOptions options;
    options.own_files = own.get();
    const auto t1 = bench::Clock::now();
    kestrin::jobs::run_cron_pass(db_path, *queue, options);
    const double send = bench::seconds_since(t1);
    // Watching on while the runs write their archives beside the files, as in the agent.
    (*watcher)->stop();
    const auto stats = queue->transfer_stats();
    std::printf(
        "flood of %d files: %d fired (job stored) in %.2f s, %u sent (packed, one after another by one "
        "cron pass) in %.2f s, %.2f ms a run; ratio %.2f (target <= 2)\n",
        kFlood, fired_count, fire, stats.completed, send, send * 1e3 / std::max(1, fired_count), send / fire);
}

void register_memory(const fs::path& root) {
    constexpr int kDelivered = 50000;
    const fs::path folder = root / "delivered" / "a folder with a name of some length" / "inbox";
    fs::create_directories(folder);
    std::vector<fs::path> files;
    for (int i = 0; i < kDelivered; ++i) {
        files.push_back(folder / ("delivered-file-" + std::to_string(i) + ".csv"));
        write_text(files.back(), "x");
    }
    auto writes = std::make_unique<kestrin::core::OwnWrites>();
    const auto before = mallinfo2().uordblks;
    for (const auto& file : files) (void)writes->hold(file);  // held and released, as a delivery
    const auto after = mallinfo2().uordblks;
    std::printf(
        "register of own writes after %d delivered files: %zu remembered, %.1f MiB, %.0f bytes a file\n",
        kDelivered, writes->remembered(), static_cast<double>(after - before) / (1 << 20),
        static_cast<double>(after - before) / kDelivered);
}

}  // namespace

// With an argument, only the parts it names run ("beside", "folder", "flood", "register").
int main(int argc, char** argv) {
    const auto wanted = [&](const char* part) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i)
            if (std::string(argv[i]) == part) return true;
        return false;
    };
    kestrin::log::set_stdout_enabled(false);
    const fs::path root = fs::temp_directory_path() / ("kestrin-bench-own-" + std::to_string(::getpid()));
    fs::create_directories(root);
    if (wanted("beside")) packed_run_against_files_beside(root / "beside");
    if (wanted("folder")) folder_job_against_tools(root / "folder");
    if (wanted("flood")) flood_sent_against_fired(root / "flood");
    if (wanted("register")) register_memory(root / "register");
    fs::remove_all(root);
    return 0;
}

// Whether every file the agent takes on arrives whole through a flood that is made to go wrong:
//
// 1. "kills": 2,000 files fire into one-shot jobs (the watcher with the headless agent's own job
//    callback), then the built console agent sends them and is killed (SIGKILL) 10 times during
//    its pass, each time started again at once. Lost: a file whose unpacked copy is missing or
//    not whole once the last agent has gone quiet. Sent twice: a job completed in two lives.
// 2. "writer": 2,000 files written over about 15 s into a watched folder while a second writer
//    holds agent.db in a write transaction 6 s at a time (3 s free between); once the firings
//    have come, one cron pass sends the stored jobs. Lost: a file that fired and was not sent.
//
//   bench_delivery_floods [kills] [writer] [--agent PATH]   (default: both, this build's agent)
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/own_files.hpp"
#include "core/queue.hpp"
#include "db/connection.hpp"
#include "db/statement.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "headless/trigger_callbacks.hpp"
#include "jobs/cron_scheduler.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "triggers/watcher.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFiles = 2000;
constexpr int kKills = 10;

std::string content_of(int i) {
    std::string s;
    for (int row = 0; row < 100; ++row)
        s += "file " + std::to_string(i) + ", row " + std::to_string(row) + "\n";
    return s;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How many of the flood's files arrived whole (a packed local job unpacks out/x.csv into out/x/).
int delivered_whole(const fs::path& out) {
    int whole = 0;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "flood-" + std::to_string(i);
        if (read_all(out / name / (name + ".csv")) == content_of(i)) ++whole;
    }
    return whole;
}

// A watcher on `in` whose trigger (window 0) makes a one-shot job into `db_path` for every file,
// as the registered headless agent's does; `on_report` sees every firing report's status.
std::unique_ptr<kestrin::triggers::TriggerWatcher> flood_watcher(
    const fs::path& db_path, const fs::path& in, const fs::path& out,
    kestrin::triggers::FiringCallback on_report) {
    auto conn = kestrin::db::open_connection(db_path);
    if (!conn) {
        std::fprintf(stderr, "%s\n", conn.error().c_str());
        std::exit(1);
    }
    // The register the watcher borrows lives as long as the benchmark.
    static kestrin::core::OwnFiles own_files;
    auto watcher = kestrin::triggers::TriggerWatcher::create(std::move(*conn), "bench", own_files);
    if (!watcher) std::exit(1);
    (*watcher)->set_job_callback(kestrin::headless::make_job_callback(db_path));
    (*watcher)->set_firing_callback(std::move(on_report));
    kestrin::triggers::Trigger t;
    t.id = kestrin::platform::Uuid::new_v4().to_string();
    t.name = "flood";
    t.watch_dir = in.string();
    t.glob_pattern = std::string("*.csv");
    t.destination_template = (out / "{{basename}}.{{extension}}").string();
    t.protocol = "local";
    t.debounce_ms = 0;
    t.server_trigger_id = "bench";
    t.created_at = t.updated_at = kestrin::platform::now_rfc3339();
    if (!(*watcher)->add_triggers({t})) std::exit(1);
    return std::move(*watcher);
}

// Counts the firing reports by status, and tells when `n` have come or none came for `quiet`.
struct Reports {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, int> by_status;
    int total = 0;
    Clock::time_point last = Clock::now();
    kestrin::triggers::FiringCallback callback() {
        return [this](std::string_view, std::string_view, std::string_view, std::uint64_t, std::string_view,
                      std::string_view status) -> std::expected<void, std::string> {
            {
                std::lock_guard lock(mutex);
                ++by_status[std::string(status)];
                ++total;
                last = Clock::now();
            }
            cv.notify_all();
            return {};
        };
    }
    void wait_for(int n, std::chrono::seconds quiet) {
        std::unique_lock lock(mutex);
        while (total < n && !cv.wait_for(lock, 1s, [&] { return total >= n; })) {
            if (Clock::now() - last >= quiet) return;
        }
    }
};

// One life of the console agent on `data`: its cron lines are counted as they come.
struct AgentLife {
    std::unique_ptr<kestrin::platform::ChildProcess> child;
    std::future<void> done;
    std::atomic<int> completed{0};
    std::mutex mutex;
    std::vector<std::string> completed_jobs;
    std::atomic<Clock::rep> last_line{Clock::now().time_since_epoch().count()};
};

std::unique_ptr<AgentLife> start_agent(const std::string& agent, const fs::path& data,
                                       const std::string& url) {
    auto life = std::make_unique<AgentLife>();
    auto child = kestrin::platform::ChildProcess::start(
        {agent,
         {"--headless", "-d", url, "--data-dir", data.string()},
         {{"KESTRIN_UPDATE_API_URL", url}, {"HOME", (data.parent_path() / "home").string()}}});
    if (!child) {
        std::fprintf(stderr, "cannot start %s: %s\n", agent.c_str(), child.error().c_str());
        std::exit(1);
    }
    life->child = std::make_unique<kestrin::platform::ChildProcess>(std::move(*child));
    life->done = std::async(std::launch::async, [l = life.get()] {
        std::string pending;
        static_cast<void>(l->child->wait({}, [&](std::string_view piece) {
            pending.append(piece);
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
                const std::string line = pending.substr(0, nl);
                const auto at = line.find("Cron scheduler: job '");
                if (at == std::string::npos || line.find("' completed: ") == std::string::npos) continue;
                const auto name_end = line.find("' completed: ");
                std::lock_guard lock(l->mutex);
                l->completed_jobs.push_back(line.substr(at + 21, name_end - at - 21));
                ++l->completed;
                l->last_line = Clock::now().time_since_epoch().count();
            }
        }));
    });
    return life;
}

void kills(const fs::path& root, const std::string& agent) {
    const fs::path in = root / "in", out = root / "out", data = root / "data";
    fs::create_directories(in);
    fs::create_directories(out);
    Reports reports;
    {
        auto watcher = flood_watcher(data / "agent.db", in, out, reports.callback());
        for (int i = 0; i < kFiles; ++i)
            std::ofstream(in / ("flood-" + std::to_string(i) + ".csv"), std::ios::binary) << content_of(i);
        reports.wait_for(kFiles, 20s);
        watcher->stop();
    }
    kestrin::testing::FakeDashboard dash;
    std::mt19937 random(46);
    std::map<std::string, int> completions;
    const auto t0 = Clock::now();
    for (int life_no = 0; life_no <= kKills; ++life_no) {
        auto life = start_agent(agent, data, dash.url());
        const bool last = life_no == kKills;
        // Killed after 100 to 200 runs of this life, and 0 to 20 ms later, so that the kills
        // fall at every moment of a run.
        const int runs = std::uniform_int_distribution<int>(100, 200)(random);
        const auto quiet = [&] {
            return Clock::now() - Clock::time_point(Clock::duration(life->last_line.load())) > 10s;
        };
        while (!(last ? quiet() : life->completed >= runs || quiet())) std::this_thread::sleep_for(1ms);
        if (!last)
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
        static_cast<void>(life->child->signal(last ? SIGINT : SIGKILL));
        life->done.wait();
        std::lock_guard lock(life->mutex);
        for (const auto& name : life->completed_jobs) ++completions[name];
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    int twice = 0;
    for (const auto& [name, n] : completions) twice += n > 1 ? 1 : 0;
    const int whole = delivered_whole(out);
    std::printf(
        "flood of %d files, %d kills (agent %s): %d fired, %d delivered whole, %d lost, %d sent twice, in "
        "%.1f s\n",
        kFiles, kKills, agent.c_str(), reports.by_status["fired"], whole, kFiles - whole, twice, seconds);
}

void writer(const fs::path& root) {
    const fs::path in = root / "in", out = root / "out", db_path = root / "data" / "agent.db";
    fs::create_directories(in);
    fs::create_directories(out);
    Reports reports;
    auto watcher = flood_watcher(db_path, in, out, reports.callback());
    std::atomic<bool> done = false;
    std::atomic<int> holds = 0;
    std::thread busy([&] {
        auto conn = kestrin::db::open_plain_connection(db_path);
        if (!conn) std::exit(1);
        while (!done) {
            if (!kestrin::db::execute(conn->get(), "BEGIN IMMEDIATE")) continue;
            ++holds;
            for (int i = 0; i < 60 && !done; ++i) std::this_thread::sleep_for(100ms);
            static_cast<void>(kestrin::db::execute(conn->get(), "COMMIT"));
            for (int i = 0; i < 30 && !done; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    const auto t0 = Clock::now();
    for (int i = 0; i < kFiles; ++i) {
        std::ofstream(in / ("flood-" + std::to_string(i) + ".csv"), std::ios::binary) << content_of(i);
        std::this_thread::sleep_until(t0 + i * 7500us);
    }
    reports.wait_for(kFiles, 60s);
    const double fire = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    busy.join();
    watcher->stop();
    const auto queue = kestrin::core::TransferQueue::create_shared();
    kestrin::jobs::run_cron_pass(db_path, *queue, {});
    const int whole = delivered_whole(out);
    std::printf(
        "flood of %d files with a second writer holding agent.db 6 s at a time (%d holds): reports %d fired, "
        "%d failed, %d missing, in %.1f s; %d delivered whole, %d lost\n",
        kFiles, holds.load(), reports.by_status["fired"], reports.by_status["failed"], kFiles - reports.total,
        fire, whole, kFiles - whole);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> parts;
    // This build's console agent lies in the build folder, above bench/.
    std::string agent =
        (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kestrin_agent_headless").string();
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--agent" && i + 1 < argc) {
            agent = argv[++i];
        } else {
            parts.emplace_back(argv[i]);
        }
    }
    const auto wanted = [&](const char* part) {
        return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
    };
    kestrin::log::set_stdout_enabled(false);
    const fs::path root =
        fs::canonical(fs::temp_directory_path()) / ("kestrin-bench-delivery-" + std::to_string(::getpid()));
    if (wanted("kills")) kills(root / "kills", agent);
    if (wanted("writer")) writer(root / "writer");
    fs::remove_all(root);
    return 0;
}

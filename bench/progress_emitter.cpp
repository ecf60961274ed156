// A local job run through run_job_now, once with no listener on the queue's update channel and
// once with the desktop program's progress emitter forwarding every update to a counting
// application handle: the job's time with and without the emitter, the events forwarded, the
// lag lines and the updates they skipped, and the peak RSS after each kind of run.
//
//   bench_progress_emitter [--size BYTES[K|M|G]] [--dir FOLDER] [--runs N]
//
// Sizes use binary units (1G = 1 GiB, the default). The source's name marks it as already
// compressed, so the stored job's packing leaves it as it is and the run is a plain copy: the
// fastest stream of updates, one per 8 KiB chunk. Runs alternate; the best and the median of each are
// reported.
#include "ui/progress_emitter.hpp"

#include <spdlog/sinks/base_sink.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "bench_util.hpp"
#include "core/queue.hpp"
#include "platform/log.hpp"
#include "ui/ipc.hpp"
#include "ui/job_commands.hpp"

namespace fs = std::filesystem;
using kestrin::bench::Clock;
using kestrin::bench::median;
using kestrin::bench::parse_size;
using kestrin::bench::seconds_since;

namespace {

// Counts what the page would receive; keeps no payload, so the count costs no memory.
class CountingApp : public kestrin::ui::AppHandle {
  public:
    explicit CountingApp(fs::path root) : root_(std::move(root)) {}
    std::optional<fs::path> local_data_dir() const override { return root_ / "data"; }
    std::optional<fs::path> roaming_config_dir() const override { return root_ / "config"; }
    std::string default_dashboard_url() const override { return "https://dashboard.example.com"; }
    void emit(std::string_view event, std::string payload) override {
        (event == kestrin::ui::kTransferCompleteEvent ? complete : progress).fetch_add(1);
        bytes.fetch_add(payload.size());
    }
    std::atomic<std::uint64_t> progress{0}, complete{0}, bytes{0};

  private:
    fs::path root_;
};

// Counts the emitter's lag lines and the updates they report as skipped.
class LagSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::uint64_t lines = 0, skipped = 0;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string text(msg.payload.data(), msg.payload.size());
        unsigned long long n = 0;
        if (std::sscanf(text.c_str(), "Progress receiver lagged, skipped %llu messages", &n) == 1) {
            ++lines;
            skipped += n;
        }
    }
    void flush_() override {}
};

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return kestrin::bench::cpu_seconds(usage);
}

// One run of the job, in seconds. A copy whose size differs from the source's ends the benchmark
// with a failure: a short copy reported done would make the run look faster than it was.
double run_once(const kestrin::ui::AppState& state, CountingApp& app, const std::string& job_id,
                const fs::path& dst, std::uint64_t size) {
    fs::remove(dst);
    const auto t0 = Clock::now();
    auto run = kestrin::ui::run_job_now(state, app, job_id);
    const double s = seconds_since(t0);
    if (!run) {
        std::fprintf(stderr, "job failed: %s\n", run.error().c_str());
        std::exit(1);
    }
    std::error_code ec;
    const std::uint64_t copied = fs::file_size(dst, ec);
    if (ec || copied != size) {
        std::fprintf(stderr, "the job reported done but %s holds %llu of %llu bytes\n", dst.c_str(),
                     ec ? 0ULL : static_cast<unsigned long long>(copied),
                     static_cast<unsigned long long>(size));
        std::exit(1);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    kestrin::log::set_stdout_enabled(false);
    std::uint64_t size = 1ULL << 30;
    fs::path dir = fs::temp_directory_path();
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            size = parse_size(argv[++i]);
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--size BYTES[K|M|G]] [--dir FOLDER] [--runs N]\n", argv[0]);
            return 2;
        }
    }
    if (const char* env = std::getenv("KESTRIN_BENCH_SIZE"); env && argc == 1) size = parse_size(env);

    std::string tmpl = (dir / "kestrin-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = tmpl, src = work / "source.mp4", dst = work / "copy.mp4";
    kestrin::bench::write_source(src, size);

    auto state = std::make_shared<kestrin::ui::AppState>();
    auto app = std::make_shared<CountingApp>(work);
    auto job =
        kestrin::ui::create_job(*state, *app, {"bench", "0 0 0 1 1 *", src.string(), dst.string(), "local"});
    if (!job) {
        std::fprintf(stderr, "create_job failed: %s\n", job.error().c_str());
        return 1;
    }
    auto lags = std::make_shared<LagSink>();
    kestrin::log::add_sink(lags);
    std::printf("local job of %.1f MiB through run_job_now in %s, %d runs of each\n",
                static_cast<double>(size) / (1 << 20), work.c_str(), runs);

    // A first run warms the page cache and the database before anything is timed.
    run_once(*state, *app, *job, dst, size);
    std::vector<double> bare, emitted;
    double cpu_bare = 0, cpu_emitted = 0;
    long rss_bare = 0;
    for (int i = 0; i < runs; ++i) {
        double cpu0 = process_cpu_seconds();
        bare.push_back(run_once(*state, *app, *job, dst, size));
        cpu_bare += process_cpu_seconds() - cpu0;
        rss_bare = std::max(rss_bare, peak_rss_kib());
        cpu0 = process_cpu_seconds();
        auto emitter = kestrin::ui::start_progress_emitter(*app, state->queue);
        emitted.push_back(run_once(*state, *app, *job, dst, size));
        emitter.stop();
        cpu_emitted += process_cpu_seconds() - cpu0;
    }
    std::printf("  runs without:");
    for (double t : bare) std::printf(" %.3f", t);
    std::printf("\n  runs with:   ");
    for (double t : emitted) std::printf(" %.3f", t);
    std::printf("\n");
    const double best_bare = *std::min_element(bare.begin(), bare.end());
    const double best_emitted = *std::min_element(emitted.begin(), emitted.end());
    const long rss_emitted = peak_rss_kib();
    kestrin::log::remove_sink(lags);

    const double updates = static_cast<double>(runs) * static_cast<double>((size + 8191) / 8192);
    std::printf("  without emitter: %.3f s (%.0f MB/s)\n", best_bare,
                static_cast<double>(size) / 1e6 / best_bare);
    std::printf("  with emitter:    %.3f s (%.0f MB/s)\n", best_emitted,
                static_cast<double>(size) / 1e6 / best_emitted);
    std::printf("  ratio (without / with): %.3f best, %.3f median (target >= 0.95)\n",
                best_bare / best_emitted, median(bare) / median(emitted));
    std::printf("  CPU time per run (all threads): %.3f s without, %.3f s with the emitter\n",
                cpu_bare / runs, cpu_emitted / runs);
    std::printf("  updates published in the emitter's %d runs: %.0f\n", runs, updates);
    std::printf("  events forwarded: %llu transfer:progress, %llu transfer:complete (%.1f MiB of payload)\n",
                static_cast<unsigned long long>(app->progress.load()),
                static_cast<unsigned long long>(app->complete.load()),
                static_cast<double>(app->bytes.load()) / (1 << 20));
    std::printf("  lag lines: %llu, updates skipped: %llu\n", static_cast<unsigned long long>(lags->lines),
                static_cast<unsigned long long>(lags->skipped));
    std::printf("  peak RSS: %.1f MiB without emitter, %.1f MiB after the emitter's runs\n",
                rss_bare / 1024.0, rss_emitted / 1024.0);
    fs::remove_all(work);
    return 0;
}

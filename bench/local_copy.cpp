// Local copy next to `cp` of the same page-cached file, three ways: LocalHandler
// with its progress wired into a TransferQueue as the job executor wires it; the
// same with a subscribed reader draining the update channel; and the whole job
// path, a stored local job run by the job executor (handler choice, queued
// transfer, packing decision, progress updates, completion) with a subscribed
// reader. Medians of the runs. Then the heap allocations one progress update
// costs, and a check of the bandwidth throttle (10 MB/s for 10 s should land
// within 2% of 100 MB).
//
//   bench_local_copy [--size BYTES[K|M|G]] [--dir FOLDER] [--runs N] [--no-throttle]
//
// Sizes use binary units (1G = 1 GiB, the default). MB/s are 10^6 bytes per second.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "core/checksum.hpp"
#include "core/protocols/local_handler.hpp"
#include "core/queue.hpp"
#include "core/throttle.hpp"
#include "core/transfer.hpp"
#include "jobs/executor.hpp"
#include "jobs/job.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"

// Counts the heap allocations of the process (operator new), to show what a
// progress update costs. The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace fs = std::filesystem;
using namespace kestrin::core;
using kestrin::bench::Clock;
using kestrin::bench::median;
using kestrin::bench::parse_size;
using kestrin::bench::seconds_since;
using kestrin::bench::write_source;

namespace {

// Reads the file once so that it sits in the page cache.
void warm(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(1 << 20);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
}

double run_cp(const fs::path& src, const fs::path& dst) {
    fs::remove(dst);
    std::string a0 = "cp", a1 = src.string(), a2 = dst.string();
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) {
        std::perror("spawn cp");
        std::exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = seconds_since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "cp failed\n");
        std::exit(1);
    }
    return s;
}

struct Wired {
    double seconds = 0;
    std::uint64_t messages = 0;
    std::uint64_t missed = 0;
    std::uint64_t updates = 0;      // progress reports made
    std::uint64_t allocations = 0;  // heap allocations during the copy
};

// Drains a receiver as the desktop program's progress emitter does.
struct Reader {
    std::atomic<bool> done{false};
    std::uint64_t messages = 0;
    std::uint64_t missed = 0;
    std::optional<ProgressReceiver> rx;
    std::jthread thread;
    void start(TransferQueue& queue) {
        rx.emplace(queue.subscribe());
        thread = std::jthread([this] {
            for (;;) {
                auto m = rx->recv_for(std::chrono::milliseconds(20));
                if (m) {
                    ++messages;
                } else if (m.error().kind == RecvError::Kind::Lagged) {
                    missed += m.error().missed;
                } else if (done.load()) {
                    return;
                }
            }
        });
    }
    void stop() {
        done = true;
        if (thread.joinable()) thread.join();
    }
};

// One job attempt's wiring: a queued transfer, started, each progress report
// setting bytes_transferred through update_transfer, completed at the end; a
// subscriber drains the channel as the desktop program's progress emitter does.
Wired run_handler(const fs::path& src, const fs::path& dst, std::uint64_t size, BandwidthThrottle* throttle,
                  bool subscriber, std::vector<std::pair<double, std::uint64_t>>* timeline = nullptr) {
    fs::remove(dst);
    auto queue = TransferQueue::create_shared();
    Transfer transfer = Transfer::create(src.string(), dst.string(), "local");
    transfer.bytes_total = size;
    const auto id = *queue->add_transfer(transfer);
    (void)queue->update_transfer(id, [](Transfer& t) { return t.start(); });

    Wired result;
    Reader reader;
    if (subscriber) reader.start(*queue);

    protocols::LocalHandler handler;
    const auto t0 = Clock::now();
    const protocols::ProgressCallback progress = [&](std::uint64_t bytes, std::uint64_t) {
        (void)queue->modify_transfer(id, [bytes](Transfer& t) -> std::expected<void, QueueError> {
            t.bytes_transferred = bytes;
            return {};
        });
        ++result.updates;
        if (timeline) timeline->emplace_back(seconds_since(t0), bytes);
    };
    const std::uint64_t allocations_before = g_allocations.load();
    const auto r = handler.transfer(src.string(), dst.string(), progress, throttle, {});
    result.allocations = g_allocations.load() - allocations_before;
    result.seconds = seconds_since(t0);
    if (!r) {
        std::fprintf(stderr, "copy failed: %s\n", r.error().message().c_str());
        std::exit(1);
    }
    (void)queue->update_transfer(id, [](Transfer& t) { return t.complete(); });
    reader.stop();
    result.messages = reader.messages;
    result.missed = reader.missed;
    if (queue->get_transfer(id)->bytes_transferred != size) {
        std::fprintf(stderr, "queue saw %llu bytes, expected %llu\n",
                     static_cast<unsigned long long>(queue->get_transfer(id)->bytes_transferred),
                     static_cast<unsigned long long>(size));
        std::exit(1);
    }
    return result;
}

// The whole job path: a stored local job, as the cron scheduler reads it back from
// agent.db (compression text empty, so the packing decision is made; the source's
// type is one that is not packed), run by the job executor with a subscribed reader.
Wired run_job(const fs::path& src, const fs::path& dst, std::uint64_t size) {
    fs::remove(dst);
    auto queue = TransferQueue::create_shared();
    kestrin::jobs::Job job;
    job.id = kestrin::platform::Uuid::new_v4().to_string();
    job.name = "bench";
    job.schedule = "0 * * * * *";
    job.source = src.string();
    job.destination = dst.string();
    job.protocol = "local";
    job.compression = "";
    Reader reader;
    reader.start(*queue);
    const auto t0 = Clock::now();
    const auto r = kestrin::jobs::execute_job(job, *queue, std::nullopt);
    Wired result;
    result.seconds = seconds_since(t0);
    reader.stop();
    if (!r) {
        std::fprintf(stderr, "job failed: %s\n", r.error().c_str());
        std::exit(1);
    }
    result.messages = reader.messages;
    result.missed = reader.missed;
    const auto id = *kestrin::platform::Uuid::parse(job.id);
    if (queue->get_transfer(id)->bytes_transferred != size) {
        std::fprintf(stderr, "the job's transfer shows %llu bytes, expected %llu\n",
                     static_cast<unsigned long long>(queue->get_transfer(id)->bytes_transferred),
                     static_cast<unsigned long long>(size));
        std::exit(1);
    }
    return result;
}

// Heap allocations of one progress update as the executor makes it (the queue's
// update and its message to a subscribed reader), over many updates.
double allocations_per_update() {
    constexpr std::uint64_t kUpdates = 200'000;
    auto queue = TransferQueue::create_shared();
    Transfer transfer = Transfer::create("/src/file.bin", "/dst/file.bin", "local");
    transfer.bytes_total = kUpdates * 8192;
    const auto id = *queue->add_transfer(transfer);
    (void)queue->update_transfer(id, [](Transfer& t) { return t.start(); });
    Reader reader;
    reader.start(*queue);
    const protocols::ProgressCallback progress = [&queue, id](std::uint64_t bytes, std::uint64_t) {
        (void)queue->modify_transfer(id, [bytes](Transfer& t) -> std::expected<void, QueueError> {
            t.bytes_transferred = bytes;
            return {};
        });
    };
    const std::uint64_t before = g_allocations.load();
    for (std::uint64_t i = 1; i <= kUpdates; ++i) progress(i * 8192, kUpdates * 8192);
    const std::uint64_t made = g_allocations.load() - before;
    reader.stop();
    return static_cast<double>(made) / static_cast<double>(kUpdates);
}

}  // namespace

int main(int argc, char** argv) {
    kestrin::log::set_stdout_enabled(false);
    std::uint64_t size = 1ULL << 30;
    fs::path dir = fs::temp_directory_path();
    int runs = 5;
    bool throttle_check = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            size = parse_size(argv[++i]);
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--no-throttle") {
            throttle_check = false;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--size BYTES[K|M|G]] [--dir FOLDER] [--runs N] [--no-throttle]\n",
                         argv[0]);
            return 2;
        }
    }
    if (const char* env = std::getenv("KESTRIN_BENCH_SIZE"); env && argc == 1) size = parse_size(env);

    std::string tmpl = (dir / "kestrin-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = tmpl;
    const fs::path src = work / "source.gz", dst_cp = work / "copy-cp.bin", dst_ours = work / "copy-ours.gz";
    int rc = 0;

    std::printf("local copy of %.1f MiB (%llu bytes) in %s, median of %d runs\n",
                static_cast<double>(size) / (1 << 20), static_cast<unsigned long long>(size), work.c_str(),
                runs);
    write_source(src, size);
    warm(src);

    // Runs alternate so that all see the same state of the machine.
    std::vector<double> cp_s, ours_s, sub_s, job_s;
    Wired sub{}, job{}, plain{};
    for (int i = 0; i < runs; ++i) {
        cp_s.push_back(run_cp(src, dst_cp));
        fs::remove(dst_cp);
        plain = run_handler(src, dst_ours, size, nullptr, false);
        ours_s.push_back(plain.seconds);
        fs::remove(dst_ours);
        sub = run_handler(src, dst_ours, size, nullptr, true);
        sub_s.push_back(sub.seconds);
        fs::remove(dst_ours);
        job = run_job(src, dst_ours, size);
        job_s.push_back(job.seconds);
        if (i + 1 < runs) fs::remove(dst_ours);
    }
    const auto want = calculate_file_checksum(src.string());
    const auto got = calculate_file_checksum(dst_ours.string());
    if (!want || !got || *want != *got) {
        std::fprintf(stderr, "destination differs from the source\n");
        rc = 1;
    }
    fs::remove(dst_ours);
    const double mb = static_cast<double>(size) / 1e6;
    const double t_cp = median(cp_s), t_ours = median(ours_s), t_sub = median(sub_s), t_job = median(job_s);
    std::printf("cp:                            %8.1f MB/s (%.3f s)\n", mb / t_cp, t_cp);
    std::printf("LocalHandler + queue:          %8.1f MB/s (%.3f s), ratio %.2f of cp\n", mb / t_ours, t_ours,
                t_cp / t_ours);
    std::printf(
        "LocalHandler + queue + reader: %8.1f MB/s (%.3f s), ratio %.2f of cp; the reader got %llu messages, "
        "missed %llu\n",
        mb / t_sub, t_sub, t_cp / t_sub, static_cast<unsigned long long>(sub.messages),
        static_cast<unsigned long long>(sub.missed));
    const double ratio_job = t_cp / t_job;
    std::printf(
        "job path (executor) + reader:  %8.1f MB/s (%.3f s), ratio %.2f of cp (target >= 0.90): %s; the "
        "reader "
        "got %llu messages, missed %llu\n",
        mb / t_job, t_job, ratio_job, ratio_job >= 0.9 ? "PASS" : "FAIL",
        static_cast<unsigned long long>(job.messages), static_cast<unsigned long long>(job.missed));
    if (ratio_job < 0.9) rc = 1;
    const double per_update = allocations_per_update();
    std::printf(
        "heap allocations: %.4f per progress update with a subscribed reader (target 0): %s; %llu in a whole "
        "copy with %llu updates\n",
        per_update, per_update == 0.0 ? "PASS" : "FAIL", static_cast<unsigned long long>(plain.allocations),
        static_cast<unsigned long long>(plain.updates));
    if (per_update != 0.0) rc = 1;
    std::printf("runs (s): cp");
    for (double t : cp_s) std::printf(" %.3f", t);
    std::printf(" | job");
    for (double t : job_s) std::printf(" %.3f", t);
    std::printf("\n");

    if (throttle_check) {
        // 10 MB/s: the bytes reported within the first 10 s should be within 2% of 100 MB.
        constexpr std::uint64_t kLimit = 10'000'000;
        const std::uint64_t tsize = 110'000'000;
        const fs::path tsrc = work / "throttle-source.bin", tdst = work / "throttle-copy.bin";
        write_source(tsrc, tsize);
        warm(tsrc);
        std::vector<std::pair<double, std::uint64_t>> timeline;
        timeline.reserve(tsize / 8192 + 1);
        BandwidthThrottle throttle(kLimit);
        (void)run_handler(tsrc, tdst, tsize, &throttle, false, &timeline);
        std::uint64_t within = 0;
        for (const auto& [t, bytes] : timeline) {
            if (t < 10.0) within = bytes;
        }
        const double off = (static_cast<double>(within) - 100e6) / 100e6 * 100.0;
        const bool ok = std::abs(off) <= 2.0;
        std::printf("throttle:     %.2f MB in the first 10 s at 10 MB/s (%+.2f%% of 100 MB, limit 2%%): %s\n",
                    static_cast<double>(within) / 1e6, off, ok ? "PASS" : "FAIL");
        if (!ok) rc = 1;
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return rc;
}

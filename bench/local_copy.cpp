// Local copy through LocalHandler, its progress wired into a TransferQueue the
// way the job executor wires it, next to `cp` of the same file; then a check of
// the bandwidth throttle (10 MB/s for 10 s should land within 2% of 100 MB).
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
#include "platform/log.hpp"

namespace fs = std::filesystem;
using namespace kestrin::core;
using kestrin::bench::Clock;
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
    std::atomic<bool> done{false};
    std::optional<ProgressReceiver> rx;
    if (subscriber) rx.emplace(queue->subscribe());
    std::jthread emitter([&] {
        while (rx) {
            auto m = rx->recv_for(std::chrono::milliseconds(20));
            if (m) {
                ++result.messages;
            } else if (m.error().kind == RecvError::Kind::Lagged) {
                result.missed += m.error().missed;
            } else if (done.load()) {
                return;
            }
        }
    });

    protocols::LocalHandler handler;
    const auto t0 = Clock::now();
    const protocols::ProgressCallback progress = [&](std::uint64_t bytes, std::uint64_t) {
        (void)queue->update_transfer(id, [bytes](Transfer& t) -> std::expected<void, QueueError> {
            t.bytes_transferred = bytes;
            return {};
        });
        if (timeline) timeline->emplace_back(seconds_since(t0), bytes);
    };
    const auto r = handler.transfer(src.string(), dst.string(), progress, throttle);
    result.seconds = seconds_since(t0);
    if (!r) {
        std::fprintf(stderr, "copy failed: %s\n", r.error().message().c_str());
        std::exit(1);
    }
    (void)queue->update_transfer(id, [](Transfer& t) { return t.complete(); });
    done = true;
    emitter.join();
    if (queue->get_transfer(id)->bytes_transferred != size) {
        std::fprintf(stderr, "queue saw %llu bytes, expected %llu\n",
                     static_cast<unsigned long long>(queue->get_transfer(id)->bytes_transferred),
                     static_cast<unsigned long long>(size));
        std::exit(1);
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    kestrin::log::set_stdout_enabled(false);
    std::uint64_t size = 1ULL << 30;
    fs::path dir = fs::temp_directory_path();
    int runs = 3;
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
    const fs::path src = work / "source.bin", dst_cp = work / "copy-cp.bin",
                   dst_ours = work / "copy-ours.bin";
    int rc = 0;

    std::printf("local copy of %.1f MiB (%llu bytes) in %s, best of %d runs\n",
                static_cast<double>(size) / (1 << 20), static_cast<unsigned long long>(size), work.c_str(),
                runs);
    write_source(src, size);
    warm(src);

    // Runs alternate so that both see the same state of the machine; best of each.
    double best_cp = 1e30, best_ours = 1e30, best_sub = 1e30;
    Wired sub{};
    for (int i = 0; i < runs; ++i) {
        best_cp = std::min(best_cp, run_cp(src, dst_cp));
        fs::remove(dst_cp);
        best_ours = std::min(best_ours, run_handler(src, dst_ours, size, nullptr, false).seconds);
        fs::remove(dst_ours);
        const Wired w = run_handler(src, dst_ours, size, nullptr, true);
        if (w.seconds < best_sub) {
            best_sub = w.seconds;
            sub = w;
        }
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
    const double ratio = best_cp / best_ours;
    const double ratio_sub = best_cp / best_sub;
    std::printf("cp:                            %8.1f MB/s (%.3f s)\n", mb / best_cp, best_cp);
    std::printf("LocalHandler + queue:          %8.1f MB/s (%.3f s), ratio %.2f of cp (target >= 0.80): %s\n",
                mb / best_ours, best_ours, ratio, ratio >= 0.8 ? "PASS" : "FAIL");
    std::printf(
        "LocalHandler + queue + reader: %8.1f MB/s (%.3f s), ratio %.2f of cp; the reader got %llu messages, "
        "missed %llu\n",
        mb / best_sub, best_sub, ratio_sub, static_cast<unsigned long long>(sub.messages),
        static_cast<unsigned long long>(sub.missed));
    if (ratio < 0.8) rc = 1;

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

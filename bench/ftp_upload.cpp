// A plain-FTP upload by the job road next to `curl -T`, to the same vsftpd on
// loopback in one run: a stored job (protocol "ftp", compression text empty, so
// the packing decision is made; the source's type is one that is not packed)
// run by the job executor, with a reader draining the queue's update channel as
// the desktop program's progress emitter does. The sides alternate run by run;
// best of N. Every upload is checked by SHA-256, and the server's log tells how
// many data connections and finished uploads the job's run cost it.
//
//   bench_ftp_upload [--size BYTES[K|M|G]] [--runs N] [--dir FOLDER]
//
// Sizes use binary units (1G = 1 GiB, the default). MB/s are 10^6 bytes per second.
// The job is timed from the call of the executor to its return, curl from its
// spawn to its exit; both include connecting and logging in.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "core/checksum.hpp"
#include "core/curl_library.hpp"
#include "core/queue.hpp"
#include "fixtures/vsftpd_server.hpp"
#include "jobs/executor.hpp"
#include "jobs/job.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"

namespace fs = std::filesystem;
using kestrin::bench::c_strings;
using kestrin::bench::Clock;
using kestrin::bench::cpu_seconds;
using kestrin::bench::environment_strings;
using kestrin::bench::parse_size;
using kestrin::bench::seconds_since;
using kestrin::bench::write_source;
using kestrin::core::TransferQueue;
using kestrin::testing::VsftpdServer;

namespace {

constexpr double kTarget = 0.8;  // the job's throughput over curl's

struct Run {
    bool ok = false;
    double seconds = 0;
    double cpu_seconds = 0;
    std::string error;
};

// curl with stdout to /dev/null and stderr captured; CPU from wait4.
Run run_curl(std::vector<std::string> argv) {
    const kestrin::bench::TimedRun t = kestrin::bench::run_timed(std::move(argv));
    return {t.ok, t.seconds, t.cpu_seconds, t.ok ? std::string() : t.output};
}

double own_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return cpu_seconds(usage);
}

// Drains the queue's update channel until told to stop, as the progress emitter does.
class Reader {
  public:
    explicit Reader(TransferQueue& queue)
        : rx_(queue.subscribe()), thread_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  if (rx_.recv_for(std::chrono::milliseconds(20))) ++messages_;
              }
          }) {}
    ~Reader() { thread_.request_stop(); }
    [[nodiscard]] std::uint64_t messages() const { return messages_.load(); }

  private:
    kestrin::core::ProgressReceiver rx_;
    std::atomic<std::uint64_t> messages_{0};
    std::jthread thread_;
};

struct JobRun {
    Run run;
    std::uint64_t messages = 0;
};

// One run of a stored plain-FTP job through the executor.
JobRun run_job(const VsftpdServer& server, const fs::path& src, const std::string& remote_name) {
    auto queue = TransferQueue::create_shared();
    kestrin::jobs::Job job;
    job.id = kestrin::platform::Uuid::new_v4().to_string();
    job.name = "bench";
    job.schedule = "0 * * * * *";
    job.source = src.string();
    job.destination = remote_name;
    job.protocol = "ftp";
    job.compression = "";
    job.host = server.host();
    job.port = server.port();
    job.username = server.user();
    job.password = server.password();
    job.max_retries = 0;
    JobRun out;
    std::optional<Reader> reader(std::in_place, *queue);
    const double cpu0 = own_cpu_seconds();
    const auto t0 = Clock::now();
    const auto r = kestrin::jobs::execute_job(job, *queue, std::nullopt);
    out.run.seconds = seconds_since(t0);
    out.messages = reader->messages();
    reader.reset();
    // The reader's thread is counted too: it is part of what the job costs the program.
    out.run.cpu_seconds = own_cpu_seconds() - cpu0;
    out.run.ok = r.has_value();
    if (!r) out.run.error = r.error();
    return out;
}

struct Side {
    std::optional<double> best_seconds;
    std::optional<double> least_cpu;
    std::string error;
    void add(const Run& run) {
        best_seconds = std::min(best_seconds.value_or(run.seconds), run.seconds);
        least_cpu = std::min(least_cpu.value_or(run.cpu_seconds), run.cpu_seconds);
    }
};

double mbps(std::uint64_t bytes, double seconds) {
    return static_cast<double>(bytes) / seconds / 1e6;
}

std::size_t count_prefix(const std::vector<std::string>& lines, std::size_t from, const std::string& prefix) {
    std::size_t n = 0;
    for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// Uploads the server finished, one line each in its transfer log.
std::size_t uploads_logged(const VsftpdServer& server) {
    std::ifstream in(server.log_file());
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find("] OK UPLOAD: ") != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    kestrin::log::set_stdout_enabled(false);
    static_cast<void>(kestrin::core::init_curl_library());
    std::uint64_t size = 1ULL << 30;
    int runs = 3;
    fs::path dir = fs::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            size = parse_size(argv[++i]);
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--size BYTES[K|M|G]] [--runs N] [--dir FOLDER]\n", argv[0]);
            return 2;
        }
    }
    if (const auto why = VsftpdServer::unavailable_reason()) {
        std::printf("ftp_upload: skipped: %s\n", why->c_str());
        return 0;
    }
    VsftpdServer server;
    if (auto started = server.start(); !started) {
        std::printf("ftp_upload: FAILED: vsftpd: %s\n", started.error().c_str());
        return 1;
    }
    std::string tmpl = (dir / "kestrin-bench-ftp-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = tmpl;
    const fs::path src = work / "source.mp4";
    write_source(src, size);
    const std::string sha = *kestrin::core::calculate_file_checksum(src.string());
    const std::string remote_name = "bench-upload.mp4";
    const fs::path remote_file = server.root() / remote_name;
    const fs::path netrc = work / "netrc";
    std::ofstream(netrc) << "machine " << server.host() << " login " << server.user() << " password "
                         << server.password() << "\n";
    fs::permissions(netrc, fs::perms::owner_read | fs::perms::owner_write);
    const std::string url =
        "ftp://" + server.host() + ":" + std::to_string(server.port()) + "/" + remote_name;

    Side job, curl;
    std::uint64_t messages = 0;
    std::size_t pasv = 0, stor = 0, appe = 0, uploads = 0;
    const auto check = [&](Side& side, const Run& run) {
        if (!side.error.empty()) return;
        if (!run.ok) {
            side.error = run.error.empty() ? "failed" : run.error;
            return;
        }
        const auto got = kestrin::core::calculate_file_checksum(remote_file.string());
        if (!got || *got != sha) {
            side.error = "uploaded file differs from the source";
            return;
        }
        side.add(run);
    };
    for (int i = 0; i < runs; ++i) {
        std::error_code ec;
        fs::remove(remote_file, ec);
        const std::size_t before = server.commands().size();
        const std::size_t uploads_before = uploads_logged(server);
        const JobRun j = run_job(server, src, remote_name);
        check(job, j.run);
        messages = j.messages;
        const auto commands = server.commands();
        pasv = count_prefix(commands, before, "PASV");
        stor = count_prefix(commands, before, "STOR ");
        appe = count_prefix(commands, before, "APPE ");
        uploads = uploads_logged(server) - uploads_before;
        fs::remove(remote_file, ec);
        check(curl, run_curl({"curl", "-sS", "--netrc-file", netrc.string(), "-T", src.string(), url}));
    }
    std::error_code ec;
    fs::remove(remote_file, ec);
    fs::remove_all(work, ec);

    std::printf("ftp_upload: %.1f MiB over loopback to one vsftpd, best of %d runs; MB/s = 10^6 bytes/s\n",
                static_cast<double>(size) / (1 << 20), runs);
    if (!job.error.empty() || !curl.error.empty()) {
        std::printf("FAILED:%s%s\n", job.error.empty() ? "" : (" job: " + job.error).c_str(),
                    curl.error.empty() ? "" : (" curl: " + curl.error).c_str());
        return 1;
    }
    const double ours = mbps(size, *job.best_seconds);
    const double theirs = mbps(size, *curl.best_seconds);
    const double ratio = ours / theirs;
    std::printf("%-22s %10s %10s %8s\n", "side", "MB/s", "seconds", "CPU s");
    std::printf("%-22s %10.1f %10.2f %8.2f\n", "job (executor, ftp)", ours, *job.best_seconds,
                *job.least_cpu);
    std::printf("%-22s %10.1f %10.2f %8.2f\n", "curl -T", theirs, *curl.best_seconds, *curl.least_cpu);
    std::printf("ratio job/curl %.2f (target >= %.1f: %s)\n", ratio, kTarget,
                ratio >= kTarget ? "met" : "MISSED");
    std::printf(
        "server side of the last job run: %zu PASV, %zu STOR, %zu APPE, %zu upload(s) logged; "
        "%llu progress messages read\n",
        pasv, stor, appe, uploads, static_cast<unsigned long long>(messages));
    return 0;
}

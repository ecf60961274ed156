// Uploads over loopback to real servers started here: our SFTP handler next to
// OpenSSH's `sftp` in batch mode (same sshd, same file), and, when the FTP handler
// and the vsftpd fixture are built in, our FTPS handler next to `curl -T --ssl-reqd`
// and our plain-FTP handler next to `curl -T`. Prints MB/s of each pair, the ratio,
// and the peak RSS of our side, which runs in a child process of its own so that
// getrusage sees only the upload.
//
//   bench_remote_upload [--size BYTES[K|M|G]] [--runs N] [--ftp-size BYTES[K|M|G]] [--dir FOLDER]
//
// Sizes use binary units (256M = 256 MiB, the default). MB/s are 10^6 bytes per second.
// Each side is timed from the start of its process to its exit (connection and
// login included), best of N runs. Every upload is checked by SHA-256.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/checksum.hpp"
#include "core/curl_library.hpp"
#include "core/protocols/ftp_handler.hpp"
#include "core/protocols/sftp_handler.hpp"
#include "fixtures/sshd_server.hpp"
#include "fixtures/vsftpd_server.hpp"
#include "platform/log.hpp"

namespace fs = std::filesystem;
using kestrin::bench::c_strings;
using kestrin::bench::Clock;
using kestrin::bench::cpu_seconds;
using kestrin::bench::environment_strings;
using kestrin::bench::parse_size;
using kestrin::bench::seconds_since;
using kestrin::bench::write_source;
using kestrin::core::protocols::FtpHandler;
using kestrin::core::protocols::SftpHandler;

namespace {

// Chooses the largest whole unit: 1 GiB gives "1 GiB", 1.5 GiB is no whole GiB but 1536 whole MiB,
// so "1536 MiB", and 1,000,000 bytes is neither, so 1000000 / 1048576 = 0.95 prints as "1.0 MiB";
// zero bytes passes the MiB test and prints "0 MiB".
std::string size_text(std::uint64_t bytes) {
    char buf[64];
    if (bytes >= (1ULL << 30) && bytes % (1ULL << 30) == 0) {
        std::snprintf(buf, sizeof buf, "%llu GiB", static_cast<unsigned long long>(bytes >> 30));
    } else if (bytes % (1ULL << 20) == 0) {
        std::snprintf(buf, sizeof buf, "%llu MiB", static_cast<unsigned long long>(bytes >> 20));
    } else {
        std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    }
    return buf;
}

using Run = kestrin::bench::TimedRun;
using kestrin::bench::run_timed;

// The link in /proc names this very binary, so each of our timed uploads relaunches it with
// --child and runs in a process of its own.
std::string self_path() {
    return fs::read_symlink("/proc/self/exe").string();
}

// --- our side, in the child process -----------------------------------------------

int child_sftp(const std::vector<std::string>& a) {
    // host port user key known_hosts source destination
    if (a.size() != 7) return 2;
    // The arguments are taken out of their command-line order: host a[0], user a[2], no password,
    // key a[3], then port a[1]; std::stoi throws on a port that is not a number.
    SftpHandler h(a[0], a[2], std::nullopt, fs::path(a[3]), static_cast<std::uint16_t>(std::stoi(a[1])));
    h.set_known_hosts_file(a[4]);
    std::uint64_t reports = 0;
    // The progress callback only bumps a counter, so reporting adds next to nothing to the timed
    // upload.
    const auto r = h.transfer(a[5], a[6], [&](std::uint64_t, std::uint64_t) { ++reports; }, nullptr, {});
    // Exit status 1 makes the parent's run fail, and whatever run_timed captured becomes that
    // side's error.
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return 1;
    }
    return 0;
}

// host port user tls(0|1) ca-file(or "-") source destination; the password comes in
// the environment, not on the command line.
int child_ftp(const std::vector<std::string>& a) {
    // A wrong argument count exits with 2, the same status main gives for an unknown child kind.
    if (a.size() != 7) return 2;
    const char* password = std::getenv("KESTRIN_BENCH_FTP_PASSWORD");
    // When the variable is absent, the handler gets no password at all rather than an empty one.
    FtpHandler h(a[0], a[2], password != nullptr ? std::optional<std::string>(password) : std::nullopt,
                 static_cast<std::uint16_t>(std::stoi(a[1])), a[3] == "1");
    // "-" stands for no CA file, which is what the plain-FTP pair passes.
    if (a[4] != "-") h.set_ca_file(a[4]);
    std::uint64_t reports = 0;
    const auto r = h.transfer(a[5], a[6], [&](std::uint64_t, std::uint64_t) { ++reports; }, nullptr, {});
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return 1;
    }
    return 0;
}

// --- the pairs ----------------------------------------------------------------------

struct Side {
    // Unset until a run passes its checksum; after that it holds the fastest of the verified runs.
    std::optional<double> best_seconds;
    // The smallest user+system CPU time of the verified runs, kept apart from the fastest run.
    std::optional<double> least_cpu_seconds;
    long max_rss_kib = 0;
    // Non-empty once any run of this side fails; from then on run_once skips the side.
    std::string error;
};

using Runner = std::function<Run()>;

// One timed upload of a side, checked by SHA-256 of the uploaded file.
void run_once(Side& side, const Runner& runner, const fs::path& remote_file, const std::string& source_sha) {
    // After a failure the side is skipped, so its first error is the one reported and later runs
    // add no times.
    if (!side.error.empty()) return;
    std::error_code ec;
    // The other side's upload goes to the same path, so without this removal a stale file could
    // pass the checksum; a failed removal is ignored.
    fs::remove(remote_file, ec);
    const Run run = runner();
    if (!run.ok) {
        // An empty output becomes "failed" so that error is never empty for a failed side.
        side.error = run.output.empty() ? "failed" : run.output;
        return;
    }
    const auto sha = kestrin::core::calculate_file_checksum(remote_file.string());
    // A checksum that cannot be computed and one that differs are treated alike.
    if (!sha || *sha != source_sha) {
        side.error = "uploaded file differs from the source";
        return;
    }
    // value_or makes the first run its own minimum: runs of 2.1, 1.9 and 2.0 s leave 1.9.
    side.best_seconds = std::min(side.best_seconds.value_or(run.seconds), run.seconds);
    side.max_rss_kib = std::max(side.max_rss_kib, run.max_rss_kib);
    side.least_cpu_seconds = std::min(side.least_cpu_seconds.value_or(run.cpu_seconds), run.cpu_seconds);
    fs::remove(remote_file, ec);
}

struct Pair {
    std::string label;
    // print_pair shows "met" when ours / reference >= target, else "MISSED".
    std::optional<double> target;  // ratio ours / reference; unset: shown for information
    // An empty ours marks a pair that runs only the reference, for information.
    Runner ours, reference;
    Side ours_side, reference_side;
};

// Alternates the sides run by run, so that a change in machine load hits both alike.
void measure(std::vector<Pair>& pairs, int runs, const fs::path& remote_file, const std::string& sha) {
    // Each round runs every pair once, ours before reference, so all sides are timed under the
    // same machine load round by round.
    for (int i = 0; i < runs; ++i) {
        for (auto& p : pairs) {
            // A pair without ours leaves ours_side unset, which print_pair shows as a blank first
            // column.
            if (p.ours) run_once(p.ours_side, p.ours, remote_file, sha);
            run_once(p.reference_side, p.reference, remote_file, sha);
        }
    }
}

double mbps(std::uint64_t bytes, double seconds) {
    // Decimal megabytes: 256 MiB in 2 s is 268435456 / 2 / 1e6 = 134.2 MB/s.
    return static_cast<double>(bytes) / seconds / 1e6;
}

// Prints one row; false when a side failed.
bool print_pair(const Pair& p, std::uint64_t bytes) {
    const Side& o = p.ours_side;
    const Side& r = p.reference_side;
    // One failed side fails the whole row, and each side's error is printed after its name.
    if (!o.error.empty() || !r.error.empty()) {
        std::printf("%-28s FAILED:%s%s\n", p.label.c_str(),
                    o.error.empty() ? "" : (" ours: " + o.error).c_str(),
                    r.error.empty() ? "" : (" reference: " + r.error).c_str());
        return false;
    }
    // runs is at least 1 and the reference runs every round, so a reference without an error
    // always has a best time.
    const double theirs = mbps(bytes, *r.best_seconds);
    if (!o.best_seconds) {
        std::printf("%-28s %9s %14.1f\n", p.label.c_str(), "", theirs);
        return true;
    }
    const double ours = mbps(bytes, *o.best_seconds);
    // Above 1 means ours is faster: ours at 120 and curl at 150 MB/s give 0.80, which misses a 1.0
    // target and meets none below 0.8.
    const double ratio = ours / theirs;
    const double rss_mib = static_cast<double>(o.max_rss_kib) / 1024.0;
    // Stays empty for information rows, so the target column is left blank.
    char target[32] = "";
    if (p.target)
        std::snprintf(target, sizeof target, ">= %.1f %s", *p.target, ratio >= *p.target ? "met" : "MISSED");
    // The RSS column is ours alone, checked against 64 MiB.
    std::printf("%-28s %9.1f %14.1f %8.2f   %-12s %7.1f MiB %s\n", p.label.c_str(), ours, theirs, ratio,
                target, rss_mib, rss_mib < 64 ? "(< 64 MiB: met)" : "(< 64 MiB: MISSED)");
    return true;
}

bool sftp_pairs(const fs::path& src, std::uint64_t size, int runs, const std::string& sha) {
    // Both pairs upload to the same remote name on this one server, which is why run_once removes
    // the file before and after each run.
    kestrin::testing::SshdServer server(kestrin::testing::SshdOptions{"ERROR"});
    const std::string remote_name = "bench-upload.bin";
    const fs::path remote_file = server.remote_dir() / remote_name;
    const std::string port = std::to_string(server.port());
    const fs::path batch = src.parent_path() / "sftp-batch";
    // The batch file holds a single put of the source and is written once for all the sftp runs.
    std::ofstream(batch) << "put " << src.string() << " " << remote_name << "\n";
    // extra is captured by value because the vector is a parameter of this call, while server,
    // batch and port stay alive until sftp_pairs returns, after measure.
    const auto openssh = [&](std::vector<std::string> extra) -> Runner {
        return [&, extra] {
            // No user config, only the fixture's key, no prompts, and strict checking against the
            // fixture's known_hosts: the same server trust our child gets.
            std::vector<std::string> argv = {"sftp", "-q",
                                             "-b",   batch.string(),
                                             "-F",   "/dev/null",
                                             "-i",   server.key_path().string(),
                                             "-o",   "IdentitiesOnly=yes",
                                             "-o",   "BatchMode=yes",
                                             "-o",   "StrictHostKeyChecking=yes",
                                             "-o",   "UserKnownHostsFile=" + server.known_hosts().string(),
                                             "-P",   port};
            argv.insert(argv.end(), extra.begin(), extra.end());
            argv.push_back(server.user() + "@" + server.host());
            return run_timed(argv);
        };
    };
    std::vector<Pair> pairs;
    pairs.push_back({"SFTP vs sftp -b",
                     1.0,
                     [&] {
                         // The order matches what child_sftp expects: host, port, user, key,
                         // known_hosts, source, destination.
                         return run_timed({self_path(), "--child", "sftp", server.host(), port, server.user(),
                                           server.key_path().string(), server.known_hosts().string(),
                                           src.string(), remote_name});
                     },
                     openssh({}),
                     {},
                     {}});
    // For information: OpenSSH held to the cipher and MAC that libssh2 negotiates.
    pairs.push_back({"  sftp, aes128-ctr+sha2-256",
                     std::nullopt,
                     {},
                     openssh({"-c", "aes128-ctr", "-o", "MACs=hmac-sha2-256"}),
                     {},
                     {}});
    measure(pairs, runs, remote_file, sha);
    bool ok = true;
    // print_pair is called before the && so every row prints, even after an earlier failure.
    for (const auto& p : pairs) ok = print_pair(p, size) && ok;
    const Pair& main = pairs.front();
    // The CPU line appears only when both sides of the first pair have a verified run.
    if (main.ours_side.least_cpu_seconds && main.reference_side.least_cpu_seconds) {
        // libssh2 1.10 encrypts one cipher block per OpenSSL call, so our client needs
        // more CPU per byte than ssh; on a busy machine that costs throughput.
        std::printf("  client CPU per upload (user+sys): ours %.2f s, sftp+ssh %.2f s\n",
                    *main.ours_side.least_cpu_seconds, *main.reference_side.least_cpu_seconds);
    }
    return ok;
}

// One FTP server (plain or explicit FTPS), our handler next to curl.
bool ftp_pair(bool tls, const fs::path& src, std::uint64_t size, int runs, const std::string& sha) {
    const char* label = tls ? "FTPS vs curl --ssl-reqd" : "FTP vs curl -T";
    // A missing vsftpd is reported as skipped and counts as success; a server that fails to start
    // counts as failure.
    if (const auto why = kestrin::testing::VsftpdServer::unavailable_reason()) {
        std::printf("%-28s skipped: %s\n", label, why->c_str());
        return true;
    }
    kestrin::testing::VsftpdOptions options;
    options.tls = tls;
    kestrin::testing::VsftpdServer server(options);
    if (auto started = server.start(); !started) {
        std::printf("%-28s FAILED: vsftpd: %s\n", label, started.error().c_str());
        return false;
    }
    const std::string remote_name = "bench-upload.bin";
    const fs::path remote_file = server.root() / remote_name;
    const std::string port = std::to_string(server.port());
    const fs::path netrc = src.parent_path() / "netrc";
    // The credentials reach curl through this file, which is then restricted to owner read and
    // write.
    std::ofstream(netrc) << "machine " << server.host() << " login " << server.user() << " password "
                         << server.password() << "\n";
    fs::permissions(netrc, fs::perms::owner_read | fs::perms::owner_write);
    const std::string url = "ftp://" + server.host() + ":" + port + "/" + remote_name;
    std::vector<Pair> pairs;
    pairs.push_back({label,
                     tls ? std::optional<double>(0.7) : std::optional<double>(0.8),
                     [&] {
                         // Unlike the SFTP child, the destination carries a leading slash, and the
                         // password travels only in the extra environment entry.
                         return run_timed({self_path(), "--child", "ftp", server.host(), port, server.user(),
                                           tls ? "1" : "0", tls ? server.ca_file().string() : "-",
                                           src.string(), "/" + remote_name},
                                          {"KESTRIN_BENCH_FTP_PASSWORD=" + server.password()});
                     },
                     [&] {
                         std::vector<std::string> argv = {"curl",         "-sS", "--netrc-file",
                                                          netrc.string(), "-T",  src.string()};
                         if (tls) {
                             // --ssl-reqd makes curl fail rather than upload without TLS, and
                             // --cacert trusts the fixture's CA.
                             argv.insert(argv.end(), {"--ssl-reqd", "--cacert", server.ca_file().string()});
                         }
                         argv.push_back(url);
                         return run_timed(argv);
                     },
                     {},
                     {}});
    measure(pairs, runs, remote_file, sha);
    return print_pair(pairs.front(), size);
}

}  // namespace

// The binary serves two roles: a child that performs one upload, or the parent that builds the
// source and times every pair.
int main(int argc, char** argv) {
    kestrin::log::set_stdout_enabled(false);
    // Child mode is checked before any option parsing; the SSH library is started for both kinds,
    // curl only for FTP.
    if (argc >= 3 && std::string(argv[1]) == "--child") {
        kestrin::core::protocols::init_ssh_library();
        const std::string kind = argv[2];
        const std::vector<std::string> rest(argv + 3, argv + argc);
        if (kind == "sftp") return child_sftp(rest);
        if (kind == "ftp") {
            static_cast<void>(kestrin::core::init_curl_library());
            return child_ftp(rest);
        }
        // An unknown child kind exits with 2.
        return 2;
    }

    std::uint64_t size = 256ULL << 20;
    // When unset, plain FTP uploads the same file as the other pairs.
    std::optional<std::uint64_t> ftp_size;
    int runs = 3;
    fs::path dir = fs::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            size = parse_size(argv[++i]);
        } else if (a == "--ftp-size" && i + 1 < argc) {
            ftp_size = parse_size(argv[++i]);
        } else if (a == "--runs" && i + 1 < argc) {
            // std::atoi gives 0 for text that is not a number, which the clamp raises to 1.
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else {
            // Any unknown option, or one missing its value, prints the usage and exits with 2.
            std::fprintf(
                stderr,
                "usage: %s [--size BYTES[K|M|G]] [--runs N] [--ftp-size BYTES[K|M|G]] [--dir FOLDER]\n",
                argv[0]);
            return 2;
        }
    }
    std::string tmpl = (dir / "kestrin-bench-remote-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside tmpl's own buffer, so tmpl then holds the created
    // folder's path.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = tmpl;
    // Mode 755: the owner keeps full access and everyone else may read and search, wider than
    // mkdtemp's owner-only folder.
    fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const fs::path src = work / "source.bin";
    write_source(src, size);
    const std::string sha = *kestrin::core::calculate_file_checksum(src.string());

    std::printf("remote_upload: %s over loopback, best of %d runs; MB/s = 10^6 bytes/s\n",
                size_text(size).c_str(), runs);
    std::printf("%-28s %9s %14s %8s   %-12s %12s\n", "pair", "ours MB/s", "reference MB/s", "ratio", "target",
                "our peak RSS");
    bool ok = true;
    // An exception from any pair stops the pairs still to come and fails the whole run.
    try {
        ok = sftp_pairs(src, size, runs, sha) && ok;
        ok = ftp_pair(true, src, size, runs, sha) && ok;
        const std::uint64_t plain_size = ftp_size.value_or(size);
        fs::path plain_src = src;
        std::string plain_sha = sha;
        // A separate source and checksum are made only when --ftp-size asked for a different size.
        if (plain_size != size) {
            plain_src = work / "source-ftp.bin";
            write_source(plain_src, plain_size);
            plain_sha = *kestrin::core::calculate_file_checksum(plain_src.string());
            std::printf("plain FTP with a %s file:\n", size_text(plain_size).c_str());
        }
        const bool plain_ok = ftp_pair(false, plain_src, plain_size, runs, plain_sha);
        ok = plain_ok && ok;
    } catch (const std::exception& e) {
        std::printf("cannot run: %s\n", e.what());
        ok = false;
    }
    std::error_code ec;
    // The error code keeps a failed cleanup from throwing; the exit status is 0 only when every
    // pair succeeded or was skipped.
    fs::remove_all(work, ec);
    return ok ? 0 : 1;
}

// A source changed while a job sends it, on every road (a local copy, a packed copy, FTP to a
// real vsftpd, SFTP to a real sshd). A change of its mode or its links, or a newer version
// renamed over it, leaves the bytes that were opened as they were: the run delivers them,
// whole. A change of its contents fails the run, with a text that says what changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/protocols/protocol_handler.hpp"
#include "core/queue.hpp"
#include "fixtures/same_size_change.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/sshd_server.hpp"
#include "fixtures/vsftpd_server.hpp"
#include "jobs/executor.hpp"
#include "jobs/executor_support.hpp"

namespace kestrin::jobs {
namespace {

namespace fs = std::filesystem;
using core::protocols::ProgressCallback;
using core::protocols::ProtocolHandler;
using core::protocols::TransferResult;
using kestrin::testing::read_file;
using kestrin::testing::VsftpdServer;

// 3 MiB, that is 3145728 bytes. The FTP and SFTP failure texts quote this size in bytes.
constexpr std::uint64_t kChangedSourceSize = 3 * 1024 * 1024;

// Runs `change` once, at the first progress report of the copy: in the middle of the send.
class SourceChangingHandler final : public testing::ForwardingHandler {
  public:
    // Forwards every call to `inner` and only wraps the progress callback of both send paths, so
    // `change` fires whichever path the executor takes.
    SourceChangingHandler(std::unique_ptr<ProtocolHandler> inner, std::function<void()> change)
        : ForwardingHandler(std::move(inner)), change_(std::move(change)) {}
    TransferResult transfer(std::string_view source, std::string_view destination,
                            const ProgressCallback& progress, core::BandwidthThrottle* throttle,
                            std::stop_token stop) const override {
        return ForwardingHandler::transfer(source, destination, wrap(progress), throttle, std::move(stop));
    }
    TransferResult transfer_from_checkpoint(std::string_view source, std::string_view destination,
                                            const ProgressCallback& progress,
                                            core::BandwidthThrottle* throttle, std::uint64_t offset,
                                            std::stop_token stop) const override {
        return ForwardingHandler::transfer_from_checkpoint(source, destination, wrap(progress), throttle,
                                                           offset, std::move(stop));
    }

  private:
    // The returned callback captures `this`, so the handler must outlive the send. `std::exchange`
    // empties `change_` before calling it, so the change runs at most once, even across a fresh
    // send and a resumed one. The caller's own callback still gets every report, and is called
    // only if it is set.
    ProgressCallback wrap(const ProgressCallback& progress) const {
        return [this, progress](std::uint64_t done, std::uint64_t total) {
            if (change_) std::exchange(change_, {})();
            if (progress) progress(done, total);
        };
    }
    // This is `mutable` because the overridden send methods and `wrap` are const, yet the first
    // report has to clear it.
    mutable std::function<void()> change_;
};

class SourceChangeRoad : public kestrin::testing::SandboxTest {
  protected:
    // One vsftpd is shared by the whole suite. It stays null when vsftpd is unavailable or fails
    // to start, and `SetUp` then skips every test.
    static void SetUpTestSuite() {
        if (VsftpdServer::unavailable_reason()) return;
        ftp_ = std::make_unique<VsftpdServer>();
        if (!ftp_->start()) ftp_.reset();
    }
    static void TearDownTestSuite() { ftp_.reset(); }
    void SetUp() override {
        if (!ftp_) GTEST_SKIP() << "vsftpd is not available";
        // Puts the sshd fixture's known_hosts file into the sandbox home's .ssh folder before any
        // SFTP road runs.
        fs::create_directories(sandbox.path("home/.ssh"));
        fs::copy_file(sshd.known_hosts(), sandbox.path("home/.ssh/known_hosts"),
                      fs::copy_options::overwrite_existing);
    }

    // This is `inline static` so the suite-level setup and each test's `SetUp` see the same
    // server.
    inline static std::unique_ptr<VsftpdServer> ftp_;
    kestrin::testing::SshdServer sshd;
    core::TransferQueue queue;
    testing::RecordingSleeper sleeper;
};

enum class ChangedRoad { local, packed, ftp, sftp };
// `delivered` means the run succeeds with the bytes that were opened. The other two verdicts fail
// the run, each with its own text per road.
enum class ChangeVerdict { delivered, rewritten, contents_changed };

TEST_F(SourceChangeRoad, OnlyAChangeOfTheContentsFailsTheSendOnEveryRoad) {
    struct Change {
        const char* name;
        std::function<void(const fs::path&)> change;
        ChangeVerdict verdict;
    };
    // Only the first two same-size changes are used. The first is expected to read as a rewrite,
    // the second as a change of the contents alone.
    const auto rewrite = kestrin::testing::same_size_changes();
    const std::vector<Change> changes = {
        {"left alone", [](const fs::path&) {}, ChangeVerdict::delivered},
        {"chmod 600", [](const fs::path& f) { fs::permissions(f, fs::perms(0600)); },
         ChangeVerdict::delivered},
        {"a hard link added", [](const fs::path& f) { fs::create_hard_link(f, f.string() + ".2"); },
         ChangeVerdict::delivered},
        {"a hard link removed", [](const fs::path& f) { fs::remove(f.string() + ".1"); },
         ChangeVerdict::delivered},
        {"a new version renamed over it",
         [](const fs::path& f) {
             // Seed 99 gives bytes that differ from the source's. The rename swaps the directory
             // entry, while the file the run opened keeps the old bytes.
             kestrin::testing::write_random_file(f.string() + ".new", kChangedSourceSize, 99);
             fs::rename(f.string() + ".new", f);
         },
         ChangeVerdict::delivered},
        {"removed", [](const fs::path& f) { fs::remove(f); }, ChangeVerdict::delivered},
        {rewrite[0].name, rewrite[0].change, ChangeVerdict::rewritten},
        {rewrite[1].name, rewrite[1].change, ChangeVerdict::contents_changed},
    };
    const std::vector<std::pair<const char*, ChangedRoad>> roads = {{"local", ChangedRoad::local},
                                                                    {"packed", ChangedRoad::packed},
                                                                    {"ftp", ChangedRoad::ftp},
                                                                    {"sftp", ChangedRoad::sftp}};
    const std::string size = std::to_string(kChangedSourceSize);
    int n = 0;
    // Four roads times eight changes make 32 runs. `n` counts 1 to 32, giving each run its own tag
    // and its own random seed.
    for (const auto& [road_name, road] : roads) {
        for (const auto& c : changes) {
            SCOPED_TRACE(std::string(road_name) + ": " + c.name);
            const std::string tag = "f" + std::to_string(++n);
            // Not a name that is packed unless the road packs: `.jpg` stays as it is.
            const fs::path src = sandbox.path("in/" + tag + (road == ChangedRoad::packed ? ".bin" : ".jpg"));
            fs::create_directories(src.parent_path());
            kestrin::testing::write_random_file(src, kChangedSourceSize, static_cast<unsigned>(n));
            // Every source starts with a second link named ".1", so "a hard link removed" has one
            // to remove.
            fs::create_hard_link(src, src.string() + ".1");
            // Read before any change: these are the bytes that a delivered run must reproduce.
            const std::string sent = read_file(src);
            // Uses the sandbox probe file to wait past the status-change time `src` has now,
            // before the send begins.
            kestrin::testing::wait_past_status_change_of(src, sandbox.path("probe"));

            // No retries, so the first failure ends the run and its text is the one checked below.
            // The destination is filled in per road.
            Job job = testing::local_job(src.string(), "");
            job.max_retries = 0;
            fs::path arrived;
            switch (road) {
                case ChangedRoad::local:
                    job.compression = "none";
                    job.destination = sandbox.path("out/" + tag + ".jpg").string();
                    arrived = job.destination;
                    break;
                case ChangedRoad::packed:
                    job.compression = "";
                    job.destination = sandbox.path("out/" + tag + ".zip").string();
                    // The destination is the .zip, but the check reads the member unpacked beside
                    // it, under out/<tag>/.
                    arrived = sandbox.path("out/" + tag + "/" + tag + ".bin");
                    break;
                case ChangedRoad::ftp:
                    job.compression = "";
                    job.protocol = "ftp";
                    job.host = ftp_->host();
                    job.port = ftp_->port();
                    job.username = ftp_->user();
                    job.password = ftp_->password();
                    job.destination = tag + ".jpg";
                    arrived = ftp_->root() / job.destination;
                    break;
                case ChangedRoad::sftp:
                    job.compression = "";
                    testing::aim_at_sftp(job, sshd);
                    job.destination = tag + ".jpg";
                    arrived = sshd.remote_dir() / job.destination;
                    break;
            }
            // Made for every road. The local and packed roads write into it.
            fs::create_directories(sandbox.path("out"));
            ExecutorOptions options;
            options.sleep = sleeper.fn();
            // The flag is shared through a `shared_ptr`, so every copy of `change` sees it, and
            // the change runs once however often the archive hook or the handler calls it.
            const auto done = std::make_shared<bool>(false);
            const auto change = [&c, &src, done] {
                if (!std::exchange(*done, true)) c.change(src);
            };
            if (road == ChangedRoad::packed) {
                // Once the file was read to its end, before the packing looks at it again.
                options.on_archive_file = change;
            } else {
                // Every handler the executor creates is wrapped, so the change lands at the first
                // progress report of the send.
                options.wrap_handler = [change](std::unique_ptr<ProtocolHandler> inner) {
                    return std::unique_ptr<ProtocolHandler>(
                        std::make_unique<SourceChangingHandler>(std::move(inner), change));
                };
            }
            const auto result = execute_job(job, queue, std::nullopt, options);
            if (c.verdict == ChangeVerdict::delivered) {
                // A failed good send is recorded, and its content check is skipped with
                // `continue`.
                if (!result) {
                    ADD_FAILURE() << "a good send failed: " << result.error();
                    continue;
                }
                // `EXPECT_TRUE` on `==` keeps a mismatch from printing both 3 MiB texts.
                EXPECT_TRUE(read_file(arrived) == sent) << "not the version that was opened, whole";
                continue;
            }
            if (result) {
                ADD_FAILURE() << "a changed source reported as sent";
                continue;
            }
            // The local and packed texts end with the source path. The FTP and SFTP texts end with
            // the size instead, for example "its size unchanged at 3145728 bytes". The packed text
            // carries one "Transfer failed: " prefix, the other roads two.
            const bool contents = c.verdict == ChangeVerdict::contents_changed;
            std::string expected;
            switch (road) {
                case ChangedRoad::local:
                    expected =
                        contents ? "Transfer failed: Transfer failed: File changed while it was copied, its "
                                   "contents but not its size or modification time: "
                                 : "Transfer failed: Transfer failed: File changed while it was copied: ";
                    expected += src.string();
                    break;
                case ChangedRoad::packed:
                    expected =
                        contents ? "Transfer failed: File changed while it was packed, its contents but not "
                                   "its size or modification time: "
                                 : "Transfer failed: File changed while it was packed: ";
                    expected += src.string();
                    break;
                case ChangedRoad::ftp:
                    expected =
                        contents ? "Transfer failed: Transfer failed: Source file changed during upload: its "
                                   "contents changed while it was sent, its size and modification time "
                                   "unchanged at " +
                                       size + " bytes"
                                 : "Transfer failed: Transfer failed: Source file changed during upload: "
                                   "rewritten while it was sent, its size unchanged at " +
                                       size + " bytes";
                    break;
                case ChangedRoad::sftp:
                    expected = contents
                                   ? "Transfer failed: Transfer failed: Source file changed during transfer: "
                                     "its contents changed while it was sent, its size and modification time "
                                     "unchanged at " +
                                         size + " bytes"
                                   : "Transfer failed: Transfer failed: Source file changed during transfer: "
                                     "rewritten while it was sent, its size unchanged at " +
                                         size + " bytes";
                    break;
            }
            EXPECT_EQ(result.error(), expected);
        }
    }
}

}  // namespace
}  // namespace kestrin::jobs

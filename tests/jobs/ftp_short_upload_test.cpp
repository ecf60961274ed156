// A stored FTP or FTPS job whose server confirms uploads it did not keep whole: a relay in
// front of a real vsftpd ends data connections cleanly after so many bytes, or the remote file
// is cut or grown before the server's 226 goes out, or a SIZE reply names too small a size.
// Every such attempt fails as temporary, the next one appends to what the server holds or
// starts over when that is more than the checkpoint, and the run ends with an exact copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/protocols/ftp_handler.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/relayed_vsftpd.hpp"
#include "fixtures/sandbox.hpp"
#include "jobs/executor.hpp"
#include "jobs/executor_support.hpp"

namespace kestrin::jobs {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::FtpRelay;
using kestrin::testing::LogCapture;
using kestrin::testing::RelayedVsftpd;
using kestrin::testing::sha256_file;
using kestrin::testing::VsftpdServer;
using testing::kExecutorTarget;

constexpr std::uint64_t kShortMiB = 1u << 20;
constexpr const char* kFtpLogTarget = "kestrin_agent::core::protocols::ftp";

struct ShortUploadCase {
    const char* name;
    bool tls;
    std::uint64_t size;
    std::vector<std::uint64_t> cuts;
    // The size the remote file is given after each upload, before the server's 226; 0: kept.
    std::vector<std::uint64_t> kept;
    // Which SIZE reply (counted from 1 over the run) names `lie` instead; 0: none.
    int lying_reply;
    std::uint64_t lie;
    // The failed attempts' errors, after "Transfer failed: ".
    std::vector<std::string> failures;
    // The transfer commands of the last session.
    std::vector<std::string> last_session;
};

void PrintTo(const ShortUploadCase& c, std::ostream* os) {
    *os << c.name;
}

class FtpShortUploadTest : public kestrin::testing::SandboxTest,
                           public ::testing::WithParamInterface<ShortUploadCase> {
  protected:
    void SetUp() override {
        if (auto reason = VsftpdServer::unavailable_reason()) GTEST_SKIP() << *reason;
    }
    LogCapture logs{kExecutorTarget, kFtpLogTarget};
};

// The SIZE replies of a server that names `lie` in its reply number `which`.
FtpRelay::ReplyRewrite lying_reply(int which, std::uint64_t lie) {
    return [which, lie, asked = std::make_shared<int>(0)](const std::string& reply) {
        return ++*asked == which ? "213 " + std::to_string(lie) : reply;
    };
}

TEST_P(FtpShortUploadTest, EachShortOrLongRemoteFileIsRetriedToAnExactCopy) {
    const ShortUploadCase c = GetParam();
    RelayedVsftpd r(c.tls);
    const fs::path remote = r.server->root() / "photo.jpg";
    r.relay.cut_uploads(c.cuts);
    if (c.lying_reply > 0) r.relay.rewrite_size_replies(lying_reply(c.lying_reply, c.lie));
    if (!c.kept.empty()) {
        r.relay.after_each_upload([&remote, kept = c.kept, n = std::make_shared<std::size_t>(0)] {
            if (*n < kept.size() && kept[*n] > 0) fs::resize_file(remote, kept[*n]);
            ++*n;
        });
    }

    kestrin::testing::write_random_file(sandbox.path("photo.jpg"), c.size);
    Job job = testing::local_job(sandbox.path("photo.jpg").string(), "photo.jpg");
    job.protocol = c.tls ? "ftps" : "ftp";
    job.host = r.host();
    job.port = r.port();
    job.username = r.server->user();
    job.password = r.server->password();
    job.max_retries = 3;
    job.retry_backoff_ms = 10;
    testing::RecordingSleeper sleeper;
    ExecutorOptions options;
    options.sleep = sleeper.fn();
    options.wrap_handler =
        [ca = r.server->ca_file()](std::unique_ptr<core::protocols::ProtocolHandler> inner) {
            if (auto* ftp = dynamic_cast<core::protocols::FtpHandler*>(inner.get()); ftp && ftp->use_tls())
                ftp->set_ca_file(ca);
            return inner;
        };
    core::TransferQueue queue;

    const auto result = execute_job(job, queue, std::nullopt, options);

    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(sha256_file(remote), sha256_file(job.source));
    EXPECT_EQ(r.relay.cuts(), c.cuts.size());
    std::vector<std::string> failures;
    const std::string prefix = "failed with transient error: Transfer failed: ";
    for (const auto& line : logs.messages(kExecutorTarget, "WARN")) {
        if (const auto at = line.find(prefix); at != std::string::npos)
            failures.push_back(line.substr(at + prefix.size()));
    }
    EXPECT_EQ(failures, c.failures);
    std::vector<std::string> last_session;
    for (const auto& command : r.server->commands()) {
        if (command.rfind("USER", 0) == 0) last_session.clear();
        if (command.rfind("STOR", 0) == 0 || command.rfind("APPE", 0) == 0 || command.rfind("SIZE", 0) == 0)
            last_session.push_back(command);
    }
    EXPECT_EQ(last_session, c.last_session);
}

const std::vector<std::string> kAppended = {"SIZE photo.jpg", "APPE photo.jpg", "SIZE photo.jpg"};
const std::vector<std::string> kStoredAgain = {"SIZE photo.jpg", "STOR photo.jpg", "SIZE photo.jpg"};

INSTANTIATE_TEST_SUITE_P(
    Servers, FtpShortUploadTest,
    ::testing::Values(
        // The store and then the resume's append are cut short; the third attempt appends the rest.
        ShortUploadCase{"ftp_store_and_append_cut",
                        false,
                        8 * kShortMiB,
                        {3 * kShortMiB, 3 * kShortMiB},
                        {},
                        0,
                        0,
                        {"Failed to upload file 'photo.jpg': the server holds 3145728 bytes, the file has "
                         "8388608. Retrying...",
                         "Failed to append to file 'photo.jpg': the server holds 6291456 bytes, the file has "
                         "8388608. Retrying..."},
                        kAppended},
        // The resume appends from a size that lied: the remote file grows past the source, and the
        // next attempt stores it again rather than appending to it.
        ShortUploadCase{"ftp_append_from_a_lying_size",
                        false,
                        4 * kShortMiB,
                        {3 * kShortMiB},
                        {},
                        2,
                        2 * kShortMiB,
                        {"Failed to upload file 'photo.jpg': the server holds 3145728 bytes, the file has "
                         "4194304. Retrying...",
                         "Failed to append to file 'photo.jpg': the server holds 5242880 bytes, the file has "
                         "4194304. Retrying..."},
                        kStoredAgain},
        ShortUploadCase{"ftps_kept_short",
                        true,
                        4 * kShortMiB,
                        {},
                        {3 * kShortMiB},
                        0,
                        0,
                        {"Failed to upload file 'photo.jpg': the server holds 3145728 bytes, the file has "
                         "4194304. Retrying..."},
                        kAppended},
        ShortUploadCase{"ftps_kept_long",
                        true,
                        4 * kShortMiB,
                        {},
                        {5 * kShortMiB},
                        0,
                        0,
                        {"Failed to upload file 'photo.jpg': the server holds 5242880 bytes, the file has "
                         "4194304. Retrying..."},
                        kStoredAgain}),
    [](const ::testing::TestParamInfo<ShortUploadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrin::jobs

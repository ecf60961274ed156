// An upload is done only when the server holds the file's bytes: checked through a relay in
// front of a real vsftpd that ends data connections cleanly after so many bytes (the server
// answers 226 for what it got) and, over plain FTP, puts other words in the replies to SIZE.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/protocols/ftp_handler.hpp"
#include "core/protocols/ftp_server_fixture.hpp"
#include "core/retry.hpp"
#include "fixtures/ftp_relay.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/relayed_vsftpd.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/vsftpd_server.hpp"

namespace kestrin::core::protocols {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::FtpRelay;
using kestrin::testing::LogCapture;
using kestrin::testing::RelayedVsftpd;
using kestrin::testing::sha256_file;
using kestrin::testing::VsftpdOptions;
using kestrin::testing::VsftpdServer;
using namespace ftp_testing;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr const char* kFtpTarget = "kestrin_agent::core::protocols::ftp";

FtpHandler relayed_handler(const RelayedVsftpd& r, bool tls) {
    FtpHandler h(r.host(), r.server->user(), r.server->password(), r.port(), tls);
    if (tls) h.set_ca_file(r.server->ca_file());
    return h;
}

class FtpRemoteSizeTest : public FtpHandlerTest {
  protected:
    static RelayedVsftpd& relayed(bool tls) {
        auto& slot = tls ? tls_relayed_ : plain_relayed_;
        if (!slot) slot = std::make_unique<RelayedVsftpd>(tls);
        return *slot;
    }
    static void TearDownTestSuite() {
        plain_relayed_.reset();
        tls_relayed_.reset();
        FtpHandlerTest::TearDownTestSuite();
    }

    inline static std::unique_ptr<RelayedVsftpd> plain_relayed_;
    inline static std::unique_ptr<RelayedVsftpd> tls_relayed_;
};

// SIZE replies as a server that names a smaller size the first time it is asked.
FtpRelay::ReplyRewrite first_size_reads(std::uint64_t size) {
    return [size, asked = std::make_shared<int>(0)](const std::string& reply) {
        return (*asked)++ == 0 && reply.rfind("213 ", 0) == 0 ? "213 " + std::to_string(size) : reply;
    };
}

TEST_F(FtpRemoteSizeTest, AnUploadTheServerGotShortOrLongFailsAsTemporary) {
    struct Case {
        const char* name;
        bool tls;
        std::uint64_t remote_before;  // a prefix of the source the server holds; 0: no file
        std::optional<std::uint64_t> offset;
        std::vector<std::uint64_t> cuts;
        std::optional<std::uint64_t> size_says;  // what the first SIZE reply claims
        // The size the remote file is given once the server saw the end of the upload, before
        // its 226 goes out (a server that confirms what it did not keep).
        std::optional<std::uint64_t> server_keeps;
        std::string error;  // empty: the upload succeeds
        std::uint64_t remote_after;
    };
    const std::uint64_t size = 4 * kMiB;
    const std::string stored_short =
        "Transfer failed: Failed to upload file 'r.bin': the server holds 3145728 bytes, the file has "
        "4194304";
    const std::string appended_short =
        "Transfer failed: Failed to append to file 'r.bin': the server holds 3145728 bytes, the file has "
        "4194304";
    const std::string appended_long =
        "Transfer failed: Failed to append to file 'r.bin': the server holds 5242880 bytes, the file has "
        "4194304";
    const auto none = std::nullopt;
    const std::vector<Case> cases = {
        {"a whole upload through the relay", false, 0, none, {}, none, none, "", size},
        {"a store cut short", false, 0, none, {3 * kMiB}, none, none, stored_short, 3 * kMiB},
        {"an append cut short", false, 2 * kMiB, 2 * kMiB, {1 * kMiB}, none, none, appended_short, 3 * kMiB},
        // The size that decided where to append was too small: the remote file grew past the
        // source.
        {"an append from a size that lied",
         false,
         3 * kMiB,
         3 * kMiB,
         {},
         2 * kMiB,
         none,
         appended_long,
         5 * kMiB},
        {"a whole FTPS upload through the relay", true, 0, none, {}, none, none, "", size},
        {"an FTPS store the server kept short", true, 0, none, {}, none, 3 * kMiB, stored_short, 3 * kMiB},
        {"an FTPS append the server kept short",
         true,
         2 * kMiB,
         2 * kMiB,
         {},
         none,
         3 * kMiB,
         appended_short,
         3 * kMiB},
        {"an FTPS append the server kept long",
         true,
         2 * kMiB,
         2 * kMiB,
         {},
         none,
         5 * kMiB,
         appended_long,
         5 * kMiB},
    };
    const std::string content = content_of(size);
    const auto src = sandbox.write_file("src.bin", content);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& r = relayed(c.tls);
        const fs::path remote = r.server->root() / "r.bin";
        std::size_t cuts_before = 0;
        // Tried again only where libcurl reset the data connection (see client_resets).
        const auto attempt = [&] {
            std::error_code ec;
            fs::remove(remote, ec);
            if (c.remote_before > 0) r.server->put_file("r.bin", content.substr(0, c.remote_before));
            r.relay.cut_uploads(c.cuts);
            r.relay.rewrite_size_replies(c.size_says ? first_size_reads(*c.size_says)
                                                     : FtpRelay::ReplyRewrite{});
            r.relay.after_each_upload(c.server_keeps
                                          ? std::function<void()>([&remote, keeps = *c.server_keeps] {
                                                fs::resize_file(remote, keeps);
                                            })
                                          : std::function<void()>{});
            cuts_before = r.relay.cuts();
            const FtpHandler h = relayed_handler(r, c.tls);
            return c.offset ? h.transfer_from_checkpoint(src.string(), "r.bin", {}, nullptr, *c.offset, {})
                            : h.transfer(src.string(), "r.bin", {}, nullptr, {});
        };
        auto resets = r.relay.client_resets();
        auto result = attempt();
        for (int again = 0; again < 5 && r.relay.client_resets() != resets; ++again) {
            resets = r.relay.client_resets();
            r.relay.rewrite_size_replies({});
            r.relay.after_each_upload({});
            result = attempt();
        }
        std::error_code ec;
        r.relay.rewrite_size_replies({});
        r.relay.after_each_upload({});
        EXPECT_EQ(r.relay.cuts() - cuts_before, c.cuts.size());
        EXPECT_EQ(fs::file_size(r.server->root() / "r.bin", ec), c.remote_after);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error().message();
            EXPECT_EQ(sha256_file(r.server->root() / "r.bin"), sha256_file(src));
            continue;
        }
        if (result) {
            ADD_FAILURE() << "reported as sent";
            continue;
        }
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_TRUE(is_retryable(result.error()));
    }
}

// A server without SIZE: the upload goes as before, unchecked, and the log says so once.
TEST_F(FtpRemoteSizeTest, WithoutSizeTheUploadIsUncheckedAndSaysSoOnce) {
    LogCapture capture;
    const std::string content = content_of(kSize);
    const auto src = sandbox.write_file("src.bin", content);
    auto& r = relayed(false);
    r.relay.rewrite_size_replies(
        [](const std::string&) { return std::string("502 Command not implemented."); });
    const std::string warning =
        "The server gave no size for 'r.bin' ([502] Command not implemented.); the uploaded length is not "
        "checked";
    for (const std::optional<std::uint64_t> offset :
         {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{8192}}) {
        SCOPED_TRACE(offset ? "a resume" : "an upload");
        capture.clear();
        const FtpHandler h = relayed_handler(r, false);
        ProgressLog progress;
        const auto result = offset ? h.transfer_from_checkpoint(src.string(), "r.bin", progress.callback(),
                                                                nullptr, *offset, {})
                                   : h.transfer(src.string(), "r.bin", progress.callback(), nullptr, {});
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(sha256_file(r.server->root() / "r.bin"), sha256_file(src));
        EXPECT_EQ(progress.calls().back(), (std::pair<std::uint64_t, std::uint64_t>{kSize, kSize}));
        EXPECT_EQ(capture.messages(kFtpTarget, "WARN"), std::vector<std::string>{warning});
    }
    r.relay.rewrite_size_replies({});
}

// A SIZE answer is a plain decimal number within 64 bits, or no size at all: a sign, a fraction,
// hex, words, nothing or a number past 64 bits is no size. Before a resume that means starting
// from byte 0 (the remote file never grows past the source); after the upload it leaves the
// length unchecked and says so. A 550 or 450 after the upload ("file unavailable") fails the
// attempt as temporary: the server no longer shows the file it just confirmed.
TEST_F(FtpRemoteSizeTest, ASizeAnswerIsAPlainNumberOrNoSize) {
    constexpr std::uint64_t size = 300000;
    constexpr std::uint64_t held = 100000;  // the prefix the server holds before a resume
    struct Case {
        const char* reply;  // every SIZE answer the client gets
        enum { size_taken, no_size, unavailable } outcome;
    };
    const std::vector<Case> cases = {
        {"213 300000", Case::size_taken},
        {"213 0300000", Case::size_taken},
        {"213 -300000", Case::no_size},
        {"213 -5", Case::no_size},
        {"213 +5", Case::no_size},
        {"213 300000.9", Case::no_size},
        {"213 lots", Case::no_size},
        {"213 ", Case::no_size},
        {"213 0x493E0", Case::no_size},
        {"213 73786976294838206464", Case::no_size},
        {"213 18446744073709551616", Case::no_size},
        {"213 300000 bytes", Case::no_size},
        {"550 Could not get file size.", Case::unavailable},
        {"450 File unavailable.", Case::unavailable},
    };
    LogCapture capture;
    const std::string content = content_of(size);
    const auto src = sandbox.write_file("src.bin", content);
    auto& r = relayed(false);
    const fs::path remote = r.server->root() / "r.bin";
    for (const auto& c : cases) {
        for (const bool resume : {false, true}) {
            SCOPED_TRACE(std::string(c.reply) + (resume ? ", a resume" : ", an upload"));
            std::error_code ec;
            fs::remove(remote, ec);
            if (resume) r.server->put_file("r.bin", content.substr(0, held));
            const std::string reply = c.reply;
            // A resume that takes the answer appends from the prefix the server really holds.
            const bool resume_taken = resume && c.outcome == Case::size_taken;
            r.relay.rewrite_size_replies(
                [reply, resume_taken, asked = std::make_shared<int>(0)](const std::string& real) {
                    return (*asked)++ == 0 && resume_taken ? real : reply;
                });
            capture.clear();
            const FtpHandler h = relayed_handler(r, false);
            const auto result = resume
                                    ? h.transfer_from_checkpoint(src.string(), "r.bin", {}, nullptr, held, {})
                                    : h.transfer(src.string(), "r.bin", {}, nullptr, {});
            r.relay.rewrite_size_replies({});
            EXPECT_EQ(fs::file_size(remote, ec), size) << "the remote file never grows past the source";
            EXPECT_EQ(sha256_file(remote), sha256_file(src));
            const auto warnings = capture.messages(kFtpTarget, "WARN");
            switch (c.outcome) {
                case Case::size_taken:
                    EXPECT_TRUE(result) << result.error().message();
                    EXPECT_TRUE(warnings.empty());
                    break;
                case Case::no_size:
                    EXPECT_TRUE(result) << result.error().message();
                    EXPECT_EQ(warnings, std::vector<std::string>{fmt::format(
                                            "The server gave no size for 'r.bin' ([{}] {}); the uploaded "
                                            "length is not checked",
                                            reply.substr(0, 3), reply.size() > 4 ? reply.substr(4) : "")});
                    break;
                case Case::unavailable:
                    if (!result) {
                        EXPECT_EQ(result.error().message(),
                                  fmt::format("Transfer failed: Failed to upload file 'r.bin': the server "
                                              "gave no size for it after the upload ([{}] {})",
                                              reply.substr(0, 3), reply.substr(4)));
                        EXPECT_TRUE(is_retryable(result.error()));
                    } else {
                        ADD_FAILURE() << "reported as sent";
                    }
                    break;
            }
        }
    }
}

}  // namespace
}  // namespace kestrin::core::protocols

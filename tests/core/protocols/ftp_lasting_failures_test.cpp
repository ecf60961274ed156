// Failures a retry cannot cure, from a real vsftpd: the handler's texts must not
// look temporary to the retry test, over plain FTP and FTPS alike.
#include <gtest/gtest.h>

#include <fstream>

#include "core/protocols/ftp_handler.hpp"
#include "core/retry.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/vsftpd_server.hpp"

namespace kestrin::core::protocols {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::Sandbox;
using kestrin::testing::VsftpdOptions;
using kestrin::testing::VsftpdServer;

TEST(FtpLastingFailuresTest, RefusalsOfTheServerAreNotRetryable) {
    if (auto reason = VsftpdServer::unavailable_reason()) GTEST_SKIP() << *reason;
    Sandbox sandbox;
    const auto src = sandbox.write_file("photo.jpg", std::string(20000, 'x'));
    struct Case {
        bool tls;
        std::string password;
        std::string destination;
        std::optional<std::uint64_t> offset;
        std::string error;
    };
    const std::string pw = VsftpdServer::kPassword;
    const std::string cannot_create = "Invalid response: [553] Could not create file.";
    const std::vector<Case> cases = {
        {false, "wrong-password", "photo.jpg", std::nullopt,
         "Transfer failed: FTP login failed: Invalid response: [530] Login incorrect."},
        // A folder of root's, which the FTP user may not write in.
        {false, pw, "locked/photo.jpg", std::nullopt,
         "Transfer failed: Failed to upload file 'locked/photo.jpg': " + cannot_create},
        {true, pw, "locked/photo.jpg", std::nullopt,
         "Transfer failed: Failed to upload file 'locked/photo.jpg': " + cannot_create},
        // No such folder on the server.
        {false, pw, "no-such-dir/photo.jpg", std::nullopt,
         "Transfer failed: Failed to upload file 'no-such-dir/photo.jpg': " + cannot_create},
        {true, pw, "no-such-dir/photo.jpg", std::nullopt,
         "Transfer failed: Failed to upload file 'no-such-dir/photo.jpg': " + cannot_create},
        // A resume onto a file of root's that holds the checkpoint: the append is refused.
        {false, pw, "readonly.jpg", 8192,
         "Transfer failed: Failed to append to file 'readonly.jpg': " + cannot_create},
        {true, pw, "readonly.jpg", 8192,
         "Transfer failed: Failed to append to file 'readonly.jpg': " + cannot_create},
    };
    std::unique_ptr<VsftpdServer> servers[2];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto& slot = servers[c.tls ? 1 : 0];
        if (!slot) {
            VsftpdOptions options;
            options.tls = c.tls;
            slot = std::make_unique<VsftpdServer>(options);
            auto started = slot->start();
            ASSERT_TRUE(started) << started.error();
            // Made by the test (root), not given to the FTP user.
            fs::create_directories(slot->root() / "locked");
            std::ofstream(slot->root() / "readonly.jpg", std::ios::binary) << std::string(8192, 'x');
        }
        FtpHandler h(slot->host(), slot->user(), c.password, slot->port(), c.tls);
        if (c.tls) h.set_ca_file(slot->ca_file());
        auto result =
            c.offset ? h.transfer_from_checkpoint(src.string(), c.destination, {}, nullptr, *c.offset, {})
                     : h.transfer(src.string(), c.destination, {}, nullptr, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_FALSE(is_retryable_error(result.error().message()));
    }
}

}  // namespace
}  // namespace kestrin::core::protocols

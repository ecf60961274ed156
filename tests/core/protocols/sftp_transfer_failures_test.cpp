// How SFTP transfers fail once the session is up, against a real sshd: missing remote
// files and folders, a local folder that cannot be made, failures that trying again cannot cure, a source
// that changes during the upload, and a folder given as the source.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/protocols/sftp_handler.hpp"
#include "core/protocols/sftp_handler_fixture.hpp"
#include "core/retry.hpp"
#include "fixtures/loopback_listener.hpp"
#include "fixtures/same_size_change.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/sshd_server.hpp"

namespace fs = std::filesystem;
using kestrin::core::protocols::SftpHandler;
using kestrin::testing::Listener;
using kestrin::testing::write_random_file;
using namespace kestrin::core::protocols::sftp_testing;
using namespace std::chrono_literals;

namespace {

// --- other failures ----------------------------------------------------------------

TEST_F(SftpHandlerTest, MissingRemoteFileAndOtherFailures) {
    const std::string missing = remote("nothing-here");
    const auto local = sandbox.path("pulled");
    EXPECT_EQ(message_of(handler().transfer(missing, local.string(), {}, nullptr, {})),
              "Transfer failed: Failed to open remote file '" + missing + "': [SFTP(2)] no such file");
    EXPECT_FALSE(fs::exists(local));
    const auto size = handler().get_file_size(missing, {});
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().message(), "Transfer failed: Failed to stat remote file: [SFTP(2)] no such file");

    // Upload into a folder that does not exist on the server.
    const auto src = write_random_file(sandbox.path("src"), 100);
    EXPECT_EQ(message_of(handler().transfer(src.string(), remote("no/such/dir/f"), {}, nullptr, {})),
              "Transfer failed: Failed to create remote file '" + remote("no/such/dir/f") +
                  "': [SFTP(2)] no such file");

    // Download into a local folder that does not exist: it is made, as a local copy makes
    // it; where a file stands in its way, the download fails before a byte is written.
    server().write_remote_file(remote("here"), "data");
    const auto made = sandbox.path("no/such/dir/f");
    const auto pulled = handler().transfer(remote("here"), made.string(), {}, nullptr, {});
    ASSERT_TRUE(pulled) << message_of(pulled);
    EXPECT_EQ(kestrin::testing::read_file(made), "data");
    sandbox.write_file("a-file", "mine");
    const auto blocked = sandbox.path("a-file/dir/f").string();
    EXPECT_EQ(
        message_of(handler().transfer(remote("here"), blocked, {}, nullptr, {})),
        "Transfer failed: Failed to create local file '" + blocked + "': Not a directory (os error 20)");
    EXPECT_EQ(kestrin::testing::read_file(sandbox.path("a-file")), "mine");

    // A progress callback that throws ends the transfer with an error, not a crash.
    const auto r = handler().transfer(src.string(), remote("throws"),
                                      [](std::uint64_t, std::uint64_t) { throw std::runtime_error("boom"); },
                                      nullptr, {});
    EXPECT_EQ(message_of(r), "Transfer failed: Blocking task error: boom");
}

// What trying again cannot cure is not retried: a refused login, a changed host key, a
// folder the user may not write to, a folder that does not exist on the server.
TEST_F(SftpHandlerTest, FailuresThatTryingAgainCannotCureStayLasting) {
    const auto src = write_random_file(sandbox.path("src"), 1000);
    struct Case {
        const char* name;
        SftpHandler handler;
        std::string destination;
        std::string starts_with;
    };
    SftpHandler wrong_key(server().host(), server().user(), std::nullopt, server().unauthorized_key_path(),
                          server().port());
    wrong_key.set_known_hosts_file(server().known_hosts());
    SftpHandler changed_host_key = handler();
    changed_host_key.set_known_hosts_file(server().wrong_known_hosts());
    std::vector<Case> cases = {
        {"login refused", wrong_key, remote("refused"),
         "Transfer failed: Public key authentication failed: "},
        {"host key changed", changed_host_key, remote("changed"),
         "Transfer failed: Host key verification failed: "},
        {"permission denied", handler(), "/etc/kestrin-denied.bin",
         "Transfer failed: Failed to create remote file '/etc/kestrin-denied.bin': [SFTP(3)] permission "
         "denied"},
        {"no such folder", handler(), remote("missing/folder/f"),
         "Transfer failed: Failed to create remote file '" + remote("missing/folder/f") +
             "': [SFTP(2)] no such file"},
    };
    if (server().password()) {
        SftpHandler wrong_password(server().host(), server().user(), "not-the-password", std::nullopt,
                                   server().port());
        wrong_password.set_known_hosts_file(server().known_hosts());
        cases.push_back({"wrong password", wrong_password, remote("pw"),
                         "Transfer failed: Password authentication failed: "});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = c.handler.transfer(src.string(), c.destination, {}, nullptr, {});
        const std::string message = message_of(result);
        EXPECT_TRUE(message.starts_with(c.starts_with)) << message;
        // Judged as the runs judge it, by its kind and its cause: the port in the text may
        // hold any digits.
        ASSERT_FALSE(result);
        EXPECT_FALSE(kestrin::core::is_retryable(result.error())) << message;
    }
}

TEST_F(SftpHandlerTest, ASourceThatChangesDuringTheUploadIsNotReportedAsSent) {
    const auto src = write_random_file(sandbox.path("src"), 3 * SftpHandler::kIoBufferSize, 4);
    bool cut = false;
    const auto r = handler().transfer(src.string(), remote("changing"),
                                      [&](std::uint64_t, std::uint64_t) {
                                          if (!cut) fs::resize_file(src, 1000);
                                          cut = true;
                                      },
                                      nullptr, {});
    EXPECT_EQ(message_of(r),
              "Transfer failed: Source file changed during transfer: 3145728 bytes at start, 1000 bytes now");
}

// A rewrite in place that keeps the length, its time put back or not, shows in the
// modification time or in the contents; fresh uploads and resumed ones alike (the bytes an
// earlier attempt sent count too) fail rather than report it sent.
TEST_F(SftpHandlerTest, ASourceRewrittenInPlaceDuringTheUploadIsNotReportedAsSent) {
    constexpr std::uint64_t kSize = 3 * SftpHandler::kIoBufferSize;
    int n = 0;
    for (const bool resumed : {false, true}) {
        for (const auto& c : kestrin::testing::same_size_changes()) {
            SCOPED_TRACE(std::string(resumed ? "resumed, " : "fresh, ") + c.name);
            const auto src = write_random_file(sandbox.path("same-" + std::to_string(++n)), kSize, 5);
            const std::string dst = remote("same-" + std::to_string(n));
            if (resumed) server().write_remote_file(dst, kestrin::testing::read_file(src).substr(0, 8192));
            kestrin::testing::wait_past_status_change_of(src, sandbox.path("probe"));
            bool changed = false;
            const auto change = [&](std::uint64_t, std::uint64_t) {
                if (!std::exchange(changed, true)) c.change(src);
            };
            const auto r =
                resumed ? handler().transfer_from_checkpoint(src.string(), dst, change, nullptr, 8192, {})
                        : handler().transfer(src.string(), dst, change, nullptr, {});
            ASSERT_TRUE(changed);
            EXPECT_EQ(message_of(r),
                      c.keeps_time
                          ? "Transfer failed: Source file changed during transfer: its contents changed "
                            "while it was sent, its size and modification time unchanged at " +
                                std::to_string(kSize) + " bytes"
                          : "Transfer failed: Source file changed during transfer: rewritten while it "
                            "was sent, its size unchanged at " +
                                std::to_string(kSize) + " bytes");
        }
    }
}

TEST_F(SftpHandlerTest, AFolderAsSourceFailsBeforeConnecting) {
    Listener listener;
    fs::create_directories(sandbox.path("folder"));
    EXPECT_EQ(
        message_of(
            handler_at(listener.port()).transfer(sandbox.path("folder").string(), "/x", {}, nullptr, {})),
        "IO error: Is a directory (os error 21)");
    EXPECT_FALSE(listener.was_connected());
}

}  // namespace

// How the SFTP handler's session set-up fails against a real sshd and ports of our own:
// refused logins and host keys with their exact texts, connections that are refused or
// time out, a server that stops answering, and characters refused before anything is sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/protocols/sftp_handler.hpp"
#include "core/protocols/sftp_handler_fixture.hpp"
#include "core/retry.hpp"
#include "fixtures/loopback_listener.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/sshd_server.hpp"

namespace fs = std::filesystem;
using kestrin::core::is_retryable_error;
using kestrin::core::protocols::SftpHandler;
using kestrin::testing::Listener;
using kestrin::testing::wait_until;
using kestrin::testing::write_random_file;
using namespace kestrin::core::protocols::sftp_testing;
using namespace std::chrono_literals;

namespace {

// --- failures of the connection set-up ------------------------------------------

TEST_F(SftpHandlerTest, AuthenticationFailuresGiveTheirExactTexts) {
    struct Case {
        const char* name;
        std::optional<std::string> password;
        std::optional<fs::path> key;
        std::string message;
        bool needs_password_login;
    };
    const std::vector<Case> cases = {
        {"wrong password", "not-the-password", std::nullopt,
         "Transfer failed: Password authentication failed: [Session(-18)] Authentication failed "
         "(username/password)",
         true},
        // The password is the key's passphrase here and is never tried on its own.
        {"key not authorized", server().password().value_or("x"), server().unauthorized_key_path(),
         "Transfer failed: Public key authentication failed: [Session(-18)] Username/PublicKey combination "
         "invalid",
         false},
        {"wrong passphrase", "wrong", server().passphrase_key_path(),
         "Transfer failed: Public key authentication failed: [Session(-16)] Unable to extract public key "
         "from "
         "private key file: Wrong passphrase or invalid/unrecognized private key file format",
         false},
        {"missing key file", std::nullopt, sandbox.path("no-such-key"),
         "Transfer failed: Public key authentication failed: [Session(-16)] Unable to extract public key "
         "from "
         "private key file: Unable to open private key file",
         false},
        {"neither", std::nullopt, std::nullopt, "Transfer failed: No authentication method provided", false},
    };
    const auto src = write_random_file(sandbox.path("src"), 1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_password_login && !server().password()) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << server().password_unavailable_reason() << "\n";
            continue;
        }
        const std::size_t log_start = server().log().size();
        SftpHandler h(server().host(), server().user(), c.password, c.key, server().port());
        h.set_known_hosts_file(server().known_hosts());
        EXPECT_EQ(message_of(h.transfer(src.string(), remote("auth-fail"), {}, nullptr, {})), c.message);
        EXPECT_FALSE(fs::exists(local_of("auth-fail")));
        // The session ends before sshd logs its close; wait for that line, after this
        // connection's handshake, so that a late line of the case before does not count.
        ASSERT_TRUE(wait_until([&] {
            const std::string log = server().log_since(log_start);
            const auto kex = log.find("KEX done");
            return kex != std::string::npos && (log.find("Connection closed by", kex) != std::string::npos ||
                                                log.find("Disconnected from", kex) != std::string::npos);
        })) << "the handshake completes first";
        const std::string log = server().log_since(log_start);
        EXPECT_NE(log.find("KEX done"), std::string::npos) << "the handshake completes first";
        if (!c.needs_password_login) {
            EXPECT_EQ(log.find("method password"), std::string::npos) << log;
        }
    }
}

TEST_F(SftpHandlerTest, UnknownOrChangedHostKeysAreRefusedBeforeAuthentication) {
    const std::string where = "127.0.0.1:" + std::to_string(server().port());
    struct Case {
        const char* name;
        std::optional<fs::path> known_hosts;  // absent: the default ~/.ssh/known_hosts
        std::string message;
    };
    const fs::path default_file = sandbox.path("home/.ssh/known_hosts");
    const std::vector<Case> cases = {
        {"changed key", server().wrong_known_hosts(),
         "Transfer failed: Host key verification failed: the host key of " + where +
             " does not match the one in " + server().wrong_known_hosts().string()},
        {"empty file", server().empty_known_hosts(),
         "Transfer failed: Host key verification failed: no known host key for " + where + " in " +
             server().empty_known_hosts().string()},
        {"default file missing", std::nullopt,
         "Transfer failed: Host key verification failed: known hosts file " + default_file.string() +
             " does not exist"},
    };
    const auto src = write_random_file(sandbox.path("src"), 1000);
    for (const auto& c : cases) {
        for (const Auth auth : {Auth::Key, Auth::Password}) {
            SCOPED_TRACE(std::string(c.name) + (auth == Auth::Key ? " / key" : " / password"));
            if (auth == Auth::Password && !server().password()) continue;
            const std::size_t log_start = server().log().size();
            SftpHandler h(server().host(), server().user(),
                          auth == Auth::Password ? server().password() : std::nullopt,
                          auth == Auth::Key ? std::optional<fs::path>(server().key_path()) : std::nullopt,
                          server().port());
            if (c.known_hosts) h.set_known_hosts_file(*c.known_hosts);
            EXPECT_EQ(message_of(h.transfer(src.string(), remote("hostkey"), {}, nullptr, {})), c.message);
            EXPECT_EQ(
                message_of(h.transfer(remote("hostkey"), sandbox.path("pulled").string(), {}, nullptr, {})),
                c.message);
            const auto size = h.get_file_size(remote("hostkey"), {});
            ASSERT_FALSE(size);
            EXPECT_EQ(size.error().message(), c.message);
            // Judged by its kind and its cause, as the runs judge it: the port and the paths
            // in the text may hold any digits.
            EXPECT_FALSE(kestrin::core::is_retryable(size.error()));
            ASSERT_TRUE(wait_until([&] {
                const std::string log = server().log_since(log_start);
                std::size_t closes = 0;
                for (auto at = log.find("Connection closed by"); at != std::string::npos;
                     at = log.find("Connection closed by", at + 1)) {
                    ++closes;
                }
                return closes >= 3;
            }));
            const std::string log = server().log_since(log_start);
            EXPECT_NE(log.find("KEX done"), std::string::npos);
            EXPECT_EQ(log.find("userauth-request"), std::string::npos) << log;
            EXPECT_FALSE(fs::exists(local_of("hostkey")));
        }
    }

    // The default file, once it lists the server, lets the upload through.
    fs::create_directories(default_file.parent_path());
    fs::copy_file(server().known_hosts(), default_file);
    SftpHandler h(server().host(), server().user(), std::nullopt, server().key_path(), server().port());
    EXPECT_EQ(h.known_hosts_file(), default_file);
    const auto r = h.transfer(src.string(), remote("hostkey"), {}, nullptr, {});
    EXPECT_TRUE(r) << message_of(r);
}

TEST_F(SftpHandlerTest, ConnectionFailuresAndTimeOutsAreTemporary) {
    const auto src = write_random_file(sandbox.path("src"), 1000);
    {
        // Nothing listens: refused at once.
        std::uint16_t closed_port = 0;
        {
            Listener l;
            closed_port = l.port();
        }
        const auto r = handler_at(closed_port).transfer(src.string(), "/x", {}, nullptr, {});
        EXPECT_EQ(message_of(r), "Transfer failed: Failed to connect to 127.0.0.1:" +
                                     std::to_string(closed_port) + ": Connection refused (os error 111)");
        EXPECT_TRUE(is_retryable_error(message_of(r)));
    }
    {
        // A server whose queue is full never completes the TCP handshake.
        Listener dead(0);
        dead.fill_queue();
        auto h = handler_at(dead.port());
        h.set_connect_timeout(300ms);
        const auto start = std::chrono::steady_clock::now();
        const auto r = h.transfer(src.string(), "/x", {}, nullptr, {});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(message_of(r), "Transfer failed: Failed to connect to 127.0.0.1:" +
                                     std::to_string(dead.port()) + ": Connection timed out (os error 110)");
        EXPECT_TRUE(is_retryable_error(message_of(r)));
        EXPECT_GE(took, 300ms);
        // The connect time-out given, not the default one, ended the wait; the bound only
        // tells the two apart, far above what the given one takes.
        EXPECT_LT(took, SftpHandler::kDefaultConnectTimeout / 2);
    }
    {
        // A server that accepts but never speaks: the handshake waits for the stall time-out.
        Listener silent;
        auto h = handler_at(silent.port());
        h.set_stall_timeout(1500ms);
        const auto start = std::chrono::steady_clock::now();
        const auto r = h.transfer(src.string(), "/x", {}, nullptr, {});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(message_of(r),
                  "Transfer failed: SSH handshake failed: [Session(-9)] Timed out waiting on socket");
        EXPECT_TRUE(is_retryable_error(message_of(r)));
        EXPECT_LT(took, SftpHandler::kDefaultStallTimeout / 2) << "the default stall time-out applied";
    }
}

TEST_F(SftpHandlerTest, AServerThatStopsAnsweringMidUploadTimesOut) {
    const auto src = write_random_file(sandbox.path("src"), 32 * SftpHandler::kIoBufferSize, 9);
    auto h = handler();
    // libssh2 counts whole seconds, so this means 9 to 10 s; calls before the pause must
    // not hit it on a machine whose every core is busy, and the default is far above it.
    h.set_stall_timeout(10'000ms);
    std::optional<std::chrono::steady_clock::time_point> paused_at;
    const auto r = h.transfer(src.string(), remote("stalled"),
                              [&](std::uint64_t, std::uint64_t) {
                                  if (!paused_at) {
                                      server().pause();
                                      paused_at = std::chrono::steady_clock::now();
                                  }
                              },
                              nullptr, {});
    const auto ended = std::chrono::steady_clock::now();
    server().resume();
    ASSERT_TRUE(paused_at);
    EXPECT_EQ(message_of(r),
              "Transfer failed: Failed to write data: [Session(-9)] Timed out waiting on socket");
    EXPECT_TRUE(is_retryable_error(message_of(r)));
    // The stall time-out given, not the default one, ended the upload.
    EXPECT_LT(ended - *paused_at, SftpHandler::kDefaultStallTimeout / 2);
}

TEST_F(SftpHandlerTest, ForbiddenCharactersAreRefusedBeforeAnythingIsSent) {
    Listener listener;
    const auto src = write_random_file(sandbox.path("src"), 1000);
    struct Case {
        std::string user;
        std::optional<std::string> password;
        std::string remote_path;
        std::string message;
    };
    const std::string nul("a\0b", 3);
    const std::vector<Case> cases = {
        {"u", std::nullopt, "/tmp/a\nb", "Transfer failed: Remote path must not contain CR, LF or NUL"},
        {"u", std::nullopt, "/tmp/a\rb", "Transfer failed: Remote path must not contain CR, LF or NUL"},
        {"u", std::nullopt, "/tmp/" + nul, "Transfer failed: Remote path must not contain CR, LF or NUL"},
        {"u\r\nx", std::nullopt, "/tmp/x", "Transfer failed: User name must not contain CR, LF or NUL"},
        {"u", "pw\nUSER root", "/tmp/x",
         "Transfer failed: Password or passphrase must not contain CR, LF or NUL"},
        {"u", nul, "/tmp/x", "Transfer failed: Password or passphrase must not contain CR, LF or NUL"},
    };
    for (const auto& c : cases) {
        SftpHandler h("127.0.0.1", c.user, c.password,
                      c.password ? std::nullopt : std::optional<fs::path>("/k"), listener.port());
        EXPECT_EQ(message_of(h.transfer(src.string(), c.remote_path, {}, nullptr, {})), c.message);
        EXPECT_EQ(message_of(h.transfer_from_checkpoint(src.string(), c.remote_path, {}, nullptr, 10, {})),
                  c.message);
        // As a download source and a size query.
        EXPECT_EQ(
            message_of(h.transfer(c.remote_path + "-remote", sandbox.path("d").string(), {}, nullptr, {})),
            c.message);
        const auto size = h.get_file_size(c.remote_path + "-remote", {});
        ASSERT_FALSE(size);
        EXPECT_EQ(size.error().message(), c.message);
    }
    EXPECT_FALSE(listener.was_connected());
}

}  // namespace

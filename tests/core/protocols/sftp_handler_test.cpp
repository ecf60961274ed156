#include "core/protocols/sftp_handler.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/loopback_listener.hpp"
#include "core/protocols/progress_reports.hpp"
#include "core/retry.hpp"
#include "core/throttle.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/sshd_server.hpp"

namespace fs = std::filesystem;
using kestrin::core::BandwidthThrottle;
using kestrin::core::is_retryable_error;
using kestrin::core::ProtocolError;
using kestrin::core::protocols::ProgressCallback;
using kestrin::core::protocols::SftpHandler;
using kestrin::testing::Listener;
using kestrin::testing::LogCapture;
using kestrin::testing::read_file;
using kestrin::testing::sha256_file;
using kestrin::testing::SshdServer;
using kestrin::testing::wait_until;
using kestrin::testing::write_random_file;
using namespace std::chrono_literals;

namespace {

using Calls = kestrin::testing::ProgressCalls;
using Reports = kestrin::testing::ProgressReports;

// The progress calls of a copy of `total` bytes from `start` in 8192-byte chunks.
Calls chunk_calls(std::uint64_t start, std::uint64_t total) {
    Calls out;
    for (std::uint64_t done = start; done < total;) {
        done = std::min<std::uint64_t>(done + 8192, total);
        out.emplace_back(done, total);
    }
    return out;
}

std::string message_of(const kestrin::core::protocols::TransferResult& r) {
    return r ? std::string("success") : r.error().message();
}

enum class Auth { Key, PassphraseKey, Password };

class SftpHandlerTest : public kestrin::testing::SandboxTest {
  protected:
    static void SetUpTestSuite() { server_ = std::make_unique<SshdServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    SshdServer& server() { return *server_; }

    [[nodiscard]] SftpHandler handler(Auth auth = Auth::Key) const {
        std::optional<std::string> password;
        std::optional<fs::path> key;
        switch (auth) {
            case Auth::Key:
                key = server_->key_path();
                break;
            case Auth::PassphraseKey:
                key = server_->passphrase_key_path();
                password = server_->passphrase();
                break;
            case Auth::Password:
                password = server_->password();
                break;
        }
        SftpHandler h(server_->host(), server_->user(), password, key, server_->port());
        h.set_known_hosts_file(server_->known_hosts());
        return h;
    }

    // A handler aimed at a port of our own instead of the server.
    [[nodiscard]] SftpHandler handler_at(std::uint16_t port) const {
        SftpHandler h(server_->host(), server_->user(), std::nullopt, server_->key_path(), port);
        h.set_known_hosts_file(server_->known_hosts());
        return h;
    }

    // The remote path of a file, relative to the session's start folder, and where the
    // same file is seen locally.
    [[nodiscard]] static std::string remote(const std::string& name) { return "kestrin-remote-" + name; }
    [[nodiscard]] fs::path local_of(const std::string& name) const {
        return server_->remote_dir() / remote(name);
    }

    void skip_without_password() {
        if (!server_->password()) GTEST_SKIP() << server_->password_unavailable_reason();
    }

    static std::unique_ptr<SshdServer> server_;
};

std::unique_ptr<SshdServer> SftpHandlerTest::server_;

// --- uploads ---------------------------------------------------------------------

TEST_F(SftpHandlerTest, UploadStreamsChunksReportsEachAndStoresTheExactBytes) {
    struct Case {
        std::uint64_t size;
    };
    // Empty, the 20,000 bytes of three chunks, and more than several I/O buffers.
    for (const Case c : {Case{0}, Case{20'000}, Case{3 * SftpHandler::kIoBufferSize + 5}}) {
        SCOPED_TRACE(c.size);
        const auto src = write_random_file(sandbox.path("src-" + std::to_string(c.size)), c.size, 7);
        const std::string name = "up-" + std::to_string(c.size);
        // A longer file already under that name is truncated, not partly overwritten.
        server().write_remote_file(remote(name), std::string(50'000, 'x'));
        Reports reports;
        const auto result = handler().transfer(src.string(), remote(name), reports.callback(), nullptr, {});
        ASSERT_TRUE(result) << message_of(result);
        EXPECT_EQ(reports.calls, chunk_calls(0, c.size));
        EXPECT_EQ(fs::file_size(local_of(name)), c.size);
        EXPECT_EQ(sha256_file(local_of(name)), sha256_file(src));
    }
    // A new remote file gets the source's bits (less the server's umask, which it has from us).
    const mode_t mask = ::umask(022);
    ::umask(mask);
    const auto fresh = write_random_file(sandbox.path("fresh"), 20'000, 3);
    fs::permissions(fresh, fs::perms(0640));
    ASSERT_TRUE(handler().transfer(fresh.string(), remote("fresh"), {}, nullptr, {}));
    EXPECT_EQ(static_cast<mode_t>(fs::status(local_of("fresh")).permissions() & fs::perms::all),
              0640 & ~mask);
}

TEST_F(SftpHandlerTest, UploadAndDownloadWithEveryAuthenticationMethod) {
    for (const auto& [auth, name] :
         {std::pair{Auth::Key, "key"}, std::pair{Auth::PassphraseKey, "passphrase-key"},
          std::pair{Auth::Password, "password"}}) {
        SCOPED_TRACE(name);
        if (auth == Auth::Password && !server().password()) {
            std::cout << "[  SKIPPED ] password login: " << server().password_unavailable_reason() << "\n";
            continue;
        }
        LogCapture logs;
        const auto src = write_random_file(sandbox.path(std::string("src-") + name), 20'000, 11);
        const std::string dst = remote(std::string("auth-") + name);
        Reports reports;
        auto up = handler(auth).transfer(src.string(), dst, reports.callback(), nullptr, {});
        ASSERT_TRUE(up) << message_of(up);
        EXPECT_EQ(reports.calls, chunk_calls(0, 20'000));
        EXPECT_EQ(sha256_file(local_of(std::string("auth-") + name)), sha256_file(src));

        // A source that is not a local file is a path on the server: a download.
        const auto back = sandbox.path(std::string("back-") + name);
        Reports none;
        auto down = handler(auth).transfer(dst, back.string(), none.callback(), nullptr, {});
        ASSERT_TRUE(down) << message_of(down);
        EXPECT_EQ(sha256_file(back), sha256_file(src));
        EXPECT_TRUE(none.calls.empty());
        EXPECT_EQ(logs.messages("kestrin_agent::core::protocols::sftp", "INFO"),
                  std::vector<std::string>{"SFTP pull completed: 20000 bytes (remote size: 20000)"});

        for (const auto& line : logs.lines()) {
            if (server().password()) {
                EXPECT_EQ(line.message.find(*server().password()), std::string::npos);
            }
            EXPECT_EQ(line.message.find(server().passphrase()), std::string::npos);
        }
    }
}

TEST_F(SftpHandlerTest, LargeDownloadStreamsToTheLocalFile) {
    const auto src = write_random_file(sandbox.path("big"), 5 * SftpHandler::kIoBufferSize + 77, 5);
    fs::copy_file(src, local_of("big"));
    const auto back = sandbox.path("big-back");
    // An existing local file is truncated.
    sandbox.write_file("big-back", std::string(9 * SftpHandler::kIoBufferSize, 'z'));
    LogCapture logs;
    const auto r = handler().transfer(remote("big"), back.string(), {}, nullptr, {});
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_EQ(sha256_file(back), sha256_file(src));
    EXPECT_TRUE(logs.contains("SFTP pull completed: 5242957 bytes (remote size: 5242957)"));
}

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
        // The session ends before sshd logs its close; wait for that line.
        ASSERT_TRUE(wait_until([&] {
            return server().log_since(log_start).find("Connection closed by") != std::string::npos ||
                   server().log_since(log_start).find("Disconnected from") != std::string::npos;
        }));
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
            EXPECT_FALSE(is_retryable_error(c.message));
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

// --- resume ------------------------------------------------------------------------

TEST_F(SftpHandlerTest, ResumeWritesFromTheCheckpointOnward) {
    const auto src = write_random_file(sandbox.path("src"), 20'000, 21);
    const std::string content = read_file(src);
    // The remote copy's first chunk differs from the source: a resume that rewrote
    // from 0 would be caught.
    const std::string head(8192, 'M');
    server().write_remote_file(remote("resume"), head);
    Reports reports;
    const auto r = handler().transfer_from_checkpoint(src.string(), remote("resume"), reports.callback(),
                                                      nullptr, 8192, {});
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_EQ(reports.calls, (Calls{{16384, 20000}, {20000, 20000}}));
    EXPECT_EQ(read_file(local_of("resume")), head + content.substr(8192));

    // A remote copy longer than the source loses its old tail.
    server().write_remote_file(remote("resume-long"), head + std::string(30'000, 'T'));
    ASSERT_TRUE(
        handler().transfer_from_checkpoint(src.string(), remote("resume-long"), {}, nullptr, 8192, {}));
    EXPECT_EQ(read_file(local_of("resume-long")), head + content.substr(8192));

    // Offset 0 is a fresh upload that creates the file.
    Reports from_zero;
    ASSERT_TRUE(handler().transfer_from_checkpoint(src.string(), remote("resume-new"), from_zero.callback(),
                                                   nullptr, 0, {}));
    EXPECT_EQ(from_zero.calls, chunk_calls(0, 20'000));
    EXPECT_EQ(read_file(local_of("resume-new")), content);

    // Offset at the end: the remote file is checked and left as it is.
    server().write_remote_file(remote("resume-end"), content);
    Reports at_end;
    ASSERT_TRUE(handler().transfer_from_checkpoint(src.string(), remote("resume-end"), at_end.callback(),
                                                   nullptr, 20'000, {}));
    EXPECT_TRUE(at_end.calls.empty());
    EXPECT_EQ(read_file(local_of("resume-end")), content);
}

TEST_F(SftpHandlerTest, ResumeFailures) {
    const auto src = write_random_file(sandbox.path("src"), 20'000, 21);
    server().write_remote_file(remote("short"), std::string(4096, 'S'));
    Reports reports;
    EXPECT_EQ(message_of(handler().transfer_from_checkpoint(src.string(), remote("short"), reports.callback(),
                                                            nullptr, 8192, {})),
              "Transfer failed: Remote file size 4096 is less than checkpoint offset 8192");
    EXPECT_EQ(read_file(local_of("short")), std::string(4096, 'S'));
    EXPECT_TRUE(reports.calls.empty());

    EXPECT_EQ(
        message_of(
            handler().transfer_from_checkpoint(src.string(), remote("missing"), {}, nullptr, 8192, {})),
        "Transfer failed: Failed to open remote file '" + remote("missing") + "': [SFTP(2)] no such file");
    EXPECT_FALSE(fs::exists(local_of("missing")));

    // These fail before any connection is made.
    Listener listener;
    auto h = handler_at(listener.port());
    EXPECT_EQ(message_of(h.transfer_from_checkpoint(src.string(), "/x", {}, nullptr, 20'001, {})),
              "Transfer failed: Checkpoint offset 20001 exceeds file size 20000");
    // A resume never downloads.
    EXPECT_EQ(message_of(h.transfer_from_checkpoint(remote("short"), sandbox.path("d").string(), {}, nullptr,
                                                    10, {})),
              "Source file not found: " + remote("short"));
    EXPECT_FALSE(listener.was_connected());
}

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

    // Download into a local folder that does not exist (none is created).
    server().write_remote_file(remote("here"), "data");
    const auto nowhere = sandbox.path("no/such/dir/f").string();
    EXPECT_EQ(message_of(handler().transfer(remote("here"), nowhere, {}, nullptr, {})),
              "Transfer failed: Failed to create local file '" + nowhere +
                  "': No such file or directory (os error 2)");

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
        const std::string message =
            message_of(c.handler.transfer(src.string(), c.destination, {}, nullptr, {}));
        EXPECT_TRUE(message.starts_with(c.starts_with)) << message;
        EXPECT_FALSE(is_retryable_error(message)) << message;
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

TEST_F(SftpHandlerTest, AFolderAsSourceFailsBeforeConnecting) {
    Listener listener;
    fs::create_directories(sandbox.path("folder"));
    EXPECT_EQ(
        message_of(
            handler_at(listener.port()).transfer(sandbox.path("folder").string(), "/x", {}, nullptr, {})),
        "IO error: Is a directory (os error 21)");
    EXPECT_FALSE(listener.was_connected());
}

TEST_F(SftpHandlerTest, FileSizeAndChecksum) {
    Listener listener;
    const auto src = write_random_file(sandbox.path("src"), 12'345, {});
    // A local path is measured without connecting.
    EXPECT_EQ(handler_at(listener.port()).get_file_size(src.string(), {}), 12'345u);
    EXPECT_FALSE(listener.was_connected());
    EXPECT_EQ(handler_at(listener.port()).calculate_checksum(src.string(), {}), sha256_file(src));
    EXPECT_EQ(
        handler_at(listener.port()).calculate_checksum(sandbox.path("none").string(), {}).error().message(),
        "Source file not found: " + sandbox.path("none").string());

    server().write_remote_file(remote("sized"), std::string(4321, 'q'));
    EXPECT_EQ(handler().get_file_size(remote("sized"), {}), 4321u);
}

// --- pacing ------------------------------------------------------------------------

TEST_F(SftpHandlerTest, PacedTransfersTakeAtLeastTheTimeTheirLimitImplies) {
    // 2,000,000 bytes at 1,000,000 per second: 122 chunks per window, so the last
    // chunk waits for the third window.
    const auto src = write_random_file(sandbox.path("src"), 2'000'000, 8);
    BandwidthThrottle throttle(1'000'000);
    Reports reports;
    auto start = std::chrono::steady_clock::now();
    const auto up = handler().transfer(src.string(), remote("paced"), reports.callback(), &throttle, {});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(up) << message_of(up);
    EXPECT_GE(took, 2s);
    EXPECT_EQ(reports.calls, chunk_calls(0, 2'000'000));
    EXPECT_EQ(sha256_file(local_of("paced")), sha256_file(src));
    // The handler reads only the limit; the throttle itself is not charged.
    EXPECT_EQ(throttle.consumed(), 0u);

    // A download of 1,500,000 bytes needs a second window.
    fs::resize_file(local_of("paced"), 1'500'000);
    start = std::chrono::steady_clock::now();
    const auto down = handler().transfer(remote("paced"), sandbox.path("back").string(), {}, &throttle, {});
    took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(down) << message_of(down);
    EXPECT_GE(took, 1s);
    EXPECT_EQ(fs::file_size(sandbox.path("back")), 1'500'000u);
}

TEST_F(SftpHandlerTest, OneHandlerServesConcurrentTransfersByName) {
    // The host given by name; its known_hosts entry is written under that name.
    std::string entry = read_file(server().known_hosts());
    entry.replace(entry.find("[127.0.0.1]"), 11, "[localhost]");
    const auto known = sandbox.write_file("known_hosts_by_name", entry);
    SftpHandler h("localhost", server().user(), std::nullopt, server().key_path(), server().port());
    h.set_known_hosts_file(known);

    constexpr int kThreads = 3;
    std::vector<fs::path> sources;
    for (int i = 0; i < kThreads; ++i) {
        sources.push_back(write_random_file(sandbox.path("src" + std::to_string(i)), 300'000 + i, 40 + i));
    }
    std::vector<std::string> results(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                results[i] = message_of(
                    h.transfer(sources[i].string(), remote("par" + std::to_string(i)), {}, nullptr, {}));
            });
        }
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i], "success");
        EXPECT_EQ(sha256_file(local_of("par" + std::to_string(i))), sha256_file(sources[i]));
    }
}

TEST_F(SftpHandlerTest, AHeapOwnedHandlerKeepsTheSettings) {
    SftpHandler h("example.test", "me", std::string("pw"), fs::path("/keys/id"), 2222);
    const auto owned = SftpHandler::make_unique_handler(h);
    const auto* back = dynamic_cast<const SftpHandler*>(owned.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->host(), "example.test");
    EXPECT_EQ(back->username(), "me");
    EXPECT_EQ(back->password(), "pw");
    EXPECT_EQ(back->private_key_path(), fs::path("/keys/id"));
    EXPECT_EQ(back->port(), 2222);
}

}  // namespace

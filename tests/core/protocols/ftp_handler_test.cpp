// FTP and FTPS handler against a real vsftpd on loopback: the commands the
// server received, the progress calls, and the remote bytes by SHA-256.
#include "core/protocols/ftp_handler.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "core/protocols/ftp_server_fixture.hpp"
#include "core/retry.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/same_size_change.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/test_ca.hpp"
#include "fixtures/vsftpd_server.hpp"

namespace kestrin::core::protocols {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::LogCapture;
using kestrin::testing::read_file;
using kestrin::testing::run_fixture_command;
using kestrin::testing::Sandbox;
using kestrin::testing::sha256_file;
using kestrin::testing::VsftpdOptions;
using kestrin::testing::VsftpdServer;
using kestrin::testing::wait_until;
using namespace ftp_testing;

// The fixture itself, checked with curl's own client: plain and explicit TLS.
TEST_F(FtpHandlerTest, FixtureServesCurlsOwnClient) {
    const auto src = sandbox.write_file("src.bin", content_of(50000));
    for (const bool tls : {false, true}) {
        auto& s = server(tls);
        const std::string remote = tls ? "curl-tls.bin" : "curl-plain.bin";
        std::vector<std::string> argv{"curl",
                                      "-sS",
                                      "--user",
                                      s.user() + ":" + s.password(),
                                      "-T",
                                      src.string(),
                                      "ftp://127.0.0.1:" + std::to_string(s.port()) + "/" + remote};
        if (tls) argv.insert(argv.end(), {"--ssl-reqd", "--cacert", s.ca_file().string()});
        std::string out;
        ASSERT_EQ(run_fixture_command(argv, &out), 0) << out;
        EXPECT_EQ(sha256_file(s.root() / remote), sha256_file(src));
    }
}

// A source that grows while it is sent arrives as a prefix of itself: the
// upload must fail rather than report the file as sent.
TEST_F(FtpHandlerTest, ASourceThatGrowsDuringTheUploadFails) {
    auto& s = server(false);
    const auto src = sandbox.write_file("grows.bin", content_of(kSize));
    bool grown = false;
    const ProgressCallback grow = [&](std::uint64_t, std::uint64_t) {
        if (grown) return;
        grown = true;
        std::ofstream(src, std::ios::binary | std::ios::app) << "more";
    };
    auto result = handler_for(s, false).transfer(src.string(), "grows.bin", grow, nullptr, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Transfer failed: Source file changed during upload: " + std::to_string(kSize) +
                  " bytes expected, " + std::to_string(kSize + 4) + " found");
}

// A rewrite in place that keeps the length, its time put back or not, leaves the server with
// neither version: on plain FTP and FTPS alike the upload fails rather than report it sent, and
// says what changed.
TEST_F(FtpHandlerTest, ASourceRewrittenInPlaceDuringTheUploadFailsWhateverItsLength) {
    constexpr std::uint64_t kBig = 3 * 1024 * 1024;
    int n = 0;
    for (const bool tls : {false, true}) {
        for (const auto& c : kestrin::testing::same_size_changes()) {
            SCOPED_TRACE(std::string(tls ? "FTPS, " : "FTP, ") + c.name);
            auto& s = server(tls);
            const auto src = sandbox.write_file("same-" + std::to_string(++n), content_of(kBig));
            kestrin::testing::wait_past_status_change_of(src, sandbox.path("probe"));
            bool changed = false;
            const ProgressCallback change = [&](std::uint64_t, std::uint64_t) {
                if (!std::exchange(changed, true)) c.change(src);
            };
            auto result = handler_for(s, tls).transfer(src.string(), "same.bin", change, nullptr, {});
            ASSERT_TRUE(changed);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(),
                      c.keeps_time
                          ? "Transfer failed: Source file changed during upload: its contents changed "
                            "while it was sent, its size and modification time unchanged at " +
                                std::to_string(kBig) + " bytes"
                          : "Transfer failed: Source file changed during upload: rewritten while it was "
                            "sent, its size unchanged at " +
                                std::to_string(kBig) + " bytes");
        }
    }
}

// A writer that writes each new version to a file of its own and renames it into place:
// whichever version an upload opened is the one measured and sent, whole; none fails as a
// source that changed under it, though each loses its name while it is sent.
TEST_F(FtpHandlerTest, ASourceRenamedIntoPlaceIsSentAsTheFileItOpened) {
    auto& s = server(false);
    const std::string first = content_of(1000, 5);
    const std::string second = content_of(3000, 7);
    const auto src = sandbox.write_file("src.bin", first);
    const auto next = sandbox.path("next.bin");
    std::atomic<std::uint64_t> flips{0};
    std::jthread writer([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            for (const auto* version : {&first, &second}) {
                std::ofstream(next, std::ios::binary | std::ios::trunc) << *version;
                if (::rename(next.c_str(), src.c_str()) == 0) ++flips;
            }
        }
    });
    const auto h = handler_for(s, false);
    // Many uploads, so that some of them open the file just as the writer replaces it.
    for (int i = 0; i < 30; ++i) {
        const std::uint64_t flips_before = flips;
        auto result = h.transfer(src.string(), "renamed.bin", {}, nullptr, {});
        ASSERT_TRUE(result) << "upload " << i << ": " << result.error().message();
        const std::string held = read_file(s.root() / "renamed.bin");
        EXPECT_TRUE(held == first || held == second)
            << "upload " << i << " holds " << held.size() << " bytes";
        ASSERT_TRUE(wait_until([&] { return flips > flips_before; })) << "the writer stopped";
    }
}

TEST_F(FtpHandlerTest, FtpsUploadSendsOneProtectedStor) {
    auto& s = server(true);
    const auto src = sandbox.write_file("src.bin", content_of(kSize));
    const auto before = s.commands().size();
    ProgressLog progress;
    auto result = handler_for(s, true).transfer(src.string(), "secure.bin", progress.callback(), nullptr, {});
    ASSERT_TRUE(result) << result.error().message();

    // libcurl protects the control connection first and sends PBSZ/PROT right
    // after the login; the data connection is TLS either way. The server's size of the
    // file is asked once it confirmed the upload.
    EXPECT_EQ(commands_since(s, before),
              (std::vector<std::string>{"AUTH TLS", "USER kestrin_ftp", "PASS <password>", "PBSZ 0", "PROT P",
                                        "PWD", "PASV", "TYPE I", "STOR secure.bin", "SIZE secure.bin",
                                        "REST 0", "QUIT"}));
    // One call per whole 8192 bytes handed to the connection, then the total once the
    // server confirmed the upload: a failure in the middle of the STOR leaves a checkpoint.
    EXPECT_EQ(progress.calls(), (Calls{{8192, kSize}, {16384, kSize}, {kSize, kSize}}));
    EXPECT_EQ(sha256_file(s.root() / "secure.bin"), sha256_file(src));
}

TEST_F(FtpHandlerTest, EmptyFileIsStillStored) {
    const auto src = sandbox.write_file("empty.txt", "");
    for (const bool tls : {false, true}) {
        auto& s = server(tls);
        s.put_file("empty.bin", "stale content");
        const auto before = s.commands().size();
        ProgressLog progress;
        auto result =
            handler_for(s, tls).transfer(src.string(), "empty.bin", progress.callback(), nullptr, {});
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(transfer_commands(commands_since(s, before)),
                  (std::vector<std::string>{"STOR empty.bin", "SIZE empty.bin"}));
        EXPECT_EQ(fs::file_size(s.root() / "empty.bin"), 0u) << tls;
        EXPECT_EQ(progress.calls(), (Calls{{0, 0}}));
    }
}

TEST_F(FtpHandlerTest, RemotePathIsSentUnchanged) {
    auto& s = server(false);
    s.put_file("sub/keep", "");
    const auto src = sandbox.write_file("src.bin", content_of(3000));
    const auto before = s.commands().size();
    auto result = handler_for(s, false).transfer(src.string(), "sub/../odd name %41.bin", {}, nullptr, {});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(transfer_commands(commands_since(s, before)),
              (std::vector<std::string>{"STOR sub/../odd name %41.bin", "SIZE sub/../odd name %41.bin"}));
    EXPECT_EQ(sha256_file(s.root() / "odd name %41.bin"), sha256_file(src));

    auto missing_folder = handler_for(s, false).transfer(src.string(), "no-such-dir/x.bin", {}, nullptr, {});
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error().message(),
              "Transfer failed: Failed to upload file 'no-such-dir/x.bin': Invalid response: [553] Could not "
              "create "
              "file.");
}

TEST_F(FtpHandlerTest, ResumeFromACheckpoint) {
    LogCapture capture({"kestrin_agent::core::protocols::ftp"});
    const std::string content = content_of(kSize);
    const auto src = sandbox.write_file("src.bin", content);
    struct Case {
        bool tls;
        std::optional<std::size_t> remote_bytes;  // what the server holds before; none: no file
        std::uint64_t offset;
        std::vector<std::string> commands;  // SIZE/STOR/APPE, name "r.bin"; the last SIZE checks
        Calls progress;
    };
    const std::vector<Case> cases = {
        // The remote file holds exactly the checkpoint: one append carries the rest.
        {false, 8192, 8192, {"SIZE r.bin", "APPE r.bin", "SIZE r.bin"}, {{16384, kSize}, {kSize, kSize}}},
        // A chunk was partly appended before the failure: start over instead of doubling bytes.
        {false,
         10000,
         8192,
         {"SIZE r.bin", "STOR r.bin", "SIZE r.bin"},
         {{8192, kSize}, {16384, kSize}, {kSize, kSize}}},
        {false,
         std::nullopt,
         8192,
         {"SIZE r.bin", "STOR r.bin", "SIZE r.bin"},
         {{8192, kSize}, {16384, kSize}, {kSize, kSize}}},
        {false, 5000, 0, {"STOR r.bin", "SIZE r.bin"}, {{8192, kSize}, {16384, kSize}, {kSize, kSize}}},
        // Everything is there already: an append that carries no bytes.
        {false, kSize, kSize, {"SIZE r.bin", "APPE r.bin", "SIZE r.bin"}, {{kSize, kSize}}},
        // The server kept less than was reported (progress counts bytes sent): append from
        // the remote size, never from the checkpoint.
        {false, 5000, 8192, {"SIZE r.bin", "APPE r.bin", "SIZE r.bin"}, {{13192, kSize}, {kSize, kSize}}},
        {false,
         0,
         8192,
         {"SIZE r.bin", "STOR r.bin", "SIZE r.bin"},
         {{8192, kSize}, {16384, kSize}, {kSize, kSize}}},
        // FTPS alike; progress per whole 8192 bytes handed on from the point used, the total
        // last.
        {true, 8192, 8192, {"SIZE r.bin", "APPE r.bin", "SIZE r.bin"}, {{16384, kSize}, {kSize, kSize}}},
        {true, kSize, kSize, {"SIZE r.bin", "APPE r.bin", "SIZE r.bin"}, {{kSize, kSize}}},
        {true,
         10000,
         8192,
         {"SIZE r.bin", "STOR r.bin", "SIZE r.bin"},
         {{8192, kSize}, {16384, kSize}, {kSize, kSize}}},
        {true, 5000, 0, {"STOR r.bin", "SIZE r.bin"}, {{8192, kSize}, {16384, kSize}, {kSize, kSize}}},
        {true, 5000, 16384, {"SIZE r.bin", "APPE r.bin", "SIZE r.bin"}, {{13192, kSize}, {kSize, kSize}}},
        {true,
         std::nullopt,
         16384,
         {"SIZE r.bin", "STOR r.bin", "SIZE r.bin"},
         {{8192, kSize}, {16384, kSize}, {kSize, kSize}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        auto& s = server(c.tls);
        std::error_code ec;
        fs::remove(s.root() / "r.bin", ec);
        if (c.remote_bytes) s.put_file("r.bin", content.substr(0, *c.remote_bytes));
        const auto before = s.commands().size();
        ProgressLog progress;
        auto result = handler_for(s, c.tls).transfer_from_checkpoint(
            src.string(), "r.bin", progress.callback(), nullptr, c.offset, {});
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(transfer_commands(commands_since(s, before)), c.commands);
        EXPECT_EQ(progress.calls(), c.progress);
        EXPECT_EQ(sha256_file(s.root() / "r.bin"), sha256_file(src));
    }
    EXPECT_TRUE(
        capture.contains("Remote size of 'r.bin' is 5000, short of the checkpoint 8192; appending "
                         "from there"));
    EXPECT_TRUE(
        capture.contains("Remote size of 'r.bin' is not the checkpoint 8192; uploading from the start"));
}

TEST_F(FtpHandlerTest, RefusedBeforeAnyConnection) {
    auto& s = server(false);
    const auto src = sandbox.write_file("src.bin", content_of(kSize));
    fs::create_directories(sandbox.path("folder"));
    struct Case {
        std::string source;
        std::string destination;
        std::string user;
        std::optional<std::string> password;
        std::optional<std::uint64_t> offset;
        std::string error;
    };
    const std::string user = VsftpdServer::kUser;
    const std::string pw = VsftpdServer::kPassword;
    const std::vector<Case> cases = {
        {sandbox.path("missing.bin").string(), "x.bin", user, pw, std::nullopt,
         "Source file not found: " + sandbox.path("missing.bin").string()},
        {src.string(), "x.bin", user, pw, 30000,
         "Transfer failed: Checkpoint offset 30000 exceeds file size 20000"},
        {src.string(), "a.bin\r\nDELE b.bin", user, pw, std::nullopt,
         "Transfer failed: Remote path must not contain CR, LF or NUL"},
        {src.string(), "a\nb", user, pw, std::nullopt,
         "Transfer failed: Remote path must not contain CR, LF or NUL"},
        {src.string(), std::string("a\0b", 3), user, pw, std::nullopt,
         "Transfer failed: Remote path must not contain CR, LF or NUL"},
        {src.string(), "a\tb", user, pw, std::nullopt,
         "Transfer failed: Remote path must not contain control characters"},
        {src.string(), "", user, pw, std::nullopt, "Destination path invalid: empty remote path"},
        {src.string(), "x.bin", user + "\r\nSITE CHMOD 777 x", pw, std::nullopt,
         "Transfer failed: User name must not contain CR, LF or NUL"},
        {src.string(), "x.bin", user, pw + "\nDELE x", std::nullopt,
         "Transfer failed: Password must not contain CR, LF or NUL"},
        {src.string(), "x.bin", user, std::string("pw\0tail", 7), std::nullopt,
         "Transfer failed: Password must not contain CR, LF or NUL"},
        {sandbox.path("folder").string(), "x.bin", user, pw, std::nullopt,
         "IO error: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto count = s.connection_count();
        FtpHandler h(s.host(), c.user, c.password, s.port(), false);
        auto result = c.offset
                          ? h.transfer_from_checkpoint(c.source, c.destination, {}, nullptr, *c.offset, {})
                          : h.transfer(c.source, c.destination, {}, nullptr, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_TRUE(no_connection_since(s, count));
    }
}

// Host names are refused only for what could change the URL or a command; any other name,
// an internationalised one included, goes to the resolver (curl resolves *.localhost to the
// loopback address itself, so these reach the real server). libcurl reads a non-ASCII name in
// the locale's character set, so the test runs in a UTF-8 locale as a user's session does.
TEST_F(FtpHandlerTest, HostNamesAreRefusedOnlyForWhatChangesTheUrl) {
    struct ScopedUtf8Locale {
        std::string before = std::setlocale(LC_CTYPE, nullptr);
        ScopedUtf8Locale() { std::setlocale(LC_CTYPE, "C.UTF-8"); }
        ~ScopedUtf8Locale() { std::setlocale(LC_CTYPE, before.c_str()); }
    } utf8;
    auto& s = server(false);
    const auto src = sandbox.write_file("src.bin", content_of(1000));
    for (const std::string host : {"b\xc3\xbc"
                                   "cher.localhost",
                                   "ftp_1.localhost", "LOCALHOST"}) {
        SCOPED_TRACE(host);
        FtpHandler h(host, s.user(), VsftpdServer::kPassword, s.port(), false);
        auto result = h.transfer(src.string(), "idn.bin", {}, nullptr, {});
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(sha256_file(s.root() / "idn.bin"), sha256_file(src));
    }
    const std::string port = std::to_string(s.port());
    for (const std::string host :
         {"evil.example/x", "user@127.0.0.1", "h?x", "h#x", "h\\x", "a b", "tab\there", "del\x7f", ""}) {
        SCOPED_TRACE(host);
        const auto count = s.connection_count();
        FtpHandler h(host, s.user(), VsftpdServer::kPassword, s.port(), false);
        auto result = h.transfer(src.string(), "x.bin", {}, nullptr, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "Transfer failed: Failed to connect to " + host + ":" + port +
                                                ": Invalid address: " + host);
        EXPECT_TRUE(no_connection_since(s, count));
    }
}

TEST_F(FtpHandlerTest, LoginFailuresWithoutLeakingPasswords) {
    LogCapture capture({"kestrin_agent::core::protocols::ftp"});
    const auto src = sandbox.write_file("src.bin", content_of(1000));
    struct Case {
        bool server_tls;
        bool client_tls;
        std::optional<std::string> password;
        std::string error;
    };
    const std::vector<Case> cases = {
        {false, false, "Never-Logged-Secret",
         "Transfer failed: FTP login failed: Invalid response: [530] Login incorrect."},
        {true, true, "Never-Logged-Secret",
         "Transfer failed: FTP login failed: Invalid response: [530] Login incorrect."},
        // No password: PASS goes out empty and is refused like a wrong one.
        {false, false, std::nullopt,
         "Transfer failed: FTP login failed: Invalid response: [530] Login incorrect."},
        {true, false, VsftpdServer::kPassword,
         "Transfer failed: FTP login failed: Invalid response: [530] Non-anonymous sessions must use "
         "encryption."},
        {false, true, VsftpdServer::kPassword,
         "Transfer failed: Failed to upgrade to TLS: Invalid response: [530] Please login with USER and "
         "PASS."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto& s = server(c.server_tls);
        FtpHandler h(s.host(), s.user(), c.password, s.port(), c.client_tls);
        if (c.client_tls) h.set_ca_file(server(true).ca_file());
        auto result = h.transfer(src.string(), "login.bin", {}, nullptr, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_FALSE(is_retryable_error(result.error().message()));
    }
    // A successful login too; its debug line names the user, never the password.
    auto& s = server(true);
    ASSERT_TRUE(handler_for(s, true).transfer(src.string(), "logged.bin", {}, nullptr, {}));
    EXPECT_TRUE(capture.contains("FTPS upload of '" + src.string() + "' to 'logged.bin' on 127.0.0.1:" +
                                 std::to_string(s.port()) + " as kestrin_ftp"));
    EXPECT_EQ(capture.count(VsftpdServer::kPassword), 0u);
    EXPECT_EQ(capture.count("Never-Logged-Secret"), 0u);
}

TEST_F(FtpHandlerTest, CertificatesAreChecked) {
    const auto src = sandbox.write_file("src.bin", content_of(1000));
    VsftpdOptions options;
    options.tls = true;
    options.certificate = VsftpdOptions::Certificate::WrongName;
    VsftpdServer wrong(options);
    auto started = wrong.start();
    ASSERT_TRUE(started) << started.error();

    struct Case {
        const VsftpdServer* server;
        std::optional<fs::path> ca_file;
        std::string error;
    };
    const std::vector<Case> cases = {
        {&wrong, wrong.ca_file(),
         "Transfer failed: Failed to upgrade to TLS: Secure error: SSL: no alternative certificate subject "
         "name "
         "matches target host name '127.0.0.1'"},
        // The test CA is not among the system's roots.
        {&server(true), std::nullopt,
         "Transfer failed: Failed to upgrade to TLS: Secure error: SSL certificate problem: unable to get "
         "local "
         "issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto before = c.server->commands().size();
        FtpHandler h(c.server->host(), c.server->user(), VsftpdServer::kPassword, c.server->port(), true);
        if (c.ca_file) h.set_ca_file(*c.ca_file);
        auto result = h.transfer(src.string(), "cert.bin", {}, nullptr, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        // The login never went to a server that failed the check: the marking session's
        // QUIT follows the AUTH TLS at once.
        mark_log(*c.server);
        EXPECT_EQ(commands_since(*c.server, before), (std::vector<std::string>{"AUTH TLS", "QUIT"}));
    }

    // The certificate names localhost as well.
    auto& good = server(true);
    FtpHandler by_name("localhost", good.user(), VsftpdServer::kPassword, good.port(), true);
    by_name.set_ca_file(good.ca_file());
    auto ok = by_name.transfer(src.string(), "by-name.bin", {}, nullptr, {});
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(sha256_file(good.root() / "by-name.bin"), sha256_file(src));
}

TEST_F(FtpHandlerTest, DataConnectionGoesToTheControlPeer) {
    // The server names another address in its PASV replies; nothing listens there.
    VsftpdOptions options;
    options.pasv_address = "127.0.0.2";
    VsftpdServer s(options);
    auto started = s.start();
    ASSERT_TRUE(started) << started.error();
    const auto src = sandbox.write_file("src.bin", content_of(kSize));
    auto result = handler_for(s, false).transfer(src.string(), "pasv.bin", {}, nullptr, {});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(sha256_file(s.root() / "pasv.bin"), sha256_file(src));
}

// A dead server must not hold the worker: time-outs end the session with a
// text the retry test counts as temporary.
TEST_F(FtpHandlerTest, TimeOutsEndStalledSessions) {
    const auto src = sandbox.write_file("src.bin", content_of(kSize));

    // Nothing listens: refused at once.
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        const auto port = ntohs(addr.sin_port);
        ::close(fd);
        FtpHandler h("127.0.0.1", "u", "p", port, false);
        auto result = h.transfer(src.string(), "x.bin", {}, nullptr, {});
        ASSERT_FALSE(result);
        // libcurl names the milliseconds it took, which a loaded machine makes more than 0.
        const std::string p = std::to_string(port);
        EXPECT_TRUE(
            std::regex_match(result.error().message(),
                             std::regex("Transfer failed: Failed to connect to 127\\.0\\.0\\.1:" + p +
                                        ": Connection error: Connection refused \\(Failed to connect to "
                                        "127\\.0\\.0\\.1 port " +
                                        p + " after [0-9]+ ms: Couldn't connect to server\\)")))
            << result.error().message();
        EXPECT_TRUE(is_retryable_error(result.error().message()));
    }

    // A server that accepts but never greets.
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(fd, 4), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        const auto port = ntohs(addr.sin_port);
        FtpHandler h("127.0.0.1", "u", "p", port, false);
        h.set_stall_timeout(std::chrono::milliseconds(1000));
        const auto start = std::chrono::steady_clock::now();
        auto result = h.transfer(src.string(), "x.bin", {}, nullptr, {});
        const auto took = std::chrono::steady_clock::now() - start;
        ::close(fd);
        ASSERT_FALSE(result);
        const std::string prefix = "Transfer failed: Failed to connect to 127.0.0.1:" + std::to_string(port) +
                                   ": Connection error: Connection timed out (";
        EXPECT_EQ(result.error().message().substr(0, prefix.size()), prefix) << result.error().message();
        EXPECT_TRUE(is_retryable_error(result.error().message()));
        // The stall time-out given, not the default one, ended the wait for the greeting; the
        // bound only tells the two apart, far above what the given one takes.
        EXPECT_LT(took, FtpHandler::kDefaultStallTimeout / 2);
    }

    // The server freezes in the middle of a plain upload.
    {
        auto& s = server(false);
        FtpHandler h = handler_for(s, false);
        // Long enough that a slow login on a loaded machine is not taken for the stall (a TLS
        // login took over 3 s with every core busy), and far below the default.
        h.set_stall_timeout(std::chrono::milliseconds(10'000));
        std::atomic<bool> paused{false};
        auto result = h.transfer(src.string(), "stall.bin",
                                 [&](std::uint64_t, std::uint64_t) {
                                     if (!paused.exchange(true)) s.pause();
                                 },
                                 nullptr, {});
        s.resume();
        ASSERT_FALSE(result);
        const std::string prefix =
            "Transfer failed: Failed to upload file 'stall.bin': Connection error: Connection timed out (";
        EXPECT_EQ(result.error().message().substr(0, prefix.size()), prefix) << result.error().message();
        EXPECT_TRUE(is_retryable_error(result.error().message()));
    }

    // The server freezes while the data flows.
    {
        auto& s = server(true);
        const auto big = kestrin::testing::write_random_file(sandbox.path("big.bin"), 64u << 20);
        FtpHandler h = handler_for(s, true);
        // Long enough that a slow TLS login on a loaded machine is not taken for the stall (it
        // took over 3 s with every core busy), and far below the default.
        h.set_stall_timeout(std::chrono::milliseconds(10'000));
        std::atomic<bool> done{false};
        std::jthread freezer([&] {
            wait_until(
                [&] {
                    std::error_code ec;
                    const auto size = fs::file_size(s.root() / "stall-data.bin", ec);
                    return done.load() || (!ec && size > 0);
                },
                std::chrono::seconds(60));
            s.pause();
        });
        auto result = h.transfer(big.string(), "stall-data.bin", {}, nullptr, {});
        done = true;
        freezer.join();
        s.resume();
        ASSERT_FALSE(result) << "the upload finished before the server froze";
        const std::string prefix =
            "Transfer failed: Failed to upload file 'stall-data.bin': Connection error: Connection timed out "
            "(";
        EXPECT_EQ(result.error().message().substr(0, prefix.size()), prefix) << result.error().message();
        EXPECT_TRUE(is_retryable_error(result.error().message()));
    }
}

TEST(FtpHandlerLocalTest, ChecksumSizeAndBoxing) {
    Sandbox sandbox;
    const auto file = sandbox.write_file("f.txt", "hello");
    FtpHandler h("ftp.example", "user", std::nullopt, 2121, true);
    EXPECT_EQ(h.calculate_checksum(file.string(), {}).value(), sha256_file(file));
    EXPECT_EQ(h.calculate_checksum(sandbox.path("none").string(), {}).error().message(),
              "Source file not found: " + sandbox.path("none").string());
    EXPECT_EQ(h.get_file_size(file.string(), {}).value(), 5u);
    EXPECT_EQ(h.get_file_size(sandbox.path("none").string(), {}).value(), 0u);

    auto owned = FtpHandler::make_unique_handler(h);
    const auto* back = dynamic_cast<const FtpHandler*>(owned.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->host(), "ftp.example");
    EXPECT_EQ(back->username(), "user");
    EXPECT_EQ(back->password(), std::nullopt);
    EXPECT_EQ(back->port(), 2121);
    EXPECT_TRUE(back->use_tls());
}

}  // namespace
}  // namespace kestrin::core::protocols

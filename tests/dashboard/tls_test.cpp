// TLS verification of the dashboard client against `openssl s_server` on loopback, with
// certificates from the throw-away test CA. s_server -www answers a GET with an HTML status
// page, so a poll that reaches it fails only in reading the answer as JSON.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dashboard/client.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/test_ca.hpp"
#include "support.hpp"

extern char** environ;

namespace kestrin::dashboard::test {
namespace {

using kestrin::testing::ServerCertificate;
using kestrin::testing::TestCa;

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// One `openssl s_server` child, ended by its process id.
class TlsServer {
  public:
    TlsServer(const ServerCertificate& cert) : port_(free_port()) {
        const std::vector<std::string> args{"openssl", "s_server",
                                            "-accept", "127.0.0.1:" + std::to_string(port_),
                                            "-cert",   cert.cert_file.string(),
                                            "-key",    cert.key_file.string(),
                                            "-www",    "-quiet"};
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
        if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ready_ = pid_ > 0 && kestrin::testing::wait_until([this] { return accepts_connections(port_); });
    }
    ~TlsServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  private:
    std::uint16_t port_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

class Tls : public kestrin::testing::SandboxTest {
  protected:
    void SetUp() override {
        auto made = TestCa::create(sandbox.path("ca"));
        ASSERT_TRUE(made) << made.error();
        ca.emplace(std::move(*made));
    }

    std::expected<std::vector<JobConfig>, std::string> poll(const TlsServer& server, bool trust_ca) {
        DashboardConfig cfg;
        cfg.url = server.url();
        cfg.api_key = kKey;
        ClientOptions opts = quick_options(sleeper);
        if (trust_ca) opts.ca_file = ca->ca_file();
        return make_client(cfg, opts).with_agent_id("agent-1").poll_config();
    }

    std::optional<TestCa> ca;
    RecordingSleeper sleeper;
};

TEST_F(Tls, ATrustedCertificateForTheHostIsAccepted) {
    const auto cert = ca->issue_localhost();
    ASSERT_TRUE(cert) << cert.error();
    TlsServer server(*cert);
    ASSERT_TRUE(server.ready());
    const auto r = poll(server, true);
    ASSERT_FALSE(r);
    // The handshake passed and the answer arrived; only its HTML is not JSON.
    EXPECT_TRUE(r.error().starts_with("Failed to parse response: ")) << r.error();
    EXPECT_TRUE(sleeper.waits().empty());
}

TEST_F(Tls, AnUntrustedIssuerIsRefused) {
    const auto cert = ca->issue_localhost();
    ASSERT_TRUE(cert) << cert.error();
    TlsServer server(*cert);
    ASSERT_TRUE(server.ready());
    const auto r = poll(server, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error(),
        "Config poll failed after retries: SSL certificate problem: unable to get local issuer certificate");
    EXPECT_EQ(sleeper.waits().size(), 2u);
}

TEST_F(Tls, ACertificateForAnotherNameIsRefused) {
    const auto cert = ca->issue_wrong_name();
    ASSERT_TRUE(cert) << cert.error();
    TlsServer server(*cert);
    ASSERT_TRUE(server.ready());
    const auto r = poll(server, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Config poll failed after retries: SSL: no alternative certificate subject name matches target "
              "host name "
              "'127.0.0.1'");
}

}  // namespace
}  // namespace kestrin::dashboard::test

// TLS verification of the dashboard client against `openssl s_server` on loopback, with
// certificates from the throw-away test CA. s_server -www answers a GET with an HTML status
// page, so a poll that reaches it fails only in reading the answer as JSON.
#include <gtest/gtest.h>

#include "dashboard/client.hpp"
#include "dashboard/payloads.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/test_ca.hpp"
#include "fixtures/tls_server.hpp"
#include "support.hpp"

namespace kestrin::dashboard::test {
namespace {

using kestrin::testing::ServerCertificate;
using kestrin::testing::TestCa;
using kestrin::testing::TlsServer;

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

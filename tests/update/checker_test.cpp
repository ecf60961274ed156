#include "update/checker.hpp"

#include <gtest/gtest.h>

#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/test_ca.hpp"
#include "fixtures/tls_server.hpp"

using kestrin::testing::FakeDashboard;
using kestrin::testing::LogCapture;
using kestrin::testing::Reply;
using kestrin::testing::ScopedEnv;
using kestrin::update::check_for_updates;
using kestrin::update::UpdateError;
using kestrin::update::Version;

namespace {
const Version kCurrent = *Version::parse("0.3.0");
const std::string kRoute = "/api/updates/check";

std::string outcome(const std::expected<std::optional<kestrin::update::UpdateInfo>, UpdateError>& r) {
    if (!r) return r.error().message();
    if (!*r) return "none";
    return "update " + (*r)->version.to_string() + " " + (*r)->download_url + " [" + (*r)->release_notes +
           "]";
}
}  // namespace

TEST(UpdateCheck, SendsCompactBodyToTrimmedBase) {
    FakeDashboard dash;
    dash.script("POST", kRoute, {Reply::json(200, {{"available", false}, {"version", "9.9.9"}})});
    const auto r = check_for_updates(dash.url() + "///", kCurrent);
    EXPECT_EQ(outcome(r), "none");
    ASSERT_EQ(dash.request_count(), 1u);
    const auto req = dash.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, kRoute);
    EXPECT_EQ(req.body, R"({"current_version":"0.3.0"})");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
}

TEST(UpdateCheck, AnswerTable) {
    struct Case {
        Reply reply;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {Reply::json(200, {{"available", true}}), "Invalid version in response: Missing version field"},
        {Reply::json(200, {{"available", true}, {"version", "1.2"}}),
         "Invalid version in response: Invalid semver: "},
        {Reply::json(200, {{"available", true}, {"version", "1.2.3"}}),
         "API returned error: Missing download_url field"},
        {Reply::json(200, {{"available", true}, {"version", "1.2.3"}, {"download_url", "http://x/y"}}),
         "API returned error: Download URL must use HTTPS, got: http://x/y"},
        {Reply::json(
             200,
             {{"available", true}, {"version", "1.2.3"}, {"download_url", "HTTPS://x/y"}, {"checksum", "c"}}),
         "API returned error: Download URL must use HTTPS, got: HTTPS://x/y"},
        {Reply::json(200, {{"available", true}, {"version", "1.2.3"}, {"download_url", "https://x/y"}}),
         "API returned error: Missing checksum field"},
        {Reply::json(
             200,
             {{"available", true}, {"version", "0.1.0"}, {"download_url", "https://x/y"}, {"checksum", "c"}}),
         "update 0.1.0 https://x/y []"},
        {Reply::json(200, {{"available", true},
                           {"version", "1.0.0-rc.1+b5"},
                           {"download_url", "https://d"},
                           {"checksum", "c"},
                           {"release_notes", "notes"},
                           {"extra", 1}}),
         "update 1.0.0-rc.1+b5 https://d [notes]"},
        {Reply::json(200, {{"available", true}, {"version", nullptr}}),
         "Invalid version in response: Missing version field"},
        {Reply::text(404, "nope"), "API returned error: Status code: 404 Not Found, Response: nope"},
        {Reply::text(599, "x"), "API returned error: Status code: 599 <unknown status code>, Response: x"},
        {Reply::text(200, "not json"), "HTTP request failed: "},
        {Reply::json(200, {{"version", "1.0.0"}}), "HTTP request failed: "},
        {Reply::json(200, {{"available", "yes"}}), "HTTP request failed: "},
        {Reply::json(200, {{"available", true}, {"version", 1}}), "HTTP request failed: "},
        {Reply::text(200, R"({"available":false,"available":true})"), "HTTP request failed: "},
    };
    for (const auto& c : cases) {
        FakeDashboard dash;
        dash.script("POST", kRoute, {c.reply});
        const auto got = outcome(check_for_updates(dash.url(), kCurrent));
        SCOPED_TRACE(c.reply.body);
        if (c.expected.ends_with(": ")) {
            EXPECT_TRUE(got.starts_with(c.expected)) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST(UpdateCheck, EmptyBaseIsRejectedByTheClient) {
    const auto r = check_for_updates("", kCurrent);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateError::Kind::Http);
}

TEST(UpdateCheck, SilentServerEndsAfterTheTimeout) {
    FakeDashboard dash;
    dash.script("POST", kRoute, {Reply::stalled_body()});
    const auto r = check_for_updates(dash.url(), kCurrent, {}, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateError::Kind::Http);
}

TEST(SemVer, ParsesAndRejects) {
    for (const char* ok : {"0.3.0", "1.2.3-alpha.1", "1.2.3+build.7", "10.20.30-rc.1+x"}) {
        auto v = Version::parse(ok);
        ASSERT_TRUE(v) << ok;
        EXPECT_EQ(v->to_string(), ok);
    }
    for (const char* bad :
         {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "v1.2.3"}) {
        EXPECT_FALSE(Version::parse(bad)) << bad;
    }
}

// Answers no update server gives: nesting that would exhaust a stack, bodies past 1 MiB.
TEST(UpdateCheck, HostileAnswersFailAsDecodingOrReadingErrors) {
    struct Case {
        std::string label;
        Reply reply;
        std::string expected;
    };
    // As deep as fits in the 1 MiB an answer may have.
    const std::string deep = std::string(500'000, '[') + std::string(500'000, ']');
    const std::vector<Case> cases = {
        {"nested half a million levels",
         Reply::text(200, R"({"available":)" + deep + "}", "application/json"),
         "HTTP request failed: error decoding response body: nesting deeper than 128 levels at byte 140"},
        {"body past 1 MiB", Reply::text(200, std::string((1 << 20) + 1, ' '), "application/json"),
         "HTTP request failed: error reading response body: response body larger than 1048576 bytes"},
        {"error body past 1 MiB", Reply::text(500, std::string((1 << 20) + 1, 'x')),
         "API returned error: Status code: 500 Internal Server Error, Response: Unable to read response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeDashboard dash;
        dash.script("POST", kRoute, {c.reply});
        EXPECT_EQ(outcome(check_for_updates(dash.url(), kCurrent)), c.expected);
    }
}

// The check goes through the dashboard's transport: no redirects, user information masked in
// its texts, and requests that cannot be built fail before anything is sent.
TEST(UpdateCheck, UsesTheDashboardTransport) {
    FakeDashboard dash, elsewhere;
    dash.script("POST", kRoute,
                {Reply::text(307, "moved").with_header("Location", elsewhere.url() + kRoute)});
    EXPECT_EQ(outcome(check_for_updates(dash.url(), kCurrent)),
              "API returned error: Status code: 307 Temporary Redirect, Response: moved");
    EXPECT_EQ(elsewhere.request_count(), 0u);

    dash.script("POST", kRoute, {Reply::close_without_reply()});
    const std::string port = std::to_string(dash.port());
    const auto failed = outcome(check_for_updates("http://u:s3cret@127.0.0.1:" + port, kCurrent));
    EXPECT_TRUE(failed.starts_with(
        "HTTP request failed: error sending request for url (http://***@127.0.0.1:" + port +
        "/api/updates/check): "))
        << failed;
    EXPECT_EQ(failed.find("s3cret"), std::string::npos);

    dash.clear_requests();
    EXPECT_EQ(outcome(check_for_updates("ftp://127.0.0.1:" + port, kCurrent)),
              "HTTP request failed: Failed to build request: unsupported URL scheme ftp");
    EXPECT_EQ(dash.request_count(), 0u);
}

// The check verifies TLS as the dashboard client does, trusting an extra CA file beside the
// system store when one is set.
TEST(UpdateCheck, VerifiesTlsAndTrustsTheCaFileSetting) {
    kestrin::testing::Sandbox sandbox;
    auto ca = kestrin::testing::TestCa::create(sandbox.path("ca"));
    ASSERT_TRUE(ca) << ca.error();
    const auto cert = ca->issue_localhost();
    ASSERT_TRUE(cert) << cert.error();
    kestrin::testing::TlsServer server(*cert);
    ASSERT_TRUE(server.ready());

    const auto untrusted = outcome(check_for_updates(server.url(), kCurrent));
    EXPECT_EQ(untrusted, "HTTP request failed: error sending request for url (" + server.url() +
                             "/api/updates/check): SSL certificate problem: unable to get local issuer "
                             "certificate");
    // s_server answers only GET: past the handshake the POST waits until the time-out.
    const auto trusted = outcome(check_for_updates(server.url(), kCurrent, {}, 1, ca->ca_file()));
    EXPECT_EQ(trusted.find("certificate"), std::string::npos) << trusted;
    EXPECT_NE(trusted.find("timed out"), std::string::npos) << trusted;
}

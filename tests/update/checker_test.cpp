#include "update/checker.hpp"

#include <gtest/gtest.h>

#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"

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

/*
 * Checks the platform helpers that name per-user folders, the host and the OS, and the lossy UTF-8
 * decoder they share. The folder cases set or unset HOME, XDG_DATA_HOME and XDG_CONFIG_HOME, then
 * compare all four folders against expected paths. Where HOME is unusable, the expected paths are
 * built from the passwd entry. One test confirms the lookups create nothing on disk.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "fixtures/sandbox.hpp"
#include "platform/folders.hpp"
#include "platform/host.hpp"
#include "platform/utf8.hpp"

namespace {

using kestrin::testing::ScopedEnv;
namespace fs = std::filesystem;
namespace pf = kestrin::platform;

// Yields the home folder from the passwd entry of the real user id, or nullopt when there is no
// entry or it has no home field; the fallback rows below build their expected paths on it.
std::optional<fs::path> passwd_home() {
    const passwd* pw = ::getpwuid(::getuid());
    if (pw == nullptr || pw->pw_dir == nullptr) return std::nullopt;
    return fs::path(pw->pw_dir);
}

// Example from the fifth row: HOME unset and XDG_CONFIG_HOME "/c" give profile and local data
// under the passwd home, while roaming keeps "/c".
TEST(Folders, FollowHomeAndTheXdgVariables) {
    struct Case {
        // A nullopt value means the variable is unset, as the label's "<unset>" shows; an empty
        // string is a set but empty value and is expected to behave like unset.
        std::optional<std::string> home, data, config;
        std::optional<fs::path> profile, local, app, roaming;  // "<passwd>" stands for the passwd home
    };
    const auto pw = passwd_home();
    // The fallback rows dereference this value, so the test cannot proceed without it.
    ASSERT_TRUE(pw.has_value());
    const Case cases[] = {
        {"/h/u", "/d", "/c", "/h/u", "/d", "/d/com.kestrin.agent", "/c"},
        {"/h/u", std::nullopt, std::nullopt, "/h/u", "/h/u/.local/share",
         "/h/u/.local/share/com.kestrin.agent", "/h/u/.config"},
        {"/h/u", "", "", "/h/u", "/h/u/.local/share", "/h/u/.local/share/com.kestrin.agent", "/h/u/.config"},
        // Relative XDG values are ignored.
        {"/h/u", "rel/data", "rel/conf", "/h/u", "/h/u/.local/share", "/h/u/.local/share/com.kestrin.agent",
         "/h/u/.config"},
        // Without a usable HOME the passwd entry names the profile folder.
        {std::nullopt, std::nullopt, "/c", *pw, *pw / ".local/share", *pw / ".local/share/com.kestrin.agent",
         "/c"},
        {"relative", "/d", std::nullopt, *pw, "/d", "/d/com.kestrin.agent", *pw / ".config"},
    };
    for (const auto& c : cases) {
        // All three variables are set or unset anew for each row before the four lookups, so one
        // row's values do not carry into the next.
        ScopedEnv home("HOME", c.home), data("XDG_DATA_HOME", c.data), config("XDG_CONFIG_HOME", c.config);
        const std::string label = c.home.value_or("<unset>") + " " + c.data.value_or("<unset>") + " " +
                                  c.config.value_or("<unset>");
        EXPECT_EQ(pf::profile_dir(), c.profile) << label;
        EXPECT_EQ(pf::local_data_dir(), c.local) << label;
        EXPECT_EQ(pf::app_local_data_dir(), c.app) << label;
        EXPECT_EQ(pf::roaming_data_dir(), c.roaming) << label;
    }
}

// The expected path shows that the sandbox places HOME at its own "home" folder; the lookup only
// computes the path, so neither folder exists afterwards.
TEST(Folders, CreateNothing) {
    kestrin::testing::Sandbox sandbox;
    ASSERT_TRUE(pf::app_local_data_dir().has_value());
    EXPECT_EQ(*pf::app_local_data_dir(), sandbox.path("home/.local/share/com.kestrin.agent"));
    EXPECT_FALSE(fs::exists(*pf::app_local_data_dir()));
    EXPECT_FALSE(fs::exists(*pf::roaming_data_dir()));
}

TEST(Host, NameIsWhatTheOsReportsAndOsIsLinux) {
    char buf[256] = {};
    // The buffer is zero-filled and one byte is held back, so it stays NUL-terminated even if the
    // name is truncated.
    ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
    EXPECT_EQ(pf::host_name(), pf::to_utf8_lossy(buf));
    EXPECT_FALSE(pf::host_name().empty());
    EXPECT_EQ(pf::os_name(), "linux");
}

// Each row pairs raw input with the exact expected output; valid input, including an embedded NUL,
// must come through unchanged.
TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated: one replacement
        {"\xE2\x82"
         "a",
         "\xEF\xBF\xBD"
         "a"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong lead bytes are invalid alone
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    // PrintToString shows the input with its bytes escaped, so a failing row can be told apart
    // from the others.
    for (const auto& c : cases) EXPECT_EQ(pf::to_utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
}

}  // namespace

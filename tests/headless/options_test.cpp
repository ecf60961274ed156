/*
 * Tests the command-line parsing for headless mode. The parse helper puts a program path in front
 * of the given arguments and calls parse_args. Each test then checks the resulting kind, the
 * fields of the parsed config and the lines the parse logged. The table covers defaults, flags
 * that take a value, repeated flags and unknown flags, and separate tests cover help and the usage
 * text.
 */
#include "headless/options.hpp"

#include <gtest/gtest.h>

#include "fixtures/log_capture.hpp"

using kestrin::headless::headless_usage;
using kestrin::headless::parse_args;
using kestrin::headless::ParsedArgs;
using kestrin::testing::LogCapture;

namespace {
// The cases list only the arguments; the first element handed to parse_args is the program path.
ParsedArgs parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/kestrin_agent_headless");
    return parse_args(args);
}
}  // namespace

// Without a headless flag the parse reads nothing further: even an unknown flag raises no warning.
TEST(HeadlessOptions, WithoutTheFlagNothingIsReadOrLogged) {
    LogCapture cap;
    const auto r = parse({"-d", "http://x", "--bogus"});
    EXPECT_EQ(r.kind, ParsedArgs::Kind::NotHeadless);
    EXPECT_TRUE(cap.lines().empty());
}

TEST(HeadlessOptions, DefaultsAndOneInfoLine) {
    LogCapture cap;
    const auto r = parse({"--headless"});
    ASSERT_EQ(r.kind, ParsedArgs::Kind::Run);
    EXPECT_EQ(r.config.dashboard_url, "http://localhost:3001");
    // The length check rules out trailing characters that a prefix match would miss.
    EXPECT_EQ(r.config.dashboard_url.size(), 21u);
    EXPECT_FALSE(r.config.api_key);
    EXPECT_FALSE(r.config.agent_name);
    EXPECT_FALSE(r.config.data_dir);
    EXPECT_TRUE(r.config.auto_register);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].level, "INFO");
    EXPECT_EQ(cap.lines()[0].target, "kestrin_agent::headless");
    EXPECT_EQ(cap.lines()[0].message, "Running in headless mode");
}

// Each case gives the expected URL, key, name, data folder, auto-register flag and WARN messages.
TEST(HeadlessOptions, OptionTable) {
    struct Case {
        std::vector<std::string> args;
        std::string url;
        std::optional<std::string> key, name, dir;
        bool reg;
        std::vector<std::string> warnings;
    };
    const std::string def = "http://localhost:3001";
    // Rules shown by the table: a value-taking flag at the end leaves its default; the next
    // argument is taken as the value even when it looks like a flag; the last of repeated flags
    // wins; a second --headless, a flag with its value joined by "=" and joined short flags are
    // each warned as unknown; an empty argument and a stray word raise no warning.
    const std::vector<Case> cases = {
        {{"--daemon", "-n", "build-host", "--no-register", "extra"}, def, {}, "build-host", {}, false, {}},
        {{"--headless", "-d"}, def, {}, {}, {}, true, {}},
        {{"--headless", "-k"}, def, {}, {}, {}, true, {}},
        {{"--headless", "--data-dir"}, def, {}, {}, {}, true, {}},
        {{"--headless", "-d", "a", "--dashboard-url", "b"}, "b", {}, {}, {}, true, {}},
        {{"--headless", "-d", "--no-register"}, "--no-register", {}, {}, {}, true, {}},
        {{"--headless", "--headless"}, def, {}, {}, {}, true, {"Unknown flag: --headless"}},
        {{"-x", "--headless", "-k", "key", "--agent-name", "n", "--data-dir", "/d"},
         def,
         "key",
         "n",
         "/d",
         true,
         {}},
        {{"--headless", "", "--data-dir=/x", "-dn"},
         def,
         {},
         {},
         {},
         true,
         {"Unknown flag: --data-dir=/x", "Unknown flag: -dn"}},
        {{"--daemon", "--api-key", "k1", "-k", "k2"}, def, "k2", {}, {}, true, {}},
    };
    for (const auto& c : cases) {
        LogCapture cap;
        const auto r = parse(c.args);
        // args[0] is often the mode flag itself, so the second argument names the case better.
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        ASSERT_EQ(r.kind, ParsedArgs::Kind::Run);
        EXPECT_EQ(r.config.dashboard_url, c.url);
        EXPECT_EQ(r.config.api_key, c.key);
        EXPECT_EQ(r.config.agent_name, c.name);
        // data_dir is a path, so it is turned into its string before it is compared with the
        // expected optional.
        EXPECT_EQ(r.config.data_dir ? std::optional<std::string>(r.config.data_dir->string()) : std::nullopt,
                  c.dir);
        EXPECT_EQ(r.config.auto_register, c.reg);
        EXPECT_EQ(cap.messages("", "WARN"), c.warnings);
    }
}

// The unknown flag before -h is still warned, and the result is Help even though a valid -d with a
// value follows.
TEST(HeadlessOptions, HelpAfterAnUnknownFlag) {
    LogCapture cap;
    const auto r = parse({"--headless", "-z", "-h", "-d", "x"});
    EXPECT_EQ(r.kind, ParsedArgs::Kind::Help);
    EXPECT_EQ(cap.messages("", "WARN"), std::vector<std::string>{"Unknown flag: -z"});
}

// 17 newline characters; the text starts with its title line, shows the default URL and ends with
// the data-folder environment variable.
TEST(HeadlessOptions, UsageTextHasSeventeenLines) {
    const std::string u = headless_usage();
    EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 17);
    EXPECT_EQ(u.substr(0, 30), "Kestrin Agent - Headless Mode\n");
    EXPECT_NE(u.find("    -d, --dashboard-url <URL>   Dashboard URL [default: http://localhost:3001]\n"),
              std::string::npos);
    // The key option does not appear in the usage text.
    EXPECT_EQ(u.find("api-key"), std::string::npos);
    EXPECT_TRUE(u.ends_with("    KESTRIN_DATA_DIR                Data directory\n"));
}

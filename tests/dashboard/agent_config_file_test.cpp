/*
 * Checks that AgentConfigFile::from_toml takes only the two root-level strings dashboard_url and
 * api_key from a TOML text, leaving each unset when absent, and fails the whole reading otherwise.
 * The failures covered are a wrong-typed value for either key, syntax errors and duplicate
 * definitions, and nesting past AgentConfigFile::kMaxNesting. For a wrong type, the first
 * offending key in document order is reported with its line and column. Each table-driven test
 * loops over its cases and tags every assertion with the case's label, so a failure names its
 * case.
 */
#include "dashboard/agent_config_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrin::dashboard {
namespace {

using Opt = std::optional<std::string>;

// std::nullopt means the key must be absent, while "" means it is present but empty, so "api_key =
// \"\"" must give "" and not nullopt. A key counts only at the root, spelled in lowercase, bare or
// quoted. Other capitalisations, keys under a table header, dotted keys under another name and
// array-of-table entries are ignored. Values of any type under other names do not stop the read.
TEST(AgentConfigFileRead, ReadsTheTwoRootTexts) {
    struct Case {
        const char* what;
        const char* text;
        Opt url;
        Opt key;
    } cases[] = {
        {"empty file", "", std::nullopt, std::nullopt},
        {"both", "dashboard_url = \"https://dash.example\"\napi_key = \"k-1\"\n", "https://dash.example",
         "k-1"},
        {"headless lines only", "agent_id = \"a-1\"\nagent_key = \"secret\"\n", std::nullopt, std::nullopt},
        {"empty key is a value", "api_key = \"\"\n", std::nullopt, ""},
        {"empty url is a value", "dashboard_url = ''\n", "", std::nullopt},
        {"literal string", "dashboard_url = 'http://x\\y'\n", "http://x\\y", std::nullopt},
        {"basic string with escapes", "dashboard_url = \"http://x\\u0041\\t\"\n", "http://xA\t",
         std::nullopt},
        {"multi-line basic", "api_key = \"\"\"\nline1\nline2\"\"\"\n", std::nullopt, "line1\nline2"},
        {"multi-line literal", "api_key = '''\nraw\\n '''\n", std::nullopt, "raw\\n "},
        {"no trimming", "api_key = \"  spaced  \"\n", std::nullopt, "  spaced  "},
        {"quoted key", "\"api_key\" = \"q\"\n", std::nullopt, "q"},
        {"other capitals", "API_KEY = \"x\"\nApi_Key = \"y\"\n", std::nullopt, std::nullopt},
        {"other keys of any type", "x = 1\ny = [1, {a = 2}]\nz = 1979-05-27T07:32:00Z\napi_key = \"k\"\n",
         std::nullopt, "k"},
        {"key inside a table",
         "api_key = \"root\"\n[dashboard]\ndashboard_url = \"inner\"\napi_key = \"inner\"\n", std::nullopt,
         "root"},
        {"dotted key of another key", "dashboard.dashboard_url = \"inner\"\n", std::nullopt, std::nullopt},
        {"array of tables", "[[servers]]\napi_key = \"inner\"\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = AgentConfigFile::from_toml(c.text);
        // ASSERT returns from the whole test on failure, so the next lines never dereference a
        // result holding an error. The streamed r.error() is only evaluated when the check fails.
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(r->dashboard_url, c.url) << c.what;
        EXPECT_EQ(r->api_key, c.key) << c.what;
    }
}

// One wrong value fails the read even beside a good key. The expected text gives the TOML type,
// the key and the position where the value starts. Column 17 is one past the 16 characters of
// "dashboard_url = ", and column 11 is one past "api_key = ". A [api_key] header counts as a map
// at column 1.
TEST(AgentConfigFileRead, WrongTypesFailTheWholeReading) {
    struct Case {
        const char* what;
        const char* text;
        const char* error;
    } cases[] = {
        {"integer url beside a good key", "api_key = \"k\"\ndashboard_url = 3001\n",
         "invalid type: integer `3001`, expected a string for key `dashboard_url` at line 2, column 17"},
        {"boolean key", "api_key = true\n",
         "invalid type: boolean `true`, expected a string for key `api_key` at line 1, column 11"},
        {"float", "api_key = 1.5\n",
         "invalid type: floating point `1.5`, expected a string for key `api_key` at line 1, column 11"},
        {"array", "dashboard_url = [\"a\"]\n",
         "invalid type: sequence, expected a string for key `dashboard_url` at line 1, column 17"},
        {"inline table", "api_key = { v = \"k\" }\n",
         "invalid type: map, expected a string for key `api_key` at line 1, column 11"},
        {"table named like the key", "[api_key]\nv = 1\n",
         "invalid type: map, expected a string for key `api_key` at line 1, column 1"},
        {"date", "api_key = 1979-05-27\n",
         "invalid type: date `1979-05-27`, expected a string for key `api_key` at line 1, column 11"},
        // The first wrong key in document order is the one reported.
        {"both wrong, key first", "api_key = 1\ndashboard_url = 2\n",
         "invalid type: integer `1`, expected a string for key `api_key` at line 1, column 11"},
        {"both wrong, url first", "dashboard_url = 2\napi_key = 1\n",
         "invalid type: integer `2`, expected a string for key `dashboard_url` at line 1, column 17"},
    };
    for (const auto& c : cases) {
        const auto r = AgentConfigFile::from_toml(c.text);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
}

TEST(AgentConfigFileRead, SyntaxErrorsAndDuplicatesFail) {
    const char* texts[] = {
        "dashboard_url = \"a\"\ndashboard_url = \"b\"\n",  // defined twice
        "api_key = \"a\"\n\"api_key\" = \"b\"\n",          // quoted and bare name the same key
        "just some words\n",
        "api_key = \"unterminated\n",
        "api_key = \"k\"\n[t]\n[t]\n",
    };
    for (const char* text : texts) {
        const auto r = AgentConfigFile::from_toml(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().find("(line "), std::string::npos) << r.error();
    }
    const auto dup = AgentConfigFile::from_toml("dashboard_url = \"a\"\ndashboard_url = \"b\"\n");
    EXPECT_NE(dup.error().find("line 2"), std::string::npos) << dup.error();
}

// Joins n copies of part with between, so repeated("a", 3, ".") gives "a.a.a" and n of zero gives
// "". The separator goes before every part but the first.
std::string repeated(std::string_view part, std::size_t n, std::string_view between) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += between;
        out += part;
    }
    return out;
}

// The reader descends on its stack once per level: nesting past the limit is refused before it
// is read, whatever its form, and nothing that merely looks deep (dots in strings or comments,
// dotted keys up to the limit) is.
TEST(AgentConfigFileRead, NestingPastTheLimitFailsWithoutReading) {
    // The expected error text spells out 128 literally, so it has to change together with
    // kMaxNesting. A dotted key of exactly limit parts is among the texts that must read.
    const std::size_t limit = AgentConfigFile::kMaxNesting;
    struct Case {
        std::string what;
        std::string text;
    } too_deep[] = {
        {"a dotted key of 50,000 parts", repeated("a", 50000, ".") + " = 1\napi_key = \"k\"\n"},
        {"a table header of 50,000 parts",
         std::string(1, '[').append(repeated("a", 50000, ".")).append("]\n")},
        {"arrays open 50,000 deep", "x = " + std::string(50000, '[') + std::string(50000, ']') + "\n"},
        {"inline tables open 50,000 deep",
         "x = " + repeated("{a = ", 50000, "") + "1" + std::string(50000, '}')},
        {"one part past the limit", repeated("a", limit + 2, ".") + " = 1\n"},
    };
    for (const auto& c : too_deep) {
        const auto r = AgentConfigFile::from_toml(c.text);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), "nesting deeper than 128 levels") << c.what;
    }
    // Dots inside basic, literal, multi-line and escaped strings, and inside a comment, are
    // characters and not key separators, so none of them count as nesting. Nor do the dots in
    // floats or in a fractional-second datetime.
    const std::string dots(5000, '.');
    const std::string fine[] = {
        "api_key = \"" + dots + "\"\n",
        "api_key = '" + dots + "'\n",
        "api_key = \"\"\"\n" + dots + "\n" + dots + "\"\"\"\n",
        "api_key = \"k\" # " + dots + "\n",
        "api_key = \"a\\\"" + dots + "\"\n",
        repeated("a", limit, ".") + " = 1\napi_key = \"k\"\n",
        "x = [" + repeated("1.5", 200, ", ") + "]\napi_key = \"k\"\n",
        "x = {" + repeated("a.b = 1", 1, "") + ", " + repeated("c.d = 1979-05-27T07:32:00.5Z", 1, "") + "}\n",
    };
    for (const auto& text : fine) {
        const auto r = AgentConfigFile::from_toml(text);
        // Only the first 40 characters are printed, because these texts run to thousands of bytes.
        EXPECT_TRUE(r) << text.substr(0, 40) << ": " << r.error();
    }
}

}  // namespace
}  // namespace kestrin::dashboard

/*
 * Tests GlobPattern::compile, which returns either a compiled pattern or an error text, and
 * matches, which tests a whole text against it. The cases pin down the syntax errors and their
 * character positions, and the meaning of "?", "*", bracket classes and "**" as a path component.
 * They also cover a backslash as an ordinary character and invalid UTF-8 in the text read as
 * U+FFFD. GlobOptions cases cover ASCII case folding and separator handling, and the last test
 * keeps pathological patterns fast on very long texts.
 */
#include "core/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kestrin::core::GlobOptions;
using kestrin::core::GlobPattern;

// Positions are 0-based characters. For a misplaced "**" the position is the neighbouring
// character at fault: "a**" gives 0 (the 'a'), "**a" gives 2, and "a\**" gives 1, because the
// backslash is neither an escape nor a separator. "[]" and "[!]" are unclosed, since a "]" right
// after "[" or "[!" counts as a member. In the last row the byte offset would be 4, but the
// reported position is 2.
TEST(Glob, SyntaxErrorsGiveThePositionAndTheMessage) {
    struct Case {
        const char* pattern;
        const char* error;
    } cases[] = {
        {"[abc", "Pattern syntax error near position 0: invalid range pattern"},
        {"a[", "Pattern syntax error near position 1: invalid range pattern"},
        {"[]", "Pattern syntax error near position 0: invalid range pattern"},
        {"[!]", "Pattern syntax error near position 0: invalid range pattern"},
        {"[!a", "Pattern syntax error near position 0: invalid range pattern"},
        {"x/[]a", "Pattern syntax error near position 2: invalid range pattern"},
        {"***", "Pattern syntax error near position 2: wildcards are either regular `*` or recursive `**`"},
        {"a/****",
         "Pattern syntax error near position 4: wildcards are either regular `*` or recursive `**`"},
        {"a**",
         "Pattern syntax error near position 0: recursive wildcards must form a single path component"},
        {"**a",
         "Pattern syntax error near position 2: recursive wildcards must form a single path component"},
        {"a/**b",
         "Pattern syntax error near position 4: recursive wildcards must form a single path component"},
        {"a\\**",
         "Pattern syntax error near position 1: recursive wildcards must form a single path component"},
        // Positions count characters, not bytes.
        {"\xC3\xA9\xC3\xA9[", "Pattern syntax error near position 2: invalid range pattern"},
    };
    for (const auto& c : cases) {
        auto g = GlobPattern::compile(c.pattern);
        // ASSERT stops before error() is read from a result that holds a pattern.
        ASSERT_FALSE(g.has_value()) << c.pattern;
        EXPECT_EQ(g.error(), c.error) << c.pattern;
    }
}

TEST(Glob, MatchesWholeTexts) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    } cases[] = {
        {"temp", "temp", true},
        {"temp", "/a/temp", false},
        {"temp", "temp2", false},
        {"", "", true},
        {"", "a", false},
        {"?", "a", true},
        {"?", "", false},
        {"?", "ab", false},
        {"?", "\xC3\xA9", true},  // one character, two bytes
        {"a?c", "a/c", true},
        {"*", "", true},
        {"*", ".hidden", true},
        {"*.tmp", "D:\\data\\a.tmp", true},
        {"*.tmp", "/var/cache/x/y.tmp", true},
        {"*.tmp", "a.tmp.bak", false},
        {"*.TMP", "a.tmp", false},
        {"a*b*c", "a/x/b/y/c", true},
        {"a*b*c", "abcb", false},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[!a-c]x", "dx", true},
        {"[!a-c]x", "ax", false},
        {"[]]", "]", true},
        {"[!]]", "]", false},
        {"[!]]", "a", true},
        {"[-a]", "-", true},
        {"[a-]", "-", true},
        {"[a-]", "b", false},
        {"[*?[]", "*", true},
        {"[*?[]", "?", true},
        {"[*?[]", "[", true},
        {"[*]", "a", false},
        {"[\xC3\xA9]", "\xC3\xA9", true},
        {"a\\b", "a\\b", true},  // a backslash is an ordinary character
        {"a\\b", "a/b", false},
        // "**" as a component: nothing, whole components, or the rest.
        {"**/b", "b", true},
        {"**/b", "a/b", true},
        {"**/b", "a/x/b", true},
        {"**/b", "ab", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "a/xb", false},
        {"a/**", "a/", true},
        {"a/**", "a/x/y", true},
        {"a/**", "a", false},
        {"**", "", true},
        {"**", "any/thing", true},
        {"**/*.rs", "src/main.rs", true},
        {"**/**/x", "a/b/x", true},
        {"/**/x", "/x", true},
        // Invalid UTF-8 in the text reads as U+FFFD, one per invalid sequence.
        {"a?b",
         "a\xFF"
         "b",
         true},
        {"a??b",
         "a\xE2\x82"
         "b",
         false},
        {"a\xEF\xBF\xBD"
         "b",
         "a\xFF"
         "b",
         true},
    };
    for (const auto& c : cases) {
        auto g = GlobPattern::compile(c.pattern);
        // The compile error is printed so that a bad table row shows why it failed.
        ASSERT_TRUE(g.has_value()) << c.pattern << ": " << g.error();
        EXPECT_EQ(g->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
    }
}

// Designated initializers set one or two options and leave the rest at their defaults. With
// require_literal_separator, "*", "?" and "[!x]" stop at "/", but a "**" component still crosses
// folders. With backslash_is_separator, "\" acts like "/" in both pattern and text, so "a\**\b"
// holds a "**" component. Case folding applies to ASCII only.
TEST(Glob, Options) {
    struct Case {
        GlobOptions options;
        const char* pattern;
        const char* text;
        bool matches;
    } cases[] = {
        {{.case_sensitive = false}, "*.CSV", "a.csv", true},
        {{.case_sensitive = false}, "[A-C]", "b", true},
        {{.case_sensitive = false}, "[b]", "B", true},
        {{.case_sensitive = false}, "\xC3\x89", "\xC3\xA9", false},  // only ASCII folds
        {{.require_literal_separator = true}, "*.tmp", "a/b.tmp", false},
        {{.require_literal_separator = true}, "*/*.tmp", "a/b.tmp", true},
        {{.require_literal_separator = true}, "a?b", "a/b", false},
        {{.require_literal_separator = true}, "a[!x]b", "a/b", false},
        {{.require_literal_separator = true}, "**/b.tmp", "x/y/b.tmp", true},
        {{.backslash_is_separator = true}, "a/b", "a\\b", true},
        {{.backslash_is_separator = true}, "a\\**\\b", "a/x\\b", true},
        {{.require_literal_separator = true, .backslash_is_separator = true}, "*", "a\\b", false},
    };
    for (const auto& c : cases) {
        auto g = GlobPattern::compile(c.pattern, c.options);
        ASSERT_TRUE(g.has_value()) << c.pattern << ": " << g.error();
        EXPECT_EQ(g->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
    }
}

TEST(Glob, HostilePatternsStayCorrectOnLongTexts) {
    // Backtracking matchers take exponential time on these.
    const std::string as(100000, 'a');
    // The eight "*a" pieces could be placed in a huge number of ways among 100000 'a's, and
    // without the final 'b' every one of them would have to fail.
    auto stars = GlobPattern::compile("*a*a*a*a*a*a*a*a*b");
    ASSERT_TRUE(stars.has_value());
    EXPECT_FALSE(stars->matches(as));
    EXPECT_TRUE(stars->matches(as + "b"));

    std::string deep;
    // This gives 20000 "a/" components, 40000 characters, with the "b" the pattern needs added
    // only for the true case.
    for (int i = 0; i < 20000; ++i) deep += "a/";
    auto rec = GlobPattern::compile("**/a/**/a/**/a/**/b");
    ASSERT_TRUE(rec.has_value());
    EXPECT_FALSE(rec->matches(deep));
    EXPECT_TRUE(rec->matches(deep + "b"));

    // A pattern longer than the matcher's inline state buffer.
    std::string long_pattern;
    for (int i = 0; i < 300; ++i) long_pattern += "*a";
    // There are 301 stars in all. With 300 'a's plus "b", each "*a" takes one 'a' with its star
    // empty. With 299 the text is one 'a' short, so it fails.
    auto many = GlobPattern::compile(long_pattern + "*b");
    ASSERT_TRUE(many.has_value());
    EXPECT_FALSE(many->matches(std::string(2000, 'a')));
    EXPECT_TRUE(many->matches(std::string(300, 'a') + "b"));
    EXPECT_FALSE(many->matches(std::string(299, 'a') + "b"));
}

}  // namespace

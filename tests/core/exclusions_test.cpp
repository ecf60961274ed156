/*
 * Checks ExclusionList, which from_patterns builds from raw pattern strings and is_excluded then
 * asks about one path at a time. Patterns are trimmed. Blank lines, comments and a bare "!" are
 * dropped without a word. A bad glob is dropped with a warning under the exclusions log target,
 * and the remaining patterns still load. A leading "!" makes a pattern un-exclude, and the last
 * pattern that matches the whole path decides. Matching is case-sensitive, and excluded_count
 * tallies the true answers.
 */
#include "core/exclusions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/log_capture.hpp"

namespace {

using kestrin::core::ExclusionList;
using kestrin::testing::LogCapture;

// Log target that LogCapture filters on, so only this module's messages are compared.
constexpr const char* kTarget = "kestrin_agent::core::exclusions";

// Traced case: with "*.tmp" then "!*keep.tmp", the path "D:\data\keep.tmp" matches both, so the
// later negation wins and the path is kept. With "!keep.tmp" the negation does not match the whole
// path, so "*.tmp" decides alone. A list with only negated patterns excludes nothing.
TEST(Exclusions, TheLastMatchingPatternDecides) {
    struct Case {
        std::vector<std::string> patterns;
        const char* path;
        bool excluded;
    } cases[] = {
        {{"*.tmp", "!keep.tmp"}, "D:\\data\\a.tmp", true},
        {{"*.tmp", "!keep.tmp"}, "D:\\data\\keep.tmp", true},  // keep.tmp must match the whole text
        {{"*.tmp", "!*keep.tmp"}, "D:\\data\\keep.tmp", false},
        {{"*.tmp", "!*keep.tmp"}, "D:\\data\\a.tmp", true},
        {{"!*.log", "*.log"}, "/var/log/app.log", true},
        {{"*.log", "!*.log", "*.log"}, "/var/log/app.log", true},
        {{"*.log", "!*.log"}, "/var/log/app.log", false},
        {{"!*.log", "!*"}, "/var/log/app.log", false},  // only negated patterns
        {{"!*"}, "anything", false},
        {{}, "anything", false},
        {{"temp"}, "temp", true},
        {{"temp"}, "/data/temp", false},
        {{"temp"}, "temp.txt", false},
        {{"  *.bak\t"}, "/x/y.bak", true},  // trimmed
        {{"! *.bak"}, "/x/y.bak", false},   // the space after "!" stays
        {{"! *.bak"}, " y.bak", false},     // negated: never excludes
        {{" *.bak", "! *.bak"}, " y.bak", false},
        {{" *.bak", "! *.bak"}, "y.bak", true},
        {{"*.TMP"}, "a.tmp", false},
        {{"*"}, ".hidden", true},
        {{"/data/**/cache/**"}, "/data/a/b/cache/x.bin", true},
        {{"/data/**/cache/**"}, "/data/cache", false},
        {{"[abc", "*.x"}, "f.x", true},                      // the invalid pattern is dropped, the rest work
        {{"\xE2\x80\x83*.tmp\xE3\x80\x80"}, "a.tmp", true},  // Unicode white space is trimmed
    };
    for (const auto& c : cases) {
        auto list = ExclusionList::from_patterns(c.patterns);
        // The message names the patterns and path of a failing row, since all rows share one loop.
        EXPECT_EQ(list.is_excluded(c.path), c.excluded)
            << ::testing::PrintToString(c.patterns) << " " << c.path;
    }
}

// Ten patterns go in but size reports one. The only warnings are for the three bad globs. In the
// second warning the pattern is quoted as written (" !x[ "), while the glob error quotes "x["
// after trimming and removing "!", so its position 1 is counted within "x[".
TEST(Exclusions, SkipsBlankCommentAndBareNegationSilentlyAndWarnsOnBadGlobs) {
    LogCapture logs;
    const std::vector<std::string> patterns{
        "# a comment",          "",     "   ",   "!",     "!#not a comment either",
        "  # indented comment", "[abc", " !x[ ", "*.tmp", "a**",
    };
    auto list = ExclusionList::from_patterns(patterns);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(logs.messages(kTarget, "WARN"),
              (std::vector<std::string>{
                  "Invalid exclusion pattern '[abc': Invalid glob pattern '[abc': Pattern syntax error near "
                  "position 0: invalid range pattern",
                  "Invalid exclusion pattern ' !x[ ': Invalid glob pattern 'x[': Pattern syntax error near "
                  "position 1: invalid range pattern",
                  "Invalid exclusion pattern 'a**': Invalid glob pattern 'a**': Pattern syntax error near "
                  "position 0: recursive wildcards must form a single path component",
              }));
    // Counting messages at every level under the target shows the silent skips log nothing at all.
    EXPECT_EQ(logs.messages(kTarget).size(), 3u);
    EXPECT_TRUE(list.is_excluded("x.tmp"));
    // The comment line is not kept as a pattern, so it does not exclude a path spelled the same
    // way.
    EXPECT_FALSE(list.is_excluded("# a comment"));
}

TEST(Exclusions, ABadGlobIsWarnedAboutWhateverItsTextSays) {
    // A silent skip is told by its kind, never by its text: a bad glob that reads
    // like one is still reported.
    LogCapture logs;
    // Position 17 is the "[" in "Empty or comment [", because the seventeen characters before it,
    // spaces included, sit at positions 0 to 16.
    auto list = ExclusionList::from_patterns(std::vector<std::string>{"Empty or comment [", "*.tmp"});
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(
        logs.messages(kTarget, "WARN"),
        (std::vector<std::string>{
            "Invalid exclusion pattern 'Empty or comment [': Invalid glob pattern 'Empty or comment [': "
            "Pattern syntax error near position 17: invalid range pattern",
        }));
}

// Only true answers count, and repeats count again: "a.tmp" twice plus "/b.tmp" makes 3.
// "keep.tmp" and "a.txt" add nothing.
TEST(Exclusions, CountsEveryTrueAnswer) {
    auto list = ExclusionList::from_patterns(std::vector<std::string>{"*.tmp", "!*keep.tmp"});
    EXPECT_EQ(list.excluded_count(), 0u);
    EXPECT_TRUE(list.is_excluded("a.tmp"));
    EXPECT_TRUE(list.is_excluded("a.tmp"));
    EXPECT_FALSE(list.is_excluded("keep.tmp"));
    EXPECT_FALSE(list.is_excluded("a.txt"));
    EXPECT_TRUE(list.is_excluded("/b.tmp"));
    EXPECT_EQ(list.excluded_count(), 3u);
}

// The lone "\xFF" byte reads as one replacement character, so "?" matches it. The cut-off "\xC3"
// also becomes one replacement character and equals the pattern's literal U+FFFD. The complete
// two-byte "\xC3\xA9" is a real character, so it does not match.
TEST(Exclusions, PathsThatAreNotUtf8AreMatchedWithReplacementCharacters) {
    auto list = ExclusionList::from_patterns(std::vector<std::string>{"/data/?.bin", "/x/\xEF\xBF\xBD"});
    EXPECT_TRUE(list.is_excluded(std::string("/data/\xFF.bin")));
    EXPECT_TRUE(list.is_excluded(std::string("/x/\xC3")));
    EXPECT_FALSE(list.is_excluded(std::string("/x/\xC3\xA9")));
}

// There are 200000 'a's with no 'b', which a backtracking matcher could not finish. Only the
// second call returns true, so the count is 1.
TEST(Exclusions, HostilePatternOnALongPath) {
    auto list = ExclusionList::from_patterns(std::vector<std::string>{"*a*a*a*a*a*b"});
    const std::string path = "/" + std::string(200000, 'a');
    EXPECT_FALSE(list.is_excluded(path));
    EXPECT_TRUE(list.is_excluded(path + "b"));
    EXPECT_EQ(list.excluded_count(), 1u);
}

}  // namespace

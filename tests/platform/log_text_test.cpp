#include "platform/log_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/log_capture.hpp"
#include "platform/log.hpp"

namespace kestrin::log {
namespace {

TEST(SafeMessage, OrdinaryTextIsLeftAsItStands) {
    for (const std::string text : {"", "Trigger fired: file=/in/report.csv, destination=/out/a b.csv",
                                   "C:\\in\\x.csv \"quoted\" \xc3\xa9t\xc3\xa9 \xc2\xa0 \xff"}) {
        EXPECT_FALSE(safe_message(text)) << text;
    }
}

TEST(SafeMessage, ControlCharactersAreEscaped) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"job\n2026-12-16T10:00:00.000000Z ERROR kestrin_agent::headless: FORGED",
         "job\\n2026-12-16T10:00:00.000000Z ERROR kestrin_agent::headless: FORGED"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\u{9b}31m"},
        {"\xc2\xa0 and \xc2\x85", "\xc2\xa0 and \\u{85}"},
    };
    for (const auto& c : cases) {
        const auto got = safe_message(c.text);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, c.expected);
    }
}

TEST(SafeMessage, LongMessagesAreCutAtACharacterWithAMarker) {
    const std::string body(100 << 20, 'b');
    const auto cut = safe_message("Failed: " + body);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), kMaxMessageBytes + std::string(" [... cut, 104857608 bytes in all]").size());
    EXPECT_TRUE(cut->ends_with(" [... cut, 104857608 bytes in all]"));
    EXPECT_TRUE(cut->starts_with("Failed: bbb"));

    // Two-byte characters across the cut: the kept part ends on a whole one.
    std::string accents;
    while (accents.size() < kMaxMessageBytes + 10) accents += "\xc3\xa9";
    const auto kept = safe_message("x" + accents);
    ASSERT_TRUE(kept);
    const std::string head = kept->substr(0, kept->find(" [... cut"));
    EXPECT_EQ(head.size(), kMaxMessageBytes + 1);  // "x" and whole characters
    EXPECT_EQ(head.back(), '\xa9');

    // Escapes count toward the length; a message of exactly the limit stays whole.
    EXPECT_FALSE(safe_message(std::string(kMaxMessageBytes, 'a')));
}

TEST(SafeMessage, EveryLoggedLineIsMadeSafe) {
    kestrin::testing::LogCapture logs;
    log::get("kestrin_agent::headless")
        ->info("Firing trigger '{}' for file: {}", "t", "a\n2026-12-16T10:00:00Z ERROR x: FORGED\x1b[0m");
    const auto lines = logs.messages("kestrin_agent::headless", "INFO");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Firing trigger 't' for file: a\\n2026-12-16T10:00:00Z ERROR x: FORGED\\x1b[0m");
}

}  // namespace
}  // namespace kestrin::log

#include "platform/log_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "fixtures/log_capture.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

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

// A direction control would turn the rest of the line around on a terminal, a zero-width space
// hide inside a name: the characters that draw nothing are written out as the page writes them.
TEST(SafeMessage, CharactersThatDrawNothingAreEscapedAndTheJoinersStay) {
    const std::vector<std::pair<std::string, std::string>> escaped = {
        {"rep\u202Egpj.exe", "rep\\u{202e}gpj.exe"},
        {"rep\u200Bort.exe", "rep\\u{200b}ort.exe"},
        {"a\u2066b\u2069c\u061Cd\u200Ee\u200Ff", "a\\u{2066}b\\u{2069}c\\u{61c}d\\u{200e}e\\u{200f}f"},
        {"rep\uFFF9ort\uFFFC.exe\u00AD", "rep\\u{fff9}ort\\u{fffc}.exe\\u{ad}"},
        {"\uFEFF\u0600\U000110BD\U000E0041", "\\u{feff}\\u{600}\\u{110bd}\\u{e0041}"},
    };
    for (const auto& [text, expected] : escaped) EXPECT_EQ(safe_message(text), expected) << text;
    for (const std::string kept : {"\U0001F468\u200D\U0001F469", "\u0645\u06CC\u200C\u062E", "\u2764\uFE0F",
                                   "\u845B\U000E0100", "\u1820\u180B"})
        EXPECT_FALSE(safe_message(kept)) << kept;
}

// Every format character and default-ignorable code point, as ICU's data on this machine names
// them, and U+FFFC: each is written out, but the joiners and the variation selectors.
TEST(SafeMessage, EveryCodePointThatDrawsNothingIsEscaped) {
    std::vector<std::string> wrong;
    int checked = 0;
    for (UChar32 code = 0x80; code <= 0x10FFFF; ++code) {
        if (code >= 0xD800 && code <= 0xDFFF) continue;
        const bool draws_nothing = u_charType(code) == U_FORMAT_CHAR ||
                                   u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
                                   code == 0xFFFC;
        const bool c1 = code <= 0x9F;
        if (!draws_nothing && !c1) continue;
        ++checked;
        const bool kept =
            code == 0x200C || code == 0x200D || u_hasBinaryProperty(code, UCHAR_VARIATION_SELECTOR);
        std::string text = "a";
        platform::append_utf8(text, static_cast<char32_t>(code));
        text += 'b';
        const auto got = safe_message(text);
        const std::string want = kept ? text : fmt::format("a\\u{{{:x}}}b", code);
        if (got.value_or(text) != want) wrong.push_back(fmt::format("{:X}", code));
    }
    EXPECT_GT(checked, 4000);
    EXPECT_EQ(wrong, std::vector<std::string>{});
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

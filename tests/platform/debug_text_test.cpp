#include "platform/debug_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrin::platform {
namespace {

TEST(DebugText, QuotesAndEscapes) {
    const struct {
        std::string text, want;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("nul\0end", 7), R"("nul\0end")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\""},  // bytes from 0x80 up stay as they are
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.want) << c.want;
}

TEST(DebugText, OptionalIsSomeOrNone) {
    EXPECT_EQ(debug_optional(std::nullopt), "None");
    EXPECT_EQ(debug_optional(std::string("srv-\"1\"")), R"(Some("srv-\"1\""))");
    // An empty string is still a present value, so it prints as Some("") rather than None.
    EXPECT_EQ(debug_optional(std::string()), R"(Some(""))");
}

}  // namespace
}  // namespace kestrin::platform

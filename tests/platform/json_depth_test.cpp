/*
 * Checks json_depth_error, which reports where brackets or braces first open deeper than a limit
 * (128 unless given) and ignores those inside strings. Inputs are built with deep, which nests one
 * kind of opener a given number of levels, and each result is compared with an exact message or
 * none.
 */
#include "platform/json_depth.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrin::platform {
namespace {

std::string deep(std::size_t levels, char open = '[', char close = ']') {
    return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonDepth, RefusesOnlyWhatOpensPastTheLimit) {
    struct Case {
        std::string label;
        std::string text;
        std::optional<std::string> expected;
    };
    // Byte offsets count from 0, so in deep(129) the 129th opener sits at byte 128. In the
    // escaped-backslash case the string closes at byte 4, the outer array is level 1, and the
    // 128th added bracket, at byte 132, reaches level 129.
    const std::vector<Case> cases = {
        {"flat", R"({"a":[1,2,{"b":null}]})", std::nullopt},
        {"exactly 128", deep(128), std::nullopt},
        {"129 arrays", deep(129), "nesting deeper than 128 levels at byte 128"},
        {"129 objects", deep(129, '{', '}'), "nesting deeper than 128 levels at byte 128"},
        {"a million", deep(1'000'000), "nesting deeper than 128 levels at byte 128"},
        {"unclosed", std::string(200, '['), "nesting deeper than 128 levels at byte 128"},
        {"brackets in strings", "[\"" + std::string(500, '[') + "\"]", std::nullopt},
        {"escaped quote keeps the string open", "[\"\\\"" + std::string(500, '{') + "\"]", std::nullopt},
        {"escaped backslash ends it", "[\"\\\\\"" + std::string(200, '['),
         "nesting deeper than 128 levels at byte 132"},
        {"siblings do not add up",
         [] {
             std::string s;
             for (int i = 0; i < 1000; ++i) s += deep(100);
             return s;
         }(),
         std::nullopt},
        {"stray closers do not lower the count below zero", "]]]]" + deep(128), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_depth_error(c.text), c.expected) << c.label;
    }
    // With a limit of 4, the fifth opener, at byte 4, is the first past it.
    EXPECT_EQ(json_depth_error(deep(5), 4), "nesting deeper than 4 levels at byte 4");
}

}  // namespace
}  // namespace kestrin::platform

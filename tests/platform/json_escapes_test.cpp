#include "platform/json_escapes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kestrin::platform {
namespace {

TEST(JsonEscapes, LoneSurrogateEscapesInStringsBecomeTheReplacementCharacter) {
    struct Case {
        std::string label;
        std::string text;
        std::string expected;
        std::size_t replaced;
    };
    // A high escape stands only when a low escape follows at once; an escaped backslash starts no
    // escape, text outside quotes is untouched, and three hex digits are left alone while four at
    // the very end are rewritten.
    const std::vector<Case> cases = {
        {"none", R"({"a":"b\n\u00e9"})", R"({"a":"b\n\u00e9"})", 0},
        {"lone high", R"(["a\ud800b"])", R"(["a\ufffdb"])", 1},
        {"lone low", R"(["\uDC00"])", R"(["\ufffd"])", 1},
        {"high then a non-surrogate escape", R"(["\ud800\u0041"])", R"(["\ufffd\u0041"])", 1},
        {"low before high", R"(["\udc00\ud800"])", R"(["\ufffd\ufffd"])", 2},
        {"a pair", R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])", 0},
        {"a pair after a lone high", R"(["\ud800\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])", 1},
        {"in a key", R"({"\ud800":1})", R"({"\ufffd":1})", 1},
        {"escaped backslash", R"(["\\ud800"])", R"(["\\ud800"])", 0},
        {"outside strings", R"(\ud800)", R"(\ud800)", 0},
        {"cut short", R"(["\ud80)", R"(["\ud80)", 0},
        {"at the very end", R"(["\ud800)", R"(["\ufffd)", 1},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(replace_lone_surrogate_escapes(text), c.replaced) << c.label;
        EXPECT_EQ(text, c.expected) << c.label;
    }
    // What the JSON library refused before, it reads now.
    std::string text = R"({"key":"a\ud800b"})";
    // With exceptions off, parse returns a discarded value instead of throwing, which is how the
    // refusal shows.
    EXPECT_TRUE(nlohmann::json::parse(text, nullptr, false).is_discarded());
    replace_lone_surrogate_escapes(text);
    EXPECT_EQ(nlohmann::json::parse(text)["key"],
              "a\xEF\xBF\xBD"
              "b");
}

}  // namespace
}  // namespace kestrin::platform

// The answer text is exactly the library's compact dump with replacement characters.
#include "ui/answer_writer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kestrin::ui {
namespace {

using nlohmann::ordered_json;

// Builds the reference text. Indent -1 gives the compact form with no newlines, so the space fill
// character is unused. ensure_ascii false passes valid UTF-8 through unescaped, and the replace
// handler turns invalid UTF-8 into U+FFFD instead of throwing.
std::string library(const ordered_json& v) {
    return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Starts from an empty string, so the comparison sees only what write_answer emits for this one
// value.
std::string ours(const ordered_json& v) {
    std::string out;
    write_answer(out, v);
    return out;
}

TEST(AnswerWriterTest, WritesWhatTheLibraryWrites) {
    // The texts cover several cases. They include quote and backslash escaping with the slash left
    // alone, and an embedded NUL kept by the explicit length 12. They also include short-escaped
    // and other control bytes, and valid two-, three- and four-byte UTF-8. The rest are malformed
    // sequences: a stray byte, truncation at the end and the start, an overlong form, a surrogate,
    // a code point above U+10FFFF, and lone continuation bytes.
    const std::vector<std::string> texts = {
        "",
        "plain /srv/data/file.csv",
        "quote \" backslash \\ slash /",
        std::string("nul \0 inside", 12),
        "\b\f\n\r\t\x01\x1f\x7f",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        "bad \xff byte",
        "cut \xe2\x82",
        "\xe2\x82 cut at the start",
        "overlong \xc0\xaf",
        "surrogate \xed\xa0\x80",
        "\xf4\x90\x80\x80 beyond",
        "\x80\x80\x80",
        "mixed \xc3\xa9\xff\"\n",
    };
    // The scalars include both 64-bit integer extremes, negative zero, a very large double, and
    // 3.0, a floating value with an integral value.
    std::vector<ordered_json> values = {nullptr,
                                        true,
                                        false,
                                        0,
                                        -1,
                                        -9223372036854775807LL - 1,
                                        18446744073709551615ULL,
                                        1.5,
                                        -0.0,
                                        1e300,
                                        3.0,
                                        ordered_json::array(),
                                        ordered_json::object()};
    for (const auto& t : texts) {
        values.emplace_back(t);
        // Each text is also used as an object key and inside a nested array and object, so
        // escaping and replacement are checked in keys and at depth. ordered_json keeps the keys
        // in insertion order.
        ordered_json o = ordered_json::object();
        o[t] = t;
        o["z"] = ordered_json::array({t, 1, nullptr});
        o["a"] = ordered_json::object({{"nested", t}});
        values.push_back(o);
    }
    for (const auto& v : values) EXPECT_EQ(ours(v), library(v));
}

TEST(AnswerWriterTest, RandomBytesWriteAsTheLibraryWrites) {
    // The fixed seed makes the 3000 random strings the same on every run, so a failure reproduces.
    std::mt19937 rng(12);
    std::uniform_int_distribution<int> len(0, 24);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int n = 0; n < 3000; ++n) {
        std::string s;
        for (int i = len(rng); i > 0; --i) s += static_cast<char>(byte(rng));
        const ordered_json v = ordered_json::array({s, ordered_json::object({{s, s}})});
        // On a mismatch, this prints the input as pure-ASCII JSON so the raw bytes are readable,
        // and ASSERT stops at the first failing string.
        ASSERT_EQ(ours(v), library(v))
            << ordered_json(s).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
    }
}

}  // namespace
}  // namespace kestrin::ui

// The large answers the page fetches: each given out once, to nobody after its time, and the
// squeezed form is the text itself once undone.
#include "desktop/answer_store.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

#include "desktop/deflated_text.hpp"

namespace kestrin::desktop {
namespace {

using namespace std::chrono_literals;

TEST(AnswerStore, GivesEachAnswerOnceByItsOwnNameAndNothingAfterItsTime) {
    auto now = std::chrono::steady_clock::time_point{};
    AnswerStore store(60s, [&] { return now; });
    const std::string first = store.put("[1]");
    const std::string second = store.put("[2]");
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), 36u);  // a random UUID, not a counter a page could guess
    struct Case {
        const char* what;
        std::string name;
        std::optional<std::string> answer;
    };
    const Case cases[] = {
        {"its own name", first, "[1]"},
        {"the same name again", first, std::nullopt},
        {"a name never given", "00000000-0000-4000-8000-000000000000", std::nullopt},
        {"an empty name", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(store.take(c.name), c.answer) << c.what;
    EXPECT_EQ(store.size(), 1u);

    now += 60s;  // its time is up: dropped unread
    store.drop_expired();
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.take(second), std::nullopt);

    const std::string third = store.put("[3]");
    now += 59s;
    EXPECT_EQ(store.take(third), "[3]");
}

std::string inflated(const std::string& data) {
    GZlibDecompressor* d = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB);
    std::string out(data.size() * 40 + 64, '\0');
    gsize read = 0, written = 0;
    const auto r = g_converter_convert(G_CONVERTER(d), data.data(), data.size(), out.data(), out.size(),
                                       G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
    g_object_unref(d);
    EXPECT_EQ(r, G_CONVERTER_FINISHED);
    out.resize(written);
    return out;
}

TEST(DeflatedText, IsTheTextOnceUndoneAndFarShorterForAList) {
    std::string list = "[";
    for (int i = 0; i < 20000; ++i) {
        if (i > 0) list += ',';
        list += R"({"id":")" + std::to_string(i * 7919) + R"(","source":"/data/in/file-)" +
                std::to_string(i) + R"(.csv","status":"completed","name":"\u00e9t\u00e9 \ud83d\ude00"})";
    }
    list += ']';
    for (const std::string& text : {std::string(), std::string("[]"), list}) {
        const auto squeezed = deflated_text(text);
        ASSERT_TRUE(squeezed.has_value());
        EXPECT_EQ(inflated(*squeezed), text);
    }
    EXPECT_LT(deflated_text(list)->size(), list.size() / 8);
}

}  // namespace
}  // namespace kestrin::desktop

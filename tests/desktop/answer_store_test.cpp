// The large answers the page fetches: each given out once, to nobody after its time, and the
// squeezed form is the text itself once undone.
#include "desktop/answer_store.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <optional>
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

// A name given out before its answer (a long list's first rows went ahead of it): a fetch that
// comes first waits for it, one that comes after gets it at once; either way once, and the
// command's error goes as it is.
TEST(AnswerStore, AReservedNameIsServedWhenItsAnswerIsFilledWhicheverComesFirst) {
    auto now = std::chrono::steady_clock::time_point{};
    AnswerStore store(60s, [&] { return now; });
    struct Served {
        int calls = 0;
        std::optional<StoredAnswer> answer;
    };
    const auto serve_into = [](Served& s) {
        return [&s](std::optional<StoredAnswer> a) {
            ++s.calls;
            s.answer = std::move(a);
        };
    };
    const StoredAnswer list{true, "[1,2]", false};
    const StoredAnswer failed{false, "Failed to collect transfers: x", false};

    // Fetched before it is filled: waits, then gets it; a second fetch meanwhile gets nothing.
    store.reserve("a");
    Served first, second;
    store.serve("a", serve_into(first));
    EXPECT_EQ(first.calls, 0);
    store.serve("a", serve_into(second));
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(second.answer, std::nullopt);
    now += 600s;  // a name still being built is not dropped by time
    store.drop_expired();
    store.fill("a", list);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(first.answer, list);
    EXPECT_EQ(store.size(), 0u);

    // Filled before it is fetched: held, served once; an error goes as it is.
    store.reserve("b");
    store.fill("b", failed);
    store.fill("b", list);  // a name is filled once
    Served third, fourth;
    store.serve("b", serve_into(third));
    store.serve("b", serve_into(fourth));
    EXPECT_EQ(third.answer, failed);
    EXPECT_EQ(fourth.calls, 1);
    EXPECT_EQ(fourth.answer, std::nullopt);

    // Filled and never fetched: dropped once its time is up; a name never reserved is not filled.
    store.reserve("c");
    store.fill("c", list);
    store.fill("never reserved", list);
    EXPECT_EQ(store.size(), 1u);
    now += 60s;
    store.drop_expired();
    EXPECT_EQ(store.size(), 0u);
    Served fifth;
    store.serve("c", serve_into(fifth));
    EXPECT_EQ(fifth.calls, 1);
    EXPECT_EQ(fifth.answer, std::nullopt);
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

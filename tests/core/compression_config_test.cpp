/*
 * Checks how compression levels map to deflate levels and how CompressionConfig and
 * CreateTransferRequest are read from JSON, including the exact error text for each rejected
 * input. A config is read either from an object of named fields or from an array of up to five
 * positional values. A request is read only from an object, and its optional nested config goes
 * through the config reader with the same messages.
 */
#include "core/compression_config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/transfer.hpp"

using kestrin::core::CompressionConfig;
using kestrin::core::CompressionLevel;
using kestrin::core::CompressionMethod;
using kestrin::core::CreateTransferRequest;
using nlohmann::json;

namespace {
// Builds a default config and applies the given edit, so each expected value shows only how it
// differs from the defaults.
CompressionConfig with(auto&& change) {
    CompressionConfig c;
    change(c);
    return c;
}
}  // namespace

// Named levels give 1, 6 and 9. Numeric levels pass through up to 9 and are capped above it, so
// 200 gives 9 and 0 stays 0. A default-built level equals default_level.
TEST(CompressionLevel, DeflateLevels) {
    EXPECT_EQ(CompressionLevel::fastest().deflate_level(), 1);
    EXPECT_EQ(CompressionLevel::default_level().deflate_level(), 6);
    EXPECT_EQ(CompressionLevel::best().deflate_level(), 9);
    EXPECT_EQ(CompressionLevel::numeric(0).deflate_level(), 0);
    EXPECT_EQ(CompressionLevel::numeric(7).deflate_level(), 7);
    EXPECT_EQ(CompressionLevel::numeric(200).deflate_level(), 9);
    EXPECT_EQ(CompressionLevel{}, CompressionLevel::default_level());
}

// In objects, a null level means fastest, and numbers from 0 to 255 are kept as given; only
// deflate_level caps them. method is a lowercase string or a single-key map. Unknown or
// differently-cased keys are ignored, and a repeated key keeps its last value.
TEST(CompressionConfigJson, ReadsObjectsAndArrays) {
    struct Case {
        const char* text;
        CompressionConfig want;
    } cases[] = {
        {"{}", CompressionConfig{}},
        {R"({"level": null})", with([](auto& c) { c.level = CompressionLevel::fastest(); })},
        {R"({"level": 7})", with([](auto& c) { c.level = CompressionLevel::numeric(7); })},
        {R"({"level": 0})", with([](auto& c) { c.level = CompressionLevel::numeric(0); })},
        {R"({"level": 255})", with([](auto& c) { c.level = CompressionLevel::numeric(255); })},
        {R"({"method": "store"})", with([](auto& c) { c.method = CompressionMethod::store; })},
        {R"({"method": {"store": null}})", with([](auto& c) { c.method = CompressionMethod::store; })},
        {R"({"method": {"zip": null}})", CompressionConfig{}},
        {R"({"include_hidden": true, "follow_symlinks": true, "max_file_size": 1048576})", with([](auto& c) {
             c.include_hidden = true;
             c.follow_symlinks = true;
             c.max_file_size = 1048576;
         })},
        {R"({"Method": "bogus", "extra": [1, {"x": 2}], "max_file_size": 5})",
         with([](auto& c) { c.max_file_size = 5; })},
        {R"({"max_file_size": 1, "max_file_size": 9})", with([](auto& c) { c.max_file_size = 9; })},
        {R"([])", CompressionConfig{}},
        {R"(["store", 3])", with([](auto& c) {
             // Arrays are positional: method, level, include_hidden, follow_symlinks, then
             // max_file_size. Missing trailing values keep their defaults, and a null level here
             // also means fastest.
             c.method = CompressionMethod::store;
             c.level = CompressionLevel::numeric(3);
         })},
        {R"(["zip", null, true, false, 10])", with([](auto& c) {
             c.level = CompressionLevel::fastest();
             c.include_hidden = true;
             c.max_file_size = 10;
         })},
    };
    for (const auto& c : cases) {
        const auto got = CompressionConfig::from_json(json::parse(c.text));
        ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

// A level must be a whole number from 0 to 255, or null. Names, 256, negatives and fractions all
// get the same untagged-enum message. max_file_size accepts no null, negative, fractional or
// string value. Arrays longer than five elements are refused, and so are scalars or null at the
// top level.
TEST(CompressionConfigJson, RejectsWithTheReadersMessage) {
    constexpr const char* kLevel = "data did not match any variant of untagged enum CompressionLevel";
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"level": "Best"})", kLevel},
        {R"({"level": "Fastest"})", kLevel},
        {R"({"level": "Default"})", kLevel},
        {R"({"level": 256})", kLevel},
        {R"({"level": -1})", kLevel},
        {R"({"level": 1.5})", kLevel},
        {R"({"method": "ZIP"})", "unknown variant `ZIP`, expected `zip` or `store`"},
        {R"({"method": {"zip": null, "store": null}})", "invalid value: map, expected map with a single key"},
        {R"({"method": {"gzip": null}})", "unknown variant `gzip`, expected `zip` or `store`"},
        {R"({"method": 1})", "invalid type: integer `1`, expected string or map"},
        {R"({"include_hidden": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"follow_symlinks": "true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"max_file_size": null})", "invalid type: null, expected u64"},
        {R"({"max_file_size": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"max_file_size": 1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"max_file_size": "10"})", "invalid type: string \"10\", expected u64"},
        {R"(["zip", null, false, false, 0, 1])", "invalid length 6, expected fewer elements in array"},
        {R"("zip")", "invalid type: string \"zip\", expected struct CompressionConfig"},
        {R"(null)", "invalid type: null, expected struct CompressionConfig"},
        {R"(5)", "invalid type: integer `5`, expected struct CompressionConfig"},
    };
    for (const auto& c : cases) {
        const auto got = CompressionConfig::from_json(json::parse(c.text));
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error(), c.error) << c.text;
    }
}

// Unknown fields are ignored and protocol takes any string. compress defaults to false, and
// compression_config stays empty when it is absent or null.
TEST(CreateTransferRequestJson, Reads) {
    auto r = CreateTransferRequest::from_json(
        json::parse(R"({"source":"/a","destination":"/b","protocol":"weird","other":1})"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->source, "/a");
    EXPECT_EQ(r->destination, "/b");
    EXPECT_EQ(r->protocol, "weird");
    EXPECT_FALSE(r->compress);
    EXPECT_FALSE(r->compression_config);

    r = CreateTransferRequest::from_json(json::parse(
        R"({"source":"/a","destination":"/b","protocol":"local","compress":true,"compression_config":{"level":2}})"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->compress);
    ASSERT_TRUE(r->compression_config);
    EXPECT_EQ(r->compression_config->level, CompressionLevel::numeric(2));

    r = CreateTransferRequest::from_json(
        json::parse(R"({"source":"/a","destination":"/b","protocol":"local","compression_config":null})"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(r->compression_config);
}

// Field names are case-sensitive, so "Source" counts as missing. Unlike compression_config,
// compress refuses null. A nested config error is passed through word for word, and a request,
// unlike a config, cannot be an array.
TEST(CreateTransferRequestJson, Rejects) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"destination":"/b","protocol":"local"})", "missing field `source`"},
        {R"({"source":"/a","protocol":"local"})", "missing field `destination`"},
        {R"({"source":"/a","destination":"/b"})", "missing field `protocol`"},
        {R"({"Source":"/a","destination":"/b","protocol":"local"})", "missing field `source`"},
        {R"({"source":1,"destination":"/b","protocol":"local"})",
         "invalid type: integer `1`, expected a string"},
        {R"({"source":"/a","destination":"/b","protocol":"local","compress":null})",
         "invalid type: null, expected a boolean"},
        {R"({"source":"/a","destination":"/b","protocol":"local","compress":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"source":"/a","destination":"/b","protocol":"local","compression_config":{"level":"Best"}})",
         "data did not match any variant of untagged enum CompressionLevel"},
        {R"([])", "invalid type: sequence, expected struct CreateTransferRequest"},
    };
    for (const auto& c : cases) {
        const auto got = CreateTransferRequest::from_json(json::parse(c.text));
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error(), c.error) << c.text;
    }
}

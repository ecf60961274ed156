/*
 * Reads a CompressionConfig from JSON, given either as an object keyed by field name or as an
 * array in field order, and maps a compression level to a deflate level. Both forms pass each
 * present value to set_field, which chooses a reader by the field's index into kFieldNames. The
 * name table and the switch cases must therefore stay in the same order. The first field that
 * fails ends the read with that reader's message, and fields that are absent keep their defaults.
 */
#include "core/compression_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace kestrin::core {
namespace {

using json = nlohmann::json;

// Accepts a bare name, or an object with one key whose value is null: "store" and {"store": null}
// both give store. The name is checked before the value, so {"gzip": 1} reports the unknown
// variant and {"zip": 1} reports the wrong type.
std::expected<CompressionMethod, std::string> read_method(const json& v) {
    auto from_name = [](const std::string& name) -> std::expected<CompressionMethod, std::string> {
        if (name == "zip") return CompressionMethod::zip;
        if (name == "store") return CompressionMethod::store;
        return std::unexpected(fmt::format("unknown variant `{}`, expected `zip` or `store`", name));
    };
    if (v.is_string()) return from_name(v.get<std::string>());
    if (v.is_object()) {
        if (v.size() != 1)
            return std::unexpected(std::string("invalid value: map, expected map with a single key"));
        const auto entry = v.begin();
        const json& value = entry.value();
        auto method = from_name(entry.key());
        if (!method) return method;
        if (!value.is_null())
            return std::unexpected(
                fmt::format("invalid type: {}, expected unit variant", json_unexpected(value)));
        return method;
    }
    return std::unexpected(fmt::format("invalid type: {}, expected string or map", json_unexpected(v)));
}

std::expected<CompressionLevel, std::string> read_level(const json& v) {
    // Untagged: the unit variants match null (the first of them wins), the numeric one a u8.
    if (v.is_null()) return CompressionLevel::fastest();
    // nlohmann stores a parsed non-negative integer as unsigned, so 7 gives numeric(7) and 300
    // fails. Floating values such as 3.0 match neither test and fail.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 255)
        return CompressionLevel::numeric(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
    // Covers values held as signed integers. A negative value falls through to the error.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        const auto n = v.get<std::int64_t>();
        if (n >= 0 && n <= 255) return CompressionLevel::numeric(static_cast<std::uint8_t>(n));
    }
    return std::unexpected(std::string("data did not match any variant of untagged enum CompressionLevel"));
}

// Changes reach the caller through the reference c. The returned copy is only tested for failure
// by from_json.
std::expected<CompressionConfig, std::string> set_field(CompressionConfig& c, std::size_t index,
                                                        const json& v) {
    switch (index) {
        case 0: {
            auto m = read_method(v);
            if (!m) return std::unexpected(m.error());
            c.method = *m;
            break;
        }
        case 1: {
            auto l = read_level(v);
            if (!l) return std::unexpected(l.error());
            c.level = *l;
            break;
        }
        case 2:
        case 3: {
            auto b = read_json_bool(v);
            if (!b) return std::unexpected(b.error());
            (index == 2 ? c.include_hidden : c.follow_symlinks) = *b;
            break;
        }
        case 4: {
            auto n = read_json_u64(v);
            if (!n) return std::unexpected(n.error());
            c.max_file_size = *n;
            break;
        }
        // from_json never passes an index above 4, so this case leaves c unchanged.
        default:
            break;
    }
    return c;
}

// The array form reads its elements in this order, so ["store", 3] sets the method and the level.
constexpr const char* kFieldNames[] = {"method", "level", "include_hidden", "follow_symlinks",
                                       "max_file_size"};

}  // namespace

std::string_view to_string(CompressionMethod method) {
    return method == CompressionMethod::store ? "store" : "zip";
}

// Numeric levels above 9 are capped, so 200 gives 9, while 0 stays 0.
int CompressionLevel::deflate_level() const {
    switch (kind_) {
        case Kind::Fastest:
            return 1;
        case Kind::Default:
            return 6;
        case Kind::Best:
            return 9;
        case Kind::Numeric:
            return std::min<int>(value_, 9);
    }
    // Reached only if kind_ holds a value outside the four enumerators. It answers with Default's
    // level.
    return 6;
}

std::expected<CompressionConfig, std::string> CompressionConfig::from_json(const json& value) {
    CompressionConfig config;
    if (value.is_object()) {
        // Keys are looked up by name, so their order in the JSON does not matter, and keys not in
        // the table are never read.
        for (std::size_t i = 0; i < std::size(kFieldNames); ++i) {
            const auto it = value.find(kFieldNames[i]);
            if (it == value.end()) continue;
            if (auto r = set_field(config, i, *it); !r) return r;
        }
        return config;
    }
    if (value.is_array()) {
        // An array with more than five elements is refused. A shorter array sets only its leading
        // fields.
        if (value.size() > std::size(kFieldNames))
            return std::unexpected(
                fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto r = set_field(config, i, value[i]); !r) return r;
        }
        return config;
    }
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct CompressionConfig", json_unexpected(value)));
}

}  // namespace kestrin::core

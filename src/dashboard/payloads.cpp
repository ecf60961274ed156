/*
 * Turns the dashboard's JSON into JobConfig and TriggerConfig records, and into lists of them or
 * of strings. Each record type has a constant table of fields. For each field the table gives its
 * JSON key, whether it must be present, and a captureless lambda that reads the value with a
 * read_* helper and stores it into the record through store. read_record walks one table over a
 * JSON object or array and stops at the first fault. Every fault becomes a text built by
 * invalid_type, invalid_value or invalid_length, with describe showing the found value.
 */
#include "dashboard/payloads.hpp"

#include <fmt/format.h>

#include <limits>
#include <span>
#include <string_view>

#include "dashboard/json_text.hpp"

namespace kestrin::dashboard {
namespace {

using nlohmann::json;
using Error = std::string;

// Shortest text that reads back to the same double; exponent without "+" or leading zeros.
std::string float_text(double d) {
    // Example: if the dumped text is "1e+21" the result is "1e21", and "1e-07" becomes "1e-7".
    // Text without an exponent, such as "0.5", comes back unchanged.
    std::string s = json(d).dump();
    const auto e = s.find_first_of("eE");
    if (e == std::string::npos) return s;
    std::string mantissa = s.substr(0, e), exponent = s.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        negative = exponent[0] == '-';
        exponent.erase(0, 1);
    }
    const auto nz = exponent.find_first_not_of('0');
    // An exponent made only of zeros collapses to a single "0" instead of an empty string.
    exponent = nz == std::string::npos ? "0" : exponent.substr(nz);
    return fmt::format("{}e{}{}", mantissa, negative ? "-" : "", exponent);
}

// How a found value is shown in an error text.
std::string describe(const json& v) {
    // Integers show their value and strings are quoted and escaped. Containers name only their
    // kind, so the texts stay short whatever the payload size.
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(v.get<double>()));
        case json::value_t::string:
            return "string " + debug_quoted(v.get_ref<const std::string&>());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        case json::value_t::binary:
            return "byte array";
        // A discarded value is reported the same way as null.
        case json::value_t::discarded:
            return "null";
    }
    // Reached only if the type holds a value outside the listed enumerators. It keeps every path
    // returning a text.
    return "null";
}

Error invalid_type(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}
Error invalid_value(const json& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}
Error invalid_length(std::size_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}

std::expected<std::string, Error> read_text(const json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    // The string is copied out, because the caller's JSON is const and stays intact.
    return v.get<std::string>();
}

std::expected<bool, Error> read_bool(const json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

std::expected<std::optional<std::string>, Error> read_optional_text(const json& v) {
    // Null means "no value" and is not an error. Any other non-string type still fails with
    // "expected a string".
    if (v.is_null()) return std::optional<std::string>();
    auto t = read_text(v);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
}

// An integer of T's range: a JSON number without fraction or exponent. The value is taken
// from the JSON number's own 64-bit form and compared before it is narrowed.
template <typename T>
std::expected<T, Error> read_integer(const json& v, std::string_view expected) {
    // nlohmann stores non-negative parsed integers as unsigned and negative ones as signed, so
    // each kind is range-checked in its own 64-bit type. Example for u16: 70000 is unsigned and
    // above 65535, so it is an invalid value. -1 is signed and below 0, so it is an invalid value
    // too. 5.0 is a float, so it is an invalid type even though it is whole.
    if (v.type() == json::value_t::number_unsigned) {
        const auto u = v.get<std::uint64_t>();
        // The cast of T's maximum to uint64_t is exact for the unsigned u16 and signed i32 types
        // used here, since both maxima are positive.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
        return std::unexpected(invalid_value(v, expected));
    }
    if (v.type() == json::value_t::number_integer) {
        const auto i = v.get<std::int64_t>();
        if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
            i <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
            return static_cast<T>(i);
        return std::unexpected(invalid_value(v, expected));
    }
    // Floats, strings, booleans, null and containers all end here. The error is worded as a type
    // mismatch, not a range error.
    return std::unexpected(invalid_type(v, expected));
}

template <typename T>
std::expected<std::optional<T>, Error> read_optional_integer(const json& v, std::string_view expected) {
    // Null leaves the slot empty. Any other value must pass the same type and range rules as a
    // required integer.
    if (v.is_null()) return std::optional<T>();
    auto i = read_integer<T>(v, expected);
    if (!i) return std::unexpected(i.error());
    return std::optional<T>(*i);
}

std::optional<json> read_raw(const json& v) {
    // Anything other than null is kept as given, including wrong types. So these fields can never
    // make a record fail.
    if (v.is_null()) return std::nullopt;
    return v;
}

// Stores a read value into the record, or passes its error on.
template <typename T, typename Slot>
std::expected<void, Error> store(std::expected<T, Error> value, Slot& slot) {
    // On failure the slot is left as it was. read_record then discards the whole record anyway.
    if (!value) return std::unexpected(std::move(value.error()));
    slot = std::move(*value);
    return {};
}

// Only Required is acted on, in read_record. Defaulted and Optional keys may both be absent, and
// the record then keeps its member's initial value: false, an empty string, or no value.
enum class Presence { Required, Defaulted, Optional };

template <typename Record>
struct Field {
    std::string_view key;
    Presence presence;
    // A plain function pointer, so the tables can be constexpr arrays of captureless lambdas.
    std::expected<void, Error> (*read)(const json&, Record&);
};

// An object is read by keys (ascending byte order, as the map holds them), an array by
// position; the record comes back whole or not at all.
template <typename Record>
std::expected<Record, Error> read_record(const json& value, std::span<const Field<Record>> fields,
                                         std::string_view struct_name) {
    // Starts from the record's default member values. A field that is never read keeps them.
    Record record;
    if (value.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        // Keys are visited in the object's sorted order. A bad value under an earlier key is
        // reported before a bad value under a later key, and any value fault is reported before a
        // missing field. Keys not in the table are skipped.
        for (const auto& [key, member] : value.items()) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                // A linear scan over the table per key is enough for tables of this size.
                if (fields[i].key != key) continue;
                if (auto r = fields[i].read(member, record); !r) return std::unexpected(r.error());
                seen[i] = true;
                break;
            }
        }
        // Required fields are checked only after every present key was read. Of several missing
        // fields, the first one in table order is named.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].presence == Presence::Required && !seen[i])
                return std::unexpected(fmt::format("missing field `{}`", fields[i].key));
        }
        return record;
    }
    if (value.is_array()) {
        const auto& items = value.get_ref<const json::array_t&>();
        // Position i maps to table entry i. Null at a position is read like null under that key,
        // so it empties an optional field but fails a required one.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < items.size()) {
                if (auto r = fields[i].read(items[i], record); !r) return std::unexpected(r.error());
            } else if (fields[i].presence == Presence::Required) {
                // Example with a TriggerConfig array of 2 elements: positions 2 and 3 (type,
                // status) are Defaulted and are skipped. Position 4 (watchPath) is Required,
                // giving "invalid length 4, expected struct TriggerConfig with 18 elements".
                return std::unexpected(
                    invalid_length(i, fmt::format("struct {} with {} elements", struct_name, fields.size())));
            }
        }
        // Extra elements are checked only after every listed position was read. A bad value among
        // the first positions is therefore reported instead of the length.
        if (items.size() > fields.size())
            return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
        return record;
    }
    // Strings, numbers, booleans and null cannot be records.
    return std::unexpected(invalid_type(value, fmt::format("struct {}", struct_name)));
}

using JF = Field<JobConfig>;
// Fourteen entries. The key order here is also the position order of the array form. The port is a
// u16, so values above 65535 or below 0 fail the whole job.
constexpr JF kJobFields[] = {
    {"id", Presence::Required, [](const json& v, JobConfig& r) { return store(read_text(v), r.id); }},
    {"name", Presence::Required, [](const json& v, JobConfig& r) { return store(read_text(v), r.name); }},
    {"schedule", Presence::Required,
     [](const json& v, JobConfig& r) { return store(read_text(v), r.schedule); }},
    {"source", Presence::Required, [](const json& v, JobConfig& r) { return store(read_text(v), r.source); }},
    {"destination", Presence::Required,
     [](const json& v, JobConfig& r) { return store(read_text(v), r.destination); }},
    {"protocol", Presence::Required,
     [](const json& v, JobConfig& r) { return store(read_text(v), r.protocol); }},
    {"enabled", Presence::Required,
     [](const json& v, JobConfig& r) { return store(read_bool(v), r.enabled); }},
    {"oneShot", Presence::Defaulted,
     [](const json& v, JobConfig& r) { return store(read_bool(v), r.one_shot); }},
    {"host", Presence::Optional,
     [](const json& v, JobConfig& r) { return store(read_optional_text(v), r.host); }},
    {"port", Presence::Optional,
     [](const json& v, JobConfig& r) {
         return store(read_optional_integer<std::uint16_t>(v, "u16"), r.port);
     }},
    {"username", Presence::Optional,
     [](const json& v, JobConfig& r) { return store(read_optional_text(v), r.username); }},
    {"password", Presence::Optional,
     [](const json& v, JobConfig& r) { return store(read_optional_text(v), r.password); }},
    {"privateKeyPath", Presence::Optional,
     [](const json& v, JobConfig& r) { return store(read_optional_text(v), r.private_key_path); }},
    {"compress", Presence::Optional,
     [](const json& v, JobConfig& r) { return store(read_optional_text(v), r.compress); }},
};

using TF = Field<TriggerConfig>;
// Eighteen entries. type and status are Defaulted and end up as empty strings when missing.
// debounceSeconds is a required i32, while port is an optional i32.
constexpr TF kTriggerFields[] = {
    {"id", Presence::Required, [](const json& v, TriggerConfig& r) { return store(read_text(v), r.id); }},
    {"name", Presence::Required, [](const json& v, TriggerConfig& r) { return store(read_text(v), r.name); }},
    {"type", Presence::Defaulted,
     [](const json& v, TriggerConfig& r) { return store(read_text(v), r.type); }},
    {"status", Presence::Defaulted,
     [](const json& v, TriggerConfig& r) { return store(read_text(v), r.status); }},
    {"watchPath", Presence::Required,
     [](const json& v, TriggerConfig& r) { return store(read_text(v), r.watch_path); }},
    {"globPattern", Presence::Required,
     [](const json& v, TriggerConfig& r) { return store(read_text(v), r.glob_pattern); }},
    {"recursive", Presence::Required,
     [](const json& v, TriggerConfig& r) { return store(read_bool(v), r.recursive); }},
    {"debounceSeconds", Presence::Required,
     [](const json& v, TriggerConfig& r) {
         return store(read_integer<std::int32_t>(v, "i32"), r.debounce_seconds);
     }},
    {"destination", Presence::Required,
     [](const json& v, TriggerConfig& r) { return store(read_text(v), r.destination); }},
    {"protocol", Presence::Required,
     [](const json& v, TriggerConfig& r) { return store(read_text(v), r.protocol); }},
    {"host", Presence::Optional,
     [](const json& v, TriggerConfig& r) { return store(read_optional_text(v), r.host); }},
    {"port", Presence::Optional,
     [](const json& v, TriggerConfig& r) {
         return store(read_optional_integer<std::int32_t>(v, "i32"), r.port);
     }},
    {"username", Presence::Optional,
     [](const json& v, TriggerConfig& r) { return store(read_optional_text(v), r.username); }},
    {"password", Presence::Optional,
     [](const json& v, TriggerConfig& r) { return store(read_optional_text(v), r.password); }},
    {"privateKeyPath", Presence::Optional,
     [](const json& v, TriggerConfig& r) { return store(read_optional_text(v), r.private_key_path); }},
    {"hooks", Presence::Optional,
     [](const json& v, TriggerConfig& r) -> std::expected<void, Error> {
         r.hooks = read_raw(v);
         return {};
     }},
    {"excludePatterns", Presence::Optional,
     [](const json& v, TriggerConfig& r) -> std::expected<void, Error> {
         r.exclude_patterns = read_raw(v);
         return {};
     }},
    {"allowedDirectories", Presence::Optional,
     [](const json& v, TriggerConfig& r) -> std::expected<void, Error> {
         r.allowed_directories = read_raw(v);
         return {};
     }},
};

}  // namespace

std::expected<JobConfig, std::string> read_job_config(const json& value) {
    return read_record<JobConfig>(value, kJobFields, "JobConfig");
}

std::expected<TriggerConfig, std::string> read_trigger_config(const json& value) {
    return read_record<TriggerConfig>(value, kTriggerFields, "TriggerConfig");
}

std::optional<JobConfig> JobConfig::from_value(const json& value) {
    auto job = read_job_config(value);
    // The error text is dropped here. Callers that need the reason use read_job_config.
    if (!job) return std::nullopt;
    return std::move(*job);
}

std::vector<JobConfig> collect_job_configs(const json& jobs) {
    std::vector<JobConfig> out;
    // A missing or non-array jobs value yields no jobs rather than an error.
    if (!jobs.is_array()) return out;
    for (const auto& element : jobs) {
        // Elements that fail to read are skipped silently. One bad job does not hide the others.
        if (auto job = JobConfig::from_value(element)) out.push_back(std::move(*job));
    }
    return out;
}

// Taken by value, so the caller's array is copied or moved into it.
std::expected<std::vector<TriggerConfig>, std::string> parse_trigger_configs(json::array_t elements) {
    std::vector<TriggerConfig> out;
    out.reserve(elements.size());
    for (const auto& element : elements) {
        auto trigger = read_trigger_config(element);
        // One bad element discards every trigger already read, and its error is returned.
        if (!trigger) return std::unexpected(std::move(trigger.error()));
        out.push_back(std::move(*trigger));
    }
    return out;
}

std::expected<std::vector<std::string>, std::string> parse_string_list(const json& value) {
    // An element that is not a string fails the whole list with that element's type error.
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    for (const auto& element : value) {
        auto text = read_text(element);
        if (!text) return std::unexpected(std::move(text.error()));
        out.push_back(std::move(*text));
    }
    return out;
}

}  // namespace kestrin::dashboard

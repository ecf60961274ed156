/*
 * Pins the exact error texts produced when dashboard JSON is read into JobConfig, TriggerConfig
 * and string lists. An object is read by field name, visiting keys in ascending byte order and
 * reporting the first wrong value in that order. A missing required key is reported only when no
 * value was wrong. An array is read by position, with a minimum and a maximum element count.
 * collect_job_configs keeps the readable jobs of a list and drops the rest, while
 * parse_trigger_configs fails the whole list on its first bad element.
 */
#include "dashboard/payloads.hpp"

#include <gtest/gtest.h>

namespace kestrin::dashboard {
namespace {

using nlohmann::json;

// Seven valid keys that read as a job, so a case that changes or removes one key fails only for
// that key.
json base_job() {
    return json::parse(R"({"id":"j1","name":"Nightly","schedule":"0 * * * *","source":"/s","destination":"/d",
                           "protocol":"sftp","enabled":true})");
}

// A trigger object that reads as it is, used the same way as base_job as the starting point for
// one-key changes.
json base_trigger() {
    return json::parse(R"({"id":"t1","name":"Inbox","watchPath":"/w","globPattern":"*.csv","recursive":false,
                           "debounceSeconds":2,"destination":"/out/{{filename}}","protocol":"local"})");
}

// Takes the object by value, so the base is never changed. Setting a key that is absent adds it.
json with(json v, const char* key, json value) {
    v[key] = std::move(value);
    return v;
}

// Erasing a key that is absent leaves the object as it was.
json without(json v, const char* key) {
    v.erase(key);
    return v;
}

TEST(JobConfigRead, ReadsEveryFieldAndDefaults) {
    auto full = base_job();
    full.update(json::parse(R"({"oneShot":true,"host":"h","port":2222,"username":"u","password":"p",
                                "privateKeyPath":"/k","compress":"zip"})"));
    const auto job = JobConfig::from_value(full);
    ASSERT_TRUE(job);
    // The positional initializer follows the field order, which is also the element order of the
    // array form: id, name, schedule, source, destination, protocol, enabled, one_shot, host,
    // port, username, password, private_key_path, compress.
    EXPECT_EQ(*job, (JobConfig{"j1", "Nightly", "0 * * * *", "/s", "/d", "sftp", true, true, "h", 2222, "u",
                               "p", "/k", "zip"}));

    const auto minimal = JobConfig::from_value(base_job());
    ASSERT_TRUE(minimal);
    // Without oneShot the job is not one-shot, and every optional connection field stays unset.
    EXPECT_FALSE(minimal->one_shot);
    EXPECT_FALSE(minimal->host || minimal->port || minimal->username || minimal->password ||
                 minimal->private_key_path || minimal->compress);
}

// A port must be a whole JSON integer from 0 to 65535, or null. Floats fail even with no fraction:
// 1e3 is parsed as a float and reported as 1000.0. 18446744073709551615 is held unsigned and
// reported exactly. Any array of 7 to 14 elements reads, 15 fails as too many, and fewer than 7
// reports the full 14. For {"j", 5}, the second element's type fails before the count is judged.
// Strings in messages keep escaped quotes and line breaks.
TEST(JobConfigRead, ValueRulesAndErrorTexts) {
    struct Case {
        const char* what;
        json value;
        std::optional<std::string> error;  // nothing: reads
    } cases[] = {
        {"port null", with(base_job(), "port", nullptr), std::nullopt},
        {"port 0", with(base_job(), "port", 0), std::nullopt},
        {"port 65535", with(base_job(), "port", 65535), std::nullopt},
        {"port 70000", with(base_job(), "port", 70000), "invalid value: integer `70000`, expected u16"},
        {"port 65536", with(base_job(), "port", 65536), "invalid value: integer `65536`, expected u16"},
        {"port -1", with(base_job(), "port", -1), "invalid value: integer `-1`, expected u16"},
        {"port 22.0", with(base_job(), "port", 22.0), "invalid type: floating point `22.0`, expected u16"},
        {"port 1e3", json::parse(R"({"id":"j1","name":"n","schedule":"s","source":"/s","destination":"/d",
                                    "protocol":"p","enabled":true,"port":1e3})"),
         "invalid type: floating point `1000.0`, expected u16"},
        {"port string", with(base_job(), "port", "22"), "invalid type: string \"22\", expected u16"},
        {"port huge", json::parse(R"({"id":"j1","name":"n","schedule":"s","source":"/s","destination":"/d",
                                     "protocol":"p","enabled":true,"port":18446744073709551615})"),
         "invalid value: integer `18446744073709551615`, expected u16"},
        {"oneShot null", with(base_job(), "oneShot", nullptr), "invalid type: null, expected a boolean"},
        {"enabled string", with(base_job(), "enabled", "true"),
         "invalid type: string \"true\", expected a boolean"},
        {"enabled number", with(base_job(), "enabled", 1), "invalid type: integer `1`, expected a boolean"},
        {"name null", with(base_job(), "name", nullptr), "invalid type: null, expected a string"},
        {"id array", with(base_job(), "id", json::array()), "invalid type: sequence, expected a string"},
        {"host object", with(base_job(), "host", json::object()), "invalid type: map, expected a string"},
        {"compress bool", with(base_job(), "compress", true),
         "invalid type: boolean `true`, expected a string"},
        {"empty name", with(base_job(), "name", ""), std::nullopt},
        {"missing protocol", without(base_job(), "protocol"), "missing field `protocol`"},
        {"missing id and name", without(without(base_job(), "id"), "name"), "missing field `id`"},
        // A wrong value wins over a missing key: missing keys are looked for last.
        {"bad port, missing id", with(without(base_job(), "id"), "port", -1),
         "invalid value: integer `-1`, expected u16"},
        // Keys are visited in ascending byte order: "enabled" before "port".
        {"two faults", with(with(base_job(), "port", "x"), "enabled", 0),
         "invalid type: integer `0`, expected a boolean"},
        {"null", json(nullptr), "invalid type: null, expected struct JobConfig"},
        {"string", json("job"), "invalid type: string \"job\", expected struct JobConfig"},
        {"number", json(3), "invalid type: integer `3`, expected struct JobConfig"},
        {"escaped string", json("a\"b\n"), "invalid type: string \"a\\\"b\\n\", expected struct JobConfig"},
        {"seven values", json::array({"j", "n", "s", "/s", "/d", "local", true}), std::nullopt},
        {"fourteen values",
         json::array({"j", "n", "s", "/s", "/d", "local", true, false, "h", 22, "u", "p", "/k", "zip"}),
         std::nullopt},
        {"fifteen values",
         json::array({"j", "n", "s", "/s", "/d", "local", true, false, "h", 22, "u", "p", "/k", "zip", 1}),
         "invalid length 15, expected fewer elements in array"},
        {"six values", json::array({"j", "n", "s", "/s", "/d", "local"}),
         "invalid length 6, expected struct JobConfig with 14 elements"},
        {"empty array", json::array(), "invalid length 0, expected struct JobConfig with 14 elements"},
        {"array bad element", json::array({"j", 5}), "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        const auto r = read_job_config(c.value);
        if (c.error) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), *c.error) << c.what;
            // Every failing case must also make JobConfig::from_value return nothing, so the two
            // entry points agree.
            EXPECT_FALSE(JobConfig::from_value(c.value)) << c.what;
        } else {
            EXPECT_TRUE(r) << c.what << ": " << r.error();
        }
    }
}

TEST(JobConfigRead, ArrayGivesFieldsByPosition) {
    // Seven elements fill the fields up to enabled. The expected value below relies on every later
    // field keeping its default.
    const auto job = JobConfig::from_value(json::array({"j", "n", "s", "/s", "/d", "local", true}));
    ASSERT_TRUE(job);
    JobConfig expected;
    expected.id = "j";
    expected.name = "n";
    expected.schedule = "s";
    expected.source = "/s";
    expected.destination = "/d";
    expected.protocol = "local";
    expected.enabled = true;
    EXPECT_EQ(*job, expected);
}

// Field names match exactly, so "OneShot" leaves one_shot false. A key not listed is skipped,
// however deeply its value nests.
TEST(JobConfigRead, UnlistedKeysAndCapitalsAreSkipped) {
    auto v = base_job();
    v["OneShot"] = true;
    v["extra"] = json::parse(R"({"nested":{"deep":[1,2,{"x":null}]}})");
    const auto job = JobConfig::from_value(v);
    ASSERT_TRUE(job);
    EXPECT_FALSE(job->one_shot);
}

TEST(JobConfigRead, KeyGivenTwiceCountsWithItsLastValue) {
    // When a key appears twice, nlohmann::json::parse keeps the last value, so the string "no"
    // never reaches the reader and enabled comes out false.
    const auto v = json::parse(R"({"id":"j","name":"n","schedule":"s","source":"/s","destination":"/d",
                                   "protocol":"p","enabled":"no","enabled":false})");
    const auto job = JobConfig::from_value(v);
    ASSERT_TRUE(job);
    EXPECT_FALSE(job->enabled);
}

TEST(JobConfigRead, CollectKeepsTheJobsThatRead) {
    auto a = base_job(), c = with(base_job(), "id", "j3");
    // Of seven elements only j1 and j3 read. A missing field, a string, null, a number and an
    // out-of-range port are all dropped without failing the call, and the order of the kept jobs
    // is preserved.
    const json list = json::array(
        {a, without(base_job(), "protocol"), "junk", nullptr, 7, c, with(base_job(), "port", 70000)});
    const auto jobs = collect_job_configs(list);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].id, "j1");
    EXPECT_EQ(jobs[1].id, "j3");
    // A list given as an object, or as null, gives no jobs rather than an error.
    EXPECT_TRUE(collect_job_configs(json::object({{"0", a}})).empty());
    EXPECT_TRUE(collect_job_configs(json(nullptr)).empty());
}

TEST(TriggerConfigRead, ReadsEveryFieldAndDefaults) {
    auto full = base_trigger();
    // Port 70000 reads because the trigger port is a 32-bit integer. hooks, excludePatterns and
    // allowedDirectories are kept as raw JSON without checks on their shape, so a string pattern
    // and numeric directories both pass.
    full.update(json::parse(R"({"type":"folder","status":"active","host":"h","port":70000,"username":"u",
                                "password":"p","privateKeyPath":"/k","hooks":{"pre":"x"},"excludePatterns":"*.tmp",
                                "allowedDirectories":[1,2]})"));
    const auto t = read_trigger_config(full);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->type, "folder");
    EXPECT_EQ(t->status, "active");
    EXPECT_EQ(t->port, 70000);  // 32 bits wide
    EXPECT_EQ(t->debounce_seconds, 2);
    EXPECT_EQ(t->hooks, json::parse(R"({"pre":"x"})"));
    EXPECT_EQ(t->exclude_patterns, json("*.tmp"));
    EXPECT_EQ(t->allowed_directories, json::array({1, 2}));

    // A null hooks reads as unset. type and status default to the empty string rather than being
    // unset.
    const auto minimal = read_trigger_config(with(base_trigger(), "hooks", nullptr));
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->type, "");
    EXPECT_EQ(minimal->status, "");
    EXPECT_FALSE(minimal->hooks || minimal->exclude_patterns || minimal->allowed_directories ||
                 minimal->port);
}

// debounceSeconds is a required i32, so null fails. port is optional and accepts -1. Both reject
// floats, and 1e10 is reported as 10000000000.0. With everything missing the first missing field
// named is id. An array of 10 to 18 elements reads and 19 is too many.
TEST(TriggerConfigRead, ValueRulesAndErrorTexts) {
    struct Case {
        const char* what;
        json value;
        std::optional<std::string> error;
    } cases[] = {
        {"debounce 2.5", with(base_trigger(), "debounceSeconds", 2.5),
         "invalid type: floating point `2.5`, expected i32"},
        {"debounce -5", with(base_trigger(), "debounceSeconds", -5), std::nullopt},
        {"debounce i32 min", with(base_trigger(), "debounceSeconds", -2147483648LL), std::nullopt},
        {"debounce below i32", with(base_trigger(), "debounceSeconds", -2147483649LL),
         "invalid value: integer `-2147483649`, expected i32"},
        {"debounce above i32", with(base_trigger(), "debounceSeconds", 2147483648LL),
         "invalid value: integer `2147483648`, expected i32"},
        {"debounce null", with(base_trigger(), "debounceSeconds", nullptr),
         "invalid type: null, expected i32"},
        {"port null", with(base_trigger(), "port", nullptr), std::nullopt},
        {"port -1", with(base_trigger(), "port", -1), std::nullopt},
        {"port 1e10", with(base_trigger(), "port", 1e10),
         "invalid type: floating point `10000000000.0`, expected i32"},
        {"type null", with(base_trigger(), "type", nullptr), "invalid type: null, expected a string"},
        {"status number", with(base_trigger(), "status", 1), "invalid type: integer `1`, expected a string"},
        {"recursive string", with(base_trigger(), "recursive", "yes"),
         "invalid type: string \"yes\", expected a boolean"},
        // "port" sorts before "recursive".
        {"port and recursive", with(with(base_trigger(), "recursive", 1), "port", "22"),
         "invalid type: string \"22\", expected i32"},
        {"missing watchPath", without(base_trigger(), "watchPath"), "missing field `watchPath`"},
        {"missing all", json::object(), "missing field `id`"},
        {"bad value and missing key", with(without(base_trigger(), "id"), "recursive", 1),
         "invalid type: integer `1`, expected a boolean"},
        {"string", json("t"), "invalid type: string \"t\", expected struct TriggerConfig"},
        {"null", json(nullptr), "invalid type: null, expected struct TriggerConfig"},
        {"bool", json(false), "invalid type: boolean `false`, expected struct TriggerConfig"},
        {"two values", json::array({"t", "n"}),
         "invalid length 4, expected struct TriggerConfig with 18 elements"},
        {"four values", json::array({"t", "n", "type", "on"}),
         "invalid length 4, expected struct TriggerConfig with 18 elements"},
        {"one value", json::array({"t"}), "invalid length 1, expected struct TriggerConfig with 18 elements"},
        {"five values", json::array({"t", "n", "type", "on", "/w"}),
         "invalid length 5, expected struct TriggerConfig with 18 elements"},
        {"ten values", json::array({"t", "n", "type", "on", "/w", "*", true, 1, "/d", "local"}),
         std::nullopt},
        {"nineteen values",
         json::array({"t", "n", "type", "on", "/w", "*", true, 1, "/d", "local", "h", 22, "u", "p", "/k",
                      nullptr, nullptr, nullptr, 0}),
         "invalid length 19, expected fewer elements in array"},
    };
    // Only read_trigger_config is checked here; there is no from_value call as in the job cases.
    for (const auto& c : cases) {
        const auto r = read_trigger_config(c.value);
        if (c.error) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), *c.error) << c.what;
        } else {
            EXPECT_TRUE(r) << c.what << ": " << r.error();
        }
    }
}

TEST(TriggerConfigRead, ListFailsWholeOnTheFirstBadElement) {
    const auto ok = parse_trigger_configs({base_trigger(), with(base_trigger(), "id", "t2")});
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[1].id, "t2");

    // The third element is the first bad one in list order, so its missing watchPath is reported,
    // not the null type of the fourth.
    const auto bad =
        parse_trigger_configs({base_trigger(), base_trigger(), without(base_trigger(), "watchPath"),
                               with(base_trigger(), "type", nullptr)});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "missing field `watchPath`");

    const auto junk = parse_trigger_configs({base_trigger(), json(7)});
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error(), "invalid type: integer `7`, expected struct TriggerConfig");

    // An empty list is a success with no triggers, not an error.
    const auto empty = parse_trigger_configs({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// Only an array in which every element is a string reads; empty strings are kept in place. A lone
// string is not taken as a one-element list, and null is an error.
TEST(StringList, AllTextsOrAnError) {
    EXPECT_EQ(parse_string_list(json::array({"*.tmp", "", "b"})),
              (std::vector<std::string>{"*.tmp", "", "b"}));
    EXPECT_EQ(parse_string_list(json::array({"a", 1})).error(),
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(parse_string_list(json("*.tmp")).error(),
              "invalid type: string \"*.tmp\", expected a sequence");
    EXPECT_EQ(parse_string_list(json(nullptr)).error(), "invalid type: null, expected a sequence");
}

}  // namespace
}  // namespace kestrin::dashboard

/*
 * Covers RFC 3339 formatting and parsing, UUID generation and parsing, and log capture by target.
 * Timestamps are formatted and parsed back to the same instant. UUIDs go through to_string and
 * parse in several accepted spellings. A capture collects the level, target and formatted message
 * of each line a named logger writes.
 */
#include <gtest/gtest.h>

#include "fixtures/log_capture.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

using namespace std::chrono;
using kestrin::platform::parse_rfc3339;
using kestrin::platform::to_rfc3339;
using kestrin::platform::Uuid;

// The fraction uses the fewest of 3, 6 or 9 digits that hold it exactly. 100ms keeps ".100".
// 123456700ns needs nine digits because it is not a whole number of microseconds. A zero fraction
// is dropped.
TEST(Rfc3339, FractionUsesShortestOf369Digits) {
    const sys_days d = 2025y / 1 / 31;
    const auto base = d + 8h + 15min + 2s;
    struct Case {
        nanoseconds frac;
        const char* text;
    } cases[] = {
        {0ns, "2025-01-31T08:15:02+00:00"},
        {123ms, "2025-01-31T08:15:02.123+00:00"},
        {100ms, "2025-01-31T08:15:02.100+00:00"},
        {123456us, "2025-01-31T08:15:02.123456+00:00"},
        {123456700ns, "2025-01-31T08:15:02.123456700+00:00"},
        {1ns, "2025-01-31T08:15:02.000000001+00:00"},
    };
    for (const auto& c : cases) {
        // base plus a nanosecond fraction is cast to the clock's own duration before formatting.
        // Parsing the text must give back that same instant.
        const auto tp = time_point_cast<system_clock::duration>(base + c.frac);
        EXPECT_EQ(to_rfc3339(tp), c.text);
        EXPECT_EQ(parse_rfc3339(c.text), tp) << c.text;
    }
}

TEST(Rfc3339, ParsesOffsetsAndRejectsJunk) {
    // The offset is folded into UTC, so 10:15:02+02:00 is the same instant as 08:15:02Z.
    EXPECT_EQ(parse_rfc3339("2025-01-31T10:15:02+02:00"), parse_rfc3339("2025-01-31T08:15:02Z"));
    // These are refused: empty text, a date alone, month 13, no offset, a non-digit, 30 February,
    // and text after an otherwise valid stamp.
    for (const char* bad : {"", "2025-01-31", "2025-13-01T00:00:00Z", "2025-01-31T08:15:02",
                            "x025-01-31T08:15:02Z", "2025-02-30T00:00:00Z", "2025-01-31T08:15:02Zjunk"}) {
        EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
    }
}

TEST(Uuid, RoundTripsAndAcceptsCommonForms) {
    const auto u = Uuid::new_v4();
    EXPECT_EQ(Uuid::parse(u.to_string()), u);
    // The version is the high nibble of byte 6, so a random version 4 UUID has 4 there.
    EXPECT_EQ((u.bytes[6] >> 4), 4);
    const auto upper = Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
    ASSERT_TRUE(upper);
    // Parsing accepts upper case, but to_string always writes the lower-case hyphenated form.
    EXPECT_EQ(upper->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    // Bare 32 hex digits and the braced form parse to the same value as the hyphenated one.
    EXPECT_EQ(Uuid::parse("67e5504410b1426f9247bb680e5fe0c8"), upper);
    EXPECT_EQ(Uuid::parse("{67e55044-10b1-426f-9247-bb680e5fe0c8}"), upper);
    for (const char* bad :
         {"", "not-a-uuid", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044x10b1-426f-9247-bb680e5fe0c8"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}

TEST(Log, CaptureSeesTargetLevelAndMessage) {
    kestrin::testing::LogCapture cap({"kestrin_agent::test"});
    auto l = kestrin::log::get("kestrin_agent::test");
    l->debug("hidden {}", 1);
    l->warn("Something {}", "odd");
    const auto lines = cap.lines();
    // The debug line is captured as well, so capturing this target records below the warn level.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, "DEBUG");
    EXPECT_EQ(lines[1].target, "kestrin_agent::test");
    EXPECT_EQ(lines[1].level, "WARN");
    EXPECT_EQ(lines[1].message, "Something odd");
}

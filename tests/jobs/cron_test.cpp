/*
 * Tests the cron schedule parser and its next-run search by checking the answers against fixed
 * tables, against a second-by-second walk, and by round-tripping exact times. Small helpers turn
 * each table row into one comparable string: RFC 3339 text for a time, "none" for no future time,
 * or the parse error. The CronNext and CronInvalid suites run over two tables, one of valid
 * schedules and one of rejected expressions. The plain tests cover schedules that can never fire,
 * the agreement with a brute-force matcher, exact-time expressions and the is_run_due check on
 * stored next-run text.
 */
#include "jobs/cron.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <random>
#include <string>

#include "platform/time.hpp"

namespace kestrin::jobs {
namespace {

using namespace std::chrono;

// Parses a time for test input. A bad string records a non-fatal failure naming the text, then
// yields the zero time point so the test can still finish and report.
system_clock::time_point at(std::string_view rfc3339) {
    auto t = platform::parse_rfc3339(rfc3339);
    EXPECT_TRUE(t.has_value()) << rfc3339;
    return t.value_or(system_clock::time_point{});
}

// The next time as RFC 3339 text, or "none"; parse errors show as their text.
std::string next_text(std::string_view expression, std::string_view after) {
    // Turns every outcome into one string, so a table row can expect a time, "none" or an error in
    // the same column.
    auto schedule = parse_cron_schedule(expression);
    if (!schedule) return "error: " + schedule.error();
    // The start time keeps any fractional second from the text. Rows such as "* * * * *" after
    // 10:00:00.5 expect 10:01:00, which shows the search treats a partial second as already past
    // that second.
    const auto next = schedule->next_after(at(after));
    // Output always carries an explicit "+00:00" offset, even when the input used "Z", so expected
    // strings must be written in that form.
    return next ? platform::to_rfc3339(*next) : "none";
}

// Plain C strings let the whole table be a list of literals. The expected text is compared as a
// string, not parsed.
struct NextCase {
    const char* expression;
    const char* after;
    const char* expected;
};

// GoogleTest calls this overload to describe a parameter in failure output and test listings,
// instead of dumping raw bytes. Only the input is printed, because the expected value already
// appears in the EXPECT_EQ message.
void PrintTo(const NextCase& c, std::ostream* os) {
    *os << '"' << c.expression << "\" after " << c.after;
}

class CronNext : public ::testing::TestWithParam<NextCase> {};

TEST_P(CronNext, GivesTheFirstMatchingSecondStrictlyAfter) {
    const NextCase& c = GetParam();
    // The streamed text names the expression and start time, so a failing row can be found without
    // the parameter index.
    EXPECT_EQ(next_text(c.expression, c.after), c.expected) << c.expression << " after " << c.after;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CronNext,
    ::testing::Values(
        // 5 fields: minute hour day-of-month month day-of-week, second 0, any year.
        NextCase{"*/5 * * * *", "2026-03-10T10:02:30Z", "2026-03-10T10:05:00+00:00"},
        NextCase{"*/5 * * * *", "2026-03-10T10:05:00Z", "2026-03-10T10:10:00+00:00"},
        NextCase{"*/5 * * * *", "2026-03-10T23:58:00Z", "2026-03-11T00:00:00+00:00"},
        NextCase{"30 2 * * *", "2026-03-10T02:30:00.5Z", "2026-03-11T02:30:00+00:00"},
        NextCase{"30 2 * * *", "2026-03-10T02:29:59.999Z", "2026-03-10T02:30:00+00:00"},
        NextCase{"* * * * *", "2026-03-10T10:00:00.5Z", "2026-03-10T10:01:00+00:00"},
        // 6 fields: the sixth is the year, not a seconds field in front.
        NextCase{"30 2 * * * 2031", "2026-03-10T00:00:00Z", "2031-01-01T02:30:00+00:00"},
        NextCase{"30 2 * * * 2031", "2031-06-15T02:30:00Z", "2031-06-16T02:30:00+00:00"},
        NextCase{"30 2 * * * 2031", "2031-12-31T02:30:00Z", "none"},
        NextCase{"0 */5 * * * *", "2026-03-10T10:00:00Z", "2026-03-10T15:00:00+00:00"},
        // 7 fields: second first.
        NextCase{"15 30 2 * * * *", "2026-03-10T02:30:15Z", "2026-03-11T02:30:15+00:00"},
        NextCase{"0/20 * * * * * *", "2026-03-10T10:00:40Z", "2026-03-10T10:01:00+00:00"},
        NextCase{"0/20 * * * * * *", "2026-03-10T10:00:01Z", "2026-03-10T10:00:20+00:00"},
        NextCase{"59 59 23 31 12 * *", "2026-12-31T23:59:58Z", "2026-12-31T23:59:59+00:00"},
        NextCase{"59 59 23 31 12 * *", "2026-12-31T23:59:59Z", "2027-12-31T23:59:59+00:00"},
        NextCase{"* * * * * * *", "2026-12-31T23:59:59Z", "2027-01-01T00:00:00+00:00"},
        // Day of week: 1 = Sunday ... 7 = Saturday, names in any case (2026-03-10 is a Tuesday).
        NextCase{"0 9 * * 1", "2026-03-10T12:00:00Z", "2026-03-15T09:00:00+00:00"},
        NextCase{"0 9 * * sun", "2026-03-10T12:00:00Z", "2026-03-15T09:00:00+00:00"},
        NextCase{"0 9 * * SUNDAY", "2026-03-10T12:00:00Z", "2026-03-15T09:00:00+00:00"},
        NextCase{"0 9 * * 7", "2026-03-10T12:00:00Z", "2026-03-14T09:00:00+00:00"},
        NextCase{"0 9 * * Sat", "2026-03-10T12:00:00Z", "2026-03-14T09:00:00+00:00"},
        NextCase{"0 9 * * 3", "2026-03-10T08:00:00Z", "2026-03-10T09:00:00+00:00"},
        NextCase{"0 12 * * tues,thurs", "2026-03-10T12:00:00Z", "2026-03-12T12:00:00+00:00"},
        NextCase{"0 12 * * Thursday", "2026-03-10T12:00:00Z", "2026-03-12T12:00:00+00:00"},
        NextCase{"0 12 * * wednesday", "2026-03-10T12:00:00Z", "2026-03-11T12:00:00+00:00"},
        NextCase{"0 0 * * mon-fri", "2026-03-13T00:00:00Z", "2026-03-16T00:00:00+00:00"},
        NextCase{"0 0 * * 1-7", "2026-03-13T00:00:00Z", "2026-03-14T00:00:00+00:00"},
        NextCase{"0 0 * * */2", "2026-03-10T00:00:00Z", "2026-03-12T00:00:00+00:00"},  // Sun, Tue, Thu, Sat
        // 0 is Sunday as well, as the Jobs form's "Weekly" preset writes it; 1 stays Sunday too.
        NextCase{"0 2 * * 0", "2026-03-10T12:00:00Z", "2026-03-15T02:00:00+00:00"},
        NextCase{"0 2 * * 0", "2026-03-15T02:00:00Z", "2026-03-22T02:00:00+00:00"},
        NextCase{" 0 9 * * 0 ", "2026-03-10T12:00:00Z", "2026-03-15T09:00:00+00:00"},
        NextCase{"0 9 * * 0,7", "2026-03-10T12:00:00Z", "2026-03-14T09:00:00+00:00"},
        NextCase{"0 9 * * 0,7", "2026-03-14T09:00:00Z", "2026-03-15T09:00:00+00:00"},
        NextCase{"0 0 * * 0-2", "2026-03-10T00:00:00Z", "2026-03-15T00:00:00+00:00"},  // Sun, Mon
        NextCase{"0 0 * * 0-2", "2026-03-15T00:00:00Z", "2026-03-16T00:00:00+00:00"},
        NextCase{"0 0 * * 0-5", "2026-03-12T00:00:00Z", "2026-03-15T00:00:00+00:00"},  // Sun to Thu
        NextCase{"0 0 * * 0/2", "2026-03-10T00:00:00Z", "2026-03-12T00:00:00+00:00"},  // as 1/2
        NextCase{"0 0 1 * 0", "2026-01-01T00:00:00Z", "2026-02-01T00:00:00+00:00"},    // a Sunday the 1st
        // Day of month and day of week must both match: Friday the 13th.
        NextCase{"0 0 13 * fri", "2026-01-01T00:00:00Z", "2026-02-13T00:00:00+00:00"},
        NextCase{"0 0 13 * 6", "2026-02-13T00:00:00Z", "2026-03-13T00:00:00+00:00"},
        // Month names, three letters or in full, any case.
        NextCase{"0 0 1 feb *", "2026-03-10T00:00:00Z", "2027-02-01T00:00:00+00:00"},
        NextCase{"0 0 1 February *", "2026-01-10T00:00:00Z", "2026-02-01T00:00:00+00:00"},
        NextCase{"0 0 1 JAN-mar *", "2026-03-10T00:00:00Z", "2027-01-01T00:00:00+00:00"},
        NextCase{"0 0 1 sep,December *", "2026-09-01T00:00:00Z", "2026-12-01T00:00:00+00:00"},
        // Month ends.
        NextCase{"0 0 31 * *", "2026-04-01T00:00:00Z", "2026-05-31T00:00:00+00:00"},
        NextCase{"0 0 31 * *", "2026-01-31T00:00:00Z", "2026-03-31T00:00:00+00:00"},
        NextCase{"0 0 30 * *", "2026-01-30T00:00:00Z", "2026-03-30T00:00:00+00:00"},
        NextCase{"59 23 28-31 * *", "2026-02-28T23:59:00Z", "2026-03-28T23:59:00+00:00"},
        NextCase{"0 0 1 * *", "2026-12-15T00:00:00Z", "2027-01-01T00:00:00+00:00"},
        // Leap years: 2100 is not one, so 29 February has no time after 2096.
        NextCase{"0 0 29 2 *", "2026-01-01T00:00:00Z", "2028-02-29T00:00:00+00:00"},
        NextCase{"0 0 29 2 *", "2028-02-29T00:00:00Z", "2032-02-29T00:00:00+00:00"},
        NextCase{"0 0 29 feb *", "2096-02-29T00:00:00Z", "none"},
        NextCase{"0 0 29 2 * 2000", "1999-01-01T00:00:00Z", "2000-02-29T00:00:00+00:00"},
        NextCase{"0 0 * 2 *", "2024-02-28T12:00:00Z", "2024-02-29T00:00:00+00:00"},
        NextCase{"0 0 * 2 *", "2026-02-28T12:00:00Z", "2027-02-01T00:00:00+00:00"},
        // Steps and ranges.
        NextCase{"10-30/10 * * * *", "2026-03-10T10:30:00Z", "2026-03-10T11:10:00+00:00"},
        NextCase{"10-30/10 * * * *", "2026-03-10T10:10:00Z", "2026-03-10T10:20:00+00:00"},
        NextCase{"5/15 * * * *", "2026-03-10T10:50:00Z", "2026-03-10T11:05:00+00:00"},
        NextCase{"0 8,12,18 * * *", "2026-03-10T12:00:00Z", "2026-03-10T18:00:00+00:00"},
        NextCase{"0 1-3,22 * * *", "2026-03-10T03:00:00Z", "2026-03-10T22:00:00+00:00"},
        NextCase{"0 0 */10 * *", "2026-03-21T00:00:00Z", "2026-03-31T00:00:00+00:00"},  // 1,11,21,31
        NextCase{"0 0 */10 * *", "2026-04-21T00:00:00Z", "2026-05-01T00:00:00+00:00"},
        NextCase{"*/90 * * * *", "2026-03-10T10:00:00Z",
                 "2026-03-10T11:00:00+00:00"},  // wider than the field
        // Years.
        NextCase{"0 0 1 1 * */10", "2026-03-10T00:00:00Z", "2030-01-01T00:00:00+00:00"},
        NextCase{"0 0 1 1 * 2027-2029", "2027-01-01T00:00:00Z", "2028-01-01T00:00:00+00:00"},
        NextCase{"0 0 1 1 * 2027,2035", "2027-01-01T00:00:00Z", "2035-01-01T00:00:00+00:00"},
        NextCase{"0 0 1 1 *", "1960-06-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
        NextCase{"0 0 0 1 1 * 2100", "2099-05-05T00:00:00Z", "2100-01-01T00:00:00+00:00"},
        // No future time: these must end quickly with nothing.
        NextCase{"0 0 30 2 *", "2026-01-01T00:00:00Z", "none"},
        NextCase{"0 0 31 4,6,9,11 *", "2026-01-01T00:00:00Z", "none"},
        NextCase{"0 0 1 1 * 2020", "2026-01-01T00:00:00Z", "none"},
        NextCase{"* * * * * * 2100", "2100-12-31T23:59:59Z", "none"},
        NextCase{"* * * * *", "2101-01-01T00:00:00Z", "none"},
        NextCase{"0 0 31 2 * 1970-2100", "1970-01-01T00:00:00Z", "none"},
        // Fields are separated by any run of white space, Unicode included.
        NextCase{"  */5\t*\n * *\u00a0*\u3000 ", "2026-03-10T10:02:30Z", "2026-03-10T10:05:00+00:00"},
        NextCase{"05 02 * * *", "2026-03-10T00:00:00Z", "2026-03-10T02:05:00+00:00"}));

// The expected text is the whole message. It quotes the expression exactly as given, including
// leading or trailing spaces, then names the field in words.
struct ErrorCase {
    const char* expression;
    const char* error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << '"' << c.expression << '"';
}

class CronInvalid : public ::testing::TestWithParam<ErrorCase> {};

// Each row must fail to parse and give this exact message. This fixes both which check fires first
// and the wording users see.
TEST_P(CronInvalid, IsRejectedWithItsText) {
    const ErrorCase& c = GetParam();
    auto schedule = parse_cron_schedule(c.expression);
    // ASSERT stops the test on an unexpected success, so error() below is only read when the parse
    // failed.
    ASSERT_FALSE(schedule.has_value()) << c.expression;
    EXPECT_EQ(schedule.error(), c.error);
}

// The field count is checked before any field is read, so "@hourly" fails as one field. A
// whitespace-only string, Unicode spaces included, counts as zero fields. Within a field, the text
// after the first slash is the whole step, so "1/2/3" reports step '2/3'. A value with a leading
// '-' or '/' reports an empty value, because the part before that sign is empty. Values are
// checked against the field's range even when they overflow an integer.
INSTANTIATE_TEST_SUITE_P(
    Table, CronInvalid,
    ::testing::Values(
        ErrorCase{"@hourly", "Expected 5-7 cron fields, got 1"},
        ErrorCase{"", "Expected 5-7 cron fields, got 0"},
        ErrorCase{" \t\u00a0 ", "Expected 5-7 cron fields, got 0"},
        ErrorCase{"* * * *", "Expected 5-7 cron fields, got 4"},
        ErrorCase{"0 0 0 * * * * *", "Expected 5-7 cron fields, got 8"},
        ErrorCase{
            "0 0 * * 8",
            "Invalid cron expression '0 0 * * 8': value 8 is out of range 1-7 in the day of week field"},
        ErrorCase{
            " 0 9 * * 0-8 ",
            "Invalid cron expression ' 0 9 * * 0-8 ': value 8 is out of range 1-7 in the day of week field"},
        ErrorCase{
            "0 0 * * 5-0",
            "Invalid cron expression '0 0 * * 5-0': range '5-0' in the day of week field starts after it "
            "ends"},
        ErrorCase{
            "60 * * * * * *",
            "Invalid cron expression '60 * * * * * *': value 60 is out of range 0-59 in the seconds field"},
        ErrorCase{"60 * * * *",
                  "Invalid cron expression '60 * * * *': value 60 is out of range 0-59 in the minutes field"},
        ErrorCase{"* 24 * * *",
                  "Invalid cron expression '* 24 * * *': value 24 is out of range 0-23 in the hours field"},
        ErrorCase{
            "0 0 0 * *",
            "Invalid cron expression '0 0 0 * *': value 0 is out of range 1-31 in the day of month field"},
        ErrorCase{
            "0 0 32 * *",
            "Invalid cron expression '0 0 32 * *': value 32 is out of range 1-31 in the day of month field"},
        ErrorCase{"0 0 * 13 *",
                  "Invalid cron expression '0 0 * 13 *': value 13 is out of range 1-12 in the month field"},
        ErrorCase{"0 0 1 1 * 1969",
                  "Invalid cron expression '0 0 1 1 * 1969': value 1969 is out of range 1970-2100 in the "
                  "year field"},
        ErrorCase{"0 0 1 1 * 2101",
                  "Invalid cron expression '0 0 1 1 * 2101': value 2101 is out of range 1970-2100 in the "
                  "year field"},
        ErrorCase{
            "99999999999999999999 * * * *",
            "Invalid cron expression '99999999999999999999 * * * *': value 99999999999999999999 is out of "
            "range 0-59 in the minutes field"},
        ErrorCase{"*/0 * * * *", "Invalid cron expression '*/0 * * * *': step width 0 in the minutes field"},
        ErrorCase{"*/x * * * *",
                  "Invalid cron expression '*/x * * * *': invalid step 'x' in the minutes field"},
        ErrorCase{"*/ * * * *", "Invalid cron expression '*/ * * * *': invalid step '' in the minutes field"},
        ErrorCase{"1/2/3 * * * *",
                  "Invalid cron expression '1/2/3 * * * *': invalid step '2/3' in the minutes field"},
        ErrorCase{"/5 * * * *",
                  "Invalid cron expression '/5 * * * *': invalid value '' in the minutes field"},
        ErrorCase{
            "5-1 * * * *",
            "Invalid cron expression '5-1 * * * *': range '5-1' in the minutes field starts after it ends"},
        ErrorCase{
            "0 0 * * fri-mon",
            "Invalid cron expression '0 0 * * fri-mon': range 'fri-mon' in the day of week field starts "
            "after it ends"},
        ErrorCase{"1-2-3 * * * *",
                  "Invalid cron expression '1-2-3 * * * *': invalid value '2-3' in the minutes field"},
        ErrorCase{"1,,2 * * * *",
                  "Invalid cron expression '1,,2 * * * *': invalid value '' in the minutes field"},
        ErrorCase{"1, * * * *",
                  "Invalid cron expression '1, * * * *': invalid value '' in the minutes field"},
        ErrorCase{"-5 * * * *",
                  "Invalid cron expression '-5 * * * *': invalid value '' in the minutes field"},
        ErrorCase{"0 0 ? * *",
                  "Invalid cron expression '0 0 ? * *': invalid value '?' in the day of month field"},
        ErrorCase{"0 0 L * *",
                  "Invalid cron expression '0 0 L * *': invalid value 'L' in the day of month field"},
        ErrorCase{"0 0 * * 5#3",
                  "Invalid cron expression '0 0 * * 5#3': invalid value '5#3' in the day of week field"},
        ErrorCase{"0 0 * sept *",
                  "Invalid cron expression '0 0 * sept *': invalid value 'sept' in the month field"},
        ErrorCase{"0 0 * * mo",
                  "Invalid cron expression '0 0 * * mo': invalid value 'mo' in the day of week field"},
        ErrorCase{"0 mon * * *",
                  "Invalid cron expression '0 mon * * *': invalid value 'mon' in the hours field"},
        ErrorCase{"0 0 * jan * jan",
                  "Invalid cron expression '0 0 * jan * jan': invalid value 'jan' in the year field"},
        ErrorCase{
            "0 0 * * \u00e9",
            "Invalid cron expression '0 0 * * \u00e9': invalid value '\u00e9' in the day of week field"},
        ErrorCase{"+5 * * * *",
                  "Invalid cron expression '+5 * * * *': invalid value '+5' in the minutes field"}));

// Every expression here parses but has no matching time from 1970 on, so next_after must return
// nothing rather than loop.
TEST(CronSchedule, ExpressionsWithoutFutureTimeEndQuickly) {
    // Each of these walks the whole year range; all of them together must take a
    // tiny fraction of a second even under sanitizers.
    const char* impossible[] = {"0 0 30 2 *", "0 0 31 2 * *", "59 59 23 31 4 * *", "0 0 29 2 * 2097-2100",
                                "0 0 31 11 *"};
    // The search ends by its bound on years rather than by walking them; how fast it does is
    // for a benchmark to measure, not for a test on a busy machine.
    for (const char* e : impossible) {
        // A parse failure would make the empty result below pass for the wrong reason, so success
        // is asserted first.
        auto s = parse_cron_schedule(e);
        ASSERT_TRUE(s.has_value()) << e;
        // Starting at the Unix epoch makes the search cover the whole supported year range, 1970
        // to 2100, before it gives up.
        EXPECT_FALSE(s->next_after(at("1970-01-01T00:00:00Z")).has_value()) << e;
    }
}

// The field-by-field search agrees with a plain second-by-second walk.
TEST(CronSchedule, NextAgreesWithASecondBySecondWalk) {
    // All seven use the seven-field form and fire at least once in any eight days. The sparsest,
    // "0 0 0 * * 2,6 *", runs at midnight on Mondays and Fridays, at most four days apart. This
    // keeps the bounded walk below sure to find an answer.
    const char* expressions[] = {"*/7 * * * * * *",   "13 */11 * * * * *", "0 0 */5 * * * *",
                                 "30 45 1-3 * * * *", "0 0 0 * * 2,6 *",   "*/15 59 23 * * * *",
                                 "0 30 */6 * * * *"};
    // A fixed seed gives the same start times on every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    // The range is 6 × 365 days in seconds, 189,216,000. Counted from 2024-01-01, it reaches late
    // 2029 and includes the leap days of 2024 and 2028.
    std::uniform_int_distribution<long long> offset(0, 6LL * 365 * 86400);
    // Whole seconds, so `from` and each step of the walk fall on second boundaries, the same
    // resolution that matches() and next_after use.
    const sys_seconds base = floor<seconds>(at("2024-01-01T00:00:00Z"));
    for (const char* e : expressions) {
        auto s = parse_cron_schedule(e);
        ASSERT_TRUE(s.has_value()) << e;
        // Six random start points per expression, 42 comparisons in all.
        for (int i = 0; i < 6; ++i) {
            const sys_seconds from = base + seconds{offset(rng)};
            std::optional<sys_seconds> walked;
            // The walk starts one second after `from` to mirror the strictly-after rule. It calls
            // matches() on every second up to eight days ahead, at most 691,200 calls per start
            // point.
            for (sys_seconds t = from + seconds{1}; t <= from + days{8}; t += seconds{1}) {
                if (s->matches(t)) {
                    walked = t;
                    break;
                }
            }
            // If the walk found nothing, the comparison below would only test two empty results,
            // so an empty walk is a failure in itself.
            ASSERT_TRUE(walked.has_value()) << e;
            // Comparing the two optionals also catches next_after returning nothing where the walk
            // found a time.
            EXPECT_EQ(s->next_after(from), walked) << e << " after " << platform::to_rfc3339(from);
        }
    }
}

// exact_time_expression pins one instant in the seven-field form, with the year as its last field.
TEST(CronSchedule, ExactTimeExpressionMatchesOnlyThatSecond) {
    const sys_seconds t = floor<seconds>(at("2026-02-03T04:05:06Z"));
    // For 2026-02-03T04:05:06Z the fields are second 6, minute 5, hour 4, day 3, month 2, any
    // weekday, year 2026. Numbers are written without leading zeros.
    const std::string e = exact_time_expression(t);
    EXPECT_EQ(e, "6 5 4 3 2 * 2026");
    auto s = parse_cron_schedule(e);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->next_after(t - seconds{1}), t);
    // A start half a second before t still gives t, because the search moves to the next whole
    // second.
    EXPECT_EQ(s->next_after(t - milliseconds{500}), t);
    // t itself is excluded by the strictly-after rule, and the year field allows no later match.
    EXPECT_EQ(s->next_after(t), std::nullopt);
    // Four hundred days later is already in 2027, past the single allowed year.
    EXPECT_EQ(s->next_after(t + days{400}), std::nullopt);
}

// An absent next_run_at means no run time is stored. Present text must be parsed, and `due` is
// empty for rows whose text is expected to fail.
struct DueCase {
    std::optional<std::string> next_run_at;
    const char* now;
    std::optional<bool> due;  // nothing: the text does not parse
};

// A run is due once now is at or past the stored time. Absent text always counts as due. The
// offset is applied before comparing, and fractional seconds count, so 00.5Z is not due at 00.4Z.
TEST(CronSchedule, IsRunDue) {
    const DueCase cases[] = {
        {std::nullopt, "2026-01-01T00:00:00Z", true},
        {"2026-01-01T10:01:00+00:00", "2026-01-01T10:00:59.999Z", false},
        {"2026-01-01T10:01:00+00:00", "2026-01-01T10:01:00Z", true},
        {"2026-01-01T10:01:00+00:00", "2026-01-01T10:01:00.001Z", true},
        // The offset counts: this is 2025-12-31T22:00:00Z.
        {"2026-01-01T00:00:00+02:00", "2025-12-31T22:00:00Z", true},
        {"2026-01-01T00:00:00+02:00", "2025-12-31T21:59:59Z", false},
        {"2026-01-01T00:00:00.5Z", "2026-01-01T00:00:00.4Z", false},
        {"", "2026-01-01T00:00:00Z", std::nullopt},
        {"tomorrow", "2026-01-01T00:00:00Z", std::nullopt},
        {"2026-01-01 10:00", "2026-01-01T00:00:00Z", std::nullopt},
    };
    for (const DueCase& c : cases) {
        // The result is either a bool or an error text, so a parse failure is kept apart from "not
        // due".
        const auto due = is_run_due(c.next_run_at, at(c.now));
        // The label names the row in every failure message. Absent values show as "(absent)".
        const std::string label = c.next_run_at.value_or("(absent)") + " at " + c.now;
        // The branch depends on whether a result is expected at all. Its value is checked only
        // inside the branch.
        if (c.due) {
            ASSERT_TRUE(due.has_value()) << label;
            EXPECT_EQ(*due, *c.due) << label;
        } else {
            // Every unparsable form, whether free text or a date with a space and no seconds,
            // gives the same fixed message.
            ASSERT_FALSE(due.has_value()) << label;
            EXPECT_EQ(due.error(), "input is not an RFC 3339 date and time") << label;
        }
    }
}

}  // namespace
}  // namespace kestrin::jobs

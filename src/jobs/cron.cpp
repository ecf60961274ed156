/*
 * Turns cron expressions into seven bit sets of allowed values and finds the next UTC second that
 * matches all of them. Text is split into fields on Unicode white space. Each field is parsed
 * element by element against its FieldSpec into a CronValueSet. CronSchedule::next_after walks a
 * CronCursor from the largest field to the smallest: each field either settles on an allowed value
 * or carries into a larger one, and the search then starts over from the year.
 */
#include "jobs/cron.hpp"

#include <fmt/format.h>

#include <bit>
#include <cctype>
#include <span>
#include <vector>

#include "platform/time.hpp"

namespace kestrin::jobs {

// Masks off the bits below `from` in its word, then takes the lowest set bit of the first non-zero
// word. With the set {3, 70, 100}, next(71) masks word 1 above bit 7, finds bit 36 and returns 64
// + 36 = 100.
int CronValueSet::next(int from) const {
    // A negative start searches from the first value.
    if (from < 0) from = 0;
    // A start at or past 192 skips the loop and gives -1.
    for (auto w = static_cast<std::size_t>(from) / 64; w < words_.size(); ++w) {
        std::uint64_t bits = words_[w];
        // Only the word holding `from` is masked; every later word counts in full.
        if (w == static_cast<std::size_t>(from) / 64) bits &= ~std::uint64_t{0} << (from % 64);
        if (bits != 0) return static_cast<int>(w * 64) + std::countr_zero(bits);
    }
    return -1;
}

namespace {

using namespace std::chrono;

// ---- splitting into fields ------------------------------------------------

// Decodes one UTF-8 code point at `pos`; an invalid byte decodes as itself
// (never white space) and moves one byte on.
char32_t decode(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    auto cont = [&](std::size_t i) {
        return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0U) == 0x80U;
    };
    // An ASCII byte is its own code point, one byte long.
    if (b0 < 0x80U) {
        ++pos;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // The lead byte gives the sequence length and its payload bits. For the bytes C3 A9, len is 2
    // and cp is (0x03 << 6) | 0x29 = 0xE9.
    if ((b0 & 0xE0U) == 0xC0U) {
        len = 2;
        cp = b0 & 0x1FU;
    } else if ((b0 & 0xF0U) == 0xE0U) {
        len = 3;
        cp = b0 & 0x0FU;
    } else if ((b0 & 0xF8U) == 0xF0U) {
        len = 4;
        cp = b0 & 0x07U;
    } else {
        // A stray continuation byte or an impossible lead byte gives U+FFFD.
        ++pos;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < len; ++i) {
        // On a truncated sequence only the lead byte is consumed, so the bytes after it are
        // decoded on their own.
        if (!cont(pos + i)) {
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3FU);
    }
    pos += len;
    return cp;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Runs of white space separate fields, so leading, trailing or repeated spaces never give an empty
// field. "  0 5\t* * *  " gives five fields, and an empty text gives none.
std::vector<std::string_view> split_fields(std::string_view s) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < s.size()) {
        // The offset before decoding, so every field starts and ends on a code point boundary.
        const std::size_t at = pos;
        const char32_t c = decode(s, pos);
        if (is_white_space(c)) {
            if (start != std::string_view::npos) {
                fields.push_back(s.substr(start, at - start));
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // A field that reaches the end of the text has no white space to close it.
    if (start != std::string_view::npos) fields.push_back(s.substr(start));
    return fields;
}

// ---- one field ------------------------------------------------------------

struct Name {
    std::string_view text;
    int value;
};

// Short and full English names in lowercase; "may" serves as both.
constexpr Name kMonthNames[] = {
    {"jan", 1},     {"feb", 2},       {"mar", 3},      {"apr", 4},       {"may", 5},       {"jun", 6},
    {"jul", 7},     {"aug", 8},       {"sep", 9},      {"oct", 10},      {"nov", 11},      {"dec", 12},
    {"january", 1}, {"february", 2},  {"march", 3},    {"april", 4},     {"june", 6},      {"july", 7},
    {"august", 8},  {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12},
};

// Numbered 1 = Sunday, the same as day_of_week below.
constexpr Name kDayNames[] = {
    {"sun", 1},    {"mon", 2},      {"tue", 3},    {"wed", 4},     {"thu", 5},       {"fri", 6},
    {"sat", 7},    {"sunday", 1},   {"monday", 2}, {"tuesday", 3}, {"wednesday", 4}, {"thursday", 5},
    {"friday", 6}, {"saturday", 7}, {"tues", 3},   {"thurs", 5},
};

struct FieldSpec {
    std::string_view name;
    int min;
    int max;
    std::span<const Name> names;
    int offset = 0;  // subtracted before a value is stored
    // A value written as 0 that stands for another one (0: none). The day of week counts from
    // 1 = Sunday, yet many write Sunday as 0; "*" and the values 1 to 7 keep their meaning.
    int zero_means = 0;
};

// Same order as the 7-field form and as the targets in parse_cron_schedule. Years are stored minus
// kCronFirstYear, so 1970-2100 fit in a set's 192 bits.
constexpr FieldSpec kFields[7] = {
    {"seconds", 0, 59, {}},
    {"minutes", 0, 59, {}},
    {"hours", 0, 23, {}},
    {"day of month", 1, 31, {}},
    {"month", 1, 12, kMonthNames},
    {"day of week", 1, 7, kDayNames, 0, 1},
    {"year", kCronFirstYear, kCronLastYear, {}, kCronFirstYear},
};

// Only `a` is lowered, so `b` must already be lowercase, as every table entry is.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Decimal digits, saturated well above every field's range.
long long digits_value(std::string_view s) {
    // Saturating keeps "99999999999" from overflowing; it becomes 1e9 and fails the range check.
    long long v = 0;
    for (char c : s) {
        v = v * 10 + (c - '0');
        if (v > 1'000'000'000) return 1'000'000'000;
    }
    return v;
}

std::expected<int, std::string> parse_value(std::string_view text, const FieldSpec& f) {
    if (all_digits(text)) {
        const long long v = digits_value(text);
        // Checked before the range, so "0" in the day of week gives 1 (Sunday). In any other field
        // 0 goes through the range check, and a day of month of 0 is an error.
        if (v == 0 && f.zero_means != 0) return f.zero_means;
        if (v < f.min || v > f.max) {
            return std::unexpected(
                fmt::format("value {} is out of range {}-{} in the {} field", text, f.min, f.max, f.name));
        }
        return static_cast<int>(v);
    }
    // Names are tried only for text that is not all digits. Their values come from the tables and
    // are already in range.
    for (const Name& n : f.names) {
        if (iequals(text, n.text)) return n.value;
    }
    return std::unexpected(fmt::format("invalid value '{}' in the {} field", text, f.name));
}

// One element of a list: "*", a value, a range, or one of these with a step.
std::expected<void, std::string> parse_element(std::string_view element, const FieldSpec& f,
                                               CronValueSet& set) {
    // Forms: "*", "v", "a-b", each optionally followed by "/n".
    std::string_view base = element;
    int step = 1;
    bool stepped = false;
    if (const auto slash = element.find('/'); slash != std::string_view::npos) {
        base = element.substr(0, slash);
        const std::string_view step_text = element.substr(slash + 1);
        if (!all_digits(step_text)) {
            return std::unexpected(fmt::format("invalid step '{}' in the {} field", step_text, f.name));
        }
        const long long s = digits_value(step_text);
        if (s == 0) return std::unexpected(fmt::format("step width 0 in the {} field", f.name));
        // The cap also keeps `v += step` below from overflowing.
        step = static_cast<int>(s > 1000 ? 1000 : s);  // any width above a field's span gives one value
        stepped = true;
    }
    int first = 0;
    int last = 0;
    if (base == "*") {
        first = f.min;
        last = f.max;
    } else if (const auto dash = base.find('-'); dash != std::string_view::npos) {
        auto a = parse_value(base.substr(0, dash), f);
        if (!a) return std::unexpected(a.error());
        auto b = parse_value(base.substr(dash + 1), f);
        if (!b) return std::unexpected(b.error());
        // Ranges never wrap: "fri-mon" is rejected, since 6 > 2.
        if (*a > *b) {
            return std::unexpected(
                fmt::format("range '{}' in the {} field starts after it ends", base, f.name));
        }
        first = *a;
        last = *b;
    } else {
        auto v = parse_value(base, f);
        if (!v) return std::unexpected(v.error());
        first = *v;
        // "10/15" in minutes gives 10, 25, 40, 55. "0/2" in the day of week gives 1, 3, 5, 7.
        last = stepped ? f.max : *v;  // "v/n" runs from v to the end of the field
    }
    // The year 2026 is stored as 56.
    for (int v = first; v <= last; v += step) set.add(v - f.offset);
    return {};
}

// The set is the union of all comma-separated elements, and the first bad element ends the parse.
// An empty element, as in "1,,2" or a trailing comma, fails as the invalid value ''.
std::expected<CronValueSet, std::string> parse_field(std::string_view text, const FieldSpec& f) {
    CronValueSet set;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        const std::string_view element =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (auto r = parse_element(element, f, set); !r) return std::unexpected(r.error());
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return set;
}

// ---- calendar -------------------------------------------------------------

int days_in_month(int y, int m) {
    // The last day of the month, leap years included: February 2024 gives 29.
    return static_cast<int>(static_cast<unsigned>(
        year_month_day_last{year{y}, month_day_last{month{static_cast<unsigned>(m)}}}.day()));
}

// 1 = Sunday ... 7 = Saturday.
int day_of_week(int y, int m, int d) {
    const sys_days date{year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}};
    // c_encoding counts 0 = Sunday; adding 1 matches the day tables.
    return static_cast<int>(weekday{date}.c_encoding()) + 1;
}

// Where the search for the next matching second stands. Moving a field on resets every
// smaller field to its first value; moving past a field's end carries into the next larger.
struct CronCursor {
    // Starts at midnight on the first of the month; cursor_at or start_of_year fills in a real
    // date before any use.
    int y = 0, mo = 1, d = 1, h = 0, mi = 0, s = 0;

    void start_of_year(int to) {
        y = to;
        start_of_month(1);
    }
    void start_of_month(int to) {
        mo = to;
        start_of_day(1);
    }
    // Used when a month has no allowed day left; it carries into the next year.
    void next_month() {
        if (++mo > 12) {
            ++y;
            mo = 1;
        }
        start_of_day(1);
    }
    void start_of_day(int to) {
        d = to;
        start_of_hour(0);
    }
    void next_day() {
        // Resets the time fields directly and carries into month and year. The new month may not
        // be allowed, so the caller's loop checks it again.
        h = mi = s = 0;
        if (++d > days_in_month(y, mo)) {
            d = 1;
            if (++mo > 12) {
                mo = 1;
                ++y;
            }
        }
    }
    void start_of_hour(int to) {
        h = to;
        start_of_minute(0);
    }
    void next_hour() {
        mi = s = 0;
        if (++h > 23) next_day();
    }
    void start_of_minute(int to) {
        mi = to;
        s = 0;
    }
    void next_minute() {
        s = 0;
        if (++mi > 59) next_hour();
    }
    // Needs `d` to be a valid day of `y`/`mo`, which settle_day ensures.
    [[nodiscard]] sys_seconds time() const {
        const sys_days date{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}};
        return date + hours{h} + minutes{mi} + seconds{s};
    }
};

CronCursor cursor_at(sys_seconds t) {
    // floor rounds toward negative infinity, so the time of day is never negative, even before
    // 1970.
    const sys_days day_start = floor<days>(t);
    const year_month_day ymd{day_start};
    const hh_mm_ss hms{t - day_start};
    CronCursor c;
    c.y = static_cast<int>(ymd.year());
    c.mo = static_cast<int>(static_cast<unsigned>(ymd.month()));
    c.d = static_cast<int>(static_cast<unsigned>(ymd.day()));
    c.h = static_cast<int>(hms.hours().count());
    c.mi = static_cast<int>(hms.minutes().count());
    c.s = static_cast<int>(hms.seconds().count());
    return c;
}

// Settles one field at its next allowed value from `value` on (`start_at` moves the cursor
// there when that is later); when none is left, `carry` moves a larger field on and the search
// starts over (false).
template <class Carry, class StartAt>
bool settle_field(const CronValueSet& allowed, int value, Carry carry, StartAt start_at) {
    // With minutes {0, 30} and value 12, this moves to 30. With value 45 nothing is left, so the
    // hour is carried and the caller starts over.
    const int next = allowed.next(value);
    if (next < 0) {
        carry();
        return false;
    }
    if (next != value) start_at(next);
    return true;
}

// The day must be allowed both as a day of the month and as a day of the week.
bool settle_day(const CronValueSet& days_of_month, const CronValueSet& days_of_week, CronCursor& c) {
    const int dim = days_in_month(c.y, c.mo);
    int nd = days_of_month.next(c.d);
    // Steps through the allowed days of the month until one also has an allowed weekday. Days "*"
    // with "mon" visit every day up to the first Monday.
    while (nd > 0 && nd <= dim && !days_of_week.contains(day_of_week(c.y, c.mo, nd))) {
        nd = days_of_month.next(nd + 1);
    }
    // With days {31} in April, nd is 31 > 30, so the search moves to May.
    if (nd < 0 || nd > dim) {
        c.next_month();
        return false;
    }
    if (nd != c.d) c.start_of_day(nd);
    return true;
}

}  // namespace

std::optional<sys_seconds> CronSchedule::next_after(system_clock::time_point after) const {
    // Strictly after: 10:00:00.7 starts the search at 10:00:01.
    const sys_seconds start = floor<seconds>(after) + seconds{1};
    CronCursor c = cursor_at(start);
    // A start past the last year can never match; one before the first year jumps to that year's
    // start.
    if (c.y > kCronLastYear) return std::nullopt;
    if (c.y < kCronFirstYear) c.start_of_year(kCronFirstYear);

    // Each step either settles a field or moves a larger one on and resets the
    // smaller ones to their first value, so the loop runs at most a few times
    // per month of the year range.
    while (true) {
        // Carries can move the cursor past kCronLastYear. No bit at or above that offset is ever
        // set, so next gives -1 and the loop ends.
        const int ny = years_.next(c.y - kCronFirstYear);
        if (ny < 0) return std::nullopt;
        if (ny + kCronFirstYear != c.y) c.start_of_year(ny + kCronFirstYear);

        // Fields are settled from the largest to the smallest. Any carry restarts from the year,
        // because it may have moved a larger field onto a value that is not allowed.
        if (!settle_field(
                months_, c.mo, [&] { c.start_of_year(c.y + 1); }, [&](int v) { c.start_of_month(v); }))
            continue;
        if (!settle_day(days_of_month_, days_of_week_, c)) continue;
        if (!settle_field(
                hours_, c.h, [&] { c.next_day(); }, [&](int v) { c.start_of_hour(v); }))
            continue;
        if (!settle_field(
                minutes_, c.mi, [&] { c.next_hour(); }, [&](int v) { c.start_of_minute(v); }))
            continue;
        if (!settle_field(
                seconds_, c.s, [&] { c.next_minute(); }, [&](int v) { c.s = v; }))
            continue;
        // Every field holds an allowed value here.
        return c.time();
    }
}

bool CronSchedule::matches(sys_seconds t) const {
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    const int y = static_cast<int>(ymd.year());
    // contains rejects negative offsets, so years before 1970 never match.
    return years_.contains(y - kCronFirstYear) &&
           months_.contains(static_cast<int>(static_cast<unsigned>(ymd.month()))) &&
           days_of_month_.contains(static_cast<int>(static_cast<unsigned>(ymd.day()))) &&
           days_of_week_.contains(static_cast<int>(weekday{day}.c_encoding()) + 1) &&
           hours_.contains(static_cast<int>(hms.hours().count())) &&
           minutes_.contains(static_cast<int>(hms.minutes().count())) &&
           seconds_.contains(static_cast<int>(hms.seconds().count()));
}

std::expected<CronSchedule, std::string> parse_cron_schedule(std::string_view expression) {
    const std::vector<std::string_view> given = split_fields(expression);
    std::vector<std::string_view> fields;
    // Five fields gain second 0 and any year; six fields gain second 0 only.
    switch (given.size()) {
        case 5:
            fields.push_back("0");
            fields.insert(fields.end(), given.begin(), given.end());
            fields.push_back("*");
            break;
        case 6:
            fields.push_back("0");
            fields.insert(fields.end(), given.begin(), given.end());
            break;
        case 7:
            fields = given;
            break;
        default:
            return std::unexpected(fmt::format("Expected 5-7 cron fields, got {}", given.size()));
    }

    CronSchedule schedule;
    // Indices line up with kFields.
    CronValueSet* targets[7] = {&schedule.seconds_,       &schedule.minutes_, &schedule.hours_,
                                &schedule.days_of_month_, &schedule.months_,  &schedule.days_of_week_,
                                &schedule.years_};
    for (std::size_t i = 0; i < 7; ++i) {
        auto set = parse_field(fields[i], kFields[i]);
        if (!set)
            return std::unexpected(fmt::format("Invalid cron expression '{}': {}", expression, set.error()));
        *targets[i] = *set;
    }
    return schedule;
}

std::expected<bool, std::string> is_run_due(std::optional<std::string_view> next_run_at,
                                            system_clock::time_point now) {
    // A job with no stored time is due at once.
    if (!next_run_at) return true;
    const auto next = platform::parse_rfc3339(*next_run_at);
    if (!next) return std::unexpected(std::string("input is not an RFC 3339 date and time"));
    // Due exactly at the stored time, not only after it.
    return now >= *next;
}

std::string exact_time_expression(sys_seconds t) {
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    // The day of week is "*", so only the date and the time of day constrain the match.
    return fmt::format("{} {} {} {} {} * {}", hms.seconds().count(), hms.minutes().count(),
                       hms.hours().count(), static_cast<unsigned>(ymd.day()),
                       static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()));
}

}  // namespace kestrin::jobs

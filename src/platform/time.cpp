/*
 * Formats and reads RFC 3339 times. to_rfc3339 splits the time into whole seconds and a
 * non-negative nanosecond fraction, builds the date and clock from the seconds, and prints the
 * fraction with the fewest of 3, 6 or 9 digits that lose nothing. parse_rfc3339 checks a fixed
 * layout for the first 19 characters, then reads the optional fraction and the offset, and shifts
 * the result to UTC.
 */
#include "platform/time.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

namespace kestrin::platform {

std::string to_rfc3339(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    auto secs = ns_total / 1'000'000'000;
    auto frac = ns_total % 1'000'000'000;
    // Division truncates toward zero, so a time before the epoch leaves a negative remainder. For
    // -1.5 s, secs is -1 and frac is -500'000'000; after this step secs is -2 and frac is
    // 500'000'000.
    if (frac < 0) {
        frac += 1'000'000'000;
        secs -= 1;
    }
    const sys_seconds s{seconds{secs}};
    const auto day = floor<days>(s);
    const year_month_day ymd{day};
    const hh_mm_ss hms{s - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    if (frac != 0) {
        // A fraction of 1'500'000 ns is not a whole number of milliseconds but is a whole number
        // of microseconds, so it prints as .001500.
        if (frac % 1'000'000 == 0) {
            out += fmt::format(".{:03}", frac / 1'000'000);
        } else if (frac % 1'000 == 0) {
            out += fmt::format(".{:06}", frac / 1'000);
        } else {
            out += fmt::format(".{:09}", frac);
        }
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339() {
    return to_rfc3339(std::chrono::system_clock::now());
}

namespace {
bool read_int(std::string_view s, std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    for (std::size_t i = pos; i < pos + len; ++i) {
        // Only digits pass this check, so from_chars reads the whole field and no sign is
        // accepted.
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return true;
}
}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
    using namespace std::chrono;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    // read_int at 0 fails on fewer than 4 characters before the size test is reached. The size
    // test then guards every index up to 18.
    if (!read_int(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !read_int(s, 5, 2, mo) || s[7] != '-' ||
        !read_int(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !read_int(s, 11, 2, h) ||
        s[13] != ':' || !read_int(s, 14, 2, mi) || s[16] != ':' || !read_int(s, 17, 2, sec)) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    long long frac_ns = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
            // Digits past the ninth are consumed but dropped, so the fraction is truncated to
            // nanoseconds. ".5" reads as 5 and is scaled below to 500'000'000.
            if (digits < 9) {
                frac_ns = frac_ns * 10 + (s[pos] - '0');
                ++digits;
            }
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        for (int i = digits; i < 9; ++i) frac_ns *= 10;
    }
    int offset_min = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh = 0, om = 0;
        // read_int has only shown that pos + 3 <= size, so the extra test is needed before reading
        // s[pos + 3].
        if (!read_int(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !read_int(s, pos + 4, 2, om))
            return std::nullopt;
        // The offset is subtracted to reach UTC: 10:00:00+02:00 gives offset_min 120, which is
        // 08:00 UTC.
        offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() rejects a day the month lacks, such as day 31 in a 30-day month. A second of 60 is
    // accepted, and the sum below carries it into the next minute.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - minutes{offset_min};
    return time_point_cast<system_clock::duration>(tp) +
           duration_cast<system_clock::duration>(nanoseconds{frac_ns});
}

}  // namespace kestrin::platform

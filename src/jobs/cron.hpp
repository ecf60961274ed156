#pragma once
// Cron expressions of job schedules: parsing the 5-, 6- and 7-field forms and
// finding the next matching time. Everything here is UTC.
//
// The 7-field form is: second minute hour day-of-month month day-of-week year.
// Five fields are minute..day-of-week (second 0, any year); six fields are
// minute..year (second 0). Day of week runs 1-7 with 1 = Sunday; 0 is Sunday too. A time matches
// when every field matches, day of month and day of week included (both must).
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::jobs {

// Years a schedule can name; nothing is ever due outside them.
inline constexpr int kCronFirstYear = 1970;
inline constexpr int kCronLastYear = 2100;

// A set of small non-negative values (at most 192), one bit each.
class CronValueSet {
  public:
    void add(int v) { words_[static_cast<std::size_t>(v) / 64] |= std::uint64_t{1} << (v % 64); }
    [[nodiscard]] bool contains(int v) const {
        return v >= 0 && v < 192 && ((words_[static_cast<std::size_t>(v) / 64] >> (v % 64)) & 1U) != 0;
    }
    // The smallest value >= `from` in the set, or -1.
    [[nodiscard]] int next(int from) const;
    [[nodiscard]] bool empty() const { return (words_[0] | words_[1] | words_[2]) == 0; }

  private:
    std::array<std::uint64_t, 3> words_{};
};

// A parsed schedule: the set of allowed values of each of the seven fields.
class CronSchedule {
  public:
    // The first whole second strictly after `after` that matches, or nothing when
    // no such second exists up to the end of the last year.
    [[nodiscard]] std::optional<std::chrono::sys_seconds> next_after(
        std::chrono::system_clock::time_point after) const;
    // Whether the second `t` matches every field.
    [[nodiscard]] bool matches(std::chrono::sys_seconds t) const;

  private:
    friend std::expected<CronSchedule, std::string> parse_cron_schedule(std::string_view expression);

    CronValueSet seconds_;        // 0-59
    CronValueSet minutes_;        // 0-59
    CronValueSet hours_;          // 0-23
    CronValueSet days_of_month_;  // 1-31
    CronValueSet months_;         // 1-12
    CronValueSet days_of_week_;   // 1-7, 1 = Sunday
    CronValueSet years_;          // year - kCronFirstYear
};

// Parses a job's schedule. Errors: "Expected 5-7 cron fields, got {}" for any other
// field count, "Invalid cron expression '{}': {}" (the expression as given and what
// is wrong with it) for a field that does not parse.
[[nodiscard]] std::expected<CronSchedule, std::string> parse_cron_schedule(std::string_view expression);

// Whether a job whose stored next run time is `next_run_at` is due at `now`: due when
// the time is absent or `now` is at or after it. A text that is not RFC 3339 gives the
// time parser's message as the error (the caller logs it and treats the job as not due).
[[nodiscard]] std::expected<bool, std::string> is_run_due(std::optional<std::string_view> next_run_at,
                                                          std::chrono::system_clock::time_point now);

// The 7-field expression that matches exactly the second `t`, and no later time:
// "second minute hour day month * year", e.g. "5 4 3 2 1 * 2026".
[[nodiscard]] std::string exact_time_expression(std::chrono::sys_seconds t);

}  // namespace kestrin::jobs

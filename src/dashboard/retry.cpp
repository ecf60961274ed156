/*
 * Calls `send` up to kMaxSendAttempts times and sleeps between attempts, doubling the delay after
 * each wait. It stops early when an attempt gets an HTTP answer (whatever its status), when the
 * failure is marked cancelled or unbuildable, or when the wait is cut short. The stop token
 * reaches only the sleeper here; stopping a send in progress is left to the step itself.
 */
#include "dashboard/retry.hpp"

#include "platform/log.hpp"
#include "platform/log_targets.hpp"

namespace kestrin::dashboard {

std::expected<HttpResponse, SendFailure> with_retry(const SendStep& send, const platform::Sleeper& sleeper,
                                                    std::stop_token stop) {
    // Waits are 1 s after attempt 1 and 2 s after attempt 2; the doubled 4 s is never used,
    // because attempt 3 always returns.
    auto delay = kFirstRetryDelay;
    for (int attempt = 1;; ++attempt) {
        auto outcome = send();
        // The last attempt's failure is returned unchanged, with its own message rather than a
        // retry summary.
        if (outcome || outcome.error().cancelled || outcome.error().unbuildable ||
            attempt == kMaxSendAttempts)
            return outcome;
        // Whole seconds for the log line; the delay is always a whole number of seconds here.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
        kestrin::log::get(kestrin::log::target::kDashboardClient)
            ->warn("Request failed (attempt {}/{}), retrying in {}s: {}", attempt, kMaxSendAttempts, secs,
                   outcome.error().message);
        const bool slept = sleeper(delay, stop);
        // An interrupted wait and a stop that arrives right after the sleep both end as a
        // cancelled failure.
        if (!slept || stop.stop_requested()) return std::unexpected(SendFailure{"Request cancelled", true});
        delay *= 2;
    }
}

}  // namespace kestrin::dashboard

#include "core/retry.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RetryableError, DecidesByThePhrasesInTheText) {
    struct Case {
        const char* text;
        bool retryable;
    } cases[] = {
        {"IO error: Connection reset by peer (os error 104)", true},
        {"Transfer failed: Operation TIMED OUT", true},
        {"Source file not found: /data/report.csv", false},
        {"Source file not found: /data/invoice-503.pdf", true},
        {"Source file not found: /data/502/a", true},
        {"Source file not found: /x/504", true},
        {"Source file not found: /srv/network-share/a.txt", true},
        {"Authentication failed", false},
        {"", false},
        {"Resource temporarily unavailable", true},  // "unavailable" alone: "temporarily" is not "temporary"
        {"temporarily", false},
        {"A Temporary failure in name resolution", true},
        {"Connection timeout", true},
        {"connect: Connection refused", true},
        {"ECONNREFUSED", true},
        {"ECONNRESET", true},
        {"ETIMEDOUT", true},
        {"EAGAIN", true},
        {"EWOULDBLOCK", true},
        {"write: Broken pipe", true},
        {"Host unreachable", true},
        {"No route to host", true},
        {"Service Unavailable", true},
        {"Permission denied", false},
        {"time out", false},           // neither "timeout" nor "timed out"
        {"connection  reset", false},  // two spaces
        {"50 3", false},
        // Full lower-casing: the Kelvin sign lower-cases to "k".
        {"NETWOR\xE2\x84\xAA down", true},
        // U+0130 lower-cases to "i" and a combining dot, which breaks the phrase.
        {"T\xC4\xB0MEOUT", false},
        // Characters outside ASCII stay barriers.
        {"time\xC3\xB6ut", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kestrin::core::is_retryable_error(c.text), c.retryable) << c.text;
    }
}

}  // namespace

/*
 * Checks the two retry decisions. is_retryable_error judges a bare message by the phrases it
 * contains. is_retryable judges a ProtocolError first by its kind, then only by the part of its
 * text that came from outside. The first test pins down case folding, phrase boundaries, and
 * status codes that count even inside a path. The second shows that a path or figures placed in
 * the fixed prefix never make an error retryable.
 */
#include "core/retry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

namespace {

// Matching ignores case ("TIMED OUT"), and a code such as 503 counts even inside a file name or a
// path segment, while "50 3" or a phrase with a doubled space does not.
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

// An error's kind can refuse a retry outright; only a kind that carries outside text is judged by
// that text.
TEST(RetryableError, AHandlerErrorIsJudgedByItsKindAndByTheCauseAlone) {
    using kestrin::core::ProtocolError;
    // The path holds words and codes that would pass as temporary on their own, so any case that
    // turned true through it would show the path being judged.
    const std::string path = "/srv/network-share-503/temporary-report.jpg";
    struct Case {
        const char* name;
        ProtocolError error;
        bool retryable;
    };
    // Source, destination and checksum kinds are refused whatever their text. An io error built
    // from a text with an empty cause is refused too, while one built from an error code is judged
    // by the system's message for that code.
    const std::vector<Case> cases = {
        {"missing source", ProtocolError::source_not_found(path), false},
        {"refused destination", ProtocolError::destination_invalid(path + " is the source file itself"),
         false},
        {"checksum", ProtocolError::checksum_mismatch("503", "network"), false},
        {"refused file", ProtocolError::io(path + " is not a regular file", ""), false},
        {"OS text", ProtocolError::io(std::error_code(ECONNRESET, std::system_category())), true},
        {"OS text, lasting", ProtocolError::io(std::error_code(EACCES, std::system_category())), false},
        {"lost connection after a path",
         ProtocolError::transfer_failed("Failed to upload file '" + path + "': ",
                                        "connection reset: the server closed the connection"),
         true},
        {"server refusal after a path",
         ProtocolError::transfer_failed("Failed to create remote file '" + path + "': ",
                                        "[SFTP(2)] no such file"),
         false},
        {"figures of the agent", ProtocolError::transfer_failed("File size mismatch: source 5030 bytes", ""),
         false},
        {"one piece, temporary", ProtocolError::transfer_failed("Connection refused"), true},
        {"one piece, lasting", ProtocolError::transfer_failed("Authentication failed"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kestrin::core::is_retryable(c.error), c.retryable) << c.name << ": " << c.error.message();
    }
    // The text is kept whole, the cause only marks where the outside words begin.
    const auto split = ProtocolError::transfer_failed("Failed to upload file 'a': ", "reset");
    // message() puts the kind's label before the prefix and cause, joined exactly as given, while
    // cause() returns only the second argument, the part is_retryable reads.
    EXPECT_EQ(split.message(), "Transfer failed: Failed to upload file 'a': reset");
    EXPECT_EQ(split.cause(), "reset");
}

}  // namespace

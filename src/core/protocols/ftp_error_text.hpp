#pragma once
// The FTP client's description of a failed libcurl step: "Connection error: {}",
// "Secure error: {}", "Invalid response: [{}] {}", ... A pure function of what
// libcurl and the server said, so every mapping can be checked without a server.
#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>

namespace kestrin::core::protocols {

// The last complete reply of the server on the control connection.
struct FtpReply {
    long code = 0;
    std::string text;
};

struct FtpFailure {
    CURLcode code = CURLE_OK;
    // CURLINFO_OS_ERRNO; 0 when libcurl saw no operating-system error.
    long os_errno = 0;
    // libcurl's error buffer, or its text for the code when the buffer is empty.
    std::string curl_text;
    std::optional<FtpReply> last_reply;
    // Set when the handler's own stall check stopped the step: the stall time-out.
    std::optional<std::chrono::milliseconds> stalled_after;
};

// A control or data connection that went away while a step was under way (the
// server's session died, the peer reset the connection): the cause is worded so
// that the retry test sees a temporary failure.
[[nodiscard]] bool is_lost_connection(CURLcode code);

[[nodiscard]] std::string describe_ftp_failure(const FtpFailure& failure);

}  // namespace kestrin::core::protocols

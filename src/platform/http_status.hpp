#pragma once
#include <string>

namespace kestrin::platform {

// True for the 2xx statuses, the answers of a request that was carried out.
[[nodiscard]] constexpr bool is_success_status(long code) {
    return code >= 200 && code <= 299;
}

// The standard reason phrase of an HTTP status code, or "" for a code without one.
[[nodiscard]] const char* http_reason_phrase(long code);
// "404 Not Found"; a code without a standard phrase gives "599 <unknown status code>".
[[nodiscard]] std::string http_status_text(long code);

}  // namespace kestrin::platform

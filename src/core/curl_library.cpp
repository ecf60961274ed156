/*
 * Keeps the result of libcurl's one-time global initialisation in a function-local static and
 * reports it as error text.
 */
#include "core/curl_library.hpp"

#include <curl/curl.h>

namespace kestrin::core {

std::optional<std::string> init_curl_library() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc == CURLE_OK) return std::nullopt;
    return std::string(curl_easy_strerror(rc));
}

}  // namespace kestrin::core

#pragma once
// One HTTP exchange with the dashboard over libcurl: a fresh easy handle per attempt, the whole
// exchange bounded by one time-out, TLS verification always on, no redirects, http and https
// only, and interruptible through a stop token.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::dashboard {

// curl_global_init, once per process; later calls return the first call's result. Programs
// call it before they start threads; every other entry point calls it too, so a forgotten call
// costs only the thread-safety guarantee. Empty on success, else the library's error text.
std::optional<std::string> global_init();

enum class HttpMethod { Get, Post, Patch };

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    // Extra headers in the order sent (such as X-API-Key).
    std::vector<std::pair<std::string, std::string>> headers;
    // JSON body; when present it goes with "Content-Type: application/json", when absent no
    // Content-Type header is sent at all.
    std::optional<std::string> body;
    // False: the exchange ends as soon as the response head has arrived (the caller judges the
    // status alone and never waits for a body).
    bool read_body = true;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    // Set when the head arrived but reading the body failed (time-out, reset): such an answer
    // is not a send failure and is never sent again.
    std::optional<std::string> body_error;
};

// A send that got no HTTP answer: connection, TLS, time-out before the head, a request that
// cannot be built. `cancelled` marks a stop request; it is never retried.
struct SendFailure {
    std::string message;
    bool cancelled = false;
};

struct TransportSettings {
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    std::optional<std::filesystem::path> ca_file;
};

class HttpTransport {
  public:
    // Fails only when the settings cannot be used (an unreadable CA file).
    [[nodiscard]] static std::expected<HttpTransport, std::string> create(TransportSettings settings);

    // One attempt. Any status is a response; only a missing answer is a failure.
    [[nodiscard]] std::expected<HttpResponse, SendFailure> send(const HttpRequest& request,
                                                                std::stop_token stop = {}) const;

  private:
    void warn_plain_http(std::string_view scheme, std::string_view host) const;

    explicit HttpTransport(TransportSettings settings);

    TransportSettings settings_;
    std::optional<std::string> extra_ca_pem_;
    // The plain-http warning is given once per transport, that is once per client.
    mutable bool warned_plain_http_ = false;
};

// True for localhost and the loopback addresses (127.0.0.0/8, ::1), as curl reports the host.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// The URL as it may be shown in a log line: user information replaced by "***".
[[nodiscard]] std::string loggable_url(std::string_view url);

}  // namespace kestrin::dashboard

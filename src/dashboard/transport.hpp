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
// cannot be built. `cancelled` marks a stop request and `unbuildable` a request that never left
// (a bad URL or header): sending either again cannot help, so neither is retried.
struct SendFailure {
    std::string message;
    bool cancelled = false;
    bool unbuildable = false;
};

// Far above any real answer; a body that grows past it is not read on (it would only fill the
// memory) and the answer counts as one whose body could not be read.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 20;

struct TransportSettings {
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    std::optional<std::filesystem::path> ca_file;
    std::size_t max_body_bytes = kMaxAnswerBytes;
    // The warning about an API key sent over plain http; requests that carry no key turn it off.
    bool warn_plain_http = true;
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

// The text of a body that grew past `limit` bytes.
[[nodiscard]] std::string answer_too_large_text(std::size_t limit);

// The URL as it may be shown in a log line: user information replaced by "***".
[[nodiscard]] std::string loggable_url(std::string_view url);

}  // namespace kestrin::dashboard

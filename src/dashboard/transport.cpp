/*
 * Sends one HTTP request per call through libcurl. `send` first checks the request itself: no
 * control characters, and only an http or https URL. It then makes a fresh easy handle and multi
 * handle, sets the options and headers, and runs the exchange in `perform`, whose poll loop a stop
 * token can break. The callbacks record the head, the body and the size limit in an Exchange, and
 * `judge_answer` turns curl's result into either a response or a SendFailure. Failures are
 * cancelled, unbuildable or plain. An answer whose head arrived comes back as a response with
 * `body_error` rather than as a failure.
 */
#include "dashboard/transport.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/private_file.hpp"

namespace kestrin::dashboard {
namespace {

constexpr std::string_view kLogTarget = kestrin::log::target::kDashboardClient;

// These deleters let each unique_ptr below release its curl object on every early return in send.
struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
    void operator()(char* s) const { curl_free(s); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Keeps the easy handle attached to the multi handle for one exchange; detaches it first
// when the exchange ends, before either handle is cleaned up.
class Attachment {
  public:
    // Keeps the add result; the destructor removes the handle only when the add succeeded.
    Attachment(CURLM* multi, CURL* easy)
        : multi_(multi), easy_(easy), rc_(curl_multi_add_handle(multi, easy)) {}
    ~Attachment() {
        if (rc_ == CURLM_OK) curl_multi_remove_handle(multi_, easy_);
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    [[nodiscard]] CURLMcode code() const { return rc_; }

  private:
    CURLM* multi_;
    CURL* easy_;
    CURLMcode rc_;
};

// What the callbacks of one exchange see.
struct Exchange {
    // Read by on_progress to abort a transfer that is running.
    std::stop_token stop;
    // False when the caller wants only the status; on_header then ends the exchange after the
    // final head.
    bool read_body = true;
    // Set from each status line, so after a "100 Continue" head the final status replaces it.
    long last_status = 0;
    bool head_complete = false;
    bool stopped_after_head = false;  // we ended the exchange on purpose once the head was in
    // Replaced in send by the transport's configured limit.
    std::size_t max_body = kMaxAnswerBytes;
    // Set only by on_body, and read by judge_answer to report the size limit instead of curl's
    // error text.
    bool body_too_large = false;
    std::string body;
};

// Refuses every byte below 0x20, tab included, and DEL (0x7f); e.g. "v1\r\nX: y" would start a new
// header.
bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// Sees every head line. Returning anything other than n makes curl end the exchange with a write
// error.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // Status line: "HTTP/1.1 200 Reason".
        const auto sp = line.find(' ');
        long code = 0;
        if (sp != std::string_view::npos) {
            const char* begin = line.data() + sp + 1;
            // Reads the digits after the first space; "HTTP/2 204" gives 204, and text that does
            // not parse leaves the code at 0.
            std::from_chars(begin, line.data() + line.size(), code);
        }
        ex.last_status = code;
    } else if (line == "\r\n" || line == "\n") {
        // End of a head; 1xx heads are followed by the real one.
        if (ex.last_status >= 200) {
            // Only a head with a status of 200 or more counts, so an interim 1xx head never marks
            // the exchange as answered.
            ex.head_complete = true;
            if (!ex.read_body) {
                ex.stopped_after_head = true;
                return 0;  // ends the exchange: the caller judges the status alone
            }
        }
    }
    return n;
}

// Appends the body as it arrives, up to max_body bytes in total.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    // body.size() never exceeds max_body, so the subtraction cannot wrap. With a limit of 1000,
    // 900 bytes held and a chunk of 200, 200 > 100, so the flag is set and the exchange ends.
    if (n > ex.max_body - ex.body.size()) {
        ex.body_too_large = true;
        return 0;  // ends the exchange
    }
    ex.body.append(data, n);
    return n;
}

// A nonzero return makes curl abort with CURLE_ABORTED_BY_CALLBACK, which send reports as
// cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& ex = *static_cast<Exchange*>(user);
    return ex.stop.stop_requested() ? 1 : 0;
}

// Casts to unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The error names the path so a bad ca_file setting can be found; create fails on it.
std::expected<std::string, std::string> read_ca_file(const std::filesystem::path& p) {
    auto pem = platform::read_whole_file(p);
    if (!pem) return std::unexpected(fmt::format("cannot read CA file {}", p.string()));
    return std::move(*pem);
}

// The third flag marks the failure as unbuildable, so with_retry returns it without another
// attempt.
SendFailure build_failure(std::string_view what) {
    return SendFailure{fmt::format("Failed to build request: {}", what), false, true};
}

// Requests that cannot be built: control characters would split the request line or a header.
std::optional<SendFailure> refuse_unsafe_text(const HttpRequest& request) {
    // Both header names and values are checked, and the error names the offending header.
    if (has_control_character(request.url)) return build_failure("URL contains control characters");
    for (const auto& [name, value] : request.headers) {
        if (has_control_character(name) || has_control_character(value))
            return build_failure(fmt::format("invalid value for header {}", name));
    }
    return std::nullopt;
}

struct Target {
    std::string scheme;  // lower case
    std::string host;
};

// Parses the URL as curl will read it; only http and https go out.
std::expected<Target, SendFailure> parse_target(const std::string& url) {
    UrlHandle parsed(curl_url());
    if (!parsed) return std::unexpected(build_failure("out of memory"));
    // CURLU_NON_SUPPORT_SCHEME lets curl parse any scheme, so the check below can reject it with
    // its own message, e.g. "unsupported URL scheme ftp".
    if (const auto rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        return std::unexpected(build_failure(fmt::format("invalid URL: {}", curl_url_strerror(rc))));
    }
    Target target;
    char* part = nullptr;
    // A scheme or host that cannot be read stays empty; an empty scheme fails the check below.
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK)
        target.scheme = lower(CurlString(part).get());
    part = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK)
        target.host = CurlString(part).get();
    if (target.scheme != "http" && target.scheme != "https")
        return std::unexpected(build_failure(fmt::format("unsupported URL scheme {}", target.scheme)));
    return target;
}

// Where the exchange goes and how: no redirects, TLS verified, one time-out, our callbacks.
void set_transfer_options(CURL* e, const std::string& url, std::chrono::milliseconds timeout,
                          const std::optional<std::string>& extra_ca_pem, char* errbuf, Exchange& ex) {
    // The URL string must outlive the exchange; here it belongs to the request passed to send.
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // the path goes out as written, "//api" included
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // X-API-Key must never reach another host
    // A proxy's answer to CONNECT is not the dashboard's head: kept from the header callback,
    // a failure behind the tunnel stays a send failure.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Keeps curl from using signals for its time-outs; those signals would reach a multi-threaded
    // process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // One limit for the whole exchange, connect and body included.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // TLS 1.2 is the lowest version allowed.
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (extra_ca_pem) {
        // Loaded beside the system store, not instead of it.
        curl_blob blob{};
        blob.data = const_cast<char*>(extra_ca_pem->data());
        blob.len = extra_ca_pem->size();
        blob.flags = CURL_BLOB_COPY;
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
    // Progress must be turned on, or curl never calls on_progress and a stop goes unnoticed until
    // the next poll.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
}

void set_method_and_body(CURL* e, const HttpRequest& request) {
    switch (request.method) {
        case HttpMethod::Get:
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            break;
        case HttpMethod::Post:
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            break;
        // The body is set up as for POST, then the method word is replaced with PATCH.
        case HttpMethod::Patch:
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PATCH");
            break;
    }
    // A POST with no body sends an empty body of size 0.
    if (request.method != HttpMethod::Get) {
        // The request outlives the exchange, so curl may point into its body.
        const char* data = request.body ? request.body->data() : "";
        const auto size = static_cast<curl_off_t>(request.body ? request.body->size() : 0);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
    }
}

// The request's own headers in order, then the ones we set or suppress.
std::expected<Slist, SendFailure> header_list(const HttpRequest& request) {
    Slist headers;
    // On failure curl_slist_append returns null, and the list still held by `headers` is freed
    // when it goes out of scope.
    const auto append = [&headers](const std::string& line) -> bool {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return false;
        // release() comes before reset(): `next` heads the same list, and a plain reset would free
        // the nodes it still uses.
        headers.release();
        headers.reset(next);
        return true;
    };
    bool ok = true;
    // Once one append fails the rest are skipped, and the whole list is dropped with an
    // out-of-memory failure.
    for (const auto& [name, value] : request.headers) ok = ok && append(fmt::format("{}: {}", name, value));
    // A body is JSON; without one no Content-Type goes out (curl would add a form type).
    ok = ok && append(request.body ? "Content-Type: application/json" : "Content-Type:");
    // An empty "Expect:" keeps curl from sending Expect: 100-continue, so the body goes out
    // without waiting for an interim answer.
    ok = ok && append("Expect:");
    if (!ok) return std::unexpected(build_failure("out of memory"));
    return headers;
}

struct Outcome {
    CURLcode result = CURLE_OK;
    bool cancelled = false;
};

// Drives the exchange to its end or to a stop request.
std::expected<Outcome, SendFailure> perform(CURLM* multi, CURL* e, std::stop_token stop) {
    // Declared before the stop callback, so it is destroyed after it and the easy handle is
    // removed from the multi handle last.
    Attachment attach(multi, e);
    if (attach.code() != CURLM_OK) return std::unexpected(build_failure(curl_multi_strerror(attach.code())));
    // A stop request wakes the poll at once instead of at its next time-out.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    Outcome outcome;
    int running = 1;
    while (true) {
        // Multi-level errors are plain send failures, so with_retry may try again.
        const CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) return std::unexpected(SendFailure{curl_multi_strerror(mc)});
        bool done = false;
        int queued = 0;
        // Drains every queued message; only a DONE message for this easy handle ends the loop.
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
                outcome.result = msg->data.result;
                done = true;
            }
        }
        if (done) return outcome;
        // A finished transfer takes precedence over a stop that arrives in the same pass.
        if (stop.stop_requested()) {
            outcome.cancelled = true;
            return outcome;
        }
        // Waits up to 1000 ms for activity or for the wake-up sent by a stop request.
        if (const CURLMcode pc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); pc != CURLM_OK)
            return std::unexpected(SendFailure{curl_multi_strerror(pc)});
    }
}

// What an exchange that ran to its end amounts to.
std::expected<HttpResponse, SendFailure> judge_answer(CURL* e, CURLcode result, Exchange& ex,
                                                      const std::string& error_text, bool read_body,
                                                      std::size_t max_body) {
    HttpResponse r;
    // The status is 0 when no answer arrived.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
    // CURLE_WRITE_ERROR after stopped_after_head is the deliberate end from on_header, so the
    // exchange counts as a complete answer.
    if (result == CURLE_OK || (ex.stopped_after_head && result == CURLE_WRITE_ERROR)) {
        if (read_body) r.body = std::move(ex.body);
        return r;
    }
    // Checked before head_complete: a body can only overflow after the head, and the limit text is
    // more specific than curl's write error.
    if (ex.body_too_large) {
        r.body_error = answer_too_large_text(max_body);
        return r;
    }
    if (ex.head_complete) {
        // The dashboard answered; only its body went wrong. Not a send failure: sending again
        // could repeat a create the dashboard already carried out.
        r.body_error = error_text;
        return r;
    }
    return std::unexpected(SendFailure{error_text});
}

}  // namespace

// Accepts localhost, the IPv6 loopback in two spellings, with or without brackets, and any dotted
// IPv4 address of four decimal parts whose first part is 127.
bool is_loopback_host(std::string_view host) {
    std::string h = lower(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
    // Dotted IPv4 whose first octet is 127.
    int octets = 0;
    std::size_t pos = 0;
    int first = -1;
    while (pos <= h.size()) {
        const auto dot = std::min(h.find('.', pos), h.size());
        const std::string_view part(h.data() + pos, dot - pos);
        int value = -1;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || part.size() > 3 || ec != std::errc() || ptr != part.data() + part.size() ||
            value > 255)
            return false;
        if (octets == 0) first = value;
        ++octets;
        pos = dot + 1;
        if (dot == h.size()) break;
    }
    return octets == 4 && first == 127;
}

std::string answer_too_large_text(std::size_t limit) {
    return fmt::format("response body larger than {} bytes", limit);
}

std::string loggable_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const auto auth_begin = scheme_end + 3;
    const auto auth_end = std::min(url.find_first_of("/?#", auth_begin), url.size());
    const auto at = url.substr(auth_begin, auth_end - auth_begin).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return fmt::format("{}***{}", url.substr(0, auth_begin), url.substr(auth_begin + at));
}

HttpTransport::HttpTransport(TransportSettings settings) : settings_(std::move(settings)) {}

// The CA file is read once; each send then passes the copy held in memory to curl.
std::expected<HttpTransport, std::string> HttpTransport::create(TransportSettings settings) {
    std::optional<std::string> extra_ca;
    if (settings.ca_file) {
        auto pem = read_ca_file(*settings.ca_file);
        if (!pem) return std::unexpected(pem.error());
        extra_ca = std::move(*pem);
    }
    HttpTransport t(std::move(settings));
    t.extra_ca_pem_ = std::move(extra_ca);
    return t;
}

void HttpTransport::warn_plain_http(std::string_view scheme, std::string_view host) const {
    // Warns at most once per transport, only for http to a host that is not loopback, and only
    // when the setting asks for it.
    if (!settings_.warn_plain_http || warned_plain_http_ || scheme != "http" || is_loopback_host(host))
        return;
    // Changed inside a const method, so every later send skips the warning.
    warned_plain_http_ = true;
    kestrin::log::get(kLogTarget)
        ->warn("Dashboard host {} is reached over plain http: the API key travels unencrypted", host);
}

std::expected<HttpResponse, SendFailure> HttpTransport::send(const HttpRequest& request,
                                                             std::stop_token stop) const {
    // A stop that was already requested returns before any handle is made.
    if (stop.stop_requested()) return std::unexpected(SendFailure{"Request cancelled", true});
    if (auto refused = refuse_unsafe_text(request)) return std::unexpected(*refused);
    auto target = parse_target(request.url);
    if (!target) return std::unexpected(target.error());
    warn_plain_http(target->scheme, target->host);

    // Both handles are new on each call, so no connection is reused between sends.
    EasyHandle easy(curl_easy_init());
    MultiHandle multi(curl_multi_init());
    if (!easy || !multi) return std::unexpected(build_failure("cannot create a transfer handle"));
    CURL* e = easy.get();

    Exchange ex;
    ex.stop = stop;
    ex.read_body = request.read_body;
    ex.max_body = settings_.max_body_bytes;
    // curl writes its detailed message here; it must live until judge_answer has read it.
    char errbuf[CURL_ERROR_SIZE] = {0};
    set_transfer_options(e, request.url, settings_.timeout, extra_ca_pem_, errbuf, ex);
    set_method_and_body(e, request);
    auto headers = header_list(request);
    if (!headers) return std::unexpected(headers.error());
    // `headers` stays alive until send returns, because curl reads the list during perform.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers->get());

    auto outcome = perform(multi.get(), e, stop);
    if (!outcome) return std::unexpected(outcome.error());
    // CURLE_ABORTED_BY_CALLBACK comes from on_progress seeing a stop inside curl_multi_perform
    // before perform's own check.
    if (outcome->cancelled || outcome->result == CURLE_ABORTED_BY_CALLBACK)
        return std::unexpected(SendFailure{"Request cancelled", true});
    // curl's detailed text is used when present; otherwise the generic text for the result code.
    const std::string error_text =
        errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(outcome->result));
    return judge_answer(e, outcome->result, ex, error_text, request.read_body, settings_.max_body_bytes);
}

}  // namespace kestrin::dashboard

/*
 * Runs one update check as a chain of stages: build the URL, build a transport whose answers are
 * capped at 1 MiB, POST the current version, decode the answer strictly, then validate an offered
 * update. Each stage returns an UpdateError, and check_for_updates hands back the first failure
 * unchanged. UpdateError::message puts a prefix chosen by kind in front of the detail. A missing
 * or wrongly typed field in the body is an Http error, a bad or missing version is InvalidVersion,
 * and a refusing status, a missing download_url or checksum, or a URL that is not HTTPS is Api.
 */
#include "update/checker.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "dashboard/transport.hpp"
#include "platform/http_status.hpp"
#include "platform/json_depth.hpp"

namespace kestrin::update {

std::string UpdateError::message() const {
    switch (kind) {
        case Kind::Http:
            return "HTTP request failed: " + detail;
        case Kind::InvalidVersion:
            return "Invalid version in response: " + detail;
        case Kind::Api:
            return "API returned error: " + detail;
    }
    // Reached only for a kind value outside the three enumerators; the detail then stands alone.
    return detail;
}

namespace {

// An answer of more than 1 MiB is no update answer.
constexpr std::size_t kMaxUpdateAnswerBytes = std::size_t{1} << 20;

// Shorthand for Http-kind errors, used for transport, body-read and decode failures.
UpdateError http(std::string text) {
    return {UpdateError::Kind::Http, std::move(text)};
}

// Parses JSON and refuses an object that names a key twice.
std::expected<nlohmann::json, std::string> parse_strict(const std::string& text) {
    // The depth check runs first, so a text it rejects never reaches the parser.
    if (auto too_deep = platform::json_depth_error(text)) return std::unexpected(*too_deep);
    // A stack with one key set per open object, so a nested object starts fresh: {"a":{"a":1}}
    // passes, while {"a":1,"a":2} yields duplicate field `a`.
    std::vector<std::set<std::string>> seen;
    std::string duplicate;
    auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (ev == E::object_start) seen.emplace_back();
        if (ev == E::object_end && !seen.empty()) seen.pop_back();
        if (ev == E::key && !seen.empty()) {
            const auto key = parsed.get<std::string>();
            // Only the first duplicate is kept; returning true keeps every value, so parsing runs
            // to the end and a later syntax error still wins as an exception.
            if (!seen.back().insert(key).second && duplicate.empty()) duplicate = key;
        }
        return true;
    };
    try {
        auto j = nlohmann::json::parse(text, cb);
        if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
        return j;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// An optional text key: absent and null are both "no value"; any other type is an error.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& j,
                                                                     const char* key) {
    const auto it = j.find(key);
    // {"version": null} is therefore treated the same as a body with no version key.
    if (it == j.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
    return std::optional<std::string>(it->get<std::string>());
}

std::string update_check_url(std::string_view base_url) {
    std::string base(base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/api/updates/check";
}

std::expected<dashboard::HttpTransport, UpdateError> update_transport(
    long timeout_secs, const std::optional<std::filesystem::path>& ca_file) {
    dashboard::TransportSettings settings;
    settings.timeout = std::chrono::seconds(timeout_secs);
    settings.ca_file = ca_file;
    settings.max_body_bytes = kMaxUpdateAnswerBytes;
    settings.warn_plain_http = false;  // the check carries no key
    auto transport = dashboard::HttpTransport::create(std::move(settings));
    if (!transport) return std::unexpected(http("failed to build the HTTP client: " + transport.error()));
    return std::move(*transport);
}

// Sends the current version and returns the answer's body; a status other than success
// is the server's refusal.
std::expected<std::string, UpdateError> post_update_check(const dashboard::HttpTransport& transport,
                                                          const std::string& url, const Version& current,
                                                          std::stop_token stop) {
    dashboard::HttpRequest request;
    request.method = dashboard::HttpMethod::Post;
    request.url = url;
    request.body = nlohmann::json{{"current_version", current.to_string()}}.dump();
    auto sent = transport.send(request, stop);
    if (!sent) {
        // An unbuildable request gets its message as-is; every other send failure names the URL,
        // with user information masked by loggable_url.
        if (sent.error().unbuildable) return std::unexpected(http(sent.error().message));
        return std::unexpected(http(fmt::format("error sending request for url ({}): {}",
                                                dashboard::loggable_url(url), sent.error().message)));
    }
    const long status = sent->status;
    std::string answer = std::move(sent->body);
    // A body that cannot be read fails outright on a success status; on an error status the status
    // is still reported, with a placeholder in place of the body.
    if (sent->body_error) {
        if (platform::is_success_status(status))
            return std::unexpected(http("error reading response body: " + *sent->body_error));
        answer = "Unable to read response";
    }
    // A 404, say, becomes an Api error whose detail holds the status text and the answer body.
    if (!platform::is_success_status(status)) {
        return std::unexpected(UpdateError{
            UpdateError::Kind::Api,
            fmt::format("Status code: {}, Response: {}", platform::http_status_text(status), answer)});
    }
    return answer;
}

// The answer's fields, each of the right type; whether they are all there depends on
// whether an update is available.
struct UpdateAnswer {
    bool available = false;
    std::optional<std::string> version;
    std::optional<std::string> download_url;
    std::optional<std::string> checksum;
    std::optional<std::string> release_notes;
};

// Checks run in order: valid JSON without duplicate keys, an object, `available` present and
// boolean, then the four optional texts. The first failure in that order is reported.
std::expected<UpdateAnswer, UpdateError> decode_update_answer(const std::string& answer) {
    auto parsed = parse_strict(answer);
    if (!parsed) return std::unexpected(http("error decoding response body: " + parsed.error()));
    const nlohmann::json& j = *parsed;
    if (!j.is_object()) return std::unexpected(http("error decoding response body: expected an object"));
    const auto avail = j.find("available");
    if (avail == j.end())
        return std::unexpected(http("error decoding response body: missing field `available`"));
    if (!avail->is_boolean())
        return std::unexpected(
            http("error decoding response body: invalid type for `available`, expected a boolean"));
    auto version = optional_text(j, "version");
    auto download = optional_text(j, "download_url");
    auto checksum = optional_text(j, "checksum");
    auto notes = optional_text(j, "release_notes");
    // Walks the four results in the order version, download_url, checksum, release_notes, so the
    // earliest badly typed field is the one reported.
    for (const auto* r : {&version, &download, &checksum, &notes}) {
        if (!*r) return std::unexpected(http("error decoding response body: " + r->error()));
    }
    return UpdateAnswer{avail->get<bool>(), std::move(*version), std::move(*download), std::move(*checksum),
                        std::move(*notes)};
}

// An offered update must name a valid version, an HTTPS download and its checksum.
std::expected<UpdateInfo, UpdateError> offered_update(const UpdateAnswer& answer) {
    // Fields are checked in the order version, its semver syntax, download_url, its scheme,
    // checksum. A missing or bad version is InvalidVersion, while URL and checksum faults are Api.
    if (!answer.version)
        return std::unexpected(UpdateError{UpdateError::Kind::InvalidVersion, "Missing version field"});
    auto v = Version::parse(*answer.version);
    if (!v)
        return std::unexpected(
            UpdateError{UpdateError::Kind::InvalidVersion, "Invalid semver: " + v.error()});
    const std::optional<std::string>& url_text = answer.download_url;
    if (!url_text) return std::unexpected(UpdateError{UpdateError::Kind::Api, "Missing download_url field"});
    if (!url_text->starts_with("https://"))
        return std::unexpected(
            UpdateError{UpdateError::Kind::Api, "Download URL must use HTTPS, got: " + *url_text});
    if (!answer.checksum)
        return std::unexpected(UpdateError{UpdateError::Kind::Api, "Missing checksum field"});
    // Missing release notes become an empty string, so UpdateInfo always holds a value there.
    return UpdateInfo{*v, *url_text, *answer.checksum, answer.release_notes.value_or("")};
}

}  // namespace

std::expected<std::optional<UpdateInfo>, UpdateError> check_for_updates(
    std::string_view base_url, const Version& current, std::stop_token stop, long timeout_secs,
    const std::optional<std::filesystem::path>& ca_file) {
    const std::string url = update_check_url(base_url);
    auto transport = update_transport(timeout_secs, ca_file);
    if (!transport) return std::unexpected(std::move(transport.error()));
    auto answer = post_update_check(*transport, url, current, stop);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto fields = decode_update_answer(*answer);
    if (!fields) return std::unexpected(std::move(fields.error()));
    // No update: the other fields need not be there.
    if (!fields->available) return std::optional<UpdateInfo>{};
    auto info = offered_update(*fields);
    if (!info) return std::unexpected(std::move(info.error()));
    return std::optional<UpdateInfo>(std::move(*info));
}

}  // namespace kestrin::update

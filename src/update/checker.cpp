#include "update/checker.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "platform/http_status.hpp"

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
    return detail;
}

namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* body = static_cast<std::string*>(user);
    // An answer of more than 1 MiB is no update answer; stop reading it.
    if (body->size() + size * n > (1u << 20)) return 0;
    body->append(data, size * n);
    return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* stop = static_cast<const std::stop_token*>(user);
    return stop->stop_requested() ? 1 : 0;
}

UpdateError http(std::string text) {
    return {UpdateError::Kind::Http, std::move(text)};
}

// Parses JSON and refuses an object that names a key twice.
std::expected<nlohmann::json, std::string> parse_strict(const std::string& text) {
    std::vector<std::set<std::string>> seen;
    std::string duplicate;
    auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (ev == E::object_start) seen.emplace_back();
        if (ev == E::object_end && !seen.empty()) seen.pop_back();
        if (ev == E::key && !seen.empty()) {
            const auto key = parsed.get<std::string>();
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
    if (it == j.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::expected<std::optional<UpdateInfo>, UpdateError> check_for_updates(std::string_view base_url,
                                                                        const Version& current,
                                                                        std::stop_token stop,
                                                                        long timeout_secs) {
    std::string base(base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/api/updates/check";

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(http("failed to build the HTTP client"));
    for (char c : url) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::unexpected(http("builder error: invalid URL"));
    }
    const std::string body = nlohmann::json{{"current_version", current.to_string()}}.dump();
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"));
    std::string answer;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_secs);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        const std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
        if (status == 0) return std::unexpected(http("error sending request for url (" + url + "): " + why));
        if (status >= 200 && status < 300)
            return std::unexpected(http("error reading response body: " + why));
        answer = "Unable to read response";
    }
    if (status < 200 || status >= 300) {
        return std::unexpected(UpdateError{
            UpdateError::Kind::Api,
            fmt::format("Status code: {}, Response: {}", platform::http_status_text(status), answer)});
    }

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
    for (const auto* r : {&version, &download, &checksum, &notes}) {
        if (!*r) return std::unexpected(http("error decoding response body: " + r->error()));
    }
    if (!avail->get<bool>()) return std::optional<UpdateInfo>{};

    const std::optional<std::string>& ver = *version;
    const std::optional<std::string>& url_text = *download;
    const std::optional<std::string>& sum = *checksum;
    if (!ver) return std::unexpected(UpdateError{UpdateError::Kind::InvalidVersion, "Missing version field"});
    auto v = Version::parse(*ver);
    if (!v)
        return std::unexpected(
            UpdateError{UpdateError::Kind::InvalidVersion, "Invalid semver: " + v.error()});
    if (!url_text) return std::unexpected(UpdateError{UpdateError::Kind::Api, "Missing download_url field"});
    if (!url_text->starts_with("https://"))
        return std::unexpected(
            UpdateError{UpdateError::Kind::Api, "Download URL must use HTTPS, got: " + *url_text});
    if (!sum) return std::unexpected(UpdateError{UpdateError::Kind::Api, "Missing checksum field"});
    return std::optional<UpdateInfo>(UpdateInfo{*v, *url_text, *sum, notes->value_or("")});
}

}  // namespace kestrin::update

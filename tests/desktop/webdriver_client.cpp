/*
 * Each WebDriver command goes out as one HTTP request through libcurl to the driver at base_.
 * request does the transfer, parses the JSON answer and returns its "value" member or an error
 * string. get and post wrap it with a 30-second limit and prefix the stored session id. The
 * element helpers pull the reference out of that value, and screenshot turns it into a file.
 * create_session has to run before any session-bound call, because those build their paths from
 * session_; delete_session empties it again.
 */
#include "desktop/webdriver_client.hpp"

#include <curl/curl.h>

#include <fstream>
#include <memory>

namespace kestrin::testing {
namespace {

// The W3C key under which an element reference appears in a JSON object; element_of looks it up.
constexpr std::string_view kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// libcurl write callback. It appends each chunk to the std::string given as WRITEDATA and returns
// the full byte count, since returning less would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Each alphabet character adds 6 bits to value; once 8 or more bits are pending (bits >= 0), the
// top byte is emitted. Example: "TWE=" gives T=19, then W=22 emits 77 'M', then E=4 emits 97 'a'.
// The '=' padding, newlines and any other non-alphabet characters are skipped.
std::string base64_decode(std::string_view in) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = -8;
    for (const char c : in) {
        const auto at = kAlphabet.find(c);
        if (at == std::string_view::npos) continue;
        value = (value << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

// A request error passes through unchanged. A value that is not an object holding the element key
// fails with its JSON dumped into the message.
std::expected<std::string, std::string> element_of(const std::expected<nlohmann::json, std::string>& v) {
    if (!v) return std::unexpected(v.error());
    if (!v->is_object() || !v->contains(kElementKey)) return std::unexpected("no element in " + v->dump());
    return (*v)[std::string(kElementKey)].get<std::string>();
}

}  // namespace

std::expected<nlohmann::json, std::string> WebDriverClient::request(std::string_view method,
                                                                    std::string_view path,
                                                                    const std::string& body,
                                                                    long timeout_ms) {
    // The handle and the header list are owned by unique_ptrs, so both are freed on every return
    // path. The list must outlive curl_easy_perform because curl keeps only the pointer.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("curl_easy_init failed"));
    const std::string url = base_ + std::string(path);
    std::string answer;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    // Only non-GET requests carry a body. libcurl reads POSTFIELDS from this pointer during
    // perform without copying it, and the caller's string lives through the call.
    if (method != "GET") curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
    // Lets libcurl time out without using signals, which libcurl requires when it is called from
    // more than one thread.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // Only transport failures end here, such as a refused connection or the timeout. An HTTP error
    // status still reaches the checks below.
    if (const CURLcode rc = curl_easy_perform(curl.get()); rc != CURLE_OK)
        return std::unexpected(std::string(curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // Parsing runs with exceptions off. Malformed JSON yields a discarded value that is not an
    // object, so it ends in the "unreadable answer" branch, as does an object without "value".
    auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("value"))
        return std::unexpected("unreadable answer: " + answer);
    auto value = parsed["value"];
    // A script's own result may well hold an "error" key; only a failed status is the driver's.
    if (status != 200 && value.is_object() && value.contains("error"))
        return std::unexpected(value["error"].get<std::string>() + ": " +
                               value.value("message", std::string()));
    return value;
}

// A one-second GET of /status; any answer carrying a value counts, so a caller can poll this
// cheaply while the driver starts.
bool WebDriverClient::ready() {
    auto status = request("GET", "/status", "", 1000);
    return status.has_value();
}

// The binary and its args go to the driver under the webkitgtk browser-options key. The caller's
// timeout bounds the whole request, since it covers starting the program. The returned sessionId
// is stored for every later session path.
std::expected<void, std::string> WebDriverClient::create_session(const std::string& binary,
                                                                 std::chrono::milliseconds timeout) {
    const nlohmann::json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", {"--automation"}}}}}}}}};
    auto value = request("POST", "/session", caps.dump(), static_cast<long>(timeout.count()));
    if (!value) return std::unexpected(value.error());
    session_ = (*value)["sessionId"].get<std::string>();
    return {};
}

// The DELETE's result is ignored and session_ is cleared anyway, so a second call does nothing.
void WebDriverClient::delete_session() {
    if (session_.empty()) return;
    static_cast<void>(request("DELETE", "/session/" + session_, "", 10000));
    session_.clear();
}

// session_ is used as stored; if no session has been created, the path becomes "/session/"
// followed directly by path.
std::expected<nlohmann::json, std::string> WebDriverClient::get(std::string_view path) {
    return request("GET", "/session/" + session_ + std::string(path), "", 30000);
}

std::expected<nlohmann::json, std::string> WebDriverClient::post(std::string_view path,
                                                                 const nlohmann::json& body) {
    return request("POST", "/session/" + session_ + std::string(path), body.dump(), 30000);
}

std::expected<nlohmann::json, std::string> WebDriverClient::execute(std::string_view script,
                                                                    const nlohmann::json& args) {
    return post("/execute/sync", {{"script", script}, {"args", args}});
}

std::expected<nlohmann::json, std::string> WebDriverClient::execute_async(std::string_view script,
                                                                          const nlohmann::json& args) {
    return post("/execute/async", {{"script", script}, {"args", args}});
}

std::expected<std::string, std::string> WebDriverClient::find_css(std::string_view selector) {
    return element_of(post("/element", {{"using", "css selector"}, {"value", selector}}));
}

std::expected<std::string, std::string> WebDriverClient::find_xpath(std::string_view xpath) {
    return element_of(post("/element", {{"using", "xpath"}, {"value", xpath}}));
}

// click, type and clear keep only success or the error and drop the returned value.
std::expected<void, std::string> WebDriverClient::click(const std::string& element) {
    auto r = post("/element/" + element + "/click", nlohmann::json::object());
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<void, std::string> WebDriverClient::type(const std::string& element, std::string_view text) {
    auto r = post("/element/" + element + "/value", {{"text", text}});
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<void, std::string> WebDriverClient::clear(const std::string& element) {
    auto r = post("/element/" + element + "/clear", nlohmann::json::object());
    if (!r) return std::unexpected(r.error());
    return {};
}

// The driver returns the PNG as a base64 string. It is decoded and written over any existing file,
// after the parent directories are created.
std::expected<void, std::string> WebDriverClient::screenshot(const std::filesystem::path& png) {
    auto value = get("/screenshot");
    if (!value) return std::unexpected(value.error());
    std::filesystem::create_directories(png.parent_path());
    std::ofstream out(png, std::ios::binary | std::ios::trunc);
    const std::string bytes = base64_decode(value->get<std::string>());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return {};
}

}  // namespace kestrin::testing
